#pragma once
// Read-only exploration of a graph by an agent: which nodes, relationship types and
// patterns exist. Every operation only reads; an implementation never changes the
// graph.
//
// A graph capability that supports exploration hands one out through its `agent`
// accessor; this contract does not depend on the graph capability contract.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::core::capabilities {

using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::Task;

// Direction in which relationships are followed, seen from the given node.
enum class RelationshipDirection { OUTGOING, INCOMING, BOTH };
TAVLO_ENUM_TEXT(RelationshipDirection)

// Position in a source-relationship-target pattern that a constrained search looks for.
enum class SearchPosition { SOURCE, RELATIONSHIP, TARGET };
TAVLO_ENUM_TEXT(SearchPosition)

// One graph pattern: a directed relationship from the source to the target. All three
// members are required (they have no default, so leaving one out of a designated
// initializer does not compile); `from_json` reports every missing or malformed field.
struct Triplet {
  Node source;
  Edge relationship;
  Node target;

  bool operator==(const Triplet&) const = default;

  // {"source": {...}, "relationship": {...}, "target": {...}}
  boost::json::object to_json() const;
  // Reads the form above; throws tavlo_core::ValidationError listing every failure.
  static Triplet from_json(const boost::json::value& input);
};

inline constexpr std::int64_t DEFAULT_AGENTIC_LIMIT = 10;

struct GetNeighborhoodArgs {
  std::optional<std::string> node_id{};
  std::optional<std::string> relationship_type{};
  std::optional<std::string> target_node_id{};
  std::int64_t limit = DEFAULT_AGENTIC_LIMIT;
};

struct SearchNodeArgs {
  std::string query{};
  std::optional<std::string> node_label{};
  std::int64_t limit = DEFAULT_AGENTIC_LIMIT;
};

struct SearchRelationshipArgs {
  std::string query{};
  std::optional<std::string> node_label{};
  std::int64_t limit = DEFAULT_AGENTIC_LIMIT;
};

struct SearchRelOfNodeArgs {
  std::string query{};
  std::string node_id{};
  RelationshipDirection direction = RelationshipDirection::BOTH;
  std::int64_t limit = DEFAULT_AGENTIC_LIMIT;
};

struct SearchTargetOfRelArgs {
  std::string query{};
  std::string relationship_type{};
  std::optional<std::string> source_node_id{};
  std::int64_t limit = DEFAULT_AGENTIC_LIMIT;
};

struct SearchAutocompleteArgs {
  std::string query{};
  std::string query_pattern{};
  std::string search_var{};
  std::int64_t limit = DEFAULT_AGENTIC_LIMIT;
};

struct SearchConstrainedArgs {
  std::string query{};
  SearchPosition position = SearchPosition::SOURCE;
  std::optional<std::string> source_node_id{};
  std::optional<std::string> relationship_type{};
  std::optional<std::string> target_node_id{};
  std::int64_t limit = DEFAULT_AGENTIC_LIMIT;
};

// Nodes for the SOURCE and TARGET positions, triplets for RELATIONSHIP.
using ConstrainedSearchResult = std::variant<std::vector<Node>, std::vector<Triplet>>;

// The exploration contract. Every operation is abstract; the declared bodies raise
// DatastoreNotImplementedError with its default message and are reached only when an
// implementation defers to them explicitly (BaseAgenticGraphCapability::search_node(...)).
class BaseAgenticGraphCapability {
 public:
  virtual ~BaseAgenticGraphCapability() = default;

  // Up to `limit` diverse patterns matching the given constraints (at least one of the
  // three must be given; an implementation refuses a call without any with a value error).
  virtual Task<std::vector<Triplet>> get_neighborhood(GetNeighborhoodArgs args) = 0;
  // Nodes whose "id", "name", "title" or "description" contains the query, ignoring case.
  virtual Task<std::vector<Node>> search_node(SearchNodeArgs args) = 0;
  // One triplet per relationship type whose name contains the query.
  virtual Task<std::vector<Triplet>> search_relationship(SearchRelationshipArgs args) = 0;
  // Relationships matching the query that connect to `node_id` in `direction`.
  virtual Task<std::vector<Triplet>> search_rel_of_node(SearchRelOfNodeArgs args) = 0;
  // Target nodes matching the query reachable over `relationship_type`.
  virtual Task<std::vector<Node>> search_target_of_rel(SearchTargetOfRelArgs args) = 0;
  // Nodes bindable to `search_var` in `query_pattern` that match the query.
  virtual Task<std::vector<Node>> search_autocomplete(SearchAutocompleteArgs args) = 0;
  // Searches `position` of the pattern built from the given constraints.
  virtual Task<ConstrainedSearchResult> search_constrained(SearchConstrainedArgs args) = 0;

 protected:
  BaseAgenticGraphCapability() = default;
  BaseAgenticGraphCapability(const BaseAgenticGraphCapability&) = default;
  BaseAgenticGraphCapability& operator=(const BaseAgenticGraphCapability&) = default;
};

}  // namespace tavlo_datastore::core::capabilities

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::core::capabilities::RelationshipDirection> {
  using E = tavlo_datastore::core::capabilities::RelationshipDirection;
  static constexpr std::string_view name = "RelationshipDirection";
  static constexpr std::array<std::pair<E, std::string_view>, 3> items{
      {{E::OUTGOING, "outgoing"}, {E::INCOMING, "incoming"}, {E::BOTH, "both"}}};
  static constexpr std::array<std::string_view, 3> member_names{"OUTGOING", "INCOMING", "BOTH"};
};

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::core::capabilities::SearchPosition> {
  using E = tavlo_datastore::core::capabilities::SearchPosition;
  static constexpr std::string_view name = "SearchPosition";
  static constexpr std::array<std::pair<E, std::string_view>, 3> items{
      {{E::SOURCE, "source"}, {E::RELATIONSHIP, "relationship"}, {E::TARGET, "target"}}};
  static constexpr std::array<std::string_view, 3> member_names{"SOURCE", "RELATIONSHIP", "TARGET"};
};
