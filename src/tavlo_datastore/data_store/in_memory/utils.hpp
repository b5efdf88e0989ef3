#pragma once
// Helpers kept under their older module path: the chunk mutation functions of the
// capability core, and the check of cache keys.

#include <boost/json/value.hpp>

#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"

namespace tavlo_datastore::data_store::in_memory {

using core::capabilities::create_updated_chunk;
using core::capabilities::is_empty_delete_request;

// Refuses a key that is not text (DatastoreTypeError) or is empty or blank
// (DatastoreValueError).
void validate_cache_key(const boost::json::value& key);

}  // namespace tavlo_datastore::data_store::in_memory
