#include "tavlo_datastore/data_store/in_memory/index.hpp"

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace json = boost::json;
using constants::CHUNK_KEYS;

namespace {

constexpr std::string_view METADATA_PREFIX = "metadata.";

const IdSet& empty_id_set() {
  static const IdSet empty;
  return empty;
}

}  // namespace

const json::value* find_nested_value(const json::object& obj, std::string_view key_path) {
  const json::object* current = &obj;
  const json::value* value = nullptr;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key_path.find('.', start);
    const std::string_view key =
        key_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (current == nullptr) return nullptr;
    value = current->if_contains(key);
    if (value == nullptr) return nullptr;
    if (dot == std::string_view::npos) return value;
    current = value->if_object();
    start = dot + 1;
  }
}

std::optional<json::value> get_nested_value(const json::object& obj, std::string_view key_path) {
  const json::value* v = find_nested_value(obj, key_path);
  if (v == nullptr) return std::nullopt;
  return *v;
}

bool is_chunk_field_path(std::string_view path) {
  return path == CHUNK_KEYS::ID || path == CHUNK_KEYS::CONTENT || path == CHUNK_KEYS::SCORE ||
         path.starts_with(METADATA_PREFIX);
}

std::optional<json::value> get_chunk_field_value(const tavlo_core::Chunk& chunk, std::string_view field_path) {
  if (field_path == CHUNK_KEYS::ID) return json::value(chunk.id);
  if (field_path == CHUNK_KEYS::CONTENT) return json::value(chunk.content);
  if (field_path == CHUNK_KEYS::SCORE) {
    if (!chunk.score) return std::nullopt;
    return json::value(*chunk.score);
  }
  if (field_path.starts_with(METADATA_PREFIX)) {
    if (chunk.metadata.empty()) return std::nullopt;
    const json::value* v = find_nested_value(chunk.metadata, field_path.substr(METADATA_PREFIX.size()));
    if (v == nullptr || v->is_null()) return std::nullopt;
    return *v;
  }
  return std::nullopt;
}

std::size_t InMemoryIndex::ValueHash::operator()(const json::value& value) const {
  return internal::py_hash_key(value);
}

bool InMemoryIndex::ValueEqual::operator()(const json::value& a, const json::value& b) const {
  return internal::py_equal(a, b);
}

InMemoryIndex::InMemoryIndex(std::optional<std::vector<std::string>> indexed_fields) {
  if (indexed_fields) {
    indexed_fields_.insert(indexed_fields->begin(), indexed_fields->end());
  }
  for (const std::string& path : indexed_fields_) {
    if (is_chunk_field_path(path)) readable_fields_.push_back(path);
  }
}

void InMemoryIndex::index_chunk(const tavlo_core::Chunk& chunk) {
  remove_chunk(chunk.id);
  std::vector<std::pair<std::string, json::value>> entries;
  for (const std::string& path : readable_fields_) {
    std::optional<json::value> value = get_chunk_field_value(chunk, path);
    if (!value || value->is_null()) continue;
    if (!internal::py_equal(*value, *value)) continue;  // NaN: equal to nothing
    eq_index_[path][*value].insert(chunk.id);
    entries.emplace_back(path, std::move(*value));
  }
  if (!entries.empty()) chunk_entries_.emplace(chunk.id, std::move(entries));
}

void InMemoryIndex::remove_chunk(const std::string& chunk_id) {
  auto record = chunk_entries_.find(chunk_id);
  if (record == chunk_entries_.end()) return;
  for (const auto& [path, value] : record->second) {
    auto by_path = eq_index_.find(path);
    if (by_path == eq_index_.end()) continue;
    auto by_value = by_path->second.find(value);
    if (by_value == by_path->second.end()) continue;
    by_value->second.erase(chunk_id);
    if (by_value->second.empty()) by_path->second.erase(by_value);
    if (by_path->second.empty()) eq_index_.erase(by_path);
  }
  chunk_entries_.erase(record);
}

const IdSet* InMemoryIndex::get_candidate_ids_for_eq(const std::string& key_path, const json::value& value) const {
  if (!indexed_fields_.contains(key_path)) return nullptr;
  // A bare path never receives entries while the filter reads it as a metadata key,
  // and none equals every chunk that lacks the field: neither can narrow.
  if (!is_chunk_field_path(key_path) || value.is_null()) return nullptr;
  auto by_path = eq_index_.find(key_path);
  if (by_path == eq_index_.end()) return &empty_id_set();
  auto by_value = by_path->second.find(value);
  if (by_value == by_path->second.end()) return &empty_id_set();
  return &by_value->second;
}

void InMemoryIndex::clear() {
  eq_index_.clear();
  chunk_entries_.clear();
}

void InMemoryIndex::rebuild(const ChunkMap& store) {
  clear();
  store.for_each([this](std::size_t, const tavlo_core::Chunk& chunk) { index_chunk(chunk); });
}

}  // namespace tavlo_datastore::data_store::in_memory
