#pragma once
// The eviction strategies, in the namespace
// tavlo_datastore::cache::vector_cache::eviction_strategy. Published names:
// EvictionStrategyType, LFUEvictionStrategy, LRUEvictionStrategy, TTLEvictionStrategy,
// build_eviction_strategy. The contract (BaseEvictionStrategy) and the capacity base
// (CapacityBasedEvictionStrategy) are reached through their module,
// cache/vector_cache/eviction_strategy/eviction_strategy.hpp.

#include "tavlo_datastore/cache/vector_cache/eviction_strategy/build_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/lfu_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/lru_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/ttl_eviction_strategy.hpp"
