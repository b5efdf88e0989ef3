/*
 * Implements the filter builders; every clause builder hands its key, value and operator to the
 * validating FilterClause constructor, so normalization and the EXISTS rule apply.
 */
#include "tavlo_datastore/core/filters/filter.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::core::filters {

// The value goes through the record's normalization: eq("k", [1, 2.5]) stores [1.0, 2.5], and an
// object value fails validation.
FilterClause eq(std::string key, boost::json::value value) {
  return FilterClause(std::move(key), std::move(value), FilterOperator::EQ);
}
FilterClause ne(std::string key, boost::json::value value) {
  return FilterClause(std::move(key), std::move(value), FilterOperator::NE);
}
FilterClause gt(std::string key, boost::json::value value) {
  return FilterClause(std::move(key), std::move(value), FilterOperator::GT);
}
FilterClause lt(std::string key, boost::json::value value) {
  return FilterClause(std::move(key), std::move(value), FilterOperator::LT);
}
FilterClause gte(std::string key, boost::json::value value) {
  return FilterClause(std::move(key), std::move(value), FilterOperator::GTE);
}
FilterClause lte(std::string key, boost::json::value value) {
  return FilterClause(std::move(key), std::move(value), FilterOperator::LTE);
}
FilterClause in_(std::string key, boost::json::value values) {
  return FilterClause(std::move(key), std::move(values), FilterOperator::IN);
}
FilterClause nin(std::string key, boost::json::value values) {
  return FilterClause(std::move(key), std::move(values), FilterOperator::NIN);
}
FilterClause array_contains(std::string key, boost::json::value value) {
  return FilterClause(std::move(key), std::move(value), FilterOperator::ARRAY_CONTAINS);
}
FilterClause text_contains(std::string key, boost::json::value value) {
  return FilterClause(std::move(key), std::move(value), FilterOperator::TEXT_CONTAINS);
}
FilterClause any_(std::string key, boost::json::value values) {
  return FilterClause(std::move(key), std::move(values), FilterOperator::ANY);
}
FilterClause all_(std::string key, boost::json::value values) {
  return FilterClause(std::move(key), std::move(values), FilterOperator::ALL);
}
// Passes a JSON null as the value, because validate_exists_value refuses an EXISTS clause whose
// value is anything else.
FilterClause exists(std::string key) {
  return FilterClause(std::move(key), boost::json::value(nullptr), FilterOperator::EXISTS);
}
FilterClause fuzzy(std::string key, boost::json::value value) {
  // The type check is done here, before the record's own checks, so a non-string value raises
  // DatastoreTypeError rather than a validation error.
  if (!value.is_string()) {
    throw DatastoreTypeError(
        "FUZZY operator requires a string filter value. Provide the missing value and retry.");
  }
  return FilterClause(std::move(key), std::move(value), FilterOperator::FUZZY);
}

// The list is used as given: nested AND groups stay nested and an empty list makes an empty group.
QueryFilter and_(std::vector<FilterInput> filters) {
  return QueryFilter(std::move(filters), FilterCondition::AND);
}
QueryFilter or_(std::vector<FilterInput> filters) {
  return QueryFilter(std::move(filters), FilterCondition::OR);
}

// Each not_ overload wraps its argument as the only child of a NOT group.
QueryFilter not_(FilterClause filter) {
  std::vector<FilterInput> children;
  children.emplace_back(std::move(filter));
  return QueryFilter(std::move(children), FilterCondition::NOT);
}
QueryFilter not_(QueryFilter filter) {
  std::vector<FilterInput> children;
  children.emplace_back(std::move(filter));
  return QueryFilter(std::move(children), FilterCondition::NOT);
}
QueryFilter not_(FilterInput filter) {
  std::vector<FilterInput> children;
  children.push_back(std::move(filter));
  return QueryFilter(std::move(children), FilterCondition::NOT);
}
QueryFilter not_(const std::optional<FilterInput>& filter) {
  // An absent filter produces the same validation error, at "filters.0", that
  // QueryFilter::from_json reports for a child that is not a record.
  if (!filter) {
    throw tavlo_core::ValidationError(
        "QueryFilter",
        {{"filters.0", "Input should be a valid dictionary or instance of FilterClause or QueryFilter",
          "model_type"}});
  }
  // Dereferences the optional and delegates to the FilterInput overload.
  return not_(*filter);
}

}  // namespace tavlo_datastore::core::filters
