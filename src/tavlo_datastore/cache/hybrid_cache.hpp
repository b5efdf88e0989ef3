#pragma once
// The hybrid caches, in the namespace tavlo_datastore::cache::hybrid_cache. Published
// names, in this order (those of the components built in): FileSystemHybridCache,
// InMemoryHybridCache, ObjectStorageHybridCache, RedisHybridCache. The base
// (BaseHybridCache) is reached through hybrid_cache/hybrid_cache.hpp, the key matchers
// through hybrid_cache/key_matcher.hpp, the keys through hybrid_cache/utils.hpp.

#include "tavlo_datastore/build_config.hpp"

#if TAVLO_WITH_FILE_SYSTEM
#include "tavlo_datastore/cache/hybrid_cache/file_system_hybrid_cache.hpp"
#endif
#include "tavlo_datastore/cache/hybrid_cache/in_memory_hybrid_cache.hpp"
#if TAVLO_WITH_OBJECT_STORAGE
#include "tavlo_datastore/cache/hybrid_cache/object_storage_hybrid_cache.hpp"
#endif
#if TAVLO_WITH_REDIS
#include "tavlo_datastore/cache/hybrid_cache/redis_hybrid_cache.hpp"
#endif
