#pragma once
// The vector capability of the in-memory store: chunks keep their embedding in their
// metadata under "vector" (and, for the search, in the map's dense matrix), retrieval
// by query text or vector is an exact cosine ranking over the map.
//
// Every hook takes the map's mutex for the part that touches the map or the index
// (shared to read, exclusive to write) and never holds it across an await.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"
#include "tavlo_datastore/data_store/in_memory/fulltext.hpp"
#include "tavlo_datastore/data_store/in_memory/index.hpp"

namespace tavlo_datastore::data_store::in_memory {

class InMemoryVectorCapability : public caps::BaseVectorCapability {
 public:
  // A new capability; capabilities are made only this way (see DataStoreCapability).
  // Refuses a null invoker (DatastoreValueError, EM_INVOKER_REQUIRED_MESSAGE) and a
  // default batch size that is given and not above 0 (DatastoreValueError).
  static std::shared_ptr<InMemoryVectorCapability> create(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                                          InMemoryCapabilityArgs args = {});
  // The contract's create operations, which the factory above would hide.
  using caps::BaseVectorCapability::create;

  InMemoryVectorCapability(ConstructionKey key, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                           InMemoryCapabilityArgs args);

  // Every filter operator; limit and offset.
  const caps::QueryFeatureSupport& query_features() const override;

  const std::shared_ptr<ChunkMap>& store() const noexcept { return store_; }
  const std::shared_ptr<InMemoryIndex>& index() const noexcept { return index_; }

  // The map always exists (made at construction when none was given): logs so.
  tavlo_core::Task<void> ensure_index(caps::Kwargs kwargs = {}) override;

 protected:
  // Refuses the whole batch when a content is blank; sets each chunk's metadata
  // "vector" and stores it.
  tavlo_core::Task<void> do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors,
                                               caps::Kwargs kwargs) override;
  // An empty map answers at once, without embedding the query.
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve(std::string query, caps::Filters filters,
                                                         caps::Options options, caps::Kwargs kwargs) override;
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                   caps::Filters filters, caps::Options options,
                                                                   caps::Kwargs kwargs) override;
  // Rebuilds the matching chunks batch by batch in a worker thread, each from the
  // chunk stored at that moment (ids deleted meanwhile are skipped), keeping the old
  // vector unless the values carry a new one.
  tavlo_core::Task<void> do_update(boost::json::object update_values, caps::Filters filters,
                                   caps::BatchSize batch_size, caps::Kwargs kwargs) override;
  tavlo_core::Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options,
                                                 caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_clear(caps::Kwargs kwargs) override;

 private:
  bool store_empty() const;
  // What ensure_index does: the map always exists, so it only says so. Each hook
  // starts with it.
  void log_index_present() const;
  // The similarity search under the shared lock; nullopt when the map is empty.
  std::optional<std::vector<caps::Chunk>> search(tavlo_inference::Vector vector,
                                                 const caps::NormalizedFilters& filters,
                                                 const caps::Options& options) const;

  std::shared_ptr<ChunkMap> store_;
  std::shared_ptr<InMemoryIndex> index_;
  std::shared_ptr<tavlo_core::Logger> logger_;
};

}  // namespace tavlo_datastore::data_store::in_memory
