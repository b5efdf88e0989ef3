// One FalkorDB store shared by several threads, each writing nodes under labels and
// properties the graph has not seen yet: the names learnt by concurrent readers of
// the reply never mix, and every caller gets its own node back. The nodes are read
// back once the writers are done: FalkorDB 4.16 itself sometimes crashes planning a
// MATCH on a label while another query adds labels.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/falkordb/falkordb_support.hpp"
#include "tavlo_core/async.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::data_store::falkordb;
using falkordb_test::FalkorDBServerTest;
using tavlo_core::syncify;

TEST_F(FalkorDBServerTest, ConcurrentWritersLearnNewNames) {
  FalkorDBDataStore::Args args = falkordb_test::args_for(*url_, graph_name_);
  args.max_connections = 3;
  auto shared = make_store(args);
  std::shared_ptr<FalkorDBGraphCapability> cap = shared->graph();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 15; ++i) {
          const std::string label = "L" + std::to_string(t) + "_" + std::to_string(i);
          const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
          UpsertNodeArgs a{.node = tavlo_core::Node{.id = label, .type = label, .metadata = {{key, i}}}};
          std::optional<tavlo_core::Node> node = syncify(cap->upsert_node(a));
          if (!node || node->type != label || node->metadata != json::object{{key, i}}) ++wrong;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "writer " << t << ": " << e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 15; ++i) {
      const std::string label = "L" + std::to_string(t) + "_" + std::to_string(i);
      std::vector<GraphRow> rows = syncify(cap->retrieve("MATCH (n:" + label + ") RETURN n"));
      ASSERT_EQ(rows.size(), 1U) << label;
      EXPECT_EQ(rows[0].at("n").at("labels"), json::array{json::string(label)});
    }
  }
  EXPECT_EQ(syncify(shared->get_size()), 90);
  EXPECT_LE(shared->pool()->open_connections(), 3U);
  syncify(shared->close());
}

}  // namespace
