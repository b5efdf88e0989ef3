// Two programs (two processes), each with its own store over the one graph, upsert the
// same new nodes and the same new relationships at the same moment, round after round:
// every id ends as one node and every type as one relationship. Then what a store makes
// for it before the first upsert of a name (the id index and uniqueness constraint of a
// record's label, another label, a relationship type), and the one warning naming the
// label where the server cannot build the constraint. For the older graph store and
// the data store's graph capability.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "integration/falkordb/falkordb_support.hpp"
#include "integration/graph_programs_support.hpp"
#include "support/log_capture.hpp"
#include "support/two_programs.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store.hpp"

namespace {

namespace json = boost::json;
namespace programs = tavlo_graph_programs_test;
using tavlo_core::Edge;
using tavlo_core::Node;
using programs::Store;
using tavlo_core::syncify;
using tavlo_datastore::graph_data_store::FalkorDBGraphDataStore;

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

  // The writes of a program (or of the test): through a store of its own.
  programs::GraphWrites writes() {
    if (GetParam() == Store::OLDER) {
      const auto o = tavlo_datastore::net::RedisClientOptions::from_url(*url_);
      older_ = FalkorDBGraphDataStore::create({.host = o.host, .port = o.port, .graph_name = graph_name_});
      return programs::writes_of(older_);
    }
    return programs::writes_of(store_->graph());
  }

  // The values of the first column of a statement's rows, as texts, in order.
  std::vector<std::string> texts(const std::string& statement) {
    std::vector<std::string> out;
    for (const json::object& row : syncify(store_->graph()->query(statement))) {
      out.push_back(json::serialize(row.begin()->value()));
    }
    return out;
  }

  programs::Query query() {
    return [this](std::string statement, json::object params) {
      return syncify(store_->graph()->query(std::move(statement), std::move(params)));
    };
  }

  std::shared_ptr<FalkorDBGraphDataStore> older_;
};

INSTANTIATE_TEST_SUITE_P(Stores, FalkorDBTwoPrograms, testing::Values(Store::OLDER, Store::CAPABILITY),
                         programs::store_name);

TEST_P(FalkorDBTwoPrograms, UpsertingTheSameNewNodesAtOnceKeepsOneNodePerId) {
  programs::same_new_nodes_from_two_programs([this] { return writes(); }, query());
}

TEST_P(FalkorDBTwoPrograms, UpsertingTheSameNewRelationshipsAtOnceKeepsOnePerType) {
  programs::same_new_relationships_from_two_programs([this] { return writes(); }, query());
}

// Before the first upsert of a name the store makes it, once: for a record's label the
// exact-match index on the id and a uniqueness constraint over it; for a label of the
// deprecated form keyed by another property, and for a relationship type, the name
// alone, which leaves no node or relationship behind.
TEST_P(FalkorDBTwoPrograms, TheFirstUpsertOfANameMakesIt) {
  programs::GraphWrites writes = this->writes();
  ASSERT_TRUE(writes.upsert_node(Node{.id = "ana", .type = "Person"}));
  ASSERT_TRUE(writes.upsert_node(Node{.id = "bo", .type = "Person"}));
  ASSERT_TRUE(writes.upsert_node(Node{.id = "acme", .type = "Company"}));
  ASSERT_TRUE(writes.upsert_keyed_node("City", "name", "Oslo"));
  ASSERT_TRUE(writes.upsert_relationship(Edge{.type = "KNOWS", .source_id = "ana", .target_id = "bo"}));
  EXPECT_FALSE(writes.upsert_relationship(Edge{.type = "LIKES", .source_id = "ana", .target_id = "nobody"}));

  EXPECT_EQ(texts("CALL db.constraints() YIELD type, label, properties, entitytype, status RETURN [type, label, "
                  "entitytype, status] + properties ORDER BY label"),
            (std::vector<std::string>{R"(["UNIQUE","Company","NODE","OPERATIONAL","id"])",
                                      R"(["UNIQUE","Person","NODE","OPERATIONAL","id"])"}));
  EXPECT_EQ(texts("CALL db.indexes() YIELD label, properties RETURN [label] + properties ORDER BY label"),
            (std::vector<std::string>{R"(["Company","id"])", R"(["Person","id"])"}));
  EXPECT_EQ(texts("CALL db.relationshipTypes() YIELD relationshipType RETURN relationshipType ORDER BY "
                  "relationshipType"),
            (std::vector<std::string>{R"("KNOWS")", R"("LIKES")"}));
  EXPECT_EQ(texts("MATCH (n) RETURN count(n)"), std::vector<std::string>{"4"});
  EXPECT_EQ(texts("MATCH ()-[r]->() RETURN count(r)"), std::vector<std::string>{"1"});
  // The constraint holds against any writer: a second node of an id is refused.
  EXPECT_THROW(syncify(store_->graph()->query("CREATE (:Person {id: 'ana'})")), tavlo_datastore::DatastoreRuntimeError);
}

// Where the server cannot build the constraint (nodes of the label that share an id),
// one warning names the label, however many upserts of it run at once, and every upsert
// goes on as before.
TEST_P(FalkorDBTwoPrograms, AConstraintTheServerCannotBuildWarnsOnceAndUpsertsGoOn) {
  (void)syncify(store_->graph()->query("CREATE (:Twin {id: 'x'}), (:Twin {id: 'x'})"));
  programs::GraphWrites writes = this->writes();
  tavlo_test::LogCapture logs;
  programs::upsert_from_threads(writes, "Twin");
  EXPECT_EQ(logs.texts(spdlog::level::warn),
            std::vector<std::string>{"No uniqueness constraint on the id of label 'Twin' in graph '" + graph_name_ +
                                     "': the server could not build it over the nodes the label holds (ids that "
                                     "repeat). Upserts of the label go on without it; a node that another writer "
                                     "creates may repeat an id."});
  EXPECT_EQ(texts("MATCH (n:Twin) RETURN count(n)"), std::vector<std::string>{"8"});
}

}  // namespace
