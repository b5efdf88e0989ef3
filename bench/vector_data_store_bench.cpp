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
//
// Each benchmark times the store's call and its peer alternately and reports the
// median per-call ratio as overhead_pct (paired_support.hpp). The Chroma benchmarks
// skip without TAVLO_TEST_CHROMA_URL.

// The in-memory vector store is deprecated; its benchmark uses it on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "chroma_bench_support.hpp"
#include "paired_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"
#include "tavlo_datastore/vector_data_store.hpp"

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

Vector random_unit_vector(std::mt19937_64& rng) { return tavlo_bench::random_unit_vector(rng, DIMENSION); }

// prefix + i (appended: g++ 12 warns falsely on "text" + std::to_string(...) at -O2).
std::string numbered(std::string_view prefix, std::size_t i) {
  std::string out(prefix);
  out.append(std::to_string(i));
  return out;
}

// A unit vector per text, the same for the same text.
class HashEmbeddings : public tavlo_inference::Embeddings {
 public:
  Task<std::vector<Vector>> embed_documents(std::vector<std::string> texts) override {
    std::vector<Vector> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) out.push_back(embed(t));
    co_return out;
  }
  Task<Vector> embed_query(std::string text) override { co_return embed(text); }

 private:
  static Vector embed(const std::string& text) {
    std::mt19937_64 rng(std::hash<std::string>{}(text));
    return random_unit_vector(rng);
  }
};

// Times `library` and `raw` alternately, once each per iteration.
void paired(benchmark::State& state, const std::function<void()>& library, const std::function<void()>& raw) {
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
    state.SetIterationTime(l / 1e9);
  }
  tavlo_bench::report_paired(state, theirs, ours);
}

// ---- in-memory -----------------------------------------------------------------------------

std::shared_ptr<vds::InMemoryVectorDataStore> in_memory_store(std::size_t n) {
  static std::shared_ptr<vds::InMemoryVectorDataStore> store;
  if (store && static_cast<std::size_t>(syncify(store->get_size())) == n) return store;
  store.reset();
  std::mt19937_64 rng(7);
  store = vds::InMemoryVectorDataStore::create(std::make_shared<tavlo_test::FakeEMInvoker>());  // registers the vector capability
  for (std::size_t start = 0; start < n; start += 10000) {
    std::vector<Chunk> chunks;
    std::vector<Vector> vectors;
    for (std::size_t i = start; i < std::min(n, start + 10000); ++i) {
      chunks.push_back(Chunk{.id = numbered("c", i),
                             .content = numbered("chunk number ", i),
                             .metadata = {{"g", static_cast<std::int64_t>(i % 10)}}});
      vectors.push_back(random_unit_vector(rng));
    }
    syncify(store->add_chunks(std::move(chunks), std::move(vectors)));
  }
  return store;
}

void BM_InMemoryQueryByVector(benchmark::State& state) {
  auto store = in_memory_store(100000);
  std::mt19937_64 rng(8);
  const Vector query = random_unit_vector(rng);
  auto capability = store->datastore()->vector();
  paired(
      state,
      [&] {
        vds::QueryByVectorArgs args{.top_k = 10};
        benchmark::DoNotOptimize(syncify(store->query_by_vector(query, std::move(args))));
      },
      [&] {
        caps::RetrieveArgs args{.options = tavlo_datastore::core::filters::QueryOptions({.limit = 10})};
        benchmark::DoNotOptimize(syncify(capability->retrieve_by_vector(query, std::move(args))));
      });
}
BENCHMARK(BM_InMemoryQueryByVector)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_InMemoryQueryById(benchmark::State& state) {
  auto store = in_memory_store(100000);
  std::mt19937_64 rng(9);
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(numbered("c", rng() % 100000));
  const auto& map = store->store();
  paired(
      state, [&] { benchmark::DoNotOptimize(syncify(store->query_by_id(ids))); },
      [&] {
        std::vector<Chunk> found;
        found.reserve(ids.size());
        std::shared_lock lock(map->mutex());
        for (const std::string& id : ids) {
          if (auto chunk = map->find(id)) found.push_back(std::move(*chunk));
        }
        benchmark::DoNotOptimize(found);
      });
}
BENCHMARK(BM_InMemoryQueryById)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// ---- Chroma --------------------------------------------------------------------------------

std::shared_ptr<vds::ChromaVectorDataStore> chroma_store(const std::string& collection) {
  const auto [host, port] = *tavlo_bench::server();
  return vds::ChromaVectorDataStore::create(vds::ChromaVectorDataStore::Args{.collection_name = collection,
                                                                             .embedding = std::make_shared<HashEmbeddings>(),
                                                                             .client_type = vds::ChromaClientType::HTTP,
                                                                             .host = host,
                                                                             .port = port});
}

void BM_ChromaQueryByVector(benchmark::State& state) {
  if (!tavlo_bench::server()) return state.SkipWithError("TAVLO_TEST_CHROMA_URL is not set");
  const std::string name = tavlo_bench::unique_name("bench-vds-vector");
  auto store = chroma_store(name);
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
  json::array q;
  for (double x : query) q.emplace_back(x);
  const std::string body = json::serialize(json::object{{"query_embeddings", json::array{q}},
                                                        {"n_results", 50},
                                                        {"include", json::array{"documents", "metadatas", "distances"}}});
  const std::string url = tavlo_bench::collection_url(name) + "/query";
  tavlo_bench::RawClient raw;
  paired(
      state,
      [&] {
        vds::QueryByVectorArgs args{.top_k = 10, .min_similarity = 0.0};
        benchmark::DoNotOptimize(syncify(store->query_by_vector(query, std::move(args))));
      },
      [&] { benchmark::DoNotOptimize(raw.post(url, body)); });
  store.reset();
  tavlo_bench::drop_collection(name);
}
BENCHMARK(BM_ChromaQueryByVector)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// 10,000 cache entries "key-<i>" -> "value-<i>", written raw (as store_cache writes them).
std::shared_ptr<vds::ChromaVectorDataStore> cache_store(const std::string& name) {
  auto store = chroma_store(name);
  const std::string url = tavlo_bench::collection_url(name) + "/upsert";
  tavlo_bench::RawClient raw;
  for (std::size_t start = 0; start < 10000; start += 1000) {
    json::array ids, documents, metadatas, embeddings;
    std::mt19937_64 rng(start);
    for (std::size_t i = start; i < start + 1000; ++i) {
      const std::string key = numbered("key-", i);
      ids.emplace_back(numbered("e", i));
      documents.emplace_back(key);
      metadatas.emplace_back(json::object{{"original_key", key},
                                          {"cache_value", numbered("value-", i)},
                                          {"cache_created", "2026-01-01T00:00:00"}});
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
  const std::string key = "Nothing Near";
  tavlo_bench::RawClient raw;
  paired(
      state, [&] { benchmark::DoNotOptimize(syncify(store->fuzzy_match(key))); },
      [&] {
        const std::u32string wanted = internal::utf8_to_u32(internal::py_lower(key));
        std::optional<std::size_t> best;
        for (std::int64_t offset = 0;; offset += 1000) {
          const std::string body = R"({"include": ["documents", "metadatas"], "limit": 1000, "offset": )" +
                                   std::to_string(offset) + "}";
          const json::value page = json::parse(raw.post(url, body));
          const json::array& documents = page.at("documents").as_array();
          for (const json::value& d : documents) {
            const auto distance = tavlo_datastore::utils::levenshtein_distance_within(
                wanted, internal::utf8_to_u32(internal::py_lower(d.as_string())), 2);
            if (distance && (!best || *distance < *best)) best = distance;
          }
          if (documents.size() < 1000) break;
        }
        benchmark::DoNotOptimize(best);
      });
  store.reset();
  tavlo_bench::drop_collection(name);
}
BENCHMARK(BM_ChromaFuzzyMatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
