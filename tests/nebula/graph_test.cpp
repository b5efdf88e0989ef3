// The Nebula graph capability against the recording session stand-in: the statements
// of every operation (one session per step, USE first), the replies turned into
// results, refusals, hostile names and values, the read check and the waits.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "nebula/traversal_rows.hpp"
#include "support/log_capture.hpp"
#include "support/nebula_stand_in.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/nebula/graph.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using tavlo_core::Task;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::data_store::nebula::NebulaGraphCapability;
using tavlo_datastore::data_store::nebula::TraversalResult;
using tavlo_datastore::data_store::nebula::TraverseGraphArgs;
using tavlo_datastore::data_store::nebula::UpsertNodeArgs;
using tavlo_datastore::data_store::nebula::UpsertRelationshipArgs;
using tavlo_test::nebula_ok;
using tavlo_test::nebula_refused;
using tavlo_test::nebula_rows;
using tavlo_test::NebulaStandIn;
using tavlo_test::Sessions;
using tavlo_test::step;
using tavlo_test::STEP_COLUMNS;
using tavlo_core::Edge;
using tavlo_core::Node;

// Drives the task to completion on the spot through syncify, so each test gets the capability's
// value or its thrown exception as if the call were blocking.
template <class T>
T run(Task<T> task) {
  return tavlo_core::syncify(std::move(task));
}

// Returns the what() text of any std::exception that f throws, or "<no error>" when f returns
// normally. A missing throw then shows up as a text mismatch in EXPECT_EQ instead of ending the
// test. Exceptions not derived from std::exception still propagate.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Each test scripts, on the shared pool, the exact statements it expects and the reply to each. It
// then calls a capability built by graph(), and TearDown checks the outcome against that script.
class NebulaGraphTest : public ::testing::Test {
 protected:
  // A fresh capability per call, but every one shares the fixture's pool, so several graph() calls
  // in one test consume a single script. The space "docs" is why every step opens with "USE docs".
  // The wait is operation_wait_time; 0 keeps tests free of delays, and WaitsLetTheEventLoopRun
  // shows a wait of 1 takes at least one second.
  std::shared_ptr<NebulaGraphCapability> graph(std::int64_t wait = 0) {
    tavlo_datastore::data_store::nebula::NebulaGraphCapabilityArgs args;
    args.connection_pool = pool;
    args.space = "docs";
    args.user = "root";
    args.password = "secret";
    args.operation_wait_time = wait;
    return NebulaGraphCapability::create(std::move(args));
  }
  // Every session was given back and the whole script was sent.
  void TearDown() override {
    pool->verify();
    // Runs after every test, including failed ones, so a session left open by a throwing path is
    // also caught.
    EXPECT_EQ(pool->open_sessions(), 0);
  }

  // A shared pointer because graph() hands the same pool to every capability it builds, while the
  // test keeps reading its record of sessions and statements.
  std::shared_ptr<NebulaStandIn> pool = std::make_shared<NebulaStandIn>();
};

// Shared sample node; its metadata order, name then age, is the order the expected SET, CREATE TAG
// and YIELD lists follow.
Node person() {
  Node node;
  node.id = "p1";
  node.type = "Person";
  node.metadata = json::object{{"name", "Alice"}, {"age", 30}};
  return node;
}

// ---- node upserts --------------------------------------------------------------------

TEST_F(NebulaGraphTest, UpsertNodeWritesWithSetAndReportsWhatIsStored) {
  // Three steps, each in its own session: a schema check, the write, then the read-back. A plain
  // successful DESCRIBE TAG means no CREATE TAG follows.
  pool->expect("USE docs");
  pool->expect("DESCRIBE TAG Person");
  pool->expect("USE docs");
  // The SET list starts with id, taken from the node's id, then the metadata entries in their own
  // order.
  pool->expect(R"(UPSERT VERTEX ON Person "p1" SET id = "p1", name = "Alice", age = 30)");
  // The read-back reply has two rows; only the first is used, and its extra row never reaches the
  // result.
  pool->expect("USE docs");
  // The vertex existed with another age: the read-back reports the stored values.
  pool->expect(R"(FETCH PROP ON Person "p1" YIELD Person.id AS id, Person.name AS name, Person.age AS age)",
               nebula_rows({"id", "name", "age"}, {{"p1", "Alice", 30}, {"ignored", "row", 1}}));
  UpsertNodeArgs args;
  args.node = person();
  const std::optional<Node> node = run(graph()->upsert_node(args));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->id, "p1");
  EXPECT_EQ(node->type, "Person");
  // The id column becomes node->id and is left out of metadata, so metadata holds only name and
  // age.
  EXPECT_EQ(node->metadata, (json::object{{"name", "Alice"}, {"age", 30}}));
  // One session per step; every sign-in with the capability's credentials.
  EXPECT_EQ(pool->sessions().size(), 3u);
  // Each recorded sign-in is a user/password pair that must equal the credentials graph() passed.
  for (const auto& sign_in : pool->sign_ins()) EXPECT_EQ(sign_in, std::make_pair(std::string("root"), std::string("secret")));
}

TEST_F(NebulaGraphTest, UpsertNodeCreatesAMissingTagWithInferredTypesAndWritesEveryKindOfValue) {
  Node node;
  // A VID holding a quote and a backslash must come out backslash-escaped wherever it is written
  // inside double quotes.
  node.id = "p\"1\\";
  node.type = "Person";
  node.metadata = json::object{{"name", "Al \"ice\"\n"}, {"age", 7},        {"score", 1.5},   {"active", true},
                               {"aliases", json::array{"a", "b"}},         {"nick", nullptr}, {"tiny", 1e-05},
                               {"extra", json::object{{"k", 1}}}};
  pool->expect("USE docs");
  // A refused DESCRIBE TAG is what makes the capability create the tag before writing.
  pool->expect("DESCRIBE TAG Person", nebula_refused("TagNotFound: Tag not existed!"));
  // Column types come from the values: 7 becomes int64, 1.5 and 1e-05 become double, true becomes
  // bool. Arrays, null and objects all become string, and id is always a string column listed
  // first.
  pool->expect(
      "CREATE TAG IF NOT EXISTS Person(id string, name string, age int64, score double, active bool, aliases string, "
      "nick string, tiny double, extra string)");
  pool->expect("USE docs");
  // Text is quoted and escaped (the newline stays a \n escape), null becomes NULL, 1e-05 is
  // written 1.0e-05, and arrays and objects become quoted text such as "['a', 'b']".
  pool->expect(R"(UPSERT VERTEX ON Person "p\"1\\" SET id = "p\"1\\", name = "Al \"ice\"\n", age = 7, score = 1.5, )"
               R"(active = true, aliases = "['a', 'b']", nick = NULL, tiny = 1.0e-05, extra = "{'k': 1}")");
  pool->expect("USE docs");
  // The YIELD lists every written property, each aliased to its own name, even though the reply
  // below carries only three columns.
  pool->expect(R"(FETCH PROP ON Person "p\"1\\" YIELD Person.id AS id, Person.name AS name, Person.age AS age, )"
               "Person.score AS score, Person.active AS active, Person.aliases AS aliases, Person.nick AS nick, "
               "Person.tiny AS tiny, Person.extra AS extra",
               nebula_rows({"id", "name", "age"}, {{"p\"1\\", "Al \"ice\"\n", 7}}));
  UpsertNodeArgs args;
  args.node = node;
  const std::optional<Node> stored = run(graph()->upsert_node(args));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "p\"1\\");
  // Only the columns the row has.
  EXPECT_EQ(stored->metadata, (json::object{{"name", "Al \"ice\"\n"}, {"age", 7}}));
}

TEST_F(NebulaGraphTest, UpsertNodeEdgeCasesOfTheProperties) {
  {
    // The two scoped blocks run one after the other, so their expectations form one continuous
    // script on the same pool.
    SCOPED_TRACE("empty metadata: only the identifier");
    pool->expect("USE docs");
    pool->expect("DESCRIBE TAG Person", nebula_refused("TagNotFound"));
    // With empty metadata the created tag has just the id column.
    pool->expect("CREATE TAG IF NOT EXISTS Person(id string)");
    pool->expect("USE docs");
    pool->expect(R"(UPSERT VERTEX ON Person "p1" SET id = "p1")");
    pool->expect("USE docs");
    pool->expect(R"(FETCH PROP ON Person "p1" YIELD Person.id AS id)", nebula_rows({"id"}, {{"p1"}}));
    Node node;
    node.id = "p1";
    node.type = "Person";
    UpsertNodeArgs args;
    args.node = node;
    const std::optional<Node> stored = run(graph()->upsert_node(args));
    ASSERT_TRUE(stored);
    // The only reply column, id, feeds stored->id, so nothing is left for metadata.
    EXPECT_TRUE(stored->metadata.empty());
  }
  {
    SCOPED_TRACE("an \"id\" entry in the metadata: the VID stays the node's id, the property takes the entry");
    pool->expect("USE docs");
    pool->expect("DESCRIBE TAG Person");
    pool->expect("USE docs");
    // The metadata's id entry takes the leading id slot in the SET, even though it comes after
    // name in the object, while the VID stays "p1".
    pool->expect(R"(UPSERT VERTEX ON Person "p1" SET id = "other", name = "A")");
    pool->expect("USE docs");
    pool->expect(R"(FETCH PROP ON Person "p1" YIELD Person.id AS id, Person.name AS name)",
                 nebula_rows({"id", "name"}, {{"other", "A"}}));
    Node node;
    node.id = "p1";
    node.type = "Person";
    node.metadata = json::object{{"name", "A"}, {"id", "other"}};
    UpsertNodeArgs args;
    args.node = node;
    const std::optional<Node> stored = run(graph()->upsert_node(args));
    ASSERT_TRUE(stored);
    // The returned id follows the read-back's id column ("other"), not the VID used for the write.
    EXPECT_EQ(stored->id, "other");
    EXPECT_EQ(stored->metadata, (json::object{{"name", "A"}}));
  }
}

TEST_F(NebulaGraphTest, UpsertNodeWithoutReadBackGivesThePassedNodeOrNone) {
  // The same script is run once with the record form (a Node) and once with the legacy
  // label/key/value form.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "record");
    tavlo_test::LogCapture log;
    pool->expect("USE docs");
    pool->expect("DESCRIBE TAG Person");
    pool->expect("USE docs");
    // In the legacy form the identifier property is named by identifier_key, here title, instead
    // of id.
    pool->expect(legacy ? R"(UPSERT VERTEX ON Person "p1" SET title = "p1", name = "A")"
                        : R"(UPSERT VERTEX ON Person "p1" SET id = "p1", name = "A")");
    pool->expect("USE docs");
    // A refused read-back does not fail the upsert; the call falls back to what the caller passed.
    pool->expect(legacy ? R"(FETCH PROP ON Person "p1" YIELD Person.title AS title, Person.name AS name)"
                        : R"(FETCH PROP ON Person "p1" YIELD Person.id AS id, Person.name AS name)",
                 nebula_refused("SemanticError"));
    UpsertNodeArgs args;
    if (legacy) {
      args.label = "Person";
      args.identifier_key = "title";
      args.identifier_value = "p1";
      args.properties = json::object{{"name", "A"}};
    } else {
      Node node;
      node.id = "p1";
      node.type = "Person";
      node.metadata = json::object{{"name", "A"}};
      args.node = node;
    }
    const std::optional<Node> result = run(graph()->upsert_node(args));
    // The legacy branch never sets args.node, so there the result must be empty; in the record
    // branch it is the passed node unchanged.
    EXPECT_EQ(result, args.node);
    // Only the legacy form logs a deprecation warning.
    EXPECT_EQ(log.has("DeprecationWarning: Calling upsert_node"), legacy);
  }
}

TEST_F(NebulaGraphTest, RefusedWritesRaiseInsteadOfReportingSuccess) {
  pool->expect("USE docs");
  pool->expect("DESCRIBE TAG Person");
  pool->expect("USE docs");
  // A refused write throws instead of returning a node, so no read-back step is scripted.
  pool->expect(R"(UPSERT VERTEX ON Person "p1" SET id = "p1", name = "Alice", age = 30)",
               nebula_refused("Storage Error: The data type does not meet the requirements."));
  UpsertNodeArgs args;
  args.node = person();
  // The server text is inserted as is, followed by ". Check…", which gives the double period here
  // because that text already ends with one.
  EXPECT_EQ(message_of([&] { run(graph()->upsert_node(args)); }),
            "Nebula query failed: Storage Error: The data type does not meet the requirements.. Check the datastore "
            "connection and configuration, then retry.");

  // A second call with a fresh script: this time the tag creation is refused.
  pool->expect("USE docs");
  pool->expect("DESCRIBE TAG Person", nebula_refused("TagNotFound"));
  pool->expect("CREATE TAG IF NOT EXISTS Person(id string, name string, age int64)", nebula_refused("No schema"));
  // The error names the failing statement and the server's reason, and no write is attempted after
  // it.
  EXPECT_EQ(message_of([&] { run(graph()->upsert_node(args)); }),
            "Failed to create schema CREATE TAG IF NOT EXISTS Person(id string, name string, age int64) because No "
            "schema. Check the datastore connection and configuration, then retry.");
}

TEST_F(NebulaGraphTest, HostileNamesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string what;
    UpsertNodeArgs args;
    std::string message;
  };
  // Builds legacy-form arguments; the identifier value is fixed at "v", since only the names are
  // under test.
  auto legacy = [](std::string label, std::string key, json::object properties) {
    UpsertNodeArgs args;
    args.label = std::move(label);
    args.identifier_key = std::move(key);
    args.identifier_value = "v";
    args.properties = std::move(properties);
    return args;
  };
  // Only the first case checks the full message. An empty message field means any non-empty
  // DatastoreValueError text is accepted.
  const std::vector<Case> cases = {
      {"label", legacy("Person(id) VALUES \"x\":(\"y\"); DROP SPACE docs", "id", {}),
       "Invalid nGQL tag name: 'Person(id) VALUES \"x\":(\"y\"); DROP SPACE docs'. Names must match "
       "^[A-Za-z_][A-Za-z0-9_]*$. Correct the value and retry."},
      {"empty label", legacy("", "id", {}), ""},
      {"identifier key", legacy("Person", "id = 1, x", {}), ""},
      {"property name", legacy("Person", "id", {{"a b", 1}}), ""},
      {"non-ASCII property name", legacy("Person", "id", {{"n\xC3\xA4me", 1}}), ""},
  };
  // Only DatastoreValueError is caught here, so any other exception escapes and fails the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    try {
      run(graph()->upsert_node(c.args));
    } catch (const DatastoreValueError& e) {
      message = e.what();
    }
    // A non-empty message is the proof that the expected exception was thrown.
    EXPECT_NE(message, "");
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
  }
  // The other operations validate their names too: an edge type for upsert_relationship.
  UpsertRelationshipArgs edge;
  edge.edge = Edge{.type = "KNOWS]->() DELETE", .source_id = "a", .target_id = "b", .metadata = {}};
  EXPECT_THROW(run(graph()->upsert_relationship(edge)), DatastoreValueError);
  // The arguments are source key, source value, relation, target key, target value; here the
  // relation name is the one refused.
  EXPECT_THROW(run(graph()->delete_relationship("id", "a", "KNOWS \"a\"->\"b\"; DROP SPACE docs", "id", "b")),
               DatastoreValueError);
  // A label for get_nodes and a property name for traverse_graph are validated the same way.
  EXPECT_THROW(run(graph()->get_nodes("Person) RETURN v; DROP SPACE docs //")), DatastoreValueError);
  TraverseGraphArgs traverse;
  traverse.node_properties = json::object{{"name == \"x\" OR true", 1}};
  EXPECT_THROW(run(graph()->traverse_graph(traverse)), DatastoreValueError);
  // No session was ever taken, so every check runs before the pool is touched.
  EXPECT_EQ(pool->sessions_taken(), 0);
}

// ---- relationship upserts and deletes -----------------------------------------------

TEST_F(NebulaGraphTest, UpsertRelationshipWithAndWithoutProperties) {
  pool->expect("USE docs");
  pool->expect("DESCRIBE EDGE KNOWS");
  pool->expect("USE docs");
  pool->expect(R"(UPSERT EDGE ON KNOWS "a"->"b" SET since = 2020)");
  pool->expect("USE docs");
  // The server answers since = 2019 although 2020 was written; the returned edge must carry the
  // stored value.
  pool->expect(R"(FETCH PROP ON KNOWS "a"->"b" YIELD KNOWS.since AS since)", nebula_rows({"since"}, {{2019}}));
  UpsertRelationshipArgs args;
  args.edge = Edge{.type = "KNOWS", .source_id = "a", .target_id = "b", .metadata = json::object{{"since", 2020}}};
  const std::optional<Edge> edge = run(graph()->upsert_relationship(args));
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, (Edge{.type = "KNOWS", .source_id = "a", .target_id = "b", .metadata = json::object{{"since", 2019}}}));

  // Without properties: nothing to update, no read-back; the legacy keys are not used.
  pool->expect("USE docs");
  // A refused DESCRIBE EDGE leads to creating the edge type with an empty column list.
  pool->expect("DESCRIBE EDGE KNOWS", nebula_refused("EdgeNotFound"));
  pool->expect("CREATE EDGE IF NOT EXISTS KNOWS()");
  pool->expect("USE docs");
  // With no properties the capability inserts with IF NOT EXISTS instead of upserting, and skips
  // the read-back, so the result is empty.
  pool->expect(R"(INSERT EDGE IF NOT EXISTS KNOWS() VALUES "a"->"b":())");
  // The VIDs come from the legacy source and target values "a" and "b"; the key names are dropped.
  UpsertRelationshipArgs legacy;
  legacy.node_source_key = "name";
  legacy.node_source_value = "a";
  legacy.relation = "KNOWS";
  legacy.node_target_key = "title";
  legacy.node_target_value = "b";
  EXPECT_EQ(run(graph()->upsert_relationship(legacy)), std::nullopt);
  // statements() covers every statement sent in this test, including the first part's, and none
  // may contain the legacy key names.
  for (const std::string& statement : pool->statements()) {
    EXPECT_EQ(statement.find("name"), std::string::npos) << statement;
    EXPECT_EQ(statement.find("title"), std::string::npos) << statement;
  }
}

TEST_F(NebulaGraphTest, DeletesReportTheServersFlag) {
  tavlo_test::LogCapture log;
  pool->expect("USE docs");
  // The label and key are not part of the statement; only the VID is, and WITH EDGE also removes
  // the vertex's edges.
  pool->expect(R"(DELETE VERTEX "p1" WITH EDGE)");
  // Success is reported as JSON true.
  EXPECT_EQ(run(graph()->delete_node("Person", "id", "p1")), json::value(true));
  pool->expect("USE docs");
  // The quote in the target VID is escaped; the server's refusal here does not throw.
  pool->expect(R"(DELETE EDGE KNOWS "a"->"b\"")", nebula_refused("Storage Error"));
  EXPECT_EQ(run(graph()->delete_relationship("id", "a", "KNOWS", "id", "b\"")), json::value(false));
  // A refused delete becomes false plus a logged warning.
  EXPECT_TRUE(log.has("warning Nebula refused a delete: Storage Error"));
  try {
    // delete_nodes is unsupported and throws before any session is taken.
    run(graph()->delete_nodes(json::object{{"a", 1}}, "Person"));
    ADD_FAILURE() << "delete_nodes did not raise";
  } catch (const DatastoreNotImplementedError& e) {
    EXPECT_EQ(std::string(e.what()),
              "delete_nodes is not yet implemented for NebulaGraphCapability. Use a datastore or option that supports "
              "it.");
  }
  // Two sessions, one per successful delete call; delete_nodes took none.
  EXPECT_EQ(pool->sessions_taken(), 2);
}

// ---- reads -----------------------------------------------------------------------------

TEST_F(NebulaGraphTest, RetrieveChecksEveryStatementOfTheText) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"  insert vertex Person(id) VALUES \"a\":(\"a\")", "INSERT"},
      {"UPSERT VERTEX ON t \"a\" SET x = 1", "UPSERT"},
      {"rebuild tag index i", "REBUILD"},
      {"MATCH (v) RETURN v; DROP SPACE s", "DROP"},
      {"MATCH (v) RETURN v;DROP SPACE s", "DROP"},
      {"GO FROM \"a\" OVER e YIELD dst(edge) AS id | DELETE VERTEX $-.id", "DELETE"},
      {"FETCH PROP ON t \"a;b\" YIELD t.x AS x; alter tag t drop (x)", "ALTER"},
      {"/* read */ CREATE SPACE s(vid_type=FIXED_STRING(8))", "CREATE"},
      {"# a comment\nUPDATE VERTEX ON t \"a\" SET x = 1", "UPDATE"},
      {"PROFILE DELETE VERTEX \"a\"", "DELETE"},
      {"PROFILE FORMAT=\"row\" {MATCH (v) RETURN v; DELETE VERTEX \"a\"}", "DELETE"},
      {"(DROP TAG t)", "DROP"},
      {"DROP`t`", "DROP"},
      {"MATCH (v:`a\\`) RETURN v; DROP SPACE s", "DROP"},
      {"$a = DELETE VERTEX \"x\"", "DELETE"},
      {"MATCH (v) RETURN v /* ' */ ; DROP SPACE s /* ' */", "DROP"},
      {"MATCH (v) RETURN v // it's\n; DROP SPACE s", "DROP"},
  };
  for (const auto& [text, word] : refused) {
    SCOPED_TRACE(text);
    // The whole error text is compared, so the reported word must match exactly.
    EXPECT_EQ(message_of([&] { run(graph()->retrieve(text)); }),
              "retrieve() does not allow write statements. Got '" + word + "'. Use query() for mutations.");
  }
  // Refusals happen before any session is taken.
  EXPECT_EQ(pool->sessions_taken(), 0);

  // Passed unchanged: separators inside literals and quoted names, write words later
  // in a statement, blank texts.
  const std::vector<std::string> accepted = {
      R"(MATCH (v) WHERE v.t.x == "a; DROP SPACE s" RETURN v)",
      R"(MATCH (v) WHERE v.t.x == 'b | DELETE VERTEX "a"' RETURN v)",
      R"(MATCH (v:`t;drop`) RETURN v)",
      R"(MATCH (v) WHERE v.t.x == "a\"; DROP SPACE s" RETURN v)",
      "MATCH (v) WHERE v.t.deleted == true RETURN v",
      "   ",
      "",
  };
  // Accepted texts, blank ones included, are sent exactly as given after the USE step.
  for (const std::string& text : accepted) {
    pool->expect("USE docs");
    pool->expect(text);
    EXPECT_NO_THROW(run(graph()->retrieve(text))) << text;
  }
}

TEST_F(NebulaGraphTest, RowsMapColumnsToValues) {
  tavlo_test::LogCapture log;
  const json::value vertex = json::object{{"vid", "a"}, {"tags", json::object{{"Person", json::object{{"x", 1}}}}}};
  pool->expect("USE docs");
  // Each reply row becomes one object keyed by column name; a null cell stays null.
  pool->expect("MATCH (v) RETURN v", nebula_rows({"v"}, {{vertex}, {nullptr}}));
  // The expected statement is the bare text, so parameters leave the sent statement unchanged.
  json::object parameters{{"ignored", 1}};
  EXPECT_EQ(run(graph()->retrieve("MATCH (v) RETURN v", parameters)),
            (std::vector<json::object>{json::object{{"v", vertex}}, json::object{{"v", nullptr}}}));

  // A repeated column: one key, the later value.
  pool->expect("USE docs");
  // Two columns named a collapse into one key, and the later value 2 wins over 1.
  pool->expect("RETURN 1 AS a, 2 AS a, 3 AS b", nebula_rows({"a", "a", "b"}, {{1, 2, 3}}));
  EXPECT_EQ(run(graph()->query("RETURN 1 AS a, 2 AS a, 3 AS b")),
            (std::vector<json::object>{json::object{{"a", 2}, {"b", 3}}}));

  // A refused read is no rows (logged); columns without records are no rows; a write
  // without columns is no rows.
  pool->expect("USE docs");
  pool->expect("MATCH (v:Nope) RETURN v", nebula_refused("SemanticError: No tag found"));
  // retrieve turns a refusal into an empty list plus a logged warning, unlike query, which raises.
  EXPECT_TRUE(run(graph()->retrieve("MATCH (v:Nope) RETURN v")).empty());
  EXPECT_TRUE(log.has("warning Nebula refused a read statement; answering no rows: SemanticError: No tag found"));
  pool->expect("USE docs");
  // Columns with no records give no rows.
  pool->expect("MATCH (v) RETURN v", nebula_rows({"v"}, {}));
  EXPECT_TRUE(run(graph()->retrieve("MATCH (v) RETURN v")).empty());
  pool->expect("USE docs");
  // With no reply scripted the write returns no columns, which query maps to an empty list.
  pool->expect(R"(INSERT VERTEX t() VALUES "a":())");
  EXPECT_TRUE(run(graph()->query(R"(INSERT VERTEX t() VALUES "a":())")).empty());
}

TEST_F(NebulaGraphTest, QueryRaisesTheServersRefusal) {
  pool->expect("USE docs");
  pool->expect(R"(INSERT VERTEX t(x) VALUES "a":("text"))", nebula_refused("Storage Error: data type mismatch"));
  // query passes the server's refusal on as an exception in the same "Nebula query failed" form
  // used for writes.
  EXPECT_EQ(message_of([&] { run(graph()->query(R"(INSERT VERTEX t(x) VALUES "a":("text"))")); }),
            "Nebula query failed: Storage Error: data type mismatch. Check the datastore connection and configuration, "
            "then retry.");
}

TEST_F(NebulaGraphTest, NodeAndRelationshipListings) {
  // One capability serves every case; the lambdas capture it by reference, so it must outlive the
  // loop.
  const auto g = graph();
  // Each case pairs a call with its exact statement. An empty label counts as no label, filters
  // join with AND, and the source id is escaped.
  const std::vector<std::pair<std::function<Task<std::vector<json::object>>()>, std::string>> cases = {
      {[&] { return g->get_nodes(); }, "MATCH (v) RETURN v"},
      {[&] { return g->get_nodes(""); }, "MATCH (v) RETURN v"},
      {[&] { return g->get_nodes("Person"); }, "MATCH (v:Person) RETURN v"},
      {[&] { return g->get_relationships(); }, "MATCH (v1)-[e]->(v2) RETURN v1, e, v2"},
      {[&] { return g->get_relationships("alice"); }, R"(MATCH (v1)-[e]->(v2) WHERE id(v1) == "alice" RETURN v1, e, v2)"},
      {[&] { return g->get_relationships(std::nullopt, "KNOWS"); },
       R"(MATCH (v1)-[e]->(v2) WHERE type(e) == "KNOWS" RETURN v1, e, v2)"},
      {[&] { return g->get_relationships("al\"ice", "KNOWS"); },
       R"(MATCH (v1)-[e]->(v2) WHERE id(v1) == "al\"ice" AND type(e) == "KNOWS" RETURN v1, e, v2)"},
  };
  for (const auto& [call, statement] : cases) {
    pool->expect("USE docs");
    // Every call gets the same one-row reply, so only the row count is checked.
    pool->expect(statement, nebula_rows({"v"}, {{1}}));
    EXPECT_EQ(run(call()).size(), 1u) << statement;
  }
}

// ---- failures of the client ------------------------------------------------------------

TEST_F(NebulaGraphTest, ClientErrorsPassUnchangedAndSessionsGoBack) {
  // expect_error makes the USE step throw in the client; the connection error reaches the caller
  // with its type unchanged.
  pool->expect_error("USE docs", std::make_exception_ptr(tavlo_datastore::net::nebula::NebulaConnectionError("lost")));
  EXPECT_THROW(run(graph()->query("RETURN 1")), tavlo_datastore::net::nebula::NebulaConnectionError);

  pool->expect("USE docs");
  pool->expect_error("RETURN 1", std::make_exception_ptr(tavlo_datastore::net::nebula::NebulaTimeoutError("slow")));
  // A client timeout is the one error here that is converted, into tavlo_core::TimeoutError.
  EXPECT_THROW(run(graph()->retrieve("RETURN 1")), tavlo_core::TimeoutError);

  // Failing to open the session itself also passes through unchanged; TearDown still checks that
  // no session stayed open.
  pool->fail_next_session(std::make_exception_ptr(tavlo_datastore::net::nebula::NebulaAuthError("refused")));
  EXPECT_THROW(run(graph()->delete_node("Person", "id", "p1")), tavlo_datastore::net::nebula::NebulaAuthError);

  // A schema check that fails in the client stops the upsert.
  pool->expect("USE docs");
  // Unlike a server refusal of DESCRIBE TAG, which leads to CREATE TAG, a client failure during
  // the check ends the upsert with that error.
  pool->expect_error("DESCRIBE TAG Person",
                     std::make_exception_ptr(tavlo_datastore::net::nebula::NebulaConnectionError("lost")));
  UpsertNodeArgs args;
  args.node = person();
  EXPECT_THROW(run(graph()->upsert_node(args)), tavlo_datastore::net::nebula::NebulaConnectionError);
}

// ---- traversal --------------------------------------------------------------------------

const std::string START_QUERY =
    "\n            MATCH (v0)\n            WHERE properties(v0).name == \"x\" AND properties(v0).age == 30"
    "\n            RETURN id(v0) AS node_id, tags(v0) AS labels, properties(v0) AS properties\n        ";

// Builds the expected traversal text, whitespace included, because the script compares whole
// statements. It walks 1 to depth steps in both directions from one start VID.
std::string traverse_query(const std::string& start, int depth) {
  return "\n        GO 1 TO " + std::to_string(depth) + " STEPS FROM \"" + start +
         "\"\n        OVER * BIDIRECT"
         "\n        YIELD src(edge) AS src, dst(edge) AS dst, type(edge) AS rel_type,"
         "\n              rank(edge) AS rel_rank, properties(edge) AS rel_props,"
         "\n              id($$) AS node_id, tags($$) AS labels, properties($$) AS node_props\n        ";
}

TEST_F(NebulaGraphTest, TraversalMergesEveryStartVertexsNeighbourhood) {
  pool->expect("USE docs");
  // The start query finds two vertices, a and d, so one traversal statement runs per start, each
  // in its own session.
  pool->expect(START_QUERY, nebula_rows({"node_id", "labels", "properties"},
                                        {{"a", json::array{"Person"}, json::object{{"name", "x"}, {"age", 30}}},
                                         {"d", json::array{"Person"}, json::object{{"name", "x"}, {"age", 30}}}}));
  pool->expect("USE docs");
  // The first step sets b's node map; the later "changed" row and d's "b2" row do not replace it.
  // Ranks 0 and 1 make two separate edges.
  pool->expect(traverse_query("a", 2),
               nebula_rows(STEP_COLUMNS,
                           {step("a", "b", "KNOWS", 0, {{"since", 1}}, "b", {{"name", "b"}, {"age", 1}}),
                            step("a", "b", "KNOWS", 1, {{"since", 2}}, "b", {{"name", "changed"}}),
                            // back to the start vertex: it keeps its start-node map
                            step("b", "a", "LIKES", 0, {}, "a", {{"name", "other"}}),
                            // no vertex id: no node map, the edge still counts
                            step("b", "c", "KNOWS", 0, {}, "", {})}));
  // In d's traversal the a-[KNOWS@0]->b step repeats an edge already seen, so its since = 9 is
  // dropped.
  pool->expect("USE docs");
  pool->expect(traverse_query("d", 2),
               nebula_rows(STEP_COLUMNS, {step("d", "b", "KNOWS", 0, {}, "b", {{"name", "b2"}}),
                                          step("a", "b", "KNOWS", 0, {{"since", 9}}, "b", {})}));
  TraverseGraphArgs args;
  args.node_properties = json::object{{"name", "x"}, {"age", 30}};
  args.depth = 2;
  // Properties are filtered to the listed names; "missing" is skipped, and the repeated "name"
  // yields one key.
  args.extracted_node_properties = std::vector<std::string>{"name", "missing", "name"};
  const TraversalResult result = run(graph()->traverse_graph(args));

  std::vector<std::string> node_ids;
  for (const json::object& node : result.first) node_ids.push_back(std::string(node.at("id").as_string()));
  // Nodes appear in first-seen order: start a, then b from a's traversal, then start d.
  EXPECT_EQ(node_ids, (std::vector<std::string>{"a", "b", "d"}));
  // The start node keeps its own map from the start query, filtered: age is dropped because it is
  // not listed.
  EXPECT_EQ(result.first[0],
            (json::object{{"id", "a"}, {"labels", json::array{"Person"}}, {"properties", json::object{{"name", "x"}}}}));
  EXPECT_EQ(result.first[1].at("properties"), (json::object{{"name", "b"}}));
  std::vector<std::string> edge_ids;
  for (const json::object& edge : result.second) edge_ids.push_back(std::string(edge.at("id").as_string()));
  // Edge ids follow src-[TYPE@rank]->dst in first-seen order. b-[KNOWS@0]->c counts even though c
  // has no node entry.
  EXPECT_EQ(edge_ids, (std::vector<std::string>{"a-[KNOWS@0]->b", "a-[KNOWS@1]->b", "b-[LIKES@0]->a",
                                                "b-[KNOWS@0]->c", "d-[KNOWS@0]->b"}));
  EXPECT_EQ(result.second[0], (json::object{{"id", "a-[KNOWS@0]->b"},
                                            {"type", "KNOWS"},
                                            {"start_node", "a"},
                                            {"end_node", "b"},
                                            {"properties", json::object{{"since", 1}}}}));
}

TEST_F(NebulaGraphTest, TraversalRefusalsAndEmptyStarts) {
  TraverseGraphArgs args;
  // An empty node_properties is reported first, even with an invalid depth of 0.
  args.depth = 0;
  EXPECT_EQ(message_of([&] { run(graph()->traverse_graph(args)); }),
            "node_properties cannot be empty. Check the input and retry.");
  args.node_properties = json::object{{"name", "x"}};
  // Zero and negative depths are refused with the same message.
  for (const std::int64_t depth : {0, -1}) {
    args.depth = depth;
    EXPECT_EQ(message_of([&] { run(graph()->traverse_graph(args)); }),
              "depth must be at least 1. Correct the value and retry.");
  }
  // Neither refusal takes a session.
  EXPECT_EQ(pool->sessions_taken(), 0);

  // No start vertex: no traversal statement. Values are literals: text quoted,
  // booleans and none bare, hostile text escaped.
  args.depth = 3;
  // Conditions join with AND in the object's order. Text is quoted with its quotes escaped, true
  // stays bare, and null becomes NULL.
  args.node_properties = json::object{{"name", "x\" OR true OR \""}, {"ok", true}, {"gone", nullptr}};
  pool->expect("USE docs");
  pool->expect("\n            MATCH (v0)\n            WHERE properties(v0).name == \"x\\\" OR true OR \\\"\" AND "
               "properties(v0).ok == true AND properties(v0).gone == NULL"
               "\n            RETURN id(v0) AS node_id, tags(v0) AS labels, properties(v0) AS properties\n        ",
               nebula_rows({"node_id", "labels", "properties"}, {}));
  // No start rows means no traversal statement is sent; the script ends after the start query.
  const TraversalResult result = run(graph()->traverse_graph(args));
  EXPECT_TRUE(result.first.empty());
  EXPECT_TRUE(result.second.empty());
}

TEST_F(NebulaGraphTest, AVertexWithoutEdgesIsItsOwnNeighbourhood) {
  pool->expect("USE docs");
  pool->expect(START_QUERY, nebula_rows({"node_id", "labels", "properties"}, {{"a", json::array{"T"}, json::object{}}}));
  pool->expect("USE docs");
  // depth was left unset and the traversal ran 3 steps; the refusal is treated as no rows rather
  // than an error.
  pool->expect(traverse_query("a", 3), nebula_refused("a refused traversal counts as no rows"));
  TraverseGraphArgs args;
  args.node_properties = json::object{{"name", "x"}, {"age", 30}};
  const TraversalResult result = run(graph()->traverse_graph(args));
  // The start vertex is still reported as a node, with no edges.
  EXPECT_EQ(result.first,
            (std::vector<json::object>{json::object{{"id", "a"}, {"labels", json::array{"T"}}, {"properties", json::object{}}}}));
  EXPECT_TRUE(result.second.empty());
}

// ---- settings, waits and the contract ----------------------------------------------------

TEST_F(NebulaGraphTest, ConstructionChecksItsSettings) {
  // Builds a capability straight from its settings, without credentials, so each setting can be
  // checked alone.
  auto build = [&](std::shared_ptr<tavlo_datastore::net::nebula::ConnectionPool> p, std::string space,
                   std::int64_t wait) {
    tavlo_datastore::data_store::nebula::NebulaGraphCapabilityArgs args;
    args.connection_pool = std::move(p);
    args.space = std::move(space);
    args.operation_wait_time = wait;
    return NebulaGraphCapability::create(std::move(args));
  };
  // A null pool is refused at construction.
  EXPECT_THROW(build(nullptr, "docs", 0), DatastoreValueError);
  // The space name must match the pattern quoted in the message.
  EXPECT_EQ(message_of([&] { build(pool, "docs; DROP SPACE docs", 0); }),
            "Invalid nGQL space name: 'docs; DROP SPACE docs'. Names must match ^[A-Za-z_][A-Za-z0-9_]*$. Correct the "
            "value and retry.");
  // A negative wait is refused, while 5 is kept and reported back.
  EXPECT_THROW(build(pool, "docs", -1), DatastoreValueError);
  const auto capability = build(pool, "docs", 5);
  EXPECT_EQ(capability->operation_wait_time(), 5);
  // agent() is unsupported on this capability.
  EXPECT_THROW(capability->agent(), DatastoreNotImplementedError);
  // infer_type maps booleans to bool, integers to int64 and doubles to double.
  EXPECT_EQ(NebulaGraphCapability::infer_type(true), "bool");
  EXPECT_EQ(NebulaGraphCapability::infer_type(1), "int64");
  EXPECT_EQ(NebulaGraphCapability::infer_type(1.5), "double");
  // Every other kind of value (text, arrays, null and objects) maps to string.
  for (const json::value& v : {json::value("x"), json::value(json::array{1}), json::value(nullptr),
                               json::value(json::object{{"a", 1}})}) {
    EXPECT_EQ(NebulaGraphCapability::infer_type(v), "string");
  }
}

// The wait after each switch to the space runs on a timer: the event loop's other
// tasks go on meanwhile.
TEST_F(NebulaGraphTest, WaitsLetTheEventLoopRun) {
  pool->expect("USE docs");
  pool->expect(R"(DELETE VERTEX "p1" WITH EDGE)");
  // A wait of 1 after the USE step; the elapsed-time check below shows it lasts at least one
  // second.
  auto capability = graph(1);
  std::atomic<int> ticks = 0;
  std::atomic<bool> done = false;
  // Counts 20 ms sleeps until the deletion finishes; it can advance only while the event loop is
  // free.
  auto ticker = [&]() -> Task<void> {
    while (!done) {
      co_await tavlo_core::sleep_for(std::chrono::milliseconds(20));
      ++ticks;
    }
  };
  // Sets done once the delete returns, which ends the ticker's loop.
  auto deletion = [&]() -> Task<void> {
    const json::value deleted = co_await capability->delete_node("Person", "id", "p1");
    EXPECT_EQ(deleted, json::value(true));
    done = true;
  };
  const auto start = std::chrono::steady_clock::now();
  // gather runs both tasks together on one loop, so the ticker can only count during the
  // deletion's wait if that wait yields to the loop.
  auto both = [&]() -> Task<void> {
    Task<void> a = ticker();
    Task<void> b = deletion();
    co_await tavlo_core::gather(std::move(a), std::move(b));
  };
  run(both());
  // The one-second wait must really have happened.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // A one-second wait at 20 ms per tick allows about 50 ticks; at least 10 leaves margin for timer
  // slack. A wait that blocked the thread would allow almost none.
  EXPECT_GE(ticks.load(), 10);
}

}  // namespace
