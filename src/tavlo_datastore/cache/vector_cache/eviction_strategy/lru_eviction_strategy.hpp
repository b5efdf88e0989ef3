#pragma once
// Least-recently-used eviction: when the store holds more than max_entries cache
// entries, a pass removes those whose last use lies furthest back, equal times in
// ascending order of their id. Entries are ordered by "last_used_at", the local time
// of the store or of the latest hit that the cache writes (ISO 8601 text without
// zone, compared as text); an entry without it counts as the empty text and goes
// first. See CapacityBasedEvictionStrategy for the pass.
//
//   auto strategy = LRUEvictionStrategy::create(1000);

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_strategy {

class LRUEvictionStrategy : public CapacityBasedEvictionStrategy {
 public:
  using CapacityBasedEvictionStrategy::CapacityBasedEvictionStrategy;
  static std::shared_ptr<LRUEvictionStrategy> create(std::int64_t max_entries);

  // "last_used_at".
  std::string primary_metadata_key() const override;
  // The empty text.
  boost::json::value primary_default() const override;
  // (last_used_at or "", id).
  std::vector<boost::json::value> _sort_key(const Chunk& chunk) const override;
};

}  // namespace tavlo_datastore::cache::vector_cache::eviction_strategy
