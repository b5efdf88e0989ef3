#pragma once
// AgenticGraphToolsMixin: the read-only exploration tools a graph store of this
// package may offer an agent that explores a graph and writes queries for it (after
// the GRASP method): a validated read-only query, neighbourhood patterns, node and
// relationship search, and context-sensitive autocomplete. A store that offers them
// derives from its store base and from this mixin and implements all eight; no store
// of this library does.
//
// The mixin holds nothing and every operation is pure; the declared bodies raise
// DatastoreNotImplementedError with its default message. Required parameters come
// first, by position; the optional ones are an options struct whose defaults are the
// contract's (limit 10; read_only_query: 100 rows, 60 seconds; direction BOTH):
//
//   SearchRelOfNodeOptions options;                       // direction BOTH, limit 10
//   auto triplets = co_await tools->search_rel_of_node("works", "alice", options);
//
// The capability contract's exploration (core/capabilities/agentic_graph_capability.hpp)
// has the seven searches over types of its own; the two share no code.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/graph_data_store/schema.hpp"

namespace tavlo_datastore::graph_data_store::mixins {

using tavlo_core::Node;
using tavlo_core::Task;

inline constexpr std::int64_t DEFAULT_LIMIT = 10;
inline constexpr std::int64_t DEFAULT_MAX_RESULTS = 100;
inline constexpr std::int64_t DEFAULT_TIMEOUT = 60;  // seconds

struct ReadOnlyQueryOptions {
  std::optional<boost::json::object> parameters{};
  std::int64_t max_results = DEFAULT_MAX_RESULTS;
  std::int64_t timeout = DEFAULT_TIMEOUT;
};

// At least one constraint is expected; the answer without any is the implementation's.
struct GetNeighborhoodArgs {
  std::optional<std::string> node_id{};
  std::optional<std::string> relationship_type{};
  std::optional<std::string> target_node_id{};
  std::int64_t limit = DEFAULT_LIMIT;
};

struct SearchNodeOptions {
  std::optional<std::string> node_label{};
  std::int64_t limit = DEFAULT_LIMIT;
};

struct SearchRelationshipOptions {
  std::optional<std::string> node_label{};
  std::int64_t limit = DEFAULT_LIMIT;
};

struct SearchRelOfNodeOptions {
  RelationshipDirection direction = RelationshipDirection::BOTH;
  std::int64_t limit = DEFAULT_LIMIT;
};

struct SearchTargetOfRelOptions {
  std::optional<std::string> source_node_id{};
  std::int64_t limit = DEFAULT_LIMIT;
};

struct SearchAutocompleteOptions {
  std::int64_t limit = DEFAULT_LIMIT;
};

struct SearchConstrainedOptions {
  std::optional<std::string> source_node_id{};
  std::optional<std::string> relationship_type{};
  std::optional<std::string> target_node_id{};
  std::int64_t limit = DEFAULT_LIMIT;
};

// Nodes for the SOURCE and TARGET positions, triplets for RELATIONSHIP.
using ConstrainedSearchResult = std::variant<std::vector<Node>, std::vector<Triplet>>;

class AgenticGraphToolsMixin {
 public:
  virtual ~AgenticGraphToolsMixin() = default;

  // Runs `query` after validating that it only reads (CREATE, DELETE, MERGE, SET and
  // REMOVE refused); at most `max_results` rows within `timeout` seconds.
  virtual Task<std::vector<boost::json::object>> read_only_query(std::string query, ReadOnlyQueryOptions options) = 0;
  // Up to `limit` diverse source-relationship-target patterns matching the constraints;
  // node ids name a node by a property value, not by the server's internal id.
  virtual Task<std::vector<Triplet>> get_neighborhood(GetNeighborhoodArgs args) = 0;
  // Nodes whose id, name, title or description contains `query`, ignoring case.
  virtual Task<std::vector<Node>> search_node(std::string query, SearchNodeOptions options) = 0;
  // Relationship types that exist and contain `query`, as triplets.
  virtual Task<std::vector<Triplet>> search_relationship(std::string query, SearchRelationshipOptions options) = 0;
  // Like search_relationship, for the relationships of the node `node_id` in `direction`.
  virtual Task<std::vector<Triplet>> search_rel_of_node(std::string query, std::string node_id,
                                                        SearchRelOfNodeOptions options) = 0;
  // Target nodes matching `query` reachable over `relationship_type`.
  virtual Task<std::vector<Node>> search_target_of_rel(std::string query, std::string relationship_type,
                                                       SearchTargetOfRelOptions options) = 0;
  // Nodes matching `query` that can be bound to `search_var` in `query_pattern`.
  virtual Task<std::vector<Node>> search_autocomplete(std::string query, std::string query_pattern,
                                                      std::string search_var, SearchAutocompleteOptions options) = 0;
  // Items matching `query` at `position` of the pattern the constraints build.
  virtual Task<ConstrainedSearchResult> search_constrained(std::string query, SearchPosition position,
                                                           SearchConstrainedOptions options) = 0;

 protected:
  AgenticGraphToolsMixin() = default;
  AgenticGraphToolsMixin(const AgenticGraphToolsMixin&) = default;
  AgenticGraphToolsMixin& operator=(const AgenticGraphToolsMixin&) = default;
};

}  // namespace tavlo_datastore::graph_data_store::mixins
