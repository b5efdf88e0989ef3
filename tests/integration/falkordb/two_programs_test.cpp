// Two programs (two processes), each with its own store over the one graph, upsert the
// same new nodes and the same new relationships at the same moment, round after round:
// every id ends as one node and every type as one relationship. Then what a store makes
// for it before the first upsert of a name (the name alone: no index, no constraint),
// ids that FalkorDB's exact-match index could not hold kept like any other, and the
// refusal of those ids where such an index of the user's stands. For the older graph
// store and the data store's graph capability.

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
#include "tavlo_datastore/net/redis.hpp"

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

// Before the first upsert of a name the store makes it, once, and nothing else: a
// label (whatever property identifies its nodes) and a relationship type, which leaves
// no node or relationship behind.
TEST_P(FalkorDBTwoPrograms, TheFirstUpsertOfANameMakesIt) {
  programs::GraphWrites writes = this->writes();
  ASSERT_TRUE(writes.upsert_node(Node{.id = "ana", .type = "Person"}));
  ASSERT_TRUE(writes.upsert_node(Node{.id = "bo", .type = "Person"}));
  ASSERT_TRUE(writes.upsert_node(Node{.id = "acme", .type = "Company"}));
  ASSERT_TRUE(writes.upsert_keyed_node("City", "name", "Oslo"));
  ASSERT_TRUE(writes.upsert_relationship(Edge{.type = "KNOWS", .source_id = "ana", .target_id = "bo"}));
  EXPECT_FALSE(writes.upsert_relationship(Edge{.type = "LIKES", .source_id = "ana", .target_id = "nobody"}));

  EXPECT_EQ(texts("CALL db.labels() YIELD label RETURN label ORDER BY label"),
            (std::vector<std::string>{R"("City")", R"("Company")", R"("Person")"}));
  EXPECT_EQ(texts("CALL db.relationshipTypes() YIELD relationshipType RETURN relationshipType ORDER BY "
                  "relationshipType"),
            (std::vector<std::string>{R"("KNOWS")", R"("LIKES")"}));
  EXPECT_EQ(texts("CALL db.indexes() YIELD label RETURN count(label)"), std::vector<std::string>{"0"});
  EXPECT_EQ(texts("CALL db.constraints() YIELD label RETURN count(label)"), std::vector<std::string>{"0"});
  EXPECT_EQ(texts("MATCH (n) RETURN count(n)"), std::vector<std::string>{"4"});
  EXPECT_EQ(texts("MATCH ()-[r]->() RETURN count(r)"), std::vector<std::string>{"1"});
}

// The ids FalkorDB's exact-match index leaves out (the byte 0x01, more than 4,096
// bytes): under an index they would repeat and hide, under a uniqueness constraint they
// would stop the server. The store makes neither, so they are kept like any other: each
// upserted twice is one node, found by a statement on its id, related and deleted, and
// the server answers afterwards.
TEST_P(FalkorDBTwoPrograms, IdsAnIndexCouldNotHoldAreOneNodeFoundRelatedAndDeleted) {
  const std::vector<std::string> ids = {"a\x01z", "\x01", std::string(4097, 'x'), std::string(300000, 'y'),
                                        std::string(2049, 'z') + "\xC3\xA9\xC3\xA9" + std::string(2045, 'z')};
  programs::GraphWrites writes = this->writes();
  ASSERT_TRUE(writes.upsert_node(Node{.id = "end", .type = "End"}));
  for (const std::string& id : ids) {
    const std::string shown = id.size() > 8 ? std::to_string(id.size()) + " bytes" : json::serialize(json::value(id));
    for (int pass = 1; pass <= 2; ++pass) {
      std::optional<Node> node = writes.upsert_node(Node{.id = id, .type = "Hv", .metadata = {{"val", id}, {"pass", pass}}});
      ASSERT_TRUE(node) << shown;
      EXPECT_EQ(node->id, id) << shown;
    }
    std::optional<Edge> edge = writes.upsert_relationship(Edge{.type = "KNOWS", .source_id = id, .target_id = "end"});
    ASSERT_TRUE(edge) << shown;
    EXPECT_EQ(edge->source_id, id) << shown;
    std::vector<json::object> found = query()(
        "MATCH (n:Hv {id: $id}) OPTIONAL MATCH (n)-[r:KNOWS]->(:End {id: 'end'}) RETURN count(DISTINCT n) AS nodes, "
        "count(r) AS relationships, min(n.pass) AS pass, min(n.val = $id) AS same",
        json::object{{"id", id}});
    ASSERT_EQ(found.size(), 1U) << shown;
    EXPECT_EQ(found[0].at("nodes"), 1) << shown;
    EXPECT_EQ(found[0].at("relationships"), 1) << shown;
    EXPECT_EQ(found[0].at("pass"), 2) << shown;
    EXPECT_EQ(found[0].at("same"), true) << shown;
    EXPECT_TRUE(writes.delete_node("Hv", id)) << shown;
    EXPECT_EQ(query()("MATCH (n:Hv {id: $id}) RETURN count(n) AS c", json::object{{"id", id}}).at(0).at("c"), 0)
        << shown;
  }
  EXPECT_EQ(texts("MATCH (n) RETURN count(n)"), std::vector<std::string>{"1"});
  EXPECT_EQ(texts("MATCH ()-[r]->() RETURN count(r)"), std::vector<std::string>{"0"});
}

// Where the user's own exact-match index on a label's id stands (alone, or under a
// uniqueness constraint) when the store first upserts the label, the ids it would leave
// out are refused before anything is sent; every other id is upserted as before, and
// the server answers afterwards.
TEST_P(FalkorDBTwoPrograms, UnderTheUsersIndexOnTheIdIdsItCouldNotHoldAreRefused) {
  (void)query()("CREATE INDEX FOR (n:Indexed) ON (n.id)", {});
  (void)query()("CREATE INDEX FOR (n:Unique) ON (n.id)", {});
  (void)query()("CREATE INDEX FOR (n:Composite) ON (n.name, n.id)", {});
  auto raw = tavlo_datastore::net::RedisClient::create(tavlo_datastore::net::RedisClientOptions::from_url(*url_));
  (void)syncify(raw->command({"GRAPH.CONSTRAINT", "CREATE", graph_name_, "UNIQUE", "NODE", "Unique", "PROPERTIES",
                              "1", "id"}));
  syncify(raw->close());
  programs::GraphWrites writes = this->writes();
  for (const char* name : {"Indexed", "Unique", "Composite"}) {
    const std::string label = name;
    for (const std::string& id : {std::string("a\x01z"), std::string(4097, 'x')}) {
      try {
        (void)writes.upsert_node(Node{.id = id, .type = label});
        ADD_FAILURE() << label << ": an id of " << id.size() << " bytes was not refused";
      } catch (const tavlo_datastore::DatastoreValueError& e) {
        const std::string held = id.size() > 4096 ? "4097 bytes" : "it holds the byte 0x01";
        EXPECT_EQ(std::string(e.what()),
                  "Invalid value of 'id' for a node of label '" + label + "' (" + held + "): graph '" + graph_name_ +
                      "' has an exact-match index on the property, which holds no text longer than 4096 bytes or "
                      "holding the byte 0x01, so the node could not be found by it (and under a uniqueness "
                      "constraint the server would stop). Correct the value, or drop the index, and retry.");
      }
    }
    ASSERT_TRUE(writes.upsert_node(Node{.id = "a\x02z", .type = label}));
    ASSERT_TRUE(writes.upsert_node(Node{.id = std::string(4096, 'x'), .type = label}));
    ASSERT_TRUE(writes.upsert_node(Node{.id = std::string(4096, 'x'), .type = label}));
    EXPECT_EQ(query()("MATCH (n:" + label + ") RETURN count(n) AS c", {}).at(0).at("c"), 2) << label;
  }
  // The label's other form, keyed by a property no index covers, takes any value.
  ASSERT_TRUE(writes.upsert_keyed_node("Indexed", "name", "a\x01z"));
  EXPECT_EQ(texts("RETURN 'answers'"), std::vector<std::string>{R"("answers")"});
}

}  // namespace
