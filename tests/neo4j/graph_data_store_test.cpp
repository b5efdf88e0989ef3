// The older Neo4j graph store against the scripted Bolt stand-in: the statements and
// parameters of every operation (golden), how they run (auto-commit, default
// database, a new session per attempt), what they answer, the names quoted or refused
// before anything is sent, the traversal's text and merging, the retry policy, and the
// uniqueness constraint the first upsert of a label makes (or warns about).

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/bolt_stand_in.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/neo4j/options.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store.hpp"
#include "tavlo_datastore/net/bolt.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::graph_data_store;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreValueError;
using tavlo_test::BoltRun;
using tavlo_test::BoltScript;
using tavlo_test::BoltStandIn;

constexpr std::uint8_t BEGIN = 0x11;

tavlo_core::RetryConfig fast_retries(int retries = 3) {
  tavlo_core::RetryConfig config = tavlo_datastore::data_store::neo4j::default_retry_config();
  config.max_retries = retries;
  config.base_delay = std::chrono::duration<double>(0.01);
  config.max_delay = std::chrono::duration<double>(0.02);
  return config;
}

std::shared_ptr<Neo4jGraphDataStore> store_on(const BoltStandIn& server,
                                              std::optional<tavlo_core::RetryConfig> retry = fast_retries()) {
  return Neo4jGraphDataStore::create({.uri = server.uri(), .user = "neo4j", .password = "pw", .retry_config = retry});
}

// The statement and parameters of the last RUN, "<text> | <parameters>".
std::string last_run(const BoltStandIn& server) {
  auto runs = server.messages(0x10);
  if (runs.empty()) return "<nothing sent>";
  const json::array& f = runs.back().fields;
  return std::string(f[0].as_string()) + " | " + json::serialize(f[1]);
}

TEST(Neo4jGraphDataStore, StatementsParametersAndAnswers) {
  BoltStandIn server;
  server.script = [](const BoltRun& run) {
    if (run.query.find("count(") != std::string::npos) return BoltScript{.fields = {"deleted"}, .records = {{1}}};
    if (run.query.starts_with("MERGE (n:")) {
      // The node as stored: every property, the identifying one included.
      json::object stored{{"id", "n-1"}, {"name", "Alice"}, {"city", "Oslo"}};
      return BoltScript{.fields = {"n"}, .records = {{stored}}};
    }
    if (run.query.starts_with("MATCH (a {")) {
      return BoltScript{.fields = {"rel_type", "rel_props", "src_id", "tgt_id"},
                        .records = {{"KNOWS", json::object{{"since", 2020}, {"w", 1}}, "a", "b"}}};
    }
    return BoltScript{.fields = {"n"}, .records = {{json::object{{"x", 1}}}, {json::object{{"x", 2}}}}};
  };
  auto store = store_on(server);
  const Node alice{.id = "n-1", .type = "Person", .metadata = {{"name", "Alice"}}};

  std::optional<Node> stored = syncify(store->upsert_node(alice));
  EXPECT_EQ(last_run(server),
            R"(MERGE (n:Person {id: $identifier_value}) SET n += $properties RETURN n | )"
            R"({"identifier_value":"n-1","properties":{"name":"Alice"}})");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (Node{.id = "n-1", .type = "Person", .metadata = {{"name", "Alice"}, {"city", "Oslo"}}}));

  const Node bare{.id = "p1", .type = "Person", .metadata = {}};
  syncify(store->upsert_node(bare));
  EXPECT_EQ(last_run(server), R"(MERGE (n:Person {id: $identifier_value}) RETURN n | {"identifier_value":"p1"})");

  UpsertNodeArgs legacy{.label = "Person", .identifier_key = "name", .identifier_value = "Alice",
                        .properties = json::object{{"age", 30}}};
  stored = syncify(store->upsert_node(legacy));
  EXPECT_EQ(last_run(server),
            R"(MERGE (n:Person {name: $identifier_value}) SET n += $properties RETURN n | )"
            R"({"identifier_value":"Alice","properties":{"age":30}})");
  // The answered id is the stored value of the identifying key; the rest is metadata.
  EXPECT_EQ(stored->id, "Alice");
  EXPECT_EQ(stored->metadata, (json::object{{"id", "n-1"}, {"city", "Oslo"}}));

  const Edge knows{.type = "KNOWS", .source_id = "a", .target_id = "b", .metadata = {{"since", 2020}}};
  std::optional<Edge> edge = syncify(store->upsert_relationship(knows));
  EXPECT_EQ(last_run(server),
            "MATCH (a {id: $node_source_value}), (b {id: $node_target_value}) MERGE (a)-[r:KNOWS]->(b) SET r += "
            "$properties RETURN type(r) AS rel_type, properties(r) AS rel_props, a.id AS src_id, b.id AS tgt_id | "
            R"({"node_source_value":"a","node_target_value":"b","properties":{"since":2020}})");
  EXPECT_EQ(*edge, (Edge{.type = "KNOWS", .source_id = "a", .target_id = "b", .metadata = {{"since", 2020}, {"w", 1}}}));

  EXPECT_TRUE(syncify(store->delete_node("Person", "id", "n-1")));
  EXPECT_EQ(last_run(server),
            R"(MATCH (n:Person {id: $identifier_value}) DETACH DELETE n RETURN count(n) AS deleted | )"
            R"({"identifier_value":"n-1"})");
  // Empty end-node keys read "name".
  EXPECT_TRUE(syncify(store->delete_relationship("", "Alice", "KNOWS", "", "Bob")));
  EXPECT_EQ(last_run(server),
            "MATCH (a {name: $node_source_value})-[r:KNOWS]->(b {name: $node_target_value}) DELETE r RETURN count(r) "
            R"(AS deleted | {"node_source_value":"Alice","node_target_value":"Bob"})");

  std::vector<json::object> rows = syncify(store->query("MATCH (n) RETURN n"));
  EXPECT_EQ(last_run(server), "MATCH (n) RETURN n | {}");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (json::object{{"n", json::object{{"x", 2}}}}));

  // The first upsert of a record's label made the uniqueness constraint on its id,
  // before its MERGE and once; the deprecated form keyed by another property made none.
  std::vector<std::string> sent;
  for (const auto& run : server.messages(0x10)) sent.emplace_back(run.fields[0].as_string());
  ASSERT_GE(sent.size(), 2U);
  EXPECT_EQ(sent[0], "CREATE CONSTRAINT IF NOT EXISTS FOR (n:Person) REQUIRE n.id IS UNIQUE");
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& q) { return q.starts_with("CREATE"); }), 1);

  // Every statement is one auto-commit RUN on the server's default database.
  EXPECT_TRUE(server.messages(BEGIN).empty());
  for (const auto& run : server.messages(0x10)) EXPECT_TRUE(run.fields[2].as_object().empty());
}

TEST(Neo4jGraphDataStore, NamesAreQuotedOrRefusedBeforeAnythingIsSent) {
  BoltStandIn server;
  server.script = [](const BoltRun&) { return BoltScript{.fields = {"deleted"}, .records = {{0}}}; };
  auto store = store_on(server);
  // Names that are no identifiers stay between their backticks.
  EXPECT_FALSE(syncify(store->delete_node("a`) DETACH DELETE n //", "1st", "v")));
  EXPECT_EQ(last_run(server),
            "MATCH (n:`a``) DETACH DELETE n //` {`1st`: $identifier_value}) DETACH DELETE n RETURN count(n) AS "
            R"(deleted | {"identifier_value":"v"})");
  const Edge odd{.type = "KNOWS WELL", .source_id = "a", .target_id = "b", .metadata = {}};
  syncify(store->upsert_relationship(odd));
  EXPECT_EQ(last_run(server),
            "MATCH (a {id: $node_source_value}), (b {id: $node_target_value}) MERGE (a)-[r:`KNOWS WELL`]->(b) "
            "RETURN type(r) AS rel_type, properties(r) AS rel_props, a.id AS src_id, b.id AS tgt_id | "
            R"({"node_source_value":"a","node_target_value":"b"})");
  const std::size_t sent = server.messages(0x10).size();

  const auto refused = [&](auto call) {
    EXPECT_THROW(syncify(call()), DatastoreValueError);
    EXPECT_EQ(server.messages(0x10).size(), sent);
  };
  refused([&] { return store->upsert_node(Node{.id = "x", .type = "", .metadata = {}}); });
  refused([&] { return store->upsert_node(Node{.id = "x", .type = "A\\B", .metadata = {}}); });
  refused([&] { return store->upsert_relationship(Edge{.type = "R\n", .source_id = "a", .target_id = "b", .metadata = {}}); });
  refused([&] { return store->delete_relationship("a\x01", "v", "R", "id", "w"); });
  refused([&] { return store->upsert_node(UpsertNodeArgs{.label = "Person"}); });
  refused([&] { return store->traverse_graph(TraverseGraphArgs{}); });
  refused([&] { return store->traverse_graph(TraverseGraphArgs{.node_properties = {{"a", 1}}, .depth = 0}); });
  refused([&] {
    return store->traverse_graph(TraverseGraphArgs{.node_properties = {{"a\\b", 1}}});
  });
  try {
    syncify(store->traverse_graph(TraverseGraphArgs{.node_properties = {}, .depth = 0}));
  } catch (const DatastoreValueError& e) {
    EXPECT_STREQ(e.what(), "node_properties cannot be empty. Check the input and retry.");
  }
  try {
    syncify(store->traverse_graph(TraverseGraphArgs{.node_properties = {{"a", 1}}, .depth = -1}));
  } catch (const DatastoreValueError& e) {
    EXPECT_STREQ(e.what(), "depth must be at least 1. Correct the value and retry.");
  }
}

TEST(Neo4jGraphDataStore, TraversalStatementAndMerging) {
  const json::object start{{"id", 1}, {"labels", json::array{"Person"}}, {"properties", json::object{{"name", "J"}}}};
  const json::object friend_{{"id", 2}, {"labels", json::array{"Person"}}, {"properties", json::object{}}};
  const json::object knows{{"id", 2}, {"type", "KNOWS"}, {"start_node", 2}, {"end_node", 1}, {"properties", json::object{}}};
  BoltStandIn server;
  server.script = [&](const BoltRun& run) {
    if (run.parameters.contains("start_prop_1")) return BoltScript{.fields = {"startNode", "nodes", "relationships"}};
    // Two start nodes: the second reaches the first and the same relationship again.
    return BoltScript{.fields = {"startNode", "nodes", "relationships"},
                      .records = {{start, json::array{friend_}, json::array{knows}},
                                  {friend_, json::array{start, friend_}, json::array{knows}}}};
  };
  auto store = store_on(server);
  TraverseGraphArgs selected{.node_properties = {{"name", "John Doe"}, {"age", 30}},
                             .extracted_node_properties = std::vector<std::string>{"name", "age"},
                             .extracted_relationship_properties = std::vector<std::string>{"since"},
                             .depth = 1};
  EXPECT_EQ(syncify(store->traverse_graph(selected)), TraversalResult{});
  // A server from Neo4j 5.23 on takes the sub-query's variable scope; the ids stay the
  // server's integer ids.
  const std::string expected =
      "\nMATCH (start)\n"
      "WHERE start.name = $start_prop_0 AND start.age = $start_prop_1\n"
      "WITH start, {\n"
      "    id: id(start),\n"
      "    labels: labels(start),\n"
      "    properties: {name: start.name, age: start.age}\n"
      "} as startNode\n"
      "CALL (start) {\n"
      "    MATCH path = (start)-[*1..1]-(n)\n"
      "    UNWIND relationships(path) as r\n"
      "    WITH DISTINCT n, r\n"
      "    RETURN\n"
      "        collect(DISTINCT {\n"
      "            id: id(n),\n"
      "            labels: labels(n),\n"
      "            properties: {name: n.name, age: n.age}\n"
      "        }) as nodes,\n"
      "        collect(DISTINCT {\n"
      "            id: id(r),\n"
      "            type: type(r),\n"
      "            start_node: id(startNode(r)),\n"
      "            end_node: id(endNode(r)),\n"
      "            properties: {since: r.since}\n"
      "        }) as relationships\n"
      "}\n"
      "RETURN startNode, nodes, relationships\n";
  EXPECT_EQ(last_run(server), expected + R"( | {"start_prop_0":"John Doe","start_prop_1":30})");
  // Older servers cannot parse that form: they get the importing one, the same
  // statement otherwise. So do servers whose version cannot be read.
  const std::string importing = [&] {
    std::string text = expected;
    text.replace(text.find("CALL (start) {\n"), 15, "CALL {\n    WITH start\n");
    return text;
  }();
  for (const char* agent : {"Neo4j/5.22.0", "Neo4j/4.4.30", "Memgraph/2.19", "", "Neo4j/5", "Neo4j/x.26"}) {
    SCOPED_TRACE(agent);
    BoltStandIn older;
    older.server_agent = agent;
    older.script = server.script;
    syncify(store_on(older)->traverse_graph(selected));
    EXPECT_EQ(last_run(older), importing + R"( | {"start_prop_0":"John Doe","start_prop_1":30})");
  }
  for (const char* agent : {"Neo4j/5.23.0", "Neo4j/5.26.18", "Neo4j/2025.10.1"}) {
    SCOPED_TRACE(agent);
    BoltStandIn newer;
    newer.server_agent = agent;
    newer.script = server.script;
    syncify(store_on(newer)->traverse_graph(selected));
    EXPECT_EQ(last_run(newer), expected + R"( | {"start_prop_0":"John Doe","start_prop_1":30})");
  }

  TraverseGraphArgs all{.node_properties = {{"name", "J"}}};  // depth 3, every property
  TraversalResult result = syncify(store->traverse_graph(all));
  const std::string sent = last_run(server);
  EXPECT_NE(sent.find("MATCH path = (start)-[*1..3]-(n)"), std::string::npos);
  EXPECT_NE(sent.find("properties: properties(start)"), std::string::npos);
  EXPECT_NE(sent.find("properties: properties(n)"), std::string::npos);
  EXPECT_NE(sent.find("properties: properties(r)"), std::string::npos);
  // Each id once, the first map wins; nodes and relationships are counted apart.
  EXPECT_EQ(result.first, (std::vector<json::object>{start, friend_}));
  EXPECT_EQ(result.second, std::vector<json::object>{knows});
}

// The constraint a label's first upsert makes: a server that refuses it (no privilege to
// change the schema) gets one warning naming the label, and the upserts go on; a
// transient error runs the statement again, up to five times in all, whatever the
// store's policy; an unavailable server, or a transient error at the fifth run, fails
// that upsert, and the next one makes the constraint.
TEST(Neo4jGraphDataStore, TheIdConstraintIsMadeOnceWarnedAboutOnceOrTriedAgain) {
  BoltStandIn server;
  std::atomic<int> constraints{0};
  server.script = [&](const BoltRun& run) {
    if (run.query.starts_with("CREATE CONSTRAINT")) {
      const int attempt = ++constraints;
      if (attempt <= 2) return BoltScript{.drop = true};
      if (attempt <= 8) {
        return BoltScript{.failure = std::pair{"Neo.TransientError.Transaction.DeadlockDetected", "Deadlock"}};
      }
      return BoltScript{.failure = std::pair{"Neo.ClientError.Security.Forbidden", "Schema operations are not allowed"}};
    }
    return BoltScript{.fields = {"n"}, .records = {{json::object{{"id", "p1"}}}}};
  };
  auto store = store_on(server, fast_retries(1));
  tavlo_test::LogCapture logs;
  const Node p1{.id = "p1", .type = "Odd label", .metadata = {}};
  EXPECT_THROW(syncify(store->upsert_node(p1)), tavlo_datastore::net::ServiceUnavailable);
  EXPECT_EQ(constraints.load(), 2);  // the attempt and its retry; no MERGE
  try {
    (void)syncify(store->upsert_node(p1));
    ADD_FAILURE() << "a transient error at the fifth run passed";
  } catch (const tavlo_datastore::net::Neo4jError& e) {
    EXPECT_EQ(e.code(), "Neo.TransientError.Transaction.DeadlockDetected");
  }
  EXPECT_EQ(constraints.load(), 7);  // five runs; no MERGE
  EXPECT_TRUE(logs.texts(spdlog::level::warn).empty());
  // A transient error, then the refusal: one warning, and the upsert goes on.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(syncify(store->upsert_node(p1))->id, "p1");
  EXPECT_EQ(constraints.load(), 9);
  EXPECT_EQ(last_run(server), R"(MERGE (n:`Odd label` {id: $identifier_value}) RETURN n | {"identifier_value":"p1"})");
  EXPECT_EQ(logs.texts(spdlog::level::warn),
            std::vector<std::string>{
                "No uniqueness constraint on the id of label 'Odd label': {code: Neo.ClientError.Security.Forbidden} "
                "{message: Schema operations are not allowed}. Upserts of the label go on without it; two programs "
                "upserting one new id at once may each create a node."});
  std::vector<std::string> sent;
  for (const auto& run : server.messages(0x10)) sent.emplace_back(run.fields[0].as_string());
  EXPECT_EQ(sent[0], "CREATE CONSTRAINT IF NOT EXISTS FOR (n:`Odd label`) REQUIRE n.id IS UNIQUE");
}

// The constraint another program made a moment before (the server refuses this one as
// equivalent): made, without a warning, and not asked for again.
TEST(Neo4jGraphDataStore, AnEquivalentConstraintMadeMeanwhileCountsAsMade) {
  BoltStandIn server;
  std::atomic<int> constraints{0};
  server.script = [&](const BoltRun& run) {
    if (run.query.starts_with("CREATE CONSTRAINT")) {
      ++constraints;
      return BoltScript{.failure = std::pair{"Neo.ClientError.Schema.EquivalentSchemaRuleAlreadyExists",
                                             "An equivalent constraint already exists"}};
    }
    return BoltScript{.fields = {"n"}, .records = {{json::object{{"id", "p1"}}}}};
  };
  auto store = store_on(server, fast_retries(1));
  tavlo_test::LogCapture logs;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(syncify(store->upsert_node(Node{.id = "p1", .type = "Person"}))->id, "p1");
  EXPECT_EQ(constraints.load(), 1);
  EXPECT_TRUE(logs.texts(spdlog::level::warn).empty());
}

TEST(Neo4jGraphDataStore, RetriesUnavailabilityUnderTheStorePolicy) {
  BoltStandIn server;
  std::atomic<int> syntax_errors{0};
  server.script = [&](const BoltRun& run) {
    if (run.query == "BAD") {
      ++syntax_errors;
      return BoltScript{.failure = std::pair{"Neo.ClientError.Statement.SyntaxError", "Invalid input"}};
    }
    return BoltScript{.fields = {"x"}, .records = {{1}}};
  };
  // The default policy: three retries of ServiceUnavailable, each attempt a new session.
  EXPECT_EQ(Neo4jGraphDataStore::create({.uri = server.uri(), .user = "u", .password = "p"})->retry_config().max_retries,
            3);
  auto store = store_on(server);
  server.refuse = 2;
  EXPECT_EQ(syncify(store->query("Q")).size(), 1u);
  EXPECT_EQ(server.connections(), 3);
  EXPECT_THROW(syncify(store->query("BAD")), tavlo_datastore::net::Neo4jError);
  EXPECT_EQ(syntax_errors.load(), 1);
  // Four refusals outlast three retries (a store without an idle connection).
  server.refuse = 4;
  EXPECT_THROW(syncify(store_on(server)->query("Q")), tavlo_datastore::net::ServiceUnavailable);
  EXPECT_EQ(server.connections(), 7);
  // A caller's policy replaces the default for every operation, the traversal's too.
  TraverseGraphArgs walk{.node_properties = {{"a", 1}}};
  server.refuse = 1;
  EXPECT_THROW(syncify(store_on(server, fast_retries(0))->traverse_graph(walk)),
               tavlo_datastore::net::ServiceUnavailable);
  server.refuse = 1;
  EXPECT_NO_THROW(syncify(store_on(server)->traverse_graph(walk)));
  // Closed: the driver refuses further statements.
  syncify(store->close());
  EXPECT_THROW(syncify(store->query("Q")), tavlo_datastore::net::DriverClosedError);
}

TEST(Neo4jGraphDataStore, DriverOptionsAreTyped) {
  Neo4jGraphDataStore::Args args{.uri = "bolt+s://db.example:7688", .user = "u", .password = "p",
                                 .max_connection_pool_size = 7,
                                 .driver_options = {.connection_timeout = 2.5, .read_timeout = 9.0, .user_agent = "me/1"}};
  auto store = Neo4jGraphDataStore::create(args);
  const auto& options = store->driver()->options();
  EXPECT_EQ(options.max_connection_pool_size, 7u);
  EXPECT_EQ(options.connection_timeout.count(), 2.5);
  EXPECT_EQ(options.connection_acquisition_timeout.count(), 60.0);
  EXPECT_EQ(options.read_timeout->count(), 9.0);
  EXPECT_EQ(options.user_agent, "me/1");
  EXPECT_EQ(options.auth->principal, "u");
  EXPECT_EQ(Neo4jGraphDataStore::create({.uri = "bolt://h", .user = "u", .password = "p"})
                ->driver()
                ->options()
                .max_connection_pool_size,
            100u);
  EXPECT_THROW(Neo4jGraphDataStore::create({.uri = "http://h", .user = "u", .password = "p"}), tavlo_core::ValueError);
  EXPECT_THROW(Neo4jGraphDataStore::create({.uri = "bolt://h", .user = "u", .password = "p",
                                            .max_connection_pool_size = 0}),
               tavlo_core::ValueError);
}

}  // namespace
