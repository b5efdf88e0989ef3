#pragma once
// Neo4jGraphCapability: the graph capability of the Neo4j store. Every statement goes
// through one runner on the store's Bolt client ("driver"): a session (pooled
// connection) per attempt, bound to the capability's database, under its retry policy.
//
//   retrieve(q, params)                 read transaction with a 60 s time-out, first 100 rows
//   retrieve(q, params, max, timeout)   timeout none: managed read transaction, no time-out
//   query(q, params)                    managed write transaction, all rows
//
// The writes build one MERGE/MATCH statement each and run it through query; the
// traversal runs through retrieve; `agent()` hands out the exploration capability that
// runs through retrieve too. Labels, relationship types and property keys are written
// into the statements by Cypher's quoting rules (core/filters/cypher.hpp: plain names
// bare, others between backticks, empty names or names with control characters or a
// backslash refused with DatastoreValueError); values are always parameters.
//
// Errors of the client and the server (net::Neo4jError, net::ServiceUnavailable, ...)
// pass unchanged, after the retry policy: the store's default retries only
// ServiceUnavailable, three times.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/data_store/neo4j/agentic_graph.hpp"

namespace tavlo_datastore::net {
class BoltClient;
}
namespace tavlo_datastore::core::capabilities::cypher_schema {
class MadeOnce;
}

namespace tavlo_datastore::data_store::neo4j {

using core::capabilities::UpsertNodeArgs;
using core::capabilities::UpsertRelationshipArgs;

// The asynchronous Neo4j driver the store owns and its capabilities borrow.
using Neo4jDriver = net::BoltClient;

inline constexpr std::int64_t RETRIEVE_DEFAULT_MAX_RESULTS = 100;
inline constexpr std::int64_t RETRIEVE_DEFAULT_TIMEOUT = 60;  // seconds
inline constexpr std::string_view DEFAULT_DATABASE = "neo4j";

inline constexpr std::string_view DELETE_NODES_EMPTY_MESSAGE = "properties cannot be empty. Check the input and retry.";
inline constexpr std::string_view NODE_PROPERTIES_EMPTY_MESSAGE =
    "node_properties cannot be empty. Check the input and retry.";
inline constexpr std::string_view DEPTH_MESSAGE = "depth must be at least 1. Correct the value and retry.";
// The logger of the capability's warnings.
inline constexpr std::string_view LOGGER_NAME = "tavlo_datastore.data_store.neo4j.graph";

struct Neo4jGraphCapabilityArgs {
  std::shared_ptr<Neo4jDriver> driver{};
  // None: "neo4j". An empty text names no database (the server's home database).
  std::optional<std::string> database{};
  // None: each statement runs once.
  std::optional<tavlo_core::RetryConfig> retry_config{};
};

struct TraverseGraphArgs {
  // Equality conditions on the start nodes (at least one).
  boost::json::object node_properties{};
  // Properties reported per node / relationship; none or empty: all.
  std::optional<std::vector<std::string>> extracted_node_properties{};
  std::optional<std::vector<std::string>> extracted_relationship_properties{};
  std::int64_t depth = 3;
};

// (nodes, relationships): node maps {"id", "labels", "properties"}, relationship maps
// {"id", "type", "start_node", "end_node", "properties"}, each identifier once.
using TraversalResult = std::pair<std::vector<boost::json::object>, std::vector<boost::json::object>>;

class Neo4jGraphCapability : public core::capabilities::BaseGraphCapability,
                             public std::enable_shared_from_this<Neo4jGraphCapability> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Args = Neo4jGraphCapabilityArgs;

  // A new capability with its exploration capability; no input or output. A null
  // driver raises DatastoreValueError.
  static std::shared_ptr<Neo4jGraphCapability> create(Args args);
  Neo4jGraphCapability(Key, Args args);

  const std::shared_ptr<Neo4jDriver>& driver() const noexcept { return driver_; }
  const std::string& database() const noexcept { return database_; }
  const std::optional<tavlo_core::RetryConfig>& retry_config() const noexcept { return retry_config_; }

  // Read-only: READ access, explicit transaction with a 60-second time-out, first 100
  // rows.
  Task<std::vector<GraphRow>> retrieve(std::string query,
                                       std::optional<boost::json::object> parameters = std::nullopt) override;
  // The first `max_results` rows (none for a negative value); with `timeout` none the
  // statement runs in a managed read transaction without a time-out.
  Task<std::vector<GraphRow>> retrieve(std::string query, std::optional<boost::json::object> parameters,
                                       std::int64_t max_results, std::optional<double> timeout);
  // Read-write: managed write transaction, every row.
  Task<std::vector<GraphRow>> query(std::string query,
                                    std::optional<boost::json::object> parameters = std::nullopt) override;

  // MERGE on the label and the identifier property, then SET += of the properties;
  // gives the stored node (type = the label used), or nullopt when no row came back.
  // The first upsert of a record (identified by "id") under a label makes the
  // uniqueness constraint on the id of that label, once per capability, so that two
  // programs upserting one new id at once make one node; a constraint the server
  // refuses is logged once as a warning naming the label (LOGGER_NAME), and the upserts
  // go on without it (statements_internal.hpp, ensure_id_constraint).
  Task<std::optional<Node>> upsert_node(UpsertNodeArgs args) override;
  // MATCH both nodes by their key properties, MERGE the relationship, SET += its
  // properties; nullopt when either node is missing (nothing is created). The MERGE
  // locks both end nodes: two programs upserting one relationship at once make one, and
  // one of them may get Neo.TransientError.Transaction.DeadlockDetected (a Neo4jError
  // worth a retry).
  Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs args) override;
  // DETACH DELETE of every node with the label and identifier; true when one was deleted.
  Task<boost::json::value> delete_node(std::string label, std::string identifier_key,
                                       std::string identifier_value) override;
  // DETACH DELETE of every node (of `label`, when given and not empty) whose
  // properties equal all of `properties`; gives the count. Empty `properties`:
  // DatastoreValueError.
  Task<std::int64_t> delete_nodes(boost::json::object properties,
                                  std::optional<std::string> label = std::nullopt) override;
  // DELETE of the relationships of type `relation` from the source to the target
  // (an empty key reads "name"); true when one was deleted.
  Task<boost::json::value> delete_relationship(std::string node_source_key, std::string node_source_value,
                                               std::string relation, std::string node_target_key,
                                               std::string node_target_value) override;

  // The nodes and relationships within `depth` hops of every node matching
  // `node_properties`, in either direction. DatastoreValueError for empty
  // node_properties, then for a depth below 1, before anything is sent.
  Task<TraversalResult> traverse_graph(TraverseGraphArgs args);
  // The server's agent text (net::BoltClient::server_agent), under the retry policy.
  Task<std::string> server_agent();

  // The exploration capability (the same one on every call). The pointer shares
  // ownership of this capability, which its searches run through.
  std::shared_ptr<core::capabilities::BaseAgenticGraphCapability> agent() const override;
  std::shared_ptr<Neo4jAgenticGraphCapability> neo4j_agent() const;

  // The pieces of the traversal statement.
  static std::pair<std::string, boost::json::object> build_where_clause_and_params(
      const boost::json::object& node_properties);
  // (node selection, start-node selection, relationship selection).
  static std::tuple<std::string, std::string, std::string> build_properties_selection(
      const std::optional<std::vector<std::string>>& extracted_node_properties,
      const std::optional<std::vector<std::string>>& extracted_relationship_properties);
  // The per-start-node subquery imports `start` with CALL { WITH start ... }, or with
  // `scoped_subquery` names it in a variable scope, CALL (start) { ... }: the same
  // statement in the form servers from Neo4j 5.23 on read without a deprecation (older
  // ones cannot parse it). traverse_graph picks the form by the server's version.
  static std::string build_traverse_cypher_query(const std::string& where_clause,
                                                 const std::string& start_props_selection,
                                                 const std::string& node_props_selection,
                                                 const std::string& rel_props_selection, std::int64_t depth,
                                                 bool scoped_subquery = false);
  // Merges the rows of the traversal statement, keeping the first map of each "id".
  static TraversalResult process_and_deduplicate_results(std::vector<GraphRow> results);

 protected:
  // The runner: one attempt opens a session on the capability's database and runs the
  // statement in a managed transaction (write or read), or, with a time-out, in an
  // explicit transaction with that time-out; the retry policy repeats attempts.
  Task<std::vector<GraphRow>> run(std::string query, std::optional<boost::json::object> parameters, bool write,
                                  std::optional<double> timeout = std::nullopt);

 private:
  std::shared_ptr<Neo4jDriver> driver_;
  std::string database_;
  std::optional<tavlo_core::RetryConfig> retry_config_;
  std::shared_ptr<Neo4jAgenticGraphCapability> agent_;
  // The labels whose id constraint was made (or found impossible).
  std::shared_ptr<core::capabilities::cypher_schema::MadeOnce> made_;
};

}  // namespace tavlo_datastore::data_store::neo4j
