/*
 * Checks the shape of credentials, never their values, and turns them into named constructor
 * options. The helpers (key-subset test, single-key wrapping, refusal of any credentials) serve
 * back ends that bring their own normaliser. factory_credential_normalizer picks the factory's own
 * normaliser for elasticsearch and redis, and one that returns no options for the other types.
 * Every refusal is a DatastoreValueError.
 */
#include "tavlo_datastore/data_store/factory/credentials.hpp"

#include <initializer_list>
#include <string>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store {

// A non-object or an empty map gives false. Otherwise every key is compared with each accepted
// key: {"url": …} within {"url"} is true, {"url": …, "user": …} is false.
bool credential_keys_within(const boost::json::value& credentials, std::initializer_list<std::string_view> accepted) {
  if (!credentials.is_object() || credentials.get_object().empty()) return false;
  for (const auto& entry : credentials.get_object()) {
    bool found = false;
    for (auto key : accepted) found = found || key == std::string_view(entry.key());
    if (!found) return false;
  }
  return true;
}

// Wraps the whole value under one key: ("api_key", "k") gives {"api_key": "k"}.
boost::json::object single_credential(std::string_view key, const boost::json::value& credentials) {
  boost::json::object out;
  out[key] = credentials;
  return out;
}

boost::json::object normalize_no_credentials(DataStoreType data_store_type, const boost::json::value& credentials) {
  // Only a JSON null passes; an empty text or empty map is still refused.
  if (credentials.is_null()) return {};
  throw DatastoreValueError("Credentials are not supported for data store '" + std::string(to_string(data_store_type)) +
                            "'. Use a datastore or option that supports it.");
}

namespace detail {

// The switch has no default, so a compiler can warn when an enumerator is left out. Elasticsearch
// captures its type so the refusal names it. The listed types and any value outside the
// enumeration fall through to a normaliser that ignores its input and returns no options, even for
// non-null credentials.
CredentialNormalizer factory_credential_normalizer(DataStoreType data_store_type) {
  using T = DataStoreType;
  switch (data_store_type) {
    case T::ELASTICSEARCH:
      return [data_store_type](const boost::json::value& credentials) {
        return normalize_elastic_credentials(data_store_type, credentials);
      };
    case T::REDIS: return normalize_redis_credentials;
    case T::CHROMA:          // in chroma/provider.cpp
    case T::IN_MEMORY:       // in in_memory/provider.cpp
    case T::FILE_SYSTEM:     // in file_system/provider.cpp
    case T::MILVUS:          // in milvus/provider.cpp
    case T::OBJECT_STORAGE:  // in object_storage/provider.cpp
    case T::OPENSEARCH:      // in opensearch/provider.cpp
      break;
  }
  return [](const boost::json::value&) { return boost::json::object(); };
}

boost::json::object normalize_elastic_credentials(DataStoreType data_store_type,
                                                  const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  // A text is taken as an API key; a map passes unchanged only if its keys are a non-empty subset
  // of the four names listed below.
  if (credentials.is_string()) return single_credential("api_key", credentials);
  if (credential_keys_within(credentials, {"api_key", "cloud_id", "password", "username"})) {
    return credentials.get_object();
  }
  std::string supported;
  // The accepted keys are listed in the refusal from ELASTIC_CREDENTIAL_KEYS, joined with ", ".
  for (const auto& key : ELASTIC_CREDENTIAL_KEYS) {
    if (!supported.empty()) supported += ", ";
    supported += key;
  }
  throw DatastoreValueError("Unsupported credentials for data store '" + std::string(to_string(data_store_type)) +
                            "'. Expected str or dict with keys: " + supported +
                            ". Provide credentials in the expected format and retry.");
}

boost::json::object normalize_redis_credentials(const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  // A text is taken as the connection URL; a map is accepted only with exactly the key "url".
  if (credentials.is_string()) return single_credential("url", credentials);
  if (credential_keys_within(credentials, {"url"})) return credentials.get_object();
  throw DatastoreValueError(
      "Unsupported credentials for data store 'redis'. Expected str or dict with key 'url'. Provide credentials in "
      "the expected format and retry.");
}

}  // namespace detail
}  // namespace tavlo_datastore::data_store
