/*
 * Helpers shared by the Milvus capabilities: the three-field base schema, dotted-path lookups in
 * JSON, merging of metadata updates, and the sort keys used to order chunks in memory.
 * get_sort_key turns a chunk and an OrderSpec into a SortKey. sort_key_less orders those keys by
 * null bucket, then kind, then type name, then value, so values of different kinds are never
 * compared directly. No function here keeps state between calls.
 */
#include "tavlo_datastore/data_store/milvus/utils.hpp"

#include <cmath>
#include <compare>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace json = boost::json;
using Keys = constants::CHUNK_KEYS;

// Callers that need more columns append them afterwards; create_vector_schema adds the vector
// field as the fourth.
CollectionSchema create_base_schema(std::string_view query_field, std::int64_t id_max_length,
                                    std::int64_t content_max_length) {
  CollectionSchema schema;
  schema.add_field(FieldSchema{.name = std::string(Keys::ID),
                               .datatype = DataType::VARCHAR,
                               .is_primary = true,
                               .auto_id = false,
                               .max_length = id_max_length});
  schema.add_field(
      FieldSchema{.name = std::string(query_field), .datatype = DataType::VARCHAR, .max_length = content_max_length});
  schema.add_field(FieldSchema{.name = std::string(Keys::METADATA), .datatype = DataType::JSON});
  return schema;
}

const json::value* get_nested_value(const json::value& obj, std::string_view key_path) {
  const json::value* current = &obj;
  for (;;) {
    // Each pass looks up the segment before the next dot. For "a.b" on {"a":{"b":1}}, the first
    // pass finds {"b":1} and drops "a.", and the second finds 1 with no dot left. A trailing dot
    // leaves an empty segment, which is looked up as the key "".
    const auto dot = key_path.find('.');
    const json::object* map = current->if_object();
    if (map == nullptr) return nullptr;
    current = map->if_contains(key_path.substr(0, dot));
    if (current == nullptr) return nullptr;
    if (dot == std::string_view::npos) return current;
    key_path.remove_prefix(dot + 1);
  }
}

json::value extract_entity_field(const json::object& entity, std::string_view field_name, json::value default_value) {
  // An entry that is present but null is returned as null, not replaced by the default.
  if (const json::value* v = entity.if_contains(field_name)) return *v;
  return default_value;
}

json::object prepare_metadata_updates(const json::object& update_values, const std::vector<std::string>& also_excluded) {
  json::object out;
  // The "metadata" map is copied first so that the top-level entries below can overwrite it:
  // {"metadata":{"a":1,"b":2},"b":3,"content":"x"} gives {"a":1,"b":3}.
  if (const json::value* metadata = update_values.if_contains(Keys::METADATA)) {
    if (!metadata->is_object()) {
      throw tavlo_core::TypeError("'" + std::string(internal::py_type_name(*metadata)) + "' object is not a mapping");
    }
    out = metadata->get_object();
  }
  for (const auto& [key, value] : update_values) {
    if (key == Keys::CONTENT || key == Keys::METADATA || key == Keys::VECTOR) continue;
    bool excluded = false;
    for (const auto& name : also_excluded) excluded = excluded || key == name;
    if (!excluded) out.insert_or_assign(key, value);
  }
  return out;
}

json::object merge_metadata(const json::object& current, const json::object& updates) {
  json::object out = current;
  // A nested map in updates replaces the stored one whole; it is not merged into it.
  for (const auto& [key, value] : updates) out.insert_or_assign(key, value);
  return out;
}

std::optional<json::value> extract_sort_field_value(const Chunk& chunk, std::string_view field) {
  if (field == Keys::ID) return json::value(chunk.id);
  if (field == Keys::CONTENT) return json::value(chunk.content);
  if (field == Keys::SCORE) {
    // A missing score and a zero score (also -0.0) both give the integer 0, so they sort as equal
    // numbers.
    if (!chunk.score || *chunk.score == 0.0) return json::value(0);
    return json::value(*chunk.score);
  }
  const std::string prefix = std::string(Keys::METADATA) + ".";
  // The bare field "metadata" has no dot, so it does not match the prefix and falls through to
  // nullopt.
  if (field.starts_with(prefix)) {
    const std::string_view path = field.substr(prefix.size());
    if (path.empty() || chunk.metadata.empty()) return std::nullopt;
    const json::value metadata_value(chunk.metadata);
    const json::value* found = get_nested_value(metadata_value, path);
    if (found == nullptr || found->is_null()) return std::nullopt;
    return *found;
  }
  return std::nullopt;
}

NullBucket get_null_bucket(const OrderSpec& spec) {
  // Present values carry bucket 0, so LOWER (-1) places missing values before them and HIGHER (1)
  // after them. "desc" swaps the two, and an unset nulls() counts as not "first".
  const bool descending = spec.direction() == "desc";
  const bool first = spec.nulls() && *spec.nulls() == "first";
  if (first) return descending ? NullBucket::HIGHER : NullBucket::LOWER;
  return descending ? NullBucket::LOWER : NullBucket::HIGHER;
}

TypePriority get_type_bucket(const json::value& value) {
  if (value.is_bool()) return TypePriority::BOOLEAN;
  if (value.is_number()) return TypePriority::NUMBER;
  if (value.is_string()) return TypePriority::STRING;
  return TypePriority::OTHER;
}

SortKey get_sort_key(const Chunk& chunk, const OrderSpec& spec) {
  std::optional<json::value> value = extract_sort_field_value(chunk, spec.field());
  // A missing value gets only its null bucket; kind stays 0 and value stays absent.
  if (!value) return SortKey{.null_bucket = static_cast<int>(get_null_bucket(spec))};
  const TypePriority kind = get_type_bucket(*value);
  // OTHER values are replaced by their type name and rendered text, so lists and maps compare by
  // type name first, then as text.
  if (kind == TypePriority::OTHER) {
    return SortKey{.null_bucket = 0,
                   .kind = static_cast<int>(kind),
                   .kind_name = std::string(internal::py_type_name(*value)),
                   .value = json::value(internal::py_repr(*value))};
  }
  return SortKey{.null_bucket = 0, .kind = static_cast<int>(kind), .value = std::move(value)};
}

namespace {

bool is_nan(const json::value& v) { return v.is_double() && std::isnan(v.get_double()); }

// a < b for two values of one kind (both booleans, numbers or texts).
bool value_less(const json::value& a, const json::value& b) {
  if (a.is_bool()) return !a.get_bool() && b.get_bool();
  if (a.is_string()) return a.get_string() < b.get_string();
  // Numbers: exactly across integers and floats; NaN after every other number.
  if (is_nan(a) || is_nan(b)) return !is_nan(a) && is_nan(b);
  // When py_compare yields no ordering, the result counts as not less.
  const auto order = internal::py_compare(a, b);
  return order && *order == std::partial_ordering::less;
}

}  // namespace

bool sort_key_less(const SortKey& a, const SortKey& b) {
  if (a.null_bucket != b.null_bucket) return a.null_bucket < b.null_bucket;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind_name != b.kind_name) return a.kind_name < b.kind_name;
  // Two missing values in one bucket compare equal, and a missing value sorts before a present
  // one.
  if (!a.value || !b.value) return !a.value && b.value.has_value();
  return value_less(*a.value, *b.value);
}

}  // namespace tavlo_datastore::data_store::milvus
