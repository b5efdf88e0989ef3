#pragma once
// BaseGraphDataStore: the contract of the older asynchronous graph stores (Neo4j,
// FalkorDB, NebulaGraph). A store upserts and deletes nodes and relationships, runs
// statements in its back end's own graph language, walks the graph from matching
// start nodes and closes what it holds.
//
// The upserts take a record (preferred) or the legacy texts (deprecated):
//
//   co_await store->upsert_node(node);                                  // a Node
//   UpsertNodeArgs by_name{.node = node};                               // the same, by name
//   co_await store->upsert_node(std::move(by_name));
//   co_await store->upsert_node("Person", "name", "Alice", props);      // [[deprecated]]
//   UpsertNodeArgs legacy{.label = "Person", .identifier_key = "name", .identifier_value = "Alice"};
//   co_await store->upsert_node(std::move(legacy));                     // legacy, warns
//
// (With g++ 12 an argument struct is built in a named variable before co_await.)
//
// Every store resolves its upsert arguments with resolve_upsert_node_args /
// resolve_upsert_relationship_args as its very first step and writes with the
// resolved legacy parameters: a record wins over legacy arguments (no warning); legacy
// arguments with an identifying text missing raise DatastoreValueError (no warning);
// complete legacy arguments log one deprecation warning per call on the library's
// deprecation logger (core/capabilities/graph_capability.hpp, DEPRECATION_LOGGER_NAME,
// "DeprecationWarning: <text>") and go on unchanged.
//
// An implementation overrides the seven pure operations; it brings the record and
// legacy overloads of the upserts into scope with `using BaseGraphDataStore::upsert_node;`
// and `using BaseGraphDataStore::upsert_relationship;` (an override hides them
// otherwise). The declared bodies of the seven raise DatastoreNotImplementedError with
// its default message. Stores live behind std::shared_ptr (their coroutines hold
// shared_from_this()).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"

namespace tavlo_datastore::graph_data_store {

using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::Task;

inline constexpr std::string_view UPSERT_NODE_DEPRECATION_MESSAGE =
    "Calling upsert_node with positional string arguments is deprecated. Pass a Node object via the 'node' keyword "
    "argument instead, e.g.: await store.upsert_node(node=Node(type=label, metadata={...})). The legacy interface "
    "will be removed in a future version.";
inline constexpr std::string_view UPSERT_RELATIONSHIP_DEPRECATION_MESSAGE =
    "Calling upsert_relationship with positional string arguments is deprecated. Pass an Edge object via the 'edge' "
    "keyword argument instead, e.g.: await store.upsert_relationship(edge=Edge(type=relation, source_id=..., "
    "target_id=..., metadata={...})). The legacy interface will be removed in a future version.";

// Legacy node parameters (label, identifier_key, identifier_value, properties): the
// node with `label` whose property `identifier_key` equals `identifier_value`, with
// further `properties` (none: no further properties). The same tuple as the graph
// capability's.
using LegacyNodeParams = core::capabilities::NodeParams;
// Legacy relationship parameters (node_source_key, node_source_value, relation,
// node_target_key, node_target_value, properties): a relationship of type `relation`
// from the node whose `node_source_key` equals `node_source_value` to the node whose
// `node_target_key` equals `node_target_value`.
using LegacyRelationshipParams = core::capabilities::RelationshipParams;

// The arguments of upsert_node: the legacy texts and properties, and the record.
struct UpsertNodeArgs {
  std::optional<std::string> label{};
  std::optional<std::string> identifier_key{};
  std::optional<std::string> identifier_value{};
  std::optional<boost::json::object> properties{};
  std::optional<Node> node{};
};

// The arguments of upsert_relationship.
struct UpsertRelationshipArgs {
  std::optional<std::string> node_source_key{};
  std::optional<std::string> node_source_value{};
  std::optional<std::string> relation{};
  std::optional<std::string> node_target_key{};
  std::optional<std::string> node_target_value{};
  std::optional<boost::json::object> properties{};
  std::optional<Edge> edge{};
};

// The arguments of traverse_graph.
struct TraverseGraphArgs {
  // The start nodes: every node whose properties equal all of these (required).
  boost::json::object node_properties{};
  // The properties each node / relationship map carries; none or empty: all.
  std::optional<std::vector<std::string>> extracted_node_properties{};
  std::optional<std::vector<std::string>> extracted_relationship_properties{};
  // The most relationships on a walked path (at least 1).
  std::int64_t depth = 3;
};

// (nodes, relationships). A node map {"id", "labels", "properties"}; a relationship map
// {"id", "type", "start_node", "end_node", "properties"}; ids are the server's internal
// ids, start_node and end_node the relationship's stored direction.
using TraversalResult = std::pair<std::vector<boost::json::object>, std::vector<boost::json::object>>;

class BaseGraphDataStore : public std::enable_shared_from_this<BaseGraphDataStore> {
 public:
  virtual ~BaseGraphDataStore() = default;

  // (type, "id", id, a copy of the metadata or none when it is empty).
  static LegacyNodeParams node_to_legacy_params(const Node& node);
  // ("id", source_id, type, "id", target_id, a copy of the metadata or none).
  static LegacyRelationshipParams edge_to_legacy_params(const Edge& edge);

  // Writes the node (created when missing); gives it as stored, or none when the store
  // cannot confirm it.
  virtual Task<std::optional<Node>> upsert_node(UpsertNodeArgs args) = 0;
  Task<std::optional<Node>> upsert_node(Node node);
  [[deprecated("pass a Node: upsert_node(node)")]] Task<std::optional<Node>> upsert_node(
      std::string label, std::string identifier_key, std::string identifier_value,
      std::optional<boost::json::object> properties = std::nullopt);

  // Writes a relationship of type `relation` from the source to the target node; gives
  // it as stored, or none.
  virtual Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs args) = 0;
  Task<std::optional<Edge>> upsert_relationship(Edge edge);
  [[deprecated("pass an Edge: upsert_relationship(edge)")]] Task<std::optional<Edge>> upsert_relationship(
      std::string node_source_key, std::string node_source_value, std::string relation, std::string node_target_key,
      std::string node_target_value, std::optional<boost::json::object> properties = std::nullopt);

  // Removes the identified node (with its relationships); true when one was removed.
  virtual Task<bool> delete_node(std::string label, std::string identifier_key, std::string identifier_value) = 0;
  // Removes the relationships of type `relation` from the source to the target node.
  virtual Task<bool> delete_relationship(std::string node_source_key, std::string node_source_value,
                                         std::string relation, std::string node_target_key,
                                         std::string node_target_value) = 0;
  // Runs a statement in the back end's language; one map per row.
  virtual Task<std::vector<boost::json::object>> query(std::string query,
                                                       std::optional<boost::json::object> parameters = std::nullopt) = 0;
  // The nodes and relationships within `depth` hops of the start nodes, either way.
  virtual Task<TraversalResult> traverse_graph(TraverseGraphArgs args) = 0;
  // Releases what the store holds.
  virtual Task<void> close() = 0;

  // The record's legacy parameters when `node` is given (the texts ignored, no
  // warning); else DatastoreValueError (UPSERT_NODE_ARGS_MESSAGE of the graph
  // capability) when `label`, `identifier_key` or `identifier_value` is missing; else
  // the four unchanged, after one deprecation warning. Always the contract's own
  // conversion.
  static LegacyNodeParams resolve_upsert_node_args(std::optional<std::string> label,
                                                   std::optional<std::string> identifier_key,
                                                   std::optional<std::string> identifier_value,
                                                   std::optional<boost::json::object> properties,
                                                   std::optional<Node> node);
  static LegacyNodeParams resolve_upsert_node_args(UpsertNodeArgs args);
  // The same for relationships (UPSERT_RELATIONSHIP_ARGS_MESSAGE).
  static LegacyRelationshipParams resolve_upsert_relationship_args(
      std::optional<std::string> node_source_key, std::optional<std::string> node_source_value,
      std::optional<std::string> relation, std::optional<std::string> node_target_key,
      std::optional<std::string> node_target_value, std::optional<boost::json::object> properties,
      std::optional<Edge> edge);
  static LegacyRelationshipParams resolve_upsert_relationship_args(UpsertRelationshipArgs args);

 protected:
  BaseGraphDataStore() = default;
  BaseGraphDataStore(const BaseGraphDataStore&) = delete;
  BaseGraphDataStore& operator=(const BaseGraphDataStore&) = delete;
};

}  // namespace tavlo_datastore::graph_data_store
