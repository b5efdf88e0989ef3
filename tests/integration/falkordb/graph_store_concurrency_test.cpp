// One older FalkorDB graph store shared by several threads: each writes a chain of its
// own nodes and walks it while the others write; every caller gets its own answers.
// The threads share one connection (FalkorDB 4.16 itself sometimes crashes when
// statements on several connections add labels to one graph at once).

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/falkordb/falkordb_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::graph_data_store;
using tavlo_core::syncify;

using falkordb_test::FalkorDBServerTest;

TEST_F(FalkorDBServerTest, GraphStoreSharedByThreads) {
  const auto o = tavlo_datastore::net::RedisClientOptions::from_url(*url_);
  auto store = FalkorDBGraphDataStore::create(
      {.host = o.host, .port = o.port, .graph_name = graph_name_, .max_connections = 1});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      try {
        const std::string label = "T" + std::to_string(t);
        for (int i = 0; i < 12; ++i) {
          const std::string id = label + "_" + std::to_string(i);
          std::optional<Node> node = syncify(store->upsert_node(Node{.id = id, .type = label, .metadata = {{"i", i}}}));
          if (!node || node->id != id || node->type != label) ++wrong;
          if (i == 0) continue;
          Edge next{.type = "NEXT", .source_id = label + "_" + std::to_string(i - 1), .target_id = id, .metadata = {}};
          if (!syncify(store->upsert_relationship(next))) ++wrong;
          TraverseGraphArgs walk{.node_properties = {{"id", label + "_0"}}, .depth = 20};
          TraversalResult found = syncify(store->traverse_graph(walk));
          if (found.first.size() != static_cast<std::size_t>(i) || found.second.size() != static_cast<std::size_t>(i)) {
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
  EXPECT_EQ(syncify(store->query("MATCH (n) RETURN count(n) AS c"))[0].at("c"), 72);
  EXPECT_LE(store->pool()->open_connections(), 1U);
  syncify(store->close());
}

}  // namespace
