#pragma once
// The contract of the eviction managers: one strategy run periodically against one
// cache store, so that entries leave the store by the strategy's rule without any
// cache read or write doing that work.
//
// A manager holds the store (a capability-based store or an older vector store), the
// strategy and the interval between passes, in seconds (60 by default); the contract
// stores them as given and checks nothing (each manager validates its own arguments).
// The caches copy the manager's eviction_strategy() once, when they are built, for
// the metadata of new entries.
//
// start and stop are synchronous and begin and end the periodic work; their
// contract bodies raise DatastoreNotImplementedError with its default message, and a
// class that does not override both is abstract. close() ends the work and waits for
// it; the contract's close() calls stop(), a manager with work to wait for overrides
// it. A cache calls start() when it starts and close() when it closes, under a lock
// of its own, so a manager driven by one cache sees them alternate; a manager reports
// failure by raising, and the cache wraps the error (CacheEvictionStartError,
// CacheEvictionCloseError).
//
// Managers exist behind std::shared_ptr: their background work holds the manager.

#include <memory>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

using eviction_strategy::BaseEvictionStrategy;
using eviction_strategy::EvictionStore;
using tavlo_core::Task;

// Seconds between two eviction passes unless a manager is given another interval.
inline constexpr double DEFAULT_CHECK_INTERVAL = 60;

class BaseEvictionManager : public std::enable_shared_from_this<BaseEvictionManager> {
 public:
  virtual ~BaseEvictionManager() = default;
  BaseEvictionManager(const BaseEvictionManager&) = delete;
  BaseEvictionManager& operator=(const BaseEvictionManager&) = delete;

  // The store whose cache entries are evicted, handed unchanged to the strategy.
  const EvictionStore& vector_store() const noexcept { return vector_store_; }
  // The policy run at each pass.
  const std::shared_ptr<BaseEvictionStrategy>& eviction_strategy() const noexcept { return eviction_strategy_; }
  // Seconds between eviction passes.
  double check_interval() const noexcept { return check_interval_; }

  // Begins the periodic eviction.
  virtual void start() = 0;
  // Ends the periodic eviction.
  virtual void stop() = 0;
  // Ends the periodic eviction and waits until it has ended. The contract's body
  // calls stop().
  virtual Task<void> close();

 protected:
  BaseEvictionManager(EvictionStore vector_store, std::shared_ptr<BaseEvictionStrategy> eviction_strategy,
                      double check_interval = DEFAULT_CHECK_INTERVAL);

 private:
  EvictionStore vector_store_;
  std::shared_ptr<BaseEvictionStrategy> eviction_strategy_;
  double check_interval_;
};

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
