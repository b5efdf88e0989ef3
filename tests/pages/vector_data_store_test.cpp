// The code of docs/stores/vector_data_store.md, run as the page shows it: each store's
// block against its test server (the in-memory one always), the operations on every
// store that offers them, the cache operations on Elasticsearch.

// docs:begin setup
#include "tavlo_datastore/vector_data_store.hpp"

using namespace tavlo_datastore::vector_data_store;
// docs:end setup

#include <cstdint>

#include <boost/json/serialize.hpp>

#include "pages/page_support.hpp"

namespace {

// The page's index, collection and Redis index.
const std::string PLACE = "docs_page_vector_data_store";

// Whether `id` is one of the ids of the chunks.
template <class Chunks>
std::string holds(const Chunks& chunks, const std::string& id) {
  return ("," + tavlo_pages::ids(chunks) + ",").find("," + id + ",") != std::string::npos ? "yes" : "no";
}

tavlo_core::Task<void> operations(std::shared_ptr<tavlo_datastore::vector_data_store::BaseVectorDataStore> store) {
  // docs:begin operations
  // store: a std::shared_ptr<BaseVectorDataStore> (Elasticsearch offers no query_by_id)
  std::vector<Chunk> chunks = {{.id = "1", .content = "Solar panels", .metadata = {{"topic", "energy"}}}};
  std::vector<std::string> ids = co_await store->add_chunks(std::move(chunks));   // embedded by the store
  QueryArgs args{.top_k = 5};
  std::vector<Chunk> found = co_await store->query("sunlight", std::move(args));   // best first, with scores
  std::vector<Chunk> same = co_await store->query_by_id(std::string("1"));
  co_await store->delete_chunks_by_ids(std::string("1"));
  // docs:end operations

  tavlo_pages::expect("ids written", ids.size() == 1 ? ids.front() : std::to_string(ids.size()) + " ids", "1");
  bool scored = !found.empty();
  for (const auto& chunk : found) scored = scored && chunk.score.has_value();
  tavlo_pages::expect("found, each with a score", scored ? "yes" : "no", "yes");
  for (std::size_t i = 1; i < found.size(); ++i) {
    if (*found[i].score > *found[i - 1].score) throw std::runtime_error("query: not best first");
  }
  tavlo_pages::expect("solar panels among the found", holds(found, "1"), "yes");
  tavlo_pages::expect("by id", tavlo_pages::ids(same), "1");
  tavlo_pages::expect("by id: the content", same.empty() ? "" : same.front().content, "Solar panels");
  std::vector<tavlo_core::Chunk> gone = co_await store->query_by_id(std::string("1"));
  tavlo_pages::expect("deleted", tavlo_pages::ids(gone), "");
}

tavlo_core::Task<void> cache_operations(
    std::shared_ptr<tavlo_datastore::vector_data_store::ElasticsearchVectorDataStore> store) {
  // docs:begin cache
  // store: an Elasticsearch vector store (Chroma and Redis lack some deletions, see the table)
  boost::json::object expiry{{"expire_at", "2027-01-01T00:00:00"}};
  co_await store->store_cache("What is the capital of France?", "Paris", std::move(expiry));
  mixin::FuzzyMatchOptions near{.max_distance = 2};
  boost::json::value hit = co_await store->fuzzy_match("What is the capital of Frnace?", std::move(near));
  if (!hit.is_null()) { /* the stored value of the nearest key */ }
  mixin::SemanticMatchOptions similar{.min_similarity = 0.9};
  boost::json::value close = co_await store->semantic_match("Which city is France's capital?", std::move(similar));
  co_await store->delete_least_recently_used_entries(100);
  // docs:end cache

  tavlo_pages::expect("fuzzy", boost::json::serialize(hit), "\"Paris\"");
  // The toy embedder puts the two questions at a cosine of 0.5, a score of 0.75: below
  // 0.9, no match. The stored question itself scores 1.
  tavlo_pages::expect("semantic, not similar enough", boost::json::serialize(close), "null");
  tavlo_datastore::vector_data_store::mixin::SemanticMatchOptions again{.min_similarity = 0.9};
  tavlo_core::Task<boost::json::value> itself = store->semantic_match("What is the capital of France?", std::move(again));
  boost::json::value same = co_await std::move(itself);
  tavlo_pages::expect("semantic, the stored question", boost::json::serialize(same), "\"Paris\"");
  // No look-up wrote a last use: the eviction found nothing to delete.
  boost::json::value kept = co_await store->exact_match("What is the capital of France?");
  tavlo_pages::expect("kept by the eviction", boost::json::serialize(kept), "\"Paris\"");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
tavlo_core::Task<void> in_memory_section(std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  // docs:begin in_memory
  auto memory = InMemoryVectorDataStore::create(embedder);   // no embedder: no vector search
  // docs:end in_memory

  std::shared_ptr<tavlo_datastore::vector_data_store::BaseVectorDataStore> any = memory;
  co_await operations(std::move(any));
}
#pragma GCC diagnostic pop

tavlo_core::Task<void> chroma_section(std::string host, std::int64_t port,
                                      std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  // docs:begin chroma
  ChromaVectorDataStore::Args chroma_args{.collection_name = "docs_page_vector_data_store", .embedding = embedder,
                                          .client_type = ChromaClientType::HTTP, .host = host, .port = port};
  auto chroma = ChromaVectorDataStore::create(std::move(chroma_args));   // gets or creates the collection now
  // docs:end chroma

  // What an earlier run left: the one chunk the operations write.
  std::string leftover = "1";
  co_await chroma->delete_chunks_by_ids(std::move(leftover));
  std::shared_ptr<tavlo_datastore::vector_data_store::BaseVectorDataStore> any = chroma;
  co_await operations(std::move(any));
}

tavlo_core::Task<void> elasticsearch_section(std::string url, std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  {
    // The chunks the block queries, written by a store of their own.
    tavlo_datastore::vector_data_store::ElasticsearchVectorDataStore::Args args{
        .index_name = PLACE, .embedding = embedder, .url = url};
    auto writer = tavlo_datastore::vector_data_store::ElasticsearchVectorDataStore::create(std::move(args));
    std::vector<tavlo_core::Chunk> chunks = {
        {.id = "1", .content = "Solar panels turn sunlight into power", .metadata = {{"topic", "energy"}}},
        {.id = "2", .content = "Wind turbines", .metadata = {{"topic", "energy"}}},
        {.id = "3", .content = "Sunlight on the planets", .metadata = {{"topic", "space"}}}};
    co_await writer->add_chunks(std::move(chunks));
  }

  // docs:begin elasticsearch
  ElasticsearchVectorDataStore::Args es_args{.index_name = "docs_page_vector_data_store", .embedding = embedder,
                                             .url = url};
  auto es = ElasticsearchVectorDataStore::create(std::move(es_args));   // sends nothing
  ElasticsearchQueryArgs knn{.top_k = 5,
                             .retrieval_params = ElasticsearchRetrievalParams{
                                 .fetch_k = 100, .filter = boost::json::object{{"term", {{"metadata.topic.keyword", "energy"}}}}}};
  std::vector<Chunk> hits = co_await es->query("sunlight", std::move(knn));
  Bm25QueryArgs words{.top_k = 5};
  std::vector<Chunk> by_words = co_await es->bm25_query("solar panels", std::move(words));
  // docs:end elasticsearch

  tavlo_pages::expect("kNN within the filter, nearest first", tavlo_pages::ids(hits), "1,2");
  tavlo_pages::expect("BM25", tavlo_pages::ids(by_words), "1");

  co_await cache_operations(es);
}

tavlo_core::Task<void> redis_section(std::string url, std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  // docs:begin redis
  RedisVectorDataStore::Args redis_args{.index_name = "docs_page_vector_data_store", .url = url, .embedding = embedder};
  auto redis = RedisVectorDataStore::create(std::move(redis_args));   // sends nothing
  boost::json::object an_hour{{"ttl", 3600}};
  co_await redis->store_cache("hello", "world", std::move(an_hour));
  // docs:end redis

  boost::json::value world = co_await redis->exact_match("hello");
  tavlo_pages::expect("stored", boost::json::serialize(world), "\"world\"");
  std::shared_ptr<tavlo_datastore::vector_data_store::BaseVectorDataStore> any = redis;
  co_await operations(std::move(any));
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, VectorDataStoreInMemory) { tavlo_core::syncify(in_memory_section(tavlo_pages::toy_embedder())); }

TEST(Pages, VectorDataStoreChroma) {
  auto url = tavlo_pages::server("CHROMA_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_CHROMA_URL is not set";
  auto server = tavlo_pages::host_and_port(*url);
  ASSERT_TRUE(server) << "not an http://host:port address: " << *url;
  tavlo_core::syncify(chroma_section(server->first, server->second, tavlo_pages::toy_embedder()));
}

TEST(Pages, VectorDataStoreElasticsearch) {
  auto url = tavlo_pages::server("ELASTICSEARCH_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
  tavlo_pages::delete_elastic_index(*url, PLACE);
  tavlo_core::syncify(elasticsearch_section(*url, tavlo_pages::toy_embedder()));
  tavlo_pages::delete_elastic_index(*url, PLACE);
}

TEST(Pages, VectorDataStoreRedis) {
  auto url = tavlo_pages::server("REDIS_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  // The page's index and its entries, dropped before and after.
  auto store = tavlo_datastore::vector_data_store::RedisVectorDataStore::create({.index_name = PLACE, .url = *url});
  tavlo_core::syncify(store->clear());
  tavlo_core::syncify(redis_section(*url, tavlo_pages::toy_embedder()));
  tavlo_core::syncify(store->clear());
}
