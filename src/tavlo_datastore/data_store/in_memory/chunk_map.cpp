/*
 * Holds chunks in numbered slots spread over parallel per-slot arrays: each record sits beside an
 * open-addressed id table, a store order that may have holes, flat arrays of metadata entries
 * under interned key ids, and dense vector rows kept in blocks with a unit-length float copy.
 * put_record finds or takes a slot, moves a dense vector out into a row when it can, appends the
 * remaining entries and tells the attached index. erase undoes each step in reverse. chunk and
 * metadata rebuild the original object. The order and entry arrays are compacted once garbage
 * makes up most of them. ChunkRef reads either a standalone chunk or a slot of the map through the
 * same calls.
 */
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include <boost/json/object.hpp>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/in_memory/index.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace json = boost::json;
using constants::CHUNK_KEYS;
using tavlo_core::Chunk;

namespace {

// Only the low 32 bits of this hash are used: IdTable keeps them as its tag.
std::uint64_t hash_id(std::string_view id) { return std::hash<std::string_view>{}(id); }

// Every element is a real: the list is exactly the row's doubles in that kind.
bool all_reals(const json::array& list) {
  return std::all_of(list.begin(), list.end(), [](const json::value& v) { return v.is_double(); });
}

}  // namespace

// Accepts only an array whose elements are all numbers, with ints widened to double. Any other
// element kind, or a value that is not an array, gives nullopt. An empty array gives an empty
// vector, which store_row then rejects.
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

// ---- ChunkRef ---------------------------------------------------------------------------

const json::value* ChunkRef::metadata_entry(std::string_view key, Scratch& scratch) const {
  // A standalone chunk is searched by name. A map slot is reached through its key id, and a name
  // that no entry uses yields NO_KEY, so nothing is found.
  if (map_ == nullptr) return chunk_->metadata.if_contains(key);
  const std::uint32_t id = map_->key_id(key);
  return id == ChunkMap::NO_KEY ? nullptr : map_->metadata_entry(slot_, id, scratch);
}

// Only the first segment is looked up as a top-level key; the rest is resolved inside that value.
// For "a.b.c", "a" must be found and hold an object, and find_nested_value then resolves "b.c"
// within it.
const json::value* ChunkRef::find_metadata_path(std::string_view key_path, Scratch& scratch) const {
  const std::size_t dot = key_path.find('.');
  const json::value* first = metadata_entry(key_path.substr(0, dot), scratch);
  if (first == nullptr || dot == std::string_view::npos) return first;
  const json::object* rest = first->if_object();
  return rest == nullptr ? nullptr : find_nested_value(*rest, key_path.substr(dot + 1));
}

Chunk ChunkRef::copy() const { return map_ != nullptr ? map_->chunk(slot_) : *chunk_; }

// ---- IdTable ------------------------------------------------------------------------------

std::uint32_t ChunkMap::IdTable::find(std::string_view id, std::uint64_t hash,
                                      const std::vector<Record>& records) const {
  // A table that has never been grown has no cells, so the mask below would be meaningless.
  if (cells_.empty()) return NO_SLOT;
  const std::size_t mask = cells_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash);
  // Linear probing from the tag's home cell. The load factor stays at or under 3/4, so an empty
  // cell is always reached and the loop ends.
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    const std::uint64_t cell = cells_[i];
    if (cell == 0) return NO_SLOT;
    // A cell packs the tag in its high half and slot+1 in its low half, so zero always means
    // empty. A matching tag is confirmed against the record's id, because two ids can share a tag.
    if (static_cast<std::uint32_t>(cell >> 32) == tag) {
      const auto slot = static_cast<std::uint32_t>(cell) - 1;
      if (records[slot].id == id) return slot;
    }
  }
}

// Duplicates are not checked: callers run find first. An empty table grows to 16 cells on the
// first insert. At 16 cells, the 13th insert gives (12+1)*4=52 > 48 and doubles the table to 32.
void ChunkMap::IdTable::insert(std::uint64_t hash, std::uint32_t slot) {
  if ((count_ + 1) * 4 > cells_.size() * 3) grow();
  const std::size_t mask = cells_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash);
  std::size_t i = tag & mask;
  while (cells_[i] != 0) i = (i + 1) & mask;
  cells_[i] = (std::uint64_t{tag} << 32) | (std::uint64_t{slot} + 1);
  ++count_;
}

// The slot must be present. Its cell is found by its slot+1 value, probing from its home.
void ChunkMap::IdTable::erase(std::uint64_t hash, std::uint32_t slot) {
  const std::size_t mask = cells_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash);
  std::size_t hole = tag & mask;
  while (static_cast<std::uint32_t>(cells_[hole]) != slot + 1) hole = (hole + 1) & mask;
  // Backward shift: move later cells of the run into the hole when their home allows.
  for (std::size_t next = (hole + 1) & mask; cells_[next] != 0; next = (next + 1) & mask) {
    // A cell's home is its tag masked to the table. Example with mask 15 and hole=3, next=5: a
    // home of 4 lies in (3,5] and the cell stays; a home of 2 lets it move back into hole 3,
    // keeping every cell reachable from its home without a gap.
    const std::size_t home = static_cast<std::uint32_t>(cells_[next] >> 32) & mask;
    // The cell may move when its home is not cyclically within (hole, next].
    const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!stays) {
      cells_[hole] = cells_[next];
      hole = next;
    }
  }
  cells_[hole] = 0;
  --count_;
}

void ChunkMap::IdTable::clear() {
  // Assigning a fresh vector releases the memory, which clear() on the vector would keep.
  cells_ = std::vector<std::uint64_t>();
  count_ = 0;
}

// Doubles the table and reinserts each cell by its stored tag. No record is read, since the tag
// alone gives the home.
void ChunkMap::IdTable::grow() {
  std::vector<std::uint64_t> old = std::move(cells_);
  cells_.assign(old.empty() ? 16 : old.size() * 2, 0);
  const std::size_t mask = cells_.size() - 1;
  for (std::uint64_t cell : old) {
    if (cell == 0) continue;
    std::size_t i = static_cast<std::uint32_t>(cell >> 32) & mask;
    while (cells_[i] != 0) i = (i + 1) & mask;
    cells_[i] = cell;
  }
}

// ---- ChunkMap -----------------------------------------------------------------------------

ChunkMap::ChunkMap(std::shared_ptr<InMemoryIndex> index) : index_(std::move(index)) {
  // The key table must exist before the index is attached, because attaching may read the map.
  reset_keys();
  if (index_) index_->attach(this);
}

ChunkMap::~ChunkMap() {
  // Detaches the index so that it holds no pointer to a destroyed map.
  if (index_) index_->attach(nullptr);
}

std::optional<std::size_t> ChunkMap::slot_of(std::string_view id) const {
  const std::uint32_t slot = ids_.find(id, hash_id(id), records_);
  if (slot == NO_SLOT) return std::nullopt;
  return slot;
}

std::optional<Chunk> ChunkMap::find(std::string_view id) const {
  std::optional<std::size_t> slot = slot_of(id);
  if (!slot) return std::nullopt;
  return chunk(*slot);
}

void ChunkMap::put(Chunk chunk) { put_record(std::move(chunk), nullptr); }

void ChunkMap::put(Chunk chunk, const std::vector<double>& vector) { put_record(std::move(chunk), &vector); }

// Freed slots are reused last-in first-out. A new slot extends every per-slot array together, so
// they always have the same length.
std::uint32_t ChunkMap::take_slot() {
  if (!free_.empty()) {
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    return slot;
  }
  const auto slot = static_cast<std::uint32_t>(records_.size());
  records_.emplace_back();
  position_.push_back(NO_SLOT);
  entries_begin_.push_back(0);
  entries_count_.push_back(0);
  vector_state_.push_back(VectorState::NONE);
  screenable_.push_back(0);
  vector_place_.push_back(NO_PLACE);
  norms_.push_back(0.0);
  return slot;
}

// The slot's entries and vector must already be dropped; this clears only the record and its place
// in the order.
void ChunkMap::release_slot(std::uint32_t slot) {
  records_[slot] = Record{};
  position_[slot] = NO_SLOT;
  free_.push_back(slot);
}

void ChunkMap::put_record(Chunk chunk, const std::vector<double>* given) {
  const std::uint64_t hash = hash_id(chunk.id);
  std::uint32_t slot = ids_.find(chunk.id, hash, records_);
  // Replacing an id keeps its slot and its position, so the chunk keeps its place in store order.
  // Only its old vector and entries are dropped.
  if (slot != NO_SLOT) {
    drop_vector(slot);
    drop_entries(slot);
  } else {
    slot = take_slot();
    position_[slot] = static_cast<std::uint32_t>(order_.size());
    order_.push_back(slot);
    ids_.insert(hash, slot);
    ++live_;
  }
  records_[slot] = Record{.id = std::move(chunk.id), .content = std::move(chunk.content), .score = chunk.score};

  // The vector: into the rows when it makes a dense row (kept apart from the entries
  // when the list is rebuilt exactly from it), else an entry as written.
  json::object& metadata = chunk.metadata;
  const auto found = metadata.find(CHUNK_KEYS::VECTOR);
  // json::object stores its pairs contiguously in insertion order, so this is the vector's index
  // among the entries, or size() when there is none.
  const auto place = static_cast<std::size_t>(found - metadata.begin());  // size() when absent
  bool apart = false;
  std::optional<json::value> replacement;  // a given vector that is no row of this map
  if (given != nullptr) {
    // A vector passed by the caller wins over any vector in the metadata. If it fits the rows it
    // is kept only as a row. Otherwise it is written as a list under the vector key, and the slot
    // is marked IRREGULAR.
    if (store_row(slot, *given)) {
      apart = true;
    } else {
      replacement.emplace(json::array(given->begin(), given->end()));
      vector_state_[slot] = VectorState::IRREGULAR;
    }
  } else if (found != metadata.end() && found->value().is_array()) {
    std::optional<std::vector<double>> numbers = numeric_list(found->value());
    if (numbers && store_row(slot, *numbers)) {
      // A list holding any integer is still stored as a row for search. It also stays an entry as
      // written, because rebuilding it from the row would turn its integers into doubles.
      apart = all_reals(found->value().get_array());
    } else {
      vector_state_[slot] = VectorState::IRREGULAR;
    }
  }
  if (apart) vector_place_[slot] = static_cast<std::uint32_t>(place);

  // Entries are always appended at the end of the shared arrays. The slot's old entries stay
  // behind as dead space until compact_entries.
  entries_begin_[slot] = static_cast<std::uint32_t>(entry_keys_.size());
  std::uint32_t count = 0;
  auto add = [&](std::string_view key, json::value value) {
    entry_keys_.push_back(intern_key(key));
    // Every stored value lives in the default storage, whatever the chunk's was.
    entry_values_.emplace_back(std::move(value), json::storage_ptr());
    ++count;
  };
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    json::key_value_pair& entry = metadata.begin()[i];
    // When the vector lives apart, its entry is skipped. metadata() later puts it back before the
    // entry that now has index place. Example: {a, vector, b} stores [a, b] with place=1 and reads
    // back as a, vector, b.
    if (i == place && apart) continue;
    if (i == place && replacement) {
      add(entry.key(), std::move(*replacement));
    } else {
      add(entry.key(), std::move(entry.value()));
    }
  }
  // A given vector that does not fit the rows, with no vector key in the metadata, is appended as
  // the last entry.
  if (replacement && found == metadata.end()) add(CHUNK_KEYS::VECTOR, std::move(*replacement));
  entries_count_[slot] = count;

  if (index_) index_->enter(ChunkRef(*this, slot), slot);
}

bool ChunkMap::erase(std::string_view id) {
  const std::uint64_t hash = hash_id(id);
  const std::uint32_t slot = ids_.find(id, hash, records_);
  if (slot == NO_SLOT) return false;
  // The index is told while the record still holds its id, before the slot is released.
  if (index_) index_->forget(records_[slot].id);
  drop_vector(slot);
  drop_entries(slot);
  ids_.erase(hash, slot);
  order_[position_[slot]] = NO_SLOT;
  release_slot(slot);
  --live_;
  // Removed entries leave holes in the order; compact it when they are the majority.
  const std::size_t holes = order_.size() - live_;
  // Example: an order of 200 cells with 90 live has 110 holes; 110 > 64 and 220 > 200, so the
  // order is compacted.
  if (holes > 64 && holes * 2 > order_.size()) compact_order();
  return true;
}

// Keeps the relative order of live slots and rewrites each slot's position to its new index.
void ChunkMap::compact_order() {
  std::size_t next = 0;
  for (std::uint32_t slot : order_) {
    if (slot == NO_SLOT) continue;
    position_[slot] = static_cast<std::uint32_t>(next);
    order_[next++] = slot;
  }
  order_.resize(next);
  order_.shrink_to_fit();
}

void ChunkMap::clear() {
  records_ = std::vector<Record>();
  free_ = std::vector<std::uint32_t>();
  order_ = std::vector<std::uint32_t>();
  position_ = std::vector<std::uint32_t>();
  ids_.clear();
  live_ = 0;
  entry_keys_ = std::vector<std::uint32_t>();
  entry_values_ = std::vector<json::value>();
  entries_begin_ = std::vector<std::uint32_t>();
  entries_count_ = std::vector<std::uint32_t>();
  dead_entries_ = 0;
  reset_keys();
  vector_state_ = std::vector<VectorState>();
  screenable_ = std::vector<std::uint8_t>();
  vector_place_ = std::vector<std::uint32_t>();
  norms_ = std::vector<double>();
  row_blocks_ = std::vector<std::unique_ptr<double[]>>();
  unit_blocks_ = std::vector<std::unique_ptr<float[]>>();
  block_rows_ = std::vector<std::uint16_t>();
  dim_ = 0;
  dense_count_ = 0;
  // reset_keys also changes key_epoch_, because old key ids no longer name the same keys.
  if (index_) index_->reset();
}

std::vector<std::size_t> ChunkMap::slots() const {
  std::vector<std::size_t> out;
  out.reserve(live_);
  for_each([&out](std::size_t slot) { out.push_back(slot); });
  return out;
}

std::vector<std::string> ChunkMap::ids() const {
  std::vector<std::string> out;
  out.reserve(live_);
  for_each([&](std::size_t slot) { out.push_back(records_[slot].id); });
  return out;
}

// Returns a full copy, with the metadata rebuilt from entries and rows.
Chunk ChunkMap::chunk(std::size_t slot) const {
  const Record& record = records_[slot];
  return Chunk{.id = record.id, .content = record.content, .metadata = metadata(slot), .score = record.score};
}

// ---- metadata ----------------------------------------------------------------------------

void ChunkMap::reset_keys() {
  // The vector key's name always has an id. Its starting use count of 1 is never taken back, so
  // its use count never reaches zero and the id is never freed or reused.
  key_names_.assign(1, std::string(CHUNK_KEYS::VECTOR));
  key_uses_.assign(1, 1);  // never released
  free_keys_.clear();
  key_ids_.clear();
  key_ids_.emplace(std::string(CHUNK_KEYS::VECTOR), VECTOR_KEY);
  ++key_epoch_;
}

std::uint32_t ChunkMap::key_id(std::string_view key) const {
  auto it = key_ids_.find(key);
  return it == key_ids_.end() ? NO_KEY : it->second;
}

// Each call counts one more use of the key. An id freed by drop_entries is reused before a new one
// is added.
std::uint32_t ChunkMap::intern_key(std::string_view key) {
  if (auto it = key_ids_.find(key); it != key_ids_.end()) {
    ++key_uses_[it->second];
    return it->second;
  }
  std::uint32_t id;
  if (!free_keys_.empty()) {
    id = free_keys_.back();
    free_keys_.pop_back();
    key_names_[id] = key;
    key_uses_[id] = 1;
  } else {
    id = static_cast<std::uint32_t>(key_names_.size());
    key_names_.emplace_back(key);
    key_uses_.push_back(1);
  }
  key_ids_.emplace(key_names_[id], id);
  return id;
}

void ChunkMap::drop_entries(std::uint32_t slot) {
  const std::uint32_t begin = entries_begin_[slot];
  const std::uint32_t count = entries_count_[slot];
  for (std::uint32_t i = begin; i < begin + count; ++i) {
    const std::uint32_t key = entry_keys_[i];
    // When the last use goes, the id is freed and key_epoch_ changes, because the id may later
    // name a different key.
    if (--key_uses_[key] == 0) {
      key_ids_.erase(key_ids_.find(std::string_view(key_names_[key])));
      key_names_[key] = std::string();
      free_keys_.push_back(key);
      ++key_epoch_;
    }
    // Setting the value to null releases it now rather than at compaction.
    entry_values_[i] = nullptr;
  }
  entries_count_[slot] = 0;
  dead_entries_ += count;
  // Entries of removed and replaced chunks are garbage; compact when they are the
  // majority.
  if (dead_entries_ > 1024 && dead_entries_ * 2 > entry_keys_.size()) compact_entries();
}

// Live entries are copied in store order, so a scan reads them in sequence. Slots not in the order
// have a count of zero, so no entry is lost.
void ChunkMap::compact_entries() {
  std::vector<std::uint32_t> keys;
  std::vector<json::value> values;
  keys.reserve(entry_keys_.size() - dead_entries_);
  values.reserve(entry_keys_.size() - dead_entries_);
  // In store order, the order of scans.
  for (std::uint32_t slot : order_) {
    if (slot == NO_SLOT) continue;
    const std::uint32_t begin = entries_begin_[slot];
    entries_begin_[slot] = static_cast<std::uint32_t>(keys.size());
    for (std::uint32_t i = begin; i < begin + entries_count_[slot]; ++i) {
      keys.push_back(entry_keys_[i]);
      values.push_back(std::move(entry_values_[i]));
    }
  }
  entry_keys_ = std::move(keys);
  entry_values_ = std::move(values);
  dead_entries_ = 0;
}

json::object ChunkMap::metadata(std::size_t slot) const {
  const std::uint32_t begin = entries_begin_[slot];
  const std::uint32_t count = entries_count_[slot];
  const std::size_t place = vector_place_[slot];
  // Sized for the stored entries plus a vector rebuilt from the row.
  json::object out(count + (vector_apart(slot) ? 1 : 0));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i == place) out.emplace(CHUNK_KEYS::VECTOR, vector_list(slot));
    out.emplace(key_names_[entry_keys_[begin + i]], entry_values_[begin + i]);
  }
  // A vector whose index was at or past the last stored entry goes at the end, which includes the
  // case where it was absent from the metadata (place equals size()).
  if (vector_apart(slot) && place >= count) out.emplace(CHUNK_KEYS::VECTOR, vector_list(slot));
  return out;
}

const json::value* ChunkMap::vector_entry(std::size_t slot, Scratch& scratch) const {
  // The list is built into the caller's scratch, which holds the value that the returned pointer
  // refers to.
  return &scratch.emplace(vector_list(slot));
}

json::array ChunkMap::vector_list(std::size_t slot) const {
  // The range constructor builds the elements in one inlined loop (several times
  // faster than one push_back call per element).
  const double* r = row(slot);
  return json::array(r, r + dim_);
}

// ---- vectors ------------------------------------------------------------------------------

// Copies a list into the slot's rows when it is one (not empty, of the rows'
// dimension, which a first dense row sets); false otherwise.
bool ChunkMap::store_row(std::uint32_t slot, const std::vector<double>& numbers) {
  if (numbers.empty()) return false;
  // The dimension changes only when no dense row is live. Every block is then empty, so they are
  // discarded.
  if (dense_count_ == 0 && dim_ != numbers.size()) {
    // No dense row is live: the rows take the new dimension.
    dim_ = numbers.size();
    row_blocks_.clear();
    unit_blocks_.clear();
    block_rows_.clear();
  }
  if (numbers.size() != dim_) return false;
  // Rows live in blocks of ROWS_PER_BLOCK slots. A block is allocated at its first row and freed
  // by drop_vector when its last row leaves.
  const std::size_t block = slot / ROWS_PER_BLOCK;
  if (row_blocks_.size() <= block) {
    row_blocks_.resize(block + 1);
    unit_blocks_.resize(block + 1);
    block_rows_.resize(block + 1, 0);
  }
  if (!row_blocks_[block]) {
    row_blocks_[block] = std::make_unique_for_overwrite<double[]>(ROWS_PER_BLOCK * dim_);
    unit_blocks_[block] = std::make_unique_for_overwrite<float[]>(ROWS_PER_BLOCK * dim_);
  }
  ++block_rows_[block];
  double* out = row_blocks_[block].get() + (slot % ROWS_PER_BLOCK) * dim_;
  float* unit = unit_blocks_[block].get() + (slot % ROWS_PER_BLOCK) * dim_;
  double squares = 0.0;
  bool finite = true;
  for (std::size_t i = 0; i < dim_; ++i) {
    const double x = numbers[i];
    out[i] = x;
    squares += x * x;
    finite = finite && std::isfinite(x);
  }
  const double norm = std::sqrt(squares);
  norms_[slot] = norm;
  // Only a finite vector with a norm in [1e-100, 1e100] gets a unit copy; any other vector gets
  // zeros. Example: [3, 4] has norm 5 and unit copy [0.6, 0.8], while [inf, 0] is not screenable.
  const bool screenable = finite && norm >= 1e-100 && norm <= 1e100;
  screenable_[slot] = screenable ? 1 : 0;
  for (std::size_t i = 0; i < dim_; ++i) unit[i] = screenable ? static_cast<float>(out[i] / norm) : 0.0f;
  vector_state_[slot] = VectorState::DENSE;
  ++dense_count_;
  return true;
}

// Safe on a slot with no dense row: only the state, place and screen flag are reset.
void ChunkMap::drop_vector(std::uint32_t slot) {
  if (vector_state_[slot] == VectorState::DENSE) {
    --dense_count_;
    const std::size_t block = slot / ROWS_PER_BLOCK;
    if (--block_rows_[block] == 0) {
      row_blocks_[block].reset();
      unit_blocks_[block].reset();
    }
  }
  vector_state_[slot] = VectorState::NONE;
  vector_place_[slot] = NO_PLACE;
  screenable_[slot] = 0;
}

}  // namespace tavlo_datastore::data_store::in_memory
