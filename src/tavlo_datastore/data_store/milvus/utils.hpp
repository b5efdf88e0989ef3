#pragma once
// Plain synchronous helpers of the Milvus capabilities: the base collection schema,
// dotted-path reads, hit entity fields, metadata updates, and the sort keys of the
// in-memory ordering (query.hpp applies them).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"

namespace tavlo_datastore::data_store::milvus {

using core::filters::OrderSpec;
using tavlo_core::Chunk;

// The base collection schema: "id" (VARCHAR primary key, no automatic ids, at most
// `id_max_length`), the text field `query_field` (VARCHAR, at most
// `content_max_length`) and "metadata" (JSON), in this order.
CollectionSchema create_base_schema(std::string_view query_field, std::int64_t id_max_length,
                                    std::int64_t content_max_length);

// The value at a dotted path through nested maps ("user.profile.name"); nullptr when
// a step is missing or not a map (lists are never indexed). Empty segments are keys.
const boost::json::value* get_nested_value(const boost::json::value& obj, std::string_view key_path);

// The entity's entry `field_name` (a null entry stays null), else `default_value`.
boost::json::value extract_entity_field(const boost::json::object& entity, std::string_view field_name,
                                        boost::json::value default_value);

// The metadata updates of an update request: the entries of its "metadata" map, then
// every other top-level entry except "content", "metadata", "vector" and the keys in
// `also_excluded`, a direct entry replacing a "metadata" entry of the same key (which
// keeps its place). A "metadata" entry that is not a map raises tavlo_core::TypeError.
boost::json::object prepare_metadata_updates(const boost::json::object& update_values,
                                             const std::vector<std::string>& also_excluded = {});

// `current` with the entries of `updates` set over it (shallow).
boost::json::object merge_metadata(const boost::json::object& current, const boost::json::object& updates);

// ---- sort keys ----

enum class TypePriority : int { BOOLEAN = 1, NUMBER = 2, STRING = 3, OTHER = 4 };
enum class NullBucket : int { LOWER = -1, HIGHER = 1 };

// The value of a sort field for a chunk: "id", "content", "score" (0 without one),
// "metadata.<path>" through get_nested_value; none (nullopt) for anything else, for a
// missing value, and for a stored null.
std::optional<boost::json::value> extract_sort_field_value(const Chunk& chunk, std::string_view field);
inline std::optional<boost::json::value> get_sort_value(const Chunk& chunk, std::string_view order_by) {
  return extract_sort_field_value(chunk, order_by);
}
// Where missing values go: first for nulls "first", last otherwise, in either direction.
NullBucket get_null_bucket(const OrderSpec& spec);
TypePriority get_type_bucket(const boost::json::value& value);

// The key of one chunk for one OrderSpec: (null bucket, kind, kind name, value). Keys
// compare element by element; values of different kinds never meet.
struct SortKey {
  int null_bucket = 0;
  int kind = 0;
  std::string kind_name{};
  // The value itself (booleans, numbers, texts), or the rendering of an OTHER value;
  // absent for a missing value.
  std::optional<boost::json::value> value{};
};
SortKey get_sort_key(const Chunk& chunk, const OrderSpec& spec);
// Strict weak ordering of keys (a NaN sorts after every other number).
bool sort_key_less(const SortKey& a, const SortKey& b);

}  // namespace tavlo_datastore::data_store::milvus
