#pragma once
// The Milvus data store: its store, capabilities and hybrid search.

#include "tavlo_datastore/data_store/milvus/data_store.hpp"
#include "tavlo_datastore/data_store/milvus/fulltext.hpp"
#include "tavlo_datastore/data_store/milvus/hybrid.hpp"
#include "tavlo_datastore/data_store/milvus/vector.hpp"

namespace tavlo_datastore::data_store::milvus {
// Exported: MilvusDataStore, MilvusFulltextCapability, MilvusHybridCapability,
// MilvusVectorCapability.
}  // namespace tavlo_datastore::data_store::milvus
