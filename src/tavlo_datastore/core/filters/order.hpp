#pragma once
// Sort-key builders for the `order` list of QueryOptions:
//
//   namespace order = tavlo_datastore::core::filters::order;
//   QueryOptions options({.order = {order::desc("score"), order::asc("name", "last")}});

#include <optional>
#include <string>

#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::core::filters::order {

// An ascending sort key; `nulls` is "first", "last" or nullopt. A bad `nulls` fails
// the record's validation (tavlo_core::ValidationError).
OrderSpec asc(std::string field, std::optional<std::string> nulls = std::nullopt);
// A descending sort key.
OrderSpec desc(std::string field, std::optional<std::string> nulls = std::nullopt);

}  // namespace tavlo_datastore::core::filters::order
