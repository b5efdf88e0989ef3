// Two programs (two processes), each with its own store over the one database, upsert
// the same new nodes and the same new relationships at the same moment, round after
// round: no upsert of a node fails and every id ends as one node, and every type ends
// as one relationship. Then what a
// store makes for it: a uniqueness constraint on the id of each label it upserts
// records of, and one warning naming the label where the server refuses it. For the
// older graph store and the data store's graph capability.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/graph_programs_support.hpp"
#include "integration/neo4j/neo4j_support.hpp"
#include "support/log_capture.hpp"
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
using programs::Store;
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
    if (older_) syncify(older_->close());
    if (writer_) syncify(writer_->close());
    if (!tavlo_test::program_role()) Neo4jServerTest::TearDown();
  }

  // The writes of a program (or of the test): through a store of its own, with the
  // retry policy `retry`.
  programs::GraphWrites writes(tavlo_core::RetryConfig retry = retry_config()) {
    if (GetParam() == Store::OLDER) {
      older_ = Neo4jGraphDataStore::create(
          {.uri = *url_, .user = "neo4j", .password = "not-checked", .retry_config = std::move(retry)});
      return programs::writes_of(older_);
    }
    writer_ = neo4j_test::make_store(*url_, {.retry_config = std::move(retry)});
    return programs::writes_of(writer_->graph());
  }

  programs::Query query() {
    return [this](std::string statement, json::object params) {
      return syncify(store_->graph()->query(std::move(statement), std::move(params)));
    };
  }

  // The labels that a uniqueness constraint on the property "id" holds, in order.
  std::vector<std::string> unique_id_labels() {
    std::vector<std::string> out;
    for (const json::object& row : syncify(store_->graph()->query(
             "SHOW CONSTRAINTS YIELD type, entityType, labelsOrTypes, properties WHERE type = 'UNIQUENESS' AND "
             "entityType = 'NODE' AND properties = ['id'] RETURN labelsOrTypes[0] AS label ORDER BY label"))) {
      out.emplace_back(row.at("label").as_string());
    }
    return out;
  }

  std::shared_ptr<Neo4jGraphDataStore> older_;
  std::shared_ptr<neo4j_test::Neo4jDataStore> writer_;
};

INSTANTIATE_TEST_SUITE_P(Stores, Neo4jTwoPrograms, testing::Values(Store::OLDER, Store::CAPABILITY),
                         programs::store_name);

// With the default retry policy, which retries no transient error: the first upserts
// of a new label in the two programs each make its constraint at the same moment, and
// the server ends one of the two with a deadlock, which the store runs again itself.
TEST_P(Neo4jTwoPrograms, UpsertingTheSameNewNodesAtOnceKeepsOneNodePerId) {
  programs::same_new_nodes_from_two_programs(
      [this] { return writes(tavlo_datastore::data_store::neo4j::default_retry_config()); }, query());
}

TEST_P(Neo4jTwoPrograms, UpsertingTheSameNewRelationshipsAtOnceKeepsOnePerType) {
  programs::same_new_relationships_from_two_programs([this] { return writes(); }, query());
}

// A uniqueness constraint on the id of each label a record is upserted under, made by
// the first upsert of the label; none for a node the deprecated form identifies by
// another property, and none for a relationship.
TEST_P(Neo4jTwoPrograms, TheFirstUpsertOfARecordsLabelMakesItsIdConstraint) {
  programs::GraphWrites writes = this->writes();
  EXPECT_EQ(unique_id_labels(), std::vector<std::string>{});
  ASSERT_TRUE(writes.upsert_node(Node{.id = "ana", .type = "Person"}));
  ASSERT_TRUE(writes.upsert_node(Node{.id = "bo", .type = "Person"}));
  ASSERT_TRUE(writes.upsert_node(Node{.id = "acme", .type = "Odd label"}));
  ASSERT_TRUE(writes.upsert_relationship(Edge{.type = "KNOWS", .source_id = "ana", .target_id = "bo"}));
  ASSERT_TRUE(writes.upsert_keyed_node("City", "name", "Oslo"));
  EXPECT_EQ(unique_id_labels(), (std::vector<std::string>{"Odd label", "Person"}));
  // The constraint holds against any writer: a second node of an id is refused.
  EXPECT_THROW(syncify(store_->graph()->query("CREATE (:Person {id: 'ana'})")), tavlo_datastore::net::Neo4jError);
  // An id longer than the constraint's index keys hold is refused, and nothing is stored.
  try {
    (void)writes.upsert_node(Node{.id = std::string(300000, 'x'), .type = "Person"});
    ADD_FAILURE() << "a 300,000-byte id was stored under the constraint";
  } catch (const tavlo_datastore::net::Neo4jError& e) {
    EXPECT_EQ(e.code(), "Neo.DatabaseError.Statement.ExecutionFailed");
    EXPECT_NE(std::string(e.what()).find("Property value is too large to index"), std::string::npos) << e.what();
  }
  EXPECT_EQ(syncify(store_->graph()->query("MATCH (n:Person) RETURN count(n) AS c")).at(0).at("c"), 2);
}

// Where the server refuses the constraint (nodes of the label that share an id, an
// index on the same property), one warning names the label, however many upserts of
// it run at once, and every upsert goes on as before.
TEST_P(Neo4jTwoPrograms, ARefusedConstraintWarnsOnceAndUpsertsGoOn) {
  (void)syncify(store_->graph()->query("CREATE (:Twin {id: 'x'}), (:Twin {id: 'x'})"));
  (void)syncify(store_->graph()->query("CREATE INDEX FOR (n:Indexed) ON (n.id)"));
  programs::GraphWrites writes = this->writes();
  tavlo_test::LogCapture logs;
  programs::upsert_from_threads(writes, "Twin");
  programs::upsert_from_threads(writes, "Indexed");
  const std::vector<std::string> warnings = logs.texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2U) << testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0].rfind("No uniqueness constraint on the id of label 'Twin': ", 0), 0U) << warnings[0];
  EXPECT_NE(warnings[0].find("two programs upserting one new id at once may each create a node"), std::string::npos);
  EXPECT_EQ(warnings[1].rfind("No uniqueness constraint on the id of label 'Indexed': ", 0), 0U) << warnings[1];
  EXPECT_EQ(unique_id_labels(), std::vector<std::string>{});
  EXPECT_EQ(syncify(store_->graph()->query("MATCH (n:Indexed) RETURN count(n) AS c")).at(0).at("c"), 6);
}

}  // namespace
