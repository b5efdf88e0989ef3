#include "tavlo_datastore/utils/ttl.hpp"

#include <optional>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::utils {

namespace {

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

// White space that int() skips around a number: every str.isspace() character except
// the ASCII separators U+001C..U+001F, which int() keeps as they are and then refuses.
bool is_int_space(char32_t c) { return internal::is_space(c) && !(c >= 0x1C && c <= 0x1F); }

// int(text) for base 10: nullopt when the text is not a whole number; `overflow` is
// set when it is one but does not fit in 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text, bool& overflow) {
  const std::u32string cps = internal::utf8_to_u32(text);
  std::size_t i = 0;
  std::size_t end = cps.size();
  while (i < end && is_int_space(cps[i])) ++i;
  while (end > i && is_int_space(cps[end - 1])) --end;
  bool negative = false;
  if (i < end && (cps[i] == U'+' || cps[i] == U'-')) {
    negative = cps[i] == U'-';
    ++i;
  }
  if (i == end) return std::nullopt;
  std::int64_t value = 0;
  bool previous_digit = false;
  for (; i < end; ++i) {
    const char32_t c = cps[i];
    if (c == U'_') {
      if (!previous_digit || i + 1 == end) return std::nullopt;
      previous_digit = false;
      continue;
    }
    if (!internal::is_decimal(c)) return std::nullopt;
    const int digit = internal::decimal_value(c);
    if (digit < 0) return std::nullopt;
    if (!overflow && (value > (MAX - digit) / 10)) overflow = true;
    if (!overflow) value = value * 10 + digit;
    previous_digit = true;
  }
  if (!previous_digit) return std::nullopt;
  return negative ? -value : value;
}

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
  if (text.front() == '-') negative(internal::py_repr(text));

  const std::string_view last(&text.back(), 1);
  const std::pair<std::string_view, std::int64_t>* unit = nullptr;
  for (const auto& entry : TIME_UNIT_TO_SECOND_MAPPING) {
    if (entry.first == last) unit = &entry;
  }

  bool overflow = false;
  if (unit == nullptr) {
    const auto value = parse_whole_number(text, overflow);
    if (!value) {
      throw DatastoreValueError("Invalid TTL format: " + internal::py_repr(text) +
                                ". Use an integer or a unit suffix from: " + valid_units() + ".");
    }
    if (overflow) detail::ttl_too_large(internal::py_repr(text));
    return *value;
  }

  const std::string_view number = std::string_view(text).substr(0, text.size() - 1);
  const auto value = parse_whole_number(number, overflow);
  if (!value) {
    throw DatastoreValueError("Invalid TTL value: " + internal::py_repr(number) +
                              " is not a valid integer. Correct the value and retry.");
  }
  if (overflow || *value > MAX / unit->second) detail::ttl_too_large(internal::py_repr(text));
  return *value * unit->second;
}

std::int64_t convert_ttl_to_seconds(std::nullptr_t) { return convert_ttl_to_seconds(boost::json::value(nullptr)); }

std::int64_t convert_ttl_to_seconds(const boost::json::value& ttl) {
  if (ttl.is_bool()) return ttl.get_bool() ? 1 : 0;
  if (ttl.is_int64()) return detail::ttl_from_integer(ttl.get_int64());
  if (ttl.is_uint64()) return convert_ttl_to_seconds(ttl.get_uint64());
  if (ttl.is_string()) return convert_ttl_to_seconds(std::string_view(ttl.get_string()));
  throw DatastoreValueError(
      "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. Got " +
      internal::py_repr(std::string_view(internal::py_type_name(ttl))) + ". Correct the value and retry.");
}

}  // namespace tavlo_datastore::utils
