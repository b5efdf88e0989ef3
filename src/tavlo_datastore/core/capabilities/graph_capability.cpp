/*
 * Supplies the parts of the graph contract that are not abstract: an agent that refuses, and the
 * breakdown of Node and Edge records into canonical parameters. It also resolves the two upsert
 * calling conventions, logging a deprecation warning on the legacy path. The record path and the
 * legacy path both produce NodeParams or RelationshipParams, so back ends write against one shape.
 * The bodies of the abstract operations only raise DatastoreNotImplementedError.
 */
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::core::capabilities {

namespace {

// Empty metadata becomes nullopt rather than an empty object, so a node whose metadata is {} gets
// properties nullopt. A non-empty map is copied into the parameters.
std::optional<boost::json::object> properties_of(const boost::json::object& metadata) {
  if (metadata.empty()) return std::nullopt;
  return boost::json::object(metadata);
}

// The logger is looked up by name on each call. Each legacy upsert that passes its checks logs one
// warning line.
void warn_deprecated(std::string_view message) {
  tavlo_core::LoggerManager().get_logger(std::string(DEPRECATION_LOGGER_NAME))
      ->warn("DeprecationWarning: {}", message);
}

}  // namespace

// Raises on every call. Only a back-end override can give an agent.
std::shared_ptr<BaseAgenticGraphCapability> BaseGraphCapability::agent() const {
  throw DatastoreNotImplementedError(std::string(AGENT_NOT_SUPPORTED_MESSAGE));
}

// The key is always the literal "id". For example, Node{type "Person", id "p1", metadata {}} gives
// ("Person", "id", "p1", nullopt).
NodeParams BaseGraphCapability::node_to_legacy_params(const Node& node) {
  return {.label = node.type,
          .identifier_key = "id",
          .identifier_value = node.id,
          .properties = properties_of(node.metadata)};
}

RelationshipParams BaseGraphCapability::edge_to_legacy_params(const Edge& edge) {
  return {.node_source_key = "id",
          .node_source_value = edge.source_id,
          .relation = edge.type,
          .node_target_key = "id",
          .node_target_value = edge.target_id,
          .properties = properties_of(edge.metadata)};
}

// The record is checked first, so a call that gives both node and label uses the node and logs no
// warning.
NodeParams BaseGraphCapability::resolve_upsert_node_args(const UpsertNodeArgs& args) {
  // Always the base's decomposition, whatever a back end declares of its own.
  if (args.node) return BaseGraphCapability::node_to_legacy_params(*args.node);
  // All three legacy texts are required and the properties may stay absent. If any text is
  // missing, the call fails before any warning is logged.
  if (!args.label || !args.identifier_key || !args.identifier_value) {
    throw DatastoreValueError(std::string(UPSERT_NODE_ARGS_MESSAGE));
  }
  // The warning follows the check, so a rejected call logs nothing.
  warn_deprecated(UPSERT_NODE_DEPRECATION_MESSAGE);
  return {.label = *args.label,
          .identifier_key = *args.identifier_key,
          .identifier_value = *args.identifier_value,
          .properties = args.properties};
}

RelationshipParams BaseGraphCapability::resolve_upsert_relationship_args(const UpsertRelationshipArgs& args) {
  if (args.edge) return BaseGraphCapability::edge_to_legacy_params(*args.edge);
  // All five legacy texts are required; only the properties may be nullopt.
  if (!args.node_source_key || !args.node_source_value || !args.relation || !args.node_target_key ||
      !args.node_target_value) {
    throw DatastoreValueError(std::string(UPSERT_RELATIONSHIP_ARGS_MESSAGE));
  }
  warn_deprecated(UPSERT_RELATIONSHIP_DEPRECATION_MESSAGE);
  return {.node_source_key = *args.node_source_key,
          .node_source_value = *args.node_source_value,
          .relation = *args.relation,
          .node_target_key = *args.node_target_key,
          .node_target_value = *args.node_target_value,
          .properties = args.properties};
}

// The declared bodies: reached only when a back end defers to them.
Task<std::optional<Node>> BaseGraphCapability::upsert_node(UpsertNodeArgs) {
  // The unreached co_return makes this a coroutine body that returns the declared Task.
  throw DatastoreNotImplementedError();
  co_return std::nullopt;
}
Task<std::optional<Edge>> BaseGraphCapability::upsert_relationship(UpsertRelationshipArgs) {
  throw DatastoreNotImplementedError();
  co_return std::nullopt;
}
Task<std::vector<GraphRow>> BaseGraphCapability::retrieve(std::string, std::optional<boost::json::object>) {
  throw DatastoreNotImplementedError();
  co_return std::vector<GraphRow>{};
}
Task<std::vector<GraphRow>> BaseGraphCapability::query(std::string, std::optional<boost::json::object>) {
  throw DatastoreNotImplementedError();
  co_return std::vector<GraphRow>{};
}
Task<boost::json::value> BaseGraphCapability::delete_node(std::string, std::string, std::string) {
  throw DatastoreNotImplementedError();
  co_return boost::json::value{};
}
Task<std::int64_t> BaseGraphCapability::delete_nodes(boost::json::object, std::optional<std::string>) {
  throw DatastoreNotImplementedError();
  co_return 0;
}
Task<boost::json::value> BaseGraphCapability::delete_relationship(std::string, std::string, std::string,
                                                                  std::string, std::string) {
  throw DatastoreNotImplementedError();
  co_return boost::json::value{};
}

}  // namespace tavlo_datastore::core::capabilities
