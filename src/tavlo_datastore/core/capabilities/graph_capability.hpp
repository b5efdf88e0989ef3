#pragma once
// The graph capability contract: create-or-update of nodes and relationships,
// read-only and read-write statements in the back end's graph language, deletions, and
// access to the agentic exploration capability.
//
// A plain contract: no tracing, batching, validation or field encryption around it;
// each back end implements every operation directly. What the base supplies is the
// resolution of the two calling conventions of the upserts: the record form (`node`,
// `edge`) and the deprecated bare-argument form, which still works and logs a
// deprecation warning. Both resolve to one canonical set of parameters.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/capabilities/agentic_graph_capability.hpp"

namespace tavlo_datastore::core::capabilities {

// Canonical node parameters: label, identifier key and value, further properties.
struct NodeParams {
  std::string label{};
  std::string identifier_key{};
  std::string identifier_value{};
  std::optional<boost::json::object> properties{};

  bool operator==(const NodeParams&) const = default;
};

// Canonical relationship parameters; the relation type stands between the source pair
// and the target pair.
struct RelationshipParams {
  std::string node_source_key{};
  std::string node_source_value{};
  std::string relation{};
  std::string node_target_key{};
  std::string node_target_value{};
  std::optional<boost::json::object> properties{};

  bool operator==(const RelationshipParams&) const = default;
};

// Arguments of upsert_node: a Node, or (deprecated) label, identifier key and value and
// properties. When `node` is given the legacy members are ignored.
struct UpsertNodeArgs {
  std::optional<Node> node{};
  std::optional<std::string> label{};
  std::optional<std::string> identifier_key{};
  std::optional<std::string> identifier_value{};
  std::optional<boost::json::object> properties{};
};

// Arguments of upsert_relationship: an Edge, or (deprecated) the five texts and properties.
struct UpsertRelationshipArgs {
  std::optional<Edge> edge{};
  std::optional<std::string> node_source_key{};
  std::optional<std::string> node_source_value{};
  std::optional<std::string> relation{};
  std::optional<std::string> node_target_key{};
  std::optional<std::string> node_target_value{};
  std::optional<boost::json::object> properties{};
};

// One result row: column name to value.
using GraphRow = boost::json::object;

inline constexpr std::string_view AGENT_NOT_SUPPORTED_MESSAGE =
    "This datastore does not support agentic capability. Use a datastore or option that supports it.";
inline constexpr std::string_view UPSERT_NODE_ARGS_MESSAGE =
    "Either provide a 'node' (Node) or all of 'label', 'identifier_key', and 'identifier_value' as "
    "positional arguments.";
inline constexpr std::string_view UPSERT_RELATIONSHIP_ARGS_MESSAGE =
    "Either provide an 'edge' (Edge) or all of 'node_source_key', 'node_source_value', 'relation', "
    "'node_target_key', and 'node_target_value' as positional arguments.";
inline constexpr std::string_view UPSERT_NODE_DEPRECATION_MESSAGE =
    "Calling upsert_node with positional string arguments is deprecated. Pass a Node object via the "
    "'node' keyword argument instead, e.g.: await capability.upsert_node(node=Node(type=label, "
    "metadata={...})). The legacy interface will be removed in a future version.";
inline constexpr std::string_view UPSERT_RELATIONSHIP_DEPRECATION_MESSAGE =
    "Calling upsert_relationship with positional string arguments is deprecated. Pass an Edge object via "
    "the 'edge' keyword argument instead, e.g.: await capability.upsert_relationship(edge=Edge("
    "type=relation, source_id=..., target_id=..., metadata={...})). The legacy interface will be removed "
    "in a future version.";
// Name of the logger that carries the deprecation warnings (at warning level, prefixed
// with "DeprecationWarning: ").
inline constexpr std::string_view DEPRECATION_LOGGER_NAME = "tavlo_datastore.deprecation";

// The graph capability contract. All seven operations are abstract; their declared
// bodies raise DatastoreNotImplementedError with its default message. `agent` has a
// body: it raises DatastoreNotImplementedError with AGENT_NOT_SUPPORTED_MESSAGE unless a
// back end that supports exploration overrides it.
class BaseGraphCapability {
 public:
  virtual ~BaseGraphCapability() = default;

  // Creates or updates a node. Implementations call resolve_upsert_node_args(args)
  // first and write against the parameters it gives. Gives the upserted node, or
  // nullopt when the back end could not confirm it.
  virtual Task<std::optional<Node>> upsert_node(UpsertNodeArgs args) = 0;
  // Creates or updates a relationship (resolve_upsert_relationship_args first).
  virtual Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs args) = 0;
  // Runs a read-only statement (in a read-only context of the driver) and gives its rows.
  virtual Task<std::vector<GraphRow>> retrieve(std::string query,
                                               std::optional<boost::json::object> parameters = std::nullopt) = 0;
  // Runs a statement that may change the graph and gives its rows.
  virtual Task<std::vector<GraphRow>> query(std::string query,
                                            std::optional<boost::json::object> parameters = std::nullopt) = 0;
  // Deletes the identified node with its relationships; the result is the back end's.
  virtual Task<boost::json::value> delete_node(std::string label, std::string identifier_key,
                                               std::string identifier_value) = 0;
  // Deletes every node matching all `properties` (restricted to `label` when given),
  // with their relationships; gives the number of nodes deleted.
  virtual Task<std::int64_t> delete_nodes(boost::json::object properties,
                                          std::optional<std::string> label = std::nullopt) = 0;
  // Deletes the relationship of type `relation` between the two identified nodes.
  virtual Task<boost::json::value> delete_relationship(std::string node_source_key,
                                                       std::string node_source_value, std::string relation,
                                                       std::string node_target_key,
                                                       std::string node_target_value) = 0;

  // The agentic exploration capability of this graph capability.
  virtual std::shared_ptr<BaseAgenticGraphCapability> agent() const;

  // Decomposes a node: (type, "id", id, copy of metadata or nullopt when empty).
  static NodeParams node_to_legacy_params(const Node& node);
  // Decomposes an edge: ("id", source_id, type, "id", target_id, copy of metadata or nullopt).
  static RelationshipParams edge_to_legacy_params(const Edge& edge);
  // The record's decomposition when given (legacy members ignored, no warning);
  // otherwise the legacy members, which must all be present except the properties
  // (DatastoreValueError), with one deprecation warning.
  static NodeParams resolve_upsert_node_args(const UpsertNodeArgs& args);
  static RelationshipParams resolve_upsert_relationship_args(const UpsertRelationshipArgs& args);

 protected:
  BaseGraphCapability() = default;
  BaseGraphCapability(const BaseGraphCapability&) = default;
  BaseGraphCapability& operator=(const BaseGraphCapability&) = default;
};

}  // namespace tavlo_datastore::core::capabilities
