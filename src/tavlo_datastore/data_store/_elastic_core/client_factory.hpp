#pragma once
// The one place where a store of the Elasticsearch family gets its client: a client
// the caller supplied (checked to be one of the engine) or a new one built from a URL
// or an Elastic Cloud id, credentials, a request time-out and connection parameters.
// Building makes no request.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/enum.hpp"
#include "tavlo_datastore/data_store/_elastic_core/search_request.hpp"

namespace tavlo_datastore::data_store::elastic_core {

enum class EngineType { ELASTICSEARCH, OPENSEARCH };
TAVLO_ENUM_TEXT(EngineType)

struct ClientArgs {
  std::shared_ptr<net::ElasticClient> client{};
  std::optional<std::string> url{};
  std::optional<std::string> cloud_id{};
  std::optional<std::string> api_key{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  // Seconds.
  double request_timeout = constants::DEFAULT_REQUEST_TIMEOUT;
  // Extra client settings, merged over the derived ones. Known: "verify_certs" (only
  // true: certificates and host names are always checked), "ssl_show_warn",
  // "ca_certs", "use_ssl" (OpenSearch; on Elasticsearch only with an https URL),
  // "headers", "max_connections" (alias "connections_per_node"), "http_auth",
  // "basic_auth", and the retries of net::ElasticClient: "max_retries" (a non-negative
  // int, default 3), "retry_on_status" (a list of int; default Elasticsearch 429, 502,
  // 503, 504, OpenSearch 502, 503, 504), "retry_on_timeout" (bool, default false).
  // "hosts", "request_timeout" (and "cloud_id" on Elasticsearch) collide with the
  // arguments; any other name is refused.
  std::optional<boost::json::object> connection_params{};
};

// The client type name of an engine ("ElasticsearchClient", "OpenSearchClient").
std::string_view client_type_name(EngineType engine);

// The supplied client (unchanged) or a new one. Raises the errors of client
// construction: DatastoreTypeError for a client of the other engine,
// DatastoreValueError for missing or unsupported settings, tavlo_core::TypeError for a
// colliding or unknown connection parameter.
std::shared_ptr<net::ElasticClient> create_client(EngineType engine, ClientArgs args);
// The same with the engine as its text ("elasticsearch", "opensearch").
std::shared_ptr<net::ElasticClient> create_client(std::string_view engine, ClientArgs args);

// The engine a client was built for.
EngineType client_engine(const net::ElasticClient& client);

}  // namespace tavlo_datastore::data_store::elastic_core

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::data_store::elastic_core::EngineType> {
  using E = tavlo_datastore::data_store::elastic_core::EngineType;
  static constexpr std::string_view name = "EngineType";
  static constexpr std::array<std::pair<E, std::string_view>, 2> items{
      {{E::ELASTICSEARCH, "elasticsearch"}, {E::OPENSEARCH, "opensearch"}}};
  static constexpr std::array<std::string_view, 2> member_names{"ELASTICSEARCH", "OPENSEARCH"};
};
