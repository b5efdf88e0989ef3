#pragma once
// The FalkorDB data store package: the store, its graph capability and the Cypher
// filter translator with its components. The data store package does not publish
// these names.

#include "tavlo_datastore/data_store/falkordb/data_store.hpp"
#include "tavlo_datastore/data_store/falkordb/graph.hpp"
#include "tavlo_datastore/data_store/falkordb/query_translator.hpp"

namespace tavlo_datastore::data_store::falkordb {
// Exported: FalkorDBDataStore, FalkorDBGraphCapability, FalkorDBQueryComponents,
// FalkorDBQueryTranslator.
}  // namespace tavlo_datastore::data_store::falkordb
