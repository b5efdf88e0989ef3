#include "tavlo_datastore/core/filters/walker.hpp"

#include <string>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::core::filters {

bool constrains_nothing(const QueryFilter& filter) {
  const std::vector<FilterInput>& members = filter.filters();
  bool any_kept = false;
  for (const FilterInput& member : members) {
    if (constrains_nothing(member)) {
      if (filter.condition() == FilterCondition::OR) return true;
    } else {
      any_kept = true;
    }
  }
  return !any_kept;
}

bool constrains_nothing(const FilterInput& filter) {
  const auto* tree = std::get_if<QueryFilter>(&filter);
  return tree != nullptr && constrains_nothing(*tree);
}

bool constrains_nothing(const std::optional<FilterInput>& filter) { return !filter || constrains_nothing(*filter); }

bool constrains_nothing(const std::optional<QueryFilter>& filter) { return !filter || constrains_nothing(*filter); }

void refuse_not_members(std::size_t count) {
  throw DatastoreValueError("NOT condition must have exactly one filter, got " + std::to_string(count) +
                            ". Correct the value and retry.");
}

namespace walker_detail {

void check_operators(const FilterClause& clause, const QueryFeatureSupport& features, std::string_view operation) {
  if (features.filter_operators().contains(clause.op())) return;
  // The refusal itself, with its message, is the feature record's.
  features.validate_filters(FilterInput(clause), operation);
}

void check_operators(const QueryFilter& filter, const QueryFeatureSupport& features, std::string_view operation) {
  for (const FilterInput& member : filter.filters()) {
    if (const auto* clause = std::get_if<FilterClause>(&member)) {
      check_operators(*clause, features, operation);
    } else {
      check_operators(*std::get_if<QueryFilter>(&member), features, operation);
    }
  }
}

}  // namespace walker_detail

}  // namespace tavlo_datastore::core::filters
