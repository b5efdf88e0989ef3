// Two programs (two processes), each with its own store over the one database, upsert
// the same new nodes and the same new relationships at the same moment, round after
// round: every id ends as one node and every type as one relationship. For the older
// graph store and the data store's graph capability.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/graph_programs_support.hpp"
#include "integration/neo4j/neo4j_support.hpp"
#include "support/two_programs.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/neo4j/options.hpp"
#include "tavlo_datastore/graph_data_store.hpp"
#include "tavlo_datastore/net/bolt.hpp"

namespace {

namespace json = boost::json;
namespace programs = tavlo_graph_programs_test;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::syncify;
using tavlo_datastore::graph_data_store::Neo4jGraphDataStore;

// The retry policy of a program that writes beside others.
tavlo_core::RetryConfig retry_config() {
  // docs:begin transient-retry
  // The default policy (an unavailable server), and what the server calls transient: a
  // deadlock between writers of the same nodes, a lock that could not be had in time.
  tavlo_core::RetryConfig retry = tavlo_datastore::data_store::neo4j::default_retry_config();
  retry.retry_on_exceptions.push_back([](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const tavlo_datastore::net::Neo4jError& error) {
      return error.code().starts_with("Neo.TransientError.");
    } catch (...) {
      return false;
    }
  });
  // docs:end transient-retry
  retry.base_delay = std::chrono::duration<double>(0.05);
  return retry;
}

enum class Store { OLDER, CAPABILITY };

void PrintTo(Store store, std::ostream* out) { *out << (store == Store::OLDER ? "the older store" : "the capability"); }

std::string store_name(const testing::TestParamInfo<Store>& info) {
  return info.param == Store::OLDER ? "Neo4jGraphDataStore" : "Neo4jGraphCapability";
}

class Neo4jTwoPrograms : public neo4j_test::Neo4jServerTest, public testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    if (!tavlo_test::program_role()) {
      Neo4jServerTest::SetUp();
      return;
    }
    // A program: the test holds the server's lock and clears the database.
    url_ = neo4j_test::server_url();
    ASSERT_TRUE(url_);
  }
  void TearDown() override {
    if (tavlo_test::program_role()) {
      if (older_) syncify(older_->close());
      if (store_) syncify(store_->close());
      return;
    }
    Neo4jServerTest::TearDown();
  }

  // The writes of a program: through a store of its own.
  programs::GraphWrites writes() {
    if (GetParam() == Store::OLDER) {
      older_ = Neo4jGraphDataStore::create(
          {.uri = *url_, .user = "neo4j", .password = "not-checked", .retry_config = retry_config()});
      return {.upsert_node = [this](Node node) { return syncify(older_->upsert_node(std::move(node))); },
              .upsert_relationship = [this](Edge edge) { return syncify(older_->upsert_relationship(std::move(edge))); }};
    }
    store_ = neo4j_test::make_store(*url_, {.retry_config = retry_config()});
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

  std::shared_ptr<Neo4jGraphDataStore> older_;
};

INSTANTIATE_TEST_SUITE_P(Stores, Neo4jTwoPrograms, testing::Values(Store::OLDER, Store::CAPABILITY), store_name);

TEST_P(Neo4jTwoPrograms, UpsertingTheSameNewNodesAtOnceKeepsOneNodePerId) {
  if (tavlo_test::program_role()) {
    programs::upsert_same_new_nodes(writes());
    return;
  }
  programs::run_two_programs();
  programs::expect_one_node_per_id(query());
}

TEST_P(Neo4jTwoPrograms, UpsertingTheSameNewRelationshipsAtOnceKeepsOnePerType) {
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
