#pragma once
// The graph data store package: the older graph stores and the graph-RAG stores.
//
// Published names, of the stores built in: FalkorDBGraphDataStore (component
// falkordb), Neo4jGraphDataStore (component neo4j). BaseGraphDataStore and
// BaseGraphRAGDataStore are reached through graph_data_store/graph_data_store.hpp and
// graph_data_store/graph_rag_data_store.hpp; the schema types, the constants and the
// exploration mixin through their own headers. Names are bound when the program is
// built: no store is resolved on first use.

#include "tavlo_datastore/build_config.hpp"

#if TAVLO_WITH_FALKORDB
#include "tavlo_datastore/graph_data_store/falkordb_graph_data_store.hpp"
#endif
#if TAVLO_WITH_NEO4J
#include "tavlo_datastore/graph_data_store/neo4j_graph_data_store.hpp"
#endif
