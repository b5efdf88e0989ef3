/*
 * Turns a time to live given as text, integer, bool or JSON value into whole seconds, and raises
 * DatastoreValueError for negatives, malformed texts and results past the signed 64-bit range. The
 * JSON overload dispatches on the value's kind to the integer and text paths. The text path strips
 * and lower-cases the input, then reads either a bare integer or a count followed by one unit
 * letter from TIME_UNIT_TO_SECOND_MAPPING.
 */
#include "tavlo_datastore/utils/ttl.hpp"

#include <optional>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::utils {

namespace {

// Upper bound for the overflow test of count times unit seconds.
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

// Builds the unit list for error messages in table order, e.g. "'s', 'm', 'h', 'd', 'w', 'y'".
std::string valid_units() {
  std::string out;
  for (const auto& [unit, seconds] : TIME_UNIT_TO_SECOND_MAPPING) {
    if (!out.empty()) out += ", ";
    out += "'" + std::string(unit) + "'";
  }
  return out;
}

[[noreturn]] void negative(const std::string& shown) {
  throw DatastoreValueError("TTL value cannot be negative. Got " + shown + ". Correct the value and retry.");
}

}  // namespace

namespace detail {

// Shared by the integer template and the JSON int64 path, so both refuse negatives with the same
// message.
std::int64_t ttl_from_integer(std::int64_t ttl) {
  if (ttl < 0) negative(std::to_string(ttl));
  return ttl;
}

void ttl_too_large(std::string shown) {
  throw DatastoreValueError("TTL value " + shown + " is too large. Correct the value and retry.");
}

}  // namespace detail

std::int64_t convert_ttl_to_seconds(std::string_view ttl) {
  const std::string text = internal::py_lower(internal::py_strip(ttl));
  if (text.empty()) {
    throw DatastoreValueError("TTL string cannot be empty. Provide a value like '2h' or '1d' and retry.");
  }
  // A leading minus is refused here, before any parsing, so both "-5" and "-2h" give the negative
  // message rather than a format error.
  if (text.front() == '-') negative(internal::py_repr(text));

  // Only the final byte is tested against the one-letter units, so "10min" ends in 'n', matches no
  // unit, and fails as a bare integer with the format message.
  const std::string_view last(&text.back(), 1);
  const std::pair<std::string_view, std::int64_t>* unit = nullptr;
  for (const auto& entry : TIME_UNIT_TO_SECOND_MAPPING) {
    if (entry.first == last) unit = &entry;
  }

  // No unit suffix means the whole text must be an integer, read as plain seconds.
  if (unit == nullptr) {
    const auto number = internal::py_parse_int(text);
    if (!number) {
      throw DatastoreValueError("Invalid TTL format: " + internal::py_repr(text) +
                                ". Use an integer or a unit suffix from: " + valid_units() + ".");
    }
    if (number->overflow) detail::ttl_too_large(internal::py_repr(text));
    return number->value;
  }

  // The count is everything before the unit letter; "h" alone leaves an empty count and raises the
  // invalid value message.
  const std::string_view number = std::string_view(text).substr(0, text.size() - 1);
  const auto value = internal::py_parse_int(number);
  if (!value) {
    throw DatastoreValueError("Invalid TTL value: " + internal::py_repr(number) +
                              " is not a valid integer. Correct the value and retry.");
  }
  // Dividing first avoids the multiplication overflowing, e.g. for 'y' any count above MAX /
  // 31536000 is refused; "2h" passes and gives 2 * 3600 = 7200.
  if (value->overflow || value->value > MAX / unit->second) detail::ttl_too_large(internal::py_repr(text));
  return value->value * unit->second;
}

std::int64_t convert_ttl_to_seconds(std::nullptr_t) { return convert_ttl_to_seconds(boost::json::value(nullptr)); }

std::int64_t convert_ttl_to_seconds(const boost::json::value& ttl) {
  // A bool is taken as an integer: true is one second and false is zero.
  if (ttl.is_bool()) return ttl.get_bool() ? 1 : 0;
  if (ttl.is_int64()) return detail::ttl_from_integer(ttl.get_int64());
  // Goes through the integer template, which refuses unsigned values above the int64 maximum as
  // too large.
  if (ttl.is_uint64()) return convert_ttl_to_seconds(ttl.get_uint64());
  if (ttl.is_string()) return convert_ttl_to_seconds(std::string_view(ttl.get_string()));
  throw DatastoreValueError(
      "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. Got " +
      internal::py_repr(std::string_view(internal::py_type_name(ttl))) + ". Correct the value and retry.");
}

}  // namespace tavlo_datastore::utils
