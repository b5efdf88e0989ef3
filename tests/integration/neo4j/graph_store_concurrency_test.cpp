// One older Neo4j graph store shared by several threads: each writes a chain of its own
// nodes and walks it while the others write, over the driver's pool; every caller gets
// its own answers.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/neo4j/neo4j_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::graph_data_store;
using tavlo_core::syncify;

using neo4j_test::Neo4jServerTest;

TEST_F(Neo4jServerTest, GraphStoreSharedByThreads) {
  auto store = Neo4jGraphDataStore::create({.uri = *url_, .user = "neo4j", .password = "not-checked",
                                            .max_connection_pool_size = 4});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      try {
        const std::string label = "T" + std::to_string(t);
        for (int i = 0; i < 10; ++i) {
          const std::string id = label + "_" + std::to_string(i);
          std::optional<Node> node = syncify(store->upsert_node(Node{.id = id, .type = label, .metadata = {{"i", i}}}));
          if (!node || node->id != id || node->metadata != json::object{{"i", i}}) ++wrong;
          if (i == 0) continue;
          Edge next{.type = "NEXT", .source_id = label + "_" + std::to_string(i - 1), .target_id = id, .metadata = {}};
          if (!syncify(store->upsert_relationship(next))) ++wrong;
          TraverseGraphArgs walk{.node_properties = {{"id", label + "_0"}}, .depth = 20};
          TraversalResult found = syncify(store->traverse_graph(walk));
          // The start node and every node after it.
          if (found.first.size() != static_cast<std::size_t>(i + 1) ||
              found.second.size() != static_cast<std::size_t>(i)) {
            ++wrong;
          }
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thread " << t << ": " << e.what();
        ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(syncify(store->query("MATCH (n) RETURN count(n) AS c"))[0].at("c"), 60);
  EXPECT_LE(store->driver()->open_connections(), 4U);
  syncify(store->close());
}

}  // namespace
