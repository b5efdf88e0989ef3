#pragma once
// The similarity search of the in-memory store: an exact cosine ranking over the
// map's vectors.
//
// Synchronous and lock-free: callers hold the map's mutex shared.

#include <optional>
#include <string>
#include <vector>

#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"
#include "tavlo_datastore/data_store/in_memory/index.hpp"

namespace tavlo_datastore::data_store::in_memory {

using core::filters::QueryFilter;
using core::filters::QueryOptions;

// ---- similarity search ---------------------------------------------------------------

// Copies of the matching chunks that hold a vector in their metadata, ranked by
// cosine similarity to `query_vector` (ties in store order), with the similarity as
// score, paged by limit and offset. An `order` option with at least one key is
// refused (DatastoreValueError) once there is a scored candidate; so is a negative
// limit or offset.
//
// A candidate whose stored vector cannot be scored against the query (an entry that
// is a list but not of numbers, or of another length than the query's) is left out,
// its id added to `left_out` when given: one bad chunk never fails the query. So a
// query of another length than the store's vectors finds nothing.
std::vector<tavlo_core::Chunk> similarity_search(const std::vector<double>& query_vector, const ChunkMap& store,
                                                 const std::optional<QueryFilter>& filters = {},
                                                 const std::optional<QueryOptions>& options = {},
                                                 const InMemoryIndex* index = nullptr,
                                                 std::vector<std::string>* left_out = nullptr);

}  // namespace tavlo_datastore::data_store::in_memory
