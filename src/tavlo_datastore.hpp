#pragma once
// The top package (tavlo_datastore): the declarative construction surface.
// Published names: DataStoreConfig, DataStoreType, EMInvokerConfig, EncryptionConfig,
// FulltextConfig, HybridConfig, VectorConfig, build_data_store. FileConfig is reached
// through tavlo_datastore/data_store/config.hpp.

#include "tavlo_datastore/data_store.hpp"
#include "tavlo_datastore/data_store/config.hpp"

namespace tavlo_datastore {

using data_store::DataStoreType;
using data_store::build_data_store;
using data_store::DataStoreConfig;
using data_store::EMInvokerConfig;
using data_store::EncryptionConfig;
using data_store::FulltextConfig;
using data_store::HybridConfig;
using data_store::VectorConfig;

}  // namespace tavlo_datastore
