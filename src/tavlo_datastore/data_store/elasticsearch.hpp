#pragma once
// Elasticsearch capability implementations for the datastore.

#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"
#include "tavlo_datastore/data_store/elasticsearch/fulltext.hpp"
#include "tavlo_datastore/data_store/elasticsearch/hybrid.hpp"
#include "tavlo_datastore/data_store/elasticsearch/vector.hpp"

namespace tavlo_datastore::data_store::elasticsearch {
// Exported: ElasticsearchDataStore, ElasticsearchFulltextCapability,
// ElasticsearchHybridCapability, ElasticsearchVectorCapability.
}  // namespace tavlo_datastore::data_store::elasticsearch
