// The older vector stores against their peers, in the same run:
//
//   BM_InMemoryQueryByVector   InMemoryVectorDataStore::query_by_vector, top 10 of
//                              100,000 chunks of dimension 384, vs the retrieve_by_vector
//                              of its own data store's vector capability (limit 10)
//   BM_InMemoryQueryById       query_by_id of 1,000 ids vs 1,000 look-ups in the same
//                              chunk map, under its lock
//   BM_ChromaQueryByVector     ChromaVectorDataStore::query_by_vector, top 10 of 20,000
//                              records of dimension 384, vs POST .../query with the same
//                              body through bare libcurl (TAVLO_TEST_CHROMA_URL)
//   BM_ChromaExactMatch        exact_match among 10,000 cache entries vs POST .../get
//                              with the same body
//   BM_ChromaFuzzyMatch        fuzzy_match over 10,000 cache entries (no entry near the
//                              key: every page read) vs the same paged POST .../get
//                              requests, each answer parsed, and the same lower-casing
//                              and bounded Levenshtein distance over its documents
//   BM_ElasticsearchQuery      ElasticsearchVectorDataStore::query, top 10 of 10,000
//                              chunks of dimension 384, vs the same kNN search body sent
//                              raw through the store's HTTP client
//                              (TAVLO_TEST_ELASTICSEARCH_URL)
//   BM_ElasticsearchExactMatch exact_match among 10,000 cache entries vs its search body
//   BM_ElasticsearchAddChunks  add_chunks of 1,000 chunks (embedded from a table) vs the
//                              same _bulk bodies, refreshed alike
//   BM_RedisQuery              RedisVectorDataStore::query, top 10 of 50,000 chunks of
//                              dimension 384, vs the same KNN FT.SEARCH through hiredis
//                              (TAVLO_TEST_REDIS_URL)
//   BM_RedisExactMatch         exact_match among 10,000 cache entries vs its FT.SEARCH;
//                              client_overhead_pct: that FT.SEARCH through the store's
//                              RESP client vs hiredis
//   BM_RedisAddChunks          add_chunks of 1,000 chunks vs 1,000 HSETs of the same
//                              hashes, pipelined
//
// Each benchmark times the store's call and its peer alternately and reports the
// median per-call ratio as overhead_pct (paired_support.hpp). The Chroma,
// Elasticsearch and Redis benchmarks skip without their server's variable.

// The in-memory vector store is deprecated; its benchmark uses it on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "chroma_bench_support.hpp"
#include "elastic_bench_support.hpp"
#include "hiredis_support.hpp"
#include "paired_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/net/redis.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"
#include "tavlo_datastore/vector_data_store.hpp"
#include "tavlo_datastore/vector_data_store/redis_semantic_cache_internal.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace vds = tavlo_datastore::vector_data_store;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_inference::Vector;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DIMENSION = 384;

// Fixes the length at DIMENSION for every caller, so stored vectors and query vectors always
// agree; the vector drawn depends only on the generator's state, and each call advances it.
Vector random_unit_vector(std::mt19937_64& rng) { return tavlo_bench::random_unit_vector(rng, DIMENSION); }

// prefix + i (appended: g++ 12 warns falsely on "text" + std::to_string(...) at -O2).
std::string numbered(std::string_view prefix, std::size_t i) {
  // Example: numbered("c", 42) yields "c42", and numbered("key-", 4321) yields "key-4321".
  std::string out(prefix);
  out.append(std::to_string(i));
  return out;
}

// A unit vector per text, the same for the same text.
class HashEmbeddings : public tavlo_inference::Embeddings {
 public:
  // Embeds each text on its own and keeps the input order, so vector k belongs to texts[k]; no
  // model runs, so the store's own work is what gets timed.
  Task<std::vector<Vector>> embed_documents(std::vector<std::string> texts) override {
    std::vector<Vector> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(embed(t));
    co_return out;
  }
  // Uses the same function as the documents, so a query equal to a stored text gets exactly that
  // text's vector.
  Task<Vector> embed_query(std::string text) override { co_return embed(text); }

 private:
  // The string hash seeds a fresh generator, so within one process the same text always gives the
  // same vector, with no table kept.
  static Vector embed(const std::string& text) {
    std::mt19937_64 rng(std::hash<std::string>{}(text));
    return random_unit_vector(rng);
  }
};

// Times `library` and `raw` alternately, once each per iteration.
void paired(benchmark::State& state, const std::function<void()>& library, const std::function<void()>& raw) {
  // Entry i of ours and entry i of theirs come from the same iteration, which lets the report pair
  // them call by call.
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto a = Clock::now();
    library();
    const double l = std::chrono::duration<double, std::nano>(Clock::now() - a).count();
    a = Clock::now();
    raw();
    const double r = std::chrono::duration<double, std::nano>(Clock::now() - a).count();
    ours.push_back(l);
    theirs.push_back(r);
    // Only the library's time becomes the iteration time (the benchmarks register UseManualTime),
    // so the raw call never counts toward the reported time per iteration.
    state.SetIterationTime(l / 1e9);
  }
  // The peer's times go first and the library's second.
  tavlo_bench::report_paired(state, theirs, ours);
}

// ---- in-memory -----------------------------------------------------------------------------

std::shared_ptr<vds::InMemoryVectorDataStore> in_memory_store(std::size_t n) {
  // Kept across benchmarks: both in-memory benchmarks ask for 100,000 chunks, so the second one
  // reuses the first's store without filling it again.
  static std::shared_ptr<vds::InMemoryVectorDataStore> store;
  // Reused only when its size equals n; any other size causes a rebuild from scratch.
  if (store && static_cast<std::size_t>(syncify(store->get_size())) == n) return store;
  // Drops the old store before building the new one, so two full stores never live at once.
  store.reset();
  // A fixed seed gives the same vectors on every run.
  std::mt19937_64 rng(7);
  store = vds::InMemoryVectorDataStore::create(std::make_shared<tavlo_test::FakeEMInvoker>());  // registers the vector capability
  // Fills in batches of 10,000: for n = 100,000 that is ten calls, and min(n, start + 10000) cuts
  // the last batch short, e.g. n = 25,000 gives 10,000, 10,000 and 5,000.
  for (std::size_t start = 0; start < n; start += 10000) {
    std::vector<Chunk> chunks;
    std::vector<Vector> vectors;
    for (std::size_t i = start; i < std::min(n, start + 10000); ++i) {
      // Chunk i gets id "c<i>" and metadata g = i % 10, so each value of g from 0 to 9 covers a
      // tenth of the chunks.
      chunks.push_back(Chunk{.id = numbered("c", i),
                             .content = numbered("chunk number ", i),
                             .metadata = {{"g", static_cast<std::int64_t>(i % 10)}}});
      vectors.push_back(random_unit_vector(rng));
    }
    // The chunks and vectors are passed in the same order, so vector k is stored for chunk k.
    syncify(store->add_chunks(std::move(chunks), std::move(vectors)));
  }
  return store;
}

void BM_InMemoryQueryByVector(benchmark::State& state) {
  auto store = in_memory_store(100000);
  std::mt19937_64 rng(8);
  // Seed 8 differs from the data's seed 7; the query is made once, and both sides search the same
  // vector in every iteration.
  const Vector query = random_unit_vector(rng);
  // The capability is fetched once, outside the timing, so the peer's timed call is the retrieval
  // alone.
  auto capability = store->datastore()->vector();
  paired(
      state,
      [&] {
        // The arguments are rebuilt on each call, because each call moves them away.
        vds::QueryByVectorArgs args{.top_k = 10};
        benchmark::DoNotOptimize(syncify(store->query_by_vector(query, std::move(args))));
      },
      [&] {
        // A limit of 10 matches top_k = 10 on the library side.
        caps::RetrieveArgs args{.options = tavlo_datastore::core::filters::QueryOptions({.limit = 10})};
        benchmark::DoNotOptimize(syncify(capability->retrieve_by_vector(query, std::move(args))));
      });
}
// Each iteration is a full search of 100,000 vectors on each side, so 40 iterations are enough.
BENCHMARK(BM_InMemoryQueryByVector)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_InMemoryQueryById(benchmark::State& state) {
  auto store = in_memory_store(100000);
  std::mt19937_64 rng(9);
  std::vector<std::string> ids;
  // rng() % 100000 keeps every id among the stored c0..c99999, so every look-up hits; repeated
  // draws are looked up once per occurrence on both sides.
  for (int i = 0; i < 1000; ++i) ids.push_back(numbered("c", rng() % 100000));
  // A reference to the store's own chunk map, so the peer reads the same data the library does.
  const auto& map = store->store();
  paired(
      state, [&] { benchmark::DoNotOptimize(syncify(store->query_by_id(ids))); },
      [&] {
        std::vector<Chunk> found;
        found.reserve(ids.size());
        // One shared lock covers all 1,000 look-ups, rather than one lock per look-up.
        std::shared_lock lock(map->mutex());
        for (const std::string& id : ids) {
          // Only hits are kept; since every id exists, found ends with 1,000 chunks.
          if (auto chunk = map->find(id)) found.push_back(std::move(*chunk));
        }
        benchmark::DoNotOptimize(found);
      });
}
BENCHMARK(BM_InMemoryQueryById)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// ---- Chroma --------------------------------------------------------------------------------

std::shared_ptr<vds::ChromaVectorDataStore> chroma_store(const std::string& collection) {
  // Precondition: server() has a value; each Chroma benchmark checks it before calling this.
  const auto [host, port] = *tavlo_bench::server();
  // HashEmbeddings embeds the chunks added through the store, so the setup needs no model.
  return vds::ChromaVectorDataStore::create(vds::ChromaVectorDataStore::Args{.collection_name = collection,
                                                                             .embedding = std::make_shared<HashEmbeddings>(),
                                                                             .client_type = vds::ChromaClientType::HTTP,
                                                                             .host = host,
                                                                             .port = port});
}

void BM_ChromaQueryByVector(benchmark::State& state) {
  if (!tavlo_bench::server()) return state.SkipWithError("TAVLO_TEST_CHROMA_URL is not set");
  // The collection gets a name of its own, and it is dropped after the timing.
  const std::string name = tavlo_bench::unique_name("bench-vds-vector");
  auto store = chroma_store(name);
  // Four batches of 5,000, giving 20,000 chunks.
  for (std::size_t start = 0; start < 20000; start += 5000) {
    std::vector<Chunk> chunks;
    for (std::size_t i = start; i < start + 5000; ++i) {
      chunks.push_back(Chunk{.id = numbered("c", i), .content = numbered("chunk number ", i),
                             .metadata = {{"g", static_cast<std::int64_t>(i % 10)}}});
    }
    syncify(store->add_chunks(std::move(chunks)));
  }
  std::mt19937_64 rng(10);
  const Vector query = random_unit_vector(rng);
  // The same query vector, written as a JSON array of numbers for the raw body.
  json::array q;
  for (double x : query) q.emplace_back(x);
  // The raw body asks for 50 results, with documents, metadatas and distances included.
  const std::string body = json::serialize(json::object{{"query_embeddings", json::array{q}},
                                                        {"n_results", 50},
                                                        {"include", json::array{"documents", "metadatas", "distances"}}});
  const std::string url = tavlo_bench::collection_url(name) + "/query";
  tavlo_bench::RawClient raw;
  paired(
      state,
      [&] {
        // top_k 10 with min_similarity 0.0.
        vds::QueryByVectorArgs args{.top_k = 10, .min_similarity = 0.0};
        benchmark::DoNotOptimize(syncify(store->query_by_vector(query, std::move(args))));
      },
      [&] { benchmark::DoNotOptimize(raw.post(url, body)); });
  // The store is released before its collection is dropped.
  store.reset();
  tavlo_bench::drop_collection(name);
}
BENCHMARK(BM_ChromaQueryByVector)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// 10,000 cache entries "key-<i>" -> "value-<i>", written raw (as store_cache writes them).
std::shared_ptr<vds::ChromaVectorDataStore> cache_store(const std::string& name) {
  // The store is created first; the entries are then written raw to its collection's upsert URL.
  auto store = chroma_store(name);
  const std::string url = tavlo_bench::collection_url(name) + "/upsert";
  tavlo_bench::RawClient raw;
  // Ten upserts of 1,000 entries each, giving 10,000 in total.
  for (std::size_t start = 0; start < 10000; start += 1000) {
    json::array ids, documents, metadatas, embeddings;
    // Seeded with the batch's start, so the vectors repeat between runs; they are random and not
    // the HashEmbeddings vector of the key.
    std::mt19937_64 rng(start);
    for (std::size_t i = start; i < start + 1000; ++i) {
      const std::string key = numbered("key-", i);
      // Example: i = 4321 gives id "e4321", document "key-4321" and cache_value "value-4321".
      ids.emplace_back(numbered("e", i));
      documents.emplace_back(key);
      metadatas.emplace_back(json::object{{"original_key", key},
                                          {"cache_value", numbered("value-", i)},
                                          {"cache_created", "2026-01-01T00:00:00"}});
      // Each embedding is sent as base64_floats of the vector, not as a JSON array.
      embeddings.emplace_back(tavlo_bench::base64_floats(random_unit_vector(rng)));
    }
    raw.post(url, json::serialize(json::object{{"ids", std::move(ids)},
                                               {"documents", std::move(documents)},
                                               {"metadatas", std::move(metadatas)},
                                               {"embeddings", std::move(embeddings)}}));
  }
  return store;
}

void BM_ChromaExactMatch(benchmark::State& state) {
  if (!tavlo_bench::server()) return state.SkipWithError("TAVLO_TEST_CHROMA_URL is not set");
  const std::string name = tavlo_bench::unique_name("bench-vds-exact");
  auto store = cache_store(name);
  const std::string url = tavlo_bench::collection_url(name) + "/get";
  // A filter on original_key "key-4321" with limit 1; entry 4321 exists, so both sides find one
  // entry.
  const std::string body =
      R"({"include": ["documents", "metadatas"], "limit": 1, "where": {"original_key": "key-4321"}})";
  tavlo_bench::RawClient raw;
  paired(
      state, [&] { benchmark::DoNotOptimize(syncify(store->exact_match("key-4321"))); },
      [&] { benchmark::DoNotOptimize(raw.post(url, body)); });
  store.reset();
  tavlo_bench::drop_collection(name);
}
BENCHMARK(BM_ChromaExactMatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_ChromaFuzzyMatch(benchmark::State& state) {
  if (!tavlo_bench::server()) return state.SkipWithError("TAVLO_TEST_CHROMA_URL is not set");
  namespace internal = tavlo_datastore::internal;
  const std::string name = tavlo_bench::unique_name("bench-vds-fuzzy");
  auto store = cache_store(name);
  const std::string url = tavlo_bench::collection_url(name) + "/get";
  // Lower-cased, this key has 12 characters, while every document ("key-0" to "key-9999") has 5 to
  // 8, so every distance is at least 4 and above the bound of 2: nothing matches, and every page
  // is read.
  const std::string key = "Nothing Near";
  tavlo_bench::RawClient raw;
  paired(
      state, [&] { benchmark::DoNotOptimize(syncify(store->fuzzy_match(key))); },
      [&] {
        // Lower-casing and decoding happen inside the timed peer, as they would on each library
        // call.
        const std::u32string wanted = internal::utf8_to_u32(internal::py_lower(key));
        std::optional<std::size_t> best;
        // Pages of 1,000: with 10,000 entries, offsets 0 to 9,000 are full, and offset 10,000
        // returns 0 documents and ends the loop, so there are 11 requests.
        for (std::int64_t offset = 0;; offset += 1000) {
          const std::string body = R"({"include": ["documents", "metadatas"], "limit": 1000, "offset": )" +
                                   std::to_string(offset) + "}";
          const json::value page = json::parse(raw.post(url, body));
          const json::array& documents = page.at("documents").as_array();
          for (const json::value& d : documents) {
            // The distance is bounded at 2; an empty result means the distance is over the bound,
            // and only the smallest bounded distance is kept.
            const auto distance = tavlo_datastore::utils::levenshtein_distance_within(
                wanted, internal::utf8_to_u32(internal::py_lower(d.as_string())), 2);
            if (distance && (!best || *distance < *best)) best = distance;
          }
          // A short page is the last one.
          if (documents.size() < 1000) break;
        }
        benchmark::DoNotOptimize(best);
      });
  store.reset();
  tavlo_bench::drop_collection(name);
}
BENCHMARK(BM_ChromaFuzzyMatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- Elasticsearch and Redis -------------------------------------------------------------------

std::optional<std::string> env(const char* name) {
  // An unset variable and an empty one both count as absent, so either one skips the benchmark.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Vectors looked up by text: the embedding costs the library next to nothing.
class TableInvoker : public tavlo_inference::BaseEMInvoker {
 public:
  // Memoises: the first call for a text hashes it into a seed and stores the vector, and later
  // calls return a copy from the table.
  Vector get(const std::string& text) {
    auto it = table.find(text);
    if (it != table.end()) return it->second;
    std::mt19937_64 rng(std::hash<std::string>{}(text));
    // emplace's iterator points at the new entry, whose vector is returned by copy.
    return table.emplace(text, random_unit_vector(rng)).first->second;
  }
  Task<Vector> invoke(std::string text) override { co_return get(text); }
  Task<std::vector<Vector>> invoke(std::vector<std::string> texts) override {
    std::vector<Vector> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(get(t));
    co_return out;
  }
  // Public, so a benchmark can clear it between batches.
  std::map<std::string, Vector> table;
};

// Covers [start, end): ("c", 0, 1000) gives c0..c999, with g = i % 10 as in the in-memory store.
std::vector<Chunk> numbered_chunks(std::string_view prefix, std::size_t start, std::size_t end) {
  std::vector<Chunk> chunks;
  for (std::size_t i = start; i < end; ++i) {
    chunks.push_back(Chunk{.id = numbered(prefix, i),
                           .content = numbered("chunk number ", i),
                           .metadata = {{"g", static_cast<std::int64_t>(i % 10)}}});
  }
  return chunks;
}

// Fills `invoker` so that every text of the chunks has its vector before timing.
void embed_ahead(TableInvoker& invoker, const std::vector<Chunk>& chunks) {
  // Each chunk's content is looked up once, so later calls during the timing are table hits only.
  for (const Chunk& c : chunks) invoker.get(c.content);
}

std::shared_ptr<vds::ElasticsearchVectorDataStore> elastic_store(const std::string& index,
                                                                 std::shared_ptr<TableInvoker> invoker) {
  // Dereferences the variable; each caller checks env first.
  return vds::ElasticsearchVectorDataStore::create(
      {.index_name = index, .embedding = std::move(invoker), .url = *env("TAVLO_TEST_ELASTICSEARCH_URL")});
}

void BM_ElasticsearchQuery(benchmark::State& state) {
  if (!env("TAVLO_TEST_ELASTICSEARCH_URL")) return state.SkipWithError("TAVLO_TEST_ELASTICSEARCH_URL is not set");
  auto invoker = std::make_shared<TableInvoker>();
  auto store = elastic_store(tavlo_bench::unique_name("tavlo-bench-vds-knn"), invoker);
  // Ten batches of 1,000, giving 10,000 chunks.
  for (std::size_t start = 0; start < 10000; start += 1000) syncify(store->add_chunks(numbered_chunks("c", start, start + 1000)));
  // Taken from the same invoker, so the library's embedding of "the question" during the timing is
  // a table hit returning this very vector.
  const Vector query = invoker->get("the question");
  // k = 10, the store's default fetch_k, and no filter.
  const std::string body = json::serialize(tavlo_datastore::data_store::elastic_core::knn_search_body(
      "vector", query, 10, vds::ELASTICSEARCH_DEFAULT_FETCH_K, std::nullopt));
  // Gives "/<index>/_search".
  std::string path = "/";
  path += store->index_name();
  path += "/_search";
  tavlo_elastic_bench::paired(
      state,
      [&] {
        vds::ElasticsearchQueryArgs args{.top_k = 10};
        benchmark::DoNotOptimize(syncify(store->query("the question", std::move(args))));
      },
      [&] { benchmark::DoNotOptimize(tavlo_elastic_bench::raw(*store, path, body)); });
  tavlo_elastic_bench::delete_index(*store);
}
BENCHMARK(BM_ElasticsearchQuery)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ElasticsearchExactMatch(benchmark::State& state) {
  if (!env("TAVLO_TEST_ELASTICSEARCH_URL")) return state.SkipWithError("TAVLO_TEST_ELASTICSEARCH_URL is not set");
  auto invoker = std::make_shared<TableInvoker>();
  auto store = elastic_store(tavlo_bench::unique_name("tavlo-bench-vds-exact"), invoker);
  // 10,000 entries as store_cache writes them, in bulk.
  for (std::size_t start = 0; start < 10000; start += 1000) {
    // Keys are embedded through the invoker, and each metadata has the same three fields as the
    // Chroma cache entries.
    std::vector<std::pair<std::string, Vector>> pairs;
    std::vector<json::object> metadatas;
    for (std::size_t i = start; i < start + 1000; ++i) {
      const std::string key = numbered("key-", i);
      pairs.emplace_back(key, invoker->get(key));
      metadatas.push_back(json::object{{"original_key", key},
                                       {"cache_value", numbered("value-", i)},
                                       {"cache_created", "2026-01-01T00:00:00"}});
    }
    syncify(store->add_embeddings(std::move(pairs), {.metadatas = std::move(metadatas)}));
  }
  // A term query on the keyword subfield, so only the exact "key-4321" matches.
  const std::string body = R"({"query":{"bool":{"must":[{"term":{"metadata.original_key.keyword":"key-4321"}}]}}})";
  std::string path = "/";
  path += store->index_name();
  path += "/_search";
  tavlo_elastic_bench::paired(
      state, [&] { benchmark::DoNotOptimize(syncify(store->exact_match("key-4321"))); },
      [&] { benchmark::DoNotOptimize(tavlo_elastic_bench::raw(*store, path, body)); });
  tavlo_elastic_bench::delete_index(*store);
}
BENCHMARK(BM_ElasticsearchExactMatch)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ElasticsearchAddChunks(benchmark::State& state) {
  if (!env("TAVLO_TEST_ELASTICSEARCH_URL")) return state.SkipWithError("TAVLO_TEST_ELASTICSEARCH_URL is not set");
  auto invoker = std::make_shared<TableInvoker>();
  auto store = elastic_store(tavlo_bench::unique_name("tavlo-bench-vds-add"), invoker);
  // Ids "a0".."a999".
  const std::vector<Chunk> chunks = numbered_chunks("a", 0, 1000);
  embed_ahead(*invoker, chunks);
  // After this first write, every timed call on either side rewrites the same 1,000 ids.
  syncify(store->add_chunks(chunks));  // the index exists
  std::vector<std::string> actions;
  for (const Chunk& c : chunks) {
    // Same index and _id as the library's writes, so the raw bulk overwrites the same documents
    // instead of adding new ones.
    std::string action = json::serialize(json::object{{"index", {{"_index", store->index_name()}, {"_id", c.id}}}});
    action += "\n";
    // Source fields text, vector and metadata, with the vector taken from the table as the store
    // gets it.
    action += json::serialize(json::object{{"text", c.content},
                                           {"vector", tavlo_elastic_bench::vector_json(invoker->get(c.content))},
                                           {"metadata", c.metadata}});
    // Each line of the _bulk body must end in a newline, the action line and the source line
    // alike.
    action += "\n";
    actions.push_back(std::move(action));
  }
  // The actions are split into bodies once, outside the timing.
  const std::vector<std::string> parts = tavlo_elastic_bench::bulk_parts(actions);
  tavlo_elastic_bench::paired(
      state, [&] { syncify(store->add_chunks(chunks)); },
      [&] { tavlo_elastic_bench::raw_bulk(*store, parts, {{"refresh", "true"}}); });
  tavlo_elastic_bench::delete_index(*store);
}
BENCHMARK(BM_ElasticsearchAddChunks)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

using tavlo_bench::Hiredis;

// Dereferences the variable; each caller checks env first.
std::shared_ptr<vds::RedisVectorDataStore> redis_store(const std::string& index, std::shared_ptr<TableInvoker> invoker) {
  return vds::RedisVectorDataStore::create(
      {.index_name = index, .url = *env("TAVLO_TEST_REDIS_URL"), .embedding = std::move(invoker)});
}

std::string redis_index(std::string_view stem) {
  // Every '-' in the name becomes '_'.
  std::string out = tavlo_bench::unique_name(std::string(stem));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

void BM_RedisQuery(benchmark::State& state) {
  if (!env("TAVLO_TEST_REDIS_URL")) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto invoker = std::make_shared<TableInvoker>();
  auto store = redis_store(redis_index("tavlo_bench_vds_knn"), invoker);
  // Fifty batches of 1,000, giving 50,000 chunks.
  for (std::size_t start = 0; start < 50000; start += 1000) {
    std::vector<Chunk> chunks = numbered_chunks("c", start, start + 1000);
    syncify(store->add_chunks(std::move(chunks)));
    invoker->table.clear();  // 50,000 vectors need not stay in memory
  }
  // The table was cleared by the loop, so this adds the one query vector, which the library's
  // timed query then finds.
  const Vector query = invoker->get("the question");
  // KNN 10 on prompt_vector returns six fields sorted by distance, limited to 10; the packed
  // vector goes in as the $vector parameter, which DIALECT 2 accepts.
  const std::vector<std::string> raw_query = {
      "FT.SEARCH", store->index_name(), "*=>[KNN 10 @prompt_vector $vector AS vector_distance]", "RETURN", "6",
      "chunk_id", "response", "metadata", "entry_id", "prompt", "vector_distance", "SORTBY", "vector_distance",
      "ASC", "LIMIT", "0", "10", "PARAMS", "2", "vector", tavlo_datastore::data_store::redis::pack_vector(query),
      "DIALECT", "2"};
  // Uses the same URL as the store, parsed into the library's own client options.
  Hiredis raw(tavlo_datastore::net::RedisClientOptions::from_url(*env("TAVLO_TEST_REDIS_URL")));
  tavlo_elastic_bench::paired(
      state,
      [&] {
        vds::QueryArgs args{.top_k = 10};
        benchmark::DoNotOptimize(syncify(store->query("the question", std::move(args))));
      },
      [&] { raw.pipeline({raw_query}); });
  // Removes what the store wrote.
  syncify(store->clear());
}
BENCHMARK(BM_RedisQuery)->Iterations(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RedisExactMatch(benchmark::State& state) {
  if (!env("TAVLO_TEST_REDIS_URL")) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto invoker = std::make_shared<TableInvoker>();
  auto store = redis_store(redis_index("tavlo_bench_vds_exact"), invoker);
  // 10,000 entries written one by one through store_cache, untimed.
  for (std::size_t i = 0; i < 10000; ++i) {
    syncify(store->store_cache(numbered("key-", i), json::string(numbered("value-", i))));
  }
  std::string query = "@prompt_hash:{";
  // The digest is taken of the text with the '-' escaped (the literal holds key\-4321).
  query += vds::redis_cache_digest("key\\-4321");
  query += "}";
  // VERBATIM, returning prompt and response, with up to 1,000 results.
  const std::vector<std::string> raw_query = {"FT.SEARCH", store->index_name(), query, "VERBATIM", "RETURN", "2",
                                              "prompt", "response", "LIMIT", "0", "1000", "DIALECT", "2"};
  Hiredis raw(tavlo_datastore::net::RedisClientOptions::from_url(*env("TAVLO_TEST_REDIS_URL")));
  tavlo_elastic_bench::paired(
      state, [&] { benchmark::DoNotOptimize(syncify(store->exact_match("key-4321"))); },
      [&] { raw.pipeline({raw_query}); });
  // The same search through the store's RESP client alone: what the client costs per
  // call, apart from the store.
  std::vector<double> ratios;
  // 400 pairs, each timing the store's client first and hiredis second on the same command.
  for (int i = 0; i < 400; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(syncify(store->client()->command(raw_query)));
    const auto t1 = std::chrono::steady_clock::now();
    raw.pipeline({raw_query});
    const auto t2 = std::chrono::steady_clock::now();
    // The ratio for each pair, store client over hiredis: 30 µs against 24 µs gives 1.25.
    ratios.push_back(std::chrono::duration<double>(t1 - t0) / std::chrono::duration<double>(t2 - t1));
  }
  // The median ratio minus 1, in percent: a median of 1.25 gives 25.
  state.counters["client_overhead_pct"] = (tavlo_bench::median(std::move(ratios)) - 1) * 100;
  syncify(store->clear());
}
BENCHMARK(BM_RedisExactMatch)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RedisAddChunks(benchmark::State& state) {
  if (!env("TAVLO_TEST_REDIS_URL")) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto invoker = std::make_shared<TableInvoker>();
  auto store = redis_store(redis_index("tavlo_bench_vds_add"), invoker);
  const std::vector<Chunk> chunks = numbered_chunks("a", 0, 1000);
  embed_ahead(*invoker, chunks);
  // After this, each timed call on either side rewrites existing entries.
  syncify(store->add_chunks(chunks));  // the index exists
  // The same hashes at keys of their own.
  std::vector<std::vector<std::string>> hsets;
  for (const Chunk& c : chunks) {
    // Example: index "idx" and chunk "a7" give key "idx:raw-a7".
    std::string key = store->index_name();
    key += ":raw-";
    key += c.id;
    // Fields as the store writes them: response repeats the content, entry_id and chunk_id both
    // hold the id, and the metadata is serialised by py_json_dumps.
    hsets.push_back({"HSET", std::move(key), "prompt_hash", vds::redis_cache_digest(c.content),
                     "prompt", c.content, "response", c.content, "prompt_vector",
                     tavlo_datastore::data_store::redis::pack_vector(invoker->get(c.content)), "entry_id", c.id,
                     "metadata", tavlo_datastore::internal::py_json_dumps(c.metadata), "chunk_id", c.id});
  }
  Hiredis raw(tavlo_datastore::net::RedisClientOptions::from_url(*env("TAVLO_TEST_REDIS_URL")));
  tavlo_elastic_bench::paired(
      state, [&] { syncify(store->add_chunks(chunks)); }, [&] { raw.pipeline(hsets); });
  // Removes what the store wrote.
  syncify(store->clear());
}
BENCHMARK(BM_RedisAddChunks)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Provides main, which runs every benchmark registered above.
BENCHMARK_MAIN();
