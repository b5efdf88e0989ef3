#pragma once
// The graph data store utilities package. Published names: GraphitiRerankerType (and
// the LightRAG language-model adapter, with its store). LightRAGKeys,
// LightRAGConstants and LightRAGPostgresStorageConstants are reached through
// graph_data_store/utils/constants.hpp.

#include "tavlo_datastore/graph_data_store/utils/constants.hpp"
#include "tavlo_datastore/graph_data_store/utils/light_rag_lm_invoker_adapter.hpp"
