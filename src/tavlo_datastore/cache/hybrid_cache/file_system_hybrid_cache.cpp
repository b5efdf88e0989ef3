/*
 * Keeps hybrid-cache entries as files under a version folder of cache_dir. Each key has a
 * compressed data file in that folder and a JSON metadata file with its expire_time under
 * "_metadata", while temporary and per-key lock files live in "_temp". The store, delete and
 * stale-removal hooks take an in-process key lock and then a cross-program file lock on the key.
 * All file work runs on the worker pool through asyncify. Reads and listings treat expired or
 * unreadable metadata as stale and remove such entries afterwards, rechecking under the key's
 * locks. Construction makes the current version's folders and removes other version folders.
 */
#include "tavlo_datastore/cache/hybrid_cache/file_system_hybrid_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/cache/hybrid_cache/payload_internal.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/file_system/durable.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::cache::hybrid_cache {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace fsys = data_store::file_system;
using tavlo_datastore::internal::py_repr;

namespace {

// Also what marks a folder as a version folder, so it decides which folders remove_versions
// deletes.
constexpr std::string_view METADATA_DIR_NAME = "_metadata";
constexpr std::string_view TEMP_DIR_NAME = "_temp";
constexpr std::string_view JSON_EXT = ".json";

// A name the file system takes as one entry of a folder.
bool is_single_file_name(const std::string& name, std::size_t suffix_length) {
  // "." and ".." name a folder itself or its parent, not an entry of its own.
  if (name.empty() || name == "." || name == "..") return false;
  // A slash would reach into a subfolder, and a NUL would cut short the C string handed to stat
  // and unlink.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  // suffix_length counts what is appended to the name. For example, key "abc" with a two-letter
  // extension gives "abc.xx", which is 3 + 1 + 2 = 6 bytes and must stay within NAME_MAX.
  return name.size() + suffix_length <= NAME_MAX;
}

// Writes NUL bytes as \x00 so that an error naming a bad key or version stays printable; all other
// bytes pass through.
std::string shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\0') {
      out += "\\x00";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to a regular file counts as a file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// A version folder of a cache: a folder holding "_metadata".
bool is_version_folder(const fs::path& path) {
  std::error_code ec;
  // symlink_status keeps a link to a folder from passing as a version folder, so remove_all is not
  // handed one. A failure of either call gives false.
  return fs::is_directory(fs::symlink_status(path, ec)) && fs::is_directory(path / std::string(METADATA_DIR_NAME), ec);
}

// LIVE means no expiry or an expiry still ahead; EXPIRED means the expiry has passed; BROKEN means
// the metadata could not be read or has the wrong shape.
enum class EntryState { LIVE, EXPIRED, BROKEN };

struct EntryCheck {
  EntryState state = EntryState::LIVE;
  // A default EntryCheck is LIVE, which check_entry returns as {}.
  std::string error{};  // BROKEN: why
};

}  // namespace

// The blocking work, run on the worker pool.
struct FileSystemHybridCache::Blocking {
  static std::string data_path(const FileSystemHybridCache& c, const std::string& key) {
    // The data file sits directly in the version folder, beside "_metadata" and "_temp".
    return fsys::join(c.current_version_dir_, key + "." + c.compression_extension_);
  }
  static std::string metadata_path(const FileSystemHybridCache& c, const std::string& key) {
    return fsys::join(c.metadata_dir_, key + std::string(JSON_EXT));
  }
  static std::string temp_path(const FileSystemHybridCache& c) {
    // The folder is made on every call, so a temporary path is usable even if "_temp" is missing.
    fsys::make_dirs(c.temp_dir_);
    return fsys::join(c.temp_dir_, fsys::unique_suffix());
  }

  // The key's lock across programs: its lock file in "_temp" (a key is one file name,
  // so "<key>.lock" is one too, and no temporary file ends in ".lock"). The blocking
  // calls below that take a FileLock are given it held and let go of it when they end.
  static Task<fsys::FileLock> lock_key(std::shared_ptr<FileSystemHybridCache> c, std::string key) {
    // Each attempt makes "_temp" first. c and key are captured by value so the attempt does not
    // depend on this frame.
    std::function<std::optional<fsys::FileLock>()> try_take = [c, key] {
      fsys::make_dirs(c->temp_dir_);
      return fsys::FileLock::try_take(fsys::join(c->temp_dir_, key + ".lock"));
    };
    co_return co_await fsys::take_file_lock(std::move(try_take));
  }

  static void make_version_dirs(const FileSystemHybridCache& c) {
    fsys::make_dirs(c.current_version_dir_);
    fsys::make_dirs(c.metadata_dir_);
  }

  // Removes the version folders of `cache_dir` (all of them, or all but the current
  // one); other files and folders stay. A listing failure passes on.
  static void remove_versions(const FileSystemHybridCache& c, bool keep_current) {
    std::error_code ec;
    fs::directory_iterator it(c.cache_dir_, ec);
    // Failing to open cache_dir_ raises through raise_os, naming that folder.
    if (ec) fsys::raise_os(ec.value(), c.cache_dir_);
    // Folders are collected first and removed only after the listing ends, so removal does not
    // disturb the iterator.
    std::vector<fs::path> versions;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) fsys::raise_os(ec.value(), c.cache_dir_);
      const auto& path = it->path();
      // With keep_current, the current version's folder is skipped by name before the version
      // test.
      if (keep_current && path.filename().string() == c.cache_version_) continue;
      if (is_version_folder(path)) versions.push_back(path);
    }
    for (const auto& path : versions) {
      std::error_code remove_ec;
      fs::remove_all(path, remove_ec);
      // A folder that cannot be removed is only logged; the rest are still removed and no error
      // passes on.
      if (remove_ec) {
        c.logger_->info("Failed to clear other version cache directory '{}' due to {}", path.string(),
                        fsys::os_error_text(remove_ec.value(), path.string()));
      }
    }
  }

  static EntryCheck check_entry(const FileSystemHybridCache& c, const std::string& key) {
    try {
      // A missing file or bad JSON throws and ends in the catch below as BROKEN.
      const json::value document = tavlo_datastore::internal::py_json_loads(fsys::read_whole(metadata_path(c, key)));
      const auto* object = document.if_object();
      if (object == nullptr) {
        // The messages use Python's error texts, naming the document's type in "'<type>' object
        // has no attribute 'get'".
        std::string error = "'";
        error += tavlo_datastore::internal::py_type_name(document);
        error += "' object has no attribute 'get'";
        return {EntryState::BROKEN, std::move(error)};
      }
      const auto* expire_time = object->if_contains("expire_time");
      // An absent or null expire_time means the entry never expires.
      if (expire_time == nullptr || expire_time->is_null()) return {};
      // A non-numeric expire_time, such as a string or a boolean, makes the entry BROKEN rather
      // than EXPIRED.
      if (!expire_time->is_number() || expire_time->is_bool()) {
        std::string error = "'>' not supported between instances of '";
        error += tavlo_datastore::internal::py_type_name(*expire_time);
        error += "' and 'float'";
        return {EntryState::BROKEN, std::move(error)};
      }
      // The comparison is strict: with expire_time 100.0 and now() 100.0, the entry is EXPIRED.
      if (expire_time->to_number<double>() > c.now()) return {};
      return {EntryState::EXPIRED, {}};
    } catch (const std::exception& e) {
      return {EntryState::BROKEN, e.what()};
    }
  }

  // The key's two files, as _delete removes them; failures are appended to `failures`.
  static void delete_files(const FileSystemHybridCache& c, const std::string& key, json::array& failures) {
    auto remove = [&](const std::string& path, std::string_view missing_line, std::string_view done_line,
                      std::string_view failed_line) {
      // A missing file is warned about and skipped; it is not counted as a failure.
      if (!exists(path)) {
        c.logger_->warn(fmt::runtime(missing_line), key);
        return;
      }
      // unlink removes a symlink itself, not its target.
      if (::unlink(path.c_str()) == 0) {
        c.logger_->debug(fmt::runtime(done_line), key);
        return;
      }
      // errno is read right after the failed unlink, before logging can change it.
      const std::string error = fsys::os_error_text(errno, path);
      c.logger_->info(fmt::runtime(failed_line), key, error);
      // The metadata file is still tried after the data file fails, and each failure is recorded
      // with its key, path and error.
      failures.push_back(json::object{{"key", key}, {"file_path", path}, {"error", error}});
    };
    remove(data_path(c, key), "Cache data for key '{}' does not exist, skipping deletion",
           "Successfully deleted cache data for key '{}'", "Failed to delete cache data for key '{}' due to {}");
    remove(metadata_path(c, key), "cache data for key '{}' does not exist, skipping deletion",
           "Successfully deleted metadata for key '{}'", "Failed to delete metadata for key '{}' due to {}");
  }

  static void raise_failures(const json::array& failures) {
    if (failures.empty()) return;
    // All failures are reported in one RuntimeError, with the array written as a Python repr.
    throw tavlo_core::RuntimeError("Failed to delete cache data for: " + py_repr(json::value(failures)) +
                                   ". Check the datastore connection and configuration, then retry.");
  }

  // The entry check's removal: only when the entry is still expired or broken.
  // Under the key's lock: another program's store of the key has ended, or not begun.
  static void remove_if_stale([[maybe_unused]] fsys::FileLock held, const FileSystemHybridCache& c,
                              const std::string& key) {
    // Rechecked under the lock because another program may have stored a fresh entry since the
    // unlocked read, and a LIVE entry must stay.
    if (check_entry(c, key).state == EntryState::LIVE) return;
    json::array failures;
    delete_files(c, key, failures);
    raise_failures(failures);
  }

  // The held lock is taken by value, so it is released when store returns or throws.
  static void store([[maybe_unused]] fsys::FileLock held, const FileSystemHybridCache& c, const std::string& key,
                    const std::string& payload, const json::value& expire_time) {
    const std::string data = data_path(c, key);
    try {
      // Written to a temporary file and then put in place, so a reader never sees a half-written
      // data file.
      fsys::replace_durably(temp_path(c), data, payload);
    } catch (const std::exception& e) {
      c.logger_->info("Failed to save cache data for key '{}' due to {}", key, e.what());
      throw;
    }
    c.logger_->debug("Successfully saved cache data for key '{}'", key);
    // Metadata is written after the data. A data file without metadata fails check_entry and is
    // treated as stale.
    try {
      std::string document = tavlo_datastore::internal::py_json_dumps(json::object{{"expire_time", expire_time}});
      fsys::replace_durably(temp_path(c), metadata_path(c, key), document);
    } catch (const std::exception& e) {
      c.logger_->info("Failed to save cache metadata for key '{}' due to {}", key, e.what());
      ::unlink(data.c_str());
      throw;
    }
    c.logger_->debug("Successfully saved cache metadata for key '{}'", key);
    c.logger_->debug("Successfully stored cache data for key '{}'", key);
  }

  static json::value read_value(const FileSystemHybridCache& c, const std::string& key) {
    const std::string payload = fsys::read_whole(data_path(c, key));
    // The data file holds the encoded payload compressed; it is decompressed and then decoded in
    // serialization_format_.
    return internal::decode_uncompressed(fsys::gzip_decompress(payload), c.serialization_format_);
  }
};

// ---- construction --------------------------------------------------------------------

std::shared_ptr<FileSystemHybridCache> FileSystemHybridCache::create(std::string cache_dir, Args args) {
  // The constructor is private; create makes the shared owner that the hooks' shared_from_this
  // relies on.
  return std::shared_ptr<FileSystemHybridCache>(new FileSystemHybridCache(std::move(cache_dir), std::move(args)));
}

FileSystemHybridCache::FileSystemHybridCache(std::string cache_dir, Args args)
    : BaseHybridCache(std::move(args.key_matcher)),
      logger_(tavlo_core::LoggerManager().get_logger("FileSystemHybridCache")),
      cache_dir_(std::move(cache_dir)),
      cache_version_(std::move(args.cache_version)),
      locks_(fsys::KeyLocks::create()) {
  // A suffix of 0 is used because the version becomes a folder name with nothing appended.
  if (!is_single_file_name(cache_version_, 0)) {
    throw DatastoreValueError("Invalid cache version: '" + shown(cache_version_) +
                              "'. It must be a valid single file name. Correct the value and retry.");
  }
  current_version_dir_ = fsys::join(cache_dir_, cache_version_);
  metadata_dir_ = fsys::join(current_version_dir_, std::string(METADATA_DIR_NAME));
  temp_dir_ = fsys::join(current_version_dir_, std::string(TEMP_DIR_NAME));
  // Folders are made and other versions removed before the format is checked, so a constructor
  // that throws on the format has already changed the disk.
  Blocking::make_version_dirs(*this);
  Blocking::remove_versions(*this, /*keep_current=*/true);
  // nullopt here means the format has no known extension.
  auto extension = internal::compression_extension_of(args.serialization_format);
  if (!extension) {
    throw DatastoreValueError("Invalid serialization format: " + args.serialization_format +
                              ". Correct the value and retry.");
  }
  serialization_format_ = std::move(args.serialization_format);
  compression_extension_ = std::string(*extension);
}

FileSystemHybridCache::~FileSystemHybridCache() = default;

void FileSystemHybridCache::validate_key(const std::string& key) const {
  // The longest name made of a key is its data file's.
  if (!is_single_file_name(key, 1 + compression_extension_.size())) {
    throw DatastoreValueError("Invalid cache key: '" + shown(key) +
                              "'. It must be a valid single file name. Correct the value and retry.");
  }
}

// ---- hooks ---------------------------------------------------------------------------

Task<void> FileSystemHybridCache::_store(std::string key, json::value value, std::optional<std::int64_t> ttl) {
  // self keeps the cache alive across suspensions and inside the blocking lambda.
  auto self = std::static_pointer_cast<FileSystemHybridCache>(shared_from_this());
  validate_key(key);
  json::value expire_time = nullptr;
  // An absent or zero ttl stores a null expire_time. For example, ttl 60 at now() 1000.0 gives
  // 1060.0.
  if (ttl && *ttl != 0) expire_time = now() + static_cast<double>(*ttl);
  // The in-process key lock is taken before the file lock, in the same order as in the other
  // hooks.
  auto lease = co_await locks_->lock(key);
  fsys::FileLock held = co_await Blocking::lock_key(self, key);
  // The file lock moves into the lambda and is released when Blocking::store ends on the worker.
  // The payload is encoded there too.
  auto write = [self, key, value = std::move(value), expire_time, held = std::move(held)]() mutable {
    Blocking::store(std::move(held), *self, key, internal::encode_payload(value, self->serialization_format_),
                    expire_time);
  };
  co_await tavlo_core::asyncify(std::move(write));
}

Task<void> FileSystemHybridCache::remove_if_stale(std::string key) {
  auto self = std::static_pointer_cast<FileSystemHybridCache>(shared_from_this());
  // The lease is held for the whole coroutine, including the blocking removal.
  auto lease = co_await locks_->lock(key);
  // A read writes only to remove: where not even the key's lock file can be made (a
  // read-only tree), the entry stays and the read answers a miss all the same.
  std::optional<fsys::FileLock> held;
  std::exception_ptr failure;
  try {
    held.emplace(co_await Blocking::lock_key(self, key));
  } catch (const tavlo_core::OSError&) {
    failure = std::current_exception();
  }
  // Logged and returned, so the read still answers a miss.
  if (failure) {
    logger_->info("Failed to delete cache data for key '{}' due to {}", key, tavlo_core::exception_message(failure));
    co_return;
  }
  auto remove = [self, key, lock = std::move(*held)]() mutable {
    Blocking::remove_if_stale(std::move(lock), *self, key);
  };
  co_await tavlo_core::asyncify(std::move(remove));
}

Task<StoredValue> FileSystemHybridCache::_retrieve(std::string key) {
  auto self = std::static_pointer_cast<FileSystemHybridCache>(shared_from_this());
  validate_key(key);
  // One hop: the existence test, the entry check and the read; a stale entry is removed
  // afterwards under its lock.
  struct Read {
    StoredValue value;
    bool stale = false;
  };
  auto read = [self, key]() -> Read {
    if (!exists(Blocking::data_path(*self, key))) {
      self->logger_->debug("Cache data for key '{}' does not exist, returning None", key);
      // An empty Read is a miss that is not stale, so there is nothing to remove.
      return {};
    }
    auto checked = Blocking::check_entry(*self, key);
    if (checked.state == EntryState::BROKEN) {
      self->logger_->info("Failed to load metadata for key '{}' due to {}", key, checked.error);
    }
    // An expired or broken entry is a miss and is marked stale, to be removed after this hop.
    if (checked.state != EntryState::LIVE) return {nullptr, true};
    try {
      return {std::make_shared<const json::value>(Blocking::read_value(*self, key)), false};
    } catch (const std::exception& e) {
      self->logger_->info("Failed to load cache data for key '{}' due to {}", key, e.what());
      // An unreadable data file is a miss but is not stale, so the entry stays.
      return {};
    }
  };
  Read result = co_await tavlo_core::asyncify(std::move(read));
  // Removal runs here in the coroutine, after the blocking hop, so the key's locks can be awaited.
  if (result.stale) co_await remove_if_stale(std::move(key));
  co_return std::move(result.value);
}

Task<void> FileSystemHybridCache::_delete(KeyOrKeys key) {
  auto self = std::static_pointer_cast<FileSystemHybridCache>(shared_from_this());
  const auto keys = key_matcher::key_list(key);
  // Every key is validated before any deletion, so one bad key deletes nothing.
  for (const auto& one : keys) validate_key(one);
  json::array failures;
  for (const auto& one : keys) {
    // Keys are handled one at a time, each under both locks.
    auto lease = co_await locks_->lock(one);
    fsys::FileLock held = co_await Blocking::lock_key(self, one);
    // failures is captured by reference; it lives in the coroutine frame, which outlives the
    // awaited call.
    auto remove = [self, one, &failures, held = std::move(held)]() mutable {
      fsys::FileLock lock = std::move(held);
      Blocking::delete_files(*self, one, failures);
    };
    co_await tavlo_core::asyncify(std::move(remove));
  }
  // Failures from all keys are raised together, after every key has been tried.
  Blocking::raise_failures(failures);
}

Task<KeySet> FileSystemHybridCache::retrieve_all_keys() {
  auto self = std::static_pointer_cast<FileSystemHybridCache>(shared_from_this());
  struct Listing {
    KeySet live;
    std::vector<std::string> stale;
  };
  auto list = [self]() {
    Listing listing;
    std::error_code ec;
    // Only "_metadata" is listed, so a data file without metadata never appears among the keys.
    fs::directory_iterator it(self->metadata_dir_, ec);
    if (ec) fsys::raise_os(ec.value(), self->metadata_dir_);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) fsys::raise_os(ec.value(), self->metadata_dir_);
      const std::string name = it->path().filename().string();
      // is_regular_file follows links, so a link to a file is listed.
      if (!is_regular_file(it->path().string())) {
        self->logger_->debug("Skipping non-file entry '{}'", name);
        continue;
      }
      if (!name.ends_with(JSON_EXT)) {
        self->logger_->debug("Skipping non-json file entry '{}'", name);
        continue;
      }
      // Strips ".json" to recover the key.
      std::string key = name.substr(0, name.size() - JSON_EXT.size());
      // Names that could not be a valid key are skipped, by the same rule as validate_key.
      if (!is_single_file_name(key, 1 + self->compression_extension_.size())) {
        self->logger_->debug("Skipping non-json file entry '{}'", name);
        continue;
      }
      auto result = Blocking::check_entry(*self, key);
      if (result.state == EntryState::LIVE) {
        listing.live.insert(std::move(key));
        continue;
      }
      if (result.state == EntryState::BROKEN) {
        self->logger_->info("Failed to load metadata for key '{}' due to {}", key, result.error);
      }
      // Expired and broken keys are left out of the result and collected for removal.
      listing.stale.push_back(std::move(key));
    }
    return listing;
  };
  Listing listing = co_await tavlo_core::asyncify(std::move(list));
  // Each removal rechecks the entry under that key's locks.
  for (auto& key : listing.stale) co_await remove_if_stale(std::move(key));
  co_return std::move(listing.live);
}

Task<void> FileSystemHybridCache::_clear() {
  auto self = std::static_pointer_cast<FileSystemHybridCache>(shared_from_this());
  // Clearing takes no key locks.
  auto clear = [self] {
    // Removes every version folder, the current one included; other files in cache_dir stay.
    Blocking::remove_versions(*self, /*keep_current=*/false);
    self->logger_->debug("Successfully cleared cache directory '{}'", self->cache_dir_);
    // The current version's folders are recreated so that later stores and listings work.
    Blocking::make_version_dirs(*self);
    self->logger_->debug("Successfully created new cache directory '{}'", self->current_version_dir_);
  };
  co_await tavlo_core::asyncify(std::move(clear));
}

}  // namespace tavlo_datastore::cache::hybrid_cache
