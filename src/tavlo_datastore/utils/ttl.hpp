#pragma once
// Time to live as a whole number of seconds, from an integer or from a text such as
// "2h" or "1d".

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

namespace tavlo_datastore::utils {

// One-letter units and their seconds, in the order messages list them.
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 6> TIME_UNIT_TO_SECOND_MAPPING{{
    {"s", 1},
    {"m", 60},
    {"h", 3600},
    {"d", 86400},
    {"w", 604800},
    {"y", 31536000},
}};

// A text: white space stripped and lower-cased, then either a whole number (Python
// int() rules: optional sign, decimal digits of any script, single underscores between
// digits, surrounding white space) or such a number followed by a unit. Every refusal
// raises DatastoreValueError; so does a result beyond the 64-bit range.
std::int64_t convert_ttl_to_seconds(std::string_view ttl);
inline std::int64_t convert_ttl_to_seconds(const std::string& ttl) {
  return convert_ttl_to_seconds(std::string_view(ttl));
}
// A null pointer is no text: refused with the type message ('NoneType').
std::int64_t convert_ttl_to_seconds(std::nullptr_t);
inline std::int64_t convert_ttl_to_seconds(const char* ttl) {
  return ttl ? convert_ttl_to_seconds(std::string_view(ttl)) : convert_ttl_to_seconds(nullptr);
}

namespace detail {
std::int64_t ttl_from_integer(std::int64_t ttl);
[[noreturn]] void ttl_too_large(std::string shown);
}  // namespace detail

// An integer (a bool counts as one): refused when negative, else returned unchanged.
template <std::integral T>
std::int64_t convert_ttl_to_seconds(T ttl) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    if (ttl > static_cast<T>(std::numeric_limits<std::int64_t>::max())) detail::ttl_too_large(std::to_string(ttl));
  }
  return detail::ttl_from_integer(static_cast<std::int64_t>(ttl));
}

// A dynamic value: integers and bools as above, texts as above, anything else refused
// with the type message (e.g. 'float', 'NoneType', 'list').
std::int64_t convert_ttl_to_seconds(const boost::json::value& ttl);

}  // namespace tavlo_datastore::utils
