#pragma once
// The REST client of the search engines of the Elasticsearch family (Elasticsearch and
// OpenSearch): the few endpoints the data stores use, over the asynchronous HTTP client
// (net/http_client_internal.hpp), so one client holds one keep-alive pool that every
// coroutine of a store and its capabilities shares, from any thread.
//
//   ElasticClient client(ElasticClientOptions{.hosts = {"http://127.0.0.1:9200"}});
//   boost::json::object hits = co_await client.search("articles", body);
//
// Failures (declared in the installed net/elastic.hpp):
// - the server answers 400..599: ElasticApiError (a tavlo_core::RuntimeError) carrying
//   the status, the server's error type and reason; 409 is ElasticConflictError;
// - the connection fails or the request times out: the HTTP client's
//   HttpConnectionError / HttpTimeoutError (tavlo_core::ConnectionError / TimeoutError),
//   together "transport errors";
// - a bulk request whose items failed: ElasticBulkIndexError with the failed items.
//
// Retries. A request the server answers with a status of `retry_on_status` (by default
// Elasticsearch 429, 502, 503, 504; OpenSearch 502, 503, 504: what the engines' official
// clients retry), or whose connection failed before any of it was sent, is sent again,
// to the next host, up to `max_retries` times (3), after a wait of 0.2 s doubled before
// each further retry up to 5 s, each wait drawn between half of that and the whole. All
// attempts of one request share its request_timeout: no retry starts that would begin
// after it ran out. A time-out of the transport is retried only with `retry_on_timeout`,
// each attempt then bounded by request_timeout and all together by (max_retries + 1)
// times it. A connection lost after the request left is not retried: the server may
// have acted on it. The last answer or failure stands: a server that keeps answering
// 503 fails the call with ElasticApiError(503, ...). Cancelling the caller stops the
// attempts and their waits. A bulk part refused with 429 follows the bulk's own rule
// instead (see bulk()).
//
// A retried answer can come after the server acted (a proxy's 502 or 504, a node's 503
// after the write was applied, a time-out): the request is then applied once more.
// The stores send only requests for which that is harmless (writes under explicit ids,
// deletes, index creation, which meets resource_already_exists_exception, updates by
// query) or that they check: a conditional write (if_seq_no) that meets its own earlier
// attempt answers 409, and ElasticApiError::resent() / ElasticBulkIndexError::resent(k)
// tell the caller so.
// No message carries a header value, a password or an API key: the URLs in messages
// have no user information and credentials travel only in the Authorization header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/net/elastic.hpp"
#include "tavlo_datastore/net/http.hpp"
#include "tavlo_datastore/net/http_client_internal.hpp"
#include "tavlo_datastore/net/retry_internal.hpp"

namespace tavlo_datastore::net {

// Bounds of one part of a bulk call (see ElasticClientOptions).
inline constexpr std::size_t DEFAULT_BULK_MAX_ACTIONS = 500;
inline constexpr std::size_t DEFAULT_BULK_MAX_BYTES = 10 * 1024 * 1024;

// The statuses an engine's client retries unless told otherwise ("elasticsearch": 429,
// 502, 503, 504; "opensearch": 502, 503, 504), as the engines' official clients do.
std::vector<long> default_retry_on_status(std::string_view engine);

// Request parameters (the query string), in order; values are texts ("true", "10").
using ElasticParams = std::vector<std::pair<std::string, std::string>>;

// One host of a client as its URL names it (the transport facts a second connection to
// the same server is derived from).
struct ElasticHost {
  // The host name or address ("[::1]" keeps its brackets); never user information.
  std::string host;
  // The URL's port; for an https URL without one, 443; otherwise absent.
  std::optional<int> port{};
  // An https URL.
  bool use_ssl = false;
};

struct ElasticClientOptions {
  // The engine the client talks to ("elasticsearch", "opensearch"); the stores check it.
  std::string engine{"elasticsearch"};
  // Base URLs ("https://host:9200", optionally with a path prefix); requests go to
  // them in turn. Empty when `cloud_id` gives the host.
  std::vector<std::string> hosts{};
  // An Elastic Cloud id ("name:base64(host$es-uuid$kibana-uuid)"); gives an https host.
  std::optional<std::string> cloud_id{};
  // Sent as "Authorization: ApiKey <api_key>" (the encoded form, or id:key which is
  // encoded here).
  std::optional<std::string> api_key{};
  // Sent as "Authorization: Basic ...".
  std::optional<std::pair<std::string, std::string>> basic_auth{};
  // Bound of every request, its retries included (see "Retries" above).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // Retries of a request: their number (max_retries; 0: the first answer stands) and
  // waits.
  RetryPolicy retry{};
  // The statuses that are retried; none: the engine's (default_retry_on_status).
  std::optional<std::vector<long>> retry_on_status{};
  // Retries a request that timed out as well.
  bool retry_on_timeout = false;
  // Certificate checks of https hosts. Always verified unless this is false (and then
  // only the peer certificate chain and host checks are both off).
  bool verify_certs = true;
  // PEM bundle of the authorities to trust instead of the system's.
  std::optional<std::string> ca_certs{};
  // Connections kept open and used at once.
  std::size_t max_connections = 16;
  // Extra headers of every request.
  HttpHeaders headers{};
  // The client's own TLS flag (OpenSearch's "use_ssl" setting; TLS itself follows the
  // hosts' https URLs).
  bool use_ssl = false;
  // The settings the client was made with ("http_auth", "verify_certs", "use_ssl", the
  // connection parameters, ...), kept as given so that a second connection to the same
  // server can be derived from them. Holds credentials: never logged.
  boost::json::object settings{};
  // A bulk call is sent in parts of at most this many actions and this many bytes of
  // body (a single larger document goes alone), one after the other; the engines
  // refuse bodies beyond http.max_content_length (100 MB by default) and, under
  // indexing pressure, far smaller ones with 429.
  std::size_t bulk_max_actions = DEFAULT_BULK_MAX_ACTIONS;
  std::size_t bulk_max_bytes = DEFAULT_BULK_MAX_BYTES;
  // A part the server refuses with 429 (or whose items it refuses with 429) is sent
  // again up to this many times, after bulk_retry_delay, doubled before each further
  // attempt. These retries are the bulk's own: the other answers a part is retried on
  // share one allowance of `retry.max_retries` over all attempts of the part, so a part
  // is sent at most 1 + bulk_retries + max_retries times.
  int bulk_retries = 3;
  std::chrono::milliseconds bulk_retry_delay{std::chrono::seconds(1)};
};

// The https URL an Elastic Cloud id names; DatastoreValueError when it cannot be read.
std::string cloud_id_to_url(std::string_view cloud_id);

class ElasticClient {
 public:
  explicit ElasticClient(ElasticClientOptions options);
  ~ElasticClient();
  ElasticClient(const ElasticClient&) = delete;
  ElasticClient& operator=(const ElasticClient&) = delete;

  // The base URLs in use (without user information).
  std::vector<std::string> hosts() const;
  std::chrono::milliseconds request_timeout() const noexcept;
  const std::string& engine() const noexcept;

  // Transport facts: the hosts as entries, the client's TLS flag, its basic
  // authentication and the settings it was made with (see ElasticClientOptions).
  std::vector<ElasticHost> host_entries() const;
  bool use_ssl() const noexcept;
  const std::optional<std::pair<std::string, std::string>>& basic_auth() const noexcept;
  const boost::json::object& settings() const noexcept;

  // One request; `path` starts with "/" and is already percent-encoded. Raises the
  // errors above; gives the parsed body (null for an empty one).
  tavlo_core::Task<boost::json::value> request(std::string method, std::string path, ElasticParams params = {},
                                               std::optional<boost::json::value> body = std::nullopt);

  // HEAD /<index>: true for 200, false for 404.
  tavlo_core::Task<bool> index_exists(std::string index);
  tavlo_core::Task<boost::json::value> create_index(std::string index, boost::json::object body);
  tavlo_core::Task<boost::json::value> delete_index(std::string index);
  tavlo_core::Task<boost::json::value> refresh(std::string index);
  // POST /<index>/_count with {"query": ...} when a body is given.
  tavlo_core::Task<boost::json::value> count(std::string index, std::optional<boost::json::object> body = std::nullopt);
  tavlo_core::Task<boost::json::value> search(std::string index, boost::json::object body, ElasticParams params = {});
  // POST /_bulk with the entries (action lines, each followed by its document unless
  // it is a "delete") as NDJSON, in parts bounded by the options' bulk limits, each
  // with `params`. Parts refused with 429, and items refused with 429, are retried
  // (bulk_retries). Raises ElasticBulkIndexError once every part was sent when items
  // failed: the failed items of all parts, in the order of the entries; any other
  // failure of a part raises at once (the parts before it stay written). Gives
  // {"took", "errors", "items"} over all parts. A part answered with another status of
  // retry_on_status, or whose connection failed before sending, is retried as any
  // request, out of one allowance of max_retries for the part (see bulk_retries).
  tavlo_core::Task<boost::json::value> bulk(boost::json::array entries, ElasticParams params = {});
  tavlo_core::Task<boost::json::value> delete_by_query(std::string index, boost::json::object body,
                                                       ElasticParams params = {});
  tavlo_core::Task<boost::json::value> update_by_query(std::string index, boost::json::object body,
                                                       ElasticParams params = {});

  // Closes the pool; later requests fail with a ConnectionError.
  tavlo_core::Task<void> close();
  bool closed() const noexcept;

  // The request as it would be sent (for tests and benchmarks of the raw path).
  HttpRequest make_request(std::string_view method, std::string_view path, const ElasticParams& params,
                           std::optional<std::string> body, std::string_view content_type) const;
  // The HTTP client underneath (shared by the raw-path benchmark).
  HttpClient& http() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The host entry of a base URL ("https://h:9201/prefix" -> {"h", 9201, true}).
ElasticHost elastic_host_entry(std::string_view url);

// Percent-encodes one path segment (an index name, an id).
std::string elastic_path_segment(std::string_view segment);
// Percent-encodes a document id as one path segment, its dots too, so that no id
// ("." or "..") reads as a step of the path to a client or a proxy between.
std::string elastic_id_segment(std::string_view id);

// Boolean request parameter text.
inline std::string elastic_bool(bool value) { return value ? "true" : "false"; }

// The parameter value of a JSON value given as a named argument: texts unchanged,
// booleans as "true"/"false", numbers in their JSON form, others serialised.
std::string elastic_param_text(const boost::json::value& value);

}  // namespace tavlo_datastore::net
