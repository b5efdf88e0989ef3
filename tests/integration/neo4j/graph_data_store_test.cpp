// The older Neo4j graph store on the real server: merges and what the writes answer,
// relationships matched by one property, deletes, raw statements, hostile names and
// values, and the traversal's cases.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/neo4j/neo4j_support.hpp"
#include "integration/graph_store_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::graph_data_store;
using tavlo_core::syncify;
using tavlo_graph_store_test::one;
using tavlo_graph_store_test::relate;
using tavlo_graph_store_test::upsert;

// Runs the older Neo4jGraphDataStore on the same server, alongside the base fixture's store_. The
// base fixture locks the server and empties the database around each test.
class Neo4jGraphStoreTest : public neo4j_test::Neo4jServerTest {
 protected:
  void SetUp() override {
    Neo4jServerTest::SetUp();
    // A skipped base SetUp leaves url_ empty, so no store is made.
    if (IsSkipped()) return;
    graph_store_ = Neo4jGraphDataStore::create({.uri = *url_, .user = "neo4j", .password = "not-checked"});
  }
  // graph_store_ is null when the test was skipped. It is closed before the base TearDown clears
  // and closes its own store.
  void TearDown() override {
    if (graph_store_) syncify(graph_store_->close());
    Neo4jServerTest::TearDown();
  }
  // Wraps traverse_graph: start selects start nodes by property, nodes and rels name the
  // properties to extract, and depth bounds the walk. The pair's first member holds node objects
  // and its second holds relationship objects.
  TraversalResult walk(json::object start, std::int64_t depth, std::optional<std::vector<std::string>> nodes = {},
                       std::optional<std::vector<std::string>> rels = {}) {
    TraverseGraphArgs args{.node_properties = std::move(start), .extracted_node_properties = std::move(nodes),
                           .extracted_relationship_properties = std::move(rels), .depth = depth};
    return syncify(graph_store_->traverse_graph(args));
  }
  // at() throws when a node object lacks properties.id, and that fails the test.
  static std::set<std::string> ids_of(const std::vector<json::object>& nodes) {
    std::set<std::string> out;
    for (const json::object& n : nodes) out.insert(std::string(n.at("properties").at("id").as_string()));
    return out;
  }

  std::shared_ptr<Neo4jGraphDataStore> graph_store_;
};

TEST_F(Neo4jGraphStoreTest, WritesMergeAndAnswerWhatIsStored) {
  std::optional<Node> first = upsert(*graph_store_, "n-1", "Person", {{"name", "Alice"}, {"age", 30}});
  EXPECT_EQ(*first, (Node{.id = "n-1", .type = "Person", .metadata = {{"name", "Alice"}, {"age", 30}}}));
  // Without metadata nothing is set; the answer lists what the node holds.
  EXPECT_EQ(upsert(*graph_store_, "n-1", "Person")->metadata, (json::object{{"name", "Alice"}, {"age", 30}}));
  // A merge sets only the keys it is given: age is overwritten and name is kept.
  EXPECT_EQ(upsert(*graph_store_, "n-1", "Person", {{"age", 31}})->metadata, (json::object{{"name", "Alice"}, {"age", 31}}));
  // The legacy form: the identifying key is "name"; a property of that name moves it.
  UpsertNodeArgs legacy{.label = "Person", .identifier_key = "name", .identifier_value = "Alice",
                        .properties = json::object{{"name", "Alicia"}}};
  std::optional<Node> moved = syncify(graph_store_->upsert_node(legacy));
  EXPECT_EQ(moved->id, "Alicia");
  EXPECT_FALSE(moved->metadata.contains("name"));
  // One node still, so the move changed the existing node instead of making a second one.
  EXPECT_EQ(one(*graph_store_, "MATCH (n) RETURN count(n)"), 1);

  (void)upsert(*graph_store_, "n-2", "Person");
  (void)upsert(*graph_store_, "n-3", "Robot", {{"name", "Alicia"}});
  // With a missing end node the call answers empty and creates nothing, as the count on the next
  // line shows.
  EXPECT_FALSE(relate(*graph_store_, "n-1", "KNOWS", "nobody"));
  EXPECT_EQ(one(*graph_store_, "MATCH ()-[r]->() RETURN count(r)"), 0);
  std::optional<Edge> e = relate(*graph_store_, "n-1", "KNOWS", "n-2", {{"since", 2020}});
  EXPECT_EQ(*e, (Edge{.type = "KNOWS", .source_id = "n-1", .target_id = "n-2", .metadata = {{"since", 2020}}}));
  // Relating the same pair again merges the metadata: since is kept and w is added.
  EXPECT_EQ(relate(*graph_store_, "n-1", "KNOWS", "n-2", {{"w", 1.5}})->metadata, (json::object{{"since", 2020}, {"w", 1.5}}));
  EXPECT_TRUE(relate(*graph_store_, "n-2", "SELF", "n-2"));
  // End nodes are matched by one property, whatever their labels: two share the name.
  UpsertRelationshipArgs by_name{.node_source_key = "name", .node_source_value = "Alicia", .relation = "PINGS",
                                 .node_target_key = "id", .node_target_value = "n-2"};
  EXPECT_TRUE(syncify(graph_store_->upsert_relationship(by_name)));
  // The moved node and the Robot n-3 both have name "Alicia", so one call created two PINGS
  // relationships.
  EXPECT_EQ(one(*graph_store_, "MATCH ()-[r:PINGS]->() RETURN count(r)"), 2);

  // Deletion matches direction: only n-1 -> n-2 exists.
  EXPECT_FALSE(syncify(graph_store_->delete_relationship("id", "n-2", "KNOWS", "id", "n-1")));  // other direction
  EXPECT_TRUE(syncify(graph_store_->delete_relationship("id", "n-1", "KNOWS", "id", "n-2")));
  // Empty keys read "name".
  EXPECT_TRUE(syncify(graph_store_->delete_relationship("", "Alicia", "PINGS", "id", "n-2")));
  // Only the SELF loop is left, so the empty-key delete removed both PINGS relationships.
  EXPECT_EQ(one(*graph_store_, "MATCH ()-[r]->() RETURN count(r)"), 1);
  EXPECT_FALSE(syncify(graph_store_->delete_node("Person", "id", "nobody")));
  EXPECT_TRUE(syncify(graph_store_->delete_node("Person", "id", "n-2")));
  // Deleting n-2 also took its SELF loop with it.
  EXPECT_EQ(one(*graph_store_, "MATCH ()-[r]->() RETURN count(r)"), 0);

  std::vector<json::object> rows = syncify(graph_store_->query("MATCH (n:Robot) RETURN n, labels(n) AS l"));
  ASSERT_EQ(rows.size(), 1U);
  // A node column comes back as its property map alone.
  EXPECT_EQ(rows[0].at("n"), (json::object{{"id", "n-3"}, {"name", "Alicia"}}));
  EXPECT_TRUE(syncify(graph_store_->query("MATCH (n:Nobody) RETURN n")).empty());
  // Malformed Cypher surfaces as the network layer's Neo4jError.
  EXPECT_THROW(syncify(graph_store_->query("MATCH (n RETURN n")), tavlo_datastore::net::Neo4jError);
}

TEST_F(Neo4jGraphStoreTest, HostileNamesAndValuesCannotChangeAStatement) {
  (void)upsert(*graph_store_, "keep", "Keep");
  // The label, key and type each try to close a backtick-quoted name and append a write. The
  // values carry quotes, backslashes, a newline and parameter-like text.
  const std::string label = "a`) DETACH DELETE n //";
  const std::string key = "k`}) MATCH (m) DETACH DELETE m //";
  const std::string type = "R`]->(b) DETACH DELETE b //";
  const std::vector<std::string> values = {"\"}) DETACH DELETE n //", "') MATCH (n) DETACH DELETE n //",
                                           "back\\slash\\", "line\nbreak", "$identifier_value {x} `tick`"};
  std::string previous = "keep";
  // Each value becomes a node chained from the previous one. A depth-1 walk from the new node can
  // then see only the relationship just made into it, because the next one does not exist yet.
  for (const std::string& v : values) {
    std::optional<Node> n = upsert(*graph_store_, v, label, {{key, v}});
    ASSERT_TRUE(n) << v;
    EXPECT_EQ(*n, (Node{.id = v, .type = label, .metadata = {{key, v}}}));
    std::optional<Edge> e = relate(*graph_store_, previous, type, v, {{key, v}});
    ASSERT_TRUE(e) << v;
    EXPECT_EQ(e->type, type);
    TraversalResult found = walk({{key, v}}, 1, std::vector<std::string>{key}, std::vector<std::string>{key});
    ASSERT_EQ(found.second.size(), 1U);
    EXPECT_EQ(found.second[0].at("properties").at(key), json::value(v));
    previous = v;
  }
  // The "keep" node plus one node per value: nothing was deleted and no value was split into more
  // nodes.
  EXPECT_EQ(one(*graph_store_, "MATCH (n) RETURN count(n)"), static_cast<std::int64_t>(values.size() + 1));
  previous = "keep";
  for (const std::string& v : values) {
    // Deleting the chain in the same order shows that each relationship was stored under exactly
    // the hostile type and ids.
    EXPECT_TRUE(syncify(graph_store_->delete_relationship("id", previous, type, "id", v))) << v;
    previous = v;
  }
  EXPECT_EQ(one(*graph_store_, "MATCH ()-[r]->() RETURN count(r)"), 0);
  for (const std::string& v : values) EXPECT_TRUE(syncify(graph_store_->delete_node(label, "id", v))) << v;
  EXPECT_EQ(one(*graph_store_, "MATCH (n) RETURN count(n)"), 1);
  // A label with a backslash is refused with DatastoreValueError, and the count after it shows
  // nothing was written.
  EXPECT_THROW(upsert(*graph_store_, "x", "A\\B"), tavlo_datastore::DatastoreValueError);
  EXPECT_EQ(one(*graph_store_, "MATCH (n) RETURN count(n)"), 1);
}

TEST_F(Neo4jGraphStoreTest, TraversalCases) {
  //  s -KNOWS-> a,  b -KNOWS-> s,  a -LIKES-> c,  c -BACK-> s,  lone,  x -SELF-> x
  for (const char* id : {"s", "a", "b", "c", "lone", "x"}) (void)upsert(*graph_store_, id, "P", {{"name", id}, {"age", 1}});
  (void)relate(*graph_store_, "s", "KNOWS", "a", {{"since", 1}});
  (void)relate(*graph_store_, "b", "KNOWS", "s", {{"since", 2}});
  (void)relate(*graph_store_, "a", "LIKES", "c");
  (void)relate(*graph_store_, "c", "BACK", "s");
  (void)relate(*graph_store_, "x", "SELF", "x");
  // Depth 1: the start node and its neighbours; the relationship a-c between two
  // neighbours is not walked.
  TraversalResult one_hop = walk({{"id", "s"}}, 1, std::vector<std::string>{"id", "missing"});
  // c is a neighbour through c -BACK-> s, crossed against its direction.
  EXPECT_EQ(ids_of(one_hop.first), (std::set<std::string>{"s", "a", "b", "c"}));
  // The start node comes first.
  EXPECT_EQ(one_hop.first.front().at("properties").at("id"), "s");
  // A requested property the node lacks is returned as null, not left out.
  EXPECT_EQ(one_hop.first.front().at("properties").at("missing"), nullptr);
  // The three relationships are s-a, b-s and c-s.
  EXPECT_EQ(one_hop.second.size(), 3U);
  // Crossed against its direction, b -> s keeps b as its start.
  const json::value s_id = one(*graph_store_, "MATCH (n {id: 's'}) RETURN id(n)");
  const json::value b_id = one(*graph_store_, "MATCH (n {id: 'b'}) RETURN id(n)");
  bool seen = false;
  for (const json::object& r : one_hop.second) {
    // LIKES and BACK have no since property, so if_contains guards the lookup.
    if (r.at("properties").as_object().if_contains("since") && r.at("properties").at("since") == 2) {
      EXPECT_EQ(r.at("start_node"), b_id);
      EXPECT_EQ(r.at("end_node"), s_id);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  // Depth 2 from two start nodes with common neighbours: each node and relationship once.
  TraversalResult two = walk({{"age", 1}, {"name", "a"}}, 2);
  // Only a holds both properties, so every start property must match. lone and x, having no path
  // to a, stay out.
  EXPECT_EQ(ids_of(two.first), (std::set<std::string>{"a", "s", "b", "c"}));
  // Every node has age 1, so all six start. An empty extraction list for relationships is allowed.
  TraversalResult both = walk({{"age", 1}}, 2, std::vector<std::string>{"id"}, std::vector<std::string>{});
  EXPECT_EQ(both.first.size(), 6U);
  EXPECT_EQ(both.second.size(), 5U);
  // Each relationship object keeps the same five fields even when no property is asked for.
  for (const json::object& r : both.second) EXPECT_EQ(r.size(), 5U);
  // A self-loop lists its node once; a start node without relationships alone.
  EXPECT_EQ(ids_of(walk({{"id", "x"}}, 3).first), std::set<std::string>{"x"});
  TraversalResult lone = walk({{"id", "lone"}}, 3);
  EXPECT_EQ(ids_of(lone.first), std::set<std::string>{"lone"});
  EXPECT_TRUE(lone.second.empty());
  // No start node: nothing, also for a null value.
  EXPECT_EQ(walk({{"id", "nobody"}}, 2), TraversalResult{});
  // A null value matches no node.
  EXPECT_EQ(walk({{"id", nullptr}}, 2), TraversalResult{});
}

}  // namespace
