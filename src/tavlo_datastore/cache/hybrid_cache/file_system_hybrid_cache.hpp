#pragma once
// FileSystemHybridCache: entries as files below `cache_dir`, per cache version:
//
//   <cache_dir>/<cache_version>/<key>.<ext>             gzip payload (ext "json.gz"
//                                                       or "pkl.gz")
//   <cache_dir>/<cache_version>/_metadata/<key>.json    {"expire_time": <seconds> | null}
//   <cache_dir>/<cache_version>/_temp/                  files being written
//
// Entries outlive the object. Expiry is lazy: a read or a listing that meets an expired
// or broken entry (document missing, not a JSON object, or an "expire_time" that is
// not a number) removes its files; the key matcher is not told.
//
// Safety:
// - keys and the version must each be one valid file name (not empty, ".", "..", no
//   "/" or NUL, short enough with the data file's extension): anything else raises
//   DatastoreValueError, so no key reaches outside its cache;
// - every file is written under a unique name in "_temp", synced and renamed into
//   place (the folder synced), so readers see whole files and a failed or cancelled
//   store leaves no temporary file; stores, deletes and the removal of expired or
//   broken entries of one key hold that key's lock, within the program and across the
//   programs using the folder (a lock file "_temp/<key>.lock" while held), so a reader
//   never removes as broken an entry another program is storing;
// - a read or listing that meets an expired or broken entry on a tree it cannot write
//   (the key's lock file cannot be made) answers a miss or leaves the key out, logged,
//   and removes nothing;
// - construction and clear remove version folders only (folders holding "_metadata"):
//   other files and folders in `cache_dir` stay.
// Every blocking call runs on the library's worker pool.

#include <memory>
#include <optional>
#include <string>

#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/cache/hybrid_cache/hybrid_cache.hpp"

namespace tavlo_datastore::data_store::file_system {
class KeyLocks;
}

namespace tavlo_datastore::cache::hybrid_cache {

struct FileSystemHybridCacheArgs {
  std::string cache_version{"1.0.0"};
  std::string serialization_format{"json"};  // or "pickle"
  std::shared_ptr<BaseKeyMatcher> key_matcher{};
};

class FileSystemHybridCache : public BaseHybridCache {
 public:
  using Args = FileSystemHybridCacheArgs;

  // Makes the version and metadata folders, removes the other versions, then checks the
  // format ("Invalid serialization format: <format>. Correct the value and retry.").
  // DatastoreValueError "Invalid cache version: '<version>'. It must be a valid single
  // file name. Correct the value and retry." before anything is made.
  static std::shared_ptr<FileSystemHybridCache> create(std::string cache_dir, Args args = {});

  const std::string& cache_dir() const noexcept { return cache_dir_; }
  const std::string& cache_version() const noexcept { return cache_version_; }
  const std::string& current_version_dir() const noexcept { return current_version_dir_; }
  const std::string& metadata_dir() const noexcept { return metadata_dir_; }
  const std::string& serialization_format() const noexcept { return serialization_format_; }
  const std::string& compression_extension() const noexcept { return compression_extension_; }

  Task<KeySet> retrieve_all_keys() override;
  Task<void> _clear() override;
  Task<void> _store(std::string key, boost::json::value value, std::optional<std::int64_t> ttl) override;
  Task<StoredValue> _retrieve(std::string key) override;
  Task<void> _delete(KeyOrKeys key) override;

  // DatastoreValueError "Invalid cache key: '<key>'. It must be a valid single file
  // name. Correct the value and retry." for a key that is not one.
  void validate_key(const std::string& key) const;

  ~FileSystemHybridCache() override;

 protected:
  FileSystemHybridCache(std::string cache_dir, Args args);

 private:
  struct Blocking;

  // Removes the key's files when its entry is (still) expired or broken, under its lock.
  Task<void> remove_if_stale(std::string key);

  std::shared_ptr<tavlo_core::Logger> logger_;
  std::string cache_dir_;
  std::string cache_version_;
  std::string current_version_dir_;
  std::string metadata_dir_;
  std::string temp_dir_;
  std::string serialization_format_;
  std::string compression_extension_;
  std::shared_ptr<data_store::file_system::KeyLocks> locks_;
};

}  // namespace tavlo_datastore::cache::hybrid_cache
