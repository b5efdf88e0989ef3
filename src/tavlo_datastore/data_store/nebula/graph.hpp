#pragma once
// NebulaGraphCapability: the graph capability of the Nebula store, inside one graph
// space, over the store's pool of sessions (net/nebula/session.hpp). Every step of an
// operation takes a session, switches it to the space ("USE <space>"), waits
// `operation_wait_time` seconds on a timer (schema changes reach the servers with a
// delay) and gives the session back when the step ends. The client's blocking calls
// run on the worker pool, never on the caller's event loop.
//
//   retrieve(q)     read-only: refuses a text any of whose statements begins with a
//                   write keyword; a statement the server refuses gives [] (logged)
//   query(q)        any statement; a refusal raises DatastoreRuntimeError
//   upsert_node     schema (CREATE TAG IF NOT EXISTS ...), UPSERT VERTEX ... SET, then
//                   the stored vertex read back with FETCH PROP
//   upsert_relationship   the same for an edge (INSERT EDGE IF NOT EXISTS without
//                   properties, which has nothing to update)
//   delete_node / delete_relationship   true when the server ran the delete
//   traverse_graph  start vertices by property equality, then GO 1 TO depth STEPS
//
// nGQL takes no parameters here: values are written into the statements as escaped
// literals and every name (tag, edge type, property) must match
// ^[A-Za-z_][A-Za-z0-9_]*$, else DatastoreValueError before anything is sent
// (data_store/nebula/ngql.hpp). The `parameters` of retrieve and query are ignored.
//
// Rows map column names to the plain forms of the server's values (vertices, edges
// and paths as maps; see net/nebula/session.hpp).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/net/nebula/session.hpp"

namespace tavlo_datastore::data_store::nebula {

using core::capabilities::GraphRow;
using core::capabilities::UpsertNodeArgs;
using core::capabilities::UpsertRelationshipArgs;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::Task;

inline constexpr std::int64_t DEFAULT_OPERATION_WAIT_TIME = 5;  // seconds

// The first words of the statements that retrieve refuses.
inline constexpr std::array<std::string_view, 8> WRITE_KEYWORDS = {"DELETE", "DROP",   "CREATE", "ALTER",
                                                                   "INSERT", "UPDATE", "UPSERT", "REBUILD"};

inline constexpr std::string_view DELETE_NODES_NOT_IMPLEMENTED_MESSAGE =
    "delete_nodes is not yet implemented for NebulaGraphCapability. Use a datastore or option that supports it.";
inline constexpr std::string_view NODE_PROPERTIES_EMPTY_MESSAGE =
    "node_properties cannot be empty. Check the input and retry.";
inline constexpr std::string_view DEPTH_MESSAGE = "depth must be at least 1. Correct the value and retry.";

struct NebulaGraphCapabilityArgs {
  // An initialised pool; borrowed, never closed by the capability.
  std::shared_ptr<net::nebula::ConnectionPool> connection_pool{};
  // Checked as a name.
  std::string space{};
  std::string user{};
  std::string password{};
  // Seconds waited after every switch to the space and after a schema creation.
  std::int64_t operation_wait_time = DEFAULT_OPERATION_WAIT_TIME;
};

struct TraverseGraphArgs {
  // Equality conditions on the start vertices (at least one); names checked.
  boost::json::object node_properties{};
  // Properties reported per vertex / edge; none or empty: all.
  std::optional<std::vector<std::string>> extracted_node_properties{};
  std::optional<std::vector<std::string>> extracted_relationship_properties{};
  std::int64_t depth = 3;
};

// (nodes, relationships): node maps {"id", "labels", "properties"}, relationship maps
// {"id", "type", "start_node", "end_node", "properties"} with the id
// "<src>-[<type>@<rank>]-><dst>"; each identifier once, at its first occurrence.
using TraversalResult = std::pair<std::vector<boost::json::object>, std::vector<boost::json::object>>;

class NebulaGraphCapability : public core::capabilities::BaseGraphCapability,
                              public std::enable_shared_from_this<NebulaGraphCapability> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Args = NebulaGraphCapabilityArgs;

  // Keeps the settings; sends nothing. DatastoreValueError for a null pool, a space
  // that is not a name or a negative wait.
  static std::shared_ptr<NebulaGraphCapability> create(Args args);
  NebulaGraphCapability(Key, Args args);

  const std::shared_ptr<net::nebula::ConnectionPool>& connection_pool() const noexcept { return pool_; }
  const std::string& space() const noexcept { return space_; }
  const std::string& user() const noexcept { return user_; }
  const std::string& password() const noexcept { return password_; }
  std::int64_t operation_wait_time() const noexcept { return operation_wait_time_; }

  // The rows of a read-only statement text. DatastoreValueError "retrieve() does not
  // allow write statements. Got '<WORD>'. Use query() for mutations." when a statement
  // of the text begins with a write keyword (nothing is sent). A statement the server
  // refuses gives [] and a warning.
  Task<std::vector<GraphRow>> retrieve(std::string query,
                                       std::optional<boost::json::object> parameters = std::nullopt) override;
  // The rows of any statement; a refusal raises DatastoreRuntimeError "Nebula query
  // failed: <server message>. Check the datastore connection and configuration, then
  // retry."
  Task<std::vector<GraphRow>> query(std::string query,
                                    std::optional<boost::json::object> parameters = std::nullopt) override;

  // Creates the vertex, or updates the given properties of an existing one (others
  // are kept), and gives the stored node read back; the passed node (none for the
  // legacy form) when the read-back finds nothing. A refused write raises.
  Task<std::optional<Node>> upsert_node(UpsertNodeArgs args) override;
  // The same for the edge from the source VID to the target VID of the relation
  // (default rank). Without properties no read-back is made and the passed edge (none
  // for the legacy form) comes back.
  Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs args) override;
  // DELETE VERTEX "<value>" WITH EDGE (label and key are not used): true when the
  // server ran it, false (with a warning) when it refused.
  Task<boost::json::value> delete_node(std::string label, std::string identifier_key,
                                       std::string identifier_value) override;
  // Always DatastoreNotImplementedError; nothing is sent.
  Task<std::int64_t> delete_nodes(boost::json::object properties,
                                  std::optional<std::string> label = std::nullopt) override;
  // DELETE EDGE <relation> "<source>"->"<target>" (the keys are not used).
  Task<boost::json::value> delete_relationship(std::string node_source_key, std::string node_source_value,
                                               std::string relation, std::string node_target_key,
                                               std::string node_target_value) override;

  // The vertices and edges within `depth` steps, both directions, of every vertex
  // whose properties equal all of `node_properties`. DatastoreValueError for empty
  // node_properties, then for a depth below 1, before anything is sent.
  Task<TraversalResult> traverse_graph(TraverseGraphArgs args);

  // MATCH (v:<label>) RETURN v (every vertex without a label); rows {"v"}.
  Task<std::vector<GraphRow>> get_nodes(std::optional<std::string> label = std::nullopt);
  // The outgoing edges of a source vertex and/or of a type; rows {"v1", "e", "v2"}.
  Task<std::vector<GraphRow>> get_relationships(std::optional<std::string> source_value = std::nullopt,
                                                std::optional<std::string> relation = std::nullopt);

  // The read check of retrieve (every statement of the text).
  static void validate_read_query(std::string_view query);
  // The property type for a value: "bool", "int64", "double" or "string".
  static std::string infer_type(const boost::json::value& value);

 protected:
  // Makes sure the tag or edge type exists: DESCRIBE, and when that fails CREATE ...
  // IF NOT EXISTS with one property per entry (an existing schema is never altered).
  // DatastoreRuntimeError "Failed to create schema <statement> because <server
  // message>. ..." when the creation fails.
  Task<void> create_schema(std::string schema_name, boost::json::object properties, std::string schema_type = "TAG");
  // Runs one statement in a session of its own. `refusal` decides what a refused
  // statement gives: rows [] with a warning (READ), or DatastoreRuntimeError (WRITE).
  enum class Refusal { READ, WRITE };
  Task<std::vector<GraphRow>> run(std::string statement, Refusal refusal);
  // The success flag of a statement that yields no rows (a refusal logs a warning).
  Task<bool> execute_write(std::string statement);

 private:
  std::shared_ptr<net::nebula::ConnectionPool> pool_;
  std::string space_;
  std::string user_;
  std::string password_;
  std::int64_t operation_wait_time_;
  std::shared_ptr<tavlo_core::Logger> logger_;
};

}  // namespace tavlo_datastore::data_store::nebula
