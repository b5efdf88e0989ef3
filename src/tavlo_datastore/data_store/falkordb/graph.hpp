#pragma once
// FalkorDBGraphCapability: the graph capability of the FalkorDB store. Every statement
// is one query of the graph handle the store selected (net/falkordb.hpp), on the
// store's connection pool:
//
//   retrieve(q, params)   GRAPH.RO_QUERY (the server refuses a statement that writes)
//   query(q, params)      GRAPH.QUERY
//
// Neither caps the rows, sets a time-out or retries. Rows come back as maps from
// column name to value (see rows_from_result).
//
// The writes and the traversal write labels, relationship types and property keys
// into their statements only after validate_cypher_identifier has accepted them
// (^[A-Za-z_][A-Za-z0-9_]*$; anything else is DatastoreValueError "Invalid <kind>:
// <name>. Correct the value and retry." and nothing is sent); values are parameters.
// Parameters reach the server in the statement's "CYPHER name=value ..." prefix,
// whose writer refuses what it cannot write faithfully (DatastoreValueError, nothing
// sent).
//
// Every other failure (of the client, of the server, of reading the reply) reaches the
// caller as DatastoreRuntimeError "FalkorDB query failed. Check the datastore
// connection and configuration, then retry." with the failure as its cause; a
// cancellation passes unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"

namespace tavlo_datastore::net {
class FalkorDBGraph;
}
namespace tavlo_datastore::core::capabilities::cypher_schema {
class MadeOnce;
}

namespace tavlo_datastore::data_store::falkordb {

using core::capabilities::GraphRow;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::Task;
using core::capabilities::UpsertNodeArgs;
using core::capabilities::UpsertRelationshipArgs;

inline constexpr std::string_view QUERY_FAILED_MESSAGE =
    "FalkorDB query failed. Check the datastore connection and configuration, then retry.";
inline constexpr std::string_view DELETE_NODES_NOT_IMPLEMENTED_MESSAGE =
    "delete_nodes is not yet implemented for FalkorDBGraphCapability. Use a datastore or option that supports it.";
inline constexpr std::string_view NODE_PROPERTIES_EMPTY_MESSAGE =
    "node_properties cannot be empty. Check the input and retry.";
inline constexpr std::string_view DEPTH_MESSAGE = "depth must be at least 1. Correct the value and retry.";
// The logger of the capability's warnings.
inline constexpr std::string_view LOGGER_NAME = "tavlo_datastore.data_store.falkordb.graph";
// The names the capability writes into statements.
inline constexpr std::string_view VALID_CYPHER_IDENT_PATTERN = "^[A-Za-z_][A-Za-z0-9_]*$";

// The kinds of name a statement may contain; the text is the word of the messages.
enum class CypherIdentifierKind { LABEL, RELATIONSHIP, PROPERTY_KEY };
std::string_view to_string(CypherIdentifierKind kind) noexcept;

// Accepts a name that matches VALID_CYPHER_IDENT_PATTERN over its whole text; refuses
// any other (the empty name too) with DatastoreValueError "Invalid <kind>: <name as a
// quoted literal>. Correct the value and retry.".
void validate_cypher_identifier(std::string_view name, CypherIdentifierKind kind = CypherIdentifierKind::LABEL);
// Every key of the map as a property key, in the map's order; the first refusal wins.
void validate_property_keys(const boost::json::object& properties);

struct TraverseGraphArgs {
  // Equality conditions on the start nodes (at least one; names are property keys).
  boost::json::object node_properties{};
  // Properties reported per node / relationship; none or empty: all.
  std::optional<std::vector<std::string>> extracted_node_properties{};
  std::optional<std::vector<std::string>> extracted_relationship_properties{};
  std::int64_t depth = 3;
};

// (nodes, relationships): node maps {"id", "labels", "properties"}, relationship maps
// {"id", "type", "start_node", "end_node", "properties"}, each identifier once.
using TraversalResult = std::pair<std::vector<boost::json::object>, std::vector<boost::json::object>>;

class FalkorDBGraphCapability : public core::capabilities::BaseGraphCapability,
                                public std::enable_shared_from_this<FalkorDBGraphCapability> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A capability over the store's graph handle; no input or output. A null graph
  // raises DatastoreValueError.
  static std::shared_ptr<FalkorDBGraphCapability> create(std::shared_ptr<net::FalkorDBGraph> graph,
                                                         std::string graph_name);
  FalkorDBGraphCapability(Key, std::shared_ptr<net::FalkorDBGraph> graph, std::string graph_name);

  const std::shared_ptr<net::FalkorDBGraph>& graph() const noexcept { return graph_; }
  const std::string& graph_name() const noexcept { return graph_name_; }

  // GRAPH.RO_QUERY; every row.
  Task<std::vector<GraphRow>> retrieve(std::string query,
                                       std::optional<boost::json::object> parameters = std::nullopt) override;
  // GRAPH.QUERY; every row.
  Task<std::vector<GraphRow>> query(std::string query,
                                    std::optional<boost::json::object> parameters = std::nullopt) override;

  // MERGE (n:<label> {<key>: $id}) SET n.<k> = $p_<k>, ... RETURN n; gives the stored
  // node: its first label as type, every property but the identifier as metadata.
  // nullopt when no node came back. Before the first upsert of a label the capability
  // makes it, once, and looks for an exact-match index on the identifying property,
  // under which values the index cannot hold are refused: see ensure_node_label in
  // statements_internal.hpp.
  Task<std::optional<Node>> upsert_node(UpsertNodeArgs args) override;
  // MATCH both nodes by their key properties (no label), MERGE the relationship, SET its
  // properties one by one; nullopt when either node is missing (nothing is created).
  // Before the first upsert of a type the capability makes it, once
  // (ensure_relationship_type).
  Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs args) override;
  // DETACH DELETE of every node with the label and identifier; true when one was deleted.
  Task<boost::json::value> delete_node(std::string label, std::string identifier_key,
                                       std::string identifier_value) override;
  // Always DatastoreNotImplementedError (DELETE_NODES_NOT_IMPLEMENTED_MESSAGE).
  Task<std::int64_t> delete_nodes(boost::json::object properties,
                                  std::optional<std::string> label = std::nullopt) override;
  // DELETE of the relationships of type `relation` from the source to the target
  // (an empty key reads "name"); true when one was deleted.
  Task<boost::json::value> delete_relationship(std::string node_source_key, std::string node_source_value,
                                               std::string relation, std::string node_target_key,
                                               std::string node_target_value) override;

  // The nodes and relationships on paths of 1 to `depth` hops, in either direction,
  // from every node whose properties equal `node_properties`. DatastoreValueError for
  // empty node_properties, then a depth below 1, then a name that is not an
  // identifier, before anything is sent. Runs as GRAPH.QUERY.
  Task<TraversalResult> traverse_graph(TraverseGraphArgs args);

  // The pieces of the traversal statement.
  static std::pair<std::string, boost::json::object> build_where_clause_and_params(
      const boost::json::object& node_properties);
  // (node selection, relationship selection).
  static std::pair<std::string, std::string> build_properties_selection(
      const std::optional<std::vector<std::string>>& extracted_node_properties,
      const std::optional<std::vector<std::string>>& extracted_relationship_properties);
  static std::string build_traverse_cypher_query(const std::string& where_clause,
                                                 const std::string& node_props_selection,
                                                 const std::string& rel_props_selection, std::int64_t depth);
  // Merges the traversal's rows, keeping the first map of each node and relationship id.
  static TraversalResult process_and_deduplicate_results(std::vector<GraphRow> rows);

  // A reply's rows as maps: rows that are maps are copied; otherwise each value is keyed
  // by its column name (a header entry of two or more parts names its column by the
  // second part) or, without a header, by its position ("0", "1", ...). A row whose
  // length differs from the header's raises DatastoreRuntimeError "FalkorDB query
  // returned row <i> with <n> columns, but header has <m> columns. Check the datastore
  // connection and configuration, then retry.".
  static std::vector<GraphRow> rows_from_result(const boost::json::array& header, boost::json::array rows);

 protected:
  // The runner of every statement: GRAPH.RO_QUERY when `read_only`, else GRAPH.QUERY.
  Task<std::vector<GraphRow>> execute_query(std::string query, std::optional<boost::json::object> parameters,
                                            bool read_only = false);

 private:
  std::shared_ptr<net::FalkorDBGraph> graph_;
  std::string graph_name_;
  // The labels and relationship types made before their first upsert.
  std::shared_ptr<core::capabilities::cypher_schema::MadeOnce> made_;
};

}  // namespace tavlo_datastore::data_store::falkordb
