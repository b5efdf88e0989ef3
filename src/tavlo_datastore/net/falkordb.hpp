#pragma once
// The FalkorDB client of the library: Cypher over the Redis protocol, on the RESP
// client (net/redis.hpp), which is its connection pool.
//
//   auto pool = RedisClient::create(options);                 // at most max_connections
//   auto db = FalkorDBClient::create(pool);
//   std::shared_ptr<FalkorDBGraph> graph = db->select_graph("social");
//   FalkorDBResult r = co_await graph->query("MATCH (n:Person {id: $id}) RETURN n", {{"id", "7"}});
//   FalkorDBResult ro = co_await graph->ro_query("MATCH (n) RETURN count(n)", {});
//
// - Statements go out as GRAPH.QUERY (read-write) or GRAPH.RO_QUERY (read-only: the
//   server refuses a statement that writes) with the --compact reply form. Each takes
//   one pooled connection for its round trip.
// - Parameters travel in the statement text, as the prefix
//   `CYPHER name=value name=value ... <statement>`. cypher_parameters() writes it and
//   is the one boundary between values and statement text: a name must match
//   ^[A-Za-z_][A-Za-z0-9_]*$; texts are written in double quotes with `\` and `"`
//   escaped (the server reads no other escape); map keys are bare when they match
//   that pattern and between backticks otherwise; lists and maps are written
//   recursively. What cannot be written faithfully is refused with
//   DatastoreValueError before anything is sent: another name, a non-finite number,
//   an integer beyond the signed 64-bit range (the server would clamp it), a text or
//   key holding NUL or bytes that are not UTF-8, a key holding a backtick.
// - Replies are decoded into JSON values: null, texts, integers, booleans, doubles
//   (the server writes them with 15 significant digits), lists, maps, and
//     node          {"id": <int>, "labels": [<text>...], "properties": {...}}
//     relationship  {"id": <int>, "type": <text>, "start_node": <int>, "end_node": <int>,
//                    "properties": {...}}
//     path          {"nodes": [<node>...], "relationships": [<relationship>...]}
//     point         {"latitude": <double>, "longitude": <double>}
//     vector        a list of doubles
//     date/time     the server's integer (seconds since the epoch; a duration's seconds)
//   The compact form names labels, relationship types and property keys by number: the
//   graph handle resolves them through `CALL db.labels()`, `CALL db.relationshipTypes()`
//   and `CALL db.propertyKeys()`, caches the names per graph and reads them again when
//   a reply holds a number it does not know.
// - Failures: the RESP client's (RedisConnectionError, RedisTimeoutError, ...); an
//   error reply of the server (a Cypher error, a write sent read-only) raises
//   RedisResponseError with the server's text; a reply that cannot be read raises
//   FalkorDBReplyError.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::net {

// A reply of the server that is not a FalkorDB result as the client knows it.
class FalkorDBReplyError : public RedisError {
 public:
  explicit FalkorDBReplyError(const std::string& message) : tavlo_core::OSError(message) {}
  std::string_view type_name() const noexcept override { return "FalkorDBReplyError"; }
};

// The parameter prefix of a statement: "" for no parameters, else
// "CYPHER a=1 b=\"x\" " (with the trailing blank), names in the map's order.
std::string cypher_parameters(const boost::json::object& parameters);
// One value as a Cypher literal of the parameter prefix (see above); `name` names the
// parameter in refusals.
void append_cypher_value(std::string& out, const boost::json::value& value, std::string_view name);

// One query's result.
struct FalkorDBResult {
  // The columns, each [column type, name]; empty for a statement that returns nothing.
  boost::json::array header{};
  // The rows, each a list of values in column order.
  boost::json::array rows{};
  // The server's statistics ("Nodes created: 1", "Query internal execution time: ...").
  std::vector<std::string> statistics{};
};

// The names that the compact form numbers, in the server's order.
struct FalkorDBSchemaNames {
  std::vector<std::string> labels{};
  std::vector<std::string> relationship_types{};
  std::vector<std::string> property_keys{};
};

// Which kinds of name a reply numbered beyond the names at hand.
struct FalkorDBUnknownNames {
  bool labels = false;
  bool relationship_types = false;
  bool property_keys = false;
  bool any() const noexcept { return labels || relationship_types || property_keys; }
};

// Decodes a --compact reply. A label, type or key number beyond `names` is noted in
// `unknown` (its name is left empty); the caller reads the names again and decodes
// once more. An error reply, or an error in the reply's place of the statistics,
// raises RedisResponseError; any other shape FalkorDBReplyError.
FalkorDBResult decode_compact_reply(const RedisReply& reply, const FalkorDBSchemaNames& names,
                                    FalkorDBUnknownNames& unknown);
// The same for a reply read flat (resp_reader_internal.hpp): how graphs read theirs.
FalkorDBResult decode_compact_reply(const RespFlatReply& reply, const FalkorDBSchemaNames& names,
                                    FalkorDBUnknownNames& unknown);

// A graph of the server: where statements run. Made by FalkorDBClient::select_graph;
// shared by whoever runs statements on the graph (the store and its capability).
class FalkorDBGraph : public std::enable_shared_from_this<FalkorDBGraph> {
 public:
  virtual ~FalkorDBGraph() = default;
  FalkorDBGraph(const FalkorDBGraph&) = delete;
  FalkorDBGraph& operator=(const FalkorDBGraph&) = delete;

  const std::string& name() const noexcept { return name_; }

  // GRAPH.QUERY: a statement that may change the graph.
  virtual tavlo_core::Task<FalkorDBResult> query(std::string query, boost::json::object parameters);
  // GRAPH.RO_QUERY: the server refuses a statement that writes.
  virtual tavlo_core::Task<FalkorDBResult> ro_query(std::string query, boost::json::object parameters);
  // GRAPH.DELETE: removes the graph with everything in it.
  tavlo_core::Task<void> delete_graph();

  // The command a statement goes out as: {command, graph, prefix + statement, "--compact"}.
  RedisCommand command_for(std::string_view command, std::string query, const boost::json::object& parameters) const;

  struct Schema;

 protected:
  // For stand-ins in tests: a graph without a server (query and ro_query overridden).
  explicit FalkorDBGraph(std::string name);

 private:
  friend class FalkorDBClient;
  FalkorDBGraph(std::shared_ptr<RedisClient> pool, std::string name);

  tavlo_core::Task<FalkorDBResult> run(std::string command, std::string query, boost::json::object parameters);
  tavlo_core::Task<void> refresh(FalkorDBUnknownNames unknown);

  std::shared_ptr<RedisClient> pool_;
  std::string name_;
  std::shared_ptr<Schema> schema_;
};

// The client: graphs over one connection pool, which the caller owns and closes.
class FalkorDBClient {
 public:
  static std::shared_ptr<FalkorDBClient> create(std::shared_ptr<RedisClient> pool);

  // A handle of the graph `name` (no round trip; the server makes the graph on its
  // first write).
  std::shared_ptr<FalkorDBGraph> select_graph(std::string name) const;
  // GRAPH.LIST: the graphs of the server.
  tavlo_core::Task<std::vector<std::string>> list_graphs() const;

  const std::shared_ptr<RedisClient>& pool() const noexcept { return pool_; }

 private:
  explicit FalkorDBClient(std::shared_ptr<RedisClient> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<RedisClient> pool_;
};

}  // namespace tavlo_datastore::net
