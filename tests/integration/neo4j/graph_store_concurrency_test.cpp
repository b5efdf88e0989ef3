// One older Neo4j graph store shared by several threads over the driver's pool
// (graph_store_support.hpp).

#include <gtest/gtest.h>

#include "integration/graph_store_support.hpp"
#include "integration/neo4j/neo4j_support.hpp"
#include "tavlo_datastore/graph_data_store.hpp"

namespace {

using neo4j_test::Neo4jServerTest;
using tavlo_datastore::graph_data_store::Neo4jGraphDataStore;

TEST_F(Neo4jServerTest, GraphStoreSharedByThreads) {
  auto store = Neo4jGraphDataStore::create({.uri = *url_, .user = "neo4j", .password = "not-checked",
                                            .max_connection_pool_size = 4});
  tavlo_graph_store_test::expect_chains_by_threads(store, 10, true);
  EXPECT_LE(store->driver()->open_connections(), 4U);
  tavlo_core::syncify(store->close());
}

}  // namespace
