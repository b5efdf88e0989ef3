/*
 * Gives the capacity pass its least-recently-used order: the store fetch sorts by the
 * "last_used_at" text, with records lacking it taken as the empty text, and the candidates are
 * then ranked by that text and id.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/lru_eviction_strategy.hpp"

#include "tavlo_datastore/constants.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_strategy {

namespace json = boost::json;
using constants::METADATA_KEYS;

std::shared_ptr<LRUEvictionStrategy> LRUEvictionStrategy::create(std::int64_t max_entries) {
  return std::make_shared<LRUEvictionStrategy>(max_entries);
}

std::string LRUEvictionStrategy::primary_metadata_key() const { return std::string(METADATA_KEYS::LAST_USED_AT); }

json::value LRUEvictionStrategy::primary_default() const { return json::string(); }

std::vector<json::value> LRUEvictionStrategy::_sort_key(const Chunk& chunk) const {
  // Equal texts fall to the id, and an entry without a time goes first: ("", "z") ranks before
  // ("t", "a"), which ranks before ("t", "b").
  return {metadata_or(chunk, METADATA_KEYS::LAST_USED_AT, json::string()), json::string(chunk.id)};
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_strategy
