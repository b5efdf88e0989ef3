#pragma once
// The chunk map of the in-memory store: chunks by id in the order in which their
// ids were first written, with the stored vectors kept beside them in dense row-major
// matrices (the doubles, and float copies of the normalised rows) so that a
// similarity search is a pass over contiguous memory.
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
#include <unordered_map>
#include <vector>

#include "tavlo_core/schema.hpp"

namespace tavlo_datastore::data_store::in_memory {

using ChunkPtr = std::shared_ptr<const tavlo_core::Chunk>;

class ChunkMap {
 public:
  enum class VectorState : std::uint8_t {
    NONE,       // no vector: no entry, null, or not a list
    DENSE,      // a list of numbers of the rows' dimension, copied into the rows
    IRREGULAR,  // a list of another length, or one holding something else than numbers
  };

  ChunkMap() = default;
  ChunkMap(const ChunkMap&) = delete;
  ChunkMap& operator=(const ChunkMap&) = delete;

  // The lock that guards this map (and the index of the store that owns it).
  std::shared_mutex& mutex() const { return mutex_; }

  std::size_t size() const { return by_id_.size(); }
  bool empty() const { return by_id_.empty(); }
  bool contains(const std::string& id) const { return by_id_.contains(id); }
  // The chunk stored under `id`, or null.
  ChunkPtr find(const std::string& id) const;
  // The slot of `id`, or nullopt. Slots grow in store order; they stay valid until
  // the next write.
  std::optional<std::size_t> slot_of(const std::string& id) const;

  // Writes `chunk` under its id: a present id is replaced in its place, a new id
  // goes last.
  void put(ChunkPtr chunk);
  void put(tavlo_core::Chunk chunk) { put(std::make_shared<const tavlo_core::Chunk>(std::move(chunk))); }
  // Removes `id`; false when it was not present.
  bool erase(const std::string& id);
  void clear();

  // Slots in store order: live slots are those with a chunk.
  std::size_t slot_count() const { return slots_.size(); }
  const ChunkPtr& at_slot(std::size_t slot) const { return slots_[slot]; }

  // Calls f(slot, chunk) for every chunk in store order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      if (slots_[s]) f(s, *slots_[s]);
    }
  }

  // The chunks in store order.
  std::vector<ChunkPtr> chunks() const;
  // The ids in store order.
  std::vector<std::string> ids() const;

  // ---- vectors -------------------------------------------------------------------
  //
  // Each DENSE row is kept twice: as the doubles of the metadata (the exact scores
  // come from these, summed in element order exactly as tavlo_core::cosine sums them)
  // and divided by its norm as floats, for a fast first pass that only decides which
  // rows need an exact score.
  VectorState vector_state(std::size_t slot) const { return vector_state_[slot]; }
  // Dimension of the dense rows (0 while no dense row was stored since the last clear).
  std::size_t dimension() const { return dim_; }
  const double* row(std::size_t slot) const { return rows_.data() + slot * dim_; }
  const float* unit_row(std::size_t slot) const { return unit_rows_.data() + slot * dim_; }
  // sqrt of the sum of squares of a DENSE row, summed in element order.
  double norm(std::size_t slot) const { return norms_[slot]; }
  // True when the float row bounds the exact score closely (finite values, a norm
  // neither tiny nor huge); other DENSE rows are always scored exactly.
  bool screenable(std::size_t slot) const { return screenable_[slot] != 0; }
  // Number of DENSE rows among the live slots.
  std::size_t dense_count() const { return dense_count_; }

 private:
  void set_vector(std::size_t slot, const tavlo_core::Chunk& chunk);
  void drop_vector(std::size_t slot);
  void compact();
  // Forgets every entry and every vector row; the buffers keep their capacity.
  void reset();

  mutable std::shared_mutex mutex_;
  std::vector<ChunkPtr> slots_;  // null for removed entries until the next compaction
  std::unordered_map<std::string, std::size_t> by_id_;
  std::vector<VectorState> vector_state_;
  std::vector<double> rows_;
  std::vector<float> unit_rows_;
  std::vector<double> norms_;
  std::vector<std::uint8_t> screenable_;
  std::size_t dim_ = 0;
  std::size_t dense_count_ = 0;
};

// The vector stored in a chunk's metadata when it is a list of numbers (bools are
// not numbers here), else nullopt.
std::optional<std::vector<double>> numeric_list(const boost::json::value& value);

}  // namespace tavlo_datastore::data_store::in_memory
