/*
 * Implements the base eviction manager: the constructor stores the store, the strategy and the
 * interval unchecked, the start and stop bodies raise DatastoreNotImplementedError, and close()
 * wraps stop() in a coroutine that holds the manager.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_manager/eviction_manager.hpp"

#include <utility>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

BaseEvictionManager::BaseEvictionManager(EvictionStore vector_store,
                                         std::shared_ptr<BaseEvictionStrategy> eviction_strategy,
                                         double check_interval)
    : vector_store_(std::move(vector_store)),
      eviction_strategy_(std::move(eviction_strategy)),
      check_interval_(check_interval) {}

void BaseEvictionManager::start() { throw DatastoreNotImplementedError(); }

void BaseEvictionManager::stop() { throw DatastoreNotImplementedError(); }

namespace {

// The unused shared_ptr keeps the manager alive for as long as the coroutine exists; self is what
// gets called.
Task<void> stop_held([[maybe_unused]] std::shared_ptr<BaseEvictionManager> manager, BaseEvictionManager* self) {
  self->stop();
  co_return;
}

}  // namespace

// weak_from_this().lock() is empty when the manager is not owned by a shared_ptr, and then only
// the raw pointer is held.
Task<void> BaseEvictionManager::close() { return stop_held(weak_from_this().lock(), this); }

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
