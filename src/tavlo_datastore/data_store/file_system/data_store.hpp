#pragma once
// FileSystemDataStore: the "file-system" data store, a directory tree on this machine
// that offers only the file capability. The store holds the tree's settings and builds
// a FileSystemFileCapability from them at each with_file; all file work is the
// capability's.
//
//   auto store = FileSystemDataStore::create({.root_dir = "/var/lib/app/files"});
//   store->with_file();
//   co_await store->file()->create("reports/q1", FileValue("text"));
//   auto count = co_await store->get_size();

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/file_system/options.hpp"

namespace tavlo_datastore::data_store::file_system {

// The base of the stores that offer only the file capability (this one and the
// object-storage store): FILE support and the size of the store.
class FileOnlyDataStore : public BaseDataStore {
 public:
  // FILE.
  std::vector<CapabilityType> supported_capabilities() const override;

  // The number of live files. Any filter is refused with DatastoreValueError ("<store
  // class>.get_size does not support filters. ..."); a failed listing (also before
  // with_file) is logged and raised as DatastoreRuntimeError.
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

 protected:
  // `class_name` names the store class in the refusal of filters.
  FileOnlyDataStore(ConstructionKey key, std::string class_name);

 private:
  std::string class_name_;
};

class FileSystemDataStore : public FileOnlyDataStore {
 public:
  using Args = FileSystemDataStoreArgs;

  // DatastoreValueError for a format other than "json" and "pickle". Nothing is
  // created on disk.
  static std::shared_ptr<FileSystemDataStore> create(Args args);
  FileSystemDataStore(ConstructionKey key, Args args);

  // The settings, read again at each with_file.
  std::string root_dir() const;
  std::string namespace_() const;
  std::string serialization_format() const;
  void set_root_dir(std::string root_dir);
  void set_namespace(std::string ns);
  // Not validated again here: the capability refuses a bad format at with_file.
  void set_serialization_format(std::string format);

  // get_size counts the live files, removing the expired entries it meets.

 protected:
  // A new FileSystemFileCapability over the store's settings, with strict key
  // validation; the options are ignored.
  std::shared_ptr<core::capabilities::BaseFileCapability> initialize_file_capabilities(Kwargs kwargs) override;

 private:
  mutable std::mutex settings_mutex_;
  Args settings_;
};

}  // namespace tavlo_datastore::data_store::file_system
