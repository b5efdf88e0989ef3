// The older FalkorDB graph store on the real server: the statements as the server
// receives them (golden, read from its MONITOR stream), the merges and answers of the
// writes, deletes, names refused before anything is sent, hostile values through every
// operation, the traversal's cases, and the pool that waits without a time limit.

#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "integration/falkordb/falkordb_support.hpp"
#include "integration/falkordb/monitor_tap.hpp"
#include "support/log_capture.hpp"
#include "integration/graph_store_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::graph_data_store;
using tavlo_core::syncify;
using tavlo_graph_store_test::one;
using tavlo_graph_store_test::relate;
using tavlo_graph_store_test::upsert;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;

// Adds the older graph store to the base fixture. It is built from the same host, port and graph
// name as the base store, so the base fixture's drop before and after each test also clears what
// this store wrote.
class FalkorDBGraphStoreTest : public falkordb_test::FalkorDBServerTest {
 protected:
  // The base SetUp must run first: it reads the URL and names the graph, and args() depends on
  // both.
  void SetUp() override {
    FalkorDBServerTest::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function. Without this check, args()
    // would dereference an empty url_.
    if (IsSkipped()) return;
    graph_store_ = FalkorDBGraphDataStore::create(args());
  }
  // Closes this store before the base drops the graph and closes its own store. graph_store_ stays
  // null when the test was skipped.
  void TearDown() override {
    if (graph_store_) syncify(graph_store_->close());
    FalkorDBServerTest::TearDown();
  }
  // Only host and port are taken from the URL. Other fields such as max_connections keep their
  // defaults unless a test overrides them.
  FalkorDBGraphDataStore::Args args() const {
    const auto o = tavlo_datastore::net::RedisClientOptions::from_url(*url_);
    return {.host = o.host, .port = o.port, .graph_name = graph_name_};
  }
  // The ids ("id" property) of the traversal's node maps, in order.
  static std::vector<std::string> ids_of(const std::vector<json::object>& nodes) {
    std::vector<std::string> out;
    for (const json::object& n : nodes) out.push_back(std::string(n.at("properties").at("id").as_string()));
    return out;
  }

  std::shared_ptr<FalkorDBGraphDataStore> graph_store_;
};

TEST_F(FalkorDBGraphStoreTest, StatementsAsTheServerReceivesThem) {
  const auto o = tavlo_datastore::net::RedisClientOptions::from_url(*url_);
  // The tap must exist before the first write, or MONITOR misses the early statements. It keeps
  // only GRAPH.QUERY commands whose graph argument equals graph_name_.
  falkordb_test::MonitorTap tap(o.host, o.port, graph_name_);
  // Captures the log so the run-time deprecation warning from the positional overload can be
  // checked.
  tavlo_test::LogCapture logs;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::optional<Node> john = syncify(graph_store_->upsert_node("Person", "name", "John", json::object{{"age", 30}}));
#pragma GCC diagnostic pop
  // The identifying key "name" gives the id "John" and is not repeated in metadata; the label
  // becomes the type.
  EXPECT_EQ(*john, (Node{.id = "John", .type = "Person", .metadata = {{"age", 30}}}));
  EXPECT_TRUE(logs.has("warning DeprecationWarning: Calling upsert_node with positional string arguments"));
  (void)upsert(*graph_store_, "p1", "Person");
  (void)upsert(*graph_store_, "p2", "Person", {{"age", 31}, {"city", "Oslo"}});
  (void)relate(*graph_store_, "p1", "KNOWS", "p2", {{"since", 2020}});
  // Both deletes return true because each removes something written just above.
  EXPECT_TRUE(syncify(graph_store_->delete_relationship("id", "p1", "KNOWS", "id", "p2")));
  EXPECT_TRUE(syncify(graph_store_->delete_node("Person", "id", "p2")));
  (void)syncify(graph_store_->query("MATCH (n) RETURN n"));
  // John has no relationships, so the walk answers nothing, but its statement is still sent and
  // checked below.
  TraverseGraphArgs walk{.node_properties = {{"name", "John"}},
                         .extracted_node_properties = std::vector<std::string>{"name", "age"},
                         .extracted_relationship_properties = std::vector<std::string>{"since"},
                         .depth = 2};
  EXPECT_EQ(syncify(graph_store_->traverse_graph(walk)), TraversalResult{});
  // Before the first upsert of a label or a relationship type the store makes it, once
  // (and reads the label's indexes, by GRAPH.RO_QUERY, which this tap leaves out).
  const std::vector<std::string> expected = {
      "CREATE (x:Person) DELETE x",
      R"(CYPHER id="John" p_age=30 MERGE (n:Person {name: $id}) SET n.age = $p_age RETURN n)",
      R"(CYPHER id="p1" MERGE (n:Person {id: $id}) RETURN n)",
      R"(CYPHER id="p2" p_age=31 p_city="Oslo" MERGE (n:Person {id: $id}) SET n.age = $p_age, n.city = $p_city RETURN n)",
      "CREATE (x)-[r:KNOWS]->(x) DELETE r, x",
      "CYPHER src=\"p1\" dst=\"p2\" p_since=2020 MATCH (a {id: $src}), (b {id: $dst})\nMERGE (a)-[r:KNOWS]->(b) SET "
      "r.since = $p_since RETURN type(r) AS rel_type, properties(r) AS rel_props, a.id AS src_id, b.id AS tgt_id",
      "CYPHER src=\"p1\" dst=\"p2\" MATCH (a {id: $src})-[r:KNOWS]->(b {id: $dst})\nDELETE r\nRETURN count(r) AS "
      "deleted",
      R"(CYPHER id="p2" MATCH (n:Person {id: $id}) DETACH DELETE n RETURN count(n) AS deleted)",
      "MATCH (n) RETURN n",
      "CYPHER name=\"John\" MATCH (start)\nWHERE start.name = $name\nMATCH path = (start)-[*1..2]-(n)\nUNWIND "
      "relationships(path) AS r\nRETURN\n    id(n) AS node_id,\n    labels(n) AS labels,\n    { name: n.name, age: "
      "n.age } AS node_props,\n    id(r) AS rel_id,\n    type(r) AS rel_type,\n    id(startNode(r)) AS start_node,\n"
      "    id(endNode(r)) AS end_node,\n    { since: r.since } AS rel_props",
  };
  // Waits until all ten statements are seen (or five seconds pass), then compares them in order.
  // The label and type creation statements must appear exactly once, before the first use of each.
  EXPECT_EQ(tap.statements(expected.size()), expected);
}

TEST_F(FalkorDBGraphStoreTest, WritesMergeAndAnswerWhatIsStored) {
  // The returned metadata holds what is stored besides the identifying "id".
  std::optional<Node> first = upsert(*graph_store_, "p1", "Person", {{"name", "Ada"}, {"age", 36}});
  EXPECT_EQ(*first, (Node{.id = "p1", .type = "Person", .metadata = {{"name", "Ada"}, {"age", 36}}}));
  // Merged: the properties named are overwritten, the others kept.
  std::optional<Node> second = upsert(*graph_store_, "p1", "Person", {{"age", 37}, {"city", "London"}});
  // "name" survives from the first write, "age" goes from 36 to 37, and "city" is added.
  EXPECT_EQ(second->metadata, (json::object{{"name", "Ada"}, {"age", 37}, {"city", "London"}}));
  // The type comes from the node's first label in the database.
  (void)syncify(graph_store_->query("MATCH (n {id: 'p1'}) SET n:Extra"));
  // The node now has two labels, Person and Extra; the answer still reports Person.
  EXPECT_EQ(upsert(*graph_store_, "p1", "Person")->type, "Person");
  // A property named like the identifying key overwrites it: the answered id is the new one.
  UpsertNodeArgs renamed{.label = "Person", .identifier_key = "name", .identifier_value = "Ada",
                         .properties = json::object{{"name", "Ada Lovelace"}}};
  // The identifier name="Ada" finds the node written as p1. Setting name to "Ada Lovelace" moves
  // the identifying value, so the answered id follows it and "name" is left out of metadata.
  std::optional<Node> moved = syncify(graph_store_->upsert_node(renamed));
  EXPECT_EQ(moved->id, "Ada Lovelace");
  EXPECT_FALSE(moved->metadata.contains("name"));

  (void)upsert(*graph_store_, "p2", "Person");
  // The type "KNOWS" is created before this first relate, as seen in the golden statements.
  std::optional<Edge> e = relate(*graph_store_, "p1", "KNOWS", "p2", {{"since", 2020}});
  EXPECT_EQ(*e, (Edge{.type = "KNOWS", .source_id = "p1", .target_id = "p2", .metadata = {{"since", 2020}}}));
  // A second relate between the same pair merges properties into the one relationship instead of
  // adding another, as the count of 1 shows.
  e = relate(*graph_store_, "p1", "KNOWS", "p2", {{"weight", 2}});
  EXPECT_EQ(e->metadata, (json::object{{"since", 2020}, {"weight", 2}}));
  EXPECT_EQ(one(*graph_store_, "MATCH ()-[r]->() RETURN count(r)"), 1);
  // A missing end node: none, nothing written.
  EXPECT_FALSE(relate(*graph_store_, "p1", "KNOWS", "nobody"));
  EXPECT_EQ(one(*graph_store_, "MATCH ()-[r]->() RETURN count(r)"), 1);

  // Deletion matches the direction: p2 to p1 finds nothing and answers false.
  EXPECT_FALSE(syncify(graph_store_->delete_relationship("id", "p2", "KNOWS", "id", "p1")));  // the other direction
  EXPECT_TRUE(syncify(graph_store_->delete_relationship("id", "p1", "KNOWS", "id", "p2")));
  EXPECT_FALSE(syncify(graph_store_->delete_node("Person", "id", "nobody")));
  (void)relate(*graph_store_, "p1", "KNOWS", "p2");
  // DETACH DELETE also removes the relationship just re-created. That leaves only p2 as a node and
  // no relationships.
  EXPECT_TRUE(syncify(graph_store_->delete_node("Person", "id", "p1")));
  EXPECT_EQ(one(*graph_store_, "MATCH (n) RETURN count(n)"), 1);
  EXPECT_EQ(one(*graph_store_, "MATCH ()-[r]->() RETURN count(r)"), 0);
  // A query that matches nothing yields an empty vector, not an error.
  EXPECT_TRUE(syncify(graph_store_->query("MATCH (n:Nobody) RETURN n")).empty());
}

TEST_F(FalkorDBGraphStoreTest, NamesAreRefusedBeforeAnythingIsSent) {
  const auto o = tavlo_datastore::net::RedisClientOptions::from_url(*url_);
  // The tap collects anything the refused calls might have sent, so the final check can show that
  // nothing reached the server.
  falkordb_test::MonitorTap tap(o.host, o.port, graph_name_);
  // Turns a DatastoreValueError into its message, and no error into "<no error>". Any other
  // exception escapes and fails the test.
  const auto message = [](auto call) -> std::string {
    try {
      syncify(call());
    } catch (const DatastoreValueError& e) {
      return e.what();
    }
    return "<no error>";
  };
  // Each pair is the actual message and the expected one. A newline in a label is shown escaped,
  // as 'abc\\n'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {message([&] { return graph_store_->upsert_node(Node{.id = "x", .type = "my-label", .metadata = {}}); }),
       "Invalid label: 'my-label'. Correct the value and retry."},
      {message([&] { return graph_store_->upsert_relationship(Edge{.type = "KNOWS WELL", .source_id = "a", .target_id = "b", .metadata = {}}); }),
       "Invalid relationship: 'KNOWS WELL'. Correct the value and retry."},
      {message([&] { return graph_store_->upsert_node(Node{.id = "x", .type = "P", .metadata = {{"1st", 1}}}); }),
       "Invalid property key: '1st'. Correct the value and retry."},
      {message([&] { return graph_store_->delete_relationship("", "a", "KNOWS", "id", "b"); }),
       "Invalid property key: ''. Correct the value and retry."},
      {message([&] { return graph_store_->delete_node("abc\n", "id", "b"); }),
       "Invalid label: 'abc\\n'. Correct the value and retry."},
      {message([&] { return graph_store_->traverse_graph(TraverseGraphArgs{.node_properties = {{"a-b", 1}}}); }),
       "Invalid property key: 'a-b'. Correct the value and retry."},
      {message([&] {
         return graph_store_->traverse_graph(TraverseGraphArgs{
             .node_properties = {{"a", 1}}, .extracted_relationship_properties = std::vector<std::string>{"x y"}});
       }),
       "Invalid property key: 'x y'. Correct the value and retry."},
      {message([&] { return graph_store_->traverse_graph(TraverseGraphArgs{.node_properties = {{"a-b", 1}}, .depth = 0}); }),
       "depth must be at least 1. Correct the value and retry."},
      {message([&] { return graph_store_->traverse_graph(TraverseGraphArgs{}); }),
       "node_properties cannot be empty. Check the input and retry."},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  // The parameter writer refuses a value it cannot write faithfully.
  Node infinite{.id = "x", .type = "P", .metadata = {{"v", std::numeric_limits<double>::infinity()}}};
  // Infinity has no faithful parameter form, so the value is refused before the statement is sent.
  EXPECT_THROW(syncify(graph_store_->upsert_node(infinite)), DatastoreValueError);
  // The first statement the server sees is the one sent after them all.
  (void)syncify(graph_store_->query("RETURN 'after'"));
  // If any refused call had sent a statement (even a label creation), it would come first in the
  // list instead of this one.
  EXPECT_EQ(tap.statements(1), std::vector<std::string>{"RETURN 'after'"});
}

TEST_F(FalkorDBGraphStoreTest, HostileValuesAreBoundThroughEveryOperation) {
  // Quotes, comment markers, backslashes, control characters, non-ASCII bytes and a fake CYPHER
  // prefix. Each must arrive as a parameter value and never as statement text.
  const std::vector<std::string> values = {
      "\"}) DETACH DELETE n //", "') MATCH (n) DETACH DELETE n //", "\\\" RETURN 1 //", "back\\slash\\",
      "line\nbreak\ttab", "\xC3\xA9t\xC3\xA9 $id {x} `tick`", "CYPHER id=1 MATCH (n) DELETE n"};
  (void)upsert(*graph_store_, "keep", "Keep");
  // Chains the nodes keep -> v1 -> v2 and so on, with each new node linked from the one before it.
  std::string previous = "keep";
  for (const std::string& v : values) {
    std::optional<Node> n = upsert(*graph_store_, v, "Hostile", {{"bio", v}});
    ASSERT_TRUE(n) << v;
    EXPECT_EQ(n->id, v);
    EXPECT_EQ(n->metadata.at("bio"), json::value(v));
    std::optional<Edge> e = relate(*graph_store_, previous, "NEXT", v, {{"note", v}});
    ASSERT_TRUE(e) << v;
    EXPECT_EQ(e->target_id, v);
    EXPECT_EQ(e->metadata.at("note"), json::value(v));
    // At depth 1 from the newest node, only its incoming NEXT exists yet, because the next node in
    // the chain is not written. Exactly one relationship is expected, carrying note == v.
    TraverseGraphArgs walk{.node_properties = {{"bio", v}}, .depth = 1};
    TraversalResult found = syncify(graph_store_->traverse_graph(walk));
    ASSERT_EQ(found.second.size(), 1U) << v;
    EXPECT_EQ(found.second[0].at("properties").at("note"), json::value(v));
    previous = v;
  }
  // Seven hostile nodes plus "keep" make eight; any injected DELETE would lower this count.
  EXPECT_EQ(one(*graph_store_, "MATCH (n) RETURN count(n)"), static_cast<std::int64_t>(values.size() + 1));
  previous = "keep";
  for (const std::string& v : values) {
    // Deletes the chain in the order it was built, addressing both ends by the hostile id.
    EXPECT_TRUE(syncify(graph_store_->delete_relationship("id", previous, "NEXT", "id", v))) << v;
    previous = v;
  }
  EXPECT_EQ(one(*graph_store_, "MATCH ()-[r]->() RETURN count(r)"), 0);
  // After this, only "keep" (label Keep) remains.
  for (const std::string& v : values) EXPECT_TRUE(syncify(graph_store_->delete_node("Hostile", "id", v))) << v;
  EXPECT_EQ(one(*graph_store_, "MATCH (n) RETURN count(n)"), 1);
}

TEST_F(FalkorDBGraphStoreTest, TraversalCases) {
  //  s -KNOWS-> a,  b -KNOWS-> s,  a -LIKES-> c,  c -BACK-> s,  lone
  for (const char* id : {"s", "a", "b", "c", "lone"}) (void)upsert(*graph_store_, id, "P", {{"name", id}, {"age", 1}});
  (void)relate(*graph_store_, "s", "KNOWS", "a", {{"since", 1}, {"w", 2}});
  (void)relate(*graph_store_, "b", "KNOWS", "s", {{"since", 2}});
  (void)relate(*graph_store_, "a", "LIKES", "c");
  (void)relate(*graph_store_, "c", "BACK", "s");
  // Omitted property lists stay nullopt, which differs from an empty list such as the one passed
  // at depth 3.
  const auto walk = [&](json::object start, std::int64_t depth, std::optional<std::vector<std::string>> nodes = {},
                        std::optional<std::vector<std::string>> rels = {}) {
    TraverseGraphArgs args{.node_properties = std::move(start), .extracted_node_properties = std::move(nodes),
                           .extracted_relationship_properties = std::move(rels), .depth = depth};
    return syncify(graph_store_->traverse_graph(args));
  };
  // Depth 1: the two neighbours and the two relationships; the start node is not listed.
  TraversalResult one_hop = walk({{"id", "s"}}, 1, std::vector<std::string>{"id"});
  std::vector<std::string> ids = ids_of(one_hop.first);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(one_hop.second.size(), 3U);
  // Depth 3: the path s-a-c-s returns to s, which is then listed once.
  TraversalResult three = walk({{"id", "s"}}, 3, std::vector<std::string>{"id", "missing"}, std::vector<std::string>{});
  ids = ids_of(three.first);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"s", "a", "b", "c"}));
  // Four ids for four distinct nodes: s is reached again through s-a-c-s but appears only once.
  EXPECT_EQ(ids.size(), 4U);
  // An extracted property that a node lacks is returned as null rather than left out.
  EXPECT_EQ(three.first.front().at("properties").at("missing"), nullptr);
  // Each relationship map has five entries even though no relationship properties were requested.
  for (const json::object& r : three.second) EXPECT_EQ(r.size(), 5U);
  // Crossed against its direction, KNOWS from b to s keeps b as its start.
  const std::int64_t s_id = one(*graph_store_, "MATCH (n {id: 's'}) RETURN id(n)").as_int64();
  const std::int64_t b_id = one(*graph_store_, "MATCH (n {id: 'b'}) RETURN id(n)").as_int64();
  bool seen = false;
  for (const json::object& r : three.second) {
    // since == 2 marks only b -KNOWS-> s. The walk from s crosses it backwards, yet the start
    // stays b.
    if (r.at("properties").as_object().contains("since") && r.at("properties").at("since") == 2) {
      EXPECT_EQ(r.at("start_node"), b_id);
      EXPECT_EQ(r.at("end_node"), s_id);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  // Nothing: no match, a null value, a start node without relationships.
  EXPECT_EQ(walk({{"id", "nobody"}}, 2), TraversalResult{});
  // A null start value matches no node, so the answer is empty.
  EXPECT_EQ(walk({{"id", nullptr}}, 2), TraversalResult{});
  EXPECT_EQ(walk({{"id", "lone"}}, 3), TraversalResult{});
  // Two conditions, one parameter each.
  EXPECT_EQ(walk({{"name", "a"}, {"age", 1}}, 1).second.size(), 2U);
}

TEST_F(FalkorDBGraphStoreTest, PoolWaitsWithoutATimeLimitAndCloses) {
  FalkorDBGraphDataStore::Args single_args = args();
  // One connection means a second query must wait for it to be released.
  single_args.max_connections = 1;
  auto single = FalkorDBGraphDataStore::create(single_args);
  (void)syncify(single->query("RETURN 1"));
  auto pauser = tavlo_datastore::net::RedisClient::create(tavlo_datastore::net::RedisClientOptions::from_url(*url_));
  (void)syncify(pauser->command({"CLIENT", "PAUSE", "1500", "ALL"}));
  // Takes the connection and stays blocked for the length of the pause.
  auto held = [](std::shared_ptr<FalkorDBGraphDataStore> s) -> tavlo_core::Task<std::vector<json::object>> {
    co_return co_await s->query("RETURN 1 AS x");
  };
  auto late = [](std::shared_ptr<FalkorDBGraphDataStore> s) -> tavlo_core::Task<std::vector<json::object>> {
    // Starts 0.3 seconds later, while the only connection is held. It must wait about 1.2 seconds
    // for it and gets no timeout.
    co_await tavlo_core::sleep_for(std::chrono::duration<double>(0.3));
    co_return co_await s->query("RETURN 2 AS x");
  };
  std::vector<tavlo_core::Task<std::vector<json::object>>> both;
  both.push_back(held(single));
  both.push_back(late(single));
  // Every outcome must hold a result, not an error: the waiting query succeeded after the pause.
  for (auto& outcome : syncify(tavlo_core::gather(std::move(both)))) EXPECT_TRUE(outcome.has_value());
  // The late query reused the single connection instead of opening another.
  EXPECT_EQ(single->pool()->open_connections(), 1U);
  syncify(single->close());
  EXPECT_EQ(single->pool()->open_connections(), 0U);
  syncify(pauser->close());
  // A failing statement: the store's error, its cause kept.
  try {
    (void)syncify(graph_store_->query("MATCH (n RETURN n"));
    // Reached only if no exception was thrown.
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_STREQ(e.what(), "FalkorDB query failed. Check the datastore connection and configuration, then retry.");
    // The original RedisResponseError is kept as the cause of the store's error.
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::net::RedisResponseError);
  }
}

}  // namespace
