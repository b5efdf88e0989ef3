#pragma once
// The chunk map of the in-memory store: chunks by id in store order (the order in
// which their ids were first written), kept compact.
//
// Each chunk is stored once, as a record in a slot of its own. A vector written as
// a list of reals of the map's dimension under the metadata key "vector" is not kept
// in the record: it lives in the map's dense rows (the doubles, and a float copy of
// the normalised row for the fast first pass of the similarity search), and the list
// is built again, in its place among the metadata keys, wherever the chunk is read
// as written: through ChunkRef (filters, ordering, the index) and in the copies that
// chunk() and find() hand out. Any other "vector" entry (a list of another length,
// with integers, or not a list) stays in the record as written.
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
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/schema.hpp"

namespace tavlo_datastore::data_store::in_memory {

class ChunkMap;
class InMemoryIndex;

using ChunkPtr = std::shared_ptr<const tavlo_core::Chunk>;

// A chunk read in place, as it was written: a plain chunk, or the chunk in a slot of
// a map (whose record may keep the vector apart). Valid while what it refers to is.
class ChunkRef {
 public:
  // A plain chunk (implicit, so that everything taking a ChunkRef takes a Chunk).
  ChunkRef(const tavlo_core::Chunk& chunk) noexcept : chunk_(&chunk) {}  // NOLINT(google-explicit-constructor)
  inline ChunkRef(const ChunkMap& map, std::size_t slot) noexcept;

  const std::string& id() const noexcept { return chunk_->id; }
  const std::string& content() const noexcept { return chunk_->content; }
  const std::optional<double>& score() const noexcept { return chunk_->score; }
  // The top-level metadata entry under `key`, or null. The vector kept apart is built
  // into `scratch`, which the answer then points to.
  const boost::json::value* metadata_entry(std::string_view key, boost::json::value& scratch) const;
  inline bool metadata_empty() const noexcept;
  // The value at a dotted path of the metadata (see find_nested_value), or null.
  const boost::json::value* find_metadata_path(std::string_view key_path, boost::json::value& scratch) const;
  // A copy of the chunk as written.
  tavlo_core::Chunk copy() const;

 private:
  const tavlo_core::Chunk* chunk_;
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

  // `index`, when given, is entered with every chunk written and kept in step from
  // then on (it is rebuilt from the map, which is empty, here).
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
  // gives store order.
  std::size_t position(std::size_t slot) const noexcept { return position_[slot]; }
  // Every position is below position_limit(); slot_at(position) is the slot there
  // (NO_SLOT where a chunk was removed).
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

  // The record of a live slot: the chunk as written, less the vector kept apart.
  const tavlo_core::Chunk& record(std::size_t slot) const noexcept { return records_[slot]; }
  // True when the slot's metadata "vector" is kept in the rows only.
  bool vector_apart(std::size_t slot) const noexcept { return vector_key_[slot] != NO_KEY; }
  // The place of that entry among the metadata keys.
  std::size_t vector_key_place(std::size_t slot) const noexcept { return vector_key_[slot]; }
  ChunkRef ref(std::size_t slot) const noexcept { return ChunkRef(*this, slot); }
  // A copy of the chunk in a live slot as written.
  tavlo_core::Chunk chunk(std::size_t slot) const;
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

 static constexpr std::uint32_t NO_SLOT = 0xffffffffu;

 private:
  static constexpr std::uint32_t NO_KEY = 0xffffffffu;
  static constexpr std::size_t ROWS_PER_BLOCK = 256;

  // Open addressing from id to slot: each cell holds the low 32 bits of the id's hash
  // and the slot + 1 (0: empty); linear probing, deletion by backward shift.
  class IdTable {
   public:
    std::uint32_t find(std::string_view id, std::uint64_t hash, const std::vector<tavlo_core::Chunk>& records) const;
    void insert(std::uint64_t hash, std::uint32_t slot);
    void erase(std::uint64_t hash, std::uint32_t slot);
    void clear();

   private:
    void grow();
    std::vector<std::uint64_t> cells_;
    std::size_t count_ = 0;
  };

  void put_record(tavlo_core::Chunk chunk, const std::vector<double>* vector);
  std::uint32_t take_slot();
  void release_slot(std::uint32_t slot);
  void set_vector(std::uint32_t slot, const std::vector<double>* given);
  bool store_row(std::uint32_t slot, const std::vector<double>& numbers);
  void drop_vector(std::uint32_t slot);
  void compact_order();

  mutable std::shared_mutex mutex_;
  std::shared_ptr<InMemoryIndex> index_;
  std::vector<tavlo_core::Chunk> records_;  // by slot
  std::vector<std::uint32_t> free_;         // free slots
  std::vector<std::uint32_t> order_;        // slots in store order; NO_SLOT where removed
  std::vector<std::uint32_t> position_;     // by slot: its place in order_; NO_SLOT when free
  IdTable ids_;
  std::size_t live_ = 0;

  std::vector<VectorState> vector_state_;  // by slot
  std::vector<std::uint8_t> screenable_;   // by slot
  std::vector<std::uint32_t> vector_key_;  // by slot: place of the "vector" key kept apart, or NO_KEY
  std::vector<double> norms_;              // by slot
  std::vector<std::unique_ptr<double[]>> row_blocks_;  // ROWS_PER_BLOCK rows each, made on first use
  std::vector<std::unique_ptr<float[]>> unit_blocks_;
  std::size_t dim_ = 0;
  std::size_t dense_count_ = 0;
};

inline ChunkRef::ChunkRef(const ChunkMap& map, std::size_t slot) noexcept
    : chunk_(&map.record(slot)), map_(&map), slot_(slot) {}

inline bool ChunkRef::metadata_empty() const noexcept {
  return chunk_->metadata.empty() && (map_ == nullptr || !map_->vector_apart(slot_));
}

// The vector stored in a chunk's metadata when it is a list of numbers (bools are
// not numbers here), else nullopt.
std::optional<std::vector<double>> numeric_list(const boost::json::value& value);

}  // namespace tavlo_datastore::data_store::in_memory
