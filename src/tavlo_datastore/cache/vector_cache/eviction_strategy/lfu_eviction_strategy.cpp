/*
 * Gives the capacity pass its least-frequently-used order: the store fetch sorts by
 * "access_count", with records lacking it taken as the integer 0, and each fetched candidate is
 * then ranked by count, last use and id.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/lfu_eviction_strategy.hpp"

#include "tavlo_datastore/constants.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_strategy {

namespace json = boost::json;
using constants::METADATA_KEYS;

std::shared_ptr<LFUEvictionStrategy> LFUEvictionStrategy::create(std::int64_t max_entries) {
  return std::make_shared<LFUEvictionStrategy>(max_entries);
}

std::string LFUEvictionStrategy::primary_metadata_key() const { return std::string(METADATA_KEYS::ACCESS_COUNT); }

json::value LFUEvictionStrategy::primary_default() const { return std::int64_t{0}; }

std::vector<json::value> LFUEvictionStrategy::_sort_key(const Chunk& chunk) const {
  // A count tie falls to last use, then id: (0, "", "a") ranks before (0, "", "b"), and both
  // before (1, "", "a").
  return {metadata_or(chunk, METADATA_KEYS::ACCESS_COUNT, std::int64_t{0}),
          metadata_or(chunk, METADATA_KEYS::LAST_USED_AT, json::string()), json::string(chunk.id)};
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_strategy
