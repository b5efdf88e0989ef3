#pragma once
// The hybrid capability of the Milvus store: one collection with, beside "id", the
// analysed content field and "metadata", one BM25 sparse field per full-text
// component (filled by the server's BM25 function from the component's text field)
// and one dense field per vector component. A retrieval sends one search per
// component that takes part and lets the server fuse them with a weighted ranker
// (weights normalised to sum to 1); a single component is one plain search. Scores
// are what the server reports.
//
// Writes embed the plaintext contents (one invoker call per vector component and
// create call); updates that change the text embed it again (one call per vector
// component), read the matching rows and write them back whole. The collection is
// made on the first write that finds it missing (or by ensure_index), under a lock
// of the capability object; an existing collection is checked against the layout.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/hybrid_capability.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/data_store/milvus/options.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace caps = core::capabilities;

inline constexpr std::string_view DEFAULT_FULLTEXT_SUFFIX = "_sparse_vector";
inline constexpr std::string_view DEFAULT_INDEX_TYPE = "IVF_FLAT";
inline constexpr std::string_view DEFAULT_DISTANCE_METRIC = "IP";

struct MilvusHybridArgs {
  std::string collection_name{};
  std::shared_ptr<MilvusClient> client{};
  std::string uri{};
  std::vector<caps::SearchConfig> config{};
  std::string query_field = "content";
  std::string index_type = std::string(DEFAULT_INDEX_TYPE);
  std::optional<boost::json::object> index_params{};
  // Default parameters per index type (none or empty: IVF_FLAT {"nlist": 128}, HNSW
  // {"M": 16, "efConstruction": 100}).
  std::optional<boost::json::object> default_index_params_map{};
  std::string distance_metric = std::string(DEFAULT_DISTANCE_METRIC);
  std::int64_t id_max_length = DEFAULT_ID_MAX_LENGTH;
  std::int64_t content_max_length = DEFAULT_CONTENT_MAX_LENGTH;
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
};

// Dense vectors by chunk id, then by field.
using DenseVectorsById = std::map<std::string, std::map<std::string, tavlo_inference::Vector>>;

class MilvusHybridCapability : public caps::BaseHybridCapability {
 public:
  // No client call. Refuses an empty component list ("At least one SearchConfig is
  // required for hybrid capability. Provide the missing value and retry.") and a
  // default batch size not above 0.
  static std::shared_ptr<MilvusHybridCapability> create(MilvusHybridArgs args);
  MilvusHybridCapability(ConstructionKey key, MilvusHybridArgs args);

  // EQ, NE, GT, LT, GTE, LTE, IN, NIN, ANY, ARRAY_CONTAINS, TEXT_CONTAINS; limit, offset.
  const caps::QueryFeatureSupport& query_features() const override;

  std::vector<caps::SearchConfig> fulltext_configs() const;
  std::vector<caps::SearchConfig> vector_configs() const;

  // Creates the collection with the layout (probing missing dimensions first) and
  // loads it; an existing collection is checked against the layout and loaded (its
  // indexes, when another program may still be making them, waited for 10 s at most).
  tavlo_core::Task<void> ensure_index();

  // Embeds the plaintext contents once per vector component (before batching and
  // encryption), then stores the chunks batch by batch. A "dense_vectors" option is
  // refused: vectors of the caller's go through create_from_vector.
  tavlo_core::Task<void> create(std::vector<caps::Chunk> chunks, caps::CreateArgs args = {});
  using caps::BaseHybridCapability::create_from_vector;

  static std::string sparse_field_name(std::string_view fulltext_field) {
    return std::string(fulltext_field) + std::string(DEFAULT_FULLTEXT_SUFFIX);
  }
  // The schema and index parameters of a new collection (dimensions as recorded).
  CollectionSchema collection_schema() const;
  IndexParams collection_index_params() const;
  boost::json::object resolve_vector_index_params() const;
  // Weights divided by their sum; refuses a negative weight or a sum not above 0.
  static std::vector<double> normalize_hybrid_weights(const std::vector<double>& weights);
  // The recorded dimension of a dense field.
  std::optional<std::int64_t> vector_dimension(const std::string& field) const;

  const std::string& collection_name() const noexcept { return collection_name_; }
  const std::string& query_field() const noexcept { return query_field_; }
  const std::shared_ptr<MilvusClient>& client() const noexcept { return client_; }

 protected:
  // Through the contract's own create (a base reference), a batch embeds its own
  // plaintext contents.
  tavlo_core::Task<void> do_create(std::vector<caps::Chunk> chunks, caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_create_from_vector(std::vector<caps::Chunk> chunks,
                                               std::optional<caps::FieldChunkVectors> dense_vectors,
                                               caps::Kwargs kwargs) override;
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve(std::string query, caps::Filters filters,
                                                         caps::Options options, caps::Kwargs kwargs) override;
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve_by_vector(std::optional<std::string> query,
                                                                   std::optional<caps::FieldVectors> dense_vectors,
                                                                   caps::Filters filters, caps::Options options,
                                                                   caps::Kwargs kwargs) override;
  // New text (the update's "content", else its first full-text field) is embedded
  // for every vector component; full-text field text becomes "content" too.
  tavlo_core::Task<boost::json::object> prepare_update_values(boost::json::object update_values) override;
  tavlo_core::Task<void> do_update(boost::json::object update_values, caps::Filters filters,
                                   caps::BatchSize batch_size, caps::Kwargs kwargs) override;
  tavlo_core::Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options,
                                                 caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_clear(caps::Kwargs kwargs) override;

 private:
  tavlo_core::Task<void> create_batch(std::vector<caps::Chunk> chunks, std::shared_ptr<const DenseVectorsById> dense,
                                      caps::Kwargs kwargs);
  tavlo_core::Task<DenseVectorsById> get_chunk_embeddings(std::vector<caps::Chunk> chunks);
  tavlo_core::Task<void> ensure_vector_dimensions();
  // Refuses an existing collection without the fields the components need, or
  // without an index on each indexed field once it is plain that no other program is
  // still making them (`made_meanwhile`: this program saw the collection appear).
  tavlo_core::Task<void> validate_existing_collection(bool made_meanwhile);
  // False when the server says it made the collection more than a minute ago.
  tavlo_core::Task<bool> may_still_be_made();
  // The same check of the fields; answers the indexed fields that have no index yet.
  tavlo_core::Task<std::vector<std::string>> unindexed_fields_of_existing_collection();
  std::vector<Row> build_entities(const std::vector<caps::Chunk>& chunks, const DenseVectorsById& dense) const;
  std::vector<std::string> update_output_fields() const;
  // The names of every component field (kept out of metadata updates).
  std::vector<std::string> component_fields() const;
  void record_dimension(const std::string& field, std::int64_t dimension);

  std::string collection_name_;
  std::shared_ptr<MilvusClient> client_;
  std::string uri_;
  std::vector<caps::SearchConfig> config_;
  std::string query_field_;
  std::string index_type_;
  std::optional<boost::json::object> index_params_;
  boost::json::object default_index_params_map_;
  std::string distance_metric_;
  std::int64_t id_max_length_;
  std::int64_t content_max_length_;
  std::shared_ptr<tavlo_core::Logger> logger_;
  tavlo_core::AsyncMutex index_creation_lock_;
  mutable std::mutex dimensions_mutex_;
  std::map<std::string, std::int64_t> vector_dimensions_;
};

// What the embedding invoker answered for `expected_count` texts, as that many
// vectors: a list of vectors, or for one text also one flat vector. Other shapes raise
// DatastoreValueError with the messages of the hybrid capability.
std::vector<tavlo_inference::Vector> normalize_batch_embeddings(const boost::json::value& embeddings,
                                                                std::size_t expected_count);
tavlo_inference::Vector normalize_single_embedding(const boost::json::value& embedding);

}  // namespace tavlo_datastore::data_store::milvus
