#include "tavlo_datastore/data_store/in_memory/operations_internal.hpp"

#include <mutex>
#include <shared_mutex>

#include "tavlo_datastore/data_store/in_memory/candidates.hpp"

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

void delete_requested_chunks(ChunkMap& store, InMemoryIndex* index, const caps::Filters& filters,
                             const caps::Options& options, tavlo_core::Logger& logger, std::string_view store_label) {
  const caps::NormalizedFilters normalized = caps::DataStoreCapability::normalize_filters(filters);
  if (caps::is_empty_delete_request(normalized, options)) {
    logger.warn("No filters or pagination options provided for delete operation. Skipping delete (no-op).");
    return;
  }
  delete_chunks(store, index, normalized, options, logger, store_label);
}

bool skip_unfiltered_update(const caps::NormalizedFilters& filters, tavlo_core::Logger& logger) {
  if (!caps::DataStoreCapability::should_skip_update(filters)) return false;
  logger.warn("No filters provided for update operation. No operation will be performed.");
  return true;
}

void put_chunks(ChunkMap& store, InMemoryIndex* index, const std::vector<ChunkPtr>& chunks) {
  std::unique_lock lock(store.mutex());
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
