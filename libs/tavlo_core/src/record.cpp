/*
 * Collects validation issues for records read from JSON and converts JSON values to C++ types.
 * RecordValidator gathers issues from nested validations, prefixing their locations, and from keys
 * not listed as known. The record_input converters each return the typed value or throw ValueError
 * with a message in pydantic's wording.
 */
#include "tavlo_core/record.hpp"

#include <cmath>

namespace tavlo_core {

// Nested locations are joined with a dot: loc "config" and issue loc "name" give "config.name"; an
// empty issue loc gives just "config", and an empty loc keeps the issue's own.
void RecordValidator::add_nested(std::string_view loc, const ValidationError& nested) {
  for (const auto& issue : nested.errors()) {
    std::string where(loc);
    if (!issue.loc.empty()) {
      if (!where.empty()) where += ".";
      where += issue.loc;
    }
    issues_.push_back({std::move(where), issue.msg, issue.type});
  }
}

// Only the forbid policy reports anything; each unknown key becomes its own issue, located at that
// key.
void RecordValidator::check_extra(const boost::json::object& input,
                                  std::initializer_list<std::string_view> known, ExtraPolicy policy) {
  if (policy != ExtraPolicy::forbid) return;
  for (const auto& entry : input) {
    bool found = false;
    for (auto k : known) {
      if (k == std::string_view(entry.key())) {
        found = true;
        break;
      }
    }
    if (!found) add(std::string(entry.key()), "Extra inputs are not permitted", "extra_forbidden");
  }
}

namespace record_input {

std::string as_string(const boost::json::value& v) {
  if (!v.is_string()) throw ValueError("Input should be a valid string");
  return std::string(v.get_string());
}

bool as_bool(const boost::json::value& v) {
  if (!v.is_bool()) throw ValueError("Input should be a valid boolean");
  return v.get_bool();
}

std::int64_t as_int(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // A uint64 above INT64_MAX cannot fit the result type and is rejected.
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw ValueError("Input should be a valid integer, got a number too large");
    }
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // Accepts an integral double such as 3.0 (giving 3); the bound below 2^63 keeps the cast
    // within int64's range, while 3.5 throws.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
      return static_cast<std::int64_t>(d);
    }
    throw ValueError("Input should be a valid integer, got a number with a fractional part");
  }
  throw ValueError("Input should be a valid integer");
}

double as_double(const boost::json::value& v) {
  // Accepts all three number kinds, converting integers to double.
  if (v.is_number()) return v.to_number<double>();
  throw ValueError("Input should be a valid number");
}

const boost::json::object& as_object(const boost::json::value& v) {
  if (!v.is_object()) throw ValueError("Input should be a valid dictionary");
  return v.get_object();
}

const boost::json::array& as_array(const boost::json::value& v) {
  if (!v.is_array()) throw ValueError("Input should be a valid list");
  return v.get_array();
}

std::vector<std::string> as_string_list(const boost::json::value& v) {
  std::vector<std::string> out;
  // The first non-string element throws and no partial list is returned.
  for (const auto& item : as_array(v)) out.push_back(as_string(item));
  return out;
}

}  // namespace record_input
}  // namespace tavlo_core
