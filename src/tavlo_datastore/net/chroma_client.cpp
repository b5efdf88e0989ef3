/*
 * Sends collection calls to a Chroma HTTP API (version 2) and turns refused answers into library
 * errors. One State, shared through a shared_ptr by the client and every running coroutine, holds
 * the options, the HTTP client and the cached pre-flight answer. Most calls go through call();
 * writes and deletes go through send_in_batches(), which asks server_limits() once, may
 * base64-encode embeddings, and cuts the record lists into requests bounded by record count and
 * body size. Every refusal passes through raise_refusal(). The blocking calls spawn the same task
 * on the library's I/O executor and wait on a promise.
 */
#include "tavlo_datastore/net/chroma_client_internal.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/http_client_internal.hpp"

namespace tavlo_datastore::net {

namespace json = boost::json;
using tavlo_core::Task;

// Each coroutine copies the shared_ptr before its first suspension, so a call already in flight
// keeps this state alive even after the ChromaRestClient itself is destroyed.
struct ChromaRestClient::State {
  // The http initializer reads the member `options`, already moved in from `o`; this works only
  // because options is declared before http.
  explicit State(ChromaRestOptions o)
      : options(std::move(o)),
        http(HttpClientOptions{.max_connections = options.max_connections,
                               .ca_file = options.ca_file,
                               .default_headers = options.headers}) {}

  ChromaRestOptions options;
  HttpClient http;
  std::mutex mutex;
  // What the server's pre-flight check said (under mutex).
  std::optional<std::int64_t> max_batch_size;
  // Meaningful only once max_batch_size holds a value; both fields are written together under the
  // mutex.
  bool base64_embeddings = false;
};

namespace {

using StatePtr = std::shared_ptr<ChromaRestClient::State>;

// The parallel lists of a record write.
constexpr std::string_view RECORD_COLUMNS[] = {"ids", "documents", "metadatas", "embeddings", "uris"};

// Tenant and database are percent-encoded; with the defaults this gives
// "/api/v2/tenants/default_tenant/databases/default_database/collections".
std::string collections_path(const ChromaRestOptions& o) {
  return "/api/v2/tenants/" + percent_encode(o.tenant) + "/databases/" + percent_encode(o.database) + "/collections";
}

// For example, id "abc" and call "count" give ".../collections/abc/count"; an empty call gives the
// collection's own path.
std::string collection_path(const ChromaRestOptions& o, const std::string& collection_id, std::string_view call) {
  std::string path = collections_path(o) + "/" + percent_encode(collection_id);
  if (!call.empty()) path.append("/").append(call);
  return path;
}

// The server's explanation of a refusal: the "message" of its error answer, else the
// start of the body.
std::string explanation(const HttpResponse& response, std::string& error_name) {
  // A parse failure is swallowed, so a body that is not JSON falls back to its raw text below.
  try {
    json::value body = response.json();
    if (const json::object* o = body.if_object()) {
      // error_name is set whenever "error" is a string, even when no "message" follows and the raw
      // text is used instead.
      if (const json::value* e = o->if_contains("error"); e != nullptr && e->is_string()) error_name = e->get_string();
      if (const json::value* m = o->if_contains("message"); m != nullptr && m->is_string()) {
        return std::string(m->get_string());
      }
    }
  } catch (const std::exception&) {
  }
  // At most the first 500 bytes of the body; an empty body gives the status's reason phrase.
  std::string text = response.text.substr(0, 500);
  return text.empty() ? response.reason : text;
}

[[noreturn]] void raise_refusal(const HttpResponse& response) {
  // The cause is taken by letting raise_for_status throw and catching the HttpStatusError; if it
  // returns without throwing, cause stays null.
  std::exception_ptr cause;
  try {
    response.raise_for_status();
  } catch (const HttpStatusError&) {
    cause = std::current_exception();
  }
  std::string error_name;
  std::string message = explanation(response, error_name);
  while (!message.empty() && (message.back() == '.' || message.back() == ' ' || message.back() == '\n')) message.pop_back();
  // For example, status 409 with error name "E" gives "HTTP 409, E"; without an error name, just
  // "HTTP 409".
  std::string status = "HTTP " + std::to_string(response.status_code);
  if (!error_name.empty()) status += ", " + error_name;
  const long code = response.status_code;
  // Credential refusals and argument refusals both become DatastoreValueError, differing only in
  // the message's advice.
  if (code == 401 || code == 403) {
    throw DatastoreValueError(tavlo_core::ErrorInit{
        .message = "ChromaDB refused the credentials (" + status + "): " + message +
                   ". Check the datastore credentials, then retry.",
        .cause = cause});
  }
  if (code == 400 || code == 404 || code == 409 || code == 422) {
    throw DatastoreValueError(tavlo_core::ErrorInit{
        .message = "ChromaDB refused the request (" + status + "): " + message + ". Correct the value and retry.",
        .cause = cause});
  }
  // Every other status of 300 or more lands here, redirects included, because the callers treat
  // any status of 300 or more as a refusal.
  throw DatastoreRuntimeError(tavlo_core::ErrorInit{
      .message = "ChromaDB request failed (" + status + "): " + message +
                 ". Check the datastore state and connection, then retry.",
      .cause = cause});
}

// Joins base_url (its trailing slashes already stripped) with the path, sends the optional JSON
// body, and parses the answer; any status of 300 or more never returns.
Task<json::value> call(StatePtr state, std::string method, std::string path, std::optional<json::value> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = state->options.base_url + path;
  request.json = std::move(body);
  request.empty_body = request.method == "POST";
  request.timeout = state->options.timeout;
  HttpResponse response = co_await state->http.send(std::move(request));
  if (response.status_code >= 300) raise_refusal(response);
  // An empty answer becomes a JSON null, so callers expecting a number or an object reject it with
  // their own error.
  if (response.text.empty()) co_return json::value();
  co_return response.json();
}

// The count of records an answer says a delete removed ({"deleted": n}); 0 when it
// says nothing of it.
std::int64_t deleted_count(const HttpResponse& response) {
  // A plain text search skips parsing answers that never mention the key; only a top-level integer
  // counts, so a value such as 2.0 or a nested "deleted" gives 0.
  if (response.text.find("\"deleted\"") == std::string::npos) return 0;
  try {
    json::value answer = response.json();
    if (const json::object* o = answer.if_object()) {
      if (const json::value* n = o->if_contains("deleted"); n != nullptr && n->is_int64()) return n->get_int64();
    }
  } catch (const std::exception&) {
  }
  return 0;
}

// POSTs a JSON text already written; answers the count of records the server says it
// deleted (0 for any other call).
Task<std::int64_t> post_text(StatePtr state, std::string path, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = state->options.base_url + path;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = state->options.timeout;
  HttpResponse response = co_await state->http.send(std::move(request));
  if (response.status_code >= 300) raise_refusal(response);
  co_return deleted_count(response);
}

// The defaults mean "no batch limit" and "send embeddings as lists", used for whatever the
// pre-flight answer leaves out.
struct ServerLimits {
  std::int64_t max_batch_size = std::numeric_limits<std::int64_t>::max();
  bool base64_embeddings = false;
};

// The lock is taken in its own block and released before the co_await below, so no std::mutex is
// held across a suspension. Two first callers running at once may both ask the server; each stores
// its answer.
Task<ServerLimits> server_limits(StatePtr state) {
  {
    std::lock_guard lock(state->mutex);
    // After one successful ask, max_batch_size always holds a value (int64 max when the server
    // gave none), so later calls never ask again.
    if (state->max_batch_size) co_return ServerLimits{*state->max_batch_size, state->base64_embeddings};
  }
  json::value answer = co_await call(state, "GET", "/api/v2/pre-flight-checks", std::nullopt);
  ServerLimits limits;
  if (const json::object* o = answer.if_object()) {
    // Only a positive integer is taken; a 0, a negative or a missing value leaves the limit at
    // int64 max, which sends all records at once.
    if (const json::value* m = o->if_contains("max_batch_size"); m != nullptr && m->is_int64() && m->get_int64() > 0) {
      limits.max_batch_size = m->get_int64();
    }
    if (const json::value* b = o->if_contains("supports_base64_encoding"); b != nullptr && b->is_bool()) {
      limits.base64_embeddings = b->get_bool();
    }
  }
  // A failed pre-flight throws out of call() before this point, so nothing is cached and the next
  // write asks again.
  std::lock_guard lock(state->mutex);
  state->max_batch_size = limits.max_batch_size;
  state->base64_embeddings = limits.base64_embeddings;
  co_return limits;
}

Task<std::int64_t> batch_limit(StatePtr state) {
  ServerLimits limits = co_await server_limits(state);
  co_return limits.max_batch_size;
}

// 0 when the key is missing or does not hold an array.
std::size_t list_size(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? v->get_array().size() : 0;
}

// Returns an empty array when from is past the end, and clamps the end: size 5, from 4, count 3
// copies element 4 only.
json::array slice(const json::array& a, std::size_t from, std::size_t count) {
  json::array out;
  if (from >= a.size()) return out;
  const std::size_t to = std::min(a.size(), from + count);
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) out.push_back(a[i]);
  return out;
}

// The records [from, from + count) of `body`: its `columns` sliced, the rest kept.
json::object slice_records(const json::object& body, const std::vector<std::string_view>& columns, std::size_t from,
                           std::size_t count) {
  // Keys outside `columns` ("where", say) and column keys that do not hold arrays are copied whole
  // into every part.
  json::object part;
  for (const auto& [key, value] : body) {
    const bool column = std::find(columns.begin(), columns.end(), std::string_view(key)) != columns.end();
    part.emplace(key, column && value.is_array() ? json::value(slice(value.get_array(), from, count)) : value);
  }
  return part;
}

// Values as little-endian 32-bit floats (what Chroma stores), base64-encoded.
std::string base64_floats(const double* values, std::size_t count) {
  // Four bytes per value: each double is narrowed to float and its bits written low byte first, so
  // the order is little-endian on any host; 1.0 gives bytes 00 00 80 3F.
  std::string bytes(count * 4, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(values[i]));
    for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The length is rounded up to a multiple of 4 and filled with '=', so tail padding needs no
  // extra step; one value (4 bytes) gives 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  std::size_t o = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // n is 3 for a full group and 1 or 2 for the tail.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t chunk = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Missing tail bytes shift in as zeros, so chunk always holds 24 bits.
      chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // n bytes yield n+1 characters, and the remaining positions keep their '='. For 4 bytes, the
    // first group gives 4 characters and the single tail byte gives 2 followed by "==".
    for (std::size_t k = 0; k <= n; ++k) out[o + k] = ALPHABET[(chunk >> (18 - 6 * k)) & 0x3f];
    o += 4;
  }
  return out;
}

// An embedding given as a list of numbers, as the server reads it in base64; nullopt
// for anything else.
std::optional<std::string> base64_embedding(const json::value& embedding) {
  // Anything but an array gives nullopt.
  const json::array* values = embedding.if_array();
  if (values == nullptr) return std::nullopt;
  std::vector<double> numbers;
  numbers.reserve(values->size());
  for (const json::value& v : *values) {
    // Doubles are taken as they are and integers converted; a string, null or nested value gives
    // nullopt, and the caller then leaves the whole list untouched.
    if (v.is_double()) {
      numbers.push_back(v.get_double());
    } else if (v.is_number()) {
      numbers.push_back(v.to_number<double>());
    } else {
      return std::nullopt;
    }
  }
  return base64_floats(numbers.data(), numbers.size());
}

// Embeddings given as lists of numbers in base64 (those already in base64 as they are).
void encode_embeddings(json::object& body) {
  json::value* embeddings = body.if_contains("embeddings");
  if (embeddings == nullptr || !embeddings->is_array()) return;
  // Only the first entry is checked: if it is a string, the list is taken to be encoded already
  // and is left as given.
  if (!embeddings->get_array().empty() && embeddings->get_array().front().is_string()) return;
  json::array encoded;
  encoded.reserve(embeddings->get_array().size());
  for (const json::value& e : embeddings->get_array()) {
    std::optional<std::string> text = base64_embedding(e);
    if (!text) return;  // not all lists of numbers: sent as given
    encoded.emplace_back(*text);
  }
  *embeddings = std::move(encoded);
}

// The largest request body sent at once; the server refuses larger ones (413).
constexpr std::size_t MAX_BODY_BYTES = 32 * 1024 * 1024;

// Sends `body` in as many requests as it takes, one after another: at most the
// server's batch size of records each, and records split further where a request
// would grow beyond MAX_BODY_BYTES. Answers the sum of the requests' deleted counts.
Task<std::int64_t> send_in_batches(StatePtr state, std::string path, json::object body,
                                   std::vector<std::string_view> columns) {
  const ServerLimits limits = co_await server_limits(state);
  // Encoding happens before slicing, so the sizes measured below are those of the bodies actually
  // sent.
  if (limits.base64_embeddings) encode_embeddings(body);
  // Records are counted by "ids"; the other columns are cut by the same index ranges.
  const std::size_t total = list_size(body, "ids");
  // The default limit of int64 max becomes the largest size_t, so a single range covers every
  // record.
  const auto limit = static_cast<std::size_t>(limits.max_batch_size);
  // (first record, record count) still to send; the next one at the back.
  std::vector<std::pair<std::size_t, std::size_t>> pending;
  // For example, 250 ids with a limit of 100 give (0,100), (100,100) and (200,50).
  for (std::size_t start = 0; start < total; start += limit) pending.emplace_back(start, std::min(limit, total - start));
  // With no ids (a delete by "where" alone, say), one request is still sent with the body as
  // given.
  if (total == 0) pending.emplace_back(0, 0);
  // Reversed so the first range sits at the back, where the loop takes it; the vector works as a
  // stack.
  std::reverse(pending.begin(), pending.end());
  std::int64_t deleted = 0;
  while (!pending.empty()) {
    const auto [from, count] = pending.back();
    pending.pop_back();
    // When one range covers every record (including the (0,0) case), the body is serialized whole,
    // without slicing.
    std::string text = count == total ? json::serialize(body) : json::serialize(slice_records(body, columns, from, count));
    // An oversized range is split in halves, the second pushed first so the first half is sent
    // next: (0,100) becomes (0,50) then (50,50). A single record is sent even when it exceeds the
    // limit.
    if (text.size() > MAX_BODY_BYTES && count > 1) {
      pending.emplace_back(from + count / 2, count - count / 2);
      pending.emplace_back(from, count / 2);
      continue;
    }
    // Requests run one after another; a failure throws here, and the requests sent before it stay
    // applied.
    deleted += co_await post_text(state, path, std::move(text));
  }
  co_return deleted;
}

// add, upsert and update differ only in this last path segment; all five record columns are
// sliced.
Task<void> write(StatePtr state, std::string collection_id, std::string_view operation, json::object records) {
  const std::string path = collection_path(state->options, collection_id, operation);
  std::vector<std::string_view> columns(std::begin(RECORD_COLUMNS), std::end(RECORD_COLUMNS));
  co_await send_in_batches(state, path, std::move(records), std::move(columns));
}

// Runs `task` on the library's I/O thread and waits for it.
template <class T>
Task<void> deliver(Task<T> task, std::promise<T>* promise) {
  // Every outcome, value or exception, goes into the promise, so nothing escapes to co_spawn's
  // completion handler.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

template <class T>
T block_on(Task<T> task) {
  // Waiting on the I/O thread would block the very thread that must run the task. The check only
  // applies when the executor is an io_context's; for any other executor it is skipped.
  boost::asio::any_io_executor io = tavlo_core::io_executor();
  if (const auto* ex = io.target<boost::asio::io_context::executor_type>(); ex != nullptr && ex->running_in_this_thread()) {
    throw tavlo_core::RuntimeError("A blocking ChromaDB call cannot run on the library's I/O thread.");
  }
  // The promise stays on this frame; deliver writes through its pointer, and result.get() does not
  // return before deliver has set it.
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  // The completion handler ignores its exception_ptr because deliver has already stored any
  // failure in the promise.
  boost::asio::co_spawn(io, deliver(std::move(task), &promise), [](const std::exception_ptr&) {});
  return result.get();
}

}  // namespace

ChromaRestClient::ChromaRestClient(ChromaRestOptions options) {
  validate_name(options.tenant, "tenant");
  validate_name(options.database, "database");
  while (!options.base_url.empty() && options.base_url.back() == '/') options.base_url.pop_back();
  state_ = std::make_shared<State>(std::move(options));
}

ChromaRestClient::~ChromaRestClient() = default;

const ChromaRestOptions& ChromaRestClient::options() const noexcept { return state_->options; }

void ChromaRestClient::validate_name(const std::string& name, std::string_view what) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // For example, "ab" fails on length, "-abc" fails on its first character, and "my.coll_1"
  // passes.
  const bool valid = name.size() >= 3 && name.size() <= 512 && alnum(name.front()) && alnum(name.back()) &&
                     std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
  if (!valid) {
    throw DatastoreValueError("Invalid ChromaDB " + std::string(what) + " name " + internal::py_repr(name) +
                              ": expected 3 to 512 characters from [a-zA-Z0-9._-], starting and ending with a letter "
                              "or digit. Correct the value and retry.");
  }
}

Task<ChromaCollectionRef> ChromaRestClient::get_or_create_collection(std::string name, json::object metadata) {
  // The collection name is checked here, before any request, like tenant and database in the
  // constructor.
  validate_name(name, "collection");
  StatePtr state = state_;
  json::object body{{"name", name}, {"get_or_create", true}};
  // Metadata is sent only when non-empty, so an empty object never reaches the server.
  if (!metadata.empty()) body.emplace("metadata", std::move(metadata));
  json::value answer = co_await call(state, "POST", collections_path(state->options), json::value(std::move(body)));
  const json::object* o = answer.if_object();
  const json::value* id = o != nullptr ? o->if_contains("id") : nullptr;
  // An answer without a string id is an error; the dimension is optional and taken only when it is
  // an integer.
  if (id == nullptr || !id->is_string()) {
    throw DatastoreRuntimeError("ChromaDB answered the collection request for " + internal::py_repr(name) +
                                " without a collection id. Check the datastore state and connection, then retry.");
  }
  ChromaCollectionRef ref{.id = std::string(id->get_string()), .name = std::move(name)};
  if (const json::value* d = o->if_contains("dimension"); d != nullptr && d->is_int64()) ref.dimension = d->get_int64();
  co_return ref;
}

Task<std::int64_t> ChromaRestClient::count(std::string collection_id) {
  StatePtr state = state_;
  json::value answer = co_await call(state, "GET", collection_path(state->options, collection_id, "count"), std::nullopt);
  // The count endpoint answers a bare integer; anything else, an empty body (null) included, is
  // refused.
  if (!answer.is_int64()) {
    throw DatastoreRuntimeError("ChromaDB answered a count with something else than a number. Check the datastore "
                                "state and connection, then retry.");
  }
  co_return answer.get_int64();
}

Task<void> ChromaRestClient::add(std::string collection_id, json::object records) {
  return write(state_, std::move(collection_id), "add", std::move(records));
}

Task<void> ChromaRestClient::upsert(std::string collection_id, json::object records) {
  return write(state_, std::move(collection_id), "upsert", std::move(records));
}

Task<void> ChromaRestClient::update(std::string collection_id, json::object records) {
  return write(state_, std::move(collection_id), "update", std::move(records));
}

// A get is one request, never batched; the arguments are sent as they are.
Task<json::object> ChromaRestClient::get(std::string collection_id, json::object arguments) {
  StatePtr state = state_;
  json::value answer =
      co_await call(state, "POST", collection_path(state->options, collection_id, "get"), json::value(std::move(arguments)));
  if (!answer.is_object()) {
    throw DatastoreRuntimeError("ChromaDB answered a get with something else than an object. Check the datastore "
                                "state and connection, then retry.");
  }
  co_return std::move(answer.get_object());
}

Task<std::int64_t> ChromaRestClient::delete_records(std::string collection_id, json::object arguments) {
  StatePtr state = state_;
  // Only "ids" is sliced; "where" and "where_document" are copied into every request. The returned
  // count is the sum of the per-request counts.
  std::vector<std::string_view> columns{"ids"};
  co_return co_await send_in_batches(state, collection_path(state->options, collection_id, "delete"), std::move(arguments),
                           std::move(columns));
}

// A query is one request, never batched.
Task<json::object> ChromaRestClient::query(std::string collection_id, json::object arguments) {
  StatePtr state = state_;
  json::value answer = co_await call(state, "POST", collection_path(state->options, collection_id, "query"),
                                     json::value(std::move(arguments)));
  if (!answer.is_object()) {
    throw DatastoreRuntimeError("ChromaDB answered a query with something else than an object. Check the datastore "
                                "state and connection, then retry.");
  }
  co_return std::move(answer.get_object());
}

Task<void> ChromaRestClient::heartbeat() {
  // The answer is discarded; only a refusal or transport failure matters.
  co_await call(state_, "GET", "/api/v2/heartbeat", std::nullopt);
}

// Gives int64 max when the server named no positive limit.
Task<std::int64_t> ChromaRestClient::max_batch_size() { return batch_limit(state_); }

Task<bool> ChromaRestClient::base64_embeddings() {
  ServerLimits limits = co_await server_limits(state_);
  co_return limits.base64_embeddings;
}

// Computed locally, with no call to the server.
std::string ChromaRestClient::base64_embedding(const std::vector<double>& values) {
  return base64_floats(values.data(), values.size());
}

ChromaCollectionRef ChromaRestClient::get_or_create_collection_blocking(std::string name, json::object metadata) {
  return block_on(get_or_create_collection(std::move(name), std::move(metadata)));
}

std::int64_t ChromaRestClient::count_blocking(std::string collection_id) {
  return block_on(count(std::move(collection_id)));
}

void ChromaRestClient::heartbeat_blocking(std::chrono::milliseconds timeout) {
  // Built directly rather than through call(), so the caller's timeout replaces options.timeout;
  // the method is left at HttpRequest's default.
  HttpRequest request;
  request.url = state_->options.base_url + "/api/v2/heartbeat";
  request.timeout = timeout;
  StatePtr state = state_;
  // State and request are passed as parameters rather than captured: coroutine parameters are
  // copied into the frame, while lambda captures live in the closure object, which is destroyed
  // before the task runs.
  auto probe = [](StatePtr state, HttpRequest request) -> Task<void> {
    HttpResponse response = co_await state->http.send(std::move(request));
    if (response.status_code >= 300) raise_refusal(response);
  };
  block_on(probe(std::move(state), std::move(request)));
}

}  // namespace tavlo_datastore::net
