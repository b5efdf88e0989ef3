/*
 * Implements the base graph store's shared logic: resolving upsert arguments, the convenience call
 * forms, and the default bodies of the pure operations. The Node/Edge and legacy-text overloads
 * pack their arguments into UpsertNodeArgs or UpsertRelationshipArgs and dispatch to the virtual
 * struct overload. Resolution prefers a record, converted through the graph capability so both
 * contracts give the same tuples. Legacy texts with a gap raise DatastoreValueError; complete ones
 * log a deprecation warning and pass through unchanged. The default bodies of the pure operations
 * throw DatastoreNotImplementedError.
 */
#include "tavlo_datastore/graph_data_store/graph_data_store.hpp"

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::graph_data_store {

namespace {

// One warning on the logger of the graph capability's deprecated call forms.
void warn_deprecated(std::string_view message) {
  // The logger is looked up by name on each call, so every call logs exactly one warning line with
  // the fixed "DeprecationWarning: " prefix.
  tavlo_core::LoggerManager()
      .get_logger(std::string(core::capabilities::DEPRECATION_LOGGER_NAME))
      ->warn("DeprecationWarning: {}", message);
}

}  // namespace

// The records decompose as for the graph capability.
LegacyNodeParams BaseGraphDataStore::node_to_legacy_params(const Node& node) {
  // Delegating keeps this contract's tuple identical to the graph capability's, so a store serving
  // both writes the same parameters.
  return core::capabilities::BaseGraphCapability::node_to_legacy_params(node);
}

// Like node_to_legacy_params, the edge conversion is the capability's own, so the two contracts
// cannot drift apart.
LegacyRelationshipParams BaseGraphDataStore::edge_to_legacy_params(const Edge& edge) {
  return core::capabilities::BaseGraphCapability::edge_to_legacy_params(edge);
}

// The parameters are taken by value, so the texts and properties are moved out of them rather than
// copied.
LegacyNodeParams BaseGraphDataStore::resolve_upsert_node_args(std::optional<std::string> label,
                                                              std::optional<std::string> identifier_key,
                                                              std::optional<std::string> identifier_value,
                                                              std::optional<boost::json::object> properties,
                                                              std::optional<Node> node) {
  // When a record is present, any texts or properties also given are dropped silently and no
  // warning is logged.
  if (node) return BaseGraphDataStore::node_to_legacy_params(*node);
  // Any one gap fails the call. For example, a label and a key with no value throws here, before
  // the warning, so rejected calls never log.
  if (!label || !identifier_key || !identifier_value) {
    throw DatastoreValueError(std::string(core::capabilities::UPSERT_NODE_ARGS_MESSAGE));
  }
  // The warning comes only after validation has passed, and it is logged once per resolved legacy
  // call.
  warn_deprecated(UPSERT_NODE_DEPRECATION_MESSAGE);
  // Properties keep their optional state: none stays none, and an empty object is not turned into
  // none on this path.
  return {.label = std::move(*label),
          .identifier_key = std::move(*identifier_key),
          .identifier_value = std::move(*identifier_value),
          .properties = std::move(properties)};
}

// Unpacking the struct sends both call shapes through one validation and warning path.
LegacyNodeParams BaseGraphDataStore::resolve_upsert_node_args(UpsertNodeArgs args) {
  return resolve_upsert_node_args(std::move(args.label), std::move(args.identifier_key),
                                  std::move(args.identifier_value), std::move(args.properties), std::move(args.node));
}

// Same precedence as the node form: the edge first, then all five identifying texts, then the
// warning.
LegacyRelationshipParams BaseGraphDataStore::resolve_upsert_relationship_args(
    std::optional<std::string> node_source_key, std::optional<std::string> node_source_value,
    std::optional<std::string> relation, std::optional<std::string> node_target_key,
    std::optional<std::string> node_target_value, std::optional<boost::json::object> properties,
    std::optional<Edge> edge) {
  // An edge overrides every text argument, and no warning is logged.
  if (edge) return BaseGraphDataStore::edge_to_legacy_params(*edge);
  // All five texts are required. A missing relation alone, for example, raises DatastoreValueError
  // without logging.
  if (!node_source_key || !node_source_value || !relation || !node_target_key || !node_target_value) {
    throw DatastoreValueError(std::string(core::capabilities::UPSERT_RELATIONSHIP_ARGS_MESSAGE));
  }
  // The warning is logged once per call, and only after every text has been confirmed present.
  warn_deprecated(UPSERT_RELATIONSHIP_DEPRECATION_MESSAGE);
  return {.node_source_key = std::move(*node_source_key),
          .node_source_value = std::move(*node_source_value),
          .relation = std::move(*relation),
          .node_target_key = std::move(*node_target_key),
          .node_target_value = std::move(*node_target_value),
          .properties = std::move(properties)};
}

// Forwards the struct fields so the struct form and the positional form resolve the same way.
LegacyRelationshipParams BaseGraphDataStore::resolve_upsert_relationship_args(UpsertRelationshipArgs args) {
  return resolve_upsert_relationship_args(std::move(args.node_source_key), std::move(args.node_source_value),
                                          std::move(args.relation), std::move(args.node_target_key),
                                          std::move(args.node_target_value), std::move(args.properties),
                                          std::move(args.edge));
}

// ---- the call forms over the virtual operations ----------------------------------------

Task<std::optional<Node>> BaseGraphDataStore::upsert_node(Node node) {
  // Holding a strong reference keeps the store alive across the suspension. shared_from_this
  // requires that the store is already owned by a std::shared_ptr.
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // The argument struct is built in a named variable rather than inline in the awaited call.
  UpsertNodeArgs args{.node = std::move(node)};
  // Virtual dispatch reaches the implementation's struct overload, which does the resolving and
  // writing.
  co_return co_await self->upsert_node(std::move(args));
}

Task<std::optional<Node>> BaseGraphDataStore::upsert_node(std::string label, std::string identifier_key,
                                                          std::string identifier_value,
                                                          std::optional<boost::json::object> properties) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // No warning is logged at this point; it is logged when the implementation resolves these
  // arguments.
  UpsertNodeArgs args{.label = std::move(label),
                      .identifier_key = std::move(identifier_key),
                      .identifier_value = std::move(identifier_value),
                      .properties = std::move(properties)};
  co_return co_await self->upsert_node(std::move(args));
}

// The Edge form only wraps the record, so the implementation resolves it without a warning.
Task<std::optional<Edge>> BaseGraphDataStore::upsert_relationship(Edge edge) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  UpsertRelationshipArgs args{.edge = std::move(edge)};
  co_return co_await self->upsert_relationship(std::move(args));
}

Task<std::optional<Edge>> BaseGraphDataStore::upsert_relationship(std::string node_source_key,
                                                                  std::string node_source_value, std::string relation,
                                                                  std::string node_target_key,
                                                                  std::string node_target_value,
                                                                  std::optional<boost::json::object> properties) {
  // Keeps the store alive while the forwarded upsert is suspended.
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  UpsertRelationshipArgs args{.node_source_key = std::move(node_source_key),
                              .node_source_value = std::move(node_source_value),
                              .relation = std::move(relation),
                              .node_target_key = std::move(node_target_key),
                              .node_target_value = std::move(node_target_value),
                              .properties = std::move(properties)};
  // The deprecation warning for these texts is logged later, inside resolution by the
  // implementation.
  co_return co_await self->upsert_relationship(std::move(args));
}

// ---- the declared bodies: reached only when an implementation defers to them ----------

Task<std::optional<Node>> BaseGraphDataStore::upsert_node(UpsertNodeArgs) {
  // co_return makes this body a coroutine that matches the Task signature. The throw on the line
  // before means it is never reached.
  throw DatastoreNotImplementedError();
  co_return std::nullopt;
}
Task<std::optional<Edge>> BaseGraphDataStore::upsert_relationship(UpsertRelationshipArgs) {
  throw DatastoreNotImplementedError();
  co_return std::nullopt;
}
Task<bool> BaseGraphDataStore::delete_node(std::string, std::string, std::string) {
  throw DatastoreNotImplementedError();
  co_return false;
}
Task<bool> BaseGraphDataStore::delete_relationship(std::string, std::string, std::string, std::string,
                                                   std::string) {
  throw DatastoreNotImplementedError();
  co_return false;
}
Task<std::vector<boost::json::object>> BaseGraphDataStore::query(std::string, std::optional<boost::json::object>) {
  throw DatastoreNotImplementedError();
  co_return std::vector<boost::json::object>{};
}
Task<TraversalResult> BaseGraphDataStore::traverse_graph(TraverseGraphArgs) {
  throw DatastoreNotImplementedError();
  co_return TraversalResult{};
}
// close has no usable default either, so a store that defers to this body fails when it is closed.
Task<void> BaseGraphDataStore::close() {
  throw DatastoreNotImplementedError();
  co_return;
}

}  // namespace tavlo_datastore::graph_data_store
