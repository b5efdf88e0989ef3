#pragma once
// The file capability contract: keyed storage of files in a file-oriented back end.
// A file is a content value kept under a text key with a metadata map, an optional
// time to live (seconds, an integer or a text) and an optional content type. An
// expired file counts as absent.
//
// A plain contract: no tracing, batching, validation or encryption around it. Every
// operation accepts further named arguments (`kwargs`) for back-end options.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::core::capabilities {

using tavlo_core::Task;

// The metadata of one stored file, as `list` and `retrieve_metadata` report it.
using FileMetadata = boost::json::object;

// The content of a file: a dynamic value (text, number, list, map, null, ...) or a byte
// string. Text and bytes are different contents: FileValue("a") is text,
// FileValue::bytes("a") the single byte 'a'.
class FileValue {
 public:
  // Null.
  FileValue() = default;
  // Any dynamic value: FileValue("text"), FileValue(42), FileValue(boost::json::object{...}).
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, FileValue> && std::constructible_from<boost::json::value, T &&>)
  FileValue(T&& value) : content_(boost::json::value(std::forward<T>(value))) {}  // NOLINT: implicit by design

  // A byte string.
  static FileValue bytes(std::string data) {
    FileValue v;
    v.content_.emplace<Bytes>(Bytes{std::move(data)});
    return v;
  }

  bool is_bytes() const noexcept { return std::holds_alternative<Bytes>(content_); }
  // The bytes; tavlo_core::TypeError when the content is a dynamic value.
  const std::string& as_bytes() const;
  // The dynamic value; tavlo_core::TypeError when the content is a byte string.
  const boost::json::value& as_json() const;
  boost::json::value& as_json();

  // Same kind and equal content (dynamic values compare as boost::json values).
  friend bool operator==(const FileValue& a, const FileValue& b) { return a.content_ == b.content_; }

 private:
  struct Bytes {
    std::string data;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  std::variant<boost::json::value, Bytes> content_{};
};

// Time to live in seconds, given as an integer or as text.
using FileTtl = std::variant<std::int64_t, std::string>;

struct CreateFileArgs {
  std::optional<boost::json::object> metadata{};
  std::optional<FileTtl> ttl{};
  std::optional<std::string> content_type{};
  boost::json::object kwargs{};
};

struct UpdateFileArgs {
  // The new content; nullopt leaves the content as it is.
  std::optional<FileValue> value{};
  std::optional<boost::json::object> metadata{};
  std::optional<FileTtl> ttl{};
  std::optional<std::string> content_type{};
  boost::json::object kwargs{};
};

struct ListFilesArgs {
  std::optional<std::string> prefix{};
  bool include_expired = false;
  boost::json::object kwargs{};
};

// The contract. Every operation is abstract; the declared bodies raise
// DatastoreNotImplementedError with its default message. Implementations raise a value
// error (DatastoreValueError) for an empty or invalid key, for `create` of a present
// key and for `update` of an absent one.
class BaseFileCapability {
 public:
  virtual ~BaseFileCapability() = default;

  // Stores a new file under `key`; never overwrites an existing one.
  virtual Task<void> create(std::string key, FileValue value, CreateFileArgs args = {}) = 0;
  // The content, or nullopt when the file is absent or expired.
  virtual Task<std::optional<FileValue>> retrieve(std::string key, boost::json::object kwargs = {}) = 0;
  // Changes an existing file; never creates one.
  virtual Task<void> update(std::string key, UpdateFileArgs args = {}) = 0;
  // Removes each file of `keys`.
  virtual Task<void> delete_(std::vector<std::string> keys, boost::json::object kwargs = {}) = 0;
  // Removes every file, or those whose key begins with `prefix`.
  virtual Task<void> clear(std::optional<std::string> prefix = std::nullopt,
                           boost::json::object kwargs = {}) = 0;
  // Each file key (live files, and expired ones when asked) with its metadata.
  virtual Task<std::vector<std::pair<std::string, FileMetadata>>> list(ListFilesArgs args = {}) = 0;
  // True when the file is present and not expired.
  virtual Task<bool> exists(std::string key, boost::json::object kwargs = {}) = 0;
  // The metadata without the content, or nullopt when absent or expired.
  virtual Task<std::optional<FileMetadata>> retrieve_metadata(std::string key,
                                                              boost::json::object kwargs = {}) = 0;

  // Removes one file: the single-key form of delete_. An implementation that overrides
  // delete_ adds `using BaseFileCapability::delete_;` to keep this form visible.
  Task<void> delete_(std::string key, boost::json::object kwargs = {});

 protected:
  BaseFileCapability() = default;
  BaseFileCapability(const BaseFileCapability&) = default;
  BaseFileCapability& operator=(const BaseFileCapability&) = default;
};

}  // namespace tavlo_datastore::core::capabilities
