// The Elasticsearch vector store against the real Elasticsearch node
// (TAVLO_TEST_ELASTICSEARCH_URL): the index its first write makes, kNN, field, BM25 and
// type-ahead queries, the cache look-ups and the least-used evictions; and, since the
// Elasticsearch test node has no delete-by-query, the deletions by query against the
// OpenSearch node (TAVLO_TEST_OPENSEARCH_URL) on an index made for them, hostile keys
// included; the evictions on indexes where no document carries their field, and the
// cache before the first write makes the index, on both nodes.
// tests/elasticsearch/vector_data_store_requests_test.cpp pins the bodies.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "integration/elasticsearch/es_test_support.hpp"
#include "support/error_text.hpp"
#include "support/table_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"
#include "tavlo_datastore/vector_data_store/elasticsearch_vector_data_store.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_elastic_test::ids;
using tavlo_inference::Vector;
using tavlo_test::error_text;
using vds::ElasticsearchVectorDataStore;
using Texts = std::vector<std::string>;

using TableInvoker = tavlo_test::TableEMInvoker;

std::map<std::string, Vector> compass() {
  return {{"north", {0, 1, 0}}, {"east", {1, 0, 0}}, {"north-east", {0.6, 0.8, 0}}, {"south", {0, -1, 0}},
          {"up", {0, 0, 1}}};
}

// The score Elasticsearch gives a cosine similarity c.
double es_score(double c) { return (1 + c) / 2; }

// A store over an index of its own, which the guard removes.
struct FreshStore {
  std::shared_ptr<ElasticsearchVectorDataStore> store;
  std::shared_ptr<tavlo_elastic_test::IndexGuard> guard;
};

// The LRU and LFU evictions choose among the cache entries that carry their field
// ("last_used_at", "access_count"; a look-up writes neither), older "cache_created"
// first. On an index where no document carries one of these fields the engine has no
// mapping for it. Each case runs each eviction on a fresh index: an eviction that finds
// no entry carrying its field deletes nothing and succeeds; beside entries that lack
// it, it takes exactly the entries that carry it.
void expect_evictions_need_only_their_field(const std::function<FreshStore()>& fresh) {
  struct Case {
    std::string name;
    std::function<void(ElasticsearchVectorDataStore&)> fill;
    Texts kept_by_lru;  // the cache keys left after delete_least_recently_used_entries(100)
    Texts kept_by_lfu;  // ... after delete_least_frequently_used_entries(100)
    std::int64_t records;  // the documents that are not cache entries (all of them stay)
  };
  const std::vector<Case> cases = {
      {"one entry that no look-up touched",
       [](ElasticsearchVectorDataStore& s) { syncify(s.store_cache("What is the capital of France?", "Paris")); },
       {"What is the capital of France?"}, {"What is the capital of France?"}, 0},
      {"chunks alone",
       [](ElasticsearchVectorDataStore& s) {
         std::vector<Chunk> chunks{{.id = "c1", .content = "north"}, {.id = "c2", .content = "east"}};
         syncify(s.add_chunks(std::move(chunks)));
       },
       {}, {}, 2},
      // The fields are mapped, "cache_created" and "original_key" are not.
      {"the application's records carrying both fields",
       [](ElasticsearchVectorDataStore& s) {
         std::vector<Chunk> chunks{
             {.id = "app-1", .content = "north", .metadata = {{"access_count", 0}, {"last_used_at", "2000-01-01T00:00:00"}}}};
         syncify(s.add_chunks(std::move(chunks)));
       },
       {}, {}, 1},
      {"entries with and without the fields",
       [](ElasticsearchVectorDataStore& s) {
         syncify(s.store_cache("untouched", "v"));
         syncify(s.store_cache("counted", "v", json::object{{"access_count", 1}}));
         syncify(s.store_cache("dated", "v", json::object{{"last_used_at", "2024-01-01T00:00:00"}}));
       },
       {"untouched", "counted"}, {"untouched", "dated"}, 0},
  };
  for (const Case& c : cases) {
    for (const bool lru : {true, false}) {
      SCOPED_TRACE(c.name + (lru ? ", LRU" : ", LFU"));
      FreshStore f = fresh();
      c.fill(*f.store);
      if (lru) {
        EXPECT_NO_THROW(syncify(f.store->delete_least_recently_used_entries(100)));
      } else {
        EXPECT_NO_THROW(syncify(f.store->delete_least_frequently_used_entries(100)));
      }
      Texts kept;
      for (const char* key : {"What is the capital of France?", "untouched", "counted", "dated"}) {
        if (!syncify(f.store->exact_match(key)).is_null()) kept.push_back(key);
      }
      const Texts& wanted = lru ? c.kept_by_lru : c.kept_by_lfu;
      EXPECT_EQ(kept, wanted);
      EXPECT_EQ(syncify(f.store->get_size()), c.records + static_cast<std::int64_t>(wanted.size()));
    }
  }
}

// The store makes its index with its first write. Until then its cache holds nothing:
// each look-up misses, each eviction and deletion of entries deletes nothing and
// succeeds, and none of them makes the index (get_size still finds none). The
// OpenSearch node serves the deletions by query, which the Elasticsearch node lacks,
// but not the semantic look-up's Elasticsearch kNN search.
void expect_no_index_to_be_an_empty_cache(ElasticsearchVectorDataStore& s, bool opensearch_node) {
  struct Operation {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Operation> operations = {
      {"exact_match", [&] { EXPECT_TRUE(syncify(s.exact_match("north")).is_null()); }},
      {"fuzzy_match", [&] { EXPECT_TRUE(syncify(s.fuzzy_match("north")).is_null()); }},
      {"delete_least_recently_used_entries", [&] { syncify(s.delete_least_recently_used_entries(10)); }},
      {"delete_least_frequently_used_entries", [&] { syncify(s.delete_least_frequently_used_entries(10)); }},
  };
  if (opensearch_node) {
    operations.push_back(
        {"delete_expired_entries", [&] { syncify(s.delete_expired_entries(std::chrono::system_clock::now())); }});
    operations.push_back({"delete_entries_by_key", [&] { syncify(s.delete_entries_by_key(std::string("north"))); }});
  } else {
    operations.push_back({"semantic_match", [&] { EXPECT_TRUE(syncify(s.semantic_match("north")).is_null()); }});
  }
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    EXPECT_NO_THROW(operation.run());
  }
  EXPECT_THROW(syncify(s.get_size()), tavlo_datastore::net::ElasticApiError);
}

class EsVectorStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tavlo_es_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
    admin_ = tavlo_es_test::admin_client();
    index_ = tavlo_es_test::fresh_index("tavlo-vds");
  }
  void TearDown() override {
    if (admin_) tavlo_es_test::delete_index(index_);
  }
  std::shared_ptr<ElasticsearchVectorDataStore> store(vds::StoreEmbedding embedding =
                                                          std::make_shared<TableInvoker>(compass())) {
    return ElasticsearchVectorDataStore::create(
        {.index_name = index_, .embedding = std::move(embedding), .url = *tavlo_es_test::server_url()});
  }
  void refresh() { syncify(admin_->refresh(index_)); }

  std::shared_ptr<tavlo_datastore::net::ElasticClient> admin_;
  std::string index_;
};

TEST_F(EsVectorStore, ChunksAndQueries) {
  auto s = store();
  EXPECT_THROW(syncify(s->get_size()), tavlo_datastore::net::ElasticApiError);  // no index yet
  EXPECT_EQ(syncify(s->add_chunks(Chunk{.id = "n", .content = "north", .metadata = {{"dir", "n"}}})), Texts{"n"});
  EXPECT_EQ(syncify(s->add_chunks(std::vector<Chunk>{{.id = "e", .content = "east", .metadata = {{"dir", "e"}}},
                                                     {.id = "ne", .content = "north-east", .metadata = {{"chunk_id", "alias"}}},
                                                     {.id = "s", .content = "south", .metadata = {{"id", "meta-id"}}}})),
            (Texts{"e", "ne", "s"}));
  EXPECT_EQ(syncify(s->get_size()), 4);

  // Nearest first, with the engine's cosine scores; ids from "chunk_id", else the
  // document's id (the same on every read), else the metadata's "id".
  const std::vector<Chunk> north = syncify(s->query("north", {.top_k = 3}));
  EXPECT_EQ(ids(north), (Texts{"n", "alias", "e"}));
  EXPECT_NEAR(*north[0].score, es_score(1.0), 1e-6);
  EXPECT_NEAR(*north[1].score, es_score(0.8), 1e-6);
  EXPECT_EQ(north[0].metadata, (json::object{{"dir", "n"}}));
  EXPECT_EQ(ids(syncify(s->query("north", {.top_k = 3}))), ids(north));
  EXPECT_EQ(ids(syncify(s->query("south", {.top_k = 1}))), Texts{"s"});
  // size beyond top_k: that many come back; a filter in the query DSL.
  EXPECT_EQ(syncify(s->query("north", {.top_k = 1, .retrieval_params = vds::ElasticsearchRetrievalParams{.size = 4}})).size(),
            4u);
  const json::value dir_e = json::parse(R"({"term": {"metadata.dir.keyword": "e"}})");
  EXPECT_EQ(ids(syncify(s->query("north", {.retrieval_params = vds::ElasticsearchRetrievalParams{.filter = dir_e}}))),
            Texts{"e"});
  // By vector: the first top_k at or above min_similarity.
  EXPECT_EQ(ids(syncify(s->query_by_vector({0, 1, 0}, {.top_k = 3, .min_similarity = es_score(0.5)}))),
            (Texts{"n", "alias"}));
  EXPECT_EQ(ids(syncify(s->query_by_vector({0, 1, 0}, {.top_k = 2, .min_similarity = 0}))), (Texts{"n", "alias"}));

  // By field: the documents' own ids, no score.
  vds::BaseVectorDataStore& base = *s;
  const std::vector<Chunk> field = syncify(base.query_by_field({{"filter", dir_e}}));
  ASSERT_EQ(field.size(), 1u);
  EXPECT_EQ(field[0], (Chunk{.id = "e", .content = "east", .metadata = {{"dir", "e"}}}));
  EXPECT_EQ(syncify(base.query_by_field({}, {.limit = 2})).size(), 2u);
  EXPECT_EQ(syncify(base.query_by_field({})).size(), 4u);

  syncify(s->delete_chunks_by_ids("e"));
  syncify(s->delete_chunks_by_ids(Texts{"s", "missing"}));
  EXPECT_EQ(syncify(s->get_size()), 2);
  const Texts written = syncify(s->add_embeddings({{"up text", {0, 0, 1}}}, {.ids = Texts{"u"}}));
  EXPECT_EQ(written, Texts{"u"});
  EXPECT_EQ(ids(syncify(s->query_by_vector({0, 0.1, 1}, {.top_k = 1}))), Texts{"u"});
}

TEST_F(EsVectorStore, Bm25AndTypeAhead) {
  // The index with a completion field besides the store's own; metadata mapped as it
  // comes (texts with a keyword sub-field).
  json::object mapping = json::parse(R"({"mappings": {"properties": {
      "text": {"type": "text"},
      "vector": {"type": "dense_vector", "dims": 3, "index": true, "similarity": "cosine"},
      "title": {"type": "completion"}}}})")
                             .as_object();
  syncify(admin_->create_index(index_, mapping));
  json::array entries;
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> docs = {
      {"d1", "solar panels convert sunlight", "solar panels", "energy"},
      {"d2", "solar cells and solar farms", "solar cells", "energy"},
      {"d3", "the solar system has planets", "the solar system", "space"},
      {"d4", "   ", "blank", "space"}};
  for (const auto& [id, text, title, category] : docs) {
    entries.emplace_back(json::object{{"index", {{"_index", index_}, {"_id", id}}}});
    entries.emplace_back(json::object{{"text", text},
                                      {"vector", {1.0, 0.0, 0.0}},
                                      {"title", title},
                                      {"metadata", {{"category", category}}}});
  }
  syncify(admin_->bulk(entries, {{"refresh", "true"}}));
  auto s = store();

  // BM25 ranks; a blank text is skipped; k1 and b do not empty the answer.
  EXPECT_EQ(ids(syncify(s->bm25_query("solar"))), (Texts{"d2", "d1", "d3"}));
  EXPECT_EQ(ids(syncify(s->bm25_query("solar", {.top_k = 2, .k1 = 1.2, .b = 0.75}))), (Texts{"d2", "d1"}));
  EXPECT_EQ(ids(syncify(s->bm25_query("solar", {.filter = json::object{{"category", "space"}}}))), Texts{"d3"});
  EXPECT_EQ(ids(syncify(s->bm25_query("solar", {.filter = json::parse(R"({"term": {"metadata.category": "energy"}})")}))),
            (Texts{"d2", "d1"}));
  EXPECT_EQ(syncify(s->bm25_query("planets"))[0], (Chunk{.id = "d3", .content = "the solar system has planets",
                                                         .metadata = {{"category", "space"}}}));

  Texts completions = syncify(s->autocomplete("sol", {.field = "title"}));
  std::sort(completions.begin(), completions.end());
  EXPECT_EQ(completions, (Texts{"solar cells", "solar panels"}));
  EXPECT_EQ(syncify(s->autocomplete("xyz", {.field = "title"})), Texts{});
  EXPECT_EQ(syncify(s->autosuggest("sol", {.search_fields = {"text"}, .autocomplete_field = "metadata.category.keyword"})),
            (Texts{"energy", "space"}));
  EXPECT_EQ(syncify(s->autosuggest("plan", {.search_fields = {"text"}, .autocomplete_field = "metadata.category.keyword"})),
            Texts{"space"});
  Texts fragments = syncify(s->shingles("planet", {.field = "text"}));
  EXPECT_EQ(fragments, Texts{"the solar system has planets"});
  // A field no document holds: the engine's error, logged, and no suggestions.
  EXPECT_TRUE(syncify(s->autocomplete("sol", {.field = "text"})).empty());
}

// The cache's entries: exact keys of any length and text, fuzzy and semantic matching,
// and the LRU and LFU evictions, which delete exactly the entries they choose.
TEST_F(EsVectorStore, CacheOperations) {
  auto s = store(std::make_shared<TableInvoker>(std::map<std::string, Vector>{
      {"cats", {1, 0, 0}}, {"kittens", {0.8, 0.6, 0}}, {"dogs", {0, 1, 0}}}));
  // A first key that looks like a date, then keys that do not; values of any kind.
  syncify(s->store_cache("2024-01-01", json::value(5)));
  syncify(s->store_cache("cats", "v-cats", json::object{{"tenant", "a"}}));
  syncify(s->store_cache("dogs", json::parse(R"({"list": [1, "x"]})"), json::object{{"tenant", "b"}}));
  const std::vector<std::string> hostile = {"it's \"q\"", "a | b", "x)", "@k:*", "%%", "back\\slash",
                                            std::string(300, 'k'), std::string(300, 'k') + "l", "Cats"};
  const auto value = [](std::size_t i) { return json::value(static_cast<std::int64_t>(i)); };
  for (std::size_t i = 0; i < hostile.size(); ++i) syncify(s->store_cache(hostile[i], value(i)));

  EXPECT_EQ(syncify(s->exact_match("2024-01-01")), json::value(5));
  EXPECT_EQ(syncify(s->exact_match("cats")), json::value("v-cats"));
  EXPECT_EQ(syncify(s->exact_match("dogs")), json::parse(R"({"list": [1, "x"]})"));
  for (std::size_t i = 0; i < hostile.size(); ++i) EXPECT_EQ(syncify(s->exact_match(hostile[i])), value(i)) << i;
  EXPECT_TRUE(syncify(s->exact_match("cat")).is_null());
  using vds::mixin::ExactMatchOptions;
  using vds::mixin::FuzzyMatchOptions;
  using vds::mixin::SemanticMatchOptions;
  EXPECT_TRUE(syncify(s->exact_match("cats", ExactMatchOptions{.metadata = json::object{{"tenant", "b"}}})).is_null());

  EXPECT_EQ(syncify(s->fuzzy_match("dogz", FuzzyMatchOptions{.max_distance = 1})), json::parse(R"({"list": [1, "x"]})"));
  // With metadata, a key nowhere near is no match (it used to answer the tenant's entry).
  EXPECT_TRUE(syncify(s->fuzzy_match("zebra", FuzzyMatchOptions{.metadata = json::object{{"tenant", "a"}}})).is_null());
  EXPECT_EQ(syncify(s->fuzzy_match("cots", FuzzyMatchOptions{.max_distance = 1, .metadata = json::object{{"tenant", "a"}}})),
            json::value("v-cats"));

  // kittens: cosine 0.8 with cats, score 0.9.
  EXPECT_EQ(syncify(s->semantic_match("kittens", SemanticMatchOptions{.min_similarity = 0.89})), json::value("v-cats"));
  EXPECT_TRUE(syncify(s->semantic_match("kittens", SemanticMatchOptions{.min_similarity = 0.91})).is_null());
  EXPECT_EQ(syncify(s->semantic_match("kittens", SemanticMatchOptions{.min_similarity = 0,
                                                                      .metadata = json::object{{"tenant", "b"}}})),
            json::parse(R"({"list": [1, "x"]})"));
}

TEST_F(EsVectorStore, LeastUsedEvictionsDeleteExactlyTheChosenEntries) {
  auto s = store();
  // access_count 3, 1, 2, 1 and last use in another order; the earlier entry first
  // among equal counts.
  const std::vector<std::tuple<std::string, int, std::string, std::string>> entries = {
      {"k1", 3, "2024-01-04T00:00:00", "2024-01-01T00:00:00"}, {"k2", 1, "2024-01-01T00:00:00", "2024-01-02T00:00:00"},
      {"k3", 2, "2024-01-03T00:00:00", "2024-01-03T00:00:00"}, {"k4", 1, "2024-01-02T00:00:00", "2024-01-01T12:00:00"}};
  for (const auto& [key, count, used, created] : entries) {
    syncify(s->store_cache(key, "v", json::object{{"access_count", count}, {"last_used_at", used}}));
  }
  // cache_created as given (store_cache writes the time of storing).
  for (const auto& [key, count, used, created] : entries) {
    json::object body{{"query", {{"term", {{"metadata.original_key.keyword", key}}}}}};
    const json::value found = syncify(admin_->search(index_, body));
    const std::string id(found.at("hits").at("hits").at(0).at("_id").as_string());
    json::object doc{{"doc", {{"metadata", {{"cache_created", created}}}}}};
    syncify(admin_->request("POST", "/" + index_ + "/_update/" + id, {{"refresh", "true"}}, json::value(doc)));
  }
  syncify(s->store_cache("unused", "v"));  // no access data: never chosen
  syncify(s->delete_least_frequently_used_entries(2));
  const auto left = [&] {
    Texts out;
    for (const char* k : {"k1", "k2", "k3", "k4", "unused"}) {
      if (!syncify(s->exact_match(k)).is_null()) out.push_back(k);
    }
    return out;
  };
  EXPECT_EQ(left(), (Texts{"k1", "k3", "unused"}));
  syncify(s->delete_least_recently_used_entries(1));
  EXPECT_EQ(left(), (Texts{"k1", "unused"}));
  syncify(s->delete_least_recently_used_entries(10));
  EXPECT_EQ(left(), Texts{"unused"});
}

// The evictions take cache entries only: a record of the application's in the same
// index that carries access data of its own, ranking first, stays.
TEST_F(EsVectorStore, LeastUsedEvictionsKeepTheApplicationsRecords) {
  auto s = store();
  std::vector<Chunk> records{Chunk{.id = "app-1",
                                   .content = "north",
                                   .metadata = {{"access_count", 0}, {"last_used_at", "2000-01-01T00:00:00"}}}};
  syncify(s->add_chunks(std::move(records)));
  syncify(s->store_cache("k1", "v", json::object{{"access_count", 1}, {"last_used_at", "2024-01-02T00:00:00"}}));
  syncify(s->store_cache("k2", "v", json::object{{"access_count", 2}, {"last_used_at", "2024-01-01T00:00:00"}}));
  syncify(s->delete_least_frequently_used_entries(1));
  EXPECT_TRUE(syncify(s->exact_match("k1")).is_null());
  EXPECT_EQ(syncify(s->get_size()), 2);
  syncify(s->delete_least_recently_used_entries(1));
  EXPECT_TRUE(syncify(s->exact_match("k2")).is_null());
  json::object app{{"filter", {{"ids", {{"values", json::array{"app-1"}}}}}}};
  EXPECT_EQ(ids(syncify(s->query_by_field(app))), Texts{"app-1"});
}

TEST_F(EsVectorStore, NoIndexYetIsAnEmptyCache) { expect_no_index_to_be_an_empty_cache(*store(), false); }

TEST_F(EsVectorStore, LeastUsedEvictionsNeedNoDocumentWithTheirField) {
  expect_evictions_need_only_their_field([] {
    const std::string index = tavlo_es_test::fresh_index("tavlo-vds");
    FreshStore f{.store = ElasticsearchVectorDataStore::create({.index_name = index,
                                                                .embedding = std::make_shared<TableInvoker>(compass()),
                                                                .url = *tavlo_es_test::server_url()}),
                 .guard = std::make_shared<tavlo_elastic_test::IndexGuard>(tavlo_es_test::admin_client(), index)};
    return f;
  });
}

// ---- deletions by query and evictions, on the OpenSearch node ------------------------------

std::optional<std::string> opensearch_url() { return tavlo_elastic_test::server_url("TAVLO_TEST_OPENSEARCH_URL"); }

class EsVectorStoreDeletions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!opensearch_url()) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
    admin_ = tavlo_elastic_test::admin_client(*opensearch_url(), "opensearch");
    index_ = tavlo_es_test::fresh_index("tavlo-vds-os");
    store_ = make_store(index_);
  }
  // The store's index as OpenSearch can hold it (its vectors as a k-NN field), made
  // now, and a store over it.
  std::shared_ptr<ElasticsearchVectorDataStore> make_store(const std::string& index) {
    json::object mapping = json::parse(R"({"settings": {"index": {"knn": true}}, "mappings": {
        "properties": {"text": {"type": "text"},
          "vector": {"type": "knn_vector", "dimension": 3,
                     "method": {"name": "hnsw", "space_type": "cosinesimil", "engine": "lucene"}},
          "metadata": {"properties": {
            "original_key": {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 10922}}},
            "cache_value": {"type": "object", "enabled": false}}}},
        "dynamic_templates": [{"metadata_strings": {"path_match": "metadata.*", "match_mapping_type": "string",
          "mapping": {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 10922}}}}}]}})")
                               .as_object();
    syncify(admin_->create_index(index, mapping));
    return store_over(index);
  }
  // A store over the index, which this makes no more than the store does.
  std::shared_ptr<ElasticsearchVectorDataStore> store_over(const std::string& index) {
    tavlo_datastore::net::ElasticClientOptions options;
    options.hosts = {*opensearch_url()};
    return ElasticsearchVectorDataStore::create(
        {.index_name = index,
         .embedding = std::make_shared<TableInvoker>(),
         .connection = std::make_shared<tavlo_datastore::net::ElasticClient>(std::move(options))});
  }
  void TearDown() override {
    if (admin_) tavlo_elastic_test::delete_index(admin_, index_);
  }
  std::int64_t count() { return syncify(store_->get_size()); }

  std::shared_ptr<tavlo_datastore::net::ElasticClient> admin_;
  std::string index_;
  std::shared_ptr<ElasticsearchVectorDataStore> store_;
};

TEST_F(EsVectorStoreDeletions, HostileKeysDeleteOnlyTheirOwnEntries) {
  const std::vector<std::string> keys = {"it's \"q\"", "a | b", "a b", "x)", "(x", "@k:*", "*", "%%", "100%",
                                         "back\\slash", "Key", "key", std::string(300, 'k'), std::string(300, 'k') + "l",
                                         "{\"term\": {\"a\": 1}}"};
  const auto value = [](std::size_t i) { return json::value(static_cast<std::int64_t>(i)); };
  for (std::size_t i = 0; i < keys.size(); ++i) syncify(store_->store_cache(keys[i], value(i)));
  std::int64_t left = static_cast<std::int64_t>(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    syncify(store_->delete_entries_by_key(keys[i]));
    EXPECT_EQ(count(), --left);
    EXPECT_TRUE(syncify(store_->exact_match(keys[i])).is_null());
    for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_EQ(syncify(store_->exact_match(keys[j])), value(j));
  }
  // A list of keys, with a metadata filter.
  syncify(store_->store_cache("a", "1", json::object{{"tenant", "t"}}));
  syncify(store_->store_cache("b", "2", json::object{{"tenant", "u"}}));
  syncify(store_->store_cache("c", "3"));
  syncify(store_->delete_entries_by_key(Texts{"a", "b", "c"}, json::object{{"tenant", "t"}}));
  EXPECT_EQ(count(), 2);
  syncify(store_->delete_entries_by_key(Texts{}));
  EXPECT_EQ(count(), 2);
  syncify(store_->delete_chunks(json::object{{"match_all", json::object{}}}));
  EXPECT_EQ(count(), 0);
}

TEST_F(EsVectorStoreDeletions, ExpiredEntriesUpToMaxSize) {
  const auto now = std::chrono::system_clock::now();
  const std::string past = tavlo_datastore::internal::py_local_isoformat(now, -std::chrono::hours(1));
  const std::string future = tavlo_datastore::internal::py_local_isoformat(now, std::chrono::hours(1));
  for (int i = 0; i < 5; ++i) syncify(store_->store_cache("old" + std::to_string(i), "v", json::object{{"expire_at", past}}));
  syncify(store_->store_cache("new", "v", json::object{{"expire_at", future}}));
  syncify(store_->store_cache("forever", "v"));
  syncify(store_->delete_expired_entries(now, 2));
  EXPECT_EQ(count(), 5);
  syncify(store_->delete_expired_entries(now));
  EXPECT_EQ(count(), 2);
  EXPECT_FALSE(syncify(store_->exact_match("new")).is_null());
  EXPECT_FALSE(syncify(store_->exact_match("forever")).is_null());
}

// Cache entries alone expire: a record of the application's with an "expire_at" of its
// own stays.
TEST_F(EsVectorStoreDeletions, ExpiredEntriesAreCacheEntriesOnly) {
  const auto now = std::chrono::system_clock::now();
  const std::string past = tavlo_datastore::internal::py_local_isoformat(now, -std::chrono::hours(1));
  std::vector<Chunk> records{Chunk{.id = "app-1", .content = "a record", .metadata = {{"expire_at", past}}}};
  syncify(store_->add_chunks(std::move(records)));
  syncify(store_->store_cache("old", "v", json::object{{"expire_at", past}}));
  syncify(store_->delete_expired_entries(now));
  EXPECT_TRUE(syncify(store_->exact_match("old")).is_null());
  EXPECT_EQ(count(), 1);
}

TEST_F(EsVectorStoreDeletions, LeastUsedEvictionsAreBounded) {
  for (int i = 0; i < 5; ++i) {
    syncify(store_->store_cache("k" + std::to_string(i), "v", json::object{{"access_count", 5 - i}}));
  }
  syncify(store_->delete_least_frequently_used_entries(2));
  EXPECT_EQ(count(), 3);
  EXPECT_TRUE(syncify(store_->exact_match("k4")).is_null());
  EXPECT_TRUE(syncify(store_->exact_match("k3")).is_null());
  EXPECT_FALSE(syncify(store_->exact_match("k2")).is_null());
}

TEST_F(EsVectorStoreDeletions, NoIndexYetIsAnEmptyCache) {
  expect_no_index_to_be_an_empty_cache(*store_over(tavlo_es_test::fresh_index("tavlo-vds-os-none")), true);
}

TEST_F(EsVectorStoreDeletions, LeastUsedEvictionsNeedNoDocumentWithTheirField) {
  expect_evictions_need_only_their_field([this] {
    const std::string index = tavlo_es_test::fresh_index("tavlo-vds-os");
    auto guard = std::make_shared<tavlo_elastic_test::IndexGuard>(admin_, index);
    return FreshStore{.store = make_store(index), .guard = std::move(guard)};
  });
}

}  // namespace
