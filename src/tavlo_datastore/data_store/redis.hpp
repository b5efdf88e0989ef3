#pragma once
// The Redis data store: its store and capabilities.

#include "tavlo_datastore/data_store/redis/data_store.hpp"
#include "tavlo_datastore/data_store/redis/fulltext.hpp"
#include "tavlo_datastore/data_store/redis/vector.hpp"

namespace tavlo_datastore::data_store::redis {
// Exported: RedisDataStore, RedisFulltextCapability, RedisVectorCapability.
}  // namespace tavlo_datastore::data_store::redis
