#pragma once
// Two programs upserting the same new graph records at the same moment (Neo4j and
// FalkorDB, the older graph stores and the data stores' graph capabilities alike): what
// each program does, round after round, and what the test counts afterwards; and the
// upserts of one label from several threads of one program.
//
// Each round starts both programs together (support/two_programs.hpp) on a label or on
// relationship types that no earlier round used, so each round meets the first use of
// its names as well as the upserts themselves.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/two_programs.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/graph_data_store/graph_data_store.hpp"

namespace tavlo_graph_programs_test {

namespace json = boost::json;
using tavlo_core::Edge;
using tavlo_core::Node;

// Which of a back end's two graph stores a test writes through: the older graph store
// or the data store's graph capability.
enum class Store { OLDER, CAPABILITY };

inline void PrintTo(Store store, std::ostream* out) { *out << (store == Store::OLDER ? "the older store" : "the capability"); }
inline std::string store_name(const testing::TestParamInfo<Store>& info) {
  return info.param == Store::OLDER ? "OlderStore" : "Capability";
}

inline constexpr int ROUNDS = 3;
inline constexpr int NODES = 200;
inline constexpr int TYPES = 30;

// One program's writes through its own store, and a statement with parameters.
struct GraphWrites {
  std::function<std::optional<Node>(Node)> upsert_node;
  std::function<std::optional<Edge>(Edge)> upsert_relationship;
  // The deprecated form: the node of `label` whose property `key` is `value`.
  std::function<std::optional<Node>(std::string label, std::string key, std::string value)> upsert_keyed_node;
  // True when a node of `label` with the id was deleted.
  std::function<bool(std::string label, std::string id)> delete_node;
};
using Query = std::function<std::vector<json::object>(std::string, json::object)>;

// The writes of an older graph store.
inline GraphWrites writes_of(std::shared_ptr<tavlo_datastore::graph_data_store::BaseGraphDataStore> store) {
  using tavlo_core::syncify;
  return {.upsert_node = [store](Node node) { return syncify(store->upsert_node(std::move(node))); },
          .upsert_relationship = [store](Edge edge) { return syncify(store->upsert_relationship(std::move(edge))); },
          .upsert_keyed_node =
              [store](std::string label, std::string key, std::string value) {
                tavlo_datastore::graph_data_store::UpsertNodeArgs args{
                    .label = std::move(label), .identifier_key = std::move(key), .identifier_value = std::move(value)};
                return syncify(store->upsert_node(std::move(args)));
              },
          .delete_node =
              [store](std::string label, std::string id) {
                return syncify(store->delete_node(std::move(label), "id", std::move(id)));
              }};
}

// The writes of a data store's graph capability.
inline GraphWrites writes_of(std::shared_ptr<tavlo_datastore::core::capabilities::BaseGraphCapability> graph) {
  using tavlo_core::syncify;
  namespace caps = tavlo_datastore::core::capabilities;
  return {.upsert_node =
              [graph](Node node) {
                caps::UpsertNodeArgs args{.node = std::move(node)};
                return syncify(graph->upsert_node(std::move(args)));
              },
          .upsert_relationship =
              [graph](Edge edge) {
                caps::UpsertRelationshipArgs args{.edge = std::move(edge)};
                return syncify(graph->upsert_relationship(std::move(args)));
              },
          .upsert_keyed_node =
              [graph](std::string label, std::string key, std::string value) {
                caps::UpsertNodeArgs args{
                    .label = std::move(label), .identifier_key = std::move(key), .identifier_value = std::move(value)};
                return syncify(graph->upsert_node(std::move(args)));
              },
          .delete_node =
              [graph](std::string label, std::string id) {
                return syncify(graph->delete_node(std::move(label), "id", std::move(id))) == boost::json::value(true);
              }};
}

// The names of this test run: the label of a round's nodes, the ids, the two end nodes
// and the relationship types of a round.
inline std::string tag() { return "run" + std::to_string(tavlo_test::test_process_id()); }
inline std::string node_label(int round) { return "Item_" + tag() + "_" + std::to_string(round); }
inline std::string node_id(int i) { return "item-" + std::to_string(i); }
inline std::string from_id() { return tag() + "-from"; }
inline std::string to_id() { return tag() + "-to"; }
inline std::string relationship_type(int round, int i) {
  return "R_" + tag() + "_" + std::to_string(round) + "_" + std::to_string(i);
}

// In a program: every round, at the same moment as the other program, the same NODES
// new ids under the round's new label. Every upsert answers the node; nothing is
// logged as a warning (what the store makes for the label is made, not refused).
inline void upsert_same_new_nodes(const GraphWrites& writes) {
  tavlo_test::LogCapture logs;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string label = node_label(round);
    tavlo_test::wait_for_start();
    for (int i = 0; i < NODES; ++i) {
      std::optional<Node> node = writes.upsert_node(Node{.id = node_id(i), .type = label, .metadata = {{"i", i}}});
      ASSERT_TRUE(node) << label << " " << node_id(i);
      EXPECT_EQ(node->id, node_id(i));
      EXPECT_EQ(node->type, label);
    }
  }
  EXPECT_EQ(logs.texts(spdlog::level::warn), std::vector<std::string>{});
}

// In a program: every round, at the same moment as the other program, TYPES
// relationships of new types from the node from_id() to the node to_id(). Nothing is
// logged as a warning.
inline void upsert_same_new_relationships(const GraphWrites& writes) {
  tavlo_test::LogCapture logs;
  for (int round = 0; round < ROUNDS; ++round) {
    tavlo_test::wait_for_start();
    for (int i = 0; i < TYPES; ++i) {
      const std::string type = relationship_type(round, i);
      std::optional<Edge> edge =
          writes.upsert_relationship(Edge{.type = type, .source_id = from_id(), .target_id = to_id(), .metadata = {{"i", i}}});
      ASSERT_TRUE(edge) << type;
      EXPECT_EQ(edge->type, type);
    }
  }
  EXPECT_EQ(logs.texts(spdlog::level::warn), std::vector<std::string>{});
}

// Runs the two programs through every round; each must end well.
inline void run_two_programs() {
  for (const tavlo_test::ProgramRun& run : tavlo_test::run_programs({"a", "b"}, ROUNDS)) EXPECT_TRUE(run.passed());
}

// Six threads of one program upsert a node each under `label` at once (n0 ... n5), then
// n0 once more; every upsert answers its node.
inline void upsert_from_threads(const GraphWrites& writes, const std::string& label) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::optional<Node> node = writes.upsert_node(Node{.id = "n" + std::to_string(t), .type = label});
      EXPECT_TRUE(node && node->id == "n" + std::to_string(t)) << label;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(writes.upsert_node(Node{.id = "n0", .type = label})) << label;
}

// After the programs: every id of every round is one node.
inline void expect_one_node_per_id(const Query& query) {
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string label = node_label(round);
    std::vector<json::object> rows =
        query("MATCH (n:" + label + ") WITH n.id AS id, count(n) AS c RETURN count(id) AS ids, toInteger(sum(c)) AS "
              "nodes, toInteger(sum(CASE WHEN c > 1 THEN 1 ELSE 0 END)) AS doubled",
              {});
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].at("ids"), NODES) << label;
    EXPECT_EQ(rows[0].at("doubled"), 0) << label << ": ids with more than one node";
    EXPECT_EQ(rows[0].at("nodes"), NODES) << label;
  }
}

// After the programs: every type of every round is one relationship between the two nodes.
inline void expect_one_relationship_per_type(const Query& query) {
  std::vector<json::object> rows =
      query("MATCH (a {id: $from})-[r]->(b {id: $to}) WITH type(r) AS t, count(r) AS c RETURN count(t) AS types, "
            "toInteger(sum(c)) AS relationships, toInteger(sum(CASE WHEN c > 1 THEN 1 ELSE 0 END)) AS doubled",
            json::object{{"from", from_id()}, {"to", to_id()}});
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].at("types"), ROUNDS * TYPES);
  EXPECT_EQ(rows[0].at("doubled"), 0) << "types with more than one relationship";
  EXPECT_EQ(rows[0].at("relationships"), ROUNDS * TYPES);
}

// The test of nodes: in a program its upserts through `writes()`; in the test the two
// programs, then the count through `query`.
inline void same_new_nodes_from_two_programs(const std::function<GraphWrites()>& writes, const Query& query) {
  if (tavlo_test::program_role()) {
    upsert_same_new_nodes(writes());
    return;
  }
  run_two_programs();
  expect_one_node_per_id(query);
}

// The test of relationships: the test makes the two end nodes first.
inline void same_new_relationships_from_two_programs(const std::function<GraphWrites()>& writes,
                                                     const Query& query) {
  if (tavlo_test::program_role()) {
    upsert_same_new_relationships(writes());
    return;
  }
  (void)query("CREATE (:End {id: $from}), (:End {id: $to})", json::object{{"from", from_id()}, {"to", to_id()}});
  run_two_programs();
  expect_one_relationship_per_type(query);
}

}  // namespace tavlo_graph_programs_test
