#pragma once
// OpenSearch capability implementations for the datastore.

#include "tavlo_datastore/data_store/opensearch/data_store.hpp"
#include "tavlo_datastore/data_store/opensearch/fulltext.hpp"
#include "tavlo_datastore/data_store/opensearch/hybrid.hpp"
#include "tavlo_datastore/data_store/opensearch/vector.hpp"

namespace tavlo_datastore::data_store::opensearch {
// Exported: OpenSearchDataStore, OpenSearchFulltextCapability,
// OpenSearchHybridCapability, OpenSearchVectorCapability, OpenSearchVectorEngine.
}  // namespace tavlo_datastore::data_store::opensearch
