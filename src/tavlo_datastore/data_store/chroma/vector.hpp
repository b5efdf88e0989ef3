#pragma once
// The vector capability of the Chroma store: chunks with their embeddings in one
// collection (created with Chroma's default distance space, squared L2), found by
// similarity to a query vector narrowed by identifier, metadata and document filters.
//
// A search asks Chroma for the k = limit + offset nearest records that meet the
// filter, then keeps the page from the offset: every filter goes with the query (the
// identifiers narrowed first to the stored ones, on which Chroma's query would fail),
// so no answer is filtered after it and asking for more gains nothing (Chroma's index
// examines its own number of candidates whatever k is). num_candidates serves the
// fuzzy retrieval only. A chunk's score is 1 / (1 + distance + 1e-05). Creating a chunk whose id is stored already replaces
// that record; updates re-read each batch and write it back whole.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/data_store/chroma/fulltext.hpp"

namespace tavlo_datastore::data_store::chroma {

// The key of an update item's embedding.
inline constexpr std::string_view EMBEDDING_KEY = "embedding";

class ChromaVectorCapability : public caps::BaseVectorCapability {
 public:
  // A new capability; capabilities are made only this way (see DataStoreCapability).
  static std::shared_ptr<ChromaVectorCapability> create(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                                        ChromaCapabilityArgs args);
  // The contract's create operations, which the factory above would hide.
  using caps::BaseVectorCapability::create;

  ChromaVectorCapability(ConstructionKey key, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                         ChromaCapabilityArgs args);

  // EQ, NE, GT, LT, GTE, LTE, IN, NIN; limit, offset, include_fields (which changes
  // nothing: chunks come back whole).
  const caps::QueryFeatureSupport& query_features() const override;

  const std::string& collection_name() const noexcept { return collection_name_; }
  const std::shared_ptr<ChromaClient>& client() const noexcept { return client_; }
  std::int64_t num_candidates() const noexcept { return num_candidates_; }

  // Gets or creates the collection again and keeps its (new) id. A failure is logged
  // and raised as DatastoreRuntimeError, the old id kept.
  tavlo_core::Task<void> ensure_index(caps::Kwargs kwargs = {}) override;

 protected:
  tavlo_core::Task<void> do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors,
                                               caps::Kwargs kwargs) override;
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                   caps::Filters filters, caps::Options options,
                                                                   caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_update(boost::json::object update_values, caps::Filters filters,
                                   caps::BatchSize batch_size, caps::Kwargs kwargs) override;
  // Ordering options are refused (DatastoreValueError); a limit or an offset selects
  // records in the collection's order.
  tavlo_core::Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options,
                                                 caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_clear(caps::Kwargs kwargs) override;

 private:
  std::shared_ptr<ChromaVectorCapability> self();

  friend struct VectorOperations;

  std::shared_ptr<tavlo_core::Logger> logger_;
  std::string collection_name_;
  std::shared_ptr<ChromaClient> client_;
  std::shared_ptr<ChromaCollection> collection_;
  std::int64_t num_candidates_;
  ChromaQueryTranslator query_translator_;
};

}  // namespace tavlo_datastore::data_store::chroma
