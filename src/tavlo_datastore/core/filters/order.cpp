/*
 * asc and desc pass the fixed direction text and the caller's nulls to the validating OrderSpec
 * constructor, so a nulls other than "first" or "last" fails validation.
 */
#include "tavlo_datastore/core/filters/order.hpp"

#include <utility>

namespace tavlo_datastore::core::filters::order {

OrderSpec asc(std::string field, std::optional<std::string> nulls) {
  return OrderSpec(OrderSpec::Fields{.field = std::move(field), .direction = "asc", .nulls = std::move(nulls)});
}

OrderSpec desc(std::string field, std::optional<std::string> nulls) {
  return OrderSpec(OrderSpec::Fields{.field = std::move(field), .direction = "desc", .nulls = std::move(nulls)});
}

}  // namespace tavlo_datastore::core::filters::order
