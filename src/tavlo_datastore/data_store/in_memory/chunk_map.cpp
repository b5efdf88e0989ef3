#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>

#include "tavlo_datastore/constants.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace json = boost::json;

std::optional<std::vector<double>> numeric_list(const json::value& value) {
  const json::array* list = value.if_array();
  if (list == nullptr) return std::nullopt;
  std::vector<double> out;
  out.reserve(list->size());
  for (const json::value& item : *list) {
    switch (item.kind()) {
      case json::kind::int64: out.push_back(static_cast<double>(item.get_int64())); break;
      case json::kind::uint64: out.push_back(static_cast<double>(item.get_uint64())); break;
      case json::kind::double_: out.push_back(item.get_double()); break;
      default: return std::nullopt;
    }
  }
  return out;
}

ChunkPtr ChunkMap::find(const std::string& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : slots_[it->second];
}

std::optional<std::size_t> ChunkMap::slot_of(const std::string& id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

void ChunkMap::put(ChunkPtr chunk) {
  auto it = by_id_.find(chunk->id);
  std::size_t slot;
  if (it != by_id_.end()) {
    slot = it->second;
    drop_vector(slot);
  } else {
    slot = slots_.size();
    slots_.push_back(nullptr);
    vector_state_.push_back(VectorState::NONE);
    norms_.push_back(0.0);
    screenable_.push_back(0);
    by_id_.emplace(chunk->id, slot);
  }
  slots_[slot] = std::move(chunk);
  set_vector(slot, *slots_[slot]);
}

bool ChunkMap::erase(const std::string& id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  const std::size_t slot = it->second;
  drop_vector(slot);
  slots_[slot] = nullptr;
  by_id_.erase(it);
  // Removed entries leave holes; compact when they are the majority.
  const std::size_t holes = slots_.size() - by_id_.size();
  if (holes > 64 && holes * 2 > slots_.size()) compact();
  return true;
}

void ChunkMap::clear() {
  reset();
  rows_.shrink_to_fit();
  unit_rows_.shrink_to_fit();
}

void ChunkMap::reset() {
  slots_.clear();
  by_id_.clear();
  vector_state_.clear();
  norms_.clear();
  screenable_.clear();
  rows_.clear();
  unit_rows_.clear();
  dim_ = 0;
  dense_count_ = 0;
}

std::vector<ChunkPtr> ChunkMap::chunks() const {
  std::vector<ChunkPtr> out;
  out.reserve(by_id_.size());
  for (const ChunkPtr& c : slots_) {
    if (c) out.push_back(c);
  }
  return out;
}

std::vector<std::string> ChunkMap::ids() const {
  std::vector<std::string> out;
  out.reserve(by_id_.size());
  for (const ChunkPtr& c : slots_) {
    if (c) out.push_back(c->id);
  }
  return out;
}

void ChunkMap::set_vector(std::size_t slot, const tavlo_core::Chunk& chunk) {
  vector_state_[slot] = VectorState::NONE;
  const json::value* v = chunk.metadata.if_contains(constants::CHUNK_KEYS::VECTOR);
  if (v == nullptr || !v->is_array()) return;
  std::optional<std::vector<double>> numbers = numeric_list(*v);
  if (!numbers || numbers->empty()) {
    vector_state_[slot] = VectorState::IRREGULAR;
    return;
  }
  if (dense_count_ == 0 && dim_ != numbers->size()) {
    // No dense row is live: the rows may take a new dimension.
    dim_ = numbers->size();
    rows_.assign(slots_.size() * dim_, 0.0);
    unit_rows_.assign(slots_.size() * dim_, 0.0f);
  }
  if (numbers->size() != dim_) {
    vector_state_[slot] = VectorState::IRREGULAR;
    return;
  }
  if (rows_.size() < (slot + 1) * dim_) {
    const std::size_t rows = std::max(slot + 1, 2 * (rows_.size() / dim_));
    rows_.resize(rows * dim_, 0.0);
    unit_rows_.resize(rows * dim_, 0.0f);
  }
  double* row = rows_.data() + slot * dim_;
  float* unit = unit_rows_.data() + slot * dim_;
  double squares = 0.0;
  bool finite = true;
  for (std::size_t i = 0; i < dim_; ++i) {
    const double x = (*numbers)[i];
    row[i] = x;
    squares += x * x;
    finite = finite && std::isfinite(x);
  }
  const double norm = std::sqrt(squares);
  norms_[slot] = norm;
  const bool screenable = finite && norm >= 1e-100 && norm <= 1e100;
  screenable_[slot] = screenable ? 1 : 0;
  for (std::size_t i = 0; i < dim_; ++i) unit[i] = screenable ? static_cast<float>(row[i] / norm) : 0.0f;
  vector_state_[slot] = VectorState::DENSE;
  ++dense_count_;
}

void ChunkMap::drop_vector(std::size_t slot) {
  if (vector_state_[slot] == VectorState::DENSE) --dense_count_;
  vector_state_[slot] = VectorState::NONE;
  screenable_[slot] = 0;
}

void ChunkMap::compact() {
  std::vector<ChunkPtr> old = std::move(slots_);
  reset();
  slots_.reserve(old.size() / 2 + 1);
  for (ChunkPtr& c : old) {
    if (c) put(std::move(c));
  }
}

}  // namespace tavlo_datastore::data_store::in_memory
