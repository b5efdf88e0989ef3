#pragma once
// The in-memory data store: its store, capabilities, and helpers.

#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/data_store/in_memory/fulltext.hpp"
#include "tavlo_datastore/data_store/in_memory/utils.hpp"
#include "tavlo_datastore/data_store/in_memory/vector.hpp"

namespace tavlo_datastore::data_store::in_memory {
// Exported: InMemoryDataStore, InMemoryFulltextCapability, InMemoryVectorCapability,
// create_updated_chunk, is_empty_delete_request, validate_cache_key.
}  // namespace tavlo_datastore::data_store::in_memory
