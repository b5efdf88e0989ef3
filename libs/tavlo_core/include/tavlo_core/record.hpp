#pragma once
// Support for validated records: classes that check themselves when built.
//
// A record's validating constructor (and its from_json) runs its checks through a
// RecordValidator, which collects every failure and raises them together as one
// ValidationError (a ValueError). A value-kind error thrown inside a check (a
// ValueError, or a library error of the value kind) becomes one entry with its
// message, located at the field or, with an empty location, at the record.
//
//   RecordValidator v("QueryOptions");
//   v.check("limit", [&] { if (limit && *limit < 0) throw ValueError("must be >= 0"); });
//   v.check("", [&] { record_level_rule(); });
//   v.raise_if_failed();

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_core {

// What to do with keys of a dictionary that name no field.
enum class ExtraPolicy { ignore, forbid, allow };

class RecordValidator {
 public:
  explicit RecordValidator(std::string record_name) : record_name_(std::move(record_name)) {}

  const std::string& record_name() const noexcept { return record_name_; }

  // Runs `fn`; a value-kind error it throws becomes an issue at `loc`. A
  // ValidationError thrown by a nested record contributes its issues, prefixed with
  // `loc`. Other errors pass unchanged.
  template <class F>
  bool check(std::string_view loc, F&& fn) {
    try {
      std::forward<F>(fn)();
      return true;
    } catch (const ValidationError& nested) {
      add_nested(loc, nested);
    } catch (const ValueError& e) {
      add(std::string(loc), std::string("Value error, ") + e.what());
    }
    return false;
  }

  void add(std::string loc, std::string msg, std::string type = "value_error") {
    issues_.push_back({std::move(loc), std::move(msg), std::move(type)});
  }
  void add_nested(std::string_view loc, const ValidationError& nested);

  bool ok() const noexcept { return issues_.empty(); }
  const std::vector<ValidationIssue>& issues() const noexcept { return issues_; }

  // Throws ValidationError with every issue collected, if any.
  void raise_if_failed() const {
    if (!issues_.empty()) throw ValidationError(record_name_, issues_);
  }

  // Applies an extra-key policy to a dictionary input: with `forbid`, each key not in
  // `known` becomes an "Extra inputs are not permitted" issue.
  void check_extra(const boost::json::object& input, std::initializer_list<std::string_view> known,
                   ExtraPolicy policy);

 private:
  std::string record_name_;
  std::vector<ValidationIssue> issues_;
};

// Typed readers of dictionary input. Each throws ValueError with a message naming
// the expected kind ("Input should be a valid string").
namespace record_input {
std::string as_string(const boost::json::value& v);
bool as_bool(const boost::json::value& v);
std::int64_t as_int(const boost::json::value& v);   // integers, and floats with no fraction
double as_double(const boost::json::value& v);      // integers and floats
const boost::json::object& as_object(const boost::json::value& v);
const boost::json::array& as_array(const boost::json::value& v);
std::vector<std::string> as_string_list(const boost::json::value& v);
}  // namespace record_input

}  // namespace tavlo_core
