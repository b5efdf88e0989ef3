#include "tavlo_datastore/data_store/file_system/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/file_system/durable.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::file_system {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view EMPTY_KEY_MESSAGE = "File key cannot be empty. Check the input and retry.";
constexpr std::string_view ESCAPE_MESSAGE = "File key cannot escape the configured namespace. Correct the value and retry.";

DatastoreValueError already_exists(const std::string& key) {
  return DatastoreValueError("File key '" + key +
                             "' already exists in datastore. Use update() to modify existing files.");
}

DatastoreValueError not_there(const std::string& key) {
  return DatastoreValueError("Cannot update non-existent file key '" + key + "'. Use create() to store new files.");
}

// FNV-1a, 64 bits: the same in every build and program, as two programs taking one
// key's lock must agree on its file.
std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = DIGITS[hash & 0xF];
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Removes a file that may not exist, saying nothing (clean-up of this call's own files).
void remove_quiet(const std::string& path) { ::unlink(path.c_str()); }

// The document at `path`, or nullopt for a missing, unreadable or non-object one
// (opening the file tells a missing one: no separate look-up first).
std::optional<caps::FileMetadata> read_document(const std::string& path) {
  try {
    return parse_document(read_whole(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Top-down walk (files of a folder before its sub-folders, links to folders not
// followed, unreadable folders skipped): calls `on_file(relative path)` for every file.
template <class F>
void walk(const std::string& dir, const std::string& rel, F&& on_file) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<std::string> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    std::error_code kind_ec;
    bool is_dir = entry.is_directory(kind_ec);
    if (is_dir) {
      if (!entry.is_symlink(kind_ec)) subdirs.push_back(name);
    } else {
      on_file(rel.empty() ? name : rel + "/" + name);
    }
  }
  for (const auto& sub : subdirs) walk(join(dir, sub), rel.empty() ? sub : rel + "/" + sub, on_file);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool has_dot_dot_segment(std::string_view text) {
  for (auto sep : {'/', '\\'}) {
    for (auto part : split(text, sep)) {
      if (part == "..") return true;
    }
  }
  return false;
}

bool leaves_its_base(const std::string& normalized) {
  return normalized == ".." || normalized.starts_with("../") || normalized.starts_with("/");
}

std::string backslashes_to_slashes(std::string text) {
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

void check_namespace(const std::string& ns) {
  bool bad = ns.empty() || ns.front() == '/' || ns.find('\0') != std::string::npos;
  for (auto sep : {'/', '\\'}) {
    for (auto part : split(ns, sep)) {
      if (part == "." || part == "..") bad = true;
    }
  }
  if (bad) {
    std::string shown;
    for (char c : ns) {
      if (c == '\0') {
        shown += "\\x00";
      } else {
        shown.push_back(c);
      }
    }
    throw DatastoreValueError("Invalid namespace: '" + shown +
                              "'. It must be a relative path inside root_dir. Correct the value and retry.");
  }
}

}  // namespace

// ---- module functions ---------------------------------------------------------------

std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  std::string prefix = leading == 0 ? "" : (leading == 2 ? "//" : "/");
  std::vector<std::string_view> out;
  for (auto part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part != ".." || (prefix.empty() && out.empty()) || (!out.empty() && out.back() == "..")) {
      out.push_back(part);
    } else if (!out.empty()) {
      out.pop_back();
    }
  }
  std::string result = prefix;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

bool matches_prefix(std::string_view key_norm, std::string_view prefix_norm) {
  auto key_segments = split(key_norm, '/');
  auto prefix_segments = split(prefix_norm, '/');
  if (key_segments.size() < prefix_segments.size()) return false;
  std::size_t last = prefix_segments.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    if (key_segments[i] != prefix_segments[i]) return false;
  }
  if (key_segments.size() > prefix_segments.size()) return key_segments[last] == prefix_segments[last];
  return key_segments[last].starts_with(prefix_segments[last]);
}

// ---- construction -----------------------------------------------------------------

std::shared_ptr<FileSystemFileCapability> FileSystemFileCapability::create(Args args) {
  struct Made : FileSystemFileCapability {
    explicit Made(Args a) : FileSystemFileCapability(std::move(a)) {}
  };
  return std::make_shared<Made>(std::move(args));
}

FileSystemFileCapability::FileSystemFileCapability(Args args)
    : root_dir_(std::move(args.root_dir)),
      namespace_name_(std::move(args.namespace_)),
      serialization_format_(std::move(args.serialization_format)),
      strict_key_validation_(args.strict_key_validation),
      locks_(KeyLocks::create()) {
  check_serialization_format(serialization_format_);
  check_namespace(namespace_name_);
  current_version_dir_ = join(root_dir_, namespace_name_);
  metadata_dir_ = join(root_dir_, namespace_name_ + "_metadata");
  // Made by the first lock taken, not here: a store over a read-only tree still opens.
  locks_dir_ = join(root_dir_, namespace_name_ + "_locks");
  locks_rel_ = normalize_path(namespace_name_ + "_locks");
  if (leaves_its_base(normalize_path(namespace_name_)) || leaves_its_base(normalize_path(namespace_name_ + "_metadata"))) {
    throw DatastoreValueError("Invalid namespace: '" + namespace_name_ +
                              "'. It must be a relative path inside root_dir. Correct the value and retry.");
  }
  make_dirs(current_version_dir_);
  make_dirs(metadata_dir_);
  const long name_max = ::pathconf(current_version_dir_.c_str(), _PC_NAME_MAX);
  name_max_ = name_max > 0 ? static_cast<std::size_t>(name_max) : NAME_MAX;
  logger_ = tavlo_core::LoggerManager().get_logger("FileSystemFileCapability");
  if (serialization_format_ == FORMAT_PICKLE) {
    logger_->warn(
        "Pickle serialization format enabled. Ensure root_dir is trusted and securely isolated, as untrusted pickle "
        "data can lead to arbitrary code execution.");
  }
}

FileSystemFileCapability::~FileSystemFileCapability() = default;

void FileSystemFileCapability::before_step(std::string_view) {}

std::size_t FileSystemFileCapability::locked_keys() const { return locks_->size(); }

// ---- keys and paths ----------------------------------------------------------------

void FileSystemFileCapability::validate_key(std::string_view key) const {
  if (key.empty()) throw DatastoreValueError(std::string(EMPTY_KEY_MESSAGE));
  // The operating system would cut the name at a NUL and so name another file.
  if (key.find('\0') != std::string_view::npos) throw DatastoreValueError(std::string(ESCAPE_MESSAGE));
  if (strict_key_validation_ && (has_dot_dot_segment(key) || key.front() == '/')) {
    throw DatastoreValueError(std::string(ESCAPE_MESSAGE));
  }
  // In every mode a key stays inside root_dir: no absolute key, and no ".." that climbs
  // above it once the namespace is put in front.
  if (key.front() == '/') throw DatastoreValueError(std::string(ESCAPE_MESSAGE));
  for (std::string_view tree : {std::string_view("/"), std::string_view("_metadata/")}) {
    std::string place = normalize_path(namespace_name_ + std::string(tree) + std::string(key));
    if (leaves_its_base(place)) throw DatastoreValueError(std::string(ESCAPE_MESSAGE));
    // Nor into the folder of the keys' locks (a ".." key without strict validation):
    // a key's folder there could stand where a lock file must go.
    if (place.starts_with(locks_rel_ + "/")) throw DatastoreValueError(std::string(ESCAPE_MESSAGE));
  }
}

void FileSystemFileCapability::check_key_length(std::string_view key) const {
  const std::string rel = normalize_path(key);
  const auto segments = split(rel, '/');
  // The longest name written for a key: its document's temporary file,
  // "<name>.json.<suffix>" (the payload's temporary and backup files are shorter).
  const std::size_t added = std::max(JSON_EXT.size(), PAYLOAD_EXT.size()) + 1 + unique_suffix().size();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t bytes = segments[i].size() + (i + 1 == segments.size() ? added : 0);
    if (bytes <= name_max_) continue;
    throw DatastoreValueError("File key '" + std::string(key) + "' is too long for the file system: its name '" +
                              std::string(segments[i]) + "' takes " + std::to_string(bytes) +
                              " bytes with what the store adds to it, and the file system holds names of at most " +
                              std::to_string(name_max_) + " bytes. Use a shorter key.");
  }
  const std::size_t path_bytes = metadata_dir_.size() + 1 + rel.size() + added;
  if (path_bytes >= PATH_MAX) {
    throw DatastoreValueError("File key '" + std::string(key) + "' is too long for the file system: its files' paths "
                              "take " + std::to_string(path_bytes) + " bytes, and the file system holds paths of at "
                              "most " + std::to_string(PATH_MAX - 1) + " bytes. Use a shorter key.");
  }
}

std::string FileSystemFileCapability::key_norm(std::string_view key) const { return normalize_path(key); }

std::string FileSystemFileCapability::payload_path(std::string_view key) const {
  return join(current_version_dir_, normalize_path(key) + std::string(PAYLOAD_EXT));
}

std::string FileSystemFileCapability::metadata_path(std::string_view key) const {
  return join(metadata_dir_, normalize_path(key) + std::string(JSON_EXT));
}

std::string FileSystemFileCapability::lock_path(std::string_view key) const {
  return join(locks_dir_, fnv1a_hex(normalize_path(key)) + ".lock");
}

// ---- blocking parts ----------------------------------------------------------------

struct FileSystemFileCapability::Blocking {
  static void silent_delete(const FileSystemFileCapability& self, const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
      self.logger_->debug("Failed to remove file '{}': {}", path, os_error_text(errno, path));
    }
  }

  // The entry's document, and whether it has expired by now.
  struct Found {
    caps::FileMetadata document;
    bool expired = false;
  };
  static std::optional<Found> read_entry(const FileSystemFileCapability& self, const std::string& key) {
    auto document = read_document(self.metadata_path(key));
    if (!document) return std::nullopt;
    bool expired = is_expired(*document, now_seconds());
    return Found{std::move(*document), expired};
  }

  // The key's lock across programs: a flat file in the folder of locks, which no key's
  // path reaches, so no key's files or folders can stand in its way. The blocking calls
  // below that take a FileLock are given it held and let go of it when they end.
  static Task<FileLock> lock_key(std::shared_ptr<FileSystemFileCapability> self, std::string key) {
    std::function<std::optional<FileLock>()> try_take = [self, key] {
      make_dirs(self->locks_dir_);
      return FileLock::try_take(self->lock_path(key));
    };
    co_return co_await take_file_lock(std::move(try_take));
  }

  // A key's files and the folders of the keys below it share the two trees: key "a" has
  // the files "a.gz" and "a.json", key "a.json/b" needs a folder "a.json" in both. The
  // refusal of a key whose files or folders would meet another key's, naming that key
  // (or the path in the way when it is no key's); none when nothing is in the way.
  static std::optional<DatastoreValueError> meeting(const FileSystemFileCapability& self, const std::string& key) {
    const std::string rel = normalize_path(key);
    const auto segments = split(rel, '/');
    for (const auto& [base, ext] : {std::pair{self.current_version_dir_, PAYLOAD_EXT},
                                    std::pair{self.metadata_dir_, JSON_EXT}}) {
      // A file where the key needs a folder: the other key is that file's.
      std::string folder;
      for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (i > 0) folder += '/';
        folder += segments[i];
        struct stat st {};
        if (::stat(join(base, folder).c_str(), &st) != 0) break;  // nothing deeper either
        if (S_ISDIR(st.st_mode)) continue;
        if (folder.ends_with(ext)) return refusal(key, "file key '" + folder.substr(0, folder.size() - ext.size()) + "'");
        return refusal(key, internal::py_repr(join(base, folder)));
      }
      // A folder where the key's file goes: the other key is one below it.
      const std::string file = join(base, rel + std::string(ext));
      if (is_directory(file)) {
        std::optional<std::string> below;
        walk(file, "", [&](const std::string& name) {
          if (below || !name.ends_with(ext)) return;
          below = rel;
          *below += ext;
          *below += '/';
          *below += std::string_view(name).substr(0, name.size() - ext.size());
        });
        return refusal(key, below ? "file key '" + *below + "'" : internal::py_repr(file));
      }
    }
    return std::nullopt;
  }
  static DatastoreValueError refusal(const std::string& key, const std::string& other) {
    return DatastoreValueError("File key '" + key + "' cannot be stored beside " + other +
                               ": one has a file where the other needs a folder. Use another key.");
  }

  // Removes the entry's files, the document first: without it the entry is absent,
  // whatever happens to the payload. The caller holds the key's lock.
  static void remove_files(const FileSystemFileCapability& self, const std::string& key) {
    silent_delete(self, self.metadata_path(key));
    silent_delete(self, self.payload_path(key));
  }

  // Removes an expired entry when it is still expired.
  static void remove_if_expired([[maybe_unused]] FileLock held, const FileSystemFileCapability& self,
                                const std::string& key) {
    auto found = read_entry(self, key);
    if (!found || !found->expired) return;
    remove_files(self, key);
  }

  static void remove_entry([[maybe_unused]] FileLock held, const FileSystemFileCapability& self,
                           const std::string& key) {
    remove_files(self, key);
  }

  // Writes a new entry; false, with nothing written, when the key holds a live entry
  // (another program's create may have made it since the caller looked).
  static bool write_new([[maybe_unused]] FileLock held, FileSystemFileCapability& self, const std::string& key,
                        const caps::FileValue& value, const caps::CreateFileArgs& args, const json::value& expire_time) {
    auto serialized = serialize_value(value, self.serialization_format_);
    std::string document = dump_document(create_document(args.metadata, expire_time, serialized.marker, args.content_type));
    std::string payload = self.payload_path(key);
    std::string metadata = self.metadata_path(key);
    // Under the key's lock no other program's create, update or removal of the key runs
    // until the new pair is in place: the look and the writes are one step for them.
    if (auto found = read_entry(self, key)) {
      if (!found->expired) return false;
      remove_files(self, key);
    }
    // Refused before anything is written, when another key's files or folders stand
    // where this key's go.
    if (auto refused = meeting(self, key)) throw *refused;
    std::string suffix = unique_suffix();
    std::string temp_payload = payload + "." + suffix;
    std::string temp_metadata = metadata + "." + suffix;
    bool payload_placed = false;
    std::vector<std::string> made;
    try {
      make_dirs(parent_of(payload), made);
      make_dirs(parent_of(metadata), made);
      self.before_step("write_temp_payload");
      write_durable(temp_payload, serialized.payload);
      self.before_step("place_payload");
      rename_over(temp_payload, payload);
      payload_placed = true;
      // The payload is durable before the document that names it can be.
      self.before_step("sync_payload_dir");
      sync_dir(parent_of(payload));
      self.before_step("write_temp_metadata");
      write_durable(temp_metadata, document);
      self.before_step("place_metadata");
      rename_over(temp_metadata, metadata);
    } catch (...) {
      remove_quiet(temp_metadata);
      remove_quiet(payload_placed ? payload : temp_payload);
      // Another call's key met this one's since the look above: refused the same way,
      // with the folders this call made gone too (other failures leave them, as before).
      if (auto refused = meeting(self, key)) {
        remove_made_dirs(made);
        throw *refused;
      }
      throw;
    }
    sync_dir(parent_of(metadata));
    return true;
  }

  // Updates a live entry; false, with nothing written, when the key holds none (another
  // program may have deleted it since the caller looked).
  static bool write_update([[maybe_unused]] FileLock held, FileSystemFileCapability& self, const std::string& key,
                           const std::optional<caps::FileValue>& value, const caps::UpdateFileArgs& args,
                           const std::optional<double>& expire_time) {
    // Everything that can fail on the caller's input happens before the first write.
    std::optional<SerializedValue> serialized;
    if (value) serialized = serialize_value(*value, self.serialization_format_);
    // The document is read again under the key's lock: the one this update changes.
    auto found = read_entry(self, key);
    if (!found || found->expired) return false;
    caps::FileMetadata& document = found->document;
    if (serialized) document.insert_or_assign("serialization_format", serialized->marker);
    if (args.metadata) {
      for (const auto& field : *args.metadata) document.insert_or_assign(field.key(), field.value());
    }
    if (expire_time) document.insert_or_assign("expire_time", *expire_time);
    if (args.content_type) document.insert_or_assign("content_type", *args.content_type);
    std::string text = dump_document(document);

    std::string payload = self.payload_path(key);
    std::string metadata = self.metadata_path(key);
    make_dirs(parent_of(payload));
    std::string suffix = unique_suffix();
    std::string temp_payload = payload + "." + suffix;
    // No longer than the temporary file's name, so that any key create took can be updated.
    std::string backup_payload = payload + "." + suffix.substr(0, suffix.rfind('.')) + ".bak";
    std::string temp_metadata = metadata + "." + suffix;
    bool backed_up = false;
    bool placed = false;
    try {
      if (serialized) {
        self.before_step("write_temp_payload");
        write_durable(temp_payload, serialized->payload);
        if (path_exists(payload)) {
          // A second name for the old payload: the key keeps a payload file throughout.
          self.before_step("backup_payload");
          if (::link(payload.c_str(), backup_payload.c_str()) != 0) raise_os(errno, payload);
          backed_up = true;
        }
        self.before_step("place_payload");
        rename_over(temp_payload, payload);
        placed = true;
        self.before_step("sync_payload_dir");
        sync_dir(parent_of(payload));
      }
      self.before_step("write_temp_metadata");
      write_durable(temp_metadata, text);
      self.before_step("place_metadata");
      rename_over(temp_metadata, metadata);
    } catch (...) {
      remove_quiet(temp_metadata);
      remove_quiet(temp_payload);
      if (placed && backed_up) {
        try {
          rename_over(backup_payload, payload);
          sync_dir(parent_of(payload));
        } catch (const std::exception& e) {
          // The old payload stays under its backup name rather than being lost.
          self.logger_->error("Failed to restore payload of key '{}' from '{}': {}", key, backup_payload, e.what());
        }
      } else if (placed) {
        // There was no payload before this update: leave none.
        remove_quiet(payload);
      } else if (backed_up) {
        remove_quiet(backup_payload);
      }
      throw;
    }
    // The new document is in place: the old payload can go.
    if (backed_up) remove_quiet(backup_payload);
    sync_dir(parent_of(metadata));
    return true;
  }

  static std::optional<caps::FileValue> read_value(const FileSystemFileCapability& self, const std::string& key,
                                                   const caps::FileMetadata& document) {
    std::string payload = self.payload_path(key);
    if (!path_exists(payload)) return std::nullopt;
    std::string data = read_whole(payload);
    std::optional<std::string> marker;
    if (const auto* m = document.if_contains("serialization_format"); m != nullptr && m->is_string()) {
      marker = std::string(m->get_string());
    } else if (m != nullptr) {
      marker = internal::py_str(*m);
    }
    return decode_payload(data, marker, self.serialization_format_);
  }

  struct Listed {
    std::vector<std::string> keys;
    std::vector<std::optional<Found>> entries;
  };
  static std::vector<std::string> walk_keys(const FileSystemFileCapability& self, const std::optional<std::string>& prefix) {
    std::vector<std::string> keys;
    std::optional<std::string> prefix_norm;
    if (prefix && !prefix->empty()) prefix_norm = backslashes_to_slashes(*prefix);
    walk(self.metadata_dir_, "", [&](const std::string& rel) {
      if (!rel.ends_with(JSON_EXT)) return;
      std::string key = rel.substr(0, rel.size() - JSON_EXT.size());
      if (prefix_norm && !matches_prefix(backslashes_to_slashes(key), *prefix_norm)) return;
      keys.push_back(std::move(key));
    });
    return keys;
  }
};

// ---- operations ----------------------------------------------------------------------

Task<std::optional<caps::FileMetadata>> FileSystemFileCapability::lookup(std::string key, bool lock_held) {
  auto self = shared_from_this();
  auto read = [self, key] { return Blocking::read_entry(*self, key); };
  auto found = co_await tavlo_core::asyncify(std::move(read));
  if (!found) co_return std::nullopt;
  if (!found->expired) co_return std::move(found->document);
  // The removal is best effort: an expired entry that cannot be removed (a read-only
  // tree, where not even its lock file can be made) is absent all the same.
  KeyLocks::Lease lease;
  if (!lock_held) lease = co_await locks_->lock(key_norm(key));
  std::exception_ptr failure;
  try {
    FileLock held = co_await Blocking::lock_key(self, key);
    auto remove = [self, key, held = std::move(held)]() mutable {
      Blocking::remove_if_expired(std::move(held), *self, key);
    };
    co_await tavlo_core::asyncify(std::move(remove));
  } catch (const tavlo_core::OSError&) {
    failure = std::current_exception();
  }
  if (failure) {
    logger_->debug("Failed to remove expired file key '{}': {}", key, tavlo_core::exception_message(failure));
  }
  co_return std::nullopt;
}

Task<std::optional<caps::FileMetadata>> FileSystemFileCapability::retrieve_metadata(std::string key, json::object) {
  validate_key(key);
  co_return co_await lookup(std::move(key), false);
}

Task<bool> FileSystemFileCapability::exists(std::string key, json::object) {
  validate_key(key);
  auto document = co_await lookup(std::move(key), false);
  co_return document.has_value();
}

Task<void> FileSystemFileCapability::create(std::string key, caps::FileValue value, caps::CreateFileArgs args) {
  validate_key(key);
  check_key_length(key);
  auto self = shared_from_this();
  auto lease = co_await locks_->lock(key_norm(key));
  auto existing = co_await lookup(key, true);
  if (existing) {
    throw already_exists(key);
  }
  json::value expire_time = expire_time_for(args.ttl);
  FileLock held = co_await Blocking::lock_key(self, key);
  auto write = [self, key, value = std::move(value), args = std::move(args), expire_time,
                held = std::move(held)]() mutable {
    return Blocking::write_new(std::move(held), *self, key, value, args, expire_time);
  };
  const bool created = co_await tavlo_core::asyncify(std::move(write));
  if (!created) {
    throw already_exists(key);
  }
}

Task<std::optional<caps::FileValue>> FileSystemFileCapability::retrieve(std::string key, json::object) {
  validate_key(key);
  auto self = shared_from_this();
  // One trip to the pool for the document and the payload; an expired entry is removed
  // afterwards under its key's lock.
  struct Read {
    bool expired = false;
    std::optional<caps::FileValue> value;
    std::exception_ptr failure;
  };
  auto read = [self, key] {
    Read out;
    auto found = Blocking::read_entry(*self, key);
    if (!found) return out;
    if (found->expired) {
      out.expired = true;
      return out;
    }
    try {
      out.value = Blocking::read_value(*self, key, found->document);
    } catch (...) {
      out.failure = std::current_exception();
    }
    return out;
  };
  auto result = co_await tavlo_core::asyncify(std::move(read));
  if (result.expired) {
    co_await lookup(key, false);
    co_return std::nullopt;
  }
  if (!result.failure) co_return std::move(result.value);
  bool corrupt = false;
  try {
    std::rethrow_exception(result.failure);
  } catch (const CorruptPayloadError&) {
    corrupt = true;
  } catch (const FileNotFound&) {
    corrupt = true;
  } catch (...) {
  }
  std::string text = tavlo_core::exception_message(result.failure);
  if (corrupt) {
    logger_->warn("Corrupt or missing payload file for key '{}': {}", key, text);
    co_return std::nullopt;
  }
  logger_->error("Unexpected I/O error reading payload file for key '{}': {}", key, text);
  tavlo_core::ErrorInit init{
      .message = "Failed to retrieve file content for key '" + key +
                 "'. Check the datastore connection and configuration, then retry.",
      .cause = result.failure};
  throw DatastoreRuntimeError(std::move(init));
}

Task<void> FileSystemFileCapability::update(std::string key, caps::UpdateFileArgs args) {
  validate_key(key);
  auto self = shared_from_this();
  auto lease = co_await locks_->lock(key_norm(key));
  auto document = co_await lookup(key, true);
  if (!document) {
    throw not_there(key);
  }
  std::optional<double> expire_time;
  if (args.ttl) expire_time = now_seconds() + ttl_seconds(*args.ttl);
  auto value = std::move(args.value);
  args.value.reset();
  FileLock held = co_await Blocking::lock_key(self, key);
  auto write = [self, key, value = std::move(value), args = std::move(args), expire_time,
                held = std::move(held)]() mutable {
    return Blocking::write_update(std::move(held), *self, key, value, args, expire_time);
  };
  const bool updated = co_await tavlo_core::asyncify(std::move(write));
  if (!updated) {
    throw not_there(key);
  }
}

Task<void> FileSystemFileCapability::delete_(std::vector<std::string> keys, json::object) {
  auto self = shared_from_this();
  for (const auto& key : keys) {
    validate_key(key);
    auto lease = co_await locks_->lock(key_norm(key));
    FileLock held = co_await Blocking::lock_key(self, key);
    auto remove = [self, key, held = std::move(held)]() mutable {
      Blocking::remove_entry(std::move(held), *self, key);
    };
    co_await tavlo_core::asyncify(std::move(remove));
  }
}

Task<void> FileSystemFileCapability::clear(std::optional<std::string> prefix, json::object) {
  auto self = shared_from_this();
  if (!prefix || prefix->empty()) {
    auto wipe = [self] {
      std::error_code ec;
      fs::remove_all(self->current_version_dir_, ec);
      fs::remove_all(self->metadata_dir_, ec);
      make_dirs(self->current_version_dir_);
      make_dirs(self->metadata_dir_);
    };
    co_await tavlo_core::asyncify(std::move(wipe));
    co_return;
  }
  auto find = [self, prefix] { return Blocking::walk_keys(*self, prefix); };
  auto keys = co_await tavlo_core::asyncify(std::move(find));
  for (const auto& key : keys) {
    auto lease = co_await locks_->lock(key_norm(key));
    FileLock held = co_await Blocking::lock_key(self, key);
    auto remove = [self, key, held = std::move(held)]() mutable {
      Blocking::remove_entry(std::move(held), *self, key);
    };
    co_await tavlo_core::asyncify(std::move(remove));
  }
}

Task<std::vector<std::pair<std::string, caps::FileMetadata>>> FileSystemFileCapability::list(caps::ListFilesArgs args) {
  auto self = shared_from_this();
  auto prefix = args.prefix;
  bool include_expired = args.include_expired;
  auto read_all = [self, prefix] {
    Blocking::Listed listed;
    listed.keys = Blocking::walk_keys(*self, prefix);
    listed.entries.reserve(listed.keys.size());
    double now = now_seconds();
    for (const auto& key : listed.keys) {
      auto document = read_document(self->metadata_path(key));
      if (!document) {
        listed.entries.emplace_back(std::nullopt);
        continue;
      }
      bool expired = true;  // an expiry that cannot be compared: the lookup raises it
      try {
        expired = is_expired(*document, now);
      } catch (const tavlo_core::TypeError&) {
      }
      listed.entries.emplace_back(Blocking::Found{std::move(*document), expired});
    }
    return listed;
  };
  auto listed = co_await tavlo_core::asyncify(std::move(read_all));
  std::vector<std::pair<std::string, caps::FileMetadata>> result;
  for (std::size_t i = 0; i < listed.keys.size(); ++i) {
    auto& key = listed.keys[i];
    auto& entry = listed.entries[i];
    if (include_expired) {
      if (entry) result.emplace_back(key, std::move(entry->document));
      continue;
    }
    validate_key(key);
    if (!entry) continue;
    if (!entry->expired) {
      result.emplace_back(key, std::move(entry->document));
      continue;
    }
    // Expired (or not comparable): the lookup removes it, or raises.
    auto document = co_await lookup(key, false);
    if (document) result.emplace_back(key, std::move(*document));
  }
  co_return result;
}

}  // namespace tavlo_datastore::data_store::file_system
