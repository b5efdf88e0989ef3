/*
 * Talks to servers of the Elasticsearch family over HTTP, spreading requests round-robin over the
 * configured hosts. ElasticClient::Impl holds the hosts, headers, HTTP client, an atomic host
 * counter and a closed flag, and is shared through a shared_ptr with running coroutines. Every
 * call passes through exchange(), which builds each attempt with build_request(), retries within a
 * RetryBudget, and reports how many retries ran and whether a resent attempt may have taken
 * effect. request() maps refused answers into ElasticApiError or ElasticConflictError. bulk()
 * sends NDJSON parts bounded by action count and bytes, retries 429s, and raises
 * ElasticBulkIndexError for failed items.
 */
#include "tavlo_datastore/net/elastic_client_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <utility>

#include <boost/json/serialize.hpp>

#include "tavlo_core/json.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::net {

namespace json = boost::json;
using tavlo_core::Task;

namespace {

// One alphabet serves both the encoder and the decoder below.
constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Full groups of three bytes become four characters; a one-byte tail gives two characters plus
// "==", and a two-byte tail three plus "=". For example, "ab" gives "YWI=".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += BASE64_ALPHABET[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += BASE64_ALPHABET[(v >> 18) & 63];
    out += BASE64_ALPHABET[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? BASE64_ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decodes standard base64 (padding optional); nullopt for any other character.
std::optional<std::string> base64_decode(std::string_view text) {
  // Six bits are added per character and a byte is emitted whenever 8 or more are held; leftover
  // bits are dropped, so "YWI=" decodes to "ab". Reading stops at the first '=', and whitespace or
  // URL-safe characters give nullopt.
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto pos = BASE64_ALPHABET.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Builds kind(status, type, reason), with type and reason rendered by py_repr.
std::string api_error_message(std::string_view kind, long status, const std::string& type, const std::string& reason) {
  return std::string(kind) + "(" + std::to_string(status) + ", " + internal::py_repr(type) + ", " +
         internal::py_repr(reason) + ")";
}

// Strips one trailing "/" so that paths can be appended.
std::string normalise_host(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

// The error type and reason of an error body ({"error": {"type", "reason", ...}} or
// {"error": "text"}).
std::pair<std::string, std::string> read_error(const json::value& body, const HttpResponse& response) {
  // The default type is the reason phrase, or the status number when the server sent no phrase.
  std::string type = response.reason.empty() ? std::to_string(response.status_code) : response.reason;
  std::string reason;
  if (const json::object* o = body.if_object()) {
    if (const json::value* error = o->if_contains("error")) {
      if (const json::object* e = error->if_object()) {
        if (const json::value* t = e->if_contains("type"); t && t->is_string()) type = std::string(t->get_string());
        if (const json::value* r = e->if_contains("reason"); r && r->is_string()) reason = std::string(r->get_string());
        // The root cause names what actually failed when the error is a summary
        // ("all shards failed").
        if (const json::value* causes = e->if_contains("root_cause"); causes && causes->is_array() &&
                                                                         !causes->get_array().empty()) {
          if (const json::object* c = causes->get_array().front().if_object()) {
            const json::value* t = c->if_contains("type");
            const json::value* r = c->if_contains("reason");
            // The root cause's reason replaces the top one only when the top reason is empty or
            // the top type is the summary "search_phase_execution_exception"; its type replaces
            // the top type only in that case and only when it is a string.
            if (r && r->is_string() && (reason.empty() || type == "search_phase_execution_exception")) {
              reason = std::string(r->get_string());
              if (t && t->is_string()) type = std::string(t->get_string());
            }
          }
        }
      } else if (error->is_string()) {
        reason = std::string(error->get_string());
      }
    }
  }
  // When no reason was found, the raw body stands in, cut to 512 bytes.
  if (reason.empty()) reason = response.text.size() <= 512 ? response.text : response.text.substr(0, 512);
  return {std::move(type), std::move(reason)};
}

// The NDJSON text of each action of a bulk call: its action line and, unless it is a
// "delete", the document line after it.
std::vector<std::string> bulk_actions(const json::array& entries) {
  // Entries alternate action and document: an object whose only key is "delete" takes one entry,
  // any other action takes two. So [{"index":{}}, {doc}, {"delete":{}}] gives two texts. A final
  // action with no document after it is sent alone.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string text = json::serialize(entries[i]);
    text += '\n';
    const json::object* action = entries[i].if_object();
    const bool is_delete = action && action->size() == 1 && action->begin()->key() == "delete";
    if (!is_delete && i + 1 < entries.size()) {
      text += json::serialize(entries[++i]);
      text += '\n';
    }
    out.push_back(std::move(text));
  }
  return out;
}

// The result of one bulk item ({"<action>": {...}}), or null.
const json::object* bulk_item_result(const json::value& item) {
  // The value of the item's first key, when that value is an object.
  const json::object* o = item.if_object();
  if (!o || o->empty()) return nullptr;
  return o->begin()->value().if_object();
}

long bulk_item_status(const json::value& item) {
  const json::object* result = bulk_item_result(item);
  const json::value* status = result ? result->if_contains("status") : nullptr;
  // 0 when the item has no numeric status.
  return status && status->is_number() ? status->to_number<long>() : 0;
}

bool bulk_item_failed(const json::value& item) {
  const json::object* result = bulk_item_result(item);
  // An item counts as failed only when its result has an "error" key; a null result (one never
  // answered) does not.
  return result && result->contains("error");
}

}  // namespace

// The message's kind follows the status, so a 409 reads "ConflictError" even when built as a plain
// ElasticApiError. The body sits behind a shared_ptr, so copies of the exception share one JSON
// value.
ElasticApiError::ElasticApiError(long status, std::string error_type, std::string reason, json::value body,
                                 bool resent)
    : tavlo_core::RuntimeError(api_error_message(status == 409 ? "ConflictError" : "ApiError", status, error_type,
                                                 reason)),
      status_(status),
      resent_(resent),
      error_type_(std::move(error_type)),
      reason_(std::move(reason)),
      body_(std::make_shared<const json::value>(std::move(body))) {}

ElasticConflictError::ElasticConflictError(long status, std::string error_type, std::string reason,
                                           json::value body, bool resent)
    : ElasticApiError(status, std::move(error_type), std::move(reason), std::move(body), resent) {}

// Errors and flags are held in shared_ptrs, so copies of the exception share them.
ElasticBulkIndexError::ElasticBulkIndexError(std::string message, json::array errors, std::vector<bool> resent)
    : tavlo_core::RuntimeError(std::move(message)),
      errors_(std::make_shared<const json::array>(std::move(errors))),
      resent_(std::make_shared<const std::vector<bool>>(std::move(resent))) {}

// The "opensearch" defaults leave out 429; every other engine name also retries 429.
std::vector<long> default_retry_on_status(std::string_view engine) {
  if (engine == "opensearch") return {502, 503, 504};
  return {429, 502, 503, 504};
}

std::string cloud_id_to_url(std::string_view cloud_id) {
  const auto refuse = [] {
    throw DatastoreValueError("Invalid cloud_id: expected '<name>:<base64 host$id$id>'. Correct the value and retry.");
  };
  const auto colon = cloud_id.find(':');
  std::string_view encoded = colon == std::string_view::npos ? cloud_id : cloud_id.substr(colon + 1);
  std::optional<std::string> maybe = base64_decode(encoded);
  if (!maybe) refuse();
  std::string decoded = std::move(*maybe);
  const auto first = decoded.find('$');
  if (first == std::string::npos) refuse();
  std::string host = decoded.substr(0, first);
  const auto second = decoded.find('$', first + 1);
  std::string es_id = decoded.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  std::string port = "443";
  if (const auto p = host.rfind(':'); p != std::string::npos) {
    port = host.substr(p + 1);
    host.erase(p);
  }
  if (host.empty() || es_id.empty()) refuse();
  // Only letters, digits, '.' and '-' are allowed in host, id and port, since they are joined
  // straight into a URL.
  for (char c : host + es_id + port) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) refuse();
  }
  return "https://" + es_id + "." + host + ":" + port;
}

ElasticHost elastic_host_entry(std::string_view url) {
  ElasticHost entry;
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    std::string lower;
    for (char c : rest.substr(0, scheme)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    entry.use_ssl = lower == "https";
    rest.remove_prefix(scheme + 3);
  }
  // min() turns a missing delimiter (npos) into "keep the rest".
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    host = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  entry.host = std::string(host);
  int number = 0;
  // The port is taken only when it is 1 to 5 digits; otherwise https gets 443, and any other
  // scheme keeps ElasticHost's default.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    number = number * 10 + (c - '0');
  }
  if (digits) {
    entry.port = number;
  } else if (entry.use_ssl) {
    entry.port = 443;
  }
  return entry;
}

std::string elastic_path_segment(std::string_view segment) { return percent_encode(segment); }

// After percent-encoding, each '.' becomes "%2E", so an id such as ".." is not read as a dot
// segment of the path.
std::string elastic_id_segment(std::string_view id) {
  std::string out;
  for (char c : percent_encode(id)) {
    if (c == '.') {
      out += "%2E";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Strings go without quotes and booleans through elastic_bool; anything else as JSON text, so 10
// becomes "10".
std::string elastic_param_text(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_bool()) return elastic_bool(value.get_bool());
  return json::serialize(value);
}

// Shared with every running coroutine. `next` is the round-robin counter and `closed` the flag
// that request() and bulk() check before sending.
struct ElasticClient::Impl {
  ElasticClientOptions options;
  std::vector<std::string> hosts;
  HttpHeaders headers;
  std::unique_ptr<HttpClient> http;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> closed{false};
  // The statuses retried (the options' or the engine's).
  std::vector<long> retry_on_status;
};

namespace {

// The request of one attempt, to the next host in turn.
HttpRequest build_request(ElasticClient::Impl& impl, std::string_view method, std::string_view path,
                          const ElasticParams& params, std::optional<std::string> body,
                          std::string_view content_type) {
  // fetch_add gives concurrent requests distinct turns; with 3 hosts the counter values 0, 1, 2, 3
  // pick hosts 0, 1, 2, 0. Every attempt, retries included, moves on to the next host.
  const std::size_t n = impl.next.fetch_add(1) % impl.hosts.size();
  HttpRequest request;
  request.method = std::string(method);
  request.url = impl.hosts[n] + std::string(path);
  request.params = params;
  request.timeout = impl.options.request_timeout;
  // A body brings its Content-Type; a POST or PUT without one is flagged empty_body.
  if (body) {
    request.body = std::move(body);
    request.headers.emplace_back("Content-Type", std::string(content_type));
  } else if (method == "POST" || method == "PUT") {
    request.empty_body = true;
  }
  return request;
}

HttpConnectionError closed_error(const ElasticClient::Impl& impl, std::string_view path) {
  // The message names the host the counter currently points at, with the URL redacted.
  return HttpConnectionError("The client is closed: " +
                             redact_url(impl.hosts[impl.next.load() % impl.hosts.size()] + std::string(path)));
}

// The answer to one request, and how it was reached.
struct Exchange {
  HttpResponse response;
  // Attempts after the first.
  int retries = 0;
  // Sent again after an attempt the server may have carried out.
  bool resent = false;
};

// Sends the request until an answer stands (see "Retries" in the header): at most
// `retries` more times, each to the next host. `bulk_part`: a 429 is the bulk's own to
// retry, and stands here.
Task<Exchange> exchange(std::shared_ptr<ElasticClient::Impl> impl, std::string method, std::string path,
                        ElasticParams params, std::optional<std::string> body, std::string content_type,
                        int retries, bool bulk_part) {
  const ElasticClientOptions& options = impl->options;
  RetryPolicy policy = options.retry;
  // A negative allowance is treated as no retries.
  policy.max_retries = std::max(retries, 0);
  const std::chrono::milliseconds per_attempt = options.request_timeout;
  // With retry_on_timeout each attempt may take the whole request_timeout.
  const std::chrono::milliseconds bound =
      options.retry_on_timeout ? per_attempt * (std::min(policy.max_retries, 1000) + 1) : per_attempt;
  RetryBudget budget(policy, bound);
  Exchange out;
  for (;;) {
    HttpRequest request = build_request(*impl, method, path, params, body, content_type);
    // Each attempt waits the smaller of request_timeout and what the budget still allows.
    request.timeout = std::min(per_attempt, budget.attempt_timeout());
    const std::string url = redact_url(request.url);
    std::exception_ptr failure;
    try {
      out.response = co_await impl->http->send(std::move(request));
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancellation is rethrown at once and never retried.
    tavlo_core::rethrow_if_cancelled(failure);
    // The HTTP layer sent it again on a new connection: the first sending may have
    // been carried out.
    if (!failure && out.response.resent) out.resent = true;
    // Why another attempt is wanted (empty: none), and whether the server may have
    // acted on this one.
    std::string cause;
    bool acted = false;
    if (failure) {
      // A failure before sending is retried and not marked acted, since the server never saw it. A
      // timeout is retried only with retry_on_timeout, and marked acted. Any other failure stands.
      if (failed_before_sending(failure)) {
        cause = "a connection failure before sending";
      } else if (options.retry_on_timeout && is_transport_timeout(failure)) {
        cause = "a time-out";
        acted = true;
      }
    } else {
      const long status = out.response.status_code;
      const auto& statuses = impl->retry_on_status;
      // In bulk parts a 429 is left to bulk()'s own backoff, and the answer is returned as it is.
      if (!(bulk_part && status == 429) && std::find(statuses.begin(), statuses.end(), status) != statuses.end()) {
        cause = "status " + std::to_string(status);
        acted = status != 429;  // a 429 refused the request before any of it ran
      }
    }
    if (!cause.empty()) {
      // next_delay is empty once the budget is spent; the failure is then rethrown, or the
      // retryable answer (a 503, say) returned for the caller to map.
      if (const std::optional<std::chrono::milliseconds> wait = budget.next_delay()) {
        ++out.retries;
        // An attempt counts as possibly carried out only when it is actually retried.
        out.resent = out.resent || acted;
        tavlo_core::LoggerManager()
            .get_logger("tavlo_datastore.net.elastic_client")
            ->warn("Retrying {} {} after {} (retry {} of {}) in {} ms.", method, url, cause, out.retries,
                   policy.max_retries, wait->count());
        co_await tavlo_core::sleep_for(*wait);
        continue;
      }
    }
    if (failure) std::rethrow_exception(failure);
    co_return out;
  }
}

// The body of an answer read as JSON (null when it is none or not JSON).
json::value answer_json(const HttpResponse& response) {
  try {
    // Nesting is bounded at depth 512; any parse failure yields null.
    return tavlo_core::parse_json(response.text, {.max_depth = 512});
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

ElasticClient::ElasticClient(ElasticClientOptions options) : impl_(std::make_shared<Impl>()) {
  for (auto& host : options.hosts) {
    // "http://" would otherwise become a request to a host named by the scheme.
    if (const std::string name = elastic_host_entry(host).host; name.empty() || name == "[]") {
      throw DatastoreValueError("Invalid url " + internal::py_repr(redact_url(host)) +
                                ": it names no host. Use a URL such as 'http://localhost:9200' and retry.");
    }
    impl_->hosts.push_back(normalise_host(host));
  }
  // A cloud id is added after the URLs, so both sources may be used together and are taken in
  // turn.
  if (options.cloud_id && !options.cloud_id->empty()) impl_->hosts.push_back(cloud_id_to_url(*options.cloud_id));
  if (impl_->hosts.empty()) {
    throw DatastoreValueError("Please provide either `url` or `cloud_id` when `client` is not supplied.");
  }
  HttpHeaders headers = options.headers;
  // An API key takes precedence over basic auth; at most one Authorization header is added.
  if (options.api_key && !options.api_key->empty()) {
    std::string key = *options.api_key;
    // An "id:key" pair is sent base64-encoded, as the engines expect.
    if (key.find(':') != std::string::npos) key = base64_encode(key);
    headers.emplace_back("Authorization", "ApiKey " + key);
  } else if (options.basic_auth) {
    headers.emplace_back("Authorization",
                         "Basic " + base64_encode(options.basic_auth->first + ":" + options.basic_auth->second));
  }
  headers.emplace_back("Accept", "application/json");
  // The headers are copied before being moved into the HTTP options, so Impl keeps its own copy.
  impl_->headers = headers;
  HttpClientOptions http_options;
  http_options.max_connections = options.max_connections;
  http_options.ca_file = options.ca_certs;
  http_options.default_headers = std::move(headers);
  impl_->http = std::make_unique<HttpClient>(std::move(http_options));
  // The options' own list wins whenever it is given, even when empty.
  impl_->retry_on_status = options.retry_on_status ? *options.retry_on_status : default_retry_on_status(options.engine);
  // Moved last because the lines above still read from `options`.
  impl_->options = std::move(options);
}

ElasticClient::~ElasticClient() = default;

std::vector<std::string> ElasticClient::hosts() const {
  std::vector<std::string> out;
  // URLs are redacted before leaving the client.
  for (const auto& h : impl_->hosts) out.push_back(redact_url(h));
  return out;
}

std::chrono::milliseconds ElasticClient::request_timeout() const noexcept { return impl_->options.request_timeout; }

const std::string& ElasticClient::engine() const noexcept { return impl_->options.engine; }

std::vector<ElasticHost> ElasticClient::host_entries() const {
  std::vector<ElasticHost> out;
  for (const auto& h : impl_->hosts) out.push_back(elastic_host_entry(h));
  return out;
}

bool ElasticClient::use_ssl() const noexcept { return impl_->options.use_ssl; }

const std::optional<std::pair<std::string, std::string>>& ElasticClient::basic_auth() const noexcept {
  return impl_->options.basic_auth;
}

const json::object& ElasticClient::settings() const noexcept { return impl_->options.settings; }

HttpClient& ElasticClient::http() const { return *impl_->http; }

bool ElasticClient::closed() const noexcept { return impl_->closed; }

HttpRequest ElasticClient::make_request(std::string_view method, std::string_view path, const ElasticParams& params,
                                        std::optional<std::string> body, std::string_view content_type) const {
  // This also advances the round-robin counter, like a real attempt.
  return build_request(*impl_, method, path, params, std::move(body), content_type);
}

Task<json::value> ElasticClient::request(std::string method, std::string path, ElasticParams params,
                                         std::optional<json::value> body) {
  std::optional<std::string> text;
  // The body is serialized once, so every attempt sends the same text.
  if (body) text = json::serialize(*body);
  auto impl = impl_;  // the pool outlives the request
  // Checked only before the first attempt; closing while the exchange is running does not stop it.
  if (impl->closed) throw closed_error(*impl, path);
  const int retries = impl->options.retry.max_retries;
  Exchange answer = co_await exchange(impl, method, std::move(path), std::move(params), std::move(text),
                                      "application/json", retries, false);
  const HttpResponse& response = answer.response;
  json::value parsed;
  // HEAD answers and empty bodies are left as null, while a body that is not JSON parses to null.
  if (!response.text.empty() && method != "HEAD") parsed = answer_json(response);
  // Statuses from 300 to 399 pass as answers; 409 raises ElasticConflictError and every other
  // status of 400 or more raises ElasticApiError, both carrying exchange's resent flag.
  if (response.status_code >= 400) {
    auto [type, reason] = read_error(parsed, response);
    if (response.status_code == 409) {
      throw ElasticConflictError(response.status_code, std::move(type), std::move(reason), std::move(parsed),
                                 answer.resent);
    }
    throw ElasticApiError(response.status_code, std::move(type), std::move(reason), std::move(parsed), answer.resent);
  }
  co_return parsed;
}

Task<bool> ElasticClient::index_exists(std::string index) {
  auto impl = impl_;
  const int retries = impl->options.retry.max_retries;
  ElasticParams params;
  // Uses exchange() directly because a 404 is an answer here, not an error.
  Exchange answer = co_await exchange(impl, "HEAD", "/" + elastic_path_segment(index), std::move(params),
                                      std::nullopt, "", retries, false);
  const HttpResponse& response = answer.response;
  if (response.status_code == 200) co_return true;
  if (response.status_code == 404) co_return false;
  // Any status other than 200 or 404 throws, with the reason phrase as its type and the body left
  // null.
  throw ElasticApiError(response.status_code, response.reason, "index exists check failed", nullptr, answer.resent);
}

Task<json::value> ElasticClient::create_index(std::string index, json::object body) {
  co_return co_await request("PUT", "/" + elastic_path_segment(index), {}, json::value(std::move(body)));
}

Task<json::value> ElasticClient::delete_index(std::string index) {
  co_return co_await request("DELETE", "/" + elastic_path_segment(index));
}

Task<json::value> ElasticClient::refresh(std::string index) {
  co_return co_await request("POST", "/" + elastic_path_segment(index) + "/_refresh");
}

Task<json::value> ElasticClient::count(std::string index, std::optional<json::object> body) {
  std::optional<json::value> payload;
  if (body) payload = json::value(std::move(*body));
  co_return co_await request("POST", "/" + elastic_path_segment(index) + "/_count", {}, std::move(payload));
}

Task<json::value> ElasticClient::search(std::string index, json::object body, ElasticParams params) {
  co_return co_await request("POST", "/" + elastic_path_segment(index) + "/_search", std::move(params),
                             json::value(std::move(body)));
}

Task<json::value> ElasticClient::bulk(json::array entries, ElasticParams params) {
  // Only the NDJSON texts are needed from here on, so the parsed entries are released.
  std::vector<std::string> actions = bulk_actions(entries);
  entries = json::array();
  auto impl = impl_;
  const ElasticClientOptions& options = impl->options;
  // A bulk_max_actions of 0 is treated as 1.
  const std::size_t max_actions = std::max<std::size_t>(options.bulk_max_actions, 1);
  // Each action's result as the server gave it (null until a part answers for it), and
  // whether it was sent again after an attempt the server may have carried out.
  std::vector<json::value> results(actions.size());
  std::vector<bool> resent(actions.size(), false);
  std::int64_t took = 0;
  std::size_t begin = 0;
  while (begin < actions.size()) {
    // The next part: as many actions as both bounds allow, at least one.
    std::size_t end = begin;
    std::size_t bytes = 0;
    // Actions are added until either bound is reached, but the first is always taken. With limits
    // of 500 actions and 1000 bytes, actions of 400, 400 and 400 bytes form parts of two and one.
    while (end < actions.size() && end - begin < max_actions &&
           (end == begin || bytes + actions[end].size() <= options.bulk_max_bytes)) {
      bytes += actions[end].size();
      ++end;
    }
    std::vector<std::size_t> pending;
    for (std::size_t i = begin; i < end; ++i) pending.push_back(i);
    // The part's allowance of retries for answers other than its 429s.
    int retries_left = options.retry.max_retries;
    for (int attempt = 0;; ++attempt) {
      // A bulk_retries of 0 disables 429 retries, both of the whole request and of single items.
      const bool may_retry = attempt < options.bulk_retries;
      std::string ndjson;
      for (std::size_t i : pending) ndjson += actions[i];
      if (impl->closed) throw closed_error(*impl, "/_bulk");
      Exchange answer = co_await exchange(impl, "POST", "/_bulk", params, std::move(ndjson), "application/x-ndjson",
                                          retries_left, true);
      retries_left -= answer.retries;
      if (answer.resent) {
        // A possibly-applied resend marks every action sent in this attempt.
        for (std::size_t i : pending) resent[i] = true;
      }
      const HttpResponse& response = answer.response;
      json::value parsed = answer_json(response);
      // A 429 of the whole request waits bulk_retry_delay × 2^attempt, so 500 ms gives 500, 1000
      // and 2000 ms.
      if (response.status_code == 429 && may_retry) {
        co_await tavlo_core::sleep_for(options.bulk_retry_delay * (1 << attempt));
        continue;
      }
      // Any other status of 400 or more, or a 429 once retries are spent, throws for the whole
      // bulk; parts already sent stay applied.
      if (response.status_code >= 400) {
        auto [type, reason] = read_error(parsed, response);
        throw ElasticApiError(response.status_code, std::move(type), std::move(reason), std::move(parsed),
                              answer.resent);
      }
      // took is summed over every attempt of every part.
      if (const json::value* t = parsed.is_object() ? parsed.get_object().if_contains("took") : nullptr;
          t && t->is_number()) {
        took += t->to_number<std::int64_t>();
      }
      const json::value* listed = parsed.is_object() ? parsed.get_object().if_contains("items") : nullptr;
      const json::array* items = listed ? listed->if_array() : nullptr;
      std::vector<std::size_t> refused;
      // Items are matched to the pending actions by position; actions left without an item keep a
      // null result. A 429 item is recorded and also queued for retry, so its last answer stands
      // if the retries run out.
      for (std::size_t k = 0; k < pending.size(); ++k) {
        if (!items || k >= items->size()) break;
        const json::value& item = (*items)[k];
        if (may_retry && bulk_item_status(item) == 429) refused.push_back(pending[k]);
        results[pending[k]] = item;
      }
      if (refused.empty()) break;
      pending = std::move(refused);
      co_await tavlo_core::sleep_for(options.bulk_retry_delay * (1 << attempt));
    }
    begin = end;
  }
  json::array failed;
  std::vector<bool> failed_resent;
  json::array items;
  items.reserve(results.size());
  // Failures are gathered in the original action order, each with its resent flag.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (bulk_item_failed(results[i])) {
      failed.push_back(results[i]);
      failed_resent.push_back(resent[i]);
    }
    items.push_back(std::move(results[i]));
  }
  if (!failed.empty()) {
    std::string message = std::to_string(failed.size()) + " document(s) failed to index.";
    throw ElasticBulkIndexError(std::move(message), std::move(failed), std::move(failed_resent));
  }
  // errors is always false here, since any failed item would already have thrown.
  co_return json::object{{"took", took}, {"errors", false}, {"items", std::move(items)}};
}

Task<json::value> ElasticClient::delete_by_query(std::string index, json::object body, ElasticParams params) {
  co_return co_await request("POST", "/" + elastic_path_segment(index) + "/_delete_by_query", std::move(params),
                             json::value(std::move(body)));
}

Task<json::value> ElasticClient::update_by_query(std::string index, json::object body, ElasticParams params) {
  co_return co_await request("POST", "/" + elastic_path_segment(index) + "/_update_by_query", std::move(params),
                             json::value(std::move(body)));
}

Task<void> ElasticClient::close() {
  // Only raises the flag: requests in flight go on, and later request() and bulk() calls throw
  // closed_error.
  impl_->closed = true;
  co_return;
}

}  // namespace tavlo_datastore::net
