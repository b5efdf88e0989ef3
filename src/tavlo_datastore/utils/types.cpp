/*
 * Validates and builds the simple query records, collecting failures in a RecordValidator and
 * raising them together as one tavlo_core::ValidationError. QueryOptions keeps two rules: limit
 * and offset are non-negative, and an offset needs a limit. The bound check runs first, and the
 * offset rule runs only once the bounds pass. Both the constructor and the paging setters follow
 * this order, and the setters test a copy before changing the record.
 */
#include "tavlo_datastore/utils/types.hpp"

#include <string>
#include <utility>

#include "tavlo_core/record.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::utils {

namespace {

using tavlo_core::RecordValidator;
namespace input = tavlo_core::record_input;

// An absent value passes; only a present negative value adds a "greater_than_equal" entry at the
// given location.
void check_non_negative(RecordValidator& v, const char* loc, const std::optional<std::int64_t>& value) {
  if (value && *value < 0) v.add(loc, "Input should be greater than or equal to 0", "greater_than_equal");
}

// An absent key or an explicit null leaves the field at its default. Otherwise the reader runs
// under v.check, so a wrong kind becomes an entry under that key instead of an escaping exception.
template <class T, class Read>
void read_optional(RecordValidator& v, const boost::json::object& in, const char* key, std::optional<T>& out,
                   Read read) {
  const auto* value = in.if_contains(key);
  if (!value || value->is_null()) return;
  v.check(key, [&] { out = read(*value); });
}

}  // namespace

// ---- QueryFilter ---------------------------------------------------------------------

QueryFilter::QueryFilter(Fields fields) {
  RecordValidator v("QueryFilter");
  // Raises at once here, since the dereference below needs conditions to be present.
  if (!fields.conditions) {
    v.add("conditions", "Field required", "missing");
    v.raise_if_failed();
  }
  conditions_ = std::move(*fields.conditions);
}

QueryFilter QueryFilter::from_json(const boost::json::value& input) {
  RecordValidator v("QueryFilter");
  // A non-object input is raised at once, because none of the field reads below can proceed
  // without an object.
  if (!input.is_object()) {
    v.add("", "Input should be a valid dictionary", "model_type");
    v.raise_if_failed();
  }
  Fields fields;
  const auto* conditions = input.get_object().if_contains("conditions");
  if (!conditions) {
    v.add("conditions", "Field required", "missing");
  } else {
    // The conditions must themselves be an object; a wrong kind is recorded under "conditions" and
    // raised together on the next line.
    v.check("conditions", [&] { fields.conditions = input::as_object(*conditions); });
  }
  v.raise_if_failed();
  return QueryFilter(std::move(fields));
}

// ---- QueryOptions --------------------------------------------------------------------

QueryOptions::QueryOptions(Fields fields)
    : columns_(std::move(fields.columns)),
      fields_(std::move(fields.fields)),
      order_by_(std::move(fields.order_by)),
      order_desc_(fields.order_desc),
      limit_(fields.limit),
      offset_(fields.offset) {
  RecordValidator v("QueryOptions");
  // The bounds are raised before the offset rule runs, so a negative offset is reported as a bound
  // failure and never also as a missing limit.
  check_non_negative(v, "limit", limit_);
  check_non_negative(v, "offset", offset_);
  v.raise_if_failed();
  // Running the rule under check turns its DatastoreValueError into a validation entry at the
  // record's root.
  v.check("", [&] { validate_offset_limit(); });
  v.raise_if_failed();
}

// Passing the current offset means clearing the limit while an offset is set fails, e.g. limit 10,
// offset 5, then set_limit(nullopt) raises and both stay as they were.
void QueryOptions::set_limit(std::optional<std::int64_t> v) { assign_paging(v, offset_); }

void QueryOptions::set_offset(std::optional<std::int64_t> v) { assign_paging(limit_, v); }

void QueryOptions::assign_paging(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  RecordValidator v("QueryOptions");
  check_non_negative(v, "limit", limit);
  check_non_negative(v, "offset", offset);
  v.raise_if_failed();
  // The pair is tested on a copy and written to this record only after every check passed, so a
  // failure leaves the record unchanged.
  QueryOptions candidate = *this;
  candidate.limit_ = limit;
  candidate.offset_ = offset;
  v.check("", [&] { candidate.validate_offset_limit(); });
  v.raise_if_failed();
  limit_ = limit;
  offset_ = offset;
}

QueryOptions QueryOptions::from_json(const boost::json::value& input) {
  RecordValidator v("QueryOptions");
  if (!input.is_object()) {
    v.add("", "Input should be a valid dictionary", "model_type");
    v.raise_if_failed();
  }
  const auto& in = input.get_object();
  Fields fields;
  read_optional(v, in, "columns", fields.columns, input::as_string_list);
  read_optional(v, in, "fields", fields.fields, input::as_string_list);
  read_optional(v, in, "order_by", fields.order_by, input::as_string);
  // Unlike read_optional, a present null is not skipped here but handed to as_bool.
  if (const auto* desc = in.if_contains("order_desc")) v.check("order_desc", [&] { fields.order_desc = input::as_bool(*desc); });
  read_optional(v, in, "limit", fields.limit, input::as_int);
  read_optional(v, in, "offset", fields.offset, input::as_int);
  // Kind and bound failures of all fields are reported together.
  check_non_negative(v, "limit", fields.limit);
  check_non_negative(v, "offset", fields.offset);
  v.raise_if_failed();
  // The constructor checks the bounds again and then runs the offset rule, which from_json itself
  // does not check.
  return QueryOptions(std::move(fields));
}

const QueryOptions& QueryOptions::validate_offset_limit() const {
  // A limit of 0 counts as given, since only the presence of the optional is tested.
  if (offset_ && !limit_) {
    throw DatastoreValueError(
        "Offset requires limit to be specified. Using offset without limit can cause memory issues with large "
        "datasets. Please provide a limit (e.g., QueryOptions(offset=" +
        std::to_string(*offset_) + ", limit=10))");
  }
  // Returns this record so the check can be chained onto an expression.
  return *this;
}

}  // namespace tavlo_datastore::utils
