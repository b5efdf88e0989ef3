#include "tavlo_datastore/data_store/factory/credentials.hpp"

#include <initializer_list>
#include <string>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::detail {
namespace {

// A non-empty map whose keys all lie in `accepted`.
bool keys_within(const boost::json::value& credentials, std::initializer_list<std::string_view> accepted) {
  if (!credentials.is_object() || credentials.get_object().empty()) return false;
  for (const auto& entry : credentials.get_object()) {
    bool found = false;
    for (auto key : accepted) found = found || key == std::string_view(entry.key());
    if (!found) return false;
  }
  return true;
}

boost::json::object single(std::string_view key, const boost::json::value& text) {
  boost::json::object out;
  out[key] = text;
  return out;
}

[[noreturn]] void refuse_unsupported(std::string_view type) {
  throw DatastoreValueError("Credentials are not supported for data store '" + std::string(type) +
                            "'. Use a datastore or option that supports it.");
}

}  // namespace

boost::json::object normalize_in_memory_credentials(const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  refuse_unsupported("in-memory");
}

boost::json::object normalize_file_system_credentials(const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  refuse_unsupported("file-system");
}

boost::json::object normalize_chroma_credentials(const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  if (keys_within(credentials, {"headers"})) return credentials.get_object();
  throw DatastoreValueError(
      "Unsupported credentials for data store 'chroma'. Expected dict with key 'headers'. Provide credentials in "
      "the expected format and retry.");
}

boost::json::object normalize_elastic_credentials(DataStoreType data_store_type,
                                                  const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  if (credentials.is_string()) return single("api_key", credentials);
  if (keys_within(credentials, {"api_key", "cloud_id", "password", "username"})) return credentials.get_object();
  std::string supported;
  for (const auto& key : ELASTIC_CREDENTIAL_KEYS) {
    if (!supported.empty()) supported += ", ";
    supported += key;
  }
  throw DatastoreValueError("Unsupported credentials for data store '" + std::string(to_string(data_store_type)) +
                            "'. Expected str or dict with keys: " + supported +
                            ". Provide credentials in the expected format and retry.");
}

boost::json::object normalize_milvus_credentials(const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  if (credentials.is_string()) return single("token", credentials);
  if (keys_within(credentials, {"token"})) return credentials.get_object();
  throw DatastoreValueError(
      "Unsupported credentials for data store 'milvus'. Expected str or dict with key 'token'. Provide credentials "
      "in the expected format and retry.");
}

boost::json::object normalize_redis_credentials(const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  if (credentials.is_string()) return single("url", credentials);
  if (keys_within(credentials, {"url"})) return credentials.get_object();
  throw DatastoreValueError(
      "Unsupported credentials for data store 'redis'. Expected str or dict with key 'url'. Provide credentials in "
      "the expected format and retry.");
}

boost::json::object normalize_object_storage_credentials(const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  if (keys_within(credentials, {"access_key", "secret_key"}) && credentials.get_object().size() == 2 &&
      credentials.get_object().contains("access_key") && credentials.get_object().contains("secret_key")) {
    return credentials.get_object();
  }
  throw DatastoreValueError(
      "Unsupported credentials for data store 'object-storage'. Expected dict with keys: access_key, secret_key. "
      "Provide credentials in the expected format and retry.");
}

}  // namespace tavlo_datastore::data_store::detail
