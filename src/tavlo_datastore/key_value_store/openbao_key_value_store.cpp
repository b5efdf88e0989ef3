/*
 * Implements the version-2 key-value client over one HTTP session. The constructor normalises the
 * base URL, encodes the mount point, sets the token headers and checks the token, so a store that
 * was constructed has authenticated once. Every operation builds its address with url() and sends
 * through send(). write and both patch forms share data_request; delete_, undelete and destroy
 * share versions_request.
 */
#include "tavlo_datastore/key_value_store/openbao_key_value_store.hpp"

#include <chrono>

#include <boost/json/array.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::key_value_store {
namespace {

// Absent and JSON null both give nullopt. A string is copied as is, and any other value is turned
// into text by internal::py_str instead of being refused.
std::optional<std::string> optional_text(const boost::json::object& metadata, std::string_view name) {
  const boost::json::value* v = metadata.if_contains(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (const auto* s = v->if_string()) return std::string(s->data(), s->size());
  return internal::py_str(*v);
}

// A signed value passes, and so does an unsigned one up to INT64_MAX. 9223372036854775808 (2^63),
// or a double such as 1.0, raises TypeError naming the field.
std::int64_t integer(const boost::json::value& v, std::string_view name) {
  if (const auto* i = v.if_int64()) return *i;
  if (const auto* u = v.if_uint64(); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(*u);
  }
  throw tavlo_core::TypeError("'" + std::string(name) + "' of the response is not an integer");
}

const boost::json::object& as_object(const boost::json::value& v, std::string_view name) {
  if (const auto* o = v.if_object()) return *o;
  throw tavlo_core::TypeError("'" + std::string(name) + "' of the response is not an object");
}

// The path of a LIST: the engine's root for "", and one trailing "/" kept.
std::string list_path(const std::string& path) {
  // The empty path stays empty, so the URL ends in "metadata/" and lists the engine's root.
  if (path.empty()) return "";
  // The "/" is cut before encoding and put back after, so "app/db/" becomes the encoded "app/db"
  // plus "/".
  if (path.back() == '/') {
    const std::string trimmed = path.substr(0, path.size() - 1);
    return url_path_segments(trimmed, "path") + "/";
  }
  return url_path_segments(path, "path");
}

}  // namespace

// mount_path_ is read from mount_point_, which works only while mount_point_ is declared before
// it. A mount point that is refused throws here, before any header is set or any request is made.
OpenBaoKeyValueStore::OpenBaoKeyValueStore(std::string base_url, std::string token, std::string mount_point,
                                           std::optional<std::string> namespace_, int timeout)
    : base_url_(openbao::strip_trailing_slashes(std::move(base_url))),
      token_(std::move(token)),
      mount_point_(std::move(mount_point)),
      namespace__(std::move(namespace_)),
      timeout_(timeout),
      mount_path_(url_path_segments(mount_point_, "mount point")) {
  openbao::set_default_headers(session_, token_, namespace__);
  _verify_authentication();
}

void OpenBaoKeyValueStore::_verify_authentication() {
  openbao::verify_authentication(session_, base_url_, std::chrono::seconds(timeout_));
}

// The whole-second timeout_ replaces whatever the request carried. raise_for_status means callers
// only ever get a successful response.
HttpResponse OpenBaoKeyValueStore::send(HttpRequest request) {
  request.timeout = std::chrono::seconds(timeout_);
  HttpResponse response = session_.request(request);
  response.raise_for_status();
  return response;
}

std::string OpenBaoKeyValueStore::url(std::string_view operation, const std::string& path) const {
  return base_url_ + "/v1/" + mount_path_ + "/" + std::string(operation) + "/" + path;
}

Secret OpenBaoKeyValueStore::read(const std::string& path, std::optional<ReadOption> options) {
  HttpRequest request{.method = "GET", .url = url("data", url_path_segments(path, "path"))};
  if (options && options->version()) request.params.emplace_back("version", std::to_string(*options->version()));
  const boost::json::value body = send(std::move(request)).json();
  const boost::json::value& d = json_member(body, "data");
  const boost::json::value& secret_data = json_member(d, "data");
  const boost::json::object& md = as_object(json_member(d, "metadata"), "metadata");
  Metadata::Fields fields;
  fields.version = integer(json_member(md, "version"), "version");
  fields.created_time = optional_text(md, "created_time");
  fields.deletion_time = optional_text(md, "deletion_time");
  // When "destroyed" is absent, or "custom_metadata" is not an object, the field keeps its default
  // instead of raising.
  if (const auto* destroyed = md.if_contains("destroyed")) fields.destroyed = internal::py_truthy(*destroyed);
  if (const auto* custom = md.if_contains("custom_metadata"); custom && custom->is_object()) {
    fields.custom_metadata = custom->get_object();
  }
  // A null "data" gives an empty SecretData; any other value that is not an object raises
  // TypeError.
  SecretData data = secret_data.is_null() ? SecretData{} : as_object(secret_data, "data");
  return Secret(std::move(data), Metadata(std::move(fields)));
}

void OpenBaoKeyValueStore::data_request(const char* method, const std::string& path, const SecretData& data,
                                        const std::optional<WriteOption>& options, bool merge_patch) {
  // Only the presence of cas is tested, so cas 0 is still sent.
  boost::json::object body;
  body.emplace("data", data);
  if (options && options->cas()) {
    boost::json::object cas;
    cas.emplace("cas", *options->cas());
    body.emplace("options", std::move(cas));
  }
  // On return only the status matters; the response body is discarded.
  HttpRequest request{.method = method, .url = url("data", url_path_segments(path, "path")), .json = std::move(body)};
  if (merge_patch) request.headers.emplace_back("Content-Type", "application/merge-patch+json");
  send(std::move(request));
}

void OpenBaoKeyValueStore::write(const std::string& path, const SecretData& data,
                                 std::optional<WriteOption> options) {
  data_request("POST", path, data, options, false);
}

void OpenBaoKeyValueStore::patch(const std::string& path, const SecretData& data,
                                 std::optional<WriteOption> options) {
  data_request("PATCH", path, data, options, true);
}

void OpenBaoKeyValueStore::patch(const std::string& path, const SecretData& data,
                                 std::optional<std::int64_t> cas) {
  // Any cas, 0 included, raises before a request. Without one, the call forwards to the overload
  // with no options.
  if (cas) throw tavlo_core::TypeError("OpenBaoKeyValueStore.patch() got an unexpected keyword argument 'cas'");
  patch(path, data, std::optional<WriteOption>{});
}

void OpenBaoKeyValueStore::versions_request(std::string_view operation, const std::string& path,
                                            const std::vector<std::int64_t>& versions) {
  // Versions are copied in order, duplicates included; an empty vector sends "versions": [].
  boost::json::array list(versions.begin(), versions.end());
  boost::json::object body;
  body.emplace("versions", std::move(list));
  send(HttpRequest{.method = "POST", .url = url(operation, url_path_segments(path, "path")), .json = std::move(body)});
}

void OpenBaoKeyValueStore::delete_(const std::string& path, const std::vector<std::int64_t>& versions) {
  versions_request("delete", path, versions);
}

void OpenBaoKeyValueStore::undelete(const std::string& path, const std::vector<std::int64_t>& versions) {
  versions_request("undelete", path, versions);
}

void OpenBaoKeyValueStore::destroy(const std::string& path, const std::vector<std::int64_t>& versions) {
  versions_request("destroy", path, versions);
}

std::vector<std::string> OpenBaoKeyValueStore::list(const std::string& path) {
  const boost::json::value body = send(HttpRequest{.method = "LIST", .url = url("metadata", list_path(path))}).json();
  std::vector<std::string> keys;
  const auto* top = body.if_object();
  // Only a body that is not an object is an error. A missing or malformed "data" or "keys" gives
  // an empty list.
  if (top == nullptr) throw tavlo_core::TypeError("the list response is not an object");
  const auto* data = top->if_contains("data");
  if (data == nullptr || !data->is_object()) return keys;
  const auto* found = data->get_object().if_contains("keys");
  if (found == nullptr || !found->is_array()) return keys;
  for (const auto& k : found->get_array()) {
    keys.push_back(k.is_string() ? std::string(k.get_string()) : internal::py_str(k));
  }
  return keys;
}

std::string OpenBaoKeyValueStore::to_string() const {
  return "OpenBaoKeyValueStore(base_url=" + base_url_ + ", token=" + openbao::token_preview(token_) +
         ", mount_point=" + mount_point_ + ")";
}

std::ostream& operator<<(std::ostream& out, const OpenBaoKeyValueStore& store) { return out << store.to_string(); }

}  // namespace tavlo_datastore::key_value_store
