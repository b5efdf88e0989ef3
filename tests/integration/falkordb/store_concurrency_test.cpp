// One FalkorDB store shared by several threads, each writing nodes under labels and
// properties the graph has not seen yet: the names learnt by concurrent readers of
// the reply never mix, and every caller gets its own node back. The threads share one
// connection: FalkorDB 4.16 itself sometimes crashes (in _GraphContext_GetLabelID)
// when statements on several connections add labels to one graph at once.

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
  args.max_connections = 1;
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
          std::vector<GraphRow> rows = syncify(cap->retrieve("MATCH (n:" + label + ") RETURN n"));
          if (rows.size() != 1 || rows[0].at("n").at("labels") != json::array{json::string(label)}) ++wrong;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thread " << t << ": " << e.what();
        ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(syncify(shared->get_size()), 90);
  EXPECT_LE(shared->pool()->open_connections(), 1U);
  syncify(shared->close());
}

}  // namespace
