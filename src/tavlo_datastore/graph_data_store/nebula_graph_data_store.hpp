#pragma once
// NebulaGraphDataStore: the older graph store on one graph space of a NebulaGraph
// graph service (BaseGraphDataStore); every statement is nGQL text.
//
//   auto store = NebulaGraphDataStore::create({.url = "127.0.0.1", .port = 9669, .user = "root",
//                                              .password = secret, .space = "social"});
//   std::optional<Node> stored = co_await store->upsert_node(node);
//   std::vector<boost::json::object> people = co_await store->get_nodes("Person");
//
// The store makes and owns a pool of at most 10 sessions of the session client
// (net/nebula/session.hpp; the Thrift client unless another pool is handed in) and
// closes it in close(). Every statement takes a session of its own: "USE <space>" (its
// result not read), a wait of operation_wait_time seconds on a timer of the caller's
// event loop (other tasks run meanwhile; 0 still gives way once), the statement; the
// session goes back on every path, an error or a cancellation during the wait
// included. The client's blocking calls run on the worker pool (tavlo_core::asyncify),
// and an operation waits on its own event loop for one of the pool's 10 sessions
// before asking for one. Nothing is logged, retried or kept between operations.
//
// Statements:
//   upsert_node          DESCRIBE TAG <label>, when that fails
//                          CREATE TAG IF NOT EXISTS <label>(<key> <type>, ...) and a wait;
//                        INSERT VERTEX IF NOT EXISTS <label>(<keys>) VALUES "<vid>":(<values>)
//                        FETCH PROP ON <label> "<vid>" YIELD <label>.<key> AS <key>, ...
//   upsert_relationship  DESCRIBE EDGE / CREATE EDGE IF NOT EXISTS <type>(...) likewise;
//                        INSERT EDGE IF NOT EXISTS <type>(<keys>) VALUES "<src>"->"<dst>":(<values>)
//                          (without properties: <type> VALUES "<src>"->"<dst>":(), no read-back)
//                        FETCH PROP ON <type> "<src>"->"<dst>" YIELD <type>.<key> AS <key>, ...
//   delete_node          DELETE VERTEX "<vid>" WITH EDGE          (label and key not used)
//   delete_relationship  DELETE EDGE <type> "<src>"->"<dst>"      (keys not used)
//   get_nodes            MATCH (v:<label>) RETURN v               (MATCH (v) RETURN v: every vertex)
//   get_relationships    MATCH (v1)-[e]->(v2)[ WHERE id(v1) == "<src>"][ AND|WHERE type(e) == "<type>"]
//                        RETURN v1, e, v2
//   traverse_graph       MATCH (v0) / WHERE properties(v0).<name> == <value> AND ... /
//                        RETURN id(v0) AS node_id, tags(v0) AS labels, properties(v0) AS properties;
//                        then per start vertex GO 1 TO <depth> STEPS FROM "<vid>" / OVER * BIDIRECT /
//                        YIELD src(edge) AS src, ... (see traverse_graph)
// The inserts keep an existing vertex or edge as it is stored; the read-back reports
// what is stored. A node's identifier is stored as a column beside its properties;
// a relationship's end-node keys are not stored.
//
// Names and values. Labels, relationship types and property names are written bare
// and must match ^[A-Za-z_][A-Za-z0-9_]*$ (data_store/nebula/ngql.hpp): any other name
// raises DatastoreValueError before anything is sent; the space name is checked by
// create. Vertex ids and texts are nGQL string literals, escaped by ngql::quote
// (backslash, double quote, control characters), so no value can end its literal.
// format_value writes the values.
//
// Failures. A rejected insert raises DatastoreRuntimeError "Nebula query failed:
// <server message>. Check the datastore connection and configuration, then retry."; a
// schema that cannot be created raises DatastoreRuntimeError "Failed to create schema
// <statement> because <server message>. ..."; deletes answer the server's success
// flag; query, the read-backs and the lookups answer [] for a statement the server
// rejects. The client's errors (no session, a lost connection, a time-out) pass
// unchanged, as does a cancellation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store/graph_data_store.hpp"
#include "tavlo_datastore/net/nebula/session.hpp"

namespace tavlo_datastore::graph_data_store {

inline constexpr std::int64_t NEBULA_DEFAULT_OPERATION_WAIT_TIME = 5;  // seconds
// The most sessions the store's pool hands out at once.
inline constexpr std::int64_t NEBULA_MAX_CONNECTION_POOL_SIZE = 10;

struct NebulaGraphDataStoreArgs {
  // Host of the graph service: a host name or IP address (no scheme, no port).
  std::string url{};
  std::int64_t port = 0;
  std::string user{};
  std::string password{};
  // The graph space of every statement; must match ^[A-Za-z_][A-Za-z0-9_]*$.
  std::string space{};
  // Seconds waited after every switch of a session to the space and after every tag
  // or edge type created (schema changes reach the servers with a delay).
  std::int64_t operation_wait_time = NEBULA_DEFAULT_OPERATION_WAIT_TIME;
};

class NebulaGraphDataStore : public BaseGraphDataStore {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Args = NebulaGraphDataStoreArgs;

  // Checks the space name (DatastoreValueError), makes the Thrift pool and initialises
  // it with the one address (url, port) and a pool size of 10; what init answers is
  // not looked at (an unusable pool fails the first statement) and the errors it
  // raises (an address that cannot be reached) pass unchanged. No session is taken.
  static std::shared_ptr<NebulaGraphDataStore> create(Args args);
  // The same over `pool`, a new pool of another implementation (DatastoreValueError for
  // none).
  static std::shared_ptr<NebulaGraphDataStore> create(Args args, std::shared_ptr<net::nebula::ConnectionPool> pool);
  NebulaGraphDataStore(Key, Args args, std::shared_ptr<net::nebula::ConnectionPool> pool);

  const std::shared_ptr<net::nebula::ConnectionPool>& connection_pool() const noexcept { return pool_; }
  const std::string& space() const noexcept { return space_; }
  const std::string& user() const noexcept { return user_; }
  const std::string& password() const noexcept { return password_; }
  std::int64_t operation_wait_time() const noexcept { return operation_wait_time_; }

  // The rows of any statement, run as it stands: one map per record from column name
  // to cell, as the session client gives it (plain values; vertices, edges and paths as
  // maps). [] when the server rejects the statement, and for a statement without
  // columns or records. `parameters` is not used: the text carries every value.
  Task<std::vector<boost::json::object>> query(std::string query,
                                               std::optional<boost::json::object> parameters = std::nullopt) override;
  // Closes the pool; a later statement fails as the client fails for a closed pool.
  Task<void> close() override;

  using BaseGraphDataStore::upsert_node;
  using BaseGraphDataStore::upsert_relationship;

  // Writes the vertex (kept when it exists) and gives it as read back: the identifying
  // column as id (the identifier value when the row lacks it), the label as type, the
  // other written columns the row holds as metadata. The passed node (none for the
  // legacy form) when the read-back finds no row.
  Task<std::optional<Node>> upsert_node(UpsertNodeArgs args) override;
  // Writes the edge (kept when it exists) and gives it with the properties read back;
  // the passed edge (none for the legacy form) without properties or without a row.
  Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs args) override;
  // True when the server ran the delete (a vertex or edge that does not exist
  // included), false when it rejected it.
  Task<bool> delete_node(std::string label, std::string identifier_key, std::string identifier_value) override;
  Task<bool> delete_relationship(std::string node_source_key, std::string node_source_value, std::string relation,
                                 std::string node_target_key, std::string node_target_value) override;

  // Rows {"v"}: the vertices of a tag (of every tag when none or empty).
  Task<std::vector<boost::json::object>> get_nodes(std::optional<std::string> label = std::nullopt);
  // Rows {"v1", "e", "v2"}: the edges out of a source vertex and/or of a type (none or
  // empty: not filtered on it).
  Task<std::vector<boost::json::object>> get_relationships(std::optional<std::string> source_value = std::nullopt,
                                                           std::optional<std::string> relation = std::nullopt);

  // The start vertices are every vertex whose properties equal all of node_properties
  // (one statement); from each, one GO statement of 1 to depth steps over every edge
  // type in both directions. Node maps {"id", "labels", "properties"}, relationship
  // maps {"id", "type", "start_node", "end_node", "properties"} with the id
  // "<src>-[<type>@<rank>]-><dst>"; each id once, at its first appearance (start
  // vertices first, each with its start-statement map). DatastoreValueError "node_properties
  // cannot be empty. Check the input and retry.", then "depth must be at least 1.
  // Correct the value and retry.", then for a property name, before anything is sent.
  Task<TraversalResult> traverse_graph(TraverseGraphArgs args) override;

  // Makes sure a tag ("TAG") or edge type ("EDGE") named `schema_name` exists: DESCRIBE,
  // and when that fails CREATE ... IF NOT EXISTS with one property per entry of
  // `properties` typed by infer_type, then a wait. An existing schema is not compared
  // or altered. DatastoreRuntimeError "Failed to create schema <statement> because
  // <server message>. Check the datastore connection and configuration, then retry."
  // when the creation fails; DatastoreValueError for a name that is not plain.
  Task<void> create_schema(std::string schema_name, boost::json::object properties, std::string schema_type = "TAG");

  // The property type of a value by its own kind: "bool", "int64", "double", else
  // "string" (texts, lists, maps, null).
  static std::string infer_type(const boost::json::value& value);
  // A value as the statements write it: integers bare (30), floating-point numbers by
  // their shortest round-trip text (30.0, 1e+16, 1e-05, nan, inf), booleans True and
  // False, null NULL, texts as escaped string literals, any other value as the string
  // literal of its Python text form ("['a', 'b']").
  static std::string format_value(const boost::json::value& value);
  // The plain value of a result cell: the session client's cells are plain already, so
  // the value itself.
  static const boost::json::value& unwrap_value(const boost::json::value& value) noexcept { return value; }

 private:
  // One statement in a session of its own, switched to the space after the wait.
  Task<net::nebula::ResultSet> execute(std::string statement);
  // execute; a rejection raises "Nebula query failed: ...".
  Task<void> write(std::string statement);

  std::shared_ptr<net::nebula::ConnectionPool> pool_;
  std::string space_;
  std::string user_;
  std::string password_;
  std::int64_t operation_wait_time_;
};

}  // namespace tavlo_datastore::graph_data_store
