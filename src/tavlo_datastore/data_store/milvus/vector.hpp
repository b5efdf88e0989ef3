#pragma once
// The vector capability of the Milvus store: chunks with one dense embedding as rows
// of one collection ("id", the content field, "metadata", the FLOAT_VECTOR field),
// found by similarity with an optional filter expression. The collection and its
// vector index are made on the first create that finds the collection missing (or by
// ensure_index), under a lock of the capability object.
//
// Scores: "L2" gives 1 / (1 + d + 1e-05), "IP" max(d, 0), and "COSINE" the cosine
// similarity Milvus reports (an identical vector scores 1, an orthogonal one 0); any
// other metric gives the value Milvus reports.
//
// Updates read the matching rows with their vectors and write them back whole,
// batch after batch; deletes and clears as in the fulltext capability.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/data_store/milvus/options.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace caps = core::capabilities;

// Default parameters per index type.
const boost::json::object& vector_index_params_map();

struct MilvusVectorArgs {
  std::string collection_name{};
  std::shared_ptr<MilvusClient> client{};
  std::string uri{};
  std::int64_t dimension = 0;
  std::string distance_metric = "L2";
  std::string vector_field = "dense_vector";
  std::int64_t id_max_length = DEFAULT_ID_MAX_LENGTH;
  std::int64_t content_max_length = DEFAULT_CONTENT_MAX_LENGTH;
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
  // The content field of the rows, searches and updates.
  std::string query_field = "content";
  // The index ensure_index makes when not told otherwise.
  std::string index_type = "IVF_FLAT";
  std::optional<boost::json::object> index_params{};
};

class MilvusVectorCapability : public caps::BaseVectorCapability {
 public:
  // No client call. Refuses a null invoker and a default batch size not above 0.
  static std::shared_ptr<MilvusVectorCapability> create(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                                        MilvusVectorArgs args);
  using caps::BaseVectorCapability::create;
  MilvusVectorCapability(ConstructionKey key, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                         MilvusVectorArgs args);

  // EQ, NE, GT, LT, GTE, LTE, IN, NIN, ARRAY_CONTAINS, TEXT_CONTAINS; limit, offset.
  const caps::QueryFeatureSupport& query_features() const override;

  // Makes sure the collection exists with the vector index, and loads it when this
  // call made the collection or the index. Options "index_type" and "index_params"
  // (default: the registration's); others are ignored.
  tavlo_core::Task<void> ensure_index(caps::Kwargs kwargs = {}) override;

  CollectionSchema create_vector_schema() const;
  // `index_params` when a non-empty map, else the type's defaults (none: empty).
  static boost::json::object get_index_params(const std::string& index_type,
                                              const std::optional<boost::json::object>& index_params);
  // {"metric_type": <the metric>}.
  boost::json::object get_default_search_params() const;
  double distance_to_similarity(double distance) const;

  const std::string& collection_name() const noexcept { return collection_name_; }
  std::int64_t dimension() const noexcept { return dimension_; }
  const std::string& distance_metric() const noexcept { return distance_metric_; }
  const std::string& vector_field() const noexcept { return vector_field_; }
  const std::string& query_field() const noexcept { return query_field_; }
  const std::shared_ptr<MilvusClient>& client() const noexcept { return client_; }

 protected:
  tavlo_core::Task<void> do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors,
                                               caps::Kwargs kwargs) override;
  // "search_params" among the options replaces the default search parameters.
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                   caps::Filters filters, caps::Options options,
                                                                   caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_update(boost::json::object update_values, caps::Filters filters,
                                   caps::BatchSize batch_size, caps::Kwargs kwargs) override;
  tavlo_core::Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options,
                                                 caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_clear(caps::Kwargs kwargs) override;

 private:
  tavlo_core::Task<bool> has_vector_index();
  std::vector<caps::Chunk> convert_search_results_to_chunks(const SearchResult& results) const;

  std::string collection_name_;
  std::shared_ptr<MilvusClient> client_;
  std::string uri_;
  std::int64_t dimension_;
  std::string distance_metric_;
  std::string vector_field_;
  std::int64_t id_max_length_;
  std::int64_t content_max_length_;
  std::string query_field_;
  std::string index_type_;
  std::optional<boost::json::object> index_params_;
  std::shared_ptr<tavlo_core::Logger> logger_;
  tavlo_core::AsyncMutex index_creation_lock_;
};

}  // namespace tavlo_datastore::data_store::milvus
