#pragma once
// What the Redis capabilities and the store share beyond the query engine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"

namespace tavlo_datastore::data_store::redis {

// The declared support of both capabilities: EQ, NE, GT, LT, GTE, LTE, IN, NIN,
// TEXT_CONTAINS; LIMIT, OFFSET, ORDER_BY, ORDER, ORDER_DESC.
const core::filters::QueryFeatureSupport& redis_query_features();

// The fixed fields of the two index layouts, left out of read-backs.
const std::vector<std::string>& fixed_fields();

// The walk of the filters, with the query engine's handling of failures: a value or
// type error is logged ("<failed>: <error>") and passed on; any other error is logged
// ("<unexpected>: <error>") and becomes DatastoreValueError "Invalid filter structure.
// Correct the value and retry." caused by it.
QueryWalk walk_logged(const RedisQueryTranslator& translator, const std::optional<QueryFilter>& filters,
                      std::string_view failed, std::string_view unexpected);

// The filter text, in parentheses when it holds a top-level union (so that a clause
// written before it binds to all of it).
std::string grouped(const std::string& text);

// The "batch_size" named option: none when absent or null; a value that is not an
// integer (a boolean included) raises DatastoreTypeError "batch_size must be an int or
// None. ...".
core::capabilities::BatchSize batch_size_option(const core::capabilities::Kwargs& kwargs);

// Slices of at most `size` keys.
std::vector<std::vector<std::string>> slices(const std::vector<std::string>& keys, std::size_t size);

// FT.CREATE <index> ON HASH PREFIX 1 <index>: SCHEMA <fixed...> <filterable fields...>
// (a field name given twice is declared once).
net::RedisCommand create_index_command(const std::string& index_name, std::vector<std::string> fixed,
                                       const FieldDescriptions& fields);
// True when an FT.CREATE failure says the index exists already.
bool is_index_exists_error(const std::exception_ptr& error);

// The error's text for logs.
std::string error_text(const std::exception_ptr& error);

}  // namespace tavlo_datastore::data_store::redis
