#pragma once
// Credential normalisation of the factory: one normaliser per data store type turns
// the credentials (none, text, or a map) into named constructor options of the
// type's store, or refuses their shape with DatastoreValueError. Only the kind of the
// credentials and their set of keys are tested, never the values.

#include <functional>
#include <initializer_list>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/data_store/constants.hpp"

namespace tavlo_datastore::data_store {

// Turns credentials into named constructor options (a JSON null is "none").
using CredentialNormalizer = std::function<boost::json::object(const boost::json::value& credentials)>;

// Building blocks of the normalisers, for a back end's provider.cpp.

// For a type that takes no credentials: none gives no options; anything else, even an
// empty text or map, is refused with "Credentials are not supported for data store
// '<type>'. Use a datastore or option that supports it."
boost::json::object normalize_no_credentials(DataStoreType data_store_type, const boost::json::value& credentials);
// True for a non-empty map whose keys all lie in `accepted`.
bool credential_keys_within(const boost::json::value& credentials, std::initializer_list<std::string_view> accepted);
// The options {key: credentials}, for a type that takes a text.
boost::json::object single_credential(std::string_view key, const boost::json::value& credentials);

namespace detail {

// The normaliser the factory itself keeps for a type whose back end does not bring
// its own (in its provider.cpp); for the others, one that gives no options.
CredentialNormalizer factory_credential_normalizer(DataStoreType data_store_type);

// For "elasticsearch" and "opensearch"; `data_store_type` is the type its refusal names.
boost::json::object normalize_elastic_credentials(DataStoreType data_store_type,
                                                  const boost::json::value& credentials);
boost::json::object normalize_redis_credentials(const boost::json::value& credentials);

}  // namespace detail
}  // namespace tavlo_datastore::data_store
