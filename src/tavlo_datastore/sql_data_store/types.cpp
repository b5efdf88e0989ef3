/*
 * Builds the SQL store's QueryFilter and QueryOptions, either from fields given in code or from a
 * JSON dictionary. Reading from JSON records each key's failure in a RecordValidator and raises
 * them together once every key has been tried.
 */
#include "tavlo_datastore/sql_data_store/types.hpp"

#include <utility>

#include "tavlo_core/record.hpp"
#include "tavlo_datastore/utils/types.hpp"

namespace tavlo_datastore::sql_data_store {

namespace {

using tavlo_core::RecordValidator;
namespace input = tavlo_core::record_input;

void require_dictionary(RecordValidator& v, const boost::json::value& input) {
  if (!input.is_object()) {
    v.add("", "Input should be a valid dictionary", "model_type");
    // Raises at once, because the reads that follow take the input as an object.
    v.raise_if_failed();
  }
}

template <class T, class Read>
void read_optional(RecordValidator& v, const boost::json::object& in, const char* key, std::optional<T>& out,
                   Read read) {
  const auto* value = in.if_contains(key);
  // A missing key and an explicit null both leave the field unset.
  if (!value || value->is_null()) return;
  v.check(key, [&] { out = read(*value); });
}

}  // namespace

QueryFilter::QueryFilter(Fields fields) {
  if (!fields.conditions) {
    RecordValidator v("QueryFilter");
    v.add("conditions", "Field required", "missing");
    v.raise_if_failed();
  }
  // An empty conditions object is accepted here; only absent conditions are refused.
  conditions_ = std::move(*fields.conditions);
}

// Read as the simple pair's QueryFilter reads its dictionary: the same checks and errors.
QueryFilter QueryFilter::from_json(const boost::json::value& input) {
  return QueryFilter({.conditions = utils::QueryFilter::from_json(input).conditions()});
}

QueryOptions::QueryOptions(Fields fields)
    : columns_(std::move(fields.columns)),
      order_by_(std::move(fields.order_by)),
      order_desc_(fields.order_desc),
      limit_(fields.limit) {}

QueryOptions QueryOptions::from_json(const boost::json::value& input) {
  RecordValidator v("QueryOptions");
  require_dictionary(v, input);
  const auto& in = input.get_object();
  Fields fields;
  read_optional(v, in, "columns", fields.columns, input::as_string_list);
  read_optional(v, in, "order_by", fields.order_by, input::as_string);
  // Unlike the optional fields, a null order_desc is not skipped but passed to as_bool, since
  // order_desc is a plain bool.
  if (const auto* desc = in.if_contains("order_desc")) {
    v.check("order_desc", [&] { fields.order_desc = input::as_bool(*desc); });
  }
  read_optional(v, in, "limit", fields.limit, input::as_int);
  v.raise_if_failed();
  return QueryOptions(std::move(fields));
}

}  // namespace tavlo_datastore::sql_data_store
