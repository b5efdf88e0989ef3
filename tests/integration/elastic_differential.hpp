#pragma once
// The random chunks and filters of the differential tests of the Elasticsearch family,
// and the by-field comparison both stores run against the in-memory store: ordered by a
// unique key and paged, the same ids in the same order, and the same counts.
//
// The filters stay inside what both read alike. Documented differences, kept out here
// (the conformance instantiations declare them as deviations): TEXT_CONTAINS matches
// analysed terms, FUZZY matches per term, != and nin admit chunks without the field,
// exact text matches go through the ".keyword" sub-field (texts under 256 characters),
// ranges on text compare analysed terms, vectors are stored as float32.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/elastic_family_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"

namespace tavlo_elastic_test {

inline const std::vector<std::string>& words() {
  static const std::vector<std::string> all = {"red", "green", "blue", "Blue", "über", "ΑΣ", "a b"};
  return all;
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  const std::string& word() { return words()[below(words().size())]; }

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

  tavlo_datastore::core::filters::FilterInput clause() {
    using namespace tavlo_datastore::core::filters;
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

  tavlo_datastore::core::filters::FilterInput tree(int depth = 0) {
    using namespace tavlo_datastore::core::filters;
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

inline std::string describe(const tavlo_datastore::core::filters::FilterInput& filter) {
  return json::serialize(std::visit([](const auto& f) { return json::value(f.to_json()); }, filter));
}

// Forty random chunks into `store`'s fulltext capability (registered by the caller)
// and an in-memory store, then 150 random filter trees with random windows: the same
// ids in the same order, and the same counts.
template <class Store>
void expect_by_field_retrieval_equals_in_memory(Store& store) {
  namespace caps = tavlo_datastore::core::capabilities;
  using tavlo_core::syncify;
  using tavlo_datastore::core::filters::FilterInput;
  using tavlo_datastore::core::filters::QueryOptions;
  auto memory = tavlo_datastore::data_store::in_memory::InMemoryDataStore::create();
  memory->with_fulltext();

  Generator gen(20261212);
  std::vector<Chunk> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(gen.chunk(i));
  syncify(store.fulltext()->create(chunks));
  syncify(memory->fulltext()->create(chunks));

  for (int round = 0; round < 150; ++round) {
    const FilterInput filter = gen.tree();
    const std::int64_t limit = static_cast<std::int64_t>(1 + gen.below(15));
    const std::int64_t offset = static_cast<std::int64_t>(gen.below(10));
    const bool desc = gen.below(2) == 0;
    auto options = [&] {
      return QueryOptions({.order_by = "metadata.rank", .order_desc = desc, .limit = limit, .offset = offset});
    };
    caps::RetrieveArgs store_args{.filters = filter, .options = options()};
    caps::RetrieveArgs memory_args{.filters = filter, .options = options()};
    const auto expected = ids(syncify(memory->fulltext()->retrieve(std::move(memory_args))));
    const auto got = ids(syncify(store.fulltext()->retrieve(std::move(store_args))));
    ASSERT_EQ(got, expected) << "round " << round << ": " << describe(filter);
    EXPECT_EQ(syncify(store.get_size(filter)), syncify(memory->get_size(filter))) << "round " << round;
  }
}

}  // namespace tavlo_elastic_test
