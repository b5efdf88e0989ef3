#pragma once
// The data store package: the factory, the data store types, the capability lookup
// errors and the back-end stores.
//
// Published names: ChromaDataStore, DataStoreType, ElasticsearchDataStore,
// InMemoryDataStore, MilvusDataStore, Neo4jDataStore, NotRegisteredException,
// NotSupportedException, OpenSearchDataStore, RedisDataStore, build_data_store. A back
// end's store joins this header (include and `using`) when the back end is part of
// the library. BaseDataStore, the configuration records and the file-system and
// object-storage stores are reached through their own headers.

#include "tavlo_datastore/data_store/constants.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"

namespace tavlo_datastore::data_store {
// DataStoreType, NotRegisteredException, NotSupportedException and build_data_store
// are declared in this namespace by the headers above.
using in_memory::InMemoryDataStore;
}  // namespace tavlo_datastore::data_store
