// The same random chunks, filters and queries through the OpenSearch store (real node)
// and the in-memory store:
// - by-field retrieval through the fulltext capability, ordered by a unique key and
//   paged, and counts: the same ids in the same order (see
//   integration/elastic_differential.hpp for the filters kept out);
// - k-NN search (space "cosinesimil", lucene engine, data small enough for the HNSW
//   search to be exact) against the in-memory vector search: the same ids in the same
//   order, scores (1 + cos) / 2 of the in-memory cosine within float32 precision; a
//   search without a limit gives 10 (the in-memory one: every match).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/elastic_differential.hpp"
#include "integration/opensearch/os_test_support.hpp"
#include "support/fake_em_invoker.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::syncify;
using tavlo_datastore::data_store::OpenSearchDataStore;
using tavlo_datastore::data_store::in_memory::InMemoryDataStore;
using tavlo_elastic_test::describe;
using tavlo_elastic_test::Generator;
using tavlo_elastic_test::ids;

TEST(OpenSearchDifferential, ByFieldRetrievalEqualsTheInMemoryStore) {
  if (!tavlo_os_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
  const std::string index = tavlo_os_test::fresh_index("tavlo-differential");
  tavlo_os_test::IndexGuard guard(index);
  OpenSearchDataStore::Args args{.index_name = index, .url = tavlo_os_test::server_url()};
  auto os = OpenSearchDataStore::create(std::move(args));
  os->with_fulltext();
  tavlo_elastic_test::expect_by_field_retrieval_equals_in_memory(*os);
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
