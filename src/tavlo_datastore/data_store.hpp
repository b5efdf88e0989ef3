#pragma once
// The data store package: the factory, the data store types, the capability lookup
// errors and the back-end stores.
//
// Published names: ChromaDataStore, DataStoreType, ElasticsearchDataStore,
// InMemoryDataStore, MilvusDataStore, Neo4jDataStore, NotRegisteredException,
// NotSupportedException, OpenSearchDataStore, RedisDataStore, build_data_store, of
// which the stores of the back ends built in: the generated build_backends.hpp
// includes each built back end's data_store.hpp, which publishes its store here
// (`using <name>::<Name>DataStore;` in this namespace). BaseDataStore, the
// configuration records and the file-system and object-storage stores are reached
// through their own headers.

#include "tavlo_datastore/build_backends.hpp"
#include "tavlo_datastore/data_store/constants.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
