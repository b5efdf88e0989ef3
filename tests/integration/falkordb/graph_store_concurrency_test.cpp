// One older FalkorDB graph store shared by several threads (graph_store_support.hpp).
// They share one connection: FalkorDB 4.16 itself sometimes crashes when statements on
// several connections add labels to one graph at once.

#include <gtest/gtest.h>

#include "integration/falkordb/falkordb_support.hpp"
#include "integration/graph_store_support.hpp"
#include "tavlo_datastore/graph_data_store.hpp"

namespace {

using falkordb_test::FalkorDBServerTest;
using tavlo_datastore::graph_data_store::FalkorDBGraphDataStore;

TEST_F(FalkorDBServerTest, GraphStoreSharedByThreads) {
  const auto o = tavlo_datastore::net::RedisClientOptions::from_url(*url_);
  auto store = FalkorDBGraphDataStore::create(
      {.host = o.host, .port = o.port, .graph_name = graph_name_, .max_connections = 1});
  tavlo_graph_store_test::expect_chains_by_threads(store, 12, false);
  EXPECT_LE(store->pool()->open_connections(), 1U);
  tavlo_core::syncify(store->close());
}

}  // namespace
