/*
 * Gives the key-value records their Python-style text forms and equality, and supplies the base
 * store. In the base store, the six primitive operations throw DatastoreNotImplementedError, and
 * patch runs a read-merge-write loop built only on read and write. A subclass that overrides read
 * and write therefore gets patch with no more code. Text forms come from py_repr, and equality of
 * JSON-held parts uses py_equal, so 1 and 1.0 compare equal and key order is ignored.
 */
#include "tavlo_datastore/key_value_store/key_value_store.hpp"

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/key_value_store/http_client.hpp"
#include "tavlo_datastore/key_value_store/openbao_session.hpp"

namespace tavlo_datastore::key_value_store {
namespace {

using internal::py_repr;

// Absent prints as None; a present value prints quoted, as repr does.
std::string optional_text(const std::optional<std::string>& v) { return v ? py_repr(*v) : "None"; }

std::string optional_int(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "None"; }

constexpr int kPatchAttempts = 3;

}  // namespace

std::string Metadata::to_string() const {
  return "Metadata(version=" + std::to_string(f_.version) + ", created_time=" + optional_text(f_.created_time) +
         ", deletion_time=" + optional_text(f_.deletion_time) +
         ", destroyed=" + (f_.destroyed ? "True" : "False") + ", custom_metadata=" +
         (f_.custom_metadata ? py_repr(boost::json::value(*f_.custom_metadata)) : "None") + ")";
}

bool Metadata::operator==(const Metadata& other) const {
  // Both absent counts as equal and one absent as unequal; when both are present they are compared
  // with Python equality.
  const auto same_custom = [&] {
    if (f_.custom_metadata.has_value() != other.f_.custom_metadata.has_value()) return false;
    return !f_.custom_metadata ||
           internal::py_equal(boost::json::value(*f_.custom_metadata), boost::json::value(*other.f_.custom_metadata));
  };
  return f_.version == other.f_.version && f_.created_time == other.f_.created_time &&
         f_.deletion_time == other.f_.deletion_time && f_.destroyed == other.f_.destroyed && same_custom();
}

std::string Secret::to_string() const {
  std::string out = "Secret(data={";
  bool first = true;
  for (const auto& entry : data_) {
    if (!first) out += ", ";
    first = false;
    out += py_repr(std::string_view(entry.key().data(), entry.key().size()));
    out += ": ";
    // py_str turns a non-string value into its repr first, then openbao::token_preview masks the
    // text before it is quoted; keys stay unmasked.
    out += py_repr(openbao::token_preview(internal::py_str(entry.value())));
  }
  out += "}, metadata=" + metadata_.to_string() + ")";
  return out;
}

bool Secret::operator==(const Secret& other) const {
  // Both objects are wrapped as JSON values so that py_equal can compare them element-wise,
  // ignoring key order.
  return internal::py_equal(boost::json::value(data_), boost::json::value(other.data_)) &&
         metadata_ == other.metadata_;
}

std::string ReadOption::to_string() const { return "ReadOption(version=" + optional_int(version_) + ")"; }

std::string WriteOption::to_string() const { return "WriteOption(cas=" + optional_int(cas_) + ")"; }

std::ostream& operator<<(std::ostream& out, const Metadata& value) { return out << value.to_string(); }
std::ostream& operator<<(std::ostream& out, const Secret& value) { return out << value.to_string(); }
std::ostream& operator<<(std::ostream& out, const ReadOption& value) { return out << value.to_string(); }
std::ostream& operator<<(std::ostream& out, const WriteOption& value) { return out << value.to_string(); }

Secret BaseKeyValueStore::read(const std::string& /*path*/, std::optional<ReadOption> /*options*/) {
  throw DatastoreNotImplementedError();
}

void BaseKeyValueStore::write(const std::string& /*path*/, const SecretData& /*data*/,
                              std::optional<WriteOption> /*options*/) {
  throw DatastoreNotImplementedError();
}

void BaseKeyValueStore::delete_(const std::string& /*path*/, const std::vector<std::int64_t>& /*versions*/) {
  throw DatastoreNotImplementedError();
}

void BaseKeyValueStore::undelete(const std::string& /*path*/, const std::vector<std::int64_t>& /*versions*/) {
  throw DatastoreNotImplementedError();
}

void BaseKeyValueStore::destroy(const std::string& /*path*/, const std::vector<std::int64_t>& /*versions*/) {
  throw DatastoreNotImplementedError();
}

std::vector<std::string> BaseKeyValueStore::list(const std::string& /*path*/) {
  throw DatastoreNotImplementedError();
}

void BaseKeyValueStore::patch(const std::string& path, const SecretData& data, std::optional<std::int64_t> cas) {
  for (int attempt = 0; attempt < kPatchAttempts; ++attempt) {
    const Secret current = read(path);  // a failed read is never retried
    SecretData merged = current.data();
    // Keys in `data` replace the same keys of the current secret, new keys are appended, and all
    // other keys are kept.
    for (const auto& entry : data) merged.insert_or_assign(entry.key(), entry.value());
    // A cas of 0 counts as unset. For example, if the read returns version 5 and no cas is given,
    // the write carries WriteOption(5), and the back end accepts it only while version 5 is still
    // current.
    const std::int64_t guard = cas && *cas != 0 ? *cas : current.metadata().version();
    try {
      write(path, merged, WriteOption(guard));
      return;
    } catch (const HttpRequestError& e) {
      const HttpResponse* response = e.response();
      // An error with no response, such as a connection failure, is never retried; only a 400 or
      // 409 refusal is.
      const bool refused = response != nullptr && (response->status_code == 400 || response->status_code == 409);
      // The last attempt always rethrows, so the loop ends only through the return or an
      // exception.
      if (!(refused && attempt + 1 < kPatchAttempts)) throw;
    }
  }
}

}  // namespace tavlo_datastore::key_value_store
