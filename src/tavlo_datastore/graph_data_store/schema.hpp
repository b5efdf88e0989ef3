#pragma once
// The data models of the older graph stores' exploration tools
// (mixins/agentic_graph_tools_mixin.hpp): a direction for following relationships, a
// position in a source-relationship-target pattern, and the triplet. The capability
// contracts (core/capabilities/agentic_graph_capability.hpp) have types of the same
// names, members and fields; these are separate types.
//
// The enumerations are text enumerations: to_string(RelationshipDirection::BOTH) is
// "both", a member equals its text, and
// internal::parse_enum<RelationshipDirection>("both") finds it again ("BOTH" is no
// value of the enumeration).

#include <array>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::graph_data_store {

// Direction for relationship traversal.
enum class RelationshipDirection { OUTGOING, INCOMING, BOTH };
TAVLO_ENUM_TEXT(RelationshipDirection)

// Position in a graph pattern for constrained search.
enum class SearchPosition { SOURCE, RELATIONSHIP, TARGET };
TAVLO_ENUM_TEXT(SearchPosition)

// Graph triplet pattern (source-relationship-target). The three members are required
// (no defaults: leaving one out of a designated initializer does not compile); nothing
// checks that the relationship's ends are the two nodes' ids.
struct Triplet {
  tavlo_core::Node source;
  tavlo_core::Edge relationship;
  tavlo_core::Node target;

  bool operator==(const Triplet&) const = default;

  // {"source": {...}, "relationship": {...}, "target": {...}}
  boost::json::object to_json() const;
  // Reads the form above; a missing or malformed field raises tavlo_core::ValidationError
  // listing every failure.
  static Triplet from_json(const boost::json::value& input);
};

}  // namespace tavlo_datastore::graph_data_store

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::graph_data_store::RelationshipDirection> {
  using E = tavlo_datastore::graph_data_store::RelationshipDirection;
  static constexpr std::string_view name = "RelationshipDirection";
  static constexpr std::array<std::pair<E, std::string_view>, 3> items{
      {{E::OUTGOING, "outgoing"}, {E::INCOMING, "incoming"}, {E::BOTH, "both"}}};
  static constexpr std::array<std::string_view, 3> member_names{"OUTGOING", "INCOMING", "BOTH"};
};

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::graph_data_store::SearchPosition> {
  using E = tavlo_datastore::graph_data_store::SearchPosition;
  static constexpr std::string_view name = "SearchPosition";
  static constexpr std::array<std::pair<E, std::string_view>, 3> items{
      {{E::SOURCE, "source"}, {E::RELATIONSHIP, "relationship"}, {E::TARGET, "target"}}};
  static constexpr std::array<std::string_view, 3> member_names{"SOURCE", "RELATIONSHIP", "TARGET"};
};
