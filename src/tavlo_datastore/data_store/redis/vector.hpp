#pragma once
// RedisVectorCapability: chunks as hashes at "<index>::<id>" carrying their embedding
// (packed float32) under a search index with a FLAT COSINE vector field of the
// embedding's dimension, found by K-nearest-neighbour queries, filtered or not.
//
// The index is ensured once per capability, under an AsyncMutex: found (it must have a
// FLOAT32 COSINE vector field "vector" of the embedding's dimension, else
// DatastoreRuntimeError; its filterable fields are read back) or created (schema "id"
// TAG, "content" TEXT, "vector" VECTOR FLAT FLOAT32 COSINE, then the filterable
// fields). The dimension is probed once, embedding "test", under a second AsyncMutex.
// An index the server lost is made again as for the fulltext capability (fulltext.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/data_store/redis/fulltext.hpp"
#include "tavlo_datastore/data_store/redis/query_translator.hpp"

namespace tavlo_datastore::data_store::redis {

class RedisVectorCapability : public core::capabilities::BaseVectorCapability {
 public:
  static std::shared_ptr<RedisVectorCapability> create(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                                       RedisCapabilityArgs args);
  // The contract's create operations, which the factory above would hide.
  using core::capabilities::BaseVectorCapability::create;
  RedisVectorCapability(ConstructionKey key, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                        RedisCapabilityArgs args);

  // EQ, NE, GT, LT, GTE, LTE, IN, NIN, TEXT_CONTAINS; LIMIT, OFFSET, ORDER_BY, ORDER,
  // ORDER_DESC (retrieval applies limit and offset, no limit or 0 being the default 10;
  // deletes apply the sort keys too).
  const core::filters::QueryFeatureSupport& query_features() const override;

  const std::string& index_name() const noexcept { return index_name_; }
  const std::shared_ptr<net::RedisClient>& client() const noexcept { return client_; }
  FieldDescriptions filterable_fields() const;
  const RedisQueryTranslator& query_translator() const noexcept { return translator_; }

  // Makes sure the index exists; "filterable_fields" (a list of {"name", "type"} maps)
  // are the fields of a new index. Logs "Index '<index>' is available."; any failure
  // becomes DatastoreRuntimeError "Failed to ensure Redis vector index '<index>'. ..."
  // with the failure as its cause. Other named options are ignored.
  Task<void> ensure_index(core::capabilities::Kwargs kwargs = {}) override;

  // The dimension of the invoker's vectors: probed once (embedding "test").
  Task<std::int64_t> get_vector_dimensions();

  // Makes sure the index exists and gives its filterable fields; `inferred` are the
  // fields of a new index (a first create's chunks decide them when given).
  Task<FieldDescriptions> ensure_index_exists(std::optional<FieldDescriptions> inferred = std::nullopt,
                                              std::vector<Chunk> chunks = {});

 protected:
  Task<void> do_create_from_vector(std::vector<core::capabilities::ChunkVector> chunk_vectors,
                                   core::capabilities::Kwargs kwargs) override;
  Task<std::vector<Chunk>> do_retrieve_by_vector(tavlo_inference::Vector vector, core::capabilities::Filters filters,
                                                 core::capabilities::Options options,
                                                 core::capabilities::Kwargs kwargs) override;
  Task<void> do_update(boost::json::object update_values, core::capabilities::Filters filters,
                       core::capabilities::BatchSize batch_size, core::capabilities::Kwargs kwargs) override;
  Task<boost::json::value> do_delete(core::capabilities::Filters filters, core::capabilities::Options options,
                                     core::capabilities::Kwargs kwargs) override;
  Task<void> do_clear(core::capabilities::Kwargs kwargs) override;

 private:
  std::shared_ptr<RedisVectorCapability> self() {
    return std::static_pointer_cast<RedisVectorCapability>(shared_from_this());
  }
  // ensure_index_exists() for the operations that make the index again when the
  // server lost it.
  std::function<Task<FieldDescriptions>()> ensurer();
  // The logged walk of the filters, made when the index's fields are known.
  std::function<QueryWalk()> walker(core::capabilities::NormalizedFilters filters) const;
  // Refuses vectors whose length is not the index's dimension.
  void check_dimension(const std::string& id, std::size_t size) const;

  std::string index_name_;
  std::shared_ptr<net::RedisClient> client_;
  std::shared_ptr<tavlo_core::Logger> logger_;
  std::shared_ptr<IndexState> index_;
  tavlo_core::AsyncMutex dimension_mutex_;
  mutable std::mutex dimension_state_mutex_;
  std::optional<std::int64_t> vector_dim_;
  RedisQueryTranslator translator_;
};

}  // namespace tavlo_datastore::data_store::redis
