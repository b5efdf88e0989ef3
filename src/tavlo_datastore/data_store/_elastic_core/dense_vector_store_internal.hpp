#pragma once
// The dense-vector adapter of the older Elasticsearch vector store: one index on one
// client (the one given, never closed, or one of its own), documents {<text field>:
// content, <vector field>: [...], "metadata": {...}} under their ids, written through
// _bulk, deleted by id through _bulk, and found by kNN search.
//
// The first write into a missing index creates it (asked until the index is known to
// exist; one deleted later behind the adapter's back is not made again): the text
// field as text, the vector field as an indexed dense_vector of the first written
// vector's length with the strategy's similarity (cosine by default) in a
// full-precision HNSW graph (scores as exact as min_similarity needs), metadata texts
// as text with a keyword sub-field of METADATA_KEYWORD_IGNORE_ABOVE UTF-16 units, and
// two fields of cache entries fixed rather than guessed from the first value:
// "metadata.original_key" as such a text (a key that looks like a date would
// otherwise turn the field into a date and refuse every later key) and
// "metadata.cache_value" kept in the source only (any kind of value, never indexed).
// Writes and deletes refresh the index unless the caller passes "refresh".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/data_store/_elastic_core/client_factory.hpp"
#include "tavlo_datastore/data_store/_elastic_core/search.hpp"
#include "tavlo_datastore/utils/document.hpp"
#include "tavlo_inference/embeddings.hpp"

namespace tavlo_datastore::data_store::elastic_core {

class ElasticLikeCore;

struct ElasticsearchDenseVectorStoreArgs {
  std::string index_name{};
  // Embeds page contents and query texts; none: only vectors given by the caller.
  std::shared_ptr<tavlo_inference::Embeddings> embedding{};
  // A client of the Elasticsearch engine to use (never closed), or none to make one.
  std::shared_ptr<net::ElasticClient> client{};
  std::optional<std::string> es_url{};
  std::optional<std::string> es_cloud_id{};
  std::optional<std::string> es_user{};
  std::optional<std::string> es_api_key{};
  std::optional<std::string> es_password{};
  std::string vector_query_field{"vector"};
  std::string query_field{"text"};
  // The similarity of a new index's vector field (see similarity_of); none: cosine.
  std::optional<std::string> distance_strategy{};
  DenseVectorStrategy strategy{};
  // Settings of the client the adapter makes: "request_timeout" (seconds), and
  // "max_retries", "retry_on_status", "retry_on_timeout" (see
  // ClientArgs::connection_params); other keys are ignored.
  boost::json::object es_params{};
};

class ElasticsearchDenseVectorStore {
 public:
  // Makes the client when none is given (the factory's errors pass). Refuses an
  // unknown distance strategy (DatastoreValueError).
  explicit ElasticsearchDenseVectorStore(ElasticsearchDenseVectorStoreArgs args);
  ~ElasticsearchDenseVectorStore();
  ElasticsearchDenseVectorStore(const ElasticsearchDenseVectorStore&) = delete;
  ElasticsearchDenseVectorStore& operator=(const ElasticsearchDenseVectorStore&) = delete;

  const std::shared_ptr<net::ElasticClient>& client() const noexcept { return client_; }
  const std::string& index_name() const noexcept { return args_.index_name; }
  const std::string& query_field() const noexcept { return args_.query_field; }
  const std::string& vector_query_field() const noexcept { return args_.vector_query_field; }
  const std::optional<std::string>& distance_strategy() const noexcept { return args_.distance_strategy; }
  const DenseVectorStrategy& strategy() const noexcept { return args_.strategy; }
  const std::shared_ptr<tavlo_inference::Embeddings>& embedding() const noexcept { return args_.embedding; }
  // The similarity a new index's vector field gets.
  const std::string& similarity() const noexcept { return similarity_; }

  // Embeds the page contents (one embed_documents call) and writes one document each
  // under its id (a new UUID when it has none); answers the ids, in order. Without
  // embeddings: DatastoreValueError. The named arguments become parameters of the
  // bulk request ("body": TypeError). Items the engine rejects raise
  // DatastoreRuntimeError "Bulk indexing failed. First error reason: ...".
  tavlo_core::Task<std::vector<std::string>> add_documents(std::vector<utils::Document> documents,
                                                           core::capabilities::Kwargs kwargs = {});
  // Writes the (text, vector) pairs with their metadata (none: empty maps) under their
  // ids (none, or an empty id: new UUIDs); answers the ids. Metadata or ids of another
  // length than the pairs: DatastoreValueError.
  tavlo_core::Task<std::vector<std::string>> add_embeddings(
      std::vector<std::pair<std::string, tavlo_inference::Vector>> text_embeddings,
      std::optional<std::vector<boost::json::object>> metadatas = std::nullopt,
      std::optional<std::vector<std::string>> ids = std::nullopt, core::capabilities::Kwargs kwargs = {});
  // One bulk request of delete actions (nothing for no ids); the named arguments
  // become its parameters. Ids that name no document are fine.
  tavlo_core::Task<void> delete_ids(std::vector<std::string> ids, core::capabilities::Kwargs kwargs = {});

  // The raw hits of a kNN search (the body of knn_search_body, given to custom_query
  // when there is one): of `query` embedded by the embeddings, or of `query_vector`.
  tavlo_core::Task<boost::json::array> knn_hits(SimilaritySearchArgs args);

 private:
  tavlo_core::Task<void> ensure_index(std::int64_t dimension);
  // The embeddings, or DatastoreValueError naming `operation`.
  const std::shared_ptr<tavlo_inference::Embeddings>& embedder(std::string_view operation) const;

  ElasticsearchDenseVectorStoreArgs args_;
  std::string similarity_;
  std::shared_ptr<net::ElasticClient> client_;
  std::shared_ptr<ElasticLikeCore> core_;
  std::atomic<bool> index_known_{false};
};

}  // namespace tavlo_datastore::data_store::elastic_core
