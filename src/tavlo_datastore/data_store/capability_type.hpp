#pragma once
// The capability kinds a data store can register. A member equals its text, so a
// plain text such as "vector" matches CapabilityType::VECTOR wherever a member is
// compared, and a member formats as its text.

#include <array>
#include <string_view>
#include <utility>

#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::data_store {

enum class CapabilityType { FULLTEXT, GRAPH, HYBRID, VECTOR, FILE };

TAVLO_ENUM_TEXT(CapabilityType)

}  // namespace tavlo_datastore::data_store

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::data_store::CapabilityType> {
  using E = tavlo_datastore::data_store::CapabilityType;
  static constexpr std::string_view name = "CapabilityType";
  static constexpr std::array<std::pair<E, std::string_view>, 5> items{{{E::FULLTEXT, "fulltext"},
                                                                         {E::GRAPH, "graph"},
                                                                         {E::HYBRID, "hybrid"},
                                                                         {E::VECTOR, "vector"},
                                                                         {E::FILE, "file"}}};
  static constexpr std::array<std::string_view, 5> member_names{"FULLTEXT", "GRAPH", "HYBRID", "VECTOR",
                                                                "FILE"};
};
