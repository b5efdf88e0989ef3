// The Chroma store against the in-memory store: the same random chunks (normalised
// vectors, so that Chroma's squared L2 distance ranks as cosine similarity) and the same
// random filters and options through both capabilities of both stores must give the
// same ids in the same order, and counts. Then the documented differences, each shown
// on a small fixture:
//  - non-scalar metadata is stored as tagged text, and filters compare with that text;
//  - ISO date-time bounds of ordering comparisons become local epoch seconds: they
//    match numbers, never stored texts;
//  - NE and NIN match a missing field, and NOT over a clause is its inverse operator.

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chroma_test_util.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/chroma/translator.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using chroma_test::ids_of;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::in_memory::InMemoryDataStore;

using Ids = std::vector<std::string>;

class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  double unit() { return std::uniform_real_distribution<double>(-1.0, 1.0)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

 private:
  std::mt19937_64 rng_;
};

const std::vector<std::string_view> KINDS = {"a", "b", "c", "d"};

std::vector<caps::ChunkVector> random_chunks(Random& r, std::size_t n) {
  std::vector<caps::ChunkVector> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> v(4);
    double norm = 0;
    for (double& x : v) {
      x = r.unit();
      norm += x * x;
    }
    for (double& x : v) x /= std::sqrt(norm);
    json::object metadata{{"k", KINDS[r.below(KINDS.size())]},
                          {"n", static_cast<std::int64_t>(r.below(10))},
                          {"f", static_cast<double>(r.below(8)) / 4.0},
                          {"flag", r.chance(0.5)},
                          {"tags", json::array{"x", static_cast<std::int64_t>(i % 3)}}};
    out.push_back({Chunk{.id = "c" + std::to_string(i), .content = std::string(KINDS[r.below(KINDS.size())]) + "ar",
                         .metadata = std::move(metadata)},
                   std::move(v)});
  }
  return out;
}

FilterClause random_clause(Random& r) {
  switch (r.below(10)) {
    case 0: return eq("metadata.k", json::value(KINDS[r.below(4)]));
    case 1: return ne("metadata.k", json::value(KINDS[r.below(4)]));
    case 2: return in_("metadata.k", std::vector<std::string_view>{KINDS[r.below(4)], KINDS[r.below(4)]});
    case 3: return nin("metadata.n", std::vector<std::int64_t>{static_cast<std::int64_t>(r.below(10))});
    case 4: return gt("metadata.n", static_cast<std::int64_t>(r.below(10)));
    case 5: return lte("metadata.f", static_cast<double>(r.below(8)) / 4.0);
    case 6: return eq("metadata.flag", r.chance(0.5));
    case 7: return in_("id", std::vector<std::string>{"c" + std::to_string(r.below(40)), "c" + std::to_string(r.below(40))});
    case 8: return gte("metadata.n", static_cast<std::int64_t>(r.below(10)));
    default: return lt("metadata.f", static_cast<double>(r.below(8)) / 4.0);
  }
}

FilterInput random_filter(Random& r, int depth = 0) {
  if (depth == 2 || r.chance(0.3)) return random_clause(r);
  const std::size_t kind = r.below(3);
  if (kind == 2) return not_(random_clause(r));
  std::vector<FilterInput> members;
  for (std::size_t i = 0, n = 1 + r.below(3); i < n; ++i) members.push_back(random_filter(r, depth + 1));
  return QueryFilter(std::move(members), kind == 0 ? FilterCondition::AND : FilterCondition::OR);
}

bool expressible(const FilterInput& filter) {
  try {
    (void)tavlo_datastore::data_store::chroma::ChromaQueryTranslator().translate(filter);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(ChromaDifferential, SameAnswersAsTheInMemoryStore) {
  CHROMA_SERVER_OR_SKIP();
  Random r(20261212);
  auto chroma = chroma_test::http_store();
  auto memory = InMemoryDataStore::create();
  memory->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  const std::vector<caps::ChunkVector> chunks = random_chunks(r, 40);
  syncify(chroma->vector()->create_from_vector(chunks));
  syncify(memory->vector()->create_from_vector(chunks));

  int compared = 0;
  for (int i = 0; i < 150; ++i) {
    const FilterInput filter = random_filter(r);
    if (!expressible(filter)) continue;
    ++compared;
    const std::string what = "case " + std::to_string(i);
    // Counts.
    EXPECT_EQ(syncify(chroma->get_size(filter)), syncify(memory->get_size(filter))) << what;
    // Filtered, ordered (a total order: the id breaks ties) and paged retrieval.
    const std::string field = r.chance(0.5) ? "metadata.n" : "metadata.f";
    const QueryOptions ordered({.order = {{field, r.chance(0.5) ? "asc" : "desc"}, {"id", "asc"}},
                                .limit = static_cast<std::int64_t>(1 + r.below(8)),
                                .offset = static_cast<std::int64_t>(r.below(3))});
    caps::RetrieveArgs args{.filters = filter, .options = ordered};
    caps::RetrieveArgs same = args;
    EXPECT_EQ(ids_of(syncify(chroma->fulltext()->retrieve(std::move(args)))),
              ids_of(syncify(memory->fulltext()->retrieve(std::move(same)))))
        << what;
    // Vector retrieval: nearest first, the same page.
    const tavlo_inference::Vector query = chunks[r.below(chunks.size())].second;
    const QueryOptions page({.limit = static_cast<std::int64_t>(1 + r.below(10)), .offset = static_cast<std::int64_t>(r.below(3))});
    caps::RetrieveArgs vargs{.filters = filter, .options = page};
    caps::RetrieveArgs vsame = vargs;
    const auto ours = syncify(chroma->vector()->retrieve_by_vector(query, std::move(vargs)));
    const auto theirs = syncify(memory->vector()->retrieve_by_vector(query, std::move(vsame)));
    EXPECT_EQ(ids_of(ours), ids_of(theirs)) << what;
    for (std::size_t k = 0; k < std::min(ours.size(), theirs.size()); ++k) {
      // Unit vectors: squared L2 distance = 2 - 2 cos.
      EXPECT_NEAR(*ours[k].score, 1.0 / (1.0 + (2.0 - 2.0 * *theirs[k].score) + 1e-05), 1e-5) << what;
    }
    // Fuzzy retrieval over every candidate.
    caps::RetrieveFuzzyArgs fuzzy{.max_distance = 1, .filters = filter};
    caps::RetrieveFuzzyArgs fuzzy_same = fuzzy;
    EXPECT_EQ(chroma_test::sorted(ids_of(syncify(chroma->fulltext()->retrieve_fuzzy("car", std::move(fuzzy))))),
              chroma_test::sorted(ids_of(syncify(memory->fulltext()->retrieve_fuzzy("car", std::move(fuzzy_same))))))
        << what;
  }
  EXPECT_GT(compared, 80);
}

TEST(ChromaDifferential, DocumentedDifferences) {
  CHROMA_SERVER_OR_SKIP();
  setenv("TZ", "UTC", 1);
  tzset();
  auto chroma = chroma_test::http_store();
  auto memory = InMemoryDataStore::create();
  memory->with_fulltext();
  const std::vector<Chunk> chunks = {
      Chunk{.id = "list", .content = "x", .metadata = {{"v", json::array{"a"}}, {"t", 1763468700.0}}},
      Chunk{.id = "text", .content = "x", .metadata = {{"v", "a"}, {"t", "2025-11-18T12:30:00"}}},
      Chunk{.id = "bare", .content = "x", .metadata = {{"w", 1}}}};
  syncify(chroma->fulltext()->create(chunks));
  syncify(memory->fulltext()->create(chunks));
  auto both = [&](FilterInput filter) {
    caps::RetrieveArgs args{.filters = filter};
    caps::RetrieveArgs same{.filters = filter};
    return std::pair{chroma_test::sorted(ids_of(syncify(chroma->fulltext()->retrieve(std::move(args))))),
                     chroma_test::sorted(ids_of(syncify(memory->fulltext()->retrieve(std::move(same)))))};
  };
  // A stored list is tagged text: equal to that text, not to the list.
  const std::string tagged = R"(__chroma_json:{"__tag__": true, "data": ["a"]})";
  EXPECT_EQ(both(eq("metadata.v", json::value(tagged))), (std::pair{Ids{"list"}, Ids{}}));
  // An ISO bound is a number to Chroma: it matches the epoch seconds, not the text.
  EXPECT_EQ(both(gt("metadata.t", "2025-11-18T12:23:58")), (std::pair{Ids{"list"}, Ids{"text"}}));
  // NIN matches a record without the field; NOT over IN is NIN.
  EXPECT_EQ(both(nin("metadata.v", std::vector<std::string>{"a"})), (std::pair{Ids{"bare", "list"}, Ids{"list"}}));
  EXPECT_EQ(both(not_(gt("metadata.w", 0))), (std::pair{Ids{}, Ids{"list", "text"}}));
  // Where both agree: NE on a missing field matches.
  EXPECT_EQ(both(ne("metadata.v", "a")), (std::pair{Ids{"bare", "list"}, Ids{"bare", "list"}}));
}

}  // namespace
