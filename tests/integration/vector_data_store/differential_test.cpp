// The same chunks through the Elasticsearch, Redis and in-memory vector stores: `query`
// gives the same ids in the same order (each engine against the in-memory store; a
// part skips when its server's variable is unset).
//
// Vectors are normalised. Both engines keep float32 vectors, so two chunks whose
// in-memory (double) scores are within 1e-5 may come back in either order, and the
// last place of a top_k may go to either; and they scale their scores: Elasticsearch
// answers (1 + cos) / 2, Redis (2 - cosine distance) / 2, which is the same, where the
// in-memory store answers the cosine itself.

// The in-memory vector store is deprecated; the differential test uses it on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/vector_data_store.hpp"

#if TAVLO_WITH_ELASTICSEARCH && TAVLO_WITH_REDIS && TAVLO_WITH_IN_MEMORY

#include "integration/elastic_family_support.hpp"
#include "support/table_em_invoker.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_inference::Vector;

constexpr std::size_t DIMENSION = 16;
constexpr std::size_t COUNT = 150;
constexpr double FLOAT32_TIE = 1e-5;

std::optional<std::string> variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Vector unit_vector(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  Vector v(DIMENSION);
  double norm = 0;
  for (double& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (double& x : v) x /= std::sqrt(norm);
  return v;
}

struct Data {
  std::shared_ptr<tavlo_test::TableEMInvoker> invoker = std::make_shared<tavlo_test::TableEMInvoker>();
  std::vector<Chunk> chunks;
  std::vector<std::string> queries;
};

Data data(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Data d;
  for (std::size_t i = 0; i < COUNT; ++i) {
    Chunk c{.id = "c" + std::to_string(seed) + "-" + std::to_string(i),
            .content = "chunk " + std::to_string(i),
            .metadata = {{"n", static_cast<std::int64_t>(i)}, {"group", "g" + std::to_string(i % 3)}}};
    d.invoker->table[c.content] = unit_vector(rng);
    d.chunks.push_back(std::move(c));
  }
  for (int q = 0; q < 15; ++q) {
    d.queries.push_back("query " + std::to_string(q));
    d.invoker->table[d.queries.back()] = unit_vector(rng);
  }
  return d;
}

// `engine` (scores (1 + cos) / 2) against `memory` (cosines, one more than asked):
// the same ids in the same order, but for float32 ties.
void expect_same_ranking(const std::vector<Chunk>& engine, const std::vector<Chunk>& memory, std::size_t top_k,
                         const std::string& where) {
  ASSERT_EQ(engine.size(), std::min(top_k, memory.size())) << where;
  std::map<std::string, double> cosine;
  for (const Chunk& c : memory) cosine[c.id] = *c.score;
  for (std::size_t i = 0; i < engine.size(); ++i) {
    const auto it = cosine.find(engine[i].id);
    ASSERT_NE(it, cosine.end()) << where << ": " << engine[i].id << " is not among the in-memory top " << top_k + 1;
    EXPECT_NEAR(*engine[i].score, (1 + it->second) / 2, FLOAT32_TIE) << where;
    if (engine[i].id != memory[i].id) {
      // Only a float32 tie may change places.
      EXPECT_NEAR(it->second, *memory[i].score, FLOAT32_TIE) << where << ": place " << i << " is " << engine[i].id
                                                             << ", in memory " << memory[i].id;
    }
  }
}

void compare_with_memory(const std::shared_ptr<vds::BaseVectorDataStore>& engine, const Data& d,
                         std::optional<json::object> retrieval_params, std::uint64_t seed) {
  auto memory = vds::InMemoryVectorDataStore::create(d.invoker);
  syncify(memory->add_chunks(d.chunks));
  std::mt19937_64 rng(seed);
  for (const std::string& query : d.queries) {
    const auto top_k = static_cast<std::int64_t>(1 + rng() % 12);
    vds::QueryArgs engine_args{.top_k = top_k, .retrieval_params = retrieval_params};
    vds::QueryArgs memory_args{.top_k = top_k + 1};
    const std::vector<Chunk> ours = syncify(engine->query(query, std::move(engine_args)));
    const std::vector<Chunk> theirs = syncify(memory->query(query, std::move(memory_args)));
    expect_same_ranking(ours, theirs, static_cast<std::size_t>(top_k), "seed " + std::to_string(seed) + " " + query);
  }
}

TEST(VectorStoresDifferential, ElasticsearchQueriesRankAsInMemory) {
  const std::optional<std::string> url = variable("TAVLO_TEST_ELASTICSEARCH_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const Data d = data(seed);
    const std::string index = tavlo_elastic_test::fresh_index("tavlo-vds-diff");
    tavlo_elastic_test::IndexGuard guard(tavlo_elastic_test::admin_client(*url, "elasticsearch"), index);
    auto es = vds::ElasticsearchVectorDataStore::create({.index_name = index, .embedding = d.invoker, .url = *url});
    syncify(es->add_chunks(d.chunks));
    // Every chunk a candidate: the graph search finds the exact neighbours.
    compare_with_memory(es, d, json::object{{"fetch_k", COUNT}}, seed);
  }
}

TEST(VectorStoresDifferential, RedisQueriesRankAsInMemory) {
  const std::optional<std::string> url = variable("TAVLO_TEST_REDIS_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const Data d = data(seed);
    auto redis = vds::RedisVectorDataStore::create(
        {.index_name = "tavlo_vds_diff_" + std::to_string(::getpid()) + "_" + std::to_string(seed),
         .url = *url,
         .embedding = d.invoker});
    struct Drop {
      std::shared_ptr<vds::RedisVectorDataStore> store;
      ~Drop() {
        try {
          syncify(store->clear());
        } catch (const std::exception&) {
        }
      }
    } drop{redis};
    syncify(redis->add_chunks(d.chunks));
    compare_with_memory(redis, d, std::nullopt, seed);
  }
}

}  // namespace

#endif
