#pragma once
// Least-frequently-used eviction: when the store holds more than max_entries cache
// entries, a pass removes those with the lowest "access_count" (the hits the cache
// counts; absent counts as 0), among equal counts first the one whose last use
// ("last_used_at", absent counts as the empty text) lies furthest back, then the lower
// id. See CapacityBasedEvictionStrategy for the pass. In a cache whose entries are
// rarely read again most counts tie at 0, and a pass widens its fetch (10 records at a
// time) until it has read every tied record.
//
//   auto strategy = LFUEvictionStrategy::create(1000);

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_strategy {

class LFUEvictionStrategy : public CapacityBasedEvictionStrategy {
 public:
  using CapacityBasedEvictionStrategy::CapacityBasedEvictionStrategy;
  static std::shared_ptr<LFUEvictionStrategy> create(std::int64_t max_entries);

  // "access_count".
  std::string primary_metadata_key() const override;
  // The integer 0.
  boost::json::value primary_default() const override;
  // (access_count or 0, last_used_at or "", id).
  std::vector<boost::json::value> _sort_key(const Chunk& chunk) const override;
};

}  // namespace tavlo_datastore::cache::vector_cache::eviction_strategy
