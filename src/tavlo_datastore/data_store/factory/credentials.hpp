#pragma once
// Credential normalisation of the factory: one normaliser per data store type turns
// the credentials (none, text, or a map) into named constructor options of the
// type's store, or refuses their shape with DatastoreValueError. Only the kind of the
// credentials and their set of keys are tested, never the values.

#include <functional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/data_store/constants.hpp"

namespace tavlo_datastore::data_store {

// Turns credentials into named constructor options (a JSON null is "none").
using CredentialNormalizer = std::function<boost::json::object(const boost::json::value& credentials)>;

namespace detail {

boost::json::object normalize_in_memory_credentials(const boost::json::value& credentials);
boost::json::object normalize_file_system_credentials(const boost::json::value& credentials);
boost::json::object normalize_chroma_credentials(const boost::json::value& credentials);
// For "elasticsearch" and "opensearch"; `data_store_type` is the type its refusal names.
boost::json::object normalize_elastic_credentials(DataStoreType data_store_type,
                                                  const boost::json::value& credentials);
boost::json::object normalize_milvus_credentials(const boost::json::value& credentials);
boost::json::object normalize_redis_credentials(const boost::json::value& credentials);
boost::json::object normalize_object_storage_credentials(const boost::json::value& credentials);

}  // namespace detail
}  // namespace tavlo_datastore::data_store
