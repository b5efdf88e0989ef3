#pragma once
// RedisDataStore: the capability-based store over Redis with its search module. It
// holds one client (the caller's, or one it made from a URL) and the name of one
// search index; it registers RedisFulltextCapability and RedisVectorCapability over
// that client, counts the documents of its index, and shows a filter as the search
// query text it stands for.
//
//   auto store = RedisDataStore::create({.index_name = "docs", .url = "redis://localhost:6379"});
//   store->with_vector(embedder).with_fulltext();
//   co_await store->fulltext()->create(chunks);
//
// Both capabilities registered without an index name share the store's index. When
// the server has no such index yet, the vector capability makes it, whichever
// capability is called first (the fulltext capability's first call has it made, with
// the fields of a first create's chunks): a vector capability needs a vector field of
// its embedding's dimension, which an index of the fulltext capability's own lacks.
// An index that exists without it (made by a store without the vector capability, or
// by another program) is refused by the vector capability with DatastoreRuntimeError.
//
// Constructing the store sends nothing to the server.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/redis/fulltext.hpp"
#include "tavlo_datastore/data_store/redis/options.hpp"
#include "tavlo_datastore/data_store/redis/vector.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::data_store::redis {

// Raised when the store cannot make its client from the URL given (a malformed URL): the
// generic connection error, with the URL's error as its nested cause
// (std::rethrow_if_nested gives it back).
class RedisClientCreationError : public tavlo_core::ConnectionError, public std::nested_exception {
 public:
  explicit RedisClientCreationError(const std::string& message)
      : tavlo_core::OSError(message), tavlo_core::ConnectionError(message) {}
};

class RedisDataStore : public BaseDataStore {
 public:
  using Args = RedisDataStoreArgs;

  // A client given is used (a URL beside it is ignored) and never closed; otherwise a
  // client is made from the URL (a malformed one raises tavlo_core::ConnectionError
  // "Failed to connect to Redis. ..." with the URL's error nested in it, as
  // std::rethrow_if_nested gives it back); neither raises
  // DatastoreValueError "Please provide either `url` or `client` when initializing
  // RedisDataStore.".
  static std::shared_ptr<RedisDataStore> create(Args args);
  RedisDataStore(ConstructionKey key, Args args);

  const std::string& index_name() const noexcept { return index_name_; }
  const std::shared_ptr<net::RedisClient>& client() const noexcept { return client_; }

  // FULLTEXT, then VECTOR.
  std::vector<CapabilityType> supported_capabilities() const override;

  // The number of documents of the store's index that the filters match (FT.SEARCH
  // NOCONTENT LIMIT 0 0), after reading the index's fields for the translation. Any
  // failure is logged and becomes DatastoreRuntimeError "Failed to get size. ...".
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

  std::shared_ptr<RedisFulltextCapability> fulltext() const;
  std::shared_ptr<RedisVectorCapability> vector() const;

  // The query text of the filter, or none when it constrains nothing. Reads the
  // index's fields first over a short blocking connection of its own (the client's
  // settings: user, password, TLS, database); when that fails it logs a warning and
  // translates without field types.
  std::optional<std::string> translate_query_filter(std::optional<core::filters::FilterInput> query_filter) const;

  // Closes the client when the store made it.
  Task<void> close();

 protected:
  // Named options "index_name" and "default_batch_size".
  std::shared_ptr<core::capabilities::BaseFulltextCapability> initialize_fulltext_capabilities(
      Kwargs kwargs) override;
  std::shared_ptr<core::capabilities::BaseVectorCapability> initialize_vector_capabilities(
      EMInvokerPtr em_invoker, Kwargs kwargs) override;

 private:
  RedisCapabilityArgs capability_args(std::string_view registration, Kwargs kwargs);

  std::string index_name_;
  std::shared_ptr<net::RedisClient> client_;
  bool owns_client_;
  // What the capabilities registered on each index know of it (see KnownIndex).
  std::mutex known_indexes_mutex_;
  std::map<std::string, std::shared_ptr<KnownIndex>> known_indexes_;
};

}  // namespace tavlo_datastore::data_store::redis

namespace tavlo_datastore::data_store {
using redis::RedisDataStore;
}  // namespace tavlo_datastore::data_store
