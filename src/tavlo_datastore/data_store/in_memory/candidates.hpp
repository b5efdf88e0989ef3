#pragma once
// Candidate selection of the in-memory store: the chunks of the map that satisfy a
// filter tree, narrowed by the equality index, then sorted and paged by the query
// options; and deletion by filter.
//
// Synchronous and lock-free: callers hold the map's mutex (shared to read, exclusive
// for deletion).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"
#include "tavlo_datastore/data_store/in_memory/index.hpp"

namespace tavlo_datastore::data_store::in_memory {

using core::filters::FilterClause;
using core::filters::FilterInput;
using core::filters::QueryFilter;
using core::filters::QueryOptions;

// ---- candidate selection and query options -------------------------------------------

// Copies of the chunks of the store that satisfy the tree (every chunk without one),
// in store order, then sorted and paged by the options. The index narrows the
// candidates by the equality clauses directly under a top-level AND (or a lone
// equality clause under OR) where its answer is exactly the chunks that the clause
// matches (see select_slots).
std::vector<ChunkPtr> get_chunks_from_store(const ChunkMap& store, const std::optional<QueryFilter>& filters = {},
                                            const std::optional<QueryOptions>& options = {},
                                            const InMemoryIndex* index = nullptr);

// The slots of the matching chunks in store order (no options). An index that the
// map keeps in step answers its equality clauses exactly, and the evaluator decides
// only the other members, for the candidates alone; any other index only narrows.
std::vector<std::size_t> select_slots(const ChunkMap& store, const std::optional<QueryFilter>& filters,
                                      const InMemoryIndex* index);
// The slots of the matching chunks, then sorted and paged by the options.
std::vector<std::size_t> select_ordered_slots(const ChunkMap& store, const std::optional<QueryFilter>& filters,
                                              const std::optional<QueryOptions>& options,
                                              const InMemoryIndex* index);

// The chunks that satisfy the tree, in input order.
std::vector<ChunkPtr> apply_filters(std::vector<ChunkPtr> chunks, const QueryFilter& filters);
// ---- deletion ----------------------------------------------------------------------

// Removes the chunks that satisfy the filters (a clause is taken as its one-clause
// tree) from the store and the index, once every match is known; none removes
// nothing. Returns the number removed.
std::size_t delete_chunks_by_filters(ChunkMap& store, const std::optional<FilterInput>& filters = {},
                                     InMemoryIndex* index = nullptr);

// The ids of the chunks that satisfy the filters, in store order (no index).
std::vector<std::string> find_matching_chunk_ids(const ChunkMap& store, const FilterInput& filters);

}  // namespace tavlo_datastore::data_store::in_memory
