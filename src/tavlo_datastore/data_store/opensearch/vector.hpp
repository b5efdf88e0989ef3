#pragma once
// The vector capability of the OpenSearch store: chunks with their embeddings in an
// index with k-NN search enabled ({<query field>: content, <vector field>: [...],
// "metadata": {...}}, the chunk id as the document id), found by approximate
// k-nearest-neighbour search.
//
// Two connections serve it: the store's client (index existence and creation, update,
// delete, clear) and a k-NN connection of its own, made from the store's URL (or the
// first host of the store's client) and the client's credentials and TLS settings.
// The k-NN connection writes chunks by bulk requests and searches with a "knn" query
// whose filter sits inside the clause, so the engine searches only the documents the
// filter admits. It belongs to the capability: close() or the capability's end closes
// it. Every request is awaited; none blocks a thread.
//
//   auto vector = store->vector();                        // an OpenSearchVectorCapability
//   co_await vector->ensure_index({{"dimension", 384}});  // the default k-NN mapping
//   co_await vector->create(chunks);
//   auto nearest = co_await vector->retrieve("solar power", {.options = QueryOptions({.limit = 5})});
//
// Scores are the engine's: for the space "cosinesimil", (1 + cos) / 2; for "l2",
// 1 / (1 + d^2). Writes ask for a refresh unless the caller passes "refresh" (as the
// fulltext writes do): a chunk written is found by the next search. A search of an
// index that does not exist yet finds nothing.
// Only the "lucene" engine runs without the engine's native libraries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/data_store/opensearch/options.hpp"

namespace tavlo_datastore::data_store::opensearch {

namespace caps = core::capabilities;
using elastic_core::ElasticLikeCore;
using tavlo_core::Task;

class KnnVectorStore;

struct OpenSearchVectorArgs {
  std::string index_name{};
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker{};
  // The store's client (an OpenSearch client).
  std::shared_ptr<net::ElasticClient> client{};
  // The URL of the k-NN connection; none: derived from the client's first host.
  std::optional<std::string> opensearch_url{};
  std::string query_field{"text"};
  std::string vector_query_field{"vector"};
  // Accepted and unused.
  std::optional<boost::json::value> retrieval_strategy{};
  // The k-NN space type ("l2", "cosinesimil", "innerproduct", ...); none or empty: "l2".
  std::optional<std::string> distance_strategy{};
  OpenSearchVectorEngine engine = OpenSearchVectorEngine::LUCENE;
  // Settings of the k-NN connection, over those derived from the client (see
  // build_connection_params).
  std::optional<boost::json::object> connection_params{};
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
};

class OpenSearchVectorCapability : public caps::BaseVectorCapability, public ElasticLikeCore {
 public:
  // Builds the k-NN connection (no request is sent). Raises DatastoreValueError when no
  // URL is given and the client has no host, tavlo_core::TypeError when a connection
  // setting repeats one of the k-NN search's own settings or is unknown.
  static std::shared_ptr<OpenSearchVectorCapability> create(OpenSearchVectorArgs args);
  using caps::BaseVectorCapability::create;
  OpenSearchVectorCapability(ConstructionKey key, OpenSearchVectorArgs args);
  ~OpenSearchVectorCapability() override;

  // Every filter operator; limit and offset.
  const caps::QueryFeatureSupport& query_features() const override;

  const std::string& query_field() const noexcept { return query_field_; }
  const std::string& vector_query_field() const noexcept { return vector_query_field_; }
  // The space type: the distance strategy given, else "l2".
  const std::string& distance_strategy() const noexcept { return distance_strategy_; }
  OpenSearchVectorEngine engine() const noexcept { return engine_; }
  // The URL and settings the k-NN connection was made with (settings hold credentials:
  // never log them).
  const std::string& knn_url() const noexcept { return knn_url_; }
  const boost::json::object& knn_connection_settings() const noexcept { return knn_settings_; }

  // Creates the index unless it exists (then it logs and changes nothing). Named
  // arguments: "mapping" (a complete "mappings" object, used unchanged; the default one
  // also gives metadata texts a keyword sub-field of METADATA_KEYWORD_IGNORE_ABOVE
  // characters), "index_settings"
  // (its "index"."knn" defaults to true), "dimension" (else one embedding of "test"),
  // "distance_strategy" (the space type of the default mapping; else the capability's).
  // An index another program made between the look and the create (the engine
  // answers resource_already_exists_exception) is taken as found, as if it had been
  // there. A failed probe embedding: DatastoreValueError; any other failed creation:
  // DatastoreRuntimeError "Failed to create OpenSearch index '<name>'. ...".
  Task<void> ensure_index(caps::Kwargs kwargs = {}) override;

  // Deletes the documents with these ids (one delete by query, no refresh unless the
  // named arguments ask for one).
  Task<void> delete_by_id(std::vector<std::string> ids, caps::Kwargs kwargs = {});
  Task<void> delete_by_id(std::string id, caps::Kwargs kwargs = {});

  // Closes the k-NN connection (later k-NN requests fail with a ConnectionError). The
  // store's client is the store's.
  Task<void> close();

  // The URL of the k-NN connection: `opensearch_url` unchanged when given; else
  // "<scheme>://<host>:<port>" of the client's first host (https when the client's TLS
  // flag or the host's is set; port 9200 when the host names none). DatastoreValueError
  // when the client has no host.
  static std::string build_opensearch_url(const net::ElasticClient& client,
                                          const std::optional<std::string>& opensearch_url);
  // The settings of the k-NN connection: the client's basic authentication ("http_auth"),
  // "verify_certs", "ssl_show_warn" and "use_ssl" true for an "https://" URL, the
  // client's retry settings ("max_retries", "retry_on_status", "retry_on_timeout") where
  // its settings hold them, then `user_params` over them.
  static boost::json::object build_connection_params(const net::ElasticClient& client, const std::string& url,
                                                     const std::optional<boost::json::object>& user_params);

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
  std::string query_field_;
  std::string vector_query_field_;
  std::string distance_strategy_;
  OpenSearchVectorEngine engine_;
  std::shared_ptr<tavlo_core::Logger> logger_;
  std::string knn_url_;
  boost::json::object knn_settings_;
  std::shared_ptr<KnnVectorStore> vector_store_;
};

}  // namespace tavlo_datastore::data_store::opensearch
