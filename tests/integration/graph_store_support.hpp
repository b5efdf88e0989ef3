#pragma once
// What the tests of the older graph stores on their real servers (Neo4j, FalkorDB)
// share: short forms of the writes and of a one-value query, and several threads
// writing and walking chains of their own on one store.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store/graph_data_store.hpp"

namespace tavlo_graph_store_test {

namespace json = boost::json;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::syncify;
using tavlo_datastore::graph_data_store::BaseGraphDataStore;
using tavlo_datastore::graph_data_store::TraversalResult;
using tavlo_datastore::graph_data_store::TraverseGraphArgs;

inline std::optional<Node> upsert(BaseGraphDataStore& store, std::string id, std::string type, json::object meta = {}) {
  return syncify(store.upsert_node(Node{.id = std::move(id), .type = std::move(type), .metadata = std::move(meta)}));
}

inline std::optional<Edge> relate(BaseGraphDataStore& store, std::string from, std::string type, std::string to,
                                  json::object meta = {}) {
  return syncify(store.upsert_relationship(
      Edge{.type = std::move(type), .source_id = std::move(from), .target_id = std::move(to), .metadata = std::move(meta)}));
}

// The single value of a statement that answers one row of one column.
inline json::value one(BaseGraphDataStore& store, std::string query, json::object params = {}) {
  std::vector<json::object> rows = syncify(store.query(std::move(query), std::move(params)));
  EXPECT_EQ(rows.size(), 1U);
  return rows.empty() ? json::value() : rows.front().begin()->value();
}

// Six threads share `store`: each writes a chain T<t>_0 -> T<t>_1 -> ... of `length`
// nodes under its own label and, after each link, walks the chain from its first node.
// Every answer is the caller's own: the node written, the link made, and a walk of
// every node after the first (and the first too when `start_listed`) and every link.
inline void expect_chains_by_threads(const std::shared_ptr<BaseGraphDataStore>& store, int length,
                                     bool start_listed) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      try {
        const std::string label = "T" + std::to_string(t);
        for (int i = 0; i < length; ++i) {
          const std::string id = label + "_" + std::to_string(i);
          std::optional<Node> node = upsert(*store, id, label, {{"i", i}});
          if (!node || node->id != id || node->type != label || node->metadata != json::object{{"i", i}}) ++wrong;
          if (i == 0) continue;
          if (!relate(*store, label + "_" + std::to_string(i - 1), "NEXT", id)) ++wrong;
          TraverseGraphArgs walk{.node_properties = {{"id", label + "_0"}}, .depth = 2 * length};
          TraversalResult found = syncify(store->traverse_graph(walk));
          const std::size_t nodes = static_cast<std::size_t>(start_listed ? i + 1 : i);
          if (found.first.size() != nodes || found.second.size() != static_cast<std::size_t>(i)) ++wrong;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "thread " << t << ": " << e.what();
        ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(one(*store, "MATCH (n) RETURN count(n) AS c"), 6 * length);
}

}  // namespace tavlo_graph_store_test
