#pragma once
// Creating and deleting an index when needed, for clients of either engine. The stores
// do not call these; applications may.

#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::net {
class ElasticClient;
}  // namespace tavlo_datastore::net

namespace tavlo_datastore::data_store::elastic_core {

// Creates the index with {"mappings": mapping, "settings": settings} (each only when
// given and not empty) unless it exists; an existing index is left as it is, also one
// another program made between the look and the create (the engine answers
// resource_already_exists_exception). Any other failed create raises
// DatastoreRuntimeError "Failed to create index '<name>'. Check the datastore
// connection and configuration, then retry." caused by the engine's error; a failed
// existence check passes unchanged.
tavlo_core::Task<void> create_index_if_not_exists(std::shared_ptr<net::ElasticClient> client, std::string index_name,
                                                  std::optional<boost::json::object> mapping = std::nullopt,
                                                  std::optional<boost::json::object> settings = std::nullopt);
// Deletes the index when it exists.
tavlo_core::Task<void> delete_index_if_exists(std::shared_ptr<net::ElasticClient> client, std::string index_name);

}  // namespace tavlo_datastore::data_store::elastic_core
