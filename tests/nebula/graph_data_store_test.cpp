// The older NebulaGraph graph store against the recording session stand-in: the
// statements of every operation as golden tables (each in a session of its own, USE
// first), what the replies become, rejected writes, hostile names and values, the
// traversal's bookkeeping, the waits and a cancelled wait; and one round over the
// Thrift client against the in-process server of the same IDL.

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "nebula/thrift_server.hpp"
#include "nebula/traversal_rows.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/nebula_stand_in.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store.hpp"

namespace {

namespace json = boost::json;
namespace nebula = tavlo_datastore::net::nebula;
using namespace tavlo_datastore::graph_data_store;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_test::nebula_ok;
using tavlo_test::nebula_refused;
using tavlo_test::nebula_rows;
using tavlo_test::NebulaStandIn;
using tavlo_test::Sessions;
using tavlo_test::step;
using tavlo_test::STEP_COLUMNS;

using Store = std::shared_ptr<NebulaGraphDataStore>;

using tavlo_test::error_text;

// Turns an optional node into JSON so upsert answers can be compared as one value type. An empty
// optional becomes JSON null, which is how the cases below write "no record answered".
json::value as_json(const std::optional<Node>& node) { return node ? json::value(node->to_json()) : json::value(); }
json::value as_json(const std::optional<Edge>& edge) { return edge ? json::value(edge->to_json()) : json::value(); }

// The upserts' answers as JSON (null for none).
Task<json::value> upsert(Store s, UpsertNodeArgs args) { co_return as_json(co_await s->upsert_node(std::move(args))); }
// Awaits upsert_relationship and converts its answer the same way as the node overload. This lets
// UpsertCase hold a single call type for both kinds of upsert.
Task<json::value> upsert(Store s, UpsertRelationshipArgs args) {
  co_return as_json(co_await s->upsert_relationship(std::move(args)));
}
// Builds record-form arguments with only .node set. The legacy label, key and value fields stay at
// their defaults, so the store takes the record path.
UpsertNodeArgs by_record(Node node) { return UpsertNodeArgs{.node = std::move(node)}; }
UpsertRelationshipArgs by_record(Edge edge) { return UpsertRelationshipArgs{.edge = std::move(edge)}; }

// The node reused by most cases. Its metadata order, name then age, is the column order the
// expected statements use after the leading id column: "(id, name, age)".
Node alice() { return Node{.id = "alice-id", .type = "Person", .metadata = {{"name", "Alice"}, {"age", 30}}}; }
// The default metadata gives one column, since = 2020. Passing {} gives an edge without
// properties, which the cases use to reach INSERT EDGE with no column list.
Edge knows(json::object metadata = {{"since", 2020}}) {
  return Edge{.type = "KNOWS", .source_id = "alice-id", .target_id = "bob-id", .metadata = std::move(metadata)};
}

// One statement of a script: sent in a session of its own after "USE social", unless
// it follows the step before in its session (a schema's CREATE after DESCRIBE).
struct Step {
  std::string statement;
  // The reply scripted for the statement. It defaults to a success without rows, which is all a
  // DESCRIBE or INSERT step needs.
  nebula::ResultSet reply = nebula_ok();
  // When true, the statement is queued into the previous step's session without a USE of its own.
  // script() then appends to sessions.back(), so a first step must leave this false.
  bool same_session = false;
};

class NebulaGraphStoreTest : public ::testing::Test {
 protected:
  // Passes wait as operation_wait_time. The fixture's 0 makes statements go out without waiting;
  // the construction test shows the store's own default of 5 when the field is left out.
  Store store(std::int64_t wait = 0) {
    return NebulaGraphDataStore::create(
        {.url = "graph.local", .port = 9669, .user = "root", .password = "secret", .space = "social",
         .operation_wait_time = wait},
        pool);
  }
  // Scripts the steps and gives the sessions they make.
  Sessions script(const std::vector<Step>& steps) {
    // Each inner vector is one session's statements in send order, starting with its USE. The
    // upsert test compares this layout with pool->sessions().
    Sessions sessions;
    for (const Step& step : steps) {
      // A step that opens a session first registers "USE social" with the pool and starts a new
      // expected session list.
      if (!step.same_session) {
        pool->expect("USE social");
        sessions.push_back({"USE social"});
      }
      // Expectations are queued in step order. pool->verify() later requires every one of them to
      // have been consumed.
      pool->expect(step.statement, step.reply);
      sessions.back().push_back(step.statement);
    }
    return sessions;
  }
  // Every session went back and the whole script was sent.
  void TearDown() override {
    // Fails the test if any scripted statement was never sent.
    pool->verify();
    // Every session the store took must have been released, on error paths as well as on success.
    EXPECT_EQ(pool->open_sessions(), 0);
  }

  // gtest builds a new fixture per test. UpsertStatementsAndResults also replaces this pointer per
  // case, so each case starts with empty logs.
  std::shared_ptr<NebulaStandIn> pool = std::make_shared<NebulaStandIn>();
};

// ---- construction -----------------------------------------------------------------------

TEST_F(NebulaGraphStoreTest, ConstructionInitialisesAPoolOfTenAndChecksTheSpace) {
  // Neither operation_wait_time nor a pool size is given, so the asserts below read the store's
  // defaults: a pool of ten and a wait of 5.
  const Store made = NebulaGraphDataStore::create(
      {.url = "graph.local", .port = 9669, .user = "root", .password = "secret", .space = "social"}, pool);
  // Exactly one init call on the pool is expected during creation, with the URL and port as the
  // only address.
  ASSERT_EQ(pool->inits().size(), 1u);
  EXPECT_EQ(pool->inits()[0].addresses, (std::vector<nebula::HostAddress>{{"graph.local", 9669}}));
  EXPECT_EQ(pool->inits()[0].config.max_connection_pool_size, 10);
  EXPECT_EQ(made->connection_pool(), pool);
  EXPECT_EQ(made->space(), "social");
  EXPECT_EQ(made->user(), "root");
  EXPECT_EQ(made->password(), "secret");
  EXPECT_EQ(made->operation_wait_time(), 5);
  // Creating the store takes no session. Checking the space here means checking its name, not
  // sending a USE.
  EXPECT_EQ(pool->sessions_taken(), 0);

  // The space is written bare into every USE: a name that could carry a second
  // statement is refused, before any pool is made.
  EXPECT_EQ(error_text([] {
              // No pool is passed. The name check throws before one would be made, so nothing
              // tries to reach this address.
              NebulaGraphDataStore::create({.url = "127.0.0.1", .port = 1, .space = "social; DROP SPACE social"});
            }),
            "Invalid nGQL space name: 'social; DROP SPACE social'. Names must match ^[A-Za-z_][A-Za-z0-9_]*$. "
            "Correct the value and retry.");
  auto other = std::make_shared<NebulaStandIn>();
  EXPECT_THROW(NebulaGraphDataStore::create({.space = "a b"}, other), DatastoreValueError);
  // The name "a b" fails the pattern, and init is never called on the supplied pool.
  EXPECT_TRUE(other->inits().empty());
  // A null pool with a valid name is refused with a value error as well.
  EXPECT_THROW(NebulaGraphDataStore::create({.space = "social"}, nullptr), DatastoreValueError);

  // What init answers is not looked at; what it raises passes unchanged.
  other->answer_init(false);
  // An init that answers false still yields a store; the answer is not checked.
  EXPECT_NO_THROW(NebulaGraphDataStore::create({.space = "social"}, other));
  auto unreachable = std::make_shared<NebulaStandIn>();
  unreachable->fail_init(std::make_exception_ptr(nebula::NebulaConnectionError("no route")));
  EXPECT_THROW(NebulaGraphDataStore::create({.space = "social"}, unreachable), nebula::NebulaConnectionError);
}

// ---- upserts ------------------------------------------------------------------------------

struct UpsertCase {
  // Shown through SCOPED_TRACE so a failure names its case.
  std::string name;
  bool legacy;  // the legacy texts alone: one deprecation warning
  // Runs the upsert on the store built for the case and returns its answer as JSON.
  std::function<Task<json::value>(Store)> call;
  // The scripted statements and replies. With same_session unset, each step gets its own session
  // after USE social.
  std::vector<Step> steps;
  // JSON null stands for an upsert answering no record.
  json::value expected;
};

// The FETCH reply columns matching alice()'s id, name and age, reused by the node cases.
const std::vector<std::string> NODE_COLUMNS = {"id", "name", "age"};

// Every case is a schema probe (DESCRIBE), an insert and, usually, a read-back (FETCH). A refused
// DESCRIBE leads to a CREATE in the same session. In the first case the reply holds two rows, and
// only the first becomes the answer.
std::vector<UpsertCase> upsert_cases() {
  return {
      {"a Node: the insert and the read-back, the stored node back", false,
       [](Store s) { return upsert(s, by_record(alice())); },
       {{"DESCRIBE TAG Person"},
        {R"(INSERT VERTEX IF NOT EXISTS Person(id, name, age) VALUES "alice-id":("alice-id", "Alice", 30))"},
        {R"(FETCH PROP ON Person "alice-id" YIELD Person.id AS id, Person.name AS name, Person.age AS age)",
         nebula_rows(NODE_COLUMNS, {{"alice-id", "Alice", 30}, {"ignored", "second", 1}})}},
       Node{.id = "alice-id", .type = "Person", .metadata = {{"name", "Alice"}, {"age", 30}}}.to_json()},
      {"an existing vertex is kept: the stored values come back", false,
       [](Store s) { return upsert(s, by_record(alice())); },
       {{"DESCRIBE TAG Person"},
        {R"(INSERT VERTEX IF NOT EXISTS Person(id, name, age) VALUES "alice-id":("alice-id", "Alice", 30))"},
        {R"(FETCH PROP ON Person "alice-id" YIELD Person.id AS id, Person.name AS name, Person.age AS age)",
         nebula_rows(NODE_COLUMNS, {{"alice-id", "Alicia", 41}})}},
       Node{.id = "alice-id", .type = "Person", .metadata = {{"name", "Alicia"}, {"age", 41}}}.to_json()},
      {"empty metadata: the id column alone", false,
       [](Store s) { return upsert(s, by_record(Node{.id = "p1", .type = "Person", .metadata = {}})); },
       {{"DESCRIBE TAG Person", nebula_refused("TagNotFound: Tag not existed!")},
        {"CREATE TAG IF NOT EXISTS Person(id string)", nebula_ok(), true},
        {R"(INSERT VERTEX IF NOT EXISTS Person(id) VALUES "p1":("p1"))"},
        {R"(FETCH PROP ON Person "p1" YIELD Person.id AS id)", nebula_rows({"id"}, {{"p1"}})}},
       Node{.id = "p1", .type = "Person", .metadata = {}}.to_json()},
      {"legacy texts: the key names the column, the value is the VID", true,
       [](Store s) {
         // Legacy form: identifier_key names the column and identifier_value is both the VID and
         // that column's value. The properties supply the remaining columns, and no id column is
         // added.
         UpsertNodeArgs legacy{.label = "Person", .identifier_key = "name", .identifier_value = "Alice",
                               .properties = json::object{{"age", 30}}};
         return upsert(s, std::move(legacy));
       },
       {{"DESCRIBE TAG Person"},
        {R"(INSERT VERTEX IF NOT EXISTS Person(name, age) VALUES "Alice":("Alice", 30))"},
        {R"(FETCH PROP ON Person "Alice" YIELD Person.name AS name, Person.age AS age)",
         nebula_rows({"name", "age"}, {{"Alice", 30}})}},
       Node{.id = "Alice", .type = "Person", .metadata = {{"age", 30}}}.to_json()},
      {"a record wins over legacy texts", false,
       [](Store s) {
         // Both forms are given. The expected statements use the record's Person and p1, so the
         // legacy label Other and key k are ignored, and no deprecation warning is expected.
         UpsertNodeArgs both{.label = "Other", .identifier_key = "k", .identifier_value = "v",
                             .node = Node{.id = "p1", .type = "Person", .metadata = {}}};
         return upsert(s, std::move(both));
       },
       {{"DESCRIBE TAG Person"},
        {R"(INSERT VERTEX IF NOT EXISTS Person(id) VALUES "p1":("p1"))"},
        {R"(FETCH PROP ON Person "p1" YIELD Person.id AS id)", nebula_rows({"id"}, {{"p1"}})}},
       Node{.id = "p1", .type = "Person", .metadata = {}}.to_json()},
      {"an id property: its value in the column, the node's id as VID, the stored column as id", false,
       [](Store s) {
         // An "id" in metadata fills the id column with "own" while "p1" stays the VID. The answer
         // takes its id from the fetched id column and leaves id out of its metadata.
         return upsert(s, by_record(Node{.id = "p1", .type = "Person", .metadata = {{"name", "A"}, {"id", "own"}}}));
       },
       {{"DESCRIBE TAG Person"},
        {R"(INSERT VERTEX IF NOT EXISTS Person(id, name) VALUES "p1":("own", "A"))"},
        {R"(FETCH PROP ON Person "p1" YIELD Person.id AS id, Person.name AS name)",
         nebula_rows({"id", "name"}, {{"own", "A"}})}},
       Node{.id = "own", .type = "Person", .metadata = {{"name", "A"}}}.to_json()},
      {"a row without the id column: the given id; only the columns the row holds", false,
       [](Store s) { return upsert(s, by_record(alice())); },
       {{"DESCRIBE TAG Person"},
        {R"(INSERT VERTEX IF NOT EXISTS Person(id, name, age) VALUES "alice-id":("alice-id", "Alice", 30))"},
        {R"(FETCH PROP ON Person "alice-id" YIELD Person.id AS id, Person.name AS name, Person.age AS age)",
         nebula_rows({"age"}, {{30}})}},
       Node{.id = "alice-id", .type = "Person", .metadata = {{"age", 30}}}.to_json()},
      {"no row read back: the passed node", false,
       [](Store s) { return upsert(s, by_record(alice())); },
       {{"DESCRIBE TAG Person"},
        {R"(INSERT VERTEX IF NOT EXISTS Person(id, name, age) VALUES "alice-id":("alice-id", "Alice", 30))"},
        {R"(FETCH PROP ON Person "alice-id" YIELD Person.id AS id, Person.name AS name, Person.age AS age)",
         nebula_refused("read-back refused")}},
       alice().to_json()},
      {"no row read back in the legacy form: none", true,
       [](Store s) {
         // The key "id" with no properties reduces the columns to id alone. The empty FETCH reply
         // makes the legacy form answer null, whereas the record form falls back to the passed
         // node.
         UpsertNodeArgs legacy{.label = "Person", .identifier_key = "id", .identifier_value = "7"};
         return upsert(s, std::move(legacy));
       },
       {{"DESCRIBE TAG Person"},
        {R"(INSERT VERTEX IF NOT EXISTS Person(id) VALUES "7":("7"))"},
        {R"(FETCH PROP ON Person "7" YIELD Person.id AS id)", nebula_rows({"id"}, {})}},
       json::value()},
      {"an Edge: the insert and the read-back", false,
       [](Store s) { return upsert(s, by_record(knows())); },
       {{"DESCRIBE EDGE KNOWS"},
        {R"(INSERT EDGE IF NOT EXISTS KNOWS(since) VALUES "alice-id"->"bob-id":(2020))"},
        {R"(FETCH PROP ON KNOWS "alice-id"->"bob-id" YIELD KNOWS.since AS since)",
         nebula_rows({"since"}, {{2019}})}},
       knows({{"since", 2019}}).to_json()},
      {"an Edge without metadata: no column list, an empty value list, no read-back", false,
       [](Store s) { return upsert(s, by_record(knows({}))); },
       {{"DESCRIBE EDGE KNOWS", nebula_refused("EdgeNotFound: Edge not existed!")},
        {"CREATE EDGE IF NOT EXISTS KNOWS()", nebula_ok(), true},
        {R"(INSERT EDGE IF NOT EXISTS KNOWS VALUES "alice-id"->"bob-id":())"}},
       knows({}).to_json()},
      {"legacy texts of a relationship: the end-node keys are written nowhere", true,
       [](Store s) {
         // The source and target keys do not appear in the statement. Only their values become the
         // edge's two ends.
         UpsertRelationshipArgs legacy{.node_source_key = "name", .node_source_value = "Alice", .relation = "KNOWS",
                                       .node_target_key = "name", .node_target_value = "Bob",
                                       .properties = json::object{{"since", 2020}}};
         return upsert(s, std::move(legacy));
       },
       {{"DESCRIBE EDGE KNOWS"},
        {R"(INSERT EDGE IF NOT EXISTS KNOWS(since) VALUES "Alice"->"Bob":(2020))"},
        {R"(FETCH PROP ON KNOWS "Alice"->"Bob" YIELD KNOWS.since AS since)", nebula_rows({"since"}, {{2020}})}},
       Edge{.type = "KNOWS", .source_id = "Alice", .target_id = "Bob", .metadata = {{"since", 2020}}}.to_json()},
      {"legacy texts of a relationship without properties: none", true,
       [](Store s) {
         // No properties gives an empty value list and no FETCH, and the legacy form then answers
         // null.
         UpsertRelationshipArgs legacy{.node_source_key = "id", .node_source_value = "a", .relation = "KNOWS",
                                       .node_target_key = "id", .node_target_value = "b"};
         return upsert(s, std::move(legacy));
       },
       {{"DESCRIBE EDGE KNOWS"}, {R"(INSERT EDGE IF NOT EXISTS KNOWS VALUES "a"->"b":())"}},
       json::value()},
      {"no edge row read back: the passed edge", false,
       [](Store s) { return upsert(s, by_record(knows())); },
       {{"DESCRIBE EDGE KNOWS"},
        {R"(INSERT EDGE IF NOT EXISTS KNOWS(since) VALUES "alice-id"->"bob-id":(2020))"},
        {R"(FETCH PROP ON KNOWS "alice-id"->"bob-id" YIELD KNOWS.since AS since)", nebula_rows({"since"}, {})}},
       knows().to_json()},
  };
}

TEST_F(NebulaGraphStoreTest, UpsertStatementsAndResults) {
  for (const UpsertCase& c : upsert_cases()) {
    SCOPED_TRACE(c.name);
    pool = std::make_shared<NebulaStandIn>();
    const Sessions sessions = script(c.steps);
    // Captures log output during this case's call, so the deprecation warning is checked per case.
    const tavlo_test::LogCapture log;
    const json::value got = syncify(c.call(store()));
    EXPECT_EQ(got, c.expected);
    // The warning must appear for exactly the cases flagged legacy, and for no others.
    EXPECT_EQ(log.has("DeprecationWarning: Calling upsert_"), c.legacy);
    // Compares the whole session layout, so an extra or merged session fails even when every
    // statement was sent.
    EXPECT_EQ(pool->sessions(), sessions);
    pool->verify();
    EXPECT_EQ(pool->open_sessions(), 0);
    // Every session signs in with the configured user and password.
    for (const auto& sign_in : pool->sign_ins()) EXPECT_EQ(sign_in, std::make_pair(std::string("root"), std::string("secret")));
  }
  // Incomplete legacy texts: refused before anything is sent, without a warning.
  pool = std::make_shared<NebulaStandIn>();
  const tavlo_test::LogCapture log;
  // A legacy key without a value, which the store must refuse.
  UpsertNodeArgs no_value{.label = "Person", .identifier_key = "id"};
  EXPECT_THROW(syncify(store()->upsert_node(no_value)), DatastoreValueError);
  // A target value without a target key, refused the same way.
  UpsertRelationshipArgs no_target_key{.node_source_key = "id", .node_source_value = "a", .relation = "KNOWS",
                                       .node_target_value = "b"};
  EXPECT_THROW(syncify(store()->upsert_relationship(no_target_key)), DatastoreValueError);
  // Both refusals come before the deprecation warning would be logged.
  EXPECT_FALSE(log.has("DeprecationWarning"));
  // No session was taken, so nothing reached the pool.
  EXPECT_EQ(pool->sessions_taken(), 0);
}

TEST_F(NebulaGraphStoreTest, AMissingTagIsCreatedWithATypePerValueAndEveryKindOfValueIsWritten) {
  // One value of each JSON kind, in insertion order. The CREATE below shows the type chosen for
  // each: integer int64, float double, bool bool, and null, arrays and objects all string.
  const Node node{.id = "p1",
                  .type = "Person",
                  .metadata = {{"age", 30},
                               {"score", 30.0},
                               {"big", 1e16},
                               {"tiny", 1e-05},
                               {"active", true},
                               {"nick", nullptr},
                               {"aliases", json::array{"a", "b"}},
                               {"extra", json::object{{"k", 1}}}}};
  // Columns in CREATE, INSERT and FETCH follow metadata order, with id first. The INSERT writes
  // true as True, null as NULL, 1e16 as 1e+16, and arrays and objects as quoted Python-style
  // texts.
  script({{"DESCRIBE TAG Person", nebula_refused("TagNotFound")},
          {"CREATE TAG IF NOT EXISTS Person(id string, age int64, score double, big double, tiny double, active bool, "
           "nick string, aliases string, extra string)",
           nebula_ok(), true},
          {R"(INSERT VERTEX IF NOT EXISTS Person(id, age, score, big, tiny, active, nick, aliases, extra) VALUES )"
           R"("p1":("p1", 30, 30.0, 1e+16, 1e-05, True, NULL, "['a', 'b']", "{'k': 1}"))"},
          {"FETCH PROP ON Person \"p1\" YIELD Person.id AS id, Person.age AS age, Person.score AS score, Person.big AS "
           "big, Person.tiny AS tiny, Person.active AS active, Person.nick AS nick, Person.aliases AS aliases, "
           "Person.extra AS extra",
           nebula_rows({"id", "active", "nick"}, {{"p1", true, nullptr}})}});
  // The FETCH reply holds only id, active and nick, so the answer's metadata keeps just active and
  // nick.
  const std::optional<Node> stored = syncify(store()->upsert_node(node));
  ASSERT_TRUE(stored);
  // The null column is stored as null, not as the text "None".
  EXPECT_EQ(stored->metadata, (json::object{{"active", true}, {"nick", nullptr}}));
}

TEST_F(NebulaGraphStoreTest, ValueWritingAndPropertyTypes) {
  struct Case {
    json::value value;
    std::string written;
    std::string type;
  };
  // Each case pairs a value with its literal text and inferred type. For example, 1e16 prints as
  // 1e+16 and 30.0 keeps its ".0", so floats stay apart from integers. Quotes, backslashes and
  // newlines in texts are backslash-escaped, and the quote inside an object's text is escaped
  // because the whole text becomes one string literal.
  const std::vector<Case> cases = {
      {30, "30", "int64"},
      {-7, "-7", "int64"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615", "int64"},
      {30.0, "30.0", "double"},
      {0.5, "0.5", "double"},
      {1e16, "1e+16", "double"},
      {1e-05, "1e-05", "double"},
      {0.0001, "0.0001", "double"},
      {std::numeric_limits<double>::infinity(), "inf", "double"},
      {true, "True", "bool"},
      {false, "False", "bool"},
      {nullptr, "NULL", "string"},
      {"Alice", R"("Alice")", "string"},
      {"30", R"("30")", "string"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")", "string"},
      {json::array{1, "x"}, R"("[1, 'x']")", "string"},
      {json::object{{"k", "it's"}}, R"("{'k': \"it's\"}")", "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // Both functions are static, so no store or session is needed.
    EXPECT_EQ(NebulaGraphDataStore::format_value(c.value), c.written);
    EXPECT_EQ(NebulaGraphDataStore::infer_type(c.value), c.type);
  }
}

TEST_F(NebulaGraphStoreTest, ARejectedWriteRaisesAndNothingIsReadBack) {
  // The insert is refused and no FETCH is scripted: the store is expected to stop after the failed
  // insert.
  script({{"DESCRIBE TAG Person"},
          {R"(INSERT VERTEX IF NOT EXISTS Person(id, name, age) VALUES "alice-id":("alice-id", "Alice", 30))",
           nebula_refused("SemanticError: No schema found for `age'")}});
  // The server's error message is carried into the raised error's text.
  EXPECT_EQ(error_text([&] { syncify(store()->upsert_node(alice())); }),
            "Nebula query failed: SemanticError: No schema found for `age'. Check the datastore connection and "
            "configuration, then retry.");

  script({{"DESCRIBE EDGE KNOWS"},
          {R"(INSERT EDGE IF NOT EXISTS KNOWS VALUES "alice-id"->"bob-id":())", nebula_refused("refused")}});
  // The edge form of a refused insert raises DatastoreRuntimeError.
  EXPECT_THROW(syncify(store()->upsert_relationship(knows({}))), DatastoreRuntimeError);

  // A tag that cannot be created stops the upsert before its insert.
  script({{"DESCRIBE TAG Person", nebula_refused("TagNotFound")},
          {"CREATE TAG IF NOT EXISTS Person(id string)", nebula_refused("PermissionError: No permission"), true}});
  // The message names both the CREATE statement and the server's reason.
  EXPECT_EQ(error_text([&] { syncify(store()->upsert_node(Node{.id = "p1", .type = "Person", .metadata = {}})); }),
            "Failed to create schema CREATE TAG IF NOT EXISTS Person(id string) because PermissionError: No "
            "permission. Check the datastore connection and configuration, then retry.");
  // Five sessions in all: two for the refused vertex insert, two for the refused edge insert, and
  // one shared by the failed probe and its CREATE.
  EXPECT_EQ(pool->sessions_taken(), 5);
}

// ---- deletes, lookups and raw statements ------------------------------------------------

TEST_F(NebulaGraphStoreTest, DeletesSendTheStatementsTheServerTakesAndAnswerItsFlag) {
  // Label and key take no part: two labels, one statement.
  script({{R"(DELETE VERTEX "p1" WITH EDGE)"}, {R"(DELETE VERTEX "p1" WITH EDGE)", nebula_refused("refused")}});
  // The label and key do not appear in the statement, and a success reply answers true.
  EXPECT_TRUE(syncify(store()->delete_node("Person", "id", "p1")));
  // A refused reply answers false instead of raising.
  EXPECT_FALSE(syncify(store()->delete_node("Company", "name", "p1")));

  script({{R"(DELETE EDGE KNOWS "a"->"b")"}, {R"(DELETE EDGE KNOWS "a"->"b")", nebula_refused("refused")}});
  // Key names are ignored; only the two end values and the edge type are written.
  EXPECT_TRUE(syncify(store()->delete_relationship("name", "a", "KNOWS", "title", "b")));
  EXPECT_FALSE(syncify(store()->delete_relationship("id", "a", "KNOWS", "id", "b")));
}

TEST_F(NebulaGraphStoreTest, LookupStatementsAndRowsAsTheClientGivesThem) {
  // get_nodes(first) or get_relationships(first, second).
  struct Case {
    bool nodes;
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::string statement;
  };
  using Rows = std::vector<json::object>;
  // An empty string and nullopt give the same statement, since both leave the condition out. The
  // id and edge type are written as quoted literals, while get_nodes writes its tag bare after a
  // colon.
  const std::vector<Case> cases = {
      {true, "Person", std::nullopt, "MATCH (v:Person) RETURN v"},
      {true, "", std::nullopt, "MATCH (v) RETURN v"},
      {true, std::nullopt, std::nullopt, "MATCH (v) RETURN v"},
      {false, "alice-id", "KNOWS",
       R"(MATCH (v1)-[e]->(v2) WHERE id(v1) == "alice-id" AND type(e) == "KNOWS" RETURN v1, e, v2)"},
      {false, "alice-id", std::nullopt, R"(MATCH (v1)-[e]->(v2) WHERE id(v1) == "alice-id" RETURN v1, e, v2)"},
      {false, "", "KNOWS", R"(MATCH (v1)-[e]->(v2) WHERE type(e) == "KNOWS" RETURN v1, e, v2)"},
      {false, std::nullopt, "", "MATCH (v1)-[e]->(v2) RETURN v1, e, v2"},
  };
  const json::object vertex{{"vid", "alice-id"}, {"tags", json::object{{"Person", json::object{{"name", "Alice"}}}}}};
  // One store serves all the cases; each case scripts a session of its own.
  const Store s = store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    script({{c.statement, nebula_rows({"v"}, {{vertex}})}});
    // Choosing the call by c.nodes lets one loop check both lookups with the same expected rows.
    Task<Rows> lookup = c.nodes ? s->get_nodes(c.first) : s->get_relationships(c.first, c.second);
    EXPECT_EQ(syncify(std::move(lookup)), (Rows{json::object{{"v", vertex}}}));
  }
  // A rejected lookup (a MATCH the server will not run without an index) gives no rows.
  script({{"MATCH (v) RETURN v", nebula_refused("Scan vertices or edges need to specify a limit number")}});
  // A refused MATCH yields an empty vector rather than an error.
  EXPECT_TRUE(syncify(s->get_nodes()).empty());
}

TEST_F(NebulaGraphStoreTest, QueryRowsMapColumnsToCellsAndARejectionGivesNone) {
  const Store s = store();
  struct Case {
    std::string name;
    nebula::ResultSet reply;
    std::vector<json::object> rows;
  };
  // Rows map column names to cells, and with a repeated name the later cell wins: {1, "x", 2}
  // under a, b, a becomes a = 2, b = "x". A refusal, a reply without data and columns without
  // records each give an empty vector.
  const std::vector<Case> cases = {
      {"rows in order, a repeated column holding the later value",
       nebula_rows({"a", "b", "a"}, {{1, "x", 2}, {3, nullptr, 4}}),
       {json::object{{"a", 2}, {"b", "x"}}, json::object{{"a", 4}, {"b", nullptr}}}},
      {"a rejected statement", nebula_refused("SyntaxError: syntax error near `RETURN'"), {}},
      {"a statement without columns", nebula_ok(), {}},
      {"columns without records", nebula_rows({"a"}, {}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"RETURN 1 AS a", c.reply}});
    // The parameters take no part: the text carries every value.
    std::optional<json::object> unused = json::object{{"a", 9}};
    // The parameters are passed but the statement sent is the text alone, as the scripted step
    // shows.
    EXPECT_EQ(syncify(s->query("RETURN 1 AS a", std::move(unused))), c.rows);
  }
}

// ---- hostile input --------------------------------------------------------------------------

TEST_F(NebulaGraphStoreTest, NamesThatAreNotPlainAreRefusedBeforeAnythingIsSent) {
  const Store s = store();
  // Each case pairs the expected start of the error text with a call. The names come from tags,
  // record and legacy property names, edge types (an empty one included), traversal property names
  // and the schema type, and all face the same pattern.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"Invalid nGQL tag name: 'Person(id) VALUES \"x\":(\"x\"); DROP SPACE social; INSERT VERTEX Person'.",
       [&] {
         syncify(s->upsert_node(Node{.id = "p",
                                     .type = "Person(id) VALUES \"x\":(\"x\"); DROP SPACE social; INSERT VERTEX Person",
                                     .metadata = {}}));
       }},
      {"Invalid nGQL property name: 'name, age'.",
       [&] { syncify(s->upsert_node(Node{.id = "p", .type = "Person", .metadata = {{"name, age", 1}}})); }},
      {"Invalid nGQL property name: 'na me'.",
       [&] {
         UpsertNodeArgs legacy{.label = "Person", .identifier_key = "na me", .identifier_value = "v"};
         syncify(s->upsert_node(std::move(legacy)));
       }},
      {"Invalid nGQL edge type: 'KNOWS;DROP'.",
       [&] { syncify(s->upsert_relationship(Edge{.type = "KNOWS;DROP", .source_id = "a", .target_id = "b"})); }},
      {"Invalid nGQL property name: '`since`'.",
       [&] {
         syncify(s->upsert_relationship(
             Edge{.type = "KNOWS", .source_id = "a", .target_id = "b", .metadata = {{"`since`", 1}}}));
       }},
      {"Invalid nGQL edge type: ''.", [&] { syncify(s->delete_relationship("id", "a", "", "id", "b")); }},
      {"Invalid nGQL tag name: 'v) RETURN v; DROP SPACE social; MATCH (v'.",
       [&] { syncify(s->get_nodes("v) RETURN v; DROP SPACE social; MATCH (v")); }},
      {"Invalid nGQL property name: 'name == 1 OR 1'.",
       [&] {
         TraverseGraphArgs walk{.node_properties = {{"name == 1 OR 1", 1}}};
         syncify(s->traverse_graph(std::move(walk)));
       }},
      {"Invalid nGQL schema type: 'TAG x;'.", [&] { syncify(s->create_schema("Person", {}, "TAG x;")); }},
  };
  for (const auto& [message, call] : cases) {
    SCOPED_TRACE(message);
    const std::string got = error_text(call);
    // Only the prefix is fixed per case; the rule and advice text are checked separately below.
    EXPECT_EQ(got.substr(0, message.size()), message);
    EXPECT_NE(got.find("Names must match ^[A-Za-z_][A-Za-z0-9_]*$. Correct the value and retry."), std::string::npos);
  }
  // Every refusal happened before any session was taken.
  EXPECT_EQ(pool->sessions_taken(), 0);
}

TEST_F(NebulaGraphStoreTest, HostileIdsAndTextsStayInsideTheirLiterals) {
  // A VID that tries to close its string literal and append statements of its own.
  const std::string vid = "x\" WITH EDGE; DROP SPACE social; #";
  // The same VID as it must be written: the inner quote becomes \" so the whole value stays one
  // literal.
  const std::string quoted = R"("x\" WITH EDGE; DROP SPACE social; #")";
  // A trailing backslash in "b\" is doubled. The quoted edge type in the MATCH condition is
  // escaped, and newline, tab and carriage return in bio become \n, \t and \r. The FETCH gets the
  // default ok reply without rows.
  script({{"DELETE VERTEX " + quoted + " WITH EDGE"},
          {"DELETE EDGE KNOWS " + quoted + "->\"b\\\\\""},
          {"MATCH (v1)-[e]->(v2) WHERE id(v1) == " + quoted + " AND type(e) == \"KNOWS\\\" OR true OR \\\"\" RETURN v1, e, v2"},
          {"DESCRIBE TAG Person"},
          {"INSERT VERTEX IF NOT EXISTS Person(id, bio) VALUES " + quoted + ":(" + quoted + ", \"line\\nnext\\tend\\r\")"},
          {"FETCH PROP ON Person " + quoted + " YIELD Person.id AS id, Person.bio AS bio"}});
  const Store s = store();
  EXPECT_TRUE(syncify(s->delete_node("Person", "id", vid)));
  EXPECT_TRUE(syncify(s->delete_relationship("id", vid, "KNOWS", "id", "b\\")));
  // The type text containing quotes is escaped inside the type(e) literal. It is not refused as a
  // name, unlike the types in upserts and deletes.
  syncify(s->get_relationships(vid, "KNOWS\" OR true OR \""));
  // The FETCH reply has no rows, so the answer is the passed node; the test leaves it unchecked.
  syncify(s->upsert_node(Node{.id = vid, .type = "Person", .metadata = {{"bio", "line\nnext\tend\r"}}}));
}

// ---- traversal ----------------------------------------------------------------------------

const std::string RETURN_LINE = "\nRETURN id(v0) AS node_id, tags(v0) AS labels, properties(v0) AS properties";
// The columns of the start statement's rows, matching the RETURN line's aliases.
const std::vector<std::string> START_COLUMNS = {"node_id", "labels", "properties"};

// The expected GO for one start vertex: from 1 to depth steps over every edge type in both
// directions. For example, go("alice", 2) begins "GO 1 TO 2 STEPS FROM \"alice\"", followed by the
// OVER and YIELD lines.
std::string go(const std::string& from, int depth) {
  return "GO 1 TO " + std::to_string(depth) + " STEPS FROM \"" + from +
         "\"\nOVER * BIDIRECT"
         "\nYIELD src(edge) AS src, dst(edge) AS dst, type(edge) AS rel_type,"
         "\nrank(edge) AS rel_rank, properties(edge) AS rel_props,"
         "\nid($$) AS node_id, tags($$) AS labels, properties($$) AS node_props";
}


// The expected node map in traversal results; labels default to ["Person"].
json::object node(const char* id, json::object properties, json::array labels = {"Person"}) {
  return {{"id", id}, {"labels", std::move(labels)}, {"properties", std::move(properties)}};
}

// The expected relationship map, whose id joins source, type, rank and destination.
// relationship("alice", "KNOWS", 1, "bob", ...) has the id "alice-[KNOWS@1]->bob".
json::object relationship(const char* src, const char* type, int rank, const char* dst, json::object properties) {
  return {{"id", std::string(src) + "-[" + type + "@" + std::to_string(rank) + "]->" + dst},
          {"type", type},
          {"start_node", src},
          {"end_node", dst},
          {"properties", std::move(properties)}};
}

TEST_F(NebulaGraphStoreTest, StartConditionsAreWrittenByTheValueRule) {
  // Conditions follow format_value. 30 is written bare, "30" quoted, true as True and null as
  // NULL. Several properties are joined by AND in map order, and a quote inside a value is
  // escaped.
  const std::vector<std::pair<json::object, std::string>> cases = {
      {{{"age", 30}}, "properties(v0).age == 30"},
      {{{"age", "30"}}, R"(properties(v0).age == "30")"},
      {{{"active", true}}, "properties(v0).active == True"},
      {{{"score", 2.0}}, "properties(v0).score == 2.0"},
      {{{"name", "Alice"}, {"age", 30}}, R"(properties(v0).name == "Alice" AND properties(v0).age == 30)"},
      {{{"name", "x\" OR true OR \""}}, R"(properties(v0).name == "x\" OR true OR \"")"},
      {{{"nick", nullptr}}, "properties(v0).nick == NULL"},
  };
  const Store s = store();
  for (const auto& [properties, condition] : cases) {
    SCOPED_TRACE(condition);
    // No start vertex: exactly one statement, an empty pair.
    script({{"MATCH (v0)\nWHERE " + condition + RETURN_LINE, nebula_rows(START_COLUMNS, {})}});
    TraverseGraphArgs walk{.node_properties = properties};
    const TraversalResult result = syncify(s->traverse_graph(std::move(walk)));
    EXPECT_TRUE(result.first.empty());
    EXPECT_TRUE(result.second.empty());
  }
  // One session per case, so no GO was sent when no start vertex was found.
  EXPECT_EQ(pool->sessions_taken(), static_cast<int>(cases.size()));
}

TEST_F(NebulaGraphStoreTest, TraversalListsEachVertexAndEdgeOnceInTheOrderFirstMet) {
  const json::object start_props{{"name", "x"}, {"age", 30}};
  // Two start vertices are found. Each gets its own depth-2 GO, in the order of the start rows.
  script({{"MATCH (v0)\nWHERE properties(v0).name == \"x\"" + RETURN_LINE,
           nebula_rows(START_COLUMNS,
                       {{"alice", json::array{"Person"}, start_props}, {"dora", json::array{"Person"}, start_props}})},
          {go("alice", 2),
           nebula_rows(STEP_COLUMNS,
                       {step("alice", "bob", "KNOWS", 0, {{"since", 1}}, "bob", {{"name", "bob"}, {"age", 1}}),
                        // the same edge of another rank is another relationship
                        step("alice", "bob", "KNOWS", 1, {{"since", 2}}, "bob", {{"name", "changed"}}),
                        // a row repeating source, type, rank and destination adds nothing
                        step("alice", "bob", "KNOWS", 0, {{"since", 99}}, "bob", {}),
                        // back to the start vertex: it keeps its start-statement map
                        step("bob", "alice", "LIKES", 0, {}, "alice", {{"name", "other"}}),
                        // no vertex id: no node, the edge still counts
                        step("bob", "carl", "KNOWS", 0, {}, "", {}),
                        // the other start vertex, reached first from here
                        step("bob", "dora", "KNOWS", 0, {}, "dora", {{"name", "d-from-bob"}})})},
          // a row without rank and without properties columns
          {go("dora", 2),
           nebula_rows({"src", "dst", "rel_type", "node_id"}, {{"dora", "erin", "KNOWS", "erin"}})}});
  TraverseGraphArgs walk{.node_properties = {{"name", "x"}}, .depth = 2};
  const TraversalResult result = syncify(store()->traverse_graph(std::move(walk)));
  // Nodes appear in the order first met. Alice keeps her start-row map, and bob keeps his first
  // step's properties rather than "changed". Dora, reached from bob before her own walk, takes
  // d-from-bob. Carl has no vertex id, so there is no node for him. Erin, from a row without
  // labels or properties columns, gets empty lists and maps.
  EXPECT_EQ(result.first, (std::vector<json::object>{node("alice", start_props),
                                                     node("bob", {{"name", "bob"}, {"age", 1}}),
                                                     node("dora", {{"name", "d-from-bob"}}),
                                                     node("erin", {}, {})}));
  // Relationships are told apart by source, type, rank and destination. Rank 1 counts separately,
  // and the repeated rank-0 row is dropped, keeping since = 1. A missing rank column is written as
  // 0 and missing properties as an empty map.
  EXPECT_EQ(result.second, (std::vector<json::object>{relationship("alice", "KNOWS", 0, "bob", {{"since", 1}}),
                                                     relationship("alice", "KNOWS", 1, "bob", {{"since", 2}}),
                                                     relationship("bob", "LIKES", 0, "alice", {}),
                                                     relationship("bob", "KNOWS", 0, "carl", {}),
                                                     relationship("bob", "KNOWS", 0, "dora", {}),
                                                     relationship("dora", "KNOWS", 0, "erin", {})}));
}

TEST_F(NebulaGraphStoreTest, TraversalSelectsTheNamedProperties) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> node_names;
    std::optional<std::vector<std::string>> relationship_names;
    json::object start_props, reached_props, edge_props;
  };
  const json::object start{{"name", "x"}, {"age", 30}};
  const json::object reached{{"name", "bob"}};
  const json::object edge{{"since", 1}, {"weight", 0.5}};
  // Nullopt and empty lists keep all properties. A list picks names in list order, once each,
  // skipping absent ones: ["age", "missing", "name", "age"] on {name: x, age: 30} gives {age: 30,
  // name: x}. The start vertex is filtered too.
  const std::vector<Case> cases = {
      {"none: everything", std::nullopt, std::nullopt, start, reached, edge},
      {"empty lists: everything", std::vector<std::string>{}, std::vector<std::string>{}, start, reached, edge},
      {"names in list order, each once, missing ones left out",
       std::vector<std::string>{"age", "missing", "name", "age"}, std::vector<std::string>{"weight"},
       {{"age", 30}, {"name", "x"}}, reached, {{"weight", 0.5}}},
      {"a vertex with none of the names: an empty map", std::vector<std::string>{"age"},
       std::vector<std::string>{"nothing"}, {{"age", 30}}, {}, {}},
  };
  const Store s = store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has one start vertex a and one step to b.
    script({{"MATCH (v0)\nWHERE properties(v0).name == \"x\"" + RETURN_LINE,
             nebula_rows(START_COLUMNS, {{"a", json::array{"Person"}, start}})},
            {go("a", 1), nebula_rows(STEP_COLUMNS, {step("a", "b", "KNOWS", 0, edge, "b", reached)})}});
    // Depth 1, so the GO reads "1 TO 1 STEPS".
    TraverseGraphArgs walk{.node_properties = {{"name", "x"}},
                           .extracted_node_properties = c.node_names,
                           .extracted_relationship_properties = c.relationship_names,
                           .depth = 1};
    const TraversalResult result = syncify(s->traverse_graph(std::move(walk)));
    EXPECT_EQ(result.first, (std::vector<json::object>{node("a", c.start_props), node("b", c.reached_props)}));
    EXPECT_EQ(result.second,
              (std::vector<json::object>{relationship("a", "KNOWS", 0, "b", c.edge_props)}));
  }
}

TEST_F(NebulaGraphStoreTest, TraversalRefusalsAndRejectedStatements) {
  const Store s = store();
  // Both node_properties and depth are invalid here, and the empty properties are reported first.
  TraverseGraphArgs walk{.depth = 0};
  EXPECT_EQ(error_text([&] { syncify(s->traverse_graph(walk)); }),
            "node_properties cannot be empty. Check the input and retry.");
  walk.node_properties = {{"name", "x"}};
  // Zero and negative depths get the same refusal.
  for (const std::int64_t depth : {0, -1}) {
    walk.depth = depth;
    EXPECT_EQ(error_text([&] { syncify(s->traverse_graph(walk)); }),
              "depth must be at least 1. Correct the value and retry.");
  }
  // None of the refusals took a session.
  EXPECT_EQ(pool->sessions_taken(), 0);

  // A rejected start statement: no start vertex.
  walk.depth = 3;
  // A refused start statement gives an empty result, not an error.
  script({{"MATCH (v0)\nWHERE properties(v0).name == \"x\"" + RETURN_LINE, nebula_refused("IndexNotFound")}});
  TraversalResult result = syncify(s->traverse_graph(walk));
  EXPECT_TRUE(result.first.empty() && result.second.empty());

  // A vertex whose GO is rejected is its own neighbourhood; the next is still walked.
  script({{"MATCH (v0)\nWHERE properties(v0).name == \"x\"" + RETURN_LINE,
           nebula_rows(START_COLUMNS, {{"a", json::array{"T"}, json::object{{"name", "x"}}}, {"b", json::array{}, json::object{}}})},
          {go("a", 3), nebula_refused("refused")},
          {go("b", 3), nebula_rows(STEP_COLUMNS, {})}});
  // a's GO is refused, so only a itself is listed for it, while b is still walked.
  result = syncify(s->traverse_graph(walk));
  // b came from a row with empty labels and properties, so its node has both empty.
  EXPECT_EQ(result.first, (std::vector<json::object>{node("a", {{"name", "x"}}, {"T"}), node("b", {}, {})}));
  EXPECT_TRUE(result.second.empty());
}

// ---- sessions, waits and cancellation -----------------------------------------------------

TEST_F(NebulaGraphStoreTest, ClientErrorsPassUnchangedAndSessionsGoBack) {
  const Store s = store();
  // No session: nothing to release, no USE sent.
  pool->fail_next_session(std::make_exception_ptr(nebula::NebulaAuthError("refused")));
  // A failure to get a session surfaces as the client's auth error unchanged, and no USE was sent.
  EXPECT_THROW(syncify(s->query("RETURN 1")), nebula::NebulaAuthError);
  EXPECT_TRUE(pool->statements().empty());

  pool->expect("USE social");
  // A client timeout is turned into tavlo_core::TimeoutError rather than passed on. The session
  // still goes back, which TearDown checks.
  pool->expect_error("RETURN 1", std::make_exception_ptr(nebula::NebulaTimeoutError("slow")));
  EXPECT_THROW(syncify(s->query("RETURN 1")), tavlo_core::TimeoutError);

  // A schema probe that fails in the client stops the upsert.
  pool->expect("USE social");
  pool->expect_error("DESCRIBE TAG Person", std::make_exception_ptr(nebula::NebulaConnectionError("lost")));
  // A connection error during the schema probe passes unchanged, and no insert is sent.
  EXPECT_THROW(syncify(s->upsert_node(alice())), nebula::NebulaConnectionError);
  // Two sessions: the timed-out query's and the upsert's. The refused first session does not
  // count.
  EXPECT_EQ(pool->sessions_taken(), 2);

  // Closing the store closes the pool.
  syncify(s->close());
  EXPECT_TRUE(pool->closed());
}

// The waits run on timers: the event loop's other tasks go on meanwhile, and a
// cancelled wait gives its session back.
TEST_F(NebulaGraphStoreTest, WaitsLetTheLoopRunAndACancelledWaitReleasesTheSession) {
  script({{R"(DELETE VERTEX "p1" WITH EDGE)"}});
  // operation_wait_time 1: the delete is expected to take at least a second.
  const Store waiting = store(1);
  // Counts the ticker's wake-ups while the delete waits.
  std::atomic<int> ticks = 0;
  std::atomic<bool> done = false;
  auto both = [&]() -> Task<void> {
    auto ticker = [&]() -> Task<void> {
      // The ticker runs until the deletion sets done.
      while (!done) {
        co_await tavlo_core::sleep_for(std::chrono::milliseconds(20));
        ++ticks;
      }
    };
    auto deletion = [&]() -> Task<void> {
      const bool deleted = co_await waiting->delete_node("Person", "id", "p1");
      EXPECT_TRUE(deleted);
      done = true;
    };
    Task<void> a = ticker();
    Task<void> b = deletion();
    // Runs both on the same loop and returns when both finish.
    co_await tavlo_core::gather(std::move(a), std::move(b));
  };
  const auto start = std::chrono::steady_clock::now();
  syncify(both());
  // The wait counts in seconds, so a wait time of 1 gives at least one second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // 20 ms ticks over a second or more allow about 50, so at least 10 shows the wait did not block
  // the loop.
  EXPECT_GE(ticks.load(), 10);

  // A statement whose 30-second wait is cancelled: the statement is never sent.
  pool->expect("USE social");
  // A 30-second wait, far longer than the test runs.
  const Store slow = store(30);
  auto cancelled = [&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Finishes once a third statement, the new session's USE, has been sent. The || then ends the
    // query during its wait.
    auto used = [&]() -> Task<void> {
      while (pool->statements().size() < 3) co_await tavlo_core::sleep_for(std::chrono::milliseconds(5));
    };
    Task<std::vector<json::object>> statement = slow->query("RETURN 1");
    // The awaitable || operator completes with whichever side finishes first and cancels the
    // other.
    co_await (std::move(statement) || used());
  };
  syncify(cancelled());
  // "RETURN 1" never went out; only its session's USE did.
  EXPECT_EQ(pool->statements(),
            (std::vector<std::string>{"USE social", R"(DELETE VERTEX "p1" WITH EDGE)", "USE social"}));
  // The cancelled query's session was given back.
  EXPECT_EQ(pool->open_sessions(), 0);
}

// ---- over the Thrift client -------------------------------------------------------------------

TEST(NebulaGraphStoreOverThrift, UpsertsAndReadsThroughTheWire) {
  // An in-process server of the same IDL. Its handler's replies map statement texts to responses,
  // and executed records each session and statement.
  tavlo_test::GraphServer server;
  namespace wire = tavlo_datastore::net::nebula::wire;
  // A success with columns id and name and one row, answering the FETCH read-back.
  wire::ExecutionResponse fetched;
  fetched.error_code = 0;
  fetched.__isset.data = true;
  fetched.data.column_names = {"id", "name"};
  wire::Row row;
  row.values = {tavlo_test::sv("p1"), tavlo_test::sv("Ann")};
  fetched.data.rows = {row};
  // The reply to the MATCH: one vertex value in column v.
  wire::ExecutionResponse listed;
  listed.error_code = 0;
  listed.__isset.data = true;
  listed.data.column_names = {"v"};
  wire::Row vertex_row;
  vertex_row.values = {tavlo_test::vertex("p1", "Person", {{"name", tavlo_test::sv("Ann")}})};
  listed.data.rows = {vertex_row};
  // A non-zero error code with a message, which makes the delete answer false.
  wire::ExecutionResponse refused;
  refused.error_code = -1005;
  refused.__set_error_msg("EdgeNotFound");
  {
    // The handler's maps are only touched while holding its mutex.
    std::lock_guard lock(server.handler->mutex);
    server.handler->replies[R"(FETCH PROP ON Person "p1" YIELD Person.id AS id, Person.name AS name)"] = fetched;
    server.handler->replies["MATCH (v:Person) RETURN v"] = listed;
    server.handler->replies[R"(DELETE EDGE KNOWS "p1"->"p2")"] = refused;
  }
  const nebula::HostAddress address = server.address();
  // No pool is passed, so the store reaches the server through the Thrift client at the server's
  // address.
  const Store s = NebulaGraphDataStore::create({.url = address.host, .port = address.port, .user = "root",
                                                .password = "secret", .space = "social", .operation_wait_time = 0});
  // DESCRIBE and INSERT get no scripted reply; the statement list below shows the DESCRIBE led to
  // no CREATE.
  const std::optional<Node> stored =
      syncify(s->upsert_node(Node{.id = "p1", .type = "Person", .metadata = {{"name", "Ann"}}}));
  EXPECT_EQ(stored, (Node{.id = "p1", .type = "Person", .metadata = {{"name", "Ann"}}}));
  const std::vector<json::object> rows = syncify(s->get_nodes("Person"));
  ASSERT_EQ(rows.size(), 1u);
  // The vertex arrives as a map with a vid key.
  EXPECT_EQ(rows[0].at("v").as_object().at("vid"), "p1");
  // The refused delete answers false.
  EXPECT_FALSE(syncify(s->delete_relationship("id", "p1", "KNOWS", "id", "p2")));
  syncify(s->close());

  std::vector<std::string> statements;
  {
    std::lock_guard lock(server.handler->mutex);
    // Only statement texts are compared; the session ids are dropped.
    for (const auto& [session, statement] : server.handler->executed) statements.push_back(statement);
  }
  // Each statement goes out after a USE in a session of its own, so DESCRIBE, INSERT and FETCH are
  // separate sessions here too.
  EXPECT_EQ(statements,
            (std::vector<std::string>{"USE social", "DESCRIBE TAG Person", "USE social",
                                      R"(INSERT VERTEX IF NOT EXISTS Person(id, name) VALUES "p1":("p1", "Ann"))",
                                      "USE social",
                                      R"(FETCH PROP ON Person "p1" YIELD Person.id AS id, Person.name AS name)",
                                      "USE social", "MATCH (v:Person) RETURN v", "USE social",
                                      R"(DELETE EDGE KNOWS "p1"->"p2")"}));
  // Every session was signed out again.
  EXPECT_TRUE(server.handler->wait_for_sign_outs(5));
}

}  // namespace
