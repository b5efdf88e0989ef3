// The calls as an application first writes them: arguments structs and chunks given
// as braced lists right inside the co_await expression. g++ 12 destroys such
// temporaries twice (see the README's compiler notes), so this test is built only
// by compilers that handle them, and it exists to keep that true.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store.hpp"
#include "tavlo_datastore/graph_data_store.hpp"

#if TAVLO_WITH_NEO4J
#include "support/bolt_stand_in.hpp"
#endif

namespace {

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::Task;

std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

Task<void> natural_calls(std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> store) {
  co_await store->vector()->create(
      {{.id = "1", .content = "Banana bread with walnuts", .metadata = {{"category", "baking"}, {"year", 2021}}},
       {.id = "2", .content = "Apple pie with cinnamon", .metadata = {{"category", "baking"}, {"year", 2019}}},
       {.id = "3", .content = "Tomato soup with basil", .metadata = {{"category", "soup"}, {"year", 2022}}}},
      {.batch_size = 2, .kwargs = {{"unused", "named option"}}});

  auto baking = co_await store->fulltext()->retrieve(
      {.filters = F::and_(F::eq("metadata.category", "baking"), F::gte("metadata.year", 2019)),
       .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}, .limit = 5})});
  EXPECT_EQ(ids(baking), (std::vector<std::string>{"1", "2"}));

  auto fuzzy = co_await store->fulltext()->retrieve_fuzzy("Banana bred with walnut", {.max_distance = 3});
  EXPECT_EQ(ids(fuzzy), std::vector<std::string>{"1"});

  auto nearest = co_await store->vector()->retrieve(
      "Tomato soup with basil", {.filters = F::ne("id", "2"), .options = F::QueryOptions({.limit = 1})});
  EXPECT_EQ(ids(nearest), std::vector<std::string>{"3"});

  co_await store->fulltext()->update({{"metadata", {{"year", 2024}}}}, {.filters = F::eq("id", "2")});
  co_await store->fulltext()->delete_({.filters = F::eq("metadata.category", "soup")});
  auto left = co_await store->fulltext()->retrieve({.options = F::QueryOptions({.order = {{"metadata.year", "asc"}}})});
  EXPECT_EQ(ids(left), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(left.at(1).metadata.at("year"), 2024);
}

TEST(BracedArguments, WorkRightInsideCoAwait) {
  auto store = tavlo_datastore::data_store::build_data_store("in-memory/braced");
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  tavlo_core::syncify(natural_calls(store));
}

#if TAVLO_WITH_NEO4J
// The older graph stores' argument structs, braced inside co_await (against the Bolt
// stand-in, which answers every statement with one row).
Task<void> graph_store_calls(std::shared_ptr<tavlo_datastore::graph_data_store::Neo4jGraphDataStore> store) {
  auto node = co_await store->upsert_node({.node = tavlo_core::Node{.id = "n-1", .type = "Person", .metadata = {{"name", "Ann"}}}});
  EXPECT_EQ(node->id, "n-1");
  auto edge = co_await store->upsert_relationship(
      {.edge = tavlo_core::Edge{.type = "KNOWS", .source_id = "n-1", .target_id = "n-2", .metadata = {{"since", 2020}}}});
  EXPECT_EQ(edge->type, "KNOWS");
  auto walked = co_await store->traverse_graph({.node_properties = {{"name", "Ann"}}, .depth = 1});
  EXPECT_EQ(walked.first.size(), 1u);
}

TEST(BracedArguments, GraphStoreCallsWorkRightInsideCoAwait) {
  tavlo_test::BoltStandIn server;
  server.script = [](const tavlo_test::BoltRun& run) {
    if (run.query.starts_with("MERGE (n:")) {
      return tavlo_test::BoltScript{.fields = {"n"}, .records = {{boost::json::object{{"id", "n-1"}}}}};
    }
    if (run.query.starts_with("MATCH (a {")) {
      return tavlo_test::BoltScript{.fields = {"rel_type", "rel_props", "src_id", "tgt_id"},
                                    .records = {{"KNOWS", boost::json::object{}, "n-1", "n-2"}}};
    }
    boost::json::object start{{"id", 1}, {"labels", boost::json::array{"Person"}}, {"properties", boost::json::object{}}};
    return tavlo_test::BoltScript{.fields = {"startNode", "nodes", "relationships"},
                                  .records = {{start, boost::json::array{}, boost::json::array{}}}};
  };
  auto store = tavlo_datastore::graph_data_store::Neo4jGraphDataStore::create(
      {.uri = server.uri(), .user = "neo4j", .password = "pw"});
  tavlo_core::syncify(graph_store_calls(store));
  tavlo_core::syncify(store->close());
}
#endif

}  // namespace
