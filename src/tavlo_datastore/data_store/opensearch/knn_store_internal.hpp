#pragma once
// The k-NN connection of the OpenSearch vector capability: a client of its own to the
// server (made from a URL and connection settings, never the store's client), which
// writes chunk documents by bulk requests and finds the nearest ones with a "knn"
// query. Owned by one capability; close() (or its end) closes the connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::net {
class ElasticClient;
}  // namespace tavlo_datastore::net

namespace tavlo_datastore::data_store::opensearch {

// The "properties" of the default k-NN mapping: the content as text, the vector as a
// knn_vector of `dimension` in an HNSW graph of `space_type` on `engine`, the metadata
// as an object.
boost::json::object default_knn_properties(const std::string& query_field, const std::string& vector_field,
                                           std::int64_t dimension, const std::string& space_type,
                                           const std::string& engine);

struct KnnVectorStoreArgs {
  std::string opensearch_url{};
  std::string index_name{};
  std::string vector_field{"vector"};
  std::string text_field{"text"};
  std::string space_type{"l2"};
  std::string engine{"lucene"};
  // Further connection settings (see elastic_core::ClientArgs::connection_params); a
  // setting named like one of the fields above is refused (tavlo_core::TypeError).
  boost::json::object connection_settings{};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
};

// One stored chunk as a search finds it.
struct KnnDocument {
  std::string id;  // the document id
  std::string text;
  boost::json::object metadata;
};

class KnnVectorStore {
 public:
  explicit KnnVectorStore(KnnVectorStoreArgs args);
  ~KnnVectorStore();
  KnnVectorStore(const KnnVectorStore&) = delete;
  KnnVectorStore& operator=(const KnnVectorStore&) = delete;

  // Writes one document per (text, vector) under its id, with its metadata; the named
  // arguments become request parameters ("refresh", ...; "body": TypeError), "refresh"
  // "true" unless they give it, so that a search right after sees the write. A missing
  // index is created first with the default k-NN mapping of the vectors' length (asked
  // until the index is known to exist; one deleted later behind this connection's back
  // is not made again). Items
  // the engine rejects raise DatastoreRuntimeError "Bulk indexing failed. First error
  // reason: ...".
  tavlo_core::Task<void> add_embeddings(std::vector<std::pair<std::string, tavlo_inference::Vector>> text_embeddings,
                                        std::vector<boost::json::object> metadatas, std::vector<std::string> ids,
                                        core::capabilities::Kwargs kwargs);
  // At most k (document, score) pairs, best first: a knn query for `fetch_k` candidates
  // (at least k) with the filter, when given, inside the clause; the answer cut to k.
  tavlo_core::Task<std::vector<std::pair<KnnDocument, double>>> similarity_search_with_score_by_vector(
      tavlo_inference::Vector embedding, std::int64_t k, std::int64_t fetch_k,
      std::optional<boost::json::object> filter);
  // The search body of similarity_search_with_score_by_vector (for tests and the
  // benchmark's raw request).
  boost::json::object search_body(const tavlo_inference::Vector& embedding, std::int64_t k, std::int64_t fetch_k,
                                  const std::optional<boost::json::object>& filter) const;

  tavlo_core::Task<void> close();
  const std::shared_ptr<net::ElasticClient>& client() const noexcept { return client_; }
  const KnnVectorStoreArgs& args() const noexcept { return args_; }

 private:
  tavlo_core::Task<void> create_index_if_missing(std::int64_t dimension);

  KnnVectorStoreArgs args_;
  std::shared_ptr<net::ElasticClient> client_;
  std::atomic<bool> index_known_{false};
};

}  // namespace tavlo_datastore::data_store::opensearch
