#pragma once
// Ordering and paging of the in-memory store's results by the query options.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"

namespace tavlo_datastore::data_store::in_memory {

using core::filters::QueryOptions;

// Refuses a negative limit or offset with DatastoreValueError. The options record
// checks them too, but paging never relies on that: a record changed after its
// checks reaches this code as well.
void check_paging(const QueryOptions& options);

// Stable sort by every sort key (the first key first), then offset and limit (the
// offset applies only with a limit). Keys that cannot be ordered against each other
// raise tavlo_core::TypeError. Refuses a negative limit or offset (check_paging).
std::vector<ChunkPtr> apply_query_options(std::vector<ChunkPtr> chunks, const QueryOptions& options);
// The same over slots of a map (in the order to keep among equal keys): the slots of
// the result.
std::vector<std::size_t> apply_query_options(const ChunkMap& store, std::vector<std::size_t> slots,
                                             const QueryOptions& options);
// The sort key of a chunk for a field: "id", "content", "score" (0 without one),
// "metadata.<path>" (the empty text where the path leads nowhere or to null); null
// for "metadata." alone and for every other field.
boost::json::value get_sort_value(ChunkRef chunk, const std::string& order_by);

}  // namespace tavlo_datastore::data_store::in_memory
