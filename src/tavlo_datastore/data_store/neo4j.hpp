#pragma once
// The Neo4j data store package: the store, its graph capability with the agentic
// exploration capability, and the Cypher filter translator.

#include "tavlo_datastore/data_store/neo4j/agentic_graph.hpp"
#include "tavlo_datastore/data_store/neo4j/data_store.hpp"
#include "tavlo_datastore/data_store/neo4j/graph.hpp"
#include "tavlo_datastore/data_store/neo4j/query_translator.hpp"

namespace tavlo_datastore::data_store::neo4j {
// Exported: Neo4jAgenticGraphCapability, Neo4jDataStore, Neo4jGraphCapability,
// Neo4jQueryComponents, Neo4jQueryTranslator.
}  // namespace tavlo_datastore::data_store::neo4j
