/*
 * Runs the map-level write, delete, clear and lookup steps of the in-memory capabilities, each
 * under the map's own mutex: exclusive for put, delete and clear, shared for find and
 * matching_ids. Selection goes through select_slots or select_ordered_slots, and reads copy what
 * they need before the lock is released. The map updates the index it owns on every write, so a
 * separately passed index is updated here by hand, and only when is_other says it is not the map's
 * own.
 */
#include "tavlo_datastore/data_store/in_memory/operations_internal.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "tavlo_datastore/data_store/in_memory/candidates.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::in_memory::detail {

using tavlo_core::Chunk;

namespace {

// An index other than the one the map keeps in step.
bool is_other(const ChunkMap& store, const InMemoryIndex* index) {
  // False for no index and for the map's own index, which the map already keeps in step; calling
  // index_chunk or remove_chunk on that one again would leave it out of step.
  return index != nullptr && index != store.index().get();
}

}  // namespace

void delete_chunks(ChunkMap& store, InMemoryIndex* index, const std::optional<caps::QueryFilter>& filters,
                   const caps::Options& options, tavlo_core::Logger& logger, std::string_view store_label) {
  std::size_t deleted = 0;
  bool matched = true;
  {
    std::unique_lock lock(store.mutex());
    // Without options, no filters delete nothing (as delete_chunks_by_filters does).
    if (filters || options) {
      // The ids are read out before any erase changes the map the slots point into. With neither
      // filters nor options this block is skipped, nothing is deleted and the log still reports a
      // count of zero.
      std::vector<std::string> ids;
      for (std::size_t slot : select_ordered_slots(store, filters, options, index)) {
        ids.push_back(store.record(slot).id);
      }
      // Only a window chosen by options can report "no match"; a filter-only delete that matches
      // nothing logs a count of zero instead.
      if (options) matched = !ids.empty();
      for (const std::string& id : ids) {
        // Only ids the map actually removed are counted and passed on to another index.
        if (store.erase(id)) {
          if (is_other(store, index)) index->remove_chunk(id);
          ++deleted;
        }
      }
    }
  }
  // Logging runs after the block has released the exclusive lock.
  if (!matched) {
    logger.info("No chunks matched for deletion.");
    return;
  }
  logger.info("Deleted {} chunks from {}.", deleted, store_label);
}

void write_chunk(ChunkMap& store, InMemoryIndex* index, Chunk chunk) {
  // The other index is told before put, because put takes the chunk by move and it cannot be read
  // here afterwards.
  if (is_other(store, index)) index->index_chunk(chunk);
  store.put(std::move(chunk));
}

void put_chunks(ChunkMap& store, InMemoryIndex* index, std::vector<Chunk> chunks) {
  std::unique_lock lock(store.mutex());
  for (Chunk& chunk : chunks) write_chunk(store, index, std::move(chunk));
}

void put_chunks(ChunkMap& store, InMemoryIndex* index, std::vector<caps::ChunkVector> chunks) {
  std::unique_lock lock(store.mutex());
  // Only the first chunk is compared, and only while the store holds dense vectors: with none, any
  // length is accepted. Example: store dimension 3 and a first vector of 4 values raise before
  // anything is written.
  if (!chunks.empty() && store.dense_count() > 0 && store.dimension() != chunks.front().second.size()) {
    throw DatastoreValueError("Vector of chunk " + internal::py_repr(chunks.front().first.id) + " has " +
                              std::to_string(chunks.front().second.size()) + " values, the vectors in the store have " +
                              std::to_string(store.dimension()) +
                              ". All vectors of a store must have the same length. Correct the value and retry.");
  }
  for (auto& [chunk, vector] : chunks) {
    // The id is copied because the chunk is moved into put; the other index is then given the
    // chunk as stored, read back through its slot.
    const std::string id = chunk.id;
    store.put(std::move(chunk), vector);
    if (is_other(store, index)) index->index_chunk(store.chunk(*store.slot_of(id)));
  }
}

std::vector<Chunk> find_chunks(const ChunkMap& store, const std::optional<caps::QueryFilter>& filters,
                               const caps::Options& options, const InMemoryIndex* index) {
  std::shared_lock lock(store.mutex());
  // The chunks are copied while the shared lock is held, so the result stays valid after it is
  // released.
  const std::vector<std::size_t> slots = select_ordered_slots(store, filters, options, index);
  std::vector<Chunk> out;
  out.reserve(slots.size());
  for (std::size_t slot : slots) out.push_back(store.chunk(slot));
  return out;
}

void clear_chunks(ChunkMap& store, InMemoryIndex* index) {
  std::unique_lock lock(store.mutex());
  store.clear();
  // store.clear takes care of the map's own index; another one is emptied separately.
  if (is_other(store, index)) index->clear();
}

std::vector<std::string> matching_ids(const ChunkMap& store, const std::optional<caps::QueryFilter>& filters,
                                      const InMemoryIndex* index) {
  std::shared_lock lock(store.mutex());
  std::vector<std::size_t> slots = select_slots(store, filters, index);
  std::vector<std::string> ids;
  ids.reserve(slots.size());
  for (std::size_t slot : slots) ids.push_back(store.record(slot).id);
  return ids;
}

}  // namespace tavlo_datastore::data_store::in_memory::detail
