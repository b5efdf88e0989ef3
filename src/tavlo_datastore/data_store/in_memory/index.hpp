#pragma once
// The opt-in equality index of the in-memory store: for each indexed field path, the
// ids of the chunks by the value they hold there.
//
// The index takes no lock of its own: it is guarded by the mutex of the store's
// chunk map, like the map itself.
//
// An index given to a ChunkMap at construction is kept in step by the map: every
// write enters or removes the chunk, with its slot in the map. While nothing else
// changes it (index_chunk, remove_chunk and clear are then for other uses, and
// after them the index is out of step until rebuilt from the map), its answers are
// exactly the chunks of the map whose field equals the value, and it also answers
// their slots, so that candidate selection costs the candidates only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"

namespace tavlo_datastore::data_store::in_memory {

using IdSet = std::unordered_set<std::string>;

// The value at a dotted path of a map: each "."-separated key (empty keys included)
// must name an entry of a map; nullopt when a step finds no map or no such entry.
// The value reached may itself be null.
std::optional<boost::json::value> get_nested_value(const boost::json::object& obj, std::string_view key_path);
// The same lookup without copying: null pointer where the path leads nowhere.
const boost::json::value* find_nested_value(const boost::json::object& obj, std::string_view key_path);

// One field of a chunk: "id", "content", "score" (nullopt without a score), or
// "metadata." followed by a dotted path into the metadata (nullopt when the
// metadata is empty). Every other path reads nullopt.
std::optional<boost::json::value> get_chunk_field_value(ChunkRef chunk, std::string_view field_path);

class InMemoryIndex {
 public:
  // An index over the given paths (duplicates collapse; none or empty: no path).
  explicit InMemoryIndex(std::optional<std::vector<std::string>> indexed_fields = std::nullopt);
  InMemoryIndex(const InMemoryIndex&) = delete;
  InMemoryIndex& operator=(const InMemoryIndex&) = delete;

  const std::set<std::string>& indexed_fields() const { return indexed_fields_; }

  // Enters the chunk under its current values, replacing what its id was entered
  // under. Never fails: lists and maps are keys like any other value, and values
  // that are not equal to themselves (NaN) are not entered, since no equality
  // clause can match them.
  void index_chunk(const tavlo_core::Chunk& chunk);
  // Forgets every entry of the id; an id never entered changes nothing.
  void remove_chunk(const std::string& chunk_id);

  // The ids entered under `value` at `key_path`, or null when the index cannot
  // answer the equality faithfully: the path is not indexed, the path is not one the
  // index reads (a bare metadata key), or the value is none (an absent field equals
  // none). An indexed path without a matching entry answers an empty set. The set
  // answered is the index's own and stays valid until the next change of the index.
  const IdSet* get_candidate_ids_for_eq(const std::string& key_path, const boost::json::value& value) const;

  void clear();
  // Clears, then enters every chunk of the map in store order.
  void rebuild(const ChunkMap& store);

  // Number of paths that currently hold entries, and of chunks with a record
  // (for inspection in tests).
  std::size_t path_count() const;
  std::size_t record_count() const { return records_.size(); }

  // ---- in step with a map -------------------------------------------------------------
  // True when `store` keeps this index in step and nothing else changed it since.
  bool in_step_with(const ChunkMap& store) const noexcept { return in_step_ && attached_ == &store; }
  // What get_candidate_ids_for_eq answers, as the slots of the chunks in the map that
  // keeps the index in step (unordered); meaningful only while in_step_with(map).
  const std::vector<std::uint32_t>* get_candidate_slots_for_eq(const std::string& key_path,
                                                               const boost::json::value& value) const;

 private:
  friend class ChunkMap;
  static constexpr std::uint32_t NO_SLOT = 0xffffffffu;

  struct Bucket {
    IdSet ids;
    std::vector<std::uint32_t> slots;  // of the entries made by the map
  };
  // Python's equality of values (1 == 1.0 == True) and a hash consistent with it.
  struct ValueHash {
    std::size_t operator()(const boost::json::value& value) const;
  };
  struct ValueEqual {
    bool operator()(const boost::json::value& a, const boost::json::value& b) const;
  };
  using ValueMap = std::unordered_map<boost::json::value, Bucket, ValueHash, ValueEqual>;
  struct Entry {
    std::uint32_t path;  // in readable_fields_
    std::uint32_t place;  // in the bucket's slots, when the record has a slot
    ValueMap::value_type* node;
  };
  struct Record {
    std::vector<Entry> entries;
    std::uint32_t slot = NO_SLOT;
  };

  // The map's side: what index_chunk, remove_chunk and clear do, keeping the slots
  // and the index in step.
  void attach(const ChunkMap* store) noexcept;
  void enter(ChunkRef chunk, std::uint32_t slot);
  void forget(const std::string& chunk_id);
  void reset();
  // Out of step when the map that keeps the index changes it no more alone.
  void leave_step() noexcept { in_step_ = false; }
  const Bucket* find_bucket(const std::string& key_path, const boost::json::value& value, bool& answerable) const;

  std::set<std::string> indexed_fields_;
  std::vector<std::string> readable_fields_;  // the indexed paths that have a chunk field form
  std::vector<ValueMap> forward_;             // by readable path
  std::unordered_map<std::string, Record> records_;
  std::vector<Record*> by_slot_;  // the record of each slot entered by the map
  const ChunkMap* attached_ = nullptr;
  bool in_step_ = false;
};

// True for the paths get_chunk_field_value reads: "id", "content", "score" and
// "metadata." followed by a path.
bool is_chunk_field_path(std::string_view path);

}  // namespace tavlo_datastore::data_store::in_memory
