#pragma once
// FileSystemFileCapability: the file capability over a directory tree. Every key is two
// files: its gzip payload "<key>.gz" below <root_dir>/<namespace> and its JSON metadata
// document "<key>.json" below <root_dir>/<namespace>_metadata. A key exists exactly
// when its document can be read; expiry is lazy (the lookup that finds an expired
// document removes the entry).
//
// Crash safety. Every file is written under a temporary name in its own directory,
// synced, renamed over its target and the directory synced, so a reader sees whole
// files only. The payload is in place (and durable) before its document; an update
// keeps the old payload under a second name (a hard link, so the key never lacks a
// payload file) until the new document is in place and puts it back on every failing
// exit. So after any failure or crash a key is a
// matching pair or absent, and a finished call leaves no temporary or backup file.
//
// Confinement. The namespace must be a relative path without "." or ".." segments;
// keys are refused when they are empty, hold NUL, are absolute or (with strict
// validation, the default) have a ".." segment; a key that would still leave root_dir
// after normalisation, or reach the folder of locks, is refused in every mode.
//
// Keys that meet. Key "a" has the files "a.gz" and "a.json"; key "a.json/b" needs a
// folder "a.json" (and "a.gz/b" a folder "a.gz"). The file system cannot hold both, so
// create refuses the second with a DatastoreValueError naming the first, before it
// writes anything (and, when the two were created at once, with nothing of it left).
//
// Concurrency. Every blocking call (file I/O, renames, removals, walks, compression)
// runs on the library's worker pool. create, update, delete and the removal of expired
// entries hold a per-key AsyncMutex, keyed by the normalised key and dropped when no
// call uses it, and, while they write, the key's lock across programs (a FileLock on
// lock_path(key), in a folder of its own that no key's path reaches, waited for on the
// caller's executor: cancellable, holding no worker), so calls on one key never
// interleave their files, in one program or several. Under that lock create looks at
// the document again (a live one refuses the create: create-if-absent across programs)
// and update reads it again.
//
// Reads write nothing: working out a path makes no folder, and an expired entry that
// cannot be removed (a read-only tree, where its lock file cannot be made) is absent
// all the same, to every read and listing.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/file_capability.hpp"
#include "tavlo_datastore/data_store/file_system/durable.hpp"

namespace tavlo_datastore::data_store::file_system {

namespace caps = core::capabilities;
using tavlo_core::Task;

// A file that is not there when it is opened (an OSError with errno ENOENT); other
// failures of the file system are plain tavlo_core::OSError.
class FileNotFound : public tavlo_core::OSError {
 public:
  using tavlo_core::OSError::OSError;
};

// ".json", the extension of every metadata document, and ".gz", of every payload.
inline constexpr std::string_view JSON_EXT = ".json";
inline constexpr std::string_view PAYLOAD_EXT = ".gz";

// The path-segment prefix test of listing and prefix clearing: every prefix segment but
// the last equals the key's segment at its place; the last one equals the key's segment
// when the key is deeper, and begins it when the key has as many segments.
bool matches_prefix(std::string_view key_norm, std::string_view prefix_norm);

// Python's os.path.normpath on POSIX: repeated separators and "." segments dropped, ".."
// cancelling the segment before it (leading ".." kept in a relative path), no trailing
// separator; "." for an empty result.
std::string normalize_path(std::string_view path);

struct FileSystemFileCapabilityArgs {
  std::string root_dir{};
  std::string namespace_{"v1"};
  std::string serialization_format{"json"};
  bool strict_key_validation = true;
};

class FileSystemFileCapability : public caps::BaseFileCapability,
                                 public std::enable_shared_from_this<FileSystemFileCapability> {
 public:
  using Args = FileSystemFileCapabilityArgs;

  // Validates the format and the namespace, then creates both directories (with their
  // parents). DatastoreValueError for a bad format or namespace; tavlo_core::OSError
  // when a directory cannot be made.
  static std::shared_ptr<FileSystemFileCapability> create(Args args);

  using caps::BaseFileCapability::delete_;

  Task<void> create(std::string key, caps::FileValue value, caps::CreateFileArgs args = {}) override;
  Task<std::optional<caps::FileValue>> retrieve(std::string key, boost::json::object kwargs = {}) override;
  Task<void> update(std::string key, caps::UpdateFileArgs args = {}) override;
  Task<void> delete_(std::vector<std::string> keys, boost::json::object kwargs = {}) override;
  Task<void> clear(std::optional<std::string> prefix = std::nullopt, boost::json::object kwargs = {}) override;
  Task<std::vector<std::pair<std::string, caps::FileMetadata>>> list(caps::ListFilesArgs args = {}) override;
  Task<bool> exists(std::string key, boost::json::object kwargs = {}) override;
  Task<std::optional<caps::FileMetadata>> retrieve_metadata(std::string key, boost::json::object kwargs = {}) override;

  const std::string& root_dir() const noexcept { return root_dir_; }
  const std::string& namespace_() const noexcept { return namespace_name_; }
  const std::string& serialization_format() const noexcept { return serialization_format_; }
  bool strict_key_validation() const noexcept { return strict_key_validation_; }
  // <root_dir>/<namespace> and <root_dir>/<namespace>_metadata.
  const std::string& current_version_dir() const noexcept { return current_version_dir_; }
  const std::string& metadata_dir() const noexcept { return metadata_dir_; }

  // Refuses an empty key ("File key cannot be empty. Check the input and retry.") and a
  // key that could leave the namespace ("File key cannot escape the configured
  // namespace. Correct the value and retry."), both DatastoreValueError.
  void validate_key(std::string_view key) const;
  // Refuses (DatastoreValueError) a key whose files the file system could not name: a
  // segment longer than its names hold once the store's extensions and temporary
  // suffixes are added, or paths longer than it takes. Checked by create, before
  // anything is written; a key that passes can be updated as well.
  void check_key_length(std::string_view key) const;
  // The key's payload and document paths (nothing is made: create makes their folders).
  std::string payload_path(std::string_view key) const;
  std::string metadata_path(std::string_view key) const;
  // The key's lock file across programs, "<root_dir>/<namespace>_locks/<hash>.lock" (a
  // 64-bit FNV-1a of the normalised key in 16 hexadecimal digits; keys that share one
  // only take turns).
  std::string lock_path(std::string_view key) const;

  // Keys with a lock in use (diagnostics and tests).
  std::size_t locked_keys() const;

  ~FileSystemFileCapability() override;

 protected:
  explicit FileSystemFileCapability(Args args);

  // Called before each step of the writes of create and update (the steps are named
  // "write_temp_payload", "backup_payload", "place_payload", "sync_payload_dir",
  // "write_temp_metadata", "place_metadata"), on the worker thread that runs them. Does
  // nothing; a test subclass throws from it to check that every failing exit leaves a
  // key whole.
  virtual void before_step(std::string_view step);

 private:
  struct Blocking;

  // The document of a live entry; removes an expired entry (under its key lock unless
  // `lock_held`).
  Task<std::optional<caps::FileMetadata>> lookup(std::string key, bool lock_held);
  std::string key_norm(std::string_view key) const;

  std::string root_dir_;
  std::string namespace_name_;
  std::string serialization_format_;
  bool strict_key_validation_;
  std::string current_version_dir_;
  std::string metadata_dir_;
  std::string locks_dir_;
  std::string locks_rel_;  // the folder of locks relative to root_dir, normalised
  std::size_t name_max_;   // the longest file name the file system under root_dir holds
  std::shared_ptr<KeyLocks> locks_;
  std::shared_ptr<tavlo_core::Logger> logger_;
};

}  // namespace tavlo_datastore::data_store::file_system
