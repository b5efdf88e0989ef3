// The FalkorDB store and its graph capability against the real server: MERGE and SET,
// relationships and deletes, the read-only command refusing a write, counts with and
// without filters, traversal, reply shapes, parameters that must not change the
// statement, names learnt after the cache was filled, and the pool's bound and wait.

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include "integration/falkordb/falkordb_support.hpp"
#include "support/translation_golden.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::data_store::falkordb;
using falkordb_test::FalkorDBServerTest;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
namespace filters = tavlo_datastore::core::filters;

// Wraps the node in UpsertNodeArgs with only `.node` set and blocks on the task; an empty optional
// from the store is passed through unchanged.
std::optional<Node> upsert(FalkorDBGraphCapability& cap, std::string id, std::string type, json::object meta = {}) {
  UpsertNodeArgs args{.node = Node{.id = std::move(id), .type = std::move(type), .metadata = std::move(meta)}};
  return syncify(cap.upsert_node(args));
}

std::optional<Edge> relate(FalkorDBGraphCapability& cap, std::string from, std::string type, std::string to,
                           json::object meta = {}) {
  UpsertRelationshipArgs args{
      .edge = Edge{.type = std::move(type), .source_id = std::move(from), .target_id = std::move(to), .metadata = std::move(meta)}};
  return syncify(cap.upsert_relationship(args));
}

// Runs the statement and returns the first column of its only row; on no rows the failed
// expectation is recorded and null is returned, so the caller's comparison fails instead of
// dereferencing an empty vector.
json::value one(FalkorDBGraphCapability& cap, std::string query, json::object params = {}) {
  std::vector<GraphRow> rows = syncify(cap.query(std::move(query), std::move(params)));
  EXPECT_EQ(rows.size(), 1U);
  if (rows.empty()) return nullptr;
  return rows.front().begin()->value();
}

TEST_F(FalkorDBServerTest, UpsertNodeMergesAndSetsOnlyTheGivenProperties) {
  FalkorDBGraphCapability& cap = *store_->graph();
  std::optional<Node> first = upsert(cap, "p1", "Person", {{"name", "Ada"}, {"age", 36}});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Node{.id = "p1", .type = "Person", .metadata = {{"name", "Ada"}, {"age", 36}}}));
  // The second upsert omits name and sends a new age and a city: name must survive from the first
  // call, so SET touches only the given keys and never replaces the whole property map.
  std::optional<Node> second = upsert(cap, "p1", "Person", {{"age", 37}, {"city", "London"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "p1");
  EXPECT_EQ(second->type, "Person");
  EXPECT_EQ(json::value(second->metadata), json::parse(R"({"name":"Ada","age":37,"city":"London"})"));
  // Still one node: the second upsert matched p1 under Person instead of creating another.
  EXPECT_EQ(syncify(store_->get_size()), 1);
  // Another label is another node, even with the same identifier.
  (void)upsert(cap, "p1", "City");
  EXPECT_EQ(syncify(store_->get_size()), 2);
}

TEST_F(FalkorDBServerTest, RelationshipsAndDeletes) {
  FalkorDBGraphCapability& cap = *store_->graph();
  (void)upsert(cap, "a", "Person");
  (void)upsert(cap, "b", "Person");
  std::optional<Edge> e = relate(cap, "a", "KNOWS", "b", {{"since", 2020}});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Edge{.type = "KNOWS", .source_id = "a", .target_id = "b", .metadata = {{"since", 2020}}}));
  e = relate(cap, "a", "KNOWS", "b", {{"weight", 0.5}});  // merged: one relationship, both properties
  EXPECT_EQ(json::value(e->metadata), json::parse(R"({"since":2020,"weight":0.5})"));
  // Two nodes plus one relationship give 3, so get_size counts relationships as well as nodes, and
  // the second relate merged into the first edge.
  EXPECT_EQ(syncify(store_->get_size()), 3);
  EXPECT_EQ(relate(cap, "a", "KNOWS", "nobody"), std::nullopt);  // nothing is created
  EXPECT_EQ(syncify(store_->get_size()), 3);

  // The answer is a JSON boolean: true while a matching relationship existed and was removed,
  // false on the repeat because none is left.
  EXPECT_EQ(syncify(cap.delete_relationship("id", "a", "KNOWS", "id", "b")), json::value(true));
  EXPECT_EQ(syncify(cap.delete_relationship("id", "a", "KNOWS", "id", "b")), json::value(false));
  // Without keys the nodes are matched by "name".
  EXPECT_EQ(syncify(cap.delete_relationship("", "a", "KNOWS", "", "b")), json::value(false));
  (void)relate(cap, "a", "KNOWS", "b");
  // Two nodes plus the re-created edge made 3; deleting a also removes its relationship, leaving
  // only b, hence 1.
  EXPECT_EQ(syncify(cap.delete_node("Person", "id", "a")), json::value(true));  // with its relationship
  EXPECT_EQ(syncify(store_->get_size()), 1);
  EXPECT_EQ(syncify(cap.delete_node("Person", "id", "a")), json::value(false));
}

// retrieve sends the read-only graph command, so the server itself refuses the CREATE; the store
// wraps the refusal in a DatastoreRuntimeError with the generic message and keeps the server's
// error as the cause.
TEST_F(FalkorDBServerTest, RetrieveRefusesAWrite) {
  FalkorDBGraphCapability& cap = *store_->graph();
  (void)upsert(cap, "a", "Person");
  try {
    (void)syncify(cap.retrieve("CREATE (:Person {id: 'x'})"));
    ADD_FAILURE() << "the write went through";
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(QUERY_FAILED_MESSAGE));
    try {
      // If the cause is not a RedisResponseError it escapes this inner try and fails the test.
      std::rethrow_exception(e.cause());
    } catch (const tavlo_datastore::net::RedisResponseError& cause) {
      EXPECT_NE(std::string(cause.what()).find("read-only"), std::string::npos) << cause.what();
    }
  }
  // The count is unchanged at 1, so the refused CREATE left nothing behind.
  EXPECT_EQ(syncify(store_->get_size()), 1);
  std::vector<GraphRow> rows = syncify(cap.retrieve("MATCH (n:Person) RETURN n.id AS id"));
  EXPECT_EQ(json::serialize(json::value_from(rows)), R"([{"id":"a"}])");
  // A Cypher error of the server.
  EXPECT_THROW((void)syncify(cap.query("MATCH (n RETURN n")), DatastoreRuntimeError);
}

TEST_F(FalkorDBServerTest, CountsTheInducedSubgraph) {
  FalkorDBGraphCapability& cap = *store_->graph();
  (void)syncify(cap.query("CREATE (a:P {k: 1})-[:R]->(b:P {k: 2})-[:R]->(c:Q {k: 3}), (a)-[:R]->(a), (c)-[:R]->(a)"));
  EXPECT_EQ(syncify(store_->get_size()), 7);
  EXPECT_EQ(syncify(store_->get_size(filters::FilterInput(filters::QueryFilter()))), 7);
  // a, b and the two relationships between them (a->b and the loop a->a).
  EXPECT_EQ(syncify(store_->get_size(filters::FilterInput(filters::eq("label", "P")))), 4);
  // a fails with k = 1, so c->a is dropped even though c passes.
  EXPECT_EQ(syncify(store_->get_size(filters::FilterInput(filters::gt("k", 1)))), 3);  // b, c, b->c
  EXPECT_EQ(syncify(store_->get_size(filters::FilterInput(filters::gt("k", 5)))), 0);
  // Both key forms address the node property k: a (k 1) and c (k 3) pass, b does not, so a->b and
  // b->c fall away.
  filters::QueryFilter either({filters::eq("k", 1), filters::eq("properties.k", 3)}, filters::FilterCondition::OR);
  EXPECT_EQ(syncify(store_->get_size(filters::FilterInput(either))), 4);  // a, c, a->a, c->a
}

// A filter whose key or value text is not UTF-8 is refused with the filter walker's
// error, as on every back end, before a statement is built.
TEST_F(FalkorDBServerTest, FilterTextsThatAreNotUtf8AreRefused) {
  FalkorDBGraphCapability& cap = *store_->graph();
  (void)syncify(cap.query("CREATE (:P {title: $t})-[:R]->(:P {title: $t})", json::object{{"t", "\xc2\xa9 x"}}));
  for (const std::string key : {"title", "properties.title", "label"}) {
    tavlo_test::expect_refusals(tavlo_test::invalid_utf8_rows(key), "get_size",
                                [&](const filters::FilterInput& f) { (void)syncify(store_->get_size(f)); }, true);
  }
  // A well-formed text still filters normally: both nodes contain it and their relationship has
  // both ends inside.
  EXPECT_EQ(syncify(store_->get_size(filters::FilterInput(filters::text_contains("title", "\xc2\xa9 ")))), 3);
}

TEST_F(FalkorDBServerTest, TraversesInBothDirections) {
  FalkorDBGraphCapability& cap = *store_->graph();
  (void)syncify(cap.query("CREATE (:P {name: 'A', x: 1})-[:R {w: 1}]->(:P {name: 'B'})<-[:S]-(:P {name: 'C'}), "
                          "(:P {name: 'D'})"));
  // The graph is A -R-> B <-S- C with D alone; one hop from A reaches only B through R.
  TraverseGraphArgs one_hop{.node_properties = {{"name", "A"}}, .depth = 1};
  TraversalResult r = syncify(cap.traverse_graph(one_hop));
  ASSERT_EQ(r.first.size(), 1U);
  EXPECT_EQ(r.first[0].at("properties"), json::parse(R"({"name":"B"})"));
  ASSERT_EQ(r.second.size(), 1U);
  EXPECT_EQ(r.second[0].at("type"), "R");
  EXPECT_EQ(r.second[0].at("properties"), json::parse(R"({"w":1})"));

  // At depth two the walk continues from B to C over S, against S's stored direction; x is asked
  // for but only A has it, and A is not reported, so every reported node's x comes back null.
  TraverseGraphArgs two_hops{.node_properties = {{"name", "A"}},
                             .extracted_node_properties = std::vector<std::string>{"name", "x"},
                             .extracted_relationship_properties = std::vector<std::string>{"w"},
                             .depth = 2};
  r = syncify(cap.traverse_graph(two_hops));
  std::vector<std::string> names;
  for (const json::object& n : r.first) names.push_back(std::string(n.at("properties").at("name").as_string()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));  // the start node is not reported
  for (const json::object& n : r.first) EXPECT_TRUE(n.at("properties").at("x").is_null());
  ASSERT_EQ(r.second.size(), 2U);
  for (const json::object& rel : r.second) {
    if (rel.at("type") == "S") {
      // Reached from B, stored from C to B: its own direction is reported.
      EXPECT_EQ(rel.at("properties"), json::parse(R"({"w":null})"));
      EXPECT_NE(rel.at("start_node"), rel.at("end_node"));
    }
  }
  // No match, and a start node without relationships: nothing.
  TraverseGraphArgs nobody{.node_properties = {{"name", "Z"}}};
  // TraversalResult is a pair of node list and relationship list; both must be empty when no node
  // matches the start properties or the start node has no relationships.
  EXPECT_EQ(syncify(cap.traverse_graph(nobody)), TraversalResult{});
  TraverseGraphArgs alone{.node_properties = {{"name", "D"}}};
  EXPECT_EQ(syncify(cap.traverse_graph(alone)), TraversalResult{});
}

TEST_F(FalkorDBServerTest, ReplyShapes) {
  FalkorDBGraphCapability& cap = *store_->graph();
  EXPECT_TRUE(syncify(cap.query("CREATE (:L {id: 'x'})")).empty());  // no RETURN: no rows
  // One statement covering every reply shape the store decodes: a node with two labels and mixed
  // property types, a relationship, a path, a map, a point, a vector, a null and a float literal.
  std::vector<GraphRow> rows = syncify(cap.query(
      "CREATE (a:A:B {s: 'x', i: -7, d: 1.5, t: true, l: [1, 'a']})-[r:T {w: 2}]->(b:C) "
      "WITH a, r, b MATCH p = (a)-[r]->(b) "
      "RETURN a, r, p, {k: [1, null]} AS m, point({latitude: 1.5, longitude: 2.0}) AS pt, vecf32([1, 0.5]) AS v, "
      "null AS z, 1.0 AS f"));
  ASSERT_EQ(rows.size(), 1U);
  const GraphRow& row = rows[0];
  const json::object& a = row.at("a").as_object();
  EXPECT_EQ(a.at("labels"), json::parse(R"(["A","B"])"));
  EXPECT_EQ(a.at("properties"), json::parse(R"({"s":"x","i":-7,"d":1.5,"t":true,"l":[1,"a"]})"));
  const json::object& r = row.at("r").as_object();
  EXPECT_EQ(r.at("type"), "T");
  // A relationship names its ends by node id, the same id reported on the node object.
  EXPECT_EQ(r.at("start_node"), a.at("id"));
  EXPECT_EQ(r.at("properties"), json::parse(R"({"w":2})"));
  const json::object& p = row.at("p").as_object();
  EXPECT_EQ(p.at("nodes").as_array().size(), 2U);
  // A relationship inside a path decodes to exactly the same object as when returned directly.
  EXPECT_EQ(p.at("relationships").as_array().at(0), row.at("r"));
  EXPECT_EQ(row.at("m"), json::parse(R"({"k":[1,null]})"));
  EXPECT_EQ(row.at("pt"), json::parse(R"({"latitude":1.5,"longitude":2.0})"));
  // The vector's elements come back as doubles, so 1 is read as 1.0.
  EXPECT_EQ(row.at("v"), json::parse("[1.0,0.5]"));
  EXPECT_TRUE(row.at("z").is_null());
  // A whole-valued float such as 1.0 must stay a double, not turn into an integer.
  EXPECT_TRUE(row.at("f").is_double());
}

TEST_F(FalkorDBServerTest, ParametersCannotChangeTheStatement) {
  FalkorDBGraphCapability& cap = *store_->graph();
  (void)upsert(cap, "keep", "Person");
  // Each value would break a statement if pasted into its text: quotes that close strings,
  // backslash escapes, control characters, nested arrays and maps with hostile keys, and numbers
  // at the edges of double and int64 ranges.
  const std::vector<json::value> values = {
      "\" RETURN 1 //",
      "') MATCH (n) DETACH DELETE n //",
      "\\\" MATCH (n) DETACH DELETE n //",
      "back\\slash\\",
      "line\nbreak\ttab\r\x01\x1f",
      "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 $p {x} `tick`",
      "\\u0041",
      json::array{"\"]", json::object{{"} RETURN 1 //", "v"}, {"a b", json::array{nullptr, true}}}},
      json::object{{"", 1}, {"\xC3\xA9", 2.5}, {"k", json::object{{"x", "\"}"}}}},
      1e-300,
      -0.0,
      std::numeric_limits<std::int64_t>::min(),
  };
  for (const json::value& v : values) {
    json::object params{{"v", v}};
    // Echoing the parameter must give back exactly the value sent, compared as JSON values.
    EXPECT_EQ(one(cap, "RETURN $v AS v", params), v) << json::serialize(v);
    // Only strings and numbers go through the store-and-compare round trip.
    if (v.is_string() || v.is_number()) {
      // Stored and compared on the server: the value arrived exactly.
      std::vector<GraphRow> stored = syncify(cap.query(
          "CREATE (n:Probe {v: $v}) WITH n MATCH (m:Probe) WHERE m.v = $v WITH n, count(m) AS same DELETE n "
          "RETURN same",
          params));
      // A count of 1 means the server's own comparison matched the stored property against the
      // parameter.
      EXPECT_EQ(stored.at(0).at("same"), 1) << json::serialize(v);
    }
  }
  // A double arrives with every digit, although the server writes replies with 15.
  EXPECT_EQ(one(cap, "RETURN $v = 0.1 + 0.2", json::object{{"v", 0.30000000000000004}}), true);
  // Echoed back, the same value is read from a 15-digit reply and so equals 0.3.
  EXPECT_EQ(one(cap, "RETURN $v", json::object{{"v", 0.30000000000000004}}), 0.3);
  // Hostile values in the writes are stored as they are.
  std::optional<Node> odd = upsert(cap, "\"}) DETACH DELETE n //", "Person", {{"bio", "\\\" //"}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->id, "\"}) DETACH DELETE n //");
  EXPECT_EQ(odd->metadata.at("bio"), "\\\" //");
  // keep and the hostile-id node make 2, so nothing in the id or bio deleted anything.
  EXPECT_EQ(syncify(store_->get_size()), 2);
  // Names are refused, not written.
  EXPECT_THROW((void)upsert(cap, "x", "Person {id: 'y'}) DETACH DELETE n //"), DatastoreValueError);
  // A parameter name that is not a plain name is refused before the statement is sent.
  EXPECT_THROW((void)syncify(cap.query("RETURN 1", json::object{{"x=1 MATCH (n) DETACH DELETE n //", 1}})),
               DatastoreValueError);
  // 2^64 - 1 lies outside the int64 range, so it is refused rather than sent.
  json::object big{{"v", std::uint64_t{18446744073709551615ULL}}};
  EXPECT_THROW((void)syncify(cap.query("RETURN $v", big)), DatastoreValueError);
  // Neither refused call changed the graph.
  EXPECT_EQ(syncify(store_->get_size()), 2);
}

TEST_F(FalkorDBServerTest, NamesLearntAfterTheCacheWasFilled) {
  FalkorDBGraphCapability& cap = *store_->graph();
  (void)upsert(cap, "a", "First", {{"p1", 1}});
  // This reply makes cap's store learn First and p1 before the other store adds names it has never
  // seen.
  EXPECT_EQ(one(cap, "MATCH (n:First) RETURN n").at("labels"), json::parse(R"(["First"])"));
  // Another client of the same graph adds labels, keys and a type.
  auto other = make_store();
  (void)syncify(other->graph()->query("CREATE (:Second:Third {p2: 2})-[:LATER {p3: 3}]->(:First {p1: 0})"));
  // Second, Third, p2, LATER and p3 were added by another client after cap last read names, so
  // decoding these rows needs them learnt anew.
  json::value n = one(cap, "MATCH (n:Second) RETURN n");
  EXPECT_EQ(n.at("labels"), json::parse(R"(["Second","Third"])"));
  EXPECT_EQ(n.at("properties"), json::parse(R"({"p2":2})"));
  // The CREATE above made the graph's only relationship, so exactly one row is expected.
  json::value r = one(cap, "MATCH ()-[r]->() RETURN r");
  EXPECT_EQ(r.at("type"), "LATER");
  EXPECT_EQ(r.at("properties"), json::parse(R"({"p3":3})"));
  syncify(other->close());
}

TEST_F(FalkorDBServerTest, PoolBoundAndWait) {
  // At most two connections, shared by twelve concurrent statements.
  FalkorDBDataStore::Args args = falkordb_test::args_for(*url_, graph_name_);
  args.max_connections = 2;
  auto small = make_store(args);
  std::vector<Task<std::vector<GraphRow>>> tasks;
  // Twelve statements are started together over a pool of two; each counts 2000 rows on the
  // server, so statements must queue for a free connection.
  for (int i = 0; i < 12; ++i) tasks.push_back(small->graph()->query("UNWIND range(1, 2000) AS x RETURN count(x)"));
  // gather gives one outcome per task, holding either the rows or the exception.
  for (auto& outcome : syncify(tavlo_core::gather(std::move(tasks)))) EXPECT_TRUE(outcome.has_value());
  EXPECT_LE(small->pool()->open_connections(), 2U);
  syncify(small->close());

  // One connection, held by a statement the paused server does not answer yet: the next
  // statement waits at most connection_timeout for it, then fails.
  args.max_connections = 1;
  // Far shorter than the 0.5 delay of the late statement and the 2000 ms pause, so the wait must
  // end in a timeout.
  args.connection_timeout = 0.05;
  auto single = make_store(args);
  (void)syncify(single->graph()->query("RETURN 1"));
  auto pauser = tavlo_datastore::net::RedisClient::create(tavlo_datastore::net::RedisClientOptions::from_url(*url_));
  (void)syncify(pauser->command({"CLIENT", "PAUSE", "2000", "ALL"}));
  std::shared_ptr<FalkorDBGraphCapability> cap = single->graph();
  // Sent during the pause, this statement holds the only connection until the pause ends.
  auto held = [](std::shared_ptr<FalkorDBGraphCapability> c) -> Task<std::vector<GraphRow>> {
    co_return co_await c->query("RETURN 1 AS x");
  };
  // After its delay this statement needs the connection held by `held`, and gives up once
  // connection_timeout passes.
  auto late = [](std::shared_ptr<FalkorDBGraphCapability> c) -> Task<std::vector<GraphRow>> {
    // Well after the held statement took the connection, well before the pause ends.
    co_await tavlo_core::sleep_for(std::chrono::duration<double>(0.5));
    co_return co_await c->query("RETURN 2 AS x");
  };
  std::vector<Task<std::vector<GraphRow>>> both;
  both.push_back(held(cap));
  both.push_back(late(cap));
  auto outcomes = syncify(tavlo_core::gather(std::move(both)));
  // The held statement still succeeds once the pause ends.
  EXPECT_TRUE(outcomes[0].has_value());
  ASSERT_FALSE(outcomes[1].has_value());
  try {
    std::rethrow_exception(outcomes[1].error());
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(QUERY_FAILED_MESSAGE));
    // The cause is the pool's timeout, showing the late statement failed waiting for a connection
    // rather than on the server.
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::net::RedisTimeoutError);
  }
  syncify(single->close());
  // The pausing client is independent of the store and is closed on its own.
  syncify(pauser->close());
}

}  // namespace
