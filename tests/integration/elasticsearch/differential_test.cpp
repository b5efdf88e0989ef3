// The same random chunks and filters through the Elasticsearch store's by-field
// retrieval (real node) and the in-memory store: ordered by a unique key and paged,
// both give the same ids in the same order.
//
// The filters stay inside what both read alike. Documented differences, kept out here
// (the conformance instantiation declares them as deviations): TEXT_CONTAINS matches
// analysed terms, FUZZY matches per term, != and nin admit chunks without the field,
// exact text matches go through the ".keyword" sub-field (texts under 256 characters),
// ranges on text compare analysed terms, vectors are stored as float32.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/elasticsearch/es_test_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::ElasticsearchDataStore;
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

TEST(ElasticsearchDifferential, ByFieldRetrievalEqualsTheInMemoryStore) {
  if (!tavlo_es_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
  const std::string index = tavlo_es_test::fresh_index("tavlo-differential");
  ElasticsearchDataStore::Args args{.index_name = index, .url = tavlo_es_test::server_url()};
  auto es = ElasticsearchDataStore::create(std::move(args));
  es->with_fulltext();
  auto memory = InMemoryDataStore::create();
  memory->with_fulltext();

  Generator gen(20261212);
  std::vector<Chunk> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(gen.chunk(i));
  syncify(es->fulltext()->create(chunks));
  syncify(memory->fulltext()->create(chunks));

  for (int round = 0; round < 150; ++round) {
    const FilterInput filter = gen.tree();
    const std::int64_t limit = static_cast<std::int64_t>(1 + gen.below(15));
    const std::int64_t offset = static_cast<std::int64_t>(gen.below(10));
    const bool desc = gen.below(2) == 0;
    auto options = [&] { return QueryOptions({.order_by = "metadata.rank", .order_desc = desc, .limit = limit, .offset = offset}); };
    caps::RetrieveArgs es_args{.filters = filter, .options = options()};
    caps::RetrieveArgs memory_args{.filters = filter, .options = options()};
    const auto expected = ids(syncify(memory->fulltext()->retrieve(std::move(memory_args))));
    const auto got = ids(syncify(es->fulltext()->retrieve(std::move(es_args))));
    ASSERT_EQ(got, expected) << "round " << round << ": " << json::serialize(std::visit([](const auto& f) {
      return json::value(f.to_json());
    }, filter));
    EXPECT_EQ(syncify(es->get_size(filter)), syncify(memory->get_size(filter))) << "round " << round;
  }
  tavlo_es_test::delete_index(index);
}

}  // namespace
