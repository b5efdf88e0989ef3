// The Neo4j store on the real server: counts, writes and their MERGE/SET semantics,
// deletes, the read-only retrieve, transaction time-outs, traversal, values.

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "integration/neo4j/neo4j_support.hpp"
#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/neo4j/statements_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/bolt.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using neo4j_test::Neo4jServerTest;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::syncify;
using tavlo_datastore::core::capabilities::UpsertNodeArgs;
using tavlo_datastore::core::capabilities::UpsertRelationshipArgs;
using tavlo_datastore::data_store::neo4j::TraverseGraphArgs;
using tavlo_datastore::net::Neo4jError;

// Builds a Node from its id, type and property map; the map defaults to empty, so a node made
// without one carries no properties.
Node node(std::string id, std::string type, json::object metadata = {}) {
  Node n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.metadata = std::move(metadata);
  return n;
}

// Builds an Edge between two node ids; as with node(), metadata defaults to an empty object.
Edge edge(std::string type, std::string source, std::string target, json::object metadata = {}) {
  Edge e;
  e.type = std::move(type);
  e.source_id = std::move(source);
  e.target_id = std::move(target);
  e.metadata = std::move(metadata);
  return e;
}

// Counts the store synchronously through get_size; with no filter the whole graph is counted,
// nodes and relationships together.
std::int64_t size(const std::shared_ptr<neo4j_test::Neo4jDataStore>& store, std::optional<FilterInput> f = std::nullopt) {
  return syncify(store->get_size(std::move(f)));
}

// The count adds nodes and relationships: two Person nodes and one KNOWS give 3, and only a (age
// 30) passes gt("age", 25), so the filtered count is 1.
TEST_F(Neo4jServerTest, CountsNodesAndRelationshipsOfTheInducedSubgraph) {
  EXPECT_EQ(size(store_), 0);
  auto graph = store_->graph();
  UpsertNodeArgs a{.node = node("a", "Person", {{"age", 30}})};
  UpsertNodeArgs b{.node = node("b", "Person", {{"age", 20}})};
  syncify(graph->upsert_node(a));
  syncify(graph->upsert_node(b));
  UpsertRelationshipArgs knows{.edge = edge("KNOWS", "a", "b")};
  ASSERT_TRUE(syncify(graph->upsert_relationship(knows)));
  EXPECT_EQ(size(store_), 3);
  // One matching node: its relationship to a node that does not match is not counted.
  EXPECT_EQ(size(store_, FilterInput(gt("age", 25))), 1);
  EXPECT_EQ(size(store_, FilterInput(QueryFilter({gt("age", 25)}))), 1);
  // Both nodes carry the label, so the relationship between them is counted too: 2 + 1 = 3.
  EXPECT_EQ(size(store_, FilterInput(eq("label", "Person"))), 3);
  EXPECT_EQ(size(store_, FilterInput(gt("age", 99))), 0);
  // An empty QueryFilter restricts nothing and gives the full count of 3.
  EXPECT_EQ(size(store_, FilterInput(QueryFilter())), 3);
  // A filter that matches nothing by the walker's rules counts 0 without a statement.
  EXPECT_EQ(size(store_, FilterInput(QueryFilter({QueryFilter()}, FilterCondition::NOT))), 0);
  // Unsupported operators are refused before counting: exists as a value error, fuzzy as not
  // implemented, both thrown through syncify.
  EXPECT_THROW(size(store_, FilterInput(exists("age"))), tavlo_datastore::DatastoreValueError);
  EXPECT_THROW(size(store_, FilterInput(fuzzy("name", "x"))), tavlo_datastore::DatastoreNotImplementedError);
}

// Node and relationship upserts merge on the identity (id for nodes; type and both ends for
// relationships) and add properties, returning what is stored afterwards.
TEST_F(Neo4jServerTest, UpsertsMergeAndKeepEarlierProperties) {
  auto graph = store_->graph();
  UpsertNodeArgs first{.node = node("p1", "Person", {{"name", "Ann"}, {"age", 30}})};
  std::optional<Node> stored = syncify(graph->upsert_node(first));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "p1");
  EXPECT_EQ(stored->type, "Person");
  EXPECT_EQ(stored->metadata, (json::object{{"name", "Ann"}, {"age", 30}}));
  // The same node again: SET += adds and overwrites, keeps the rest; no second node.
  UpsertNodeArgs second{.node = node("p1", "Person", {{"age", 31}, {"city", "Oslo"}})};
  stored = syncify(graph->upsert_node(second));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->metadata.at("name"), "Ann");
  EXPECT_EQ(stored->metadata.at("age"), 31);
  EXPECT_EQ(stored->metadata.at("city"), "Oslo");
  // A count of 1 shows the second upsert merged into p1 instead of creating a node.
  EXPECT_EQ(size(store_), 1);
  // Without properties the statement has no SET and the node stays as it was.
  UpsertNodeArgs bare{.node = node("p1", "Person")};
  stored = syncify(graph->upsert_node(bare));
  // The three properties are name from the first upsert and age and city from the second.
  EXPECT_EQ(stored->metadata.size(), 3u);

  UpsertNodeArgs other{.node = node("p2", "Person")};
  syncify(graph->upsert_node(other));
  UpsertRelationshipArgs rel{.edge = edge("KNOWS", "p1", "p2", {{"since", 2020}})};
  std::optional<Edge> e = syncify(graph->upsert_relationship(rel));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "KNOWS");
  EXPECT_EQ(e->source_id, "p1");
  EXPECT_EQ(e->target_id, "p2");
  EXPECT_EQ(e->metadata, (json::object{{"since", 2020}}));
  UpsertRelationshipArgs again{.edge = edge("KNOWS", "p1", "p2", {{"weight", 1.5}})};
  e = syncify(graph->upsert_relationship(again));
  // The relationship merges like a node: weight is added beside since instead of replacing it.
  EXPECT_EQ(e->metadata, (json::object{{"since", 2020}, {"weight", 1.5}}));
  // Still two nodes and one relationship; the second upsert made no second KNOWS.
  EXPECT_EQ(size(store_), 3);
  // A missing end node: none, and nothing is created.
  UpsertRelationshipArgs dangling{.edge = edge("KNOWS", "p1", "nobody")};
  EXPECT_FALSE(syncify(graph->upsert_relationship(dangling)));
  EXPECT_EQ(size(store_), 3);
}

// Three Doc nodes, a and b in group x and c in group y, joined a->b and b->c, give 3 + 2 = 5
// before the deletes.
TEST_F(Neo4jServerTest, DeletesDetachAndCount) {
  auto graph = store_->graph();
  for (const char* id : {"a", "b", "c"}) {
    UpsertNodeArgs n{.node = node(id, "Doc", {{"group", id == std::string("c") ? "y" : "x"}})};
    syncify(graph->upsert_node(n));
  }
  UpsertRelationshipArgs ab{.edge = edge("LINKS", "a", "b")};
  UpsertRelationshipArgs bc{.edge = edge("LINKS", "b", "c")};
  syncify(graph->upsert_relationship(ab));
  syncify(graph->upsert_relationship(bc));
  EXPECT_EQ(size(store_), 5);
  // delete_relationship keeps the nodes; "id" must be named, the default key is "name".
  EXPECT_FALSE(syncify(graph->delete_relationship("", "b", "LINKS", "", "c")).as_bool());
  EXPECT_TRUE(syncify(graph->delete_relationship("id", "b", "LINKS", "id", "c")).as_bool());
  // The b->c relationship is gone but both its nodes stay: 3 nodes + 1 relationship = 4.
  EXPECT_EQ(size(store_), 4);
  // DETACH DELETE takes the node's relationships along.
  EXPECT_TRUE(syncify(graph->delete_node("Doc", "id", "a")).as_bool());
  // A second delete of the same node finds nothing and reports false instead of throwing.
  EXPECT_FALSE(syncify(graph->delete_node("Doc", "id", "a")).as_bool());
  // Node a left with its a->b relationship, so b and c remain: 2.
  EXPECT_EQ(size(store_), 2);
  // Only b is left in group x, so one node is deleted under the Doc label.
  EXPECT_EQ(syncify(graph->delete_nodes(json::object{{"group", "x"}}, "Doc")), 1);
  EXPECT_EQ(syncify(graph->delete_nodes(json::object{{"group", "nothing"}})), 0);
  // An empty property map is refused instead of matching every node.
  EXPECT_THROW(syncify(graph->delete_nodes(json::object{})), tavlo_datastore::DatastoreValueError);
  // An empty label string is accepted and matches c whatever its label, leaving the graph empty.
  EXPECT_EQ(syncify(graph->delete_nodes(json::object{{"group", "y"}}, "")), 1);
  EXPECT_EQ(size(store_), 0);
}

// retrieve runs in read mode, so the server itself refuses a CREATE with a ClientError code.
TEST_F(Neo4jServerTest, RetrieveRefusesWritesAndCapsRows) {
  auto graph = store_->graph();
  try {
    syncify(graph->retrieve("CREATE (n:Sneaky) RETURN n"));
    ADD_FAILURE() << "a write went through retrieve";
  } catch (const Neo4jError& e) {
    EXPECT_NE(e.code().find("Neo.ClientError"), std::string::npos) << e.what();
  }
  // Also without a time-out (the managed read transaction).
  EXPECT_THROW(syncify(graph->retrieve("CREATE (n:Sneaky)", std::nullopt, 10, std::nullopt)), Neo4jError);
  // Neither refused CREATE left a node behind.
  EXPECT_EQ(size(store_), 0);

  const std::string many = "UNWIND range(1, 150) AS i RETURN i";
  // retrieve caps rows at 100 by default while query returns all 150 rows of the UNWIND.
  EXPECT_EQ(syncify(graph->retrieve(many)).size(), 100u);
  EXPECT_EQ(syncify(graph->query(many)).size(), 150u);
  // A limit of 0 returns no rows; it is not read as "no cap".
  EXPECT_EQ(syncify(graph->retrieve(many, std::nullopt, 0, std::nullopt)).size(), 0u);
  EXPECT_TRUE(syncify(graph->query("MATCH (n) WHERE false RETURN n")).empty());
  // A syntax error is the server's error, unwrapped and not retried.
  try {
    syncify(graph->query("RETRUN 1"));
    ADD_FAILURE();
  } catch (const Neo4jError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Statement.SyntaxError");
  }
  // The connection is usable after a failure.
  EXPECT_EQ(syncify(graph->query("RETURN 2 AS x")).at(0).at("x"), 2);
}

// A 1.0 s transaction time-out against a 5 s sleep (the APOC procedure must be installed): the
// server ends the transaction and its error code names it.
TEST_F(Neo4jServerTest, ExpiredTransactionTimeout) {
  auto graph = store_->graph();
  try {
    syncify(graph->retrieve("CALL apoc.util.sleep(5000) RETURN 1 AS x", std::nullopt, 100, 1.0));
    ADD_FAILURE() << "the statement outlived its time-out";
  } catch (const Neo4jError& e) {
    EXPECT_NE(e.code().find("Transaction"), std::string::npos) << e.what();
  }
  // The store answers normally after the expired transaction.
  EXPECT_EQ(syncify(graph->retrieve("RETURN 1 AS x")).size(), 1u);
}

// Label, key, value and property names all carry backticks and Cypher fragments; they reach the
// server as one quoted name each or as bound parameters, so no fragment runs.
TEST_F(Neo4jServerTest, HostileNamesAreQuotedAndValuesBound) {
  auto graph = store_->graph();
  UpsertNodeArgs keep{.node = node("keep", "Keep")};
  syncify(graph->upsert_node(keep));
  const std::string label = "X`) MATCH (m) DETACH DELETE m //";
  const std::string key = "k`}) DETACH DELETE n //";
  UpsertNodeArgs hostile{.label = label, .identifier_key = key, .identifier_value = "v') DETACH DELETE n //",
                         .properties = json::object{{"a b", 1}, {"c`", "x\"}) DELETE n"}}};
  std::optional<Node> stored = syncify(graph->upsert_node(hostile));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, label);
  EXPECT_EQ(stored->id, "v') DETACH DELETE n //");
  EXPECT_EQ(stored->metadata, (json::object{{"a b", 1}, {"c`", "x\"}) DELETE n"}}));
  // Two nodes: keep survived and the hostile upsert made exactly one node.
  EXPECT_EQ(size(store_), 2);
  // The hostile node is keyed by the hostile property, so it is the only node without an id, and
  // its labels list holds the whole hostile text as one label.
  auto labels = syncify(graph->query("MATCH (n) WHERE n.id IS NULL RETURN labels(n) AS l"));
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].at("l"), (json::array{json::string(label)}));
  // Keys of delete_nodes are property names and parameter names alike.
  EXPECT_EQ(syncify(graph->delete_nodes(json::object{{"a b", 1}, {key, "v') DETACH DELETE n //"}}, label)), 1);
  EXPECT_EQ(size(store_), 1);
  // A backslash in a label, an empty label and a newline in a property name are refused; the
  // unchanged count shows nothing was deleted by them.
  EXPECT_THROW(syncify(graph->delete_node("A\\B", "id", "x")), tavlo_datastore::DatastoreValueError);
  EXPECT_THROW(syncify(graph->delete_node("", "id", "x")), tavlo_datastore::DatastoreValueError);
  EXPECT_THROW(syncify(graph->delete_nodes(json::object{{"a\nb", 1}})), tavlo_datastore::DatastoreValueError);
  EXPECT_EQ(size(store_), 1);
}

// Five T nodes all with w = 1 and relationships a->b, c->b, b->d, d->a; starting from every node,
// each node and each relationship is reported once though several starts reach it.
TEST_F(Neo4jServerTest, TraversalReportsEachNodeAndRelationshipOnce) {
  auto graph = store_->graph();
  for (const char* id : {"a", "b", "c", "d", "lonely"}) {
    UpsertNodeArgs n{.node = node(id, "T", {{"name", std::string("n-") + id}, {"w", 1}})};
    syncify(graph->upsert_node(n));
  }
  for (auto [s, t] : {std::pair{"a", "b"}, {"c", "b"}, {"b", "d"}, {"d", "a"}}) {
    UpsertRelationshipArgs r{.edge = edge("R", s, t, {{"x", 1}})};
    syncify(graph->upsert_relationship(r));
  }
  TraverseGraphArgs args{.node_properties = {{"w", 1}}, .depth = 1};
  auto [nodes, rels] = syncify(graph->traverse_graph(args));
  EXPECT_EQ(nodes.size(), 5u);
  EXPECT_EQ(rels.size(), 4u);
  std::set<std::int64_t> ids;
  // Node ids are the server's integers, and five distinct values confirm no duplicates.
  for (const auto& n : nodes) ids.insert(n.at("id").as_int64());
  EXPECT_EQ(ids.size(), 5u);
  // Stored direction: c -> b is reported from c even when reached from b.
  TraverseGraphArgs from_b{.node_properties = {{"id", "b"}},
                           .extracted_node_properties = std::vector<std::string>{"name", "missing"},
                           .extracted_relationship_properties = std::vector<std::string>{"x"},
                           .depth = 1};
  // From b at depth 1 the neighbours are a, c and d through its three relationships, so 4 nodes
  // and 3 relationships.
  auto [b_nodes, b_rels] = syncify(graph->traverse_graph(from_b));
  ASSERT_EQ(b_nodes.size(), 4u);  // b, then a, c, d
  // Only the requested properties come back, and one the node lacks comes back as null.
  EXPECT_EQ(b_nodes[0].at("properties"), (json::object{{"name", "n-b"}, {"missing", nullptr}}));
  EXPECT_EQ(b_nodes[0].at("labels"), (json::array{"T"}));
  ASSERT_EQ(b_rels.size(), 3u);
  for (const auto& r : b_rels) EXPECT_EQ(r.at("properties"), (json::object{{"x", 1}}));
  // Without a depth the isolated node is returned alone with no relationships.
  TraverseGraphArgs lonely{.node_properties = {{"id", "lonely"}}};
  auto [l_nodes, l_rels] = syncify(graph->traverse_graph(lonely));
  EXPECT_EQ(l_nodes.size(), 1u);
  EXPECT_TRUE(l_rels.empty());
  TraverseGraphArgs none{.node_properties = {{"id", "nobody"}}};
  EXPECT_TRUE(syncify(graph->traverse_graph(none)).first.empty());
  // Empty start conditions and a depth of 0 are both refused as value errors.
  TraverseGraphArgs empty{};
  EXPECT_THROW(syncify(graph->traverse_graph(empty)), tavlo_datastore::DatastoreValueError);
  TraverseGraphArgs shallow{.node_properties = {{"id", "a"}}, .depth = 0};
  EXPECT_THROW(syncify(graph->traverse_graph(shallow)), tavlo_datastore::DatastoreValueError);
  // Hostile property names in the start conditions and selections are quoted.
  TraverseGraphArgs odd{.node_properties = {{"id`) DETACH DELETE start //", "a"}},
                        .extracted_node_properties = std::vector<std::string>{"a}) RETURN 1 //"}};
  // No node has the odd property, so nothing is found; 9 = 5 nodes + 4 relationships shows nothing
  // was deleted.
  EXPECT_TRUE(syncify(graph->traverse_graph(odd)).first.empty());
  EXPECT_EQ(size(store_), 9);
}

// The traversal statement in the form this server reads without a deprecation: the
// sub-query names its variable scope, CALL (start) { ... }. Both forms give the same
// rows, and the store's traversal gives what the importing form gave. The importing
// form is flagged (so the notifications are read); the scoped one only for id(), which
// stays: the ids are the server's integers, and elementId() would give texts instead.
TEST_F(Neo4jServerTest, TraversalStatementTakesTheCurrentSubqueryForm) {
  using tavlo_datastore::data_store::neo4j::Neo4jGraphCapability;
  auto graph = store_->graph();
  for (const char* id : {"a", "b", "c", "d"}) {
    UpsertNodeArgs n{.node = node(id, "T", {{"w", 1}})};
    syncify(graph->upsert_node(n));
  }
  for (auto [s, t] : {std::pair{"a", "b"}, {"b", "c"}, {"c", "a"}}) {
    UpsertRelationshipArgs r{.edge = edge("R", s, t, {{"x", 1}})};
    syncify(graph->upsert_relationship(r));
  }
  // The driver is used directly so the server's notifications, which the store's traversal does
  // not return, can be read.
  const std::shared_ptr<tavlo_datastore::net::BoltClient> driver = graph->driver();
  const std::string agent = syncify(driver->server_agent());
  // The server's agent string decides whether the scoped CALL (start) { ... } form is used.
  EXPECT_TRUE(tavlo_datastore::data_store::neo4j::takes_scoped_subqueries(agent)) << agent;

  // The where clause and parameters for w = 1, and the default selections, are shared by both
  // forms of the statement.
  auto [where, params] = Neo4jGraphCapability::build_where_clause_and_params(json::object{{"w", 1}});
  auto [nodes_selection, start_selection, rel_selection] =
      Neo4jGraphCapability::build_properties_selection(std::nullopt, std::nullopt);
  // Builds the depth-2 traversal in either form and runs it in read mode on the neo4j database.
  const auto run = [&](bool scoped) {
    tavlo_datastore::net::BoltStatement statement;
    statement.query = Neo4jGraphCapability::build_traverse_cypher_query(where, start_selection, nodes_selection,
                                                                        rel_selection, 2, scoped);
    statement.parameters = params;
    statement.database = "neo4j";
    statement.mode = tavlo_datastore::net::BoltAccessMode::READ;
    return syncify(driver->run(statement));
  };
  // The notifications that flag a deprecation, as text.
  const auto deprecations = [](const tavlo_datastore::net::BoltResult& result) {
    std::vector<std::string> out;
    for (const json::value& entry : result.notifications) {
      std::string text = json::serialize(entry);
      std::string lower = text;
      // Lower-casing catches "Deprecated" and "deprecation" alike.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("deprecat") != std::string::npos) out.push_back(text);
    }
    return out;
  };
  const tavlo_datastore::net::BoltResult importing = run(false);
  const tavlo_datastore::net::BoltResult scoped = run(true);
  ASSERT_EQ(importing.rows.size(), 4u);
  // Both forms must give identical rows.
  EXPECT_EQ(scoped.rows, importing.rows);
  const std::vector<std::string> flagged = deprecations(importing);
  EXPECT_TRUE(std::any_of(flagged.begin(), flagged.end(), [](const std::string& t) {
    return t.find("variable scope") != std::string::npos;
  })) << json::serialize(importing.notifications);
  // Any deprecation left in the scoped form may only concern id().
  for (const std::string& text : deprecations(scoped)) {
    EXPECT_EQ(text.find("variable scope"), std::string::npos) << text;
    EXPECT_NE(text.find("`id`"), std::string::npos) << "a deprecation other than id(): " << text;
  }

  TraverseGraphArgs walk{.node_properties = {{"w", 1}}, .depth = 2};
  const auto result = syncify(graph->traverse_graph(walk));
  // The store's traversal equals the processed rows of the importing form: four nodes, and the
  // three relationships of the a->b->c->a cycle.
  EXPECT_EQ(result, Neo4jGraphCapability::process_and_deduplicate_results(importing.rows));
  EXPECT_EQ(result.first.size(), 4u);
  EXPECT_EQ(result.second.size(), 3u);
  // Ids stay integers, not elementId() texts.
  for (const auto& n : result.first) EXPECT_TRUE(n.at("id").is_int64());
}

// A filter whose key or value text is not UTF-8 is refused with the filter walker's
// error, as on every back end, before a statement is built (the server would count
// nothing).
TEST_F(Neo4jServerTest, FilterTextsThatAreNotUtf8AreRefused) {
  auto graph = store_->graph();
  for (const char* id : {"a", "b"}) {
    UpsertNodeArgs n{.node = node(id, "T", {{"title", "\xc2\xa9 x"}})};
    syncify(graph->upsert_node(n));
  }
  // Each key form, a plain property, a properties.-prefixed one and the label, is checked against
  // the rows of invalid UTF-8 key and value texts through get_size.
  for (const std::string key : {"title", "properties.title", "label"}) {
    tavlo_test::expect_refusals(tavlo_test::invalid_utf8_rows(key), "get_size",
                                [&](const FilterInput& f) { (void)size(store_, f); }, true);
  }
  // The same valid bytes still filter normally: both nodes match and no relationship joins them,
  // so 2.
  EXPECT_EQ(size(store_, FilterInput(text_contains("title", "\xc2\xa9 "))), 2);
}

// Nodes and relationships come back as property maps, temporal values, durations and points as
// text, and 2^60 stays an exact integer that a double could not hold.
TEST_F(Neo4jServerTest, ValuesComeBackAsPlainValues) {
  auto rows = syncify(store_->graph()->query(
      "CREATE (a:V {x: 1})-[r:E {w: 2}]->(b:V {x: 3}) "
      "RETURN a, r, [a, b] AS both, datetime('2024-03-01T12:30:00.5+05:30') AS dt, "
      "localtime('08:00') AS lt, duration({days: 1, hours: 2}) AS du, point({x: 1, y: 2}) AS p, "
      "$big AS big, $nested AS nested",
      json::object{{"big", std::int64_t{1} << 60}, {"nested", json::object{{"l", json::array{1.5, "x", nullptr}}}}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::serialize(rows[0]),
            R"({"a":{"x":1},"r":{"w":2},"both":[{"x":1},{"x":3}],"dt":"2024-03-01T12:30:00.5+05:30",)"
            R"x("lt":"08:00:00","du":"P1DT2H","p":"point({x: 1.0, y: 2.0, crs: 'cartesian'})",)x"
            R"("big":1152921504606846976,"nested":{"l":[1.5E0,"x",null]}})");
}

TEST_F(Neo4jServerTest, ByteArraysConvertAndTheConnectionStays) {
  auto graph = store_->graph();
  // A byte array comes back as an array of integers, here the bytes of "ab" as 97 and 98.
  auto rows = syncify(graph->query("RETURN apoc.util.compress('ab', {compression: 'NONE'}) AS b"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("b"), (json::array{97, 98}));
  // A following query shows the connection still works after the conversion.
  EXPECT_EQ(syncify(graph->query("RETURN 1 AS x")).at(0).at("x"), 1);
}

// An unknown database fails as the server's error on a graph query, and as DatastoreRuntimeError
// when get_size wraps it.
TEST_F(Neo4jServerTest, DatabaseNamesAndClosing) {
  // An unknown database is the server's error.
  auto other = neo4j_test::make_store(*url_, {.database = "nosuchdb"});
  EXPECT_THROW(syncify(other->graph()->query("RETURN 1")), Neo4jError);
  EXPECT_THROW(syncify(other->get_size()), tavlo_datastore::DatastoreRuntimeError);
  syncify(other->close());
  // An empty name uses the home database.
  auto home = neo4j_test::make_store(*url_, {.database = ""});
  // An empty name uses the home database, which is empty here, and database() keeps the empty
  // name.
  EXPECT_EQ(syncify(home->get_size()), 0);
  EXPECT_EQ(home->graph()->database(), "");
  syncify(home->close());
  // After close, get_size fails with DatastoreRuntimeError and a graph query with
  // DriverClosedError.
  EXPECT_THROW(syncify(home->get_size()), tavlo_datastore::DatastoreRuntimeError);
  EXPECT_THROW(syncify(home->graph()->query("RETURN 1")), tavlo_datastore::net::DriverClosedError);
}

}  // namespace
