#pragma once
// The client of Chroma's HTTP API (version 2) over the asynchronous HTTP client: the
// collection calls of one tenant and database, each sent as one JSON request.
//
//   ChromaRestClient client({.base_url = "http://127.0.0.1:8000"});
//   ChromaCollectionRef c = co_await client.get_or_create_collection("chunks");
//   co_await client.add(c.id, {{"ids", {"a"}}, {"documents", {"text"}}, {"embeddings", {{0.0}}}});
//   boost::json::object page = co_await client.get(c.id, {{"limit", 10}, {"include", {"documents"}}});
//
// The arguments of a call are its JSON body ("ids", "where", "where_document",
// "include", "limit", ...); the answer is the server's JSON object. Writes larger than
// the server's largest batch (its pre-flight `max_batch_size`, asked once) are sent as
// consecutive requests of at most that many records, in order.
//
// Failures: transport failures are the HTTP client's (HttpConnectionError, a
// ConnectionError; HttpTimeoutError, a TimeoutError). An answer the server refuses
// becomes a library error carrying the server's own explanation:
//   400, 404, 409, 422 (arguments)   DatastoreValueError
//   401, 403 (credentials)            DatastoreValueError
//   anything else                     DatastoreRuntimeError
// each with the HttpStatusError as its cause. Names are checked before any request:
// Chroma takes 3 to 512 characters of [a-zA-Z0-9._-], starting and ending with a
// letter or digit.
//
// The `*_blocking` calls run the same request on the library's I/O thread and wait
// for it; they serve synchronous callers (constructors) and work from any thread but
// that I/O thread itself (they refuse there with RuntimeError rather than deadlock).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/http.hpp"

namespace tavlo_datastore::net {

struct ChromaRestOptions {
  // "http://host:port" or "https://host:port"; no path.
  std::string base_url{};
  // Sent with every request (authentication headers, say).
  HttpHeaders headers{};
  // PEM bundle of the authorities to trust instead of the system's.
  std::optional<std::string> ca_file{};
  std::string tenant{"default_tenant"};
  std::string database{"default_database"};
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Largest number of connections open at once.
  std::size_t max_connections = 16;
};

// A collection as the server names it.
struct ChromaCollectionRef {
  std::string id{};    // the server's identifier (a UUID)
  std::string name{};
  // The length of its embeddings, once the server has seen one.
  std::optional<std::int64_t> dimension{};
};

class ChromaRestClient {
 public:
  explicit ChromaRestClient(ChromaRestOptions options);
  ~ChromaRestClient();
  ChromaRestClient(const ChromaRestClient&) = delete;
  ChromaRestClient& operator=(const ChromaRestClient&) = delete;

  const ChromaRestOptions& options() const noexcept;

  // The collection of that name in the client's tenant and database, created empty
  // (with the server's default configuration, and `metadata` when given: its
  // "hnsw:space", say) when missing.
  tavlo_core::Task<ChromaCollectionRef> get_or_create_collection(std::string name, boost::json::object metadata = {});
  tavlo_core::Task<std::int64_t> count(std::string collection_id);
  // Record writes: `records` holds the parallel lists "ids", "documents",
  // "metadatas", "embeddings" (and "uris"), plus any further arguments.
  tavlo_core::Task<void> add(std::string collection_id, boost::json::object records);
  tavlo_core::Task<void> upsert(std::string collection_id, boost::json::object records);
  tavlo_core::Task<void> update(std::string collection_id, boost::json::object records);
  // {"ids": [...], "documents": [...], "metadatas": [...], "embeddings": [...], ...}
  tavlo_core::Task<boost::json::object> get(std::string collection_id, boost::json::object arguments);
  // Removes the records meeting every argument given ("ids", "where",
  // "where_document"); long id lists go in several requests. Answers how many records
  // the server says it removed (0 from a server that does not say).
  tavlo_core::Task<std::int64_t> delete_records(std::string collection_id, boost::json::object arguments);
  // {"ids": [[...]], "distances": [[...]], ...}: one list per query embedding.
  tavlo_core::Task<boost::json::object> query(std::string collection_id, boost::json::object arguments);
  // GET /api/v2/heartbeat.
  tavlo_core::Task<void> heartbeat();
  // The server's largest batch (asked once, then remembered).
  tavlo_core::Task<std::int64_t> max_batch_size();
  // Whether the server reads the embeddings of a write in base64 (asked with the
  // largest batch). Writes convert embeddings given as lists of numbers themselves;
  // a caller that builds its records for such a server gives them as
  // base64_embedding texts at once.
  tavlo_core::Task<bool> base64_embeddings();
  // An embedding as such a server reads it: its values as little-endian 32-bit
  // floats, base64-encoded.
  static std::string base64_embedding(const std::vector<double>& values);

  ChromaCollectionRef get_or_create_collection_blocking(std::string name, boost::json::object metadata = {});
  std::int64_t count_blocking(std::string collection_id);
  void heartbeat_blocking(std::chrono::milliseconds timeout);

  // Refuses a tenant, database or collection name Chroma would refuse
  // (DatastoreValueError naming `what` and the name).
  static void validate_name(const std::string& name, std::string_view what);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavlo_datastore::net
