#pragma once
// The filter evaluator of the in-memory store: decides whether one chunk satisfies a
// filter tree.

#include <memory>

#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"

namespace tavlo_datastore::data_store::in_memory {

using core::filters::FilterClause;
using core::filters::FilterInput;
using core::filters::QueryFilter;
using core::filters::QueryOptions;

// A filter tree prepared for evaluation against many chunks: field paths split once,
// operators resolved, fuzzy patterns and large membership lists prepared.
//
// The tree is read by the filter walker's rules (core/filters/walker.hpp): a tree
// without members matches every chunk, members combine as truth values, and a NOT over
// more than one member that holds a clause is refused with DatastoreValueError.
class CompiledFilter {
 public:
  explicit CompiledFilter(const QueryFilter& filter);
  ~CompiledFilter();
  CompiledFilter(CompiledFilter&&) noexcept;
  CompiledFilter& operator=(CompiledFilter&&) noexcept;

  // True when the chunk satisfies the tree. Every member whose evaluation can fail is
  // evaluated, so a DatastoreTypeError of any member surfaces whatever the others give.
  bool matches(ChunkRef chunk) const;
  // Looks up the metadata keys of the tree in `map` once, so that chunks of that map
  // are read by key number (the lookups stay valid while the map is only read; a
  // later change of its keys is noticed and the keys are then read by text).
  void bind(const ChunkMap& map);
  // True when the tree matches every chunk.
  bool constrains_nothing() const noexcept { return root_ == nullptr && !matches_nothing_; }
  // True when the tree matches no chunk.
  bool matches_nothing() const noexcept { return matches_nothing_; }

  struct Node;

 private:
  std::unique_ptr<Node> root_;
  bool matches_nothing_ = false;
};

// True when the chunk satisfies the tree (compiles the tree for this one call).
bool evaluate_filter(ChunkRef chunk, const QueryFilter& filters);

}  // namespace tavlo_datastore::data_store::in_memory
