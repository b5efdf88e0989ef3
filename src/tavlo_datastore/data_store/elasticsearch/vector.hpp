#pragma once
// The vector capability of the Elasticsearch store: chunks as documents with a
// dense-vector field ({<query field>: content, <vector field>: [...], "metadata":
// {...}}, the chunk id as the document id), found by approximate k-nearest-neighbour
// search (the top-level "knn" section with the filter inside it).
//
// The index gets its mapping on the first write when it does not exist yet (the
// vector field as an indexed dense_vector of the written vectors' length), or from
// ensure_index; either default mapping gives metadata texts a keyword sub-field of
// METADATA_KEYWORD_IGNORE_ABOVE characters. Scores are Elasticsearch's: for cosine
// similarity c, (1 + c) / 2, from the engine's default index (8-bit quantised vectors
// on Elasticsearch 8.14 and later).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/data_store/elasticsearch/options.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

namespace caps = core::capabilities;
using elastic_core::ElasticLikeCore;
using tavlo_core::Task;

// The similarity of the vector field for a distance strategy name.
using elastic_core::similarity_of;

struct ElasticsearchVectorArgs {
  std::string index_name{};
  std::shared_ptr<net::ElasticClient> client{};
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker{};
  std::string query_field{"text"};
  std::string vector_query_field{"vector"};
  std::optional<DenseVectorStrategy> retrieval_strategy{};
  std::optional<std::string> distance_strategy{};
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
};

class ElasticsearchVectorCapability : public caps::BaseVectorCapability, public ElasticLikeCore {
 public:
  static std::shared_ptr<ElasticsearchVectorCapability> create(ElasticsearchVectorArgs args);
  using caps::BaseVectorCapability::create;
  ElasticsearchVectorCapability(ConstructionKey key, ElasticsearchVectorArgs args);

  // Every filter operator; limit and offset.
  const caps::QueryFeatureSupport& query_features() const override;

  const std::string& query_field() const noexcept { return query_field_; }
  const std::string& vector_query_field() const noexcept { return vector_query_field_; }
  const DenseVectorStrategy& retrieval_strategy() const noexcept { return strategy_; }

  // Creates the index when missing (an existing one is logged and left as it is).
  // Named arguments: "mapping" (a complete mapping, used unchanged), "index_settings",
  // "dimension" (else one probe embedding of "test"), "distance_strategy" (else the
  // capability's, else cosine). An index another program made between the look and
  // the create (the engine answers resource_already_exists_exception) is taken as
  // found, as if it had been there; any other failed creation: DatastoreRuntimeError
  // "Failed to create Elasticsearch index '<name>'. ...".
  Task<void> ensure_index(caps::Kwargs kwargs = {}) override;

  Task<void> delete_by_id(std::vector<std::string> ids, caps::Kwargs kwargs = {});
  Task<void> delete_by_id(std::string id, caps::Kwargs kwargs = {});

  // The kNN search of a vector: (chunk, score) per hit, best first. `k` hits from
  // `num_candidates` candidates, the filter inside the kNN section.
  Task<std::vector<caps::Chunk>> similarity_search(tavlo_inference::Vector vector, std::int64_t k,
                                                   std::int64_t num_candidates,
                                                   std::optional<boost::json::object> filter);

 protected:
  Task<void> do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors, caps::Kwargs kwargs) override;
  Task<std::vector<caps::Chunk>> do_retrieve_by_vector(tavlo_inference::Vector vector, caps::Filters filters,
                                                       caps::Options options, caps::Kwargs kwargs) override;
  // Content given under the query field's name or "text" becomes "content" (encrypted
  // like it) before the template embeds it, so the stored text and vector agree.
  Task<boost::json::object> prepare_update_values(boost::json::object update_values) override;
  Task<void> do_update(boost::json::object update_values, caps::Filters filters, caps::BatchSize batch_size,
                       caps::Kwargs kwargs) override;
  Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options, caps::Kwargs kwargs) override;
  Task<void> do_clear(caps::Kwargs kwargs) override;

 private:
  // The default mapping of the index for vectors of `dimension` numbers.
  boost::json::object default_properties(std::int64_t dimension, const std::string& similarity) const;

  std::string query_field_;
  std::string vector_query_field_;
  DenseVectorStrategy strategy_;
  std::optional<std::string> distance_strategy_;
  std::shared_ptr<tavlo_core::Logger> logger_;
};

}  // namespace tavlo_datastore::data_store::elasticsearch
