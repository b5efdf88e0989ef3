/*
 * Keeps an equality index from field values to the chunks that hold them, along with helpers that
 * read chunk fields by path. Each indexed path that names a chunk field has a ValueMap from value
 * to a Bucket of chunk ids and, where the chunk's store slot is known, of slots. Each chunk's
 * Record lists the bucket entries it added, so forget can undo them. by_slot_ maps a slot back to
 * its record so that swap-removal can fix positions. find_bucket separates "cannot answer", which
 * the getters report as nullptr, from "answers with no match", reported as the static empty sets.
 */
#include "tavlo_datastore/data_store/in_memory/index.hpp"

#include <algorithm>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace json = boost::json;
using constants::CHUNK_KEYS;

namespace {

constexpr std::string_view METADATA_PREFIX = "metadata.";

// Returned for an answerable lookup that matches no chunk, so callers can tell it apart from
// nullptr.
const IdSet& empty_id_set() {
  static const IdSet empty;
  return empty;
}

const std::vector<std::uint32_t>& empty_slots() {
  static const std::vector<std::uint32_t> empty;
  return empty;
}

}  // namespace

// Walks dot-separated keys through nested objects: "a.b" on {"a": {"b": 1}} gives the 1, while on
// {"a": 5} it gives nullptr because 5 is not an object. An empty piece looks up the empty key.
const json::value* find_nested_value(const json::object& obj, std::string_view key_path) {
  const json::object* current = &obj;
  const json::value* value = nullptr;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key_path.find('.', start);
    const std::string_view key =
        key_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Reached after a value on the path was not an object.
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

// A missing score, a missing or null metadata value and any path outside id, content, score and
// metadata.* all give nullopt.
std::optional<json::value> get_chunk_field_value(ChunkRef chunk, std::string_view field_path) {
  if (field_path == CHUNK_KEYS::ID) return json::value(chunk.id());
  if (field_path == CHUNK_KEYS::CONTENT) return json::value(chunk.content());
  if (field_path == CHUNK_KEYS::SCORE) {
    if (!chunk.score()) return std::nullopt;
    return json::value(*chunk.score());
  }
  if (field_path.starts_with(METADATA_PREFIX)) {
    if (chunk.metadata_empty()) return std::nullopt;
    Scratch scratch;
    const json::value* v = chunk.find_metadata_path(field_path.substr(METADATA_PREFIX.size()), scratch);
    if (v == nullptr || v->is_null()) return std::nullopt;
    // A value built in scratch is moved out instead of copied.
    if (scratch && v == &*scratch) return std::move(*scratch);
    return *v;
  }
  return std::nullopt;
}

// Hashing and equality use the Python-style helpers, so keys that are equal under py_equal share
// one bucket.
std::size_t InMemoryIndex::ValueHash::operator()(const json::value& value) const {
  return internal::py_hash_key(value);
}

bool InMemoryIndex::ValueEqual::operator()(const json::value& a, const json::value& b) const {
  return internal::py_equal(a, b);
}

// Duplicate field names collapse in the set. Only paths for id, content, score and metadata.* get
// a ValueMap, in the set's iteration order; all other indexed paths are never answerable.
InMemoryIndex::InMemoryIndex(std::optional<std::vector<std::string>> indexed_fields) {
  if (indexed_fields) {
    indexed_fields_.insert(indexed_fields->begin(), indexed_fields->end());
  }
  for (const std::string& path : indexed_fields_) {
    if (is_chunk_field_path(path)) readable_fields_.push_back(path);
  }
  forward_.resize(readable_fields_.size());
}

std::size_t InMemoryIndex::path_count() const {
  return static_cast<std::size_t>(
      std::count_if(forward_.begin(), forward_.end(), [](const ValueMap& values) { return !values.empty(); }));
}

// Entries added here carry no slot.
void InMemoryIndex::index_chunk(const tavlo_core::Chunk& chunk) {
  if (attached_ != nullptr) leave_step();
  enter(ChunkRef(chunk), NO_SLOT);
}

void InMemoryIndex::remove_chunk(const std::string& chunk_id) {
  if (attached_ != nullptr) leave_step();
  forget(chunk_id);
}

void InMemoryIndex::clear() {
  if (attached_ != nullptr) leave_step();
  reset();
}

// Slots are stored only when store is the attached map; any other map is indexed by ids alone.
void InMemoryIndex::rebuild(const ChunkMap& store) {
  reset();
  const bool own = &store == attached_;
  store.for_each([&](std::size_t slot) {
    enter(ChunkRef(store, slot), own ? static_cast<std::uint32_t>(slot) : NO_SLOT);
  });
  in_step_ = own;
}

void InMemoryIndex::attach(const ChunkMap* store) noexcept {
  attached_ = store;
  // in_step_ starts true only when an empty map is attached to an index with no records.
  in_step_ = store != nullptr && store->empty() && records_.empty();
}

void InMemoryIndex::enter(ChunkRef chunk, std::uint32_t slot) {
  // Entering an id again first removes its old entries, so a changed chunk moves to its new
  // buckets.
  forget(chunk.id());
  Record record{.entries = {}, .slot = slot};
  for (std::size_t p = 0; p < readable_fields_.size(); ++p) {
    std::optional<json::value> value = get_chunk_field_value(chunk, readable_fields_[p]);
    if (!value || value->is_null()) continue;
    if (!internal::py_equal(*value, *value)) continue;  // NaN: equal to nothing
    // try_emplace reuses the bucket of an equal value that is already present.
    auto [node, added] = forward_[p].try_emplace(std::move(*value));
    Bucket& bucket = node->second;
    bucket.ids.insert(chunk.id());
    Entry entry{.path = static_cast<std::uint32_t>(p), .place = NO_SLOT, .node = &*node};
    if (slot != NO_SLOT) {
      // place is the position of slot in bucket.slots; forget needs it for swap-removal.
      entry.place = static_cast<std::uint32_t>(bucket.slots.size());
      bucket.slots.push_back(slot);
    }
    record.entries.push_back(entry);
  }
  // A chunk with no indexed value gets no record and no by_slot_ entry.
  if (record.entries.empty()) return;
  auto [it, added] = records_.emplace(chunk.id(), std::move(record));
  if (slot != NO_SLOT) {
    // Grows to at least double the size: size 4 with slot 4 gives 8, and size 0 with slot 0 gives
    // 1.
    if (by_slot_.size() <= slot) by_slot_.resize(std::max<std::size_t>(slot + 1, by_slot_.size() * 2));
    by_slot_[slot] = &it->second;
  }
}

void InMemoryIndex::forget(const std::string& chunk_id) {
  auto record = records_.find(chunk_id);
  if (record == records_.end()) return;
  const std::uint32_t slot = record->second.slot;
  for (const Entry& entry : record->second.entries) {
    Bucket& bucket = entry.node->second;
    bucket.ids.erase(chunk_id);
    if (entry.place != NO_SLOT) {
      // Swap-remove the slot, and tell the record of the slot moved into its place.
      const std::uint32_t moved = bucket.slots.back();
      bucket.slots[entry.place] = moved;
      bucket.slots.pop_back();
      // For example, slots [3, 7, 9] with slot 3 at place 0 become [9, 7], and the record of slot
      // 9 has its entry for this bucket set to place 0. When the removed slot was the last one,
      // moved equals slot and nothing else changes.
      if (moved != slot) {
        for (Entry& other : by_slot_[moved]->entries) {
          if (other.node == entry.node) other.place = entry.place;
        }
      }
    }
    // Once the last id is gone, the value is erased from its path's map; entry.node is not read
    // after that.
    if (bucket.ids.empty()) {
      ValueMap& values = forward_[entry.path];
      values.erase(values.find(entry.node->first));
    }
  }
  if (slot != NO_SLOT) by_slot_[slot] = nullptr;
  records_.erase(record);
}

void InMemoryIndex::reset() {
  for (ValueMap& values : forward_) values.clear();
  records_.clear();
  by_slot_.clear();
}

// answerable is false when the path is not indexed, is not a chunk field path, or the value is
// none; the caller must then scan. Otherwise nullptr means no chunk holds the value.
const InMemoryIndex::Bucket* InMemoryIndex::find_bucket(const std::string& key_path, const json::value& value,
                                                        bool& answerable) const {
  answerable = false;
  if (!indexed_fields_.contains(key_path)) return nullptr;
  // A bare path never receives entries while the filter reads it as a metadata key,
  // and none equals every chunk that lacks the field: neither can narrow.
  if (!is_chunk_field_path(key_path) || value.is_null()) return nullptr;
  answerable = true;
  // Always found, because the constructor put every indexed chunk field path into
  // readable_fields_.
  const auto path = std::find(readable_fields_.begin(), readable_fields_.end(), key_path);
  const ValueMap& values = forward_[static_cast<std::size_t>(path - readable_fields_.begin())];
  if (values.empty()) return nullptr;
  auto by_value = values.find(value);
  return by_value == values.end() ? nullptr : &by_value->second;
}

// nullptr means the index cannot narrow this equality; otherwise the result is the set of ids
// holding the value, which may be empty.
const IdSet* InMemoryIndex::get_candidate_ids_for_eq(const std::string& key_path, const json::value& value) const {
  bool answerable = false;
  const Bucket* bucket = find_bucket(key_path, value, answerable);
  if (!answerable) return nullptr;
  return bucket == nullptr ? &empty_id_set() : &bucket->ids;
}

// Same contract for store slots, which include only the entries made with a slot.
const std::vector<std::uint32_t>* InMemoryIndex::get_candidate_slots_for_eq(const std::string& key_path,
                                                                            const json::value& value) const {
  bool answerable = false;
  const Bucket* bucket = find_bucket(key_path, value, answerable);
  if (!answerable) return nullptr;
  return bucket == nullptr ? &empty_slots() : &bucket->slots;
}

}  // namespace tavlo_datastore::data_store::in_memory
