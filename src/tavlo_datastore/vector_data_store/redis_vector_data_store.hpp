#pragma once
// RedisVectorDataStore: the older vector-store contract and the cache mixin over a
// semantic cache of one Redis search index (Redis with its search module), through a
// RedisClient: the one given (never closed by the store) or one made from `url`
// (redis://localhost:6379/0 when neither is given).
//
//   RedisVectorDataStore::Args args{.index_name = "docs", .url = "redis://127.0.0.1:6379/0",
//                                   .embedding = invoker};
//   auto store = RedisVectorDataStore::create(std::move(args));
//   std::vector<std::string> ids = co_await store->add_chunks(std::move(chunks));
//   std::vector<Chunk> found = co_await store->query("solar");
//
// Every chunk and every cache value is one entry of the cache (a hash at
// "<index_name>:<entry id>"; see redis_semantic_cache_internal.hpp): "prompt" and
// "response" hold a chunk's content, "metadata" its metadata as JSON text, "chunk_id"
// its id; a cache value's prompt is its key escaped by sanitize_key (the whole key one
// word of the index), its vector the embedding of the key as given (as semantic_match
// embeds it), its response the value, and it holds no "metadata". A chunk's entry id
// follows from its id, so adding a stored id again replaces that chunk; a cache
// value's follows from its key alone, so storing the key again, from any program,
// replaces its entry (entries of the key under other ids, which earlier versions kept
// per filter values, are deleted once it is written).
// The store embeds through its invoker, awaited before anything is written; without
// one, add_chunks, query, store_cache and semantic_match raise DatastoreValueError,
// and the other operations work.
//
// - query: the top_k nearest entries (cosine), scored max(0, (2 - distance) / 2);
//   retrieval_params "filter": a search query text the entries must match.
// - query_by_id, delete_chunks_by_ids: each id is searched as a phrase on "chunk_id"
//   and only entries whose stored id equals it count; every match is read, page by
//   page, and every key is collected before anything is deleted.
// - exact_match, delete_entries_by_key: the cache values (never a chunk) whose stored
//   prompt equals the escaped key, whatever its length or case (an inflected or
//   re-cased key is another key). fuzzy_match: "%...%" marks around the escaped key
//   (at most 3).
// - clear: drops the index with its entries (FT.DROPINDEX DD).
// - get_size, query_by_field, query_by_vector and the three evictions raise
//   DatastoreNotImplementedError.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_datastore/data_store/redis/query_translator.hpp"
#include "tavlo_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

namespace tavlo_datastore::net {
class RedisClient;
}  // namespace tavlo_datastore::net

namespace tavlo_datastore::vector_data_store {

class RedisSemanticCache;
using data_store::redis::FieldDescription;

// The largest max_distance of RedisVectorDataStore::fuzzy_match (the most the search
// module's fuzzy syntax takes).
inline constexpr std::int64_t FUZZY_MATCH_MAX_DISTANCE = 3;

// Construction options of RedisVectorDataStore.
struct RedisVectorDataStoreArgs {
  std::string index_name{};
  // redis://, rediss:// or unix:// (see net::RedisClientOptions::from_url).
  std::optional<std::string> url{};
  // Used instead of a client made from `url`; stays the caller's.
  std::shared_ptr<net::RedisClient> client{};
  std::shared_ptr<tavlo_inference::BaseEMInvoker> embedding{};
  // Further filterable fields ({"name", "type": "text", "tag" or "numeric"}), before
  // "chunk_id" (text).
  std::optional<std::vector<FieldDescription>> additional_filter_fields{};
};

class RedisVectorDataStore : public BaseVectorDataStore, public mixin::CacheCompatibleMixin {
 public:
  using Args = RedisVectorDataStoreArgs;

  // Makes the client (sends nothing); a URL the client cannot read raises its
  // tavlo_core::ValueError.
  static std::shared_ptr<RedisVectorDataStore> create(Args args);
  RedisVectorDataStore(ConstructionKey key, Args args);
  ~RedisVectorDataStore() override;

  const std::string& index_name() const noexcept { return index_name_; }
  const std::optional<std::string>& url() const noexcept { return url_; }
  // The client in use: the one given, or the store's own.
  const std::shared_ptr<net::RedisClient>& client() const noexcept { return client_; }
  // The additional fields, then {"name": "chunk_id", "type": "text"}.
  const std::vector<FieldDescription>& filterable_fields() const noexcept { return filterable_fields_; }
  const std::shared_ptr<RedisSemanticCache>& cache_store() const noexcept { return cache_store_; }

  // Deletes every entry the search query text finds (the text used as it is). (Through
  // BaseVectorDataStore: the named argument "query".)
  Task<void> delete_chunks(std::string query, Kwargs kwargs = {});

  // The key with every punctuation character but "_" and every space escaped by a
  // backslash (data_store::redis::sanitize_key).
  static std::string _sanitize_key(std::string_view key);
  // The search query text of a metadata filter: one clause per entry, on the field of
  // that name as its type reads it, all required; none for none or an empty map. A
  // value that is neither text nor a number (nor a boolean), and a key that names no
  // filterable field, raise DatastoreValueError.
  std::optional<std::string> _generate_filter_expression(const std::optional<boost::json::object>& metadata) const;

 protected:
  Task<std::vector<Chunk>> do_query(std::string query, QueryArgs args) override;
  Task<std::vector<Chunk>> do_query_by_id(std::vector<std::string> ids) override;
  Task<std::vector<std::string>> do_add_chunks(std::vector<Chunk> chunks, Kwargs kwargs) override;
  Task<void> do_delete_chunks(Kwargs kwargs) override;
  Task<void> do_delete_chunks_by_ids(std::vector<std::string> ids, Kwargs kwargs) override;
  Task<void> do_clear() override;

  Task<void> _store_cache(std::string key, boost::json::value value, boost::json::object metadata) override;
  Task<boost::json::value> do_exact_match(std::string key, mixin::ExactMatchOptions options) override;
  Task<boost::json::value> do_fuzzy_match(std::string key, mixin::FuzzyMatchOptions options) override;
  Task<boost::json::value> do_semantic_match(std::string key, mixin::SemanticMatchOptions options) override;
  Task<void> do_delete_expired_entries(std::chrono::system_clock::time_point now, std::int64_t max_size) override;
  Task<void> do_delete_least_frequently_used_entries(std::int64_t num_entries) override;
  Task<void> do_delete_least_recently_used_entries(std::int64_t num_entries) override;
  Task<void> do_delete_entries_by_key(std::vector<std::string> keys,
                                      std::optional<boost::json::object> metadata) override;

 private:
  // The documents of chunk `id` (their stored "chunk_id" equal to it).
  Task<std::vector<data_store::redis::SearchDocument>> documents_of_id(std::string id);
  // The cache entries (not chunks) whose stored prompt is one of `prompts`, matching
  // the filter expression.
  Task<std::vector<data_store::redis::SearchDocument>> entries_of_prompts(std::vector<std::string> prompts,
                                                                          std::optional<std::string> filter);

  std::string index_name_;
  std::optional<std::string> url_;
  std::shared_ptr<net::RedisClient> client_;
  std::vector<FieldDescription> filterable_fields_;
  std::shared_ptr<RedisSemanticCache> cache_store_;
};

}  // namespace tavlo_datastore::vector_data_store
