#pragma once
// Sort-key builders for the `order` list of QueryOptions:
//
//   namespace order = tavlo_datastore::core::filters::order;
//   QueryOptions options({.order = {order::desc("score"), order::asc("name", "last")}});

#include <optional>
#include <cstddef>
#include <string>
#include <utility>

#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::core::filters::order {

// An ascending sort key; `nulls` is "first", "last" or nullopt. A bad `nulls` fails
// the record's validation (tavlo_core::ValidationError).
OrderSpec asc(std::string field, std::optional<std::string> nulls = std::nullopt);
// A descending sort key.
OrderSpec desc(std::string field, std::optional<std::string> nulls = std::nullopt);
// `nulls` given as nullptr: null, as std::nullopt.
inline OrderSpec asc(std::string field, std::nullptr_t) { return asc(std::move(field), std::nullopt); }
inline OrderSpec desc(std::string field, std::nullptr_t) { return desc(std::move(field), std::nullopt); }

}  // namespace tavlo_datastore::core::filters::order
