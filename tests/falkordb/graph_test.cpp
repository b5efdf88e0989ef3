// The FalkorDB graph capability and store without a server: the statements and
// parameters each operation sends (through a recording graph), the names refused
// before anything is sent, the shaping of rows, the mapping of failures, and the
// store's options, registration and count reading.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/falkordb.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/falkordb_graph_data_store.hpp"
#include "tavlo_datastore/net/falkordb.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::data_store::falkordb;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::net::FalkorDBResult;

// A graph that records every statement (as the command that would go out, so the
// parameter writer runs) and answers from a queue: a result or an error.
class RecordingGraph : public tavlo_datastore::net::FalkorDBGraph {
 public:
  // The base graph is named "g", the same name the fixture passes to the capability, so the
  // capability and the client it drives agree on one graph.
  RecordingGraph() : FalkorDBGraph("g") {}

  // One sent statement as the capability issued it: which of the two overrides ran ("GRAPH.QUERY"
  // or "GRAPH.RO_QUERY"), the statement text, and the parameters as passed.
  struct Call {
    std::string command;
    std::string query;
    json::object params;
  };
  // Only statements that are not schema work land here, in sending order, so tests can index them
  // as calls[0], calls[1] or calls.back().
  std::vector<Call> calls;
  // Consumed front first, one entry per recorded call; when empty, a call gets an empty
  // FalkorDBResult, so a test that does not care about the reply need not queue anything.
  std::deque<std::variant<FalkorDBResult, std::exception_ptr>> answers;

  // The header uses the compact form, one [1, name] pair per column, with the name as the second
  // element. For example, answer({"n"}, {[v]}) yields header [[1,"n"]] and the single row [v].
  void answer(std::vector<std::string> columns, std::vector<json::array> rows) {
    FalkorDBResult r;
    for (std::string& c : columns) r.header.push_back(json::array{1, json::string(c)});
    for (json::array& row : rows) r.rows.push_back(std::move(row));
    answers.emplace_back(std::move(r));
  }
  // Storing the error as an exception_ptr lets run rethrow it with its own dynamic type, so tests
  // can check how each client error type is mapped.
  template <class E>
  void fail(E error) {
    answers.emplace_back(std::make_exception_ptr(std::move(error)));
  }

  // What the upserts make before the first write of a label or a type (a name) and
  // what they read of the graph's indexes, apart from `calls` and answered without the
  // queue: made, and no index.
  std::vector<std::string> schema;

  // Each override tags its command string, which is how tests see that retrieve goes read-only
  // while query and the writes do not.
  Task<FalkorDBResult> query(std::string q, json::object p) override { return run("GRAPH.QUERY", q, std::move(p)); }
  Task<FalkorDBResult> ro_query(std::string q, json::object p) override {
    return run("GRAPH.RO_QUERY", q, std::move(p));
  }

 private:
  // The base's command_for runs first and its text is discarded, so a parameter it cannot write
  // throws before anything is recorded. Schema statements are diverted next; only then is the call
  // recorded and answered from the queue.
  Task<FalkorDBResult> run(std::string command, std::string q, json::object p) {
    (void)command_for(command, q, p);  // the parameter writer's refusals
    // Label or type creation ("CREATE (x...") and the index lookup never touch calls or answers.
    // The lookup gets one row [0], a count of zero meaning no index; creation gets an empty
    // result.
    if (q.starts_with("CREATE (x") || q.starts_with("CALL db.indexes()")) {
      schema.push_back(q);
      FalkorDBResult made;
      if (q.starts_with("CALL")) made.rows.push_back(json::array{0});
      co_return made;
    }
    // Recording happens after the parameter writer has accepted the parameters, so a refused
    // parameter leaves calls empty, which the bad-names test relies on.
    calls.push_back(Call{command, q, p});
    if (answers.empty()) co_return FalkorDBResult{};
    auto next = std::move(answers.front());
    answers.pop_front();
    // Rethrowing inside the coroutine carries the queued error through the Task to whoever
    // syncifies it.
    if (auto* e = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*e);
    co_return std::get<FalkorDBResult>(std::move(next));
  }
};

// The fixture keeps its own pointer to the recording graph, so a test can inspect calls and schema
// after driving the capability.
struct Fixture {
  std::shared_ptr<RecordingGraph> graph = std::make_shared<RecordingGraph>();
  std::shared_ptr<FalkorDBGraphCapability> cap = FalkorDBGraphCapability::create(graph, "g");
};

// Builds a node in the shape the capability parses: id, labels and properties. The id 3 never
// appears in a parsed Node in these tests, because its id comes from the identifier property or
// from the call's value.
json::value node_value(std::vector<std::string> labels, json::object props) {
  json::array l;
  for (auto& s : labels) l.push_back(json::string(s));
  return json::object{{"id", 3}, {"labels", std::move(l)}, {"properties", std::move(props)}};
}

// Returns what() of an E thrown by f, or "<no error>" when nothing is thrown, so a missing throw
// fails the EXPECT_EQ instead of passing silently. Exceptions of any other type propagate and fail
// the test.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// ---- names ----------------------------------------------------------------------------

TEST(FalkorDBIdentifiers, AcceptedAndRefused) {
  // The accepted names are letters, digits and underscores that do not start with a digit, and a
  // lone underscore also passes.
  for (const char* ok : {"Person", "_x", "a1_B2", "_"}) EXPECT_NO_THROW(validate_cypher_identifier(ok)) << ok;
  // The last entry is built with an explicit length of 3 so the embedded NUL stays in the string;
  // built from the literal alone, it would stop at "a".
  for (const std::string& bad :
       {std::string(""), std::string("1a"), std::string("a b"), std::string("a-b"), std::string("a.b"),
        std::string("\xC3\xA9t\xC3\xA9"), std::string("a\n"), std::string("a`"), std::string("a\0b", 3)}) {
    EXPECT_THROW(validate_cypher_identifier(bad), DatastoreValueError) << bad;
  }
  using K = CypherIdentifierKind;
  // The kind defaults to label. Values are quoted in repr style: single quotes unless the value
  // contains one, in which case double quotes are used, and a newline is shown as the two
  // characters \n.
  EXPECT_EQ(message_of<DatastoreValueError>([] { validate_cypher_identifier(""); }),
            "Invalid label: ''. Correct the value and retry.");
  EXPECT_EQ(message_of<DatastoreValueError>([] { validate_cypher_identifier("it's", K::LABEL); }),
            "Invalid label: \"it's\". Correct the value and retry.");
  EXPECT_EQ(message_of<DatastoreValueError>([] { validate_cypher_identifier("a\n", K::RELATIONSHIP); }),
            "Invalid relationship: 'a\\n'. Correct the value and retry.");
  EXPECT_EQ(message_of<DatastoreValueError>([] { validate_cypher_identifier("a-b", K::PROPERTY_KEY); }),
            "Invalid property key: 'a-b'. Correct the value and retry.");
  // An empty object passes. Keys are checked in order, and the first bad one ("first name", after
  // "ok" has passed) is the one reported.
  EXPECT_NO_THROW(validate_property_keys(json::object{}));
  EXPECT_EQ(message_of<DatastoreValueError>([] { validate_property_keys(json::object{{"ok", 1}, {"first name", 2}}); }),
            "Invalid property key: 'first name'. Correct the value and retry.");
}

// ---- statements of the writes ---------------------------------------------------------

TEST(FalkorDBGraphWrites, UpsertNodeStatementsAndResult) {
  // All upserts in this test share one fixture, so the indexes into calls keep growing from one
  // section to the next.
  Fixture f;
  // A record without metadata: the identifier only.
  UpsertNodeArgs bare{.node = Node{.id = "7", .type = "Person", .metadata = {}}};
  // Nothing is queued, so the reply has no row, which gives nullopt.
  EXPECT_EQ(syncify(f.cap->upsert_node(bare)), std::nullopt);  // no row came back
  ASSERT_EQ(f.graph->calls.size(), 1U);
  EXPECT_EQ(f.graph->calls[0].command, "GRAPH.QUERY");
  EXPECT_EQ(f.graph->calls[0].query, "MERGE (n:Person {id: $id}) RETURN n");
  // With no metadata there is no SET clause, and id is the only parameter.
  EXPECT_EQ(json::serialize(f.graph->calls[0].params), R"({"id":"7"})");

  // Properties are set one by one; a property named "id" binds p_id beside id.
  f.graph->answer({"n"}, {json::array{node_value({"Person", "Emp"}, {{"id", "7"}, {"name", "A"}, {"old", 1}})}});
  // The metadata key "id" is bound as p_id and set as n.id, separate from the $id used in MERGE.
  // SET clauses and parameters follow the metadata order name, age, id.
  UpsertNodeArgs full{.node = Node{.id = "7", .type = "Person", .metadata = {{"name", "A"}, {"age", 3}, {"id", "x"}}}};
  std::optional<Node> node = syncify(f.cap->upsert_node(full));
  EXPECT_EQ(f.graph->calls[1].query,
            "MERGE (n:Person {id: $id}) SET n.name = $p_name, n.age = $p_age, n.id = $p_id RETURN n");
  EXPECT_EQ(json::serialize(f.graph->calls[1].params), R"({"id":"7","p_name":"A","p_age":3,"p_id":"x"})");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->type, "Person");  // the first stored label
  EXPECT_EQ(node->id, "7");
  // Metadata comes from the returned node's properties, not the call's, so "old" appears and "age"
  // does not; only the identifier key "id" is dropped.
  EXPECT_EQ(json::serialize(node->metadata), R"({"name":"A","old":1})");  // all but the identifier

  // Without labels the call's label is the type; without the identifier property the
  // call's value is the id; a row without a node value gives nullopt.
  f.graph->answer({"n"}, {json::array{node_value({}, {{"name", "B"}})}});
  // Queued answers are consumed in order, so this call reads the label-less node queued just
  // above.
  node = syncify(f.cap->upsert_node(bare));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->type, "Person");
  EXPECT_EQ(node->id, "7");
  // The row is present, but its single value is null rather than a node.
  f.graph->answer({"n"}, {json::array{nullptr}});
  EXPECT_EQ(syncify(f.cap->upsert_node(bare)), std::nullopt);

  // The deprecated form, with the key of the caller's choosing.
  f.graph->answer({"n"}, {json::array{node_value({"City"}, {{"code", 9}})}});
  // The legacy form merges on the caller's key name (code), but the parameter is still named $id.
  UpsertNodeArgs legacy{.label = "City", .identifier_key = "code", .identifier_value = "9"};
  node = syncify(f.cap->upsert_node(legacy));
  EXPECT_EQ(f.graph->calls.back().query, "MERGE (n:City {code: $id}) RETURN n");
  // The returned properties hold only the identifier key code, so once it is removed the metadata
  // is empty.
  EXPECT_EQ(node->id, "9");
  EXPECT_TRUE(node->metadata.empty());
  (void)syncify(f.cap->upsert_node(legacy));

  // Before the first upsert of a label by each key, once: a look for an exact-match
  // index on the key, then the label.
  const std::string index_look =
      "CALL db.indexes() YIELD label, types, entitytype WHERE entitytype = 'NODE' AND label = $label AND 'RANGE' IN "
      "types[$key] RETURN count(*) AS indexed";
  // Person was upserted four times and City twice, yet each label appears once: one index lookup
  // for its key, then one creation. The second City upsert adds nothing.
  EXPECT_EQ(f.graph->schema, (std::vector<std::string>{index_look, "CREATE (x:Person) DELETE x", index_look,
                                                       "CREATE (x:City) DELETE x"}));
}

// Relationship upserts match both ends by the id property without labels. Deletes return a boolean
// built from the count of deleted items.
TEST(FalkorDBGraphWrites, RelationshipAndDeleteStatements) {
  Fixture f;
  UpsertRelationshipArgs args{.edge = Edge{.type = "KNOWS", .source_id = "1", .target_id = "2", .metadata = {{"since", 2020}}}};
  // No answer is queued, so there is no row; the same happens when MATCH finds no node for src or
  // dst.
  EXPECT_EQ(syncify(f.cap->upsert_relationship(args)), std::nullopt);  // a node is missing
  EXPECT_EQ(f.graph->calls[0].query,
            "MATCH (a {id: $src}), (b {id: $dst})\nMERGE (a)-[r:KNOWS]->(b) SET r.since = $p_since RETURN type(r) AS "
            "rel_type, properties(r) AS rel_props, a.id AS src_id, b.id AS tgt_id");
  // The parameters are src and dst, then each metadata key with the p_ prefix.
  EXPECT_EQ(json::serialize(f.graph->calls[0].params), R"({"src":"1","dst":"2","p_since":2020})");

  f.graph->answer({"rel_type", "rel_props", "src_id", "tgt_id"},
                  {json::array{"KNOWS", json::object{{"since", 2020}, {"w", 1}}, "1", "2"}});
  // The edge is read from the four named columns: rel_type, rel_props, src_id and tgt_id.
  std::optional<Edge> edge = syncify(f.cap->upsert_relationship(args));
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, (Edge{.type = "KNOWS", .source_id = "1", .target_id = "2", .metadata = {{"since", 2020}, {"w", 1}}}));
  // Missing columns fall back to the call's values.
  f.graph->answer({"rel_props"}, {json::array{json::object{}}});
  // Empty metadata drops the SET clause, as the next statement shows.
  UpsertRelationshipArgs bare{.edge = Edge{.type = "KNOWS", .source_id = "1", .target_id = "2", .metadata = {}}};
  edge = syncify(f.cap->upsert_relationship(bare));
  EXPECT_EQ(f.graph->calls.back().query,
            "MATCH (a {id: $src}), (b {id: $dst})\nMERGE (a)-[r:KNOWS]->(b) RETURN type(r) AS rel_type, "
            "properties(r) AS rel_props, a.id AS src_id, b.id AS tgt_id");
  // Only rel_props came back, so the type and both ends come from the call.
  EXPECT_EQ(*edge, (Edge{.type = "KNOWS", .source_id = "1", .target_id = "2", .metadata = {}}));
  // The type was made before its first upsert, once.
  EXPECT_EQ(f.graph->schema, std::vector<std::string>{"CREATE (x)-[r:KNOWS]->(x) DELETE r, x"});

  // A deleted count of 2 gives true; any count above zero means something was deleted.
  f.graph->answer({"deleted"}, {json::array{2}});
  EXPECT_EQ(syncify(f.cap->delete_node("Person", "id", "7")), json::value(true));
  EXPECT_EQ(f.graph->calls.back().query, "MATCH (n:Person {id: $id}) DETACH DELETE n RETURN count(*) AS deleted");
  EXPECT_EQ(json::serialize(f.graph->calls.back().params), R"({"id":"7"})");
  f.graph->answer({"deleted"}, {json::array{0}});
  EXPECT_EQ(syncify(f.cap->delete_node("Person", "id", "7")), json::value(false));
  // Nothing is queued here, so there is no row, and the result is false rather than an error.
  EXPECT_EQ(syncify(f.cap->delete_node("Person", "id", "7")), json::value(false));  // no row

  f.graph->answer({"deleted"}, {json::array{1}});
  // Empty key names for both ends fall back to name, as the MATCH pattern shows.
  EXPECT_EQ(syncify(f.cap->delete_relationship("", "a", "KNOWS", "", "b")), json::value(true));
  EXPECT_EQ(f.graph->calls.back().query,
            "MATCH (a {name: $src})-[r:KNOWS]->(b {name: $dst})\nDELETE r\nRETURN count(*) AS deleted");
  EXPECT_EQ(json::serialize(f.graph->calls.back().params), R"({"src":"a","dst":"b"})");
}

// Every refusal must happen before any statement, schema statements included, is sent.
TEST(FalkorDBGraphWrites, BadNamesAreRefusedBeforeAnythingIsSent) {
  Fixture f;
  using Op = std::function<void(FalkorDBGraphCapability&)>;
  // Each entry pairs an operation with its exact message. All of them run on one fixture, so the
  // empty calls and schema checks afterwards cover the whole table.
  const std::vector<std::pair<Op, std::string>> table = {
      {[](auto& c) { UpsertNodeArgs a{.node = Node{.id = "1", .type = "Bad Label", .metadata = {}}}; syncify(c.upsert_node(a)); },
       "Invalid label: 'Bad Label'. Correct the value and retry."},
      {[](auto& c) { UpsertNodeArgs a{.node = Node{.id = "1", .type = "9L", .metadata = {}}}; syncify(c.upsert_node(a)); },
       "Invalid label: '9L'. Correct the value and retry."},
      {[](auto& c) { UpsertNodeArgs a{.label = "L", .identifier_key = "k-y", .identifier_value = "1"}; syncify(c.upsert_node(a)); },
       "Invalid property key: 'k-y'. Correct the value and retry."},
      {[](auto& c) {
         // A key holding Cypher text is refused by the identifier rule rather than being quoted
         // into the SET clause. The valid key "ok" before it does not stop the check.
         UpsertNodeArgs a{.node = Node{.id = "1", .type = "L", .metadata = {{"ok", 1}, {"x}) DETACH DELETE n //", 2}}}};
         syncify(c.upsert_node(a));
       },
       "Invalid property key: 'x}) DETACH DELETE n //'. Correct the value and retry."},
      {[](auto& c) { UpsertRelationshipArgs a{.edge = Edge{.type = "KNOWS-OF", .source_id = "1", .target_id = "2", .metadata = {}}}; syncify(c.upsert_relationship(a)); },
       "Invalid relationship: 'KNOWS-OF'. Correct the value and retry."},
      {[](auto& c) { UpsertRelationshipArgs a{.edge = Edge{.type = "K", .source_id = "1", .target_id = "2", .metadata = {{"a b", 1}}}}; syncify(c.upsert_relationship(a)); },
       "Invalid property key: 'a b'. Correct the value and retry."},
      {[](auto& c) { syncify(c.delete_node("L`", "id", "1")); }, "Invalid label: 'L`'. Correct the value and retry."},
      {[](auto& c) { syncify(c.delete_node("L", "", "1")); }, "Invalid property key: ''. Correct the value and retry."},
      {[](auto& c) { syncify(c.delete_relationship("a-b", "1", "K", "id", "2")); },
       "Invalid property key: 'a-b'. Correct the value and retry."},
      {[](auto& c) { syncify(c.delete_relationship("id", "1", "K]->() DELETE r //", "id", "2")); },
       "Invalid relationship: 'K]->() DELETE r //'. Correct the value and retry."},
      {[](auto& c) { UpsertNodeArgs a{.label = "L", .identifier_key = "id"}; syncify(c.upsert_node(a)); },
       "Either provide a 'node' (Node) or all of 'label', 'identifier_key', and 'identifier_value' as positional "
       "arguments."},
      // A value the parameter writer cannot write: refused before the label is made.
      {[](auto& c) {
         // The parameter name p_v in the message shows the check runs on the parameters as they
         // are named in the statement. The empty schema shows no label was created first.
         UpsertNodeArgs a{.node = Node{.id = "1", .type = "L", .metadata = {{"v", std::numeric_limits<double>::infinity()}}}};
         syncify(c.upsert_node(a));
       },
       "Invalid value of parameter 'p_v': FalkorDB takes no NaN or infinite number. Correct the value and retry."},
      // Parameters are values, but their names are written into the statement.
      {[](auto& c) { syncify(c.query("RETURN 1", json::object{{"a) DETACH DELETE n //", 1}})); },
       "Invalid parameter name: 'a) DETACH DELETE n //'. Correct the value and retry."},
  };
  // Operations run in table order; each must throw DatastoreValueError with exactly its message.
  for (const auto& [op, message] : table) {
    EXPECT_EQ(message_of<DatastoreValueError>([&] { op(*f.cap); }), message);
  }
  EXPECT_TRUE(f.graph->calls.empty());
  EXPECT_TRUE(f.graph->schema.empty());
  // These two failures are a different error type (not implemented) and also send nothing.
  EXPECT_EQ(message_of<DatastoreNotImplementedError>([&] { syncify(f.cap->delete_nodes(json::object{})); }),
            "delete_nodes is not yet implemented for FalkorDBGraphCapability. Use a datastore or option that "
            "supports it.");
  EXPECT_EQ(message_of<DatastoreNotImplementedError>([&] { (void)f.cap->agent(); }),
            "This datastore does not support agentic capability. Use a datastore or option that supports it.");
}

// ---- running statements -----------------------------------------------------------------

TEST(FalkorDBGraphQueries, CommandsParametersAndFailures) {
  // retrieve uses the read-only command and query uses the writing one; an empty parameter object
  // is sent as empty, not left out.
  Fixture f;
  (void)syncify(f.cap->retrieve("MATCH (n) RETURN n"));
  (void)syncify(f.cap->query("CREATE (n)", json::object{}));
  (void)syncify(f.cap->query("RETURN $a", json::object{{"a", 1}}));
  ASSERT_EQ(f.graph->calls.size(), 3U);
  EXPECT_EQ(f.graph->calls[0].command, "GRAPH.RO_QUERY");
  EXPECT_TRUE(f.graph->calls[0].params.empty());
  EXPECT_EQ(f.graph->calls[1].command, "GRAPH.QUERY");
  EXPECT_TRUE(f.graph->calls[1].params.empty());
  EXPECT_EQ(json::serialize(f.graph->calls[2].params), R"({"a":1})");

  // Every failure of the client becomes the capability's error, with the cause kept.
  f.graph->fail(tavlo_datastore::net::RedisResponseError("graph.RO_QUERY is to be executed only on read-only queries"));
  try {
    (void)syncify(f.cap->retrieve("CREATE (n)"));
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    // The outer message is the fixed QUERY_FAILED_MESSAGE, and the client's error is kept as the
    // cause. If retrieve did not throw, ADD_FAILURE marks the test as failed.
    EXPECT_EQ(std::string(e.what()), std::string(QUERY_FAILED_MESSAGE));
    try {
      std::rethrow_exception(e.cause());
    } catch (const tavlo_datastore::net::RedisResponseError& cause) {
      EXPECT_EQ(std::string(cause.what()), "graph.RO_QUERY is to be executed only on read-only queries");
    }
  }
  // A timeout is mapped the same way as a response error.
  f.graph->fail(tavlo_datastore::net::RedisTimeoutError("Timeout waiting for a free connection to Redis at x"));
  EXPECT_EQ(message_of<DatastoreRuntimeError>([&] { (void)syncify(f.cap->query("RETURN 1")); }), QUERY_FAILED_MESSAGE);
  // A row of another length than the header: its own message, unwrapped.
  FalkorDBResult uneven;
  // The header has two columns, but row 1 (counting from zero) holds three values, so the
  // capability raises its own mismatch message instead of the wrapped query failure.
  uneven.header = json::array{json::array{1, "a"}, json::array{1, "b"}};
  uneven.rows = json::array{json::array{1, 2}, json::array{3, 4, 5}};
  f.graph->answers.emplace_back(std::move(uneven));
  EXPECT_EQ(message_of<DatastoreRuntimeError>([&] { (void)syncify(f.cap->query("RETURN 1")); }),
            "FalkorDB query returned row 1 with 3 columns, but header has 2 columns. Check the datastore connection "
            "and configuration, then retry.");
}

// A RESP stand-in on 127.0.0.1 that answers every command with one canned reply, for
// replies no real server gives.
class CannedRespServer {
 public:
  // Binding to port 0 lets the OS choose a free port, which getsockname then reads back. The
  // server thread starts only once the port is known.
  explicit CannedRespServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is seen by the serve loop within one 20 ms poll. Joining before closing the listener
  // means the thread never polls a closed descriptor.
  ~CannedRespServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // The count is atomic because the server thread writes it while the test thread reads it.
  int commands() const { return commands_; }

 private:
  // The number of complete commands (RESP arrays of bulk texts) at the front of `in`,
  // which are removed.
  static int take_commands(std::string& in) {
    // Parses RESP arrays: a "*N" line, then N bulk strings, each a "$len" line followed by len
    // bytes and CRLF. For "*1\r\n$4\r\nPING\r\n": the head is "*1", the size is "$4", pos moves
    // 4+2 past it, the command is complete, it is erased, and the count is 1.
    int count = 0;
    for (;;) {
      std::size_t pos = 0;
      // Reads one CRLF-terminated line from pos and moves pos past the CRLF; it returns nullopt
      // when no CRLF has arrived yet.
      auto line = [&]() -> std::optional<std::string> {
        const std::size_t end = in.find("\r\n", pos);
        if (end == std::string::npos) return std::nullopt;
        std::string text = in.substr(pos, end - pos);
        pos = end + 2;
        return text;
      };
      const std::optional<std::string> head = line();
      // Anything that does not start with '*' ends parsing, so only array-form commands are
      // counted.
      if (!head || head->empty() || (*head)[0] != '*') return count;
      bool complete = true;
      for (int i = std::stoi(head->substr(1)); i > 0 && complete; --i) {
        const std::optional<std::string> size = line();
        if (!size) {
          complete = false;
          break;
        }
        // The payload is skipped without being read. When pos runs past the buffer, the command
        // has not fully arrived.
        pos += static_cast<std::size_t>(std::stoi(size->substr(1))) + 2;
        complete = pos <= in.size();
      }
      // An incomplete command is left in the buffer whole and is parsed again once more bytes
      // arrive.
      if (!complete) return count;
      in.erase(0, pos);
      ++count;
    }
  }
  // A single-threaded poll loop. The listener is at index 0 and clients follow in the same order
  // as in clients, so fds[i] pairs with clients[i - 1].
  void serve() {
    std::vector<std::pair<int, std::string>> clients;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.first, POLLIN, 0});
      // The short timeout lets the loop recheck stop_ even when no client writes.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      // The new client is appended after fds was built, so it is first polled in the next round.
      if (fds[0].revents & POLLIN) clients.emplace_back(::accept(listener_, nullptr, nullptr), std::string());
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        auto& [fd, in] = clients[i - 1];
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // When the read returns nothing, this round moves on to the next client.
        if (n <= 0) continue;
        in.append(buffer, static_cast<std::size_t>(n));
        // Each complete command gets one copy of the canned reply, in order, so commands sent
        // together are each answered.
        for (int k = take_commands(in); k > 0; --k) {
          ++commands_;
          (void)!::write(fd, reply_.data(), reply_.size());
        }
      }
    }
    for (const auto& c : clients) ::close(c.first);
  }

  // The bytes written back, unchanged, for every command counted.
  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  // Set by the destructor on the test thread and read by the server thread.
  std::atomic<bool> stop_{false};
  std::atomic<int> commands_{0};
  std::thread thread_;
};

// A reply row of another length than its header: the capability raises the mismatch
// itself; the older graph store wraps it, as every failure of its queries, in its
// query error with the mismatch as the cause.
TEST(FalkorDBGraphQueries, RowOfAnotherLengthThanTheHeader) {
  // Compact form: columns a and b, rows [1, 2] and [3, 4, 5] of integers, statistics.
  const CannedRespServer server(
      "*3\r\n"
      "*2\r\n*2\r\n:1\r\n$1\r\na\r\n*2\r\n:1\r\n$1\r\nb\r\n"
      "*2\r\n*2\r\n*2\r\n:3\r\n:1\r\n*2\r\n:3\r\n:2\r\n*3\r\n*2\r\n:3\r\n:3\r\n*2\r\n:3\r\n:4\r\n*2\r\n:3\r\n:5\r\n"
      "*1\r\n+Query internal execution time: 0.1 milliseconds\r\n");
  // The capability's own message, shared by all three checks below.
  const std::string mismatch =
      "FalkorDB query returned row 1 with 3 columns, but header has 2 columns. Check the datastore connection and "
      "configuration, then retry.";
  // The store connects to the canned server's port, so its queries read the uneven reply.
  auto store = tavlo_datastore::graph_data_store::FalkorDBGraphDataStore::create(
      {.host = "127.0.0.1", .port = server.port(), .graph_name = "g"});
  // Both of the store's query entry points must wrap the mismatch in the same way.
  for (const bool through_execute_query : {false, true}) {
    try {
      if (through_execute_query) {
        (void)syncify(store->execute_query("RETURN 1"));
      } else {
        (void)syncify(store->query("RETURN 1", json::object{{"x", 1}}));
      }
      ADD_FAILURE() << "nothing raised";
    } catch (const DatastoreRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(QUERY_FAILED_MESSAGE));
      ASSERT_TRUE(e.cause() != nullptr);
      try {
        std::rethrow_exception(e.cause());
      } catch (const DatastoreRuntimeError& cause) {
        EXPECT_EQ(std::string(cause.what()), mismatch);
      }
    }
  }
  // A capability built on the store's own graph client raises the mismatch itself, unwrapped.
  auto capability = FalkorDBGraphCapability::create(store->graph(), "g");
  EXPECT_EQ(message_of<DatastoreRuntimeError>([&] { (void)syncify(capability->query("RETURN 1")); }), mismatch);
  // Three queries and three counted commands: each query sent exactly one command and nothing else
  // went out on the connection.
  EXPECT_EQ(server.commands(), 3);
  syncify(store->close());
}

// Header entries may be [type, name] pairs or plain names. An empty header names columns by their
// index. Rows that are already objects pass through and ignore the header. Any other header entry
// is named by its JSON text: [1] becomes "[1]" and 5 becomes "5".
TEST(FalkorDBGraphQueries, RowsFromResult) {
  struct Case {
    json::array header;
    json::array rows;
    std::string expected;
  };
  const std::vector<Case> table = {
      {json::array{json::array{1, "a"}, json::array{1, "b"}}, json::array{json::array{1, 2}, json::array{3, 4}},
       R"([{"a":1,"b":2},{"a":3,"b":4}])"},
      {json::array{"a", "b"}, json::array{json::array{1, 2}}, R"([{"a":1,"b":2}])"},
      {json::array{}, json::array{json::array{7, 8}, json::array{9}}, R"([{"0":7,"1":8},{"0":9}])"},
      {json::array{json::array{1, "ignored"}}, json::array{json::object{{"x", 1}}, json::object{{"y", 2}}},
       R"([{"x":1},{"y":2}])"},
      {json::array{json::array{1, "a"}}, json::array{}, "[]"},
      {json::array{json::array{1}, 5}, json::array{json::array{1, 2}}, R"([{"[1]":1,"5":2}])"},
  };
  for (const Case& c : table) {
    json::array out;
    for (auto& row : FalkorDBGraphCapability::rows_from_result(c.header, c.rows)) out.push_back(row);
    EXPECT_EQ(json::serialize(out), c.expected);
  }
}

// ---- traversal --------------------------------------------------------------------------

TEST(FalkorDBTraversal, ChecksInOrderAndBuildsOneStatement) {
  // The checks run in a fixed order: empty node_properties, then depth, then the match keys, then
  // the extracted node and relationship keys.
  Fixture f;
  const auto refused = [&](TraverseGraphArgs args) {
    return message_of<DatastoreValueError>([&] { (void)syncify(f.cap->traverse_graph(std::move(args))); });
  };
  EXPECT_EQ(refused(TraverseGraphArgs{.node_properties = {}, .depth = 0}), NODE_PROPERTIES_EMPTY_MESSAGE);
  // Depth 0 is reported before the bad key "first name", which shows depth is checked first.
  EXPECT_EQ(refused(TraverseGraphArgs{.node_properties = {{"first name", 1}}, .depth = 0}), DEPTH_MESSAGE);
  // With the default depth accepted, the key check now reports.
  EXPECT_EQ(refused(TraverseGraphArgs{.node_properties = {{"first name", 1}}}),
            "Invalid property key: 'first name'. Correct the value and retry.");
  EXPECT_EQ(refused(TraverseGraphArgs{.node_properties = {{"name", 1}}, .extracted_node_properties = std::vector<std::string>{"ok", "a b"}}),
            "Invalid property key: 'a b'. Correct the value and retry.");
  EXPECT_EQ(refused(TraverseGraphArgs{.node_properties = {{"name", 1}}, .extracted_relationship_properties = std::vector<std::string>{"r.x"}}),
            "Invalid property key: 'r.x'. Correct the value and retry.");
  // None of the refusals sent a statement.
  EXPECT_TRUE(f.graph->calls.empty());

  TraverseGraphArgs args{.node_properties = {{"name", "A"}, {"age", 3}}};
  // With no answer queued, the result is an empty TraversalResult. Traversal uses GRAPH.QUERY, not
  // the read-only command.
  EXPECT_EQ(syncify(f.cap->traverse_graph(args)), TraversalResult{});
  ASSERT_EQ(f.graph->calls.size(), 1U);
  EXPECT_EQ(f.graph->calls[0].command, "GRAPH.QUERY");
  // The default depth of 3 gives [*1..3]. Each match property becomes its own WHERE term with a
  // parameter named after the key. Without extraction lists, the full properties of n and r are
  // returned.
  EXPECT_EQ(f.graph->calls[0].query,
            "MATCH (start)\n"
            "WHERE start.name = $name AND start.age = $age\n"
            "MATCH path = (start)-[*1..3]-(n)\n"
            "UNWIND relationships(path) AS r\n"
            "RETURN\n"
            "    id(n) AS node_id,\n"
            "    labels(n) AS labels,\n"
            "    properties(n) AS node_props,\n"
            "    id(r) AS rel_id,\n"
            "    type(r) AS rel_type,\n"
            "    id(startNode(r)) AS start_node,\n"
            "    id(endNode(r)) AS end_node,\n"
            "    properties(r) AS rel_props");
  // Match parameters use the keys as they are, without the p_ prefix the upserts use.
  EXPECT_EQ(json::serialize(f.graph->calls[0].params), R"({"name":"A","age":3})");

  // Named node keys become a map projection over n, and an empty relationship list falls back to
  // properties(r).
  EXPECT_EQ(FalkorDBGraphCapability::build_properties_selection(std::vector<std::string>{"name", "age"},
                                                                std::vector<std::string>{}),
            std::make_pair(std::string("{ name: n.name, age: n.age }"), std::string("properties(r)")));
  // A depth of 1 gives the range *1..1.
  EXPECT_NE(FalkorDBGraphCapability::build_traverse_cypher_query("w", "x", "y", 1).find("(start)-[*1..1]-(n)"),
            std::string::npos);
}

// Nodes are keyed by node_id and relationships by rel_id, and the first row holding a key wins.
TEST(FalkorDBTraversal, MergesRowsFirstSeenWins) {
  const auto row = [](json::value node, json::value rel, std::string label) {
    return GraphRow{{"node_id", node},      {"labels", json::array{json::string(label)}},
                    {"node_props", json::object{{"v", label}}},
                    {"rel_id", rel},        {"rel_type", "R"},
                    {"start_node", 1},      {"end_node", node},
                    {"rel_props", json::object{}}};
  };
  // Row three repeats node 3 and rel 10, so "later" is dropped. The null node_id row adds only rel
  // 12, and the row {"0": 1} has neither column and adds nothing.
  const std::vector<GraphRow> rows = {row(2, 10, "first"), row(3, 11, "x"), row(3, 10, "later"), row(nullptr, 12, "n"),
                                      GraphRow{{"0", 1}}};
  TraversalResult r = FalkorDBGraphCapability::process_and_deduplicate_results(rows);
  json::array nodes(r.first.begin(), r.first.end());
  json::array rels(r.second.begin(), r.second.end());
  // The output is two nodes and three relationships, in the order each was first seen.
  EXPECT_EQ(json::serialize(nodes),
            R"([{"id":2,"labels":["first"],"properties":{"v":"first"}},{"id":3,"labels":["x"],"properties":{"v":"x"}}])");
  EXPECT_EQ(json::serialize(rels),
            R"([{"id":10,"type":"R","start_node":1,"end_node":2,"properties":{}},)"
            R"({"id":11,"type":"R","start_node":1,"end_node":3,"properties":{}},)"
            R"({"id":12,"type":"R","start_node":1,"end_node":null,"properties":{}}])");
  // Rows without the columns contribute nothing; missing columns get their defaults.
  TraversalResult sparse = FalkorDBGraphCapability::process_and_deduplicate_results({GraphRow{{"node_id", 5}, {"rel_id", 6}}});
  // Missing columns default to labels [] and properties {} for nodes, and to null type and ends
  // with properties {} for relationships.
  EXPECT_EQ(json::serialize(json::value(sparse.first.front())), R"({"id":5,"labels":[],"properties":{}})");
  EXPECT_EQ(json::serialize(json::value(sparse.second.front())),
            R"({"id":6,"type":null,"start_node":null,"end_node":null,"properties":{}})");
}

// ---- the store without a server --------------------------------------------------------

FalkorDBDataStore::Args closed_port_args() {
  // Port 1 on the loopback: nothing listens, so a statement that is sent fails.
  return FalkorDBDataStore::Args{.host = "127.0.0.1", .port = 1, .graph_name = "g"};
}

// The defaults are 16 connections, a 20.0 second connection timeout, decoded responses and no
// password. pool_options_for turns seconds into milliseconds: 20.0 gives a 20000 ms pool wait and
// socket_timeout 2.5 gives a 2500 ms command timeout.
TEST(FalkorDBStore, OptionsAndPool) {
  FalkorDBDataStoreArgs args = FalkorDBDataStoreArgs::from_kwargs(
      json::object{{"host", "h"}, {"port", 7}, {"graph_name", "g"}, {"socket_timeout", 2.5}});
  EXPECT_EQ(args.max_connections, 16);
  EXPECT_EQ(args.connection_timeout, 20.0);
  EXPECT_TRUE(args.decode_responses);
  EXPECT_EQ(args.password, std::nullopt);
  tavlo_datastore::net::RedisClientOptions pool = pool_options_for(args);
  EXPECT_EQ(pool.host, "h");
  EXPECT_EQ(pool.port, 7);
  EXPECT_EQ(pool.password, std::nullopt);
  EXPECT_EQ(pool.max_connections, 16U);
  EXPECT_EQ(pool.pool_timeout, std::chrono::milliseconds(20'000));
  EXPECT_EQ(pool.command_timeout, std::chrono::milliseconds(2'500));

  // A missing graph_name is refused, and so is a port given as the string "7": no conversion is
  // attempted.
  EXPECT_THROW(FalkorDBDataStoreArgs::from_kwargs(json::object{{"host", "h"}, {"port", 7}}), tavlo_core::TypeError);
  EXPECT_THROW(FalkorDBDataStoreArgs::from_kwargs(json::object{{"host", "h"}, {"port", "7"}, {"graph_name", "g"}}),
               tavlo_core::TypeError);
  // The extra options go to the client constructor. create sends nothing, so the closed port does
  // not matter here.
  const auto refusal = [](json::object extra) {
    FalkorDBDataStoreArgs a = closed_port_args();
    a.client_options = std::move(extra);
    return message_of<tavlo_core::TypeError>([&] { (void)FalkorDBDataStore::create(a); });
  };
  // The store supplies its own connection pool, so a caller's connection_pool clashes with it;
  // unknown keys such as retries are refused.
  EXPECT_EQ(refusal({{"connection_pool", 1}}),
            "FalkorDB.__init__() got multiple values for keyword argument 'connection_pool'");
  EXPECT_EQ(refusal({{"retries", 1}}), "FalkorDB.__init__() got an unexpected keyword argument 'retries'");
  FalkorDBDataStoreArgs none = closed_port_args();
  // A pool of zero connections is refused with ValueError rather than TypeError.
  none.max_connections = 0;
  EXPECT_THROW(FalkorDBDataStore::create(none), tavlo_core::ValueError);
}

TEST(FalkorDBStore, RegistrationAndCapabilities) {
  // Graph is the only supported capability, and it must be registered before use.
  auto store = FalkorDBDataStore::create(closed_port_args());
  EXPECT_EQ(store->supported_capabilities(), std::vector<tavlo_datastore::data_store::CapabilityType>{
                                                 tavlo_datastore::data_store::CapabilityType::GRAPH});
  // graph() before with_graph is "not registered", while fulltext and vector are "not supported":
  // two different exception types.
  EXPECT_EQ(message_of<tavlo_datastore::data_store::NotRegisteredException>([&] { (void)store->graph(); }),
            "Capability 'graph' is supported in FalkorDBDataStore data store but not registered in this instance yet.");
  EXPECT_THROW((void)store->fulltext(), tavlo_datastore::data_store::NotSupportedException);
  EXPECT_THROW((void)store->vector(), tavlo_datastore::data_store::NotSupportedException);
  // with_graph returns the store itself, so calls can be chained; the unknown key "unused" is
  // accepted.
  EXPECT_EQ(&store->with_graph(json::object{{"unused", 1}}), store.get());
  std::shared_ptr<FalkorDBGraphCapability> first = store->graph();
  // The capability shares the store's graph client and its name.
  EXPECT_EQ(first->graph(), store->graph_handle());
  EXPECT_EQ(first->graph_name(), "g");
  // Registering again replaces the capability, so graph() now returns a different one.
  store->with_graph();
  EXPECT_NE(store->graph(), first);
  // The store passes graph and graph_name itself, so a caller supplying either is refused.
  for (const char* own : {"graph", "graph_name"}) {
    EXPECT_EQ(message_of<tavlo_core::TypeError>([&] { store->with_graph(json::object{{own, 1}}); }),
              std::string("BaseDataStore.with_graph() got multiple values for keyword argument '") + own + "'");
  }
  // After close the capability stays registered.
  syncify(store->close());
  // close does not unregister the capability.
  EXPECT_NE(store->graph(), nullptr);
}

TEST(FalkorDBStore, CountsWithoutAServer) {
  using namespace tavlo_datastore::core::filters;
  // Nothing listens on port 1, so only a count that reaches the network can fail with a connection
  // error.
  auto store = FalkorDBDataStore::create(closed_port_args());
  // Refused or answered before anything is sent.
  EXPECT_THROW((void)syncify(store->get_size(FilterInput(exists("x")))), DatastoreValueError);
  EXPECT_THROW((void)syncify(store->get_size(FilterInput(QueryFilter({eq("n", 1), eq("properties.", 1)})))),
               DatastoreValueError);
  EXPECT_THROW((void)syncify(store->get_size(FilterInput(fuzzy("name", "x")))), DatastoreNotImplementedError);
  // NOT over a group holding one empty filter is answered 0 without sending; if it were sent, the
  // closed port would raise instead.
  EXPECT_EQ(syncify(store->get_size(FilterInput(QueryFilter({QueryFilter()}, FilterCondition::NOT)))), 0);
  // A failed count: the store's error, the cause kept, one error line naming the graph.
  tavlo_test::LogCapture logs;
  // An unfiltered count is sent and fails, and the connection error is kept as the cause.
  try {
    (void)syncify(store->get_size());
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to get size. Check the datastore connection and configuration, then retry.");
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::net::RedisConnectionError);
  }
  // Exactly one error-level line is expected. rfind(..., 0) == 0 checks that it starts with the
  // graph-naming prefix.
  const std::vector<std::string> errors = logs.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].rfind("Failed to get size from datastore graph 'g': ", 0), 0U) << errors[0];
}

TEST(FalkorDBStore, SizeFromRows) {
  const std::vector<std::pair<json::array, std::int64_t>> table = {
      {json::array{}, 0},
      {json::array{json::array{7}, json::array{9}}, 7},
      {json::array{json::object{{"size", 7}}}, 7},
      {json::array{json::object{{"other", 7}}}, 0},
      {json::array{json::array{}}, 0},
      {json::array{json::array{nullptr}}, 0},
      {json::array{json::array{"12"}}, 12},
      {json::array{json::array{7.9}}, 7},
  };
  // The serialized rows are printed on failure, so the failing case can be identified.
  for (const auto& [rows, expected] : table) EXPECT_EQ(FalkorDBDataStore::size_from_rows(rows), expected) << json::serialize(rows);
  // A string that is not a number is refused rather than read as 0.
  EXPECT_THROW(FalkorDBDataStore::size_from_rows(json::array{json::array{"seven"}}), tavlo_core::ValueError);
}

}  // namespace
