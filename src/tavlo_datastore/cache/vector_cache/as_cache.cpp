// CacheCompatibleMixin::as_cache lives with the caches: the older vector stores do not
// depend on them, and every consumer of the core links both.

#include "tavlo_datastore/cache/vector_cache/eviction_manager/eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/vector_cache.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::vector_data_store::mixin {

// Builds a VectorCache over the store this mixin belongs to. The store must already be owned by a
// shared_ptr, because shared_from_this() fails otherwise.
std::shared_ptr<cache::vector_cache::VectorCache> CacheCompatibleMixin::as_cache(
    std::shared_ptr<cache::vector_cache::eviction_manager::BaseEvictionManager> eviction_manager,
    std::optional<cache::MatchingStrategy> matching_strategy, std::optional<boost::json::object> matching_config,
    std::optional<boost::json::object> saving_config) {
  // The mixin is not itself a store, so the cast finds the store object it is part of; a mixin
  // used alone is refused with TypeError.
  auto* store = dynamic_cast<BaseVectorDataStore*>(this);
  if (store == nullptr) throw tavlo_core::TypeError("as_cache needs a store that is a BaseVectorDataStore");
  std::shared_ptr<BaseVectorDataStore> owner = store->shared_from_this();
  // Aliasing constructor: the pointer addresses the mixin but shares the store's ownership, so the
  // mixin cannot outlive its store.
  std::shared_ptr<CacheCompatibleMixin> mixin(owner, this);
  // An absent matching strategy defaults to EXACT; the configs pass through as given, absent or
  // not.
  cache::vector_cache::VectorCacheOptions options{
      .eviction_manager = std::move(eviction_manager),
      .matching_strategy = matching_strategy.value_or(cache::MatchingStrategy::EXACT),
      .matching_config = std::move(matching_config),
      .saving_config = std::move(saving_config)};
  return cache::vector_cache::VectorCache::create_over(std::move(owner), std::move(mixin), std::move(options));
}

}  // namespace tavlo_datastore::vector_data_store::mixin
