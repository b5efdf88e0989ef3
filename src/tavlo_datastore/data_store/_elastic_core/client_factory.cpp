/*
 * Returns the network client of an Elasticsearch-family store. The text overload parses the engine
 * name and hands over to the enum overload. That overload returns a supplied client once its
 * engine matches. Otherwise it checks the URL, cloud id, credentials and time-out, and fills
 * ElasticClientOptions. For OpenSearch it also derives a settings object. It then walks
 * connection_params: each known name is checked for its JSON kind and written to the options,
 * while a colliding or unknown name throws. Only after every check passes is a new ElasticClient
 * made.
 */
#include "tavlo_datastore/data_store/_elastic_core/client_factory.hpp"

#include "tavlo_datastore/net/elastic_client_internal.hpp"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::elastic_core {

namespace json = boost::json;

namespace {

// An empty string counts as not given, so url "" with no cloud_id is refused just like a missing
// url.
bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

// Truthiness in the Python manner: false, null, "", 0 and 0.0 are false. Arrays and objects, even
// empty ones, fall through to true, and so does a non-empty string such as "no".
bool truthy(const json::value& v) {
  if (v.is_bool()) return v.get_bool();
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_string().empty();
  if (v.is_int64()) return v.get_int64() != 0;
  if (v.is_uint64()) return v.get_uint64() != 0;
  if (v.is_double()) return v.get_double() != 0;
  return true;
}

// Builds the message "<Type>.__init__() argument '<name>' must be <expected>". It never returns,
// so callers need no else after it.
[[noreturn]] void refuse_kind(std::string_view type_name, std::string_view name, std::string_view expected) {
  throw tavlo_core::TypeError(std::string(type_name) + ".__init__() argument '" + std::string(name) + "' must be " +
                              std::string(expected));
}

}  // namespace

// Every engine other than ELASTICSEARCH maps to "OpenSearchClient".
std::string_view client_type_name(EngineType engine) {
  return engine == EngineType::ELASTICSEARCH ? "ElasticsearchClient" : "OpenSearchClient";
}

// Only the engine text "opensearch" gives OPENSEARCH; any other text, empty included, counts as
// Elasticsearch.
EngineType client_engine(const net::ElasticClient& client) {
  return client.engine() == "opensearch" ? EngineType::OPENSEARCH : EngineType::ELASTICSEARCH;
}

std::shared_ptr<net::ElasticClient> create_client(std::string_view engine, ClientArgs args) {
  // A text with no EngineType entry yields no value and is refused below.
  std::optional<EngineType> type = internal::try_parse_enum<EngineType>(engine);
  if (!type) {
    throw DatastoreValueError("Unsupported engine type: " + std::string(engine) +
                              ". Use 'elasticsearch' or 'opensearch' and retry.");
  }
  return create_client(*type, std::move(args));
}

std::shared_ptr<net::ElasticClient> create_client(EngineType engine, ClientArgs args) {
  const std::string engine_name(to_string(engine));
  const std::string_view type_name = client_type_name(engine);
  // A supplied client short-circuits everything else: url, credentials, time-out and
  // connection_params are neither checked nor applied.
  if (args.client) {
    if (client_engine(*args.client) != engine) {
      throw DatastoreTypeError("`client` must be an instance of " + std::string(type_name) +
                               ". Pass a value of the supported type and retry.");
    }
    return args.client;
  }
  const bool opensearch = engine == EngineType::OPENSEARCH;
  // The OpenSearch refusals run before the url check, so a lone cloud_id on OpenSearch gets this
  // message rather than the missing-url one.
  if (opensearch && given(args.cloud_id)) {
    throw DatastoreValueError("cloud_id parameter is not supported by OpenSearch client. Use hosts parameter instead.");
  }
  if (opensearch && given(args.api_key)) {
    throw DatastoreValueError(
        "api_key parameter is not supported by OpenSearch client. Use http_auth parameter instead.");
  }
  // Either value suffices. On OpenSearch cloud_id is already refused, so there a url is in effect
  // required.
  if (!given(args.url) && !given(args.cloud_id)) {
    throw DatastoreValueError("Please provide either `url` or `cloud_id` when `client` is not supplied.");
  }
  // isfinite is needed because NaN <= 0 is false; without it NaN would pass. Infinity, zero and
  // negatives are refused as well.
  if (!std::isfinite(args.request_timeout) || args.request_timeout <= 0) {
    throw DatastoreValueError("request_timeout must be a positive number of seconds. Correct the value and retry.");
  }

  net::ElasticClientOptions options;
  options.engine = engine_name;
  if (given(args.url)) options.hosts.push_back(*args.url);
  if (!opensearch && given(args.cloud_id)) options.cloud_id = args.cloud_id;
  // Seconds become milliseconds by truncation, for example 2.5 gives 2500 ms and 1.2345 gives 1234
  // ms.
  options.request_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(args.request_timeout * 1000.0));
  // An api_key wins over a username and password. Basic auth needs both of them, and only one of
  // the two just logs a warning and leaves no authentication.
  if (given(args.api_key)) {
    options.api_key = args.api_key;
  } else if (given(args.username) && given(args.password)) {
    options.basic_auth = std::make_pair(*args.username, *args.password);
  } else if (given(args.username) || given(args.password)) {
    tavlo_core::LoggerManager().get_logger("tavlo_datastore.data_store._elastic_core.client_factory")
        ->warn("Authentication format invalid. Skipping authentication.");
  }

  if (opensearch) {
    // The settings the client is made with, kept for deriving the k-NN connection:
    // the authentication pair, the TLS flags of an https URL, then the connection
    // parameters over them.
    json::object& settings = options.settings;
    // basic_auth is set only from both credentials here, since an api_key was refused for
    // OpenSearch above.
    if (options.basic_auth) settings["http_auth"] = json::array{options.basic_auth->first, options.basic_auth->second};
    if (given(args.url) && args.url->rfind("https://", 0) == 0) {
      settings["verify_certs"] = true;
      settings["ssl_show_warn"] = true;
      settings["use_ssl"] = true;
    }
    if (args.connection_params) {
      // Connection parameters overwrite the derived keys. For example, use_ssl false over an https
      // URL leaves use_ssl false. They are copied before they are validated below, and any later
      // refusal still throws before a client exists.
      for (const auto& [name, value] : *args.connection_params) settings[name] = value;
    }
    // options.use_ssl is set only when a use_ssl key exists, from an https URL or a parameter. It
    // is read with truthy, so 1 counts as true.
    if (const json::value* use_ssl = settings.if_contains("use_ssl")) options.use_ssl = truthy(*use_ssl);
  }

  if (args.connection_params) {
    for (const auto& [name, value] : *args.connection_params) {
      const std::string key(name);
      // On OpenSearch "cloud_id" is not a collision; it falls to the final branch as an unexpected
      // argument.
      if (key == "hosts" || key == "request_timeout" || (!opensearch && key == "cloud_id")) {
        throw tavlo_core::TypeError(std::string(type_name) + ".__init__() got multiple values for keyword argument '" +
                                    key + "'");
      }
      // Only the bool true passes: false raises DatastoreValueError and a non-bool raises
      // TypeError. The value is not written to the options here.
      if (key == "verify_certs") {
        if (!value.is_bool()) refuse_kind(type_name, key, "bool");
        if (!value.get_bool()) {
          throw DatastoreValueError(
              "verify_certs=False is not supported: server certificates and host names are always verified. Pass "
              "ca_certs with the authority that signed the server's certificate instead.");
        }
      } else if (key == "ssl_show_warn") {
        if (!value.is_bool()) refuse_kind(type_name, key, "bool");
      } else if (key == "use_ssl") {
        // With no url (cloud_id only) neither use_ssl check applies. On Elasticsearch the value is
        // only checked, never stored.
        if (!opensearch && truthy(value) && given(args.url) && args.url->rfind("https://", 0) != 0) {
          throw DatastoreValueError(
              "Elasticsearch enables TLS via an https:// URL, not the use_ssl connection parameter. Use an https:// "
              "URL for Elasticsearch TLS.");
        }
        if (opensearch && truthy(value) && given(args.url) && args.url->rfind("https://", 0) != 0) {
          throw DatastoreValueError("use_ssl needs an https:// URL. Use an https:// URL and retry.");
        }
      } else if (key == "ca_certs") {
        if (!value.is_string()) refuse_kind(type_name, key, "str");
        options.ca_certs = std::string(value.get_string());
      } else if (key == "headers") {
        if (!value.is_object()) refuse_kind(type_name, key, "dict");
        // Each header value must be a string, and headers are appended in object order.
        for (const auto& [h, v] : value.get_object()) {
          if (!v.is_string()) refuse_kind(type_name, key, "a dict of str");
          options.headers.emplace_back(std::string(h), std::string(v.get_string()));
        }
      } else if (key == "max_connections" || key == "connections_per_node") {
        // Only an int64 of at least 1 passes, so 4.0 or a value above the int64 range is refused.
        // Both names write the same field, so the later one in object order wins.
        if (!value.is_int64() || value.get_int64() < 1) refuse_kind(type_name, key, "a positive int");
        options.max_connections = static_cast<std::size_t>(value.get_int64());
      } else if (key == "max_retries") {
        // A non-negative int64 or any uint64 is accepted. The count is clamped to INT_MAX, so
        // 5000000000 becomes 2147483647.
        if (!(value.is_int64() && value.get_int64() >= 0) && !value.is_uint64()) {
          refuse_kind(type_name, key, "a non-negative int");
        }
        const std::uint64_t retries =
            value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64());
        const std::uint64_t most = std::numeric_limits<int>::max();
        options.retry.max_retries = static_cast<int>(std::min(retries, most));
      } else if (key == "retry_on_status") {
        // An empty list is accepted and stored as an empty list. Every entry must be an int64, so
        // 502.0 is refused.
        const json::array* statuses = value.if_array();
        if (!statuses) refuse_kind(type_name, key, "a list of int");
        std::vector<long> codes;
        for (const json::value& status : *statuses) {
          if (!status.is_int64()) refuse_kind(type_name, key, "a list of int");
          codes.push_back(static_cast<long>(status.get_int64()));
        }
        options.retry_on_status = std::move(codes);
      } else if (key == "retry_on_timeout") {
        if (!value.is_bool()) refuse_kind(type_name, key, "bool");
        options.retry_on_timeout = value.get_bool();
      } else if (key == "http_auth" || key == "basic_auth") {
        // Both names take exactly two strings. The pair replaces any basic auth, and the api_key
        // is dropped, so this parameter overrides an api_key argument.
        const json::array* pair = value.if_array();
        if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) {
          refuse_kind(type_name, key, "a (username, password) pair");
        }
        options.api_key.reset();
        options.basic_auth =
            std::make_pair(std::string((*pair)[0].get_string()), std::string((*pair)[1].get_string()));
      } else {
        // Any name not handled above ends the build here.
        throw tavlo_core::TypeError(std::string(type_name) + ".__init__() got an unexpected keyword argument '" +
                                    key + "'");
      }
    }
  }
  return std::make_shared<net::ElasticClient>(std::move(options));
}

}  // namespace tavlo_datastore::data_store::elastic_core
