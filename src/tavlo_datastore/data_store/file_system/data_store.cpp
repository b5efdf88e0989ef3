/*
 * Gives the file-only stores a FILE-only capability list and a get_size that counts the entries
 * listed by the file capability, and gives FileSystemDataStore its settings. The settings sit
 * behind one mutex. initialize_file_capabilities copies them under that mutex and builds a new
 * capability, with strict key validation, from the copy.
 */
#include "tavlo_datastore/data_store/file_system/data_store.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/file_system/file.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::file_system {

FileOnlyDataStore::FileOnlyDataStore(ConstructionKey key, std::string class_name)
    : BaseDataStore(key), class_name_(std::move(class_name)) {}

std::vector<CapabilityType> FileOnlyDataStore::supported_capabilities() const { return {CapabilityType::FILE}; }

// Filters are refused before any work, so that refusal never reaches the error handling below.
Task<std::int64_t> FileOnlyDataStore::get_size(std::optional<core::filters::FilterInput> filters) {
  if (filters) {
    throw DatastoreValueError(class_name_ +
                              ".get_size does not support filters. Use a datastore or option that supports it.");
  }
  // self keeps the store alive across the co_await.
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    auto files = file();
    core::capabilities::ListFilesArgs args;
    // Called with default list arguments; the count is the number of entries returned.
    auto listed = co_await files->list(std::move(args));
    co_return static_cast<std::int64_t>(listed.size());
  } catch (...) {
    // rethrow_if_cancelled runs first, so whatever it rethrows escapes unchanged. Any other
    // failure is kept and handed to handle_get_size_error outside the catch.
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  handle_get_size_error(failure);
}

std::shared_ptr<FileSystemDataStore> FileSystemDataStore::create(Args args) {
  return make<FileSystemDataStore>(std::move(args));
}

FileSystemDataStore::FileSystemDataStore(ConstructionKey key, Args args)
    : FileOnlyDataStore(key, "FileSystemDataStore") {
  // The format is checked before anything is stored, so a bad format fails create with no settings
  // kept.
  check_serialization_format(args.serialization_format);
  settings_ = std::move(args);
}

std::string FileSystemDataStore::root_dir() const {
  std::lock_guard lock(settings_mutex_);
  return settings_.root_dir;
}
std::string FileSystemDataStore::namespace_() const {
  std::lock_guard lock(settings_mutex_);
  return settings_.namespace_;
}
std::string FileSystemDataStore::serialization_format() const {
  std::lock_guard lock(settings_mutex_);
  return settings_.serialization_format;
}
void FileSystemDataStore::set_root_dir(std::string root_dir) {
  std::lock_guard lock(settings_mutex_);
  settings_.root_dir = std::move(root_dir);
}
void FileSystemDataStore::set_namespace(std::string ns) {
  std::lock_guard lock(settings_mutex_);
  settings_.namespace_ = std::move(ns);
}
// The setters only replace stored values; a capability already built keeps the settings it was
// given until the next with_file.
void FileSystemDataStore::set_serialization_format(std::string format) {
  std::lock_guard lock(settings_mutex_);
  settings_.serialization_format = std::move(format);
}

std::shared_ptr<core::capabilities::BaseFileCapability> FileSystemDataStore::initialize_file_capabilities(Kwargs) {
  Args settings;
  {
    std::lock_guard lock(settings_mutex_);
    // Copied under the lock, so the build below runs without holding it and sees one consistent
    // set of settings.
    settings = settings_;
  }
  FileSystemFileCapability::Args args{.root_dir = std::move(settings.root_dir),
                                      .namespace_ = std::move(settings.namespace_),
                                      .serialization_format = std::move(settings.serialization_format),
                                      .strict_key_validation = true};
  return FileSystemFileCapability::create(std::move(args));
}

}  // namespace tavlo_datastore::data_store::file_system
