#pragma once
// The fulltext capability of the in-memory store: create, retrieve by filters and
// options, fuzzy retrieval by edit distance over the whole content, update, delete and
// clear, over the chunk map and equality index it shares with its store.
//
// Every hook takes the map's mutex for the part that touches the map or the index
// (shared to read, exclusive to write) and never holds it across an await.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"
#include "tavlo_datastore/data_store/in_memory/index.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace caps = core::capabilities;

// Construction arguments of the in-memory capabilities.
struct InMemoryCapabilityArgs {
  // The chunk map to work on; none gives the capability a new map of its own.
  std::shared_ptr<ChunkMap> store{};
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
  // The store's equality index; none: no index upkeep.
  std::shared_ptr<InMemoryIndex> index{};
};

class InMemoryFulltextCapability : public caps::BaseFulltextCapability {
 public:
  // A new capability; capabilities are made only this way (see DataStoreCapability).
  // Refuses a default batch size that is given and not above 0 (DatastoreValueError).
  static std::shared_ptr<InMemoryFulltextCapability> create(InMemoryCapabilityArgs args = {});
  // The contract's create operations, which the factory above would hide.
  using caps::BaseFulltextCapability::create;

  InMemoryFulltextCapability(ConstructionKey key, InMemoryCapabilityArgs args);

  // Every filter operator; limit, offset, order_by, order and order_desc.
  const caps::QueryFeatureSupport& query_features() const override;

  const std::shared_ptr<ChunkMap>& store() const noexcept { return store_; }
  const std::shared_ptr<InMemoryIndex>& index() const noexcept { return index_; }

 protected:
  tavlo_core::Task<void> do_create(std::vector<caps::Chunk> chunks, caps::Kwargs kwargs) override;
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve(caps::Filters filters, caps::Options options,
                                                         caps::Kwargs kwargs) override;
  // Chunks whose whole content is within `max_distance` edits of `query` (case kept),
  // nearest first, ties in store order; paged by limit and offset (a limit of 0
  // cuts nothing). Ordering options play no part.
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve_fuzzy(std::string query, std::int64_t max_distance,
                                                               caps::Filters filters, caps::Options options,
                                                               caps::Kwargs kwargs) override;
  // Rebuilds the matching chunks in a worker thread. Each replacement is built from
  // the chunk stored at that moment, and ids deleted meanwhile are skipped.
  tavlo_core::Task<void> do_update(boost::json::object update_values, caps::Filters filters,
                                   caps::BatchSize batch_size, caps::Kwargs kwargs) override;
  tavlo_core::Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options,
                                                 caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_clear(caps::Kwargs kwargs) override;

 private:
  std::shared_ptr<ChunkMap> store_;
  std::shared_ptr<InMemoryIndex> index_;
  std::shared_ptr<tavlo_core::Logger> logger_;
};

}  // namespace tavlo_datastore::data_store::in_memory
