#pragma once
// The key-value store contract and its records: secrets (small maps of text to
// text) kept under paths in a versioned secret back end.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace tavlo_datastore::key_value_store {

// A secret's key-value pairs, in the order the back end gives them.
using SecretData = boost::json::object;

// Metadata of one version of a secret. Immutable.
class Metadata {
 public:
  struct Fields {
    std::int64_t version{};
    std::optional<std::string> created_time{};
    std::optional<std::string> deletion_time{};
    bool destroyed{false};
    std::optional<boost::json::object> custom_metadata{};
  };

  Metadata(Fields fields) : f_(std::move(fields)) {}  // NOLINT: Metadata({.version = 3})

  std::int64_t version() const noexcept { return f_.version; }
  const std::optional<std::string>& created_time() const noexcept { return f_.created_time; }
  const std::optional<std::string>& deletion_time() const noexcept { return f_.deletion_time; }
  bool destroyed() const noexcept { return f_.destroyed; }
  const std::optional<boost::json::object>& custom_metadata() const noexcept { return f_.custom_metadata; }

  // "Metadata(version=3, created_time='...', deletion_time=None, destroyed=False,
  // custom_metadata=None)".
  std::string to_string() const;
  bool operator==(const Metadata& other) const;

 private:
  Fields f_;
};

// One version of a secret as read. Immutable.
class Secret {
 public:
  Secret(SecretData data, Metadata metadata) : data_(std::move(data)), metadata_(std::move(metadata)) {}

  const SecretData& data() const noexcept { return data_; }
  const Metadata& metadata() const noexcept { return metadata_; }

  // "Secret(data={'user': 'alic...'}, metadata=Metadata(...))". The values of
  // the secret are masked like tokens: their first 4 characters and "..." when
  // longer, "****" otherwise. Keys are shown.
  std::string to_string() const;
  bool operator==(const Secret& other) const;

 private:
  SecretData data_;
  Metadata metadata_;
};

// Options of a read: the version to read, or the latest when none.
class ReadOption {
 public:
  ReadOption(std::optional<std::int64_t> version = std::nullopt) : version_(version) {}  // NOLINT
  const std::optional<std::int64_t>& version() const noexcept { return version_; }
  std::string to_string() const;  // "ReadOption(version=None)"
  bool operator==(const ReadOption&) const = default;

 private:
  std::optional<std::int64_t> version_;
};

// Options of a write: check-and-set on the current version, or none.
class WriteOption {
 public:
  explicit WriteOption(std::optional<std::int64_t> cas = std::nullopt) : cas_(cas) {}
  const std::optional<std::int64_t>& cas() const noexcept { return cas_; }
  std::string to_string() const;  // "WriteOption(cas=0)"
  bool operator==(const WriteOption&) const = default;

 private:
  std::optional<std::int64_t> cas_;
};

std::ostream& operator<<(std::ostream& out, const Metadata& value);
std::ostream& operator<<(std::ostream& out, const Secret& value);
std::ostream& operator<<(std::ostream& out, const ReadOption& value);
std::ostream& operator<<(std::ostream& out, const WriteOption& value);

// The store contract. All operations block until the back end has answered.
class BaseKeyValueStore {
 public:
  virtual ~BaseKeyValueStore() = default;

  // The secret at options' version, or at the latest version.
  virtual Secret read(const std::string& path, std::optional<ReadOption> options = std::nullopt) = 0;
  // Stores `data` as a full snapshot (a new version); with a cas in `options` the
  // back end accepts the write only if that version is current.
  virtual void write(const std::string& path, const SecretData& data,
                     std::optional<WriteOption> options = std::nullopt) = 0;
  // Soft-deletes the listed versions.
  virtual void delete_(const std::string& path, const std::vector<std::int64_t>& versions) = 0;
  // Restores soft-deleted versions.
  virtual void undelete(const std::string& path, const std::vector<std::int64_t>& versions) = 0;
  // Destroys the listed versions permanently.
  virtual void destroy(const std::string& path, const std::vector<std::int64_t>& versions) = 0;
  // The names of the child keys at the path.
  virtual std::vector<std::string> list(const std::string& path) = 0;
  // The base bodies of the six operations above raise DatastoreNotImplementedError.

  // Read-merge-write with check-and-set, at most 3 attempts: reads the latest
  // version, puts `data` over its data, and writes guarded by `cas` (when given and
  // not 0) or by the version just read. A write refused with HTTP status 400 or 409
  // (an HttpRequestError carrying such a response) starts the next attempt at once;
  // the third refusal, any other write error and any read error reach the caller
  // unchanged.
  virtual void patch(const std::string& path, const SecretData& data,
                     std::optional<std::int64_t> cas = std::nullopt);

 protected:
  BaseKeyValueStore() = default;
};

}  // namespace tavlo_datastore::key_value_store
