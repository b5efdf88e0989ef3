#pragma once
// The options the Elasticsearch and OpenSearch stores read alike, each a struct with
// defaults and one binder from named options (the factory's constructor options, the
// named options of a registration) that takes the name the errors give the call. Every
// binder reads through KeywordArguments, so an unknown option or a value of the wrong
// kind is the call's tavlo_core::TypeError. Each store publishes them under its own
// names (ElasticsearchDataStoreArgs, OpenSearchFulltextOptions, ...).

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

namespace tavlo_datastore::data_store::elastic_core {

// Construction options of a store of the family.
struct ElasticLikeDataStoreArgs {
  std::string index_name{};
  // A ready client of the store's engine (never closed by the store), or none to build
  // one.
  std::shared_ptr<net::ElasticClient> client{};
  // The server URL; an https:// URL turns TLS on. On OpenSearch also the URL of the
  // vector capability's k-NN connection.
  std::optional<std::string> url{};
  // Refused by OpenSearch when the store builds its client (it connects by URL only).
  std::optional<std::string> cloud_id{};
  std::optional<std::string> api_key{};
  // Basic authentication, together.
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  // Seconds.
  double request_timeout = constants::DEFAULT_REQUEST_TIMEOUT;
  // Extra client settings (see elastic_core::ClientArgs); on OpenSearch also handed to
  // the vector capability's k-NN connection.
  std::optional<boost::json::object> connection_params{};

  // index_name (required), url, cloud_id, api_key, username, password (texts or null),
  // request_timeout (a number), connection_params (a map or null); errors name
  // `class_name`.__init__.
  static ElasticLikeDataStoreArgs from_kwargs(boost::json::object kwargs, std::string class_name);
};

// with_fulltext: "index_name" (empty or absent: the store's), "query_field" (default
// "text"), "default_batch_size".
struct ElasticLikeFulltextOptions {
  std::optional<std::string> index_name{};
  std::string query_field{"text"};
  core::capabilities::BatchSize default_batch_size{};
  // `function` ("ElasticsearchDataStore.with_fulltext") names the call in errors.
  static ElasticLikeFulltextOptions from_kwargs(std::string function, boost::json::object kwargs);
};

// with_hybrid: "default_batch_size" (the hybrid capability is always on the store's
// index).
struct ElasticLikeHybridOptions {
  core::capabilities::BatchSize default_batch_size{};
  static ElasticLikeHybridOptions from_kwargs(std::string function, boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::elastic_core
