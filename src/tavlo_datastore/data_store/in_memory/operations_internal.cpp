#include "tavlo_datastore/data_store/in_memory/operations_internal.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "tavlo_datastore/data_store/in_memory/candidates.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::in_memory::detail {

using tavlo_core::Chunk;

std::vector<Chunk> copy_chunks(const std::vector<ChunkPtr>& chunks) {
  std::vector<Chunk> out;
  out.reserve(chunks.size());
  for (const ChunkPtr& chunk : chunks) out.push_back(*chunk);
  return out;
}

void delete_chunks(ChunkMap& store, InMemoryIndex* index, const std::optional<caps::QueryFilter>& filters,
                   const caps::Options& options, tavlo_core::Logger& logger, std::string_view store_label) {
  std::size_t deleted = 0;
  bool matched = true;
  {
    std::unique_lock lock(store.mutex());
    // Without options, no filters delete nothing (as delete_chunks_by_filters does).
    if (filters || options) {
      const std::vector<ChunkPtr> candidates = get_chunks_from_store(store, filters, options, index);
      if (options) matched = !candidates.empty();
      for (const ChunkPtr& chunk : candidates) {
        if (store.erase(chunk->id)) {
          if (index != nullptr) index->remove_chunk(chunk->id);
          ++deleted;
        }
      }
    }
  }
  if (!matched) {
    logger.info("No chunks matched for deletion.");
    return;
  }
  logger.info("Deleted {} chunks from {}.", deleted, store_label);
}

void put_chunks(ChunkMap& store, InMemoryIndex* index, const std::vector<ChunkPtr>& chunks,
                std::optional<std::size_t> vector_length) {
  std::unique_lock lock(store.mutex());
  if (vector_length && store.dense_count() > 0 && store.dimension() != *vector_length && !chunks.empty()) {
    throw DatastoreValueError("Vector of chunk " + internal::py_repr(chunks.front()->id) + " has " +
                              std::to_string(*vector_length) + " values, the vectors in the store have " +
                              std::to_string(store.dimension()) +
                              ". All vectors of a store must have the same length. Correct the value and retry.");
  }
  for (const ChunkPtr& chunk : chunks) {
    store.put(chunk);
    if (index != nullptr) index->index_chunk(*chunk);
  }
}

std::vector<ChunkPtr> find_chunks(const ChunkMap& store, const std::optional<caps::QueryFilter>& filters,
                                  const caps::Options& options, const InMemoryIndex* index) {
  std::shared_lock lock(store.mutex());
  return get_chunks_from_store(store, filters, options, index);
}

void clear_chunks(ChunkMap& store, InMemoryIndex* index) {
  std::unique_lock lock(store.mutex());
  store.clear();
  if (index != nullptr) index->clear();
}

std::vector<std::string> matching_ids(const ChunkMap& store, const std::optional<caps::QueryFilter>& filters,
                                      const InMemoryIndex* index) {
  std::shared_lock lock(store.mutex());
  std::vector<std::size_t> slots = select_slots(store, filters, index);
  std::vector<std::string> ids;
  ids.reserve(slots.size());
  for (std::size_t slot : slots) ids.push_back(store.at_slot(slot)->id);
  return ids;
}

}  // namespace tavlo_datastore::data_store::in_memory::detail
