// BaseDataStore::as_cache lives with the caches: the data-store core does not depend
// on them, and every consumer of the core links both.

#include "tavlo_datastore/cache/cache.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/eviction_manager.hpp"
#include "tavlo_datastore/data_store/base.hpp"

namespace tavlo_datastore::data_store {

std::shared_ptr<cache::Cache> BaseDataStore::as_cache(
    std::shared_ptr<cache::vector_cache::eviction_manager::BaseEvictionManager> eviction_manager,
    std::optional<cache::MatchingStrategy> matching_strategy) {
  cache::CacheOptions options{.eviction_manager = std::move(eviction_manager),
                              .matching_strategy = matching_strategy.value_or(cache::MatchingStrategy::EXACT)};
  return cache::Cache::create(shared_from_this(), std::move(options));
}

}  // namespace tavlo_datastore::data_store
