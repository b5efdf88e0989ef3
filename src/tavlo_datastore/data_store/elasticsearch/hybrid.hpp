#pragma once
// The hybrid capability of the Elasticsearch store: one search in which every
// configured component is an optional clause of one bool query, a "match" clause per
// FULLTEXT component and a "knn" clause per VECTOR component, each boosted by its
// weight; the engine adds up the boosted scores. Documents hold the chunk's text under
// "text" and under every FULLTEXT field, one vector per VECTOR field and the metadata.
//
// A create embeds each batch's plaintext with every VECTOR component's invoker.
// An update that carries new text (under "content", "text" or a FULLTEXT field)
// re-embeds every VECTOR field from its plaintext and stores the text encrypted like
// "content", however the capability is reached.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/core/capabilities/hybrid_capability.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

namespace caps = core::capabilities;
using elastic_core::ElasticLikeCore;
using tavlo_core::Task;

// Candidates per knn clause: this many times the result window, at least 1, at most
// elastic_core::MAX_NUM_CANDIDATES.
inline constexpr std::int64_t KNN_NUM_CANDIDATES_MULTIPLIER = 10;

struct ElasticsearchHybridArgs {
  std::string index_name{};
  std::shared_ptr<net::ElasticClient> client{};
  std::vector<caps::SearchConfig> config{};
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
};

class ElasticsearchHybridCapability : public caps::BaseHybridCapability, public ElasticLikeCore {
 public:
  // Refuses an empty configuration (DatastoreValueError).
  static std::shared_ptr<ElasticsearchHybridCapability> create(ElasticsearchHybridArgs args);
  ElasticsearchHybridCapability(ConstructionKey key, ElasticsearchHybridArgs args);
  using caps::BaseHybridCapability::create;
  using caps::BaseHybridCapability::create_from_vector;

  const caps::QueryFeatureSupport& query_features() const override;

  std::vector<caps::SearchConfig> fulltext_configs() const;
  std::vector<caps::SearchConfig> vector_configs() const;


  // The request parts (for tests of the request shape). `window` is offset + limit,
  // `filter` the translated filter (none when it constrains nothing).
  virtual std::vector<boost::json::object> build_fulltext_should_clauses(const std::string& query) const;
  virtual std::vector<boost::json::object> build_vector_should_clauses(
      const caps::FieldVectors& dense_vectors, std::int64_t window,
      const std::optional<boost::json::object>& filter) const;

 protected:
  // For an engine's subclass: its own translator and logger name.
  ElasticsearchHybridCapability(ConstructionKey key, ElasticsearchHybridArgs args,
                                std::shared_ptr<const elastic_core::ElasticLikeQueryTranslator> translator,
                                std::string logger_name);

  // Runs the one search of the clauses under the filters and options.
  virtual Task<std::vector<caps::Chunk>> run_hybrid_search(std::vector<boost::json::object> should_clauses,
                                                           caps::NormalizedFilters filters, caps::Options options);
  // Creates the index when it does not exist, declaring each VECTOR field of
  // `dimensions` (field -> length of the first vector written).
  virtual Task<void> create_index_for_vectors(boost::json::object dimensions);

  // Embeds the batch's plaintext (one invoker call per VECTOR component), then writes it.
  Task<void> do_create(std::vector<caps::Chunk> chunks, caps::Kwargs kwargs) override;
  Task<void> do_create_from_vector(std::vector<caps::Chunk> chunks, std::optional<caps::FieldChunkVectors> dense_vectors,
                                   caps::Kwargs kwargs) override;
  Task<std::vector<caps::Chunk>> do_retrieve(std::string query, caps::Filters filters, caps::Options options,
                                             caps::Kwargs kwargs) override;
  Task<std::vector<caps::Chunk>> do_retrieve_by_vector(std::optional<std::string> query,
                                                       std::optional<caps::FieldVectors> dense_vectors,
                                                       caps::Filters filters, caps::Options options,
                                                       caps::Kwargs kwargs) override;
  // After the template's encryption: the source text ("content", else "text", else
  // the first FULLTEXT field holding text; "content" decrypted) embedded into every
  // VECTOR field, and the key holding the text moved to "content" (encrypted like it).
  Task<boost::json::object> prepare_update_values(boost::json::object update_values) override;
  Task<void> do_update(boost::json::object update_values, caps::Filters filters, caps::BatchSize batch_size,
                       caps::Kwargs kwargs) override;
  Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options, caps::Kwargs kwargs) override;
  Task<void> do_clear(caps::Kwargs kwargs) override;

 private:
  // Writes one batch: documents in chunk order with the vectors given per field.
  Task<void> write_batch(std::vector<caps::Chunk> chunks, boost::json::object vectors_by_id, caps::Kwargs kwargs);

  std::vector<caps::SearchConfig> config_;
  std::shared_ptr<tavlo_core::Logger> logger_;
};

}  // namespace tavlo_datastore::data_store::elasticsearch
