// Two programs (two processes), each with its own store over the one graph, upsert the
// same new nodes and the same new relationships at the same moment, round after round:
// every id ends as one node and every type as one relationship. For the older graph
// store and the data store's graph capability.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/falkordb/falkordb_support.hpp"
#include "integration/graph_programs_support.hpp"
#include "support/two_programs.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store.hpp"

namespace {

namespace json = boost::json;
namespace programs = tavlo_graph_programs_test;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::syncify;
using tavlo_datastore::graph_data_store::FalkorDBGraphDataStore;

enum class Store { OLDER, CAPABILITY };

void PrintTo(Store store, std::ostream* out) { *out << (store == Store::OLDER ? "the older store" : "the capability"); }

std::string store_name(const testing::TestParamInfo<Store>& info) {
  return info.param == Store::OLDER ? "FalkorDBGraphDataStore" : "FalkorDBGraphCapability";
}

class FalkorDBTwoPrograms : public falkordb_test::FalkorDBServerTest, public testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    if (!tavlo_test::program_role()) {
      FalkorDBServerTest::SetUp();
      return;
    }
    // A program: on the graph of the test, which makes and removes it.
    url_ = falkordb_test::server_url();
    ASSERT_TRUE(url_);
    graph_name_ = test_graph_name();
    store_ = make_store();
  }
  void TearDown() override {
    if (tavlo_test::program_role()) {
      if (older_) syncify(older_->close());
      syncify(store_->close());
      return;
    }
    FalkorDBServerTest::TearDown();
  }

  // The graph of the test: its own name, made with the test's process id.
  static std::string test_graph_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("t_") + info->test_suite_name() + "_" + info->name() + "_" +
                       std::to_string(tavlo_test::test_process_id());
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    return name;
  }

  // The writes of a program: through a store of its own.
  programs::GraphWrites writes() {
    if (GetParam() == Store::OLDER) {
      const auto o = tavlo_datastore::net::RedisClientOptions::from_url(*url_);
      older_ = FalkorDBGraphDataStore::create({.host = o.host, .port = o.port, .graph_name = graph_name_});
      return {.upsert_node = [this](Node node) { return syncify(older_->upsert_node(std::move(node))); },
              .upsert_relationship = [this](Edge edge) { return syncify(older_->upsert_relationship(std::move(edge))); }};
    }
    return {.upsert_node =
                [this](Node node) {
                  tavlo_datastore::core::capabilities::UpsertNodeArgs args{.node = std::move(node)};
                  return syncify(store_->graph()->upsert_node(std::move(args)));
                },
            .upsert_relationship =
                [this](Edge edge) {
                  tavlo_datastore::core::capabilities::UpsertRelationshipArgs args{.edge = std::move(edge)};
                  return syncify(store_->graph()->upsert_relationship(std::move(args)));
                }};
  }

  programs::Query query() {
    return [this](std::string statement, json::object params) {
      return syncify(store_->graph()->query(std::move(statement), std::move(params)));
    };
  }

  std::shared_ptr<FalkorDBGraphDataStore> older_;
};

INSTANTIATE_TEST_SUITE_P(Stores, FalkorDBTwoPrograms, testing::Values(Store::OLDER, Store::CAPABILITY), store_name);

TEST_P(FalkorDBTwoPrograms, UpsertingTheSameNewNodesAtOnceKeepsOneNodePerId) {
  if (tavlo_test::program_role()) {
    programs::upsert_same_new_nodes(writes());
    return;
  }
  programs::run_two_programs();
  programs::expect_one_node_per_id(query());
}

TEST_P(FalkorDBTwoPrograms, UpsertingTheSameNewRelationshipsAtOnceKeepsOnePerType) {
  if (tavlo_test::program_role()) {
    programs::upsert_same_new_relationships(writes());
    return;
  }
  json::object ends{{"from", programs::from_id()}, {"to", programs::to_id()}};
  (void)syncify(store_->graph()->query("CREATE (:End {id: $from}), (:End {id: $to})", ends));
  programs::run_two_programs();
  programs::expect_one_relationship_per_type(query());
}

}  // namespace
