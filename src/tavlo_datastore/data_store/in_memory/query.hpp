#pragma once
// Utility functions for the in-memory data store: the filter evaluator, candidate
// selection with query options, deletion by filter, and the similarity search.
//
// Every function here is synchronous and takes no lock: callers hold the mutex of
// the chunk map (shared to read, exclusive for deletion) while they run.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"
#include "tavlo_datastore/data_store/in_memory/index.hpp"

namespace tavlo_datastore::data_store::in_memory {

using core::filters::FilterClause;
using core::filters::FilterInput;
using core::filters::QueryFilter;
using core::filters::QueryOptions;

// ---- filter evaluation -------------------------------------------------------------

// A filter tree prepared for evaluation against many chunks: field paths split once,
// operators resolved, fuzzy patterns and large membership lists prepared.
//
// Refuses (DatastoreValueError) a NOT tree with more than one member that constrains
// something: a negation of several members has no single meaning. Nested trees without
// any clause do not count; the negation applies to the one member that does.
class CompiledFilter {
 public:
  explicit CompiledFilter(const QueryFilter& filter);
  ~CompiledFilter();
  CompiledFilter(CompiledFilter&&) noexcept;
  CompiledFilter& operator=(CompiledFilter&&) noexcept;

  // True when the chunk satisfies the tree. Every member whose evaluation can fail is
  // evaluated, so a DatastoreTypeError of any member surfaces whatever the others give.
  bool matches(const tavlo_core::Chunk& chunk) const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
};

// True when the chunk satisfies the tree (compiles the tree for this one call).
bool evaluate_filter(const tavlo_core::Chunk& chunk, const QueryFilter& filters);

// ---- candidate selection and query options -------------------------------------------

// The chunks of the store that satisfy the tree (every chunk without one), in store
// order, then sorted and paged by the options. The index narrows the candidates by
// the equality clauses directly under a top-level AND (or a lone equality clause
// under OR) where its answer is exactly the chunks that the clause matches; the
// evaluator decides every candidate.
std::vector<ChunkPtr> get_chunks_from_store(const ChunkMap& store, const std::optional<QueryFilter>& filters = {},
                                            const std::optional<QueryOptions>& options = {},
                                            const InMemoryIndex* index = nullptr);

// The slots of the matching chunks in store order (no options).
std::vector<std::size_t> select_slots(const ChunkMap& store, const std::optional<QueryFilter>& filters,
                                      const InMemoryIndex* index);

// Filters then options, over a list of chunks.
std::vector<ChunkPtr> apply_filters_and_options(std::vector<ChunkPtr> chunks,
                                                const std::optional<QueryFilter>& filters = {},
                                                const std::optional<QueryOptions>& options = {});
// The chunks that satisfy the tree, in input order.
std::vector<ChunkPtr> apply_filters(std::vector<ChunkPtr> chunks, const QueryFilter& filters);
// Stable sort by every sort key (the first key first), then offset and limit (the
// offset applies only with a limit). Keys that cannot be ordered against each other
// raise tavlo_core::TypeError.
std::vector<ChunkPtr> apply_query_options(std::vector<ChunkPtr> chunks, const QueryOptions& options);
// The sort key of a chunk for a field: "id", "content", "score" (0 without one),
// "metadata.<path>" (the empty text where the path leads nowhere or to null); null
// for "metadata." alone and for every other field.
boost::json::value get_sort_value(const tavlo_core::Chunk& chunk, const std::string& order_by);

// ---- deletion ----------------------------------------------------------------------

// Removes the chunks that satisfy the filters (a clause is taken as its one-clause
// tree) from the store and the index, once every match is known; none removes
// nothing. Returns the number removed.
std::size_t delete_chunks_by_filters(ChunkMap& store, const std::optional<FilterInput>& filters = {},
                                     InMemoryIndex* index = nullptr);

// The ids of the chunks that satisfy the filters, in store order (no index).
std::vector<std::string> find_matching_chunk_ids(const ChunkMap& store, const FilterInput& filters);

// ---- similarity search ---------------------------------------------------------------

// Copies of the matching chunks that hold a vector in their metadata, ranked by
// cosine similarity to `query_vector` (ties in store order), with the similarity as
// score, paged by limit and offset. An `order` option with at least one key is
// refused (DatastoreValueError) once there is a scored candidate.
std::vector<tavlo_core::Chunk> similarity_search(const std::vector<double>& query_vector, const ChunkMap& store,
                                                 const std::optional<QueryFilter>& filters = {},
                                                 const std::optional<QueryOptions>& options = {},
                                                 const InMemoryIndex* index = nullptr);

}  // namespace tavlo_datastore::data_store::in_memory
