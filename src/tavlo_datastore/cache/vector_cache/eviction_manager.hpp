#pragma once
// The eviction managers, in the namespace
// tavlo_datastore::cache::vector_cache::eviction_manager. Published name:
// AsyncIOEvictionManager. The contract (BaseEvictionManager) is reached through its
// module, cache/vector_cache/eviction_manager/eviction_manager.hpp.

#include "tavlo_datastore/cache/vector_cache/eviction_manager/asyncio_eviction_manager.hpp"
