#pragma once
// The graph data store package: the older graph stores and the graph-RAG stores.
//
// Published names, of the stores built in: FalkorDBGraphDataStore (component
// falkordb), NebulaGraphDataStore (component nebula), Neo4jGraphDataStore (component
// neo4j), and the graph-RAG stores GraphitiNeo4jGraphRAGDataStore and
// LlamaIndexNeo4jGraphRAGDataStore (their frameworks run in the python_frameworks
// component; without it constructing them fails with ImportError). BaseGraphDataStore and
// BaseGraphRAGDataStore are reached through graph_data_store/graph_data_store.hpp and
// graph_data_store/graph_rag_data_store.hpp; the schema types, the constants and the
// exploration mixin through their own headers. Names are bound when the program is
// built: no store is resolved on first use.

#include "tavlo_datastore/build_config.hpp"

#if TAVLO_WITH_FALKORDB
#include "tavlo_datastore/graph_data_store/falkordb_graph_data_store.hpp"
#endif
#if TAVLO_WITH_NEBULA
#include "tavlo_datastore/graph_data_store/nebula_graph_data_store.hpp"
#endif
#if TAVLO_WITH_NEO4J
#include "tavlo_datastore/graph_data_store/neo4j_graph_data_store.hpp"
#endif
#include "tavlo_datastore/graph_data_store/graphiti_neo4j_graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_neo4j_graph_rag_data_store.hpp"
