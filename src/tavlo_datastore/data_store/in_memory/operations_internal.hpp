#pragma once
// Update, delete, clear and lookup steps shared by the in-memory fulltext and vector
// capabilities. Each takes the map's mutex itself (shared to read, exclusive to
// write) and never across an await.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"
#include "tavlo_datastore/data_store/in_memory/index.hpp"

namespace tavlo_datastore::data_store::in_memory::detail {

namespace caps = core::capabilities;

// Writes the chunks in order (exclusive lock). The map keeps its own index in step;
// `index`, when another, is told of each chunk too.
void put_chunks(ChunkMap& store, InMemoryIndex* index, std::vector<caps::Chunk> chunks);
// The same for chunks with their vectors, each written as the metadata "vector". The
// vectors must all have the length of the store's vectors: refused first, with
// DatastoreValueError and nothing written, when they have another (the caller checks
// that they agree with each other).
void put_chunks(ChunkMap& store, InMemoryIndex* index, std::vector<caps::ChunkVector> chunks);
// Writes one chunk under a lock the caller holds exclusively (see put_chunks).
void write_chunk(ChunkMap& store, InMemoryIndex* index, caps::Chunk chunk);
// Copies of the chunks that select_ordered_slots answers, made under the shared lock.
std::vector<caps::Chunk> find_chunks(const ChunkMap& store, const std::optional<caps::QueryFilter>& filters,
                                     const caps::Options& options, const InMemoryIndex* index);
// Deletes by filters (no options) or by the window the options select, under one
// exclusive lock. Logs as the capability of `store_label` ("fulltext store", "vector
// store").
void delete_chunks(ChunkMap& store, InMemoryIndex* index, const std::optional<caps::QueryFilter>& filters,
                   const caps::Options& options, tavlo_core::Logger& logger, std::string_view store_label);
// Empties the map and the index under the exclusive lock.
void clear_chunks(ChunkMap& store, InMemoryIndex* index);
// The ids of the matching chunks, in store order (shared lock).
std::vector<std::string> matching_ids(const ChunkMap& store, const std::optional<caps::QueryFilter>& filters,
                                      const InMemoryIndex* index);

}  // namespace tavlo_datastore::data_store::in_memory::detail
