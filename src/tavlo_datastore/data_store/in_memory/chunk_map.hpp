#pragma once
// The chunk map of the in-memory store: chunks by id in store order (the order in
// which their ids were first written), kept compact.
//
// Each chunk is stored once, in a slot of its own: its id, content and score in a
// record, its metadata entries in two pools shared by every slot (the key of each
// entry as a number, the value as written), a slot's entries side by side in their
// order. A scan of the metadata thus reads contiguous memory, whatever the number
// of chunks. A vector written as a list of reals of the map's dimension under the
// metadata key "vector" is not kept in the pools: it lives in the map's dense rows
// (the doubles, and a float copy of the normalised row for the fast first pass of the
// similarity search), and the list is built again, in its place among the metadata
// keys, wherever the chunk is read as written: through ChunkRef (filters, ordering,
// the index) and in the copies that chunk() and find() hand out. Any other "vector"
// entry (a list of another length, with integers, or not a list) stays in the pools.
//
// A chunk keeps its slot while it is stored, also when it is replaced; the slot of
// a removed chunk may go to a later one. Store order is kept apart from the slots.
//
// An equality index given at construction is kept in step by every write (see
// InMemoryIndex).
//
// Thread safety: the map itself takes no lock. It carries the one shared mutex of
// the store that owns it; every reader holds it shared and every writer holds it
// exclusively (the store and both capabilities do so). Code that reaches the map
// directly must do the same.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/schema.hpp"

namespace tavlo_datastore::data_store::in_memory {

class ChunkMap;
class InMemoryIndex;

using ChunkPtr = std::shared_ptr<const tavlo_core::Chunk>;
// Room for a value built for one reading (a vector list, a text as a value), left
// empty, and free to make, when the reading finds the value in place.
using Scratch = std::optional<boost::json::value>;

// A chunk read in place, as it was written: a plain chunk, or the chunk in a slot of
// a map. Valid while what it refers to is.
class ChunkRef {
 public:
  // A plain chunk (implicit, so that everything taking a ChunkRef takes a Chunk).
  ChunkRef(const tavlo_core::Chunk& chunk) noexcept : chunk_(&chunk) {}  // NOLINT(google-explicit-constructor)
  inline ChunkRef(const ChunkMap& map, std::size_t slot) noexcept;

  inline const std::string& id() const noexcept;
  inline const std::string& content() const noexcept;
  inline const std::optional<double>& score() const noexcept;
  // The map the chunk is read from, or null for a plain chunk.
  const ChunkMap* map() const noexcept { return map_; }

  // The top-level metadata entry under `key`, or null. A list built for the reading
  // (the vector kept apart) goes into `scratch`, which the answer then points to.
  const boost::json::value* metadata_entry(std::string_view key, Scratch& scratch) const;
  // The same with the key's number in map() (ChunkMap::key_id), for a chunk of a map.
  inline const boost::json::value* metadata_entry(std::uint32_t key_id, Scratch& scratch) const;
  inline bool metadata_empty() const noexcept;
  // The value at a dotted path of the metadata (see find_nested_value), or null.
  const boost::json::value* find_metadata_path(std::string_view key_path, Scratch& scratch) const;
  // A copy of the chunk as written.
  tavlo_core::Chunk copy() const;

 private:
  const tavlo_core::Chunk* chunk_ = nullptr;
  const ChunkMap* map_ = nullptr;
  std::size_t slot_ = 0;
};

class ChunkMap {
 public:
  enum class VectorState : std::uint8_t {
    NONE,       // no vector: no entry, null, or not a list
    DENSE,      // a list of numbers of the rows' dimension, copied into the rows
    IRREGULAR,  // a list of another length, or one holding something else than numbers
  };

  // The id, content and score of a stored chunk.
  struct Record {
    std::string id;
    std::string content;
    std::optional<double> score;
  };

  static constexpr std::uint32_t NO_SLOT = 0xffffffffu;
  // key_id() of a key that no stored chunk has.
  static constexpr std::uint32_t NO_KEY = 0xffffffffu;

  // `index`, when given, is entered with every chunk written and kept in step from
  // then on.
  explicit ChunkMap(std::shared_ptr<InMemoryIndex> index = nullptr);
  ~ChunkMap();
  ChunkMap(const ChunkMap&) = delete;
  ChunkMap& operator=(const ChunkMap&) = delete;

  // The lock that guards this map (and its index).
  std::shared_mutex& mutex() const { return mutex_; }
  // The index the map keeps in step, or null.
  const std::shared_ptr<InMemoryIndex>& index() const noexcept { return index_; }

  std::size_t size() const noexcept { return live_; }
  bool empty() const noexcept { return live_ == 0; }
  bool contains(std::string_view id) const { return slot_of(id).has_value(); }
  // A copy of the chunk stored under `id` as written, or nullopt.
  std::optional<tavlo_core::Chunk> find(std::string_view id) const;
  // The slot of `id`, or nullopt.
  std::optional<std::size_t> slot_of(std::string_view id) const;

  // Writes `chunk` under its id: a present id is replaced in its place, a new id
  // goes last.
  void put(tavlo_core::Chunk chunk);
  // The same as writing the chunk with `vector` as its metadata "vector" (in the
  // place of an entry already there, else last), without building the list.
  void put(tavlo_core::Chunk chunk, const std::vector<double>& vector);
  // Removes `id`; false when it was not present.
  bool erase(std::string_view id);
  void clear();

  // ---- slots and store order ----------------------------------------------------------
  // Every slot is below slot_limit(); live slots hold a chunk.
  std::size_t slot_limit() const noexcept { return records_.size(); }
  bool live(std::size_t slot) const noexcept { return position_[slot] != NO_SLOT; }
  // A number that grows along store order (not dense): sorting live slots by it
  // gives store order. Every position is below position_limit(); slot_at(position)
  // is the slot there (NO_SLOT where a chunk was removed).
  std::size_t position(std::size_t slot) const noexcept { return position_[slot]; }
  std::size_t position_limit() const noexcept { return order_.size(); }
  std::size_t slot_at(std::size_t position) const noexcept { return order_[position]; }
  // Calls f(slot) for every chunk in store order.
  template <class F>
  void for_each(F&& f) const {
    for (std::uint32_t slot : order_) {
      if (slot != NO_SLOT) f(static_cast<std::size_t>(slot));
    }
  }
  // The live slots in store order.
  std::vector<std::size_t> slots() const;
  // The ids in store order.
  std::vector<std::string> ids() const;

  const Record& record(std::size_t slot) const noexcept { return records_[slot]; }
  ChunkRef ref(std::size_t slot) const noexcept { return ChunkRef(*this, slot); }
  // A copy of the chunk in a live slot as written.
  tavlo_core::Chunk chunk(std::size_t slot) const;

  // ---- metadata -----------------------------------------------------------------------
  // The number of a top-level metadata key in this map, or NO_KEY when no stored chunk
  // has it. A number stays that key's while key_epoch() stays the same (at least as
  // long as the map is only read).
  std::uint32_t key_id(std::string_view key) const;
  std::uint64_t key_epoch() const noexcept { return key_epoch_; }
  // The entry of a live slot under a key number, or null; the vector kept apart is
  // built into `scratch`.
  const boost::json::value* metadata_entry(std::size_t slot, std::uint32_t key_id, Scratch& scratch) const {
    if (key_id == VECTOR_KEY && vector_apart(slot)) return vector_entry(slot, scratch);
    const std::uint32_t* keys = entry_keys_.data() + entries_begin_[slot];
    for (std::uint32_t i = 0, n = entries_count_[slot]; i < n; ++i) {
      if (keys[i] == key_id) return &entry_values_[entries_begin_[slot] + i];
    }
    return nullptr;
  }
  bool metadata_empty(std::size_t slot) const noexcept { return entries_count_[slot] == 0 && !vector_apart(slot); }
  // The slot's metadata as written.
  boost::json::object metadata(std::size_t slot) const;
  // True when the slot's metadata "vector" is kept in the rows only.
  bool vector_apart(std::size_t slot) const noexcept { return vector_place_[slot] != NO_PLACE; }
  // The row of a DENSE slot as a metadata list (reals).
  boost::json::array vector_list(std::size_t slot) const;

  // ---- vectors ------------------------------------------------------------------------
  //
  // Each DENSE row is kept as the doubles of the list written (the exact scores come
  // from these, summed in element order exactly as tavlo_core::cosine sums them) and,
  // divided by its norm, as floats, for a fast first pass that only decides which
  // rows need an exact score.
  VectorState vector_state(std::size_t slot) const noexcept { return vector_state_[slot]; }
  // Dimension of the dense rows (0 while no dense row was stored since the last clear).
  std::size_t dimension() const noexcept { return dim_; }
  const double* row(std::size_t slot) const noexcept {
    return row_blocks_[slot / ROWS_PER_BLOCK].get() + (slot % ROWS_PER_BLOCK) * dim_;
  }
  const float* unit_row(std::size_t slot) const noexcept {
    return unit_blocks_[slot / ROWS_PER_BLOCK].get() + (slot % ROWS_PER_BLOCK) * dim_;
  }
  // sqrt of the sum of squares of a DENSE row, summed in element order.
  double norm(std::size_t slot) const noexcept { return norms_[slot]; }
  // True when the float row bounds the exact score closely (finite values, a norm
  // neither tiny nor huge); other DENSE rows are always scored exactly.
  bool screenable(std::size_t slot) const noexcept { return screenable_[slot] != 0; }
  // Number of DENSE rows among the live slots.
  std::size_t dense_count() const noexcept { return dense_count_; }

 private:
  static constexpr std::uint32_t NO_PLACE = 0xffffffffu;
  static constexpr std::uint32_t VECTOR_KEY = 0;  // "vector" always has number 0
  static constexpr std::size_t ROWS_PER_BLOCK = 256;

  // Open addressing from id to slot: each cell holds the low 32 bits of the id's hash
  // and the slot + 1 (0: empty); linear probing, deletion by backward shift.
  class IdTable {
   public:
    std::uint32_t find(std::string_view id, std::uint64_t hash, const std::vector<Record>& records) const;
    void insert(std::uint64_t hash, std::uint32_t slot);
    void erase(std::uint64_t hash, std::uint32_t slot);
    void clear();

   private:
    void grow();
    std::vector<std::uint64_t> cells_;
    std::size_t count_ = 0;
  };

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  void put_record(tavlo_core::Chunk chunk, const std::vector<double>* vector);
  std::uint32_t take_slot();
  void release_slot(std::uint32_t slot);
  std::uint32_t intern_key(std::string_view key);
  void drop_entries(std::uint32_t slot);
  void compact_entries();
  bool store_row(std::uint32_t slot, const std::vector<double>& numbers);
  void drop_vector(std::uint32_t slot);
  void compact_order();
  void reset_keys();
  const boost::json::value* vector_entry(std::size_t slot, Scratch& scratch) const;

  mutable std::shared_mutex mutex_;
  std::shared_ptr<InMemoryIndex> index_;
  std::vector<Record> records_;          // by slot
  std::vector<std::uint32_t> free_;      // free slots
  std::vector<std::uint32_t> order_;     // slots in store order; NO_SLOT where removed
  std::vector<std::uint32_t> position_;  // by slot: its place in order_; NO_SLOT when free
  IdTable ids_;
  std::size_t live_ = 0;

  // Metadata entries: slot s has entries_count_[s] entries from entries_begin_[s] on.
  std::vector<std::uint32_t> entry_keys_;
  std::vector<boost::json::value> entry_values_;
  std::vector<std::uint32_t> entries_begin_;  // by slot
  std::vector<std::uint32_t> entries_count_;  // by slot
  std::size_t dead_entries_ = 0;              // entries of no slot, until compacted
  std::vector<std::string> key_names_;        // by key number
  std::vector<std::uint32_t> key_uses_;       // by key number: entries that hold it
  std::vector<std::uint32_t> free_keys_;
  std::unordered_map<std::string, std::uint32_t, KeyHash, std::equal_to<>> key_ids_;
  std::uint64_t key_epoch_ = 0;  // grows whenever a key number is released

  std::vector<VectorState> vector_state_;    // by slot
  std::vector<std::uint8_t> screenable_;     // by slot
  std::vector<std::uint32_t> vector_place_;  // by slot: place of the "vector" entry kept apart, or NO_PLACE
  std::vector<double> norms_;                // by slot
  // ROWS_PER_BLOCK rows each, made on first use and freed when no DENSE row is left.
  std::vector<std::unique_ptr<double[]>> row_blocks_;
  std::vector<std::unique_ptr<float[]>> unit_blocks_;
  std::vector<std::uint16_t> block_rows_;  // DENSE rows in each block
  std::size_t dim_ = 0;
  std::size_t dense_count_ = 0;
};

inline ChunkRef::ChunkRef(const ChunkMap& map, std::size_t slot) noexcept : map_(&map), slot_(slot) {}

inline const std::string& ChunkRef::id() const noexcept { return map_ ? map_->record(slot_).id : chunk_->id; }
inline const std::string& ChunkRef::content() const noexcept {
  return map_ ? map_->record(slot_).content : chunk_->content;
}
inline const std::optional<double>& ChunkRef::score() const noexcept {
  return map_ ? map_->record(slot_).score : chunk_->score;
}
inline const boost::json::value* ChunkRef::metadata_entry(std::uint32_t key_id, Scratch& scratch) const {
  return map_->metadata_entry(slot_, key_id, scratch);
}
inline bool ChunkRef::metadata_empty() const noexcept {
  return map_ ? map_->metadata_empty(slot_) : chunk_->metadata.empty();
}

// The vector stored in a chunk's metadata when it is a list of numbers (bools are
// not numbers here), else nullopt.
std::optional<std::vector<double>> numeric_list(const boost::json::value& value);

}  // namespace tavlo_datastore::data_store::in_memory
