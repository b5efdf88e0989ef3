#pragma once
// Modules containing data store implementations to be used in Gen AI applications:
// the older vector stores of this build, in the namespace
// tavlo_datastore::vector_data_store. Published names (those of the components built
// in), in this order: ChromaVectorDataStore, ElasticsearchVectorDataStore,
// InMemoryVectorDataStore, RedisVectorDataStore. The contract
// (BaseVectorDataStore) and the cache mixin are reached through their own headers,
// vector_data_store/vector_data_store.hpp and
// vector_data_store/mixin/cache_compatible_mixin.hpp.

#include "tavlo_datastore/build_config.hpp"

#if TAVLO_WITH_CHROMA
#include "tavlo_datastore/vector_data_store/chroma_vector_data_store.hpp"
#endif
#if TAVLO_WITH_ELASTICSEARCH
#include "tavlo_datastore/vector_data_store/elasticsearch_vector_data_store.hpp"
#endif
#if TAVLO_WITH_IN_MEMORY
#include "tavlo_datastore/vector_data_store/in_memory_vector_data_store.hpp"
#endif
#if TAVLO_WITH_REDIS
#include "tavlo_datastore/vector_data_store/redis_vector_data_store.hpp"
#endif
