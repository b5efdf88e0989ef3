#pragma once
// The capability core and the capability contracts: the capability template
// (DataStoreCapability), field encryption (EncryptionCapability), the fulltext, vector
// and hybrid templates (with SearchConfig and HybridSearchType), and the graph and
// agentic-graph contracts. QueryFeatureSupport and QueryOptionFeature are the filter
// model's, named here too.
//
// The file capability contract (BaseFileCapability, FileMetadata) is not part of this
// header: include tavlo_datastore/core/capabilities/file_capability.hpp.

#include "tavlo_datastore/core/capabilities/agentic_graph_capability.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/core/capabilities/encryption_capability.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/core/capabilities/hybrid_capability.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"

// The export list, all declared in tavlo_datastore::core::capabilities by the modules
// above: BaseAgenticGraphCapability, BaseFulltextCapability, BaseGraphCapability,
// BaseHybridCapability, BaseVectorCapability, DataStoreCapability, EncryptionCapability,
// HybridSearchType, QueryFeatureSupport, QueryOptionFeature, SearchConfig.
