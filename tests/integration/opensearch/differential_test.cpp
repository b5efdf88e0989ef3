// The same random chunks, filters and queries through the OpenSearch store (real node)
// and the in-memory store:
// - by-field retrieval through the fulltext capability, ordered by a unique key and
//   paged, and counts: the same ids in the same order;
// - k-NN search (space "cosinesimil", lucene engine, data small enough for the HNSW
//   search to be exact) against the in-memory vector search: the same ids in the same
//   order, scores (1 + cos) / 2 of the in-memory cosine within float32 precision; a
//   search without a limit gives 10 (the in-memory one: every match).
//
// The filters stay inside what both read alike. Documented differences, kept out here
// (the conformance instantiation declares them as deviations): TEXT_CONTAINS matches
// analysed terms, FUZZY matches per term, != and nin admit chunks without the field,
// exact text matches go through the ".keyword" sub-field (texts under 256 characters),
// ranges on text compare analysed terms, vectors are stored as float32.

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/opensearch/os_test_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::OpenSearchDataStore;
using tavlo_datastore::data_store::in_memory::InMemoryDataStore;

const std::vector<std::string> WORDS = {"red", "green", "blue", "Blue", "über", "ΑΣ", "a b"};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  const std::string& word() { return WORDS[below(WORDS.size())]; }

  Chunk chunk(int i) {
    json::object metadata{{"rank", i}, {"n", static_cast<std::int64_t>(below(5))}, {"color", json::value(word())}};
    if (below(2) == 0) metadata["tags"] = json::array{json::value(word()), json::value(word())};
    if (below(3) == 0) metadata["flag"] = below(2) == 0;
    return Chunk{.id = "c" + std::to_string(i), .content = "content " + std::to_string(i), .metadata = metadata};
  }

  tavlo_inference::Vector vector(std::size_t dimension) {
    tavlo_inference::Vector v(dimension);
    std::normal_distribution<double> normal;
    for (double& x : v) x = normal(rng_);
    return v;
  }

  FilterInput clause() {
    switch (below(8)) {
      case 0: return eq("metadata.color", json::value(word()));
      case 1: return eq("metadata.n", static_cast<std::int64_t>(below(5)));
      case 2: return in_("metadata.color", std::vector<std::string>{word(), word()});
      case 3: return gt("metadata.n", static_cast<std::int64_t>(below(5)));
      case 4: return lte("metadata.rank", static_cast<std::int64_t>(below(40)));
      case 5: return exists("metadata.flag");
      case 6: return array_contains("metadata.tags", json::value(word()));
      default: return eq("id", json::value("c" + std::to_string(below(40))));
    }
  }

  FilterInput tree(int depth = 0) {
    if (depth > 1 || below(3) == 0) return clause();
    const int kind = static_cast<int>(below(3));
    if (kind == 2) return not_(tree(depth + 1));
    std::vector<FilterInput> members;
    for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) members.push_back(tree(depth + 1));
    return kind == 0 ? and_(std::move(members)) : or_(std::move(members));
  }

 private:
  std::mt19937 rng_;
};

std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

std::string describe(const FilterInput& filter) {
  return json::serialize(std::visit([](const auto& f) { return json::value(f.to_json()); }, filter));
}

TEST(OpenSearchDifferential, ByFieldRetrievalEqualsTheInMemoryStore) {
  if (!tavlo_os_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
  const std::string index = tavlo_os_test::fresh_index("tavlo-differential");
  tavlo_os_test::IndexGuard guard(index);
  OpenSearchDataStore::Args args{.index_name = index, .url = tavlo_os_test::server_url()};
  auto os = OpenSearchDataStore::create(std::move(args));
  os->with_fulltext();
  auto memory = InMemoryDataStore::create();
  memory->with_fulltext();

  Generator gen(20261212);
  std::vector<Chunk> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(gen.chunk(i));
  syncify(os->fulltext()->create(chunks));
  syncify(memory->fulltext()->create(chunks));

  for (int round = 0; round < 150; ++round) {
    const FilterInput filter = gen.tree();
    const std::int64_t limit = static_cast<std::int64_t>(1 + gen.below(15));
    const std::int64_t offset = static_cast<std::int64_t>(gen.below(10));
    const bool desc = gen.below(2) == 0;
    auto options = [&] {
      return QueryOptions({.order_by = "metadata.rank", .order_desc = desc, .limit = limit, .offset = offset});
    };
    caps::RetrieveArgs os_args{.filters = filter, .options = options()};
    caps::RetrieveArgs memory_args{.filters = filter, .options = options()};
    const auto expected = ids(syncify(memory->fulltext()->retrieve(std::move(memory_args))));
    const auto got = ids(syncify(os->fulltext()->retrieve(std::move(os_args))));
    ASSERT_EQ(got, expected) << "round " << round << ": " << describe(filter);
    EXPECT_EQ(syncify(os->get_size(filter)), syncify(memory->get_size(filter))) << "round " << round;
  }
}

TEST(OpenSearchDifferential, KnnSearchEqualsTheInMemoryVectorSearch) {
  if (!tavlo_os_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
  constexpr std::size_t kDimension = 8;
  const std::string index = tavlo_os_test::fresh_index("tavlo-differential-knn");
  tavlo_os_test::IndexGuard guard(index);
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  OpenSearchDataStore::Args args{.index_name = index, .url = tavlo_os_test::server_url()};
  auto os = OpenSearchDataStore::create(std::move(args));
  os->with_vector(invoker, {{"distance_strategy", "cosinesimil"}});
  auto memory = InMemoryDataStore::create();
  memory->with_vector(invoker);

  Generator gen(424242);
  std::vector<caps::ChunkVector> pairs;
  for (int i = 0; i < 45; ++i) pairs.emplace_back(gen.chunk(i), gen.vector(kDimension));
  syncify(os->vector()->ensure_index({{"dimension", static_cast<std::int64_t>(kDimension)}}));
  syncify(os->vector()->create_from_vector(pairs));
  syncify(memory->vector()->create_from_vector(pairs));
  tavlo_os_test::refresh(index);

  for (int round = 0; round < 120; ++round) {
    const tavlo_inference::Vector query = gen.vector(kDimension);
    std::optional<FilterInput> filter;
    if (gen.below(3) != 0) filter = gen.tree();
    std::optional<QueryOptions> options;
    if (gen.below(4) != 0) {
      const std::int64_t limit = static_cast<std::int64_t>(1 + gen.below(12));
      const std::optional<std::int64_t> offset =
          gen.below(2) == 0 ? std::optional<std::int64_t>(gen.below(8)) : std::nullopt;
      options = QueryOptions({.limit = limit, .offset = offset});
    }
    caps::RetrieveArgs os_args{.options = options};
    // Without a limit the k-NN search gives its default 10, the in-memory one every match.
    caps::RetrieveArgs memory_args{.options = options ? options : QueryOptions({.limit = 10})};
    if (filter) {
      os_args.filters = *filter;
      memory_args.filters = *filter;
    }
    const auto expected = syncify(memory->vector()->retrieve_by_vector(query, std::move(memory_args)));
    const auto got = syncify(os->vector()->retrieve_by_vector(query, std::move(os_args)));
    const std::string where = "round " + std::to_string(round) + (filter ? ": " + describe(*filter) : "");
    ASSERT_EQ(ids(got), ids(expected)) << where;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i].score && expected[i].score) << where;
      EXPECT_NEAR(*got[i].score, (1.0 + *expected[i].score) / 2.0, 1e-5) << where << " #" << i;
      EXPECT_EQ(got[i].content, expected[i].content);
      json::object metadata = expected[i].metadata;
      metadata.erase("vector");  // the in-memory store keeps the vector there
      EXPECT_TRUE(got[i].metadata == metadata) << where << ": " << json::serialize(got[i].metadata);
    }
  }
}

}  // namespace
