#pragma once
// The options of the Elasticsearch store, each a struct with defaults and one binder
// from named options (the factory's constructor options, the named options of a
// registration). Every binder reads through KeywordArguments, so an unknown option or
// a value of the wrong kind is the call's tavlo_core::TypeError.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"

namespace tavlo_datastore::net {
class ElasticClient;
}  // namespace tavlo_datastore::net

namespace tavlo_datastore::data_store::elasticsearch {

// Construction options of ElasticsearchDataStore.
struct ElasticsearchDataStoreArgs {
  std::string index_name{};
  // A ready client (never closed by the store), or none to build one.
  std::shared_ptr<net::ElasticClient> client{};
  std::optional<std::string> url{};
  std::optional<std::string> cloud_id{};
  std::optional<std::string> api_key{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  // Seconds.
  double request_timeout = constants::DEFAULT_REQUEST_TIMEOUT;
  // Extra client settings (see elastic_core::ClientArgs).
  std::optional<boost::json::object> connection_params{};

  // index_name (required), url, cloud_id, api_key, username, password (texts or null),
  // request_timeout (a number), connection_params (a map or null); errors name
  // ElasticsearchDataStore.__init__.
  static ElasticsearchDataStoreArgs from_kwargs(boost::json::object kwargs);
};

// The retrieval strategy of the dense-vector search. Hybrid mode gives no scores, so
// searches refuse it.
struct DenseVectorStrategy {
  bool hybrid = false;
};

// with_fulltext: "index_name" (empty or absent: the store's), "query_field" (default
// "text"), "default_batch_size".
struct ElasticsearchFulltextOptions {
  std::optional<std::string> index_name{};
  std::string query_field{"text"};
  core::capabilities::BatchSize default_batch_size{};
  static ElasticsearchFulltextOptions from_kwargs(boost::json::object kwargs);
};

// with_vector: the fulltext options plus "vector_query_field" (default "vector"),
// "retrieval_strategy" (null, or {"hybrid": bool}; another value is refused with
// DatastoreTypeError) and "distance_strategy".
struct ElasticsearchVectorOptions {
  std::optional<std::string> index_name{};
  std::string query_field{"text"};
  std::string vector_query_field{"vector"};
  std::optional<DenseVectorStrategy> retrieval_strategy{};
  std::optional<std::string> distance_strategy{};
  core::capabilities::BatchSize default_batch_size{};
  static ElasticsearchVectorOptions from_kwargs(boost::json::object kwargs);
};

// with_hybrid: "default_batch_size" (the hybrid capability is always on the store's
// index).
struct ElasticsearchHybridOptions {
  core::capabilities::BatchSize default_batch_size{};
  static ElasticsearchHybridOptions from_kwargs(boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::elasticsearch
