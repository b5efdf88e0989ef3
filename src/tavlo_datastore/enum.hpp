#pragma once
// String enumerations: an enum class with one constexpr name table.
//
//   enum class FieldType { NUMERIC, TAG, TEXT };
//   template <> struct internal::EnumTraits<FieldType> {
//     static constexpr std::string_view name = "FieldType";
//     static constexpr std::array<std::pair<FieldType, std::string_view>, 3> items{{
//         {FieldType::NUMERIC, "numeric"}, {FieldType::TAG, "tag"}, {FieldType::TEXT, "text"}}};
//     static constexpr std::array<std::string_view, 3> member_names{"NUMERIC", "TAG", "TEXT"};
//   };
//   TAVLO_ENUM_TEXT(FieldType)   // in the enum's namespace: to_string, ==, <<
//
// parse_enum<E>(text) accepts a member's value text and refuses its member name,
// with Python's message "'x' is not a valid FieldType".
//
// Public because the library's public enumerations are declared with it; the names
// stay in namespace internal: they are not for applications to call.

#include <array>
#include <concepts>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::internal {

template <class E>
struct EnumTraits;  // specialised per enumeration

template <class E>
constexpr std::string_view enum_to_string(E e) {
  for (const auto& [member, text] : EnumTraits<E>::items) {
    if (member == e) return text;
  }
  return {};
}

// Name of the member ("TAG"); empty when the traits list no member names.
template <class E>
constexpr std::string_view enum_member_name(E e) {
  if constexpr (requires { EnumTraits<E>::member_names; }) {
    std::size_t i = 0;
    for (const auto& [member, text] : EnumTraits<E>::items) {
      if (member == e) return EnumTraits<E>::member_names[i];
      ++i;
    }
  }
  return {};
}

template <class E>
constexpr std::optional<E> try_parse_enum(std::string_view text) {
  for (const auto& [member, value] : EnumTraits<E>::items) {
    if (value == text) return member;
  }
  return std::nullopt;
}

template <class E>
E parse_enum(std::string_view text) {
  if (auto member = try_parse_enum<E>(text)) return *member;
  throw tavlo_core::ValueError("'" + std::string(text) + "' is not a valid " +
                               std::string(EnumTraits<E>::name));
}

// All members in declaration order.
template <class E>
constexpr auto enum_members() {
  std::array<E, EnumTraits<E>::items.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTraits<E>::items[i].first;
  return out;
}

}  // namespace tavlo_datastore::internal

// Declares, in the enumeration's own namespace: to_string(E), E == text, text == E,
// and stream output of the value text. The functions are constrained templates so
// that the EnumTraits specialisation may follow the macro.
#define TAVLO_ENUM_TEXT(E)                                                               \
  template <class T>                                                                     \
    requires std::same_as<T, E>                                                          \
  constexpr std::string_view to_string(T e) {                                            \
    return ::tavlo_datastore::internal::enum_to_string(e);                               \
  }                                                                                      \
  template <class T>                                                                     \
    requires std::same_as<T, E>                                                          \
  constexpr bool operator==(T e, std::string_view text) {                                \
    return ::tavlo_datastore::internal::enum_to_string(e) == text;                       \
  }                                                                                      \
  template <class T>                                                                     \
    requires std::same_as<T, E>                                                          \
  std::ostream& operator<<(std::ostream& os, T e) {                                      \
    return os << ::tavlo_datastore::internal::enum_to_string(e);                         \
  }
