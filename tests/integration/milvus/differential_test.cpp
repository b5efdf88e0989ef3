// The Milvus store and the in-memory store given the same random chunks, filters and
// options: fulltext retrieval (ordered and paged on fields of one kind each) and
// vector search (FLAT index, COSINE) must give the same ids in the same order.
//
// Known differences, kept out of the inputs: comparisons with null (Milvus
// expressions have no null), the operators the Milvus translator refuses (ANY, ALL,
// EXISTS, FUZZY), negation (the engine of milvus-lite 2.5.1 has none), NIN on chunks
// that lack the key (Milvus's "not in" admits them; every chunk here has every key),
// and on milvus-lite 3, IN and NIN on metadata keys (its parser takes them on fields
// only: they go to "id" there).

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "integration/milvus/milvus_fixture.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_inference::Vector;

class Differential : public tavlo_test::MilvusServer {};
TAVLO_MILVUS_SERVERS(Differential);

// LIKE's wildcards, a line break, a tab and a quote among them: each matches itself.
const std::vector<std::string> WORDS = {"alpha", "Beta", "gamma", "über",        "ΑΣ",   "delta",   "",
                                        "x y",   "Zeta", "ß",     "50%", "a_b", "line\nbreak", "t\tab", "q\"t"};

class Inputs {
 public:
  // `metadata_lists`: IN and NIN on metadata keys (else on "id").
  Inputs(std::uint64_t seed, bool metadata_lists) : rng_(seed), metadata_lists_(metadata_lists) {}

  json::value word() { return json::value(WORDS[rng_() % WORDS.size()]); }
  std::string text() { return WORDS[rng_() % WORDS.size()]; }
  std::int64_t small() { return static_cast<std::int64_t>(rng_() % 7) - 3; }
  double real() { return static_cast<double>(rng_() % 9) / 4.0 - 1.0; }
  bool coin() { return rng_() % 2 == 0; }
  json::value id() { return json::value("c" + std::to_string(rng_() % 60)); }

  Chunk chunk(int i) {
    json::array tags;
    for (std::uint64_t k = 0, n = rng_() % 4; k < n; ++k) tags.emplace_back(word());
    return Chunk{.id = "c" + std::to_string(i),
                 .content = text() + " " + text(),
                 .metadata = {{"n", small()}, {"f", real()}, {"s", word()}, {"b", coin()}, {"tags", std::move(tags)},
                              {"user", json::object{{"name", word()}}}}};
  }

  Vector vector() {
    Vector v(4);
    for (double& x : v) x = static_cast<double>(static_cast<int>(rng_() % 9) - 4) + 0.25 * static_cast<double>(rng_() % 3);
    return v;
  }

  FilterClause clause() {
    switch (rng_() % 9) {
      case 0: return eq("metadata.s", word());
      case 1: return ne("metadata.n", small());
      case 2: return gt("metadata.f", real());
      case 3: return lte("metadata.n", small());
      case 4: return metadata_lists_ ? in_("metadata.s", json::array{word(), word()}) : in_("id", json::array{id(), id()});
      case 5: return metadata_lists_ ? nin("metadata.n", json::array{small(), small()}) : nin("id", json::array{id(), id()});
      case 6: return array_contains("metadata.tags", word());
      case 7: return text_contains("content", word());
      default: return eq("metadata.b", coin());
    }
  }

  QueryFilter tree(int depth = 0) {
    std::vector<FilterInput> members;
    for (std::uint64_t k = 0, n = 1 + rng_() % 3; k < n; ++k) {
      if (depth < 1 && rng_() % 4 == 0) {
        members.emplace_back(tree(depth + 1));
      } else {
        members.emplace_back(clause());
      }
    }
    return QueryFilter(std::move(members), coin() ? FilterCondition::AND : FilterCondition::OR);
  }

  QueryOptions ordered_page() {
    static const std::vector<std::string> fields = {"metadata.s", "metadata.n", "metadata.f", "content", "metadata.b"};
    std::vector<OrderKey> order;
    order.emplace_back(fields[rng_() % fields.size()], coin() ? "asc" : "desc");
    order.emplace_back("id", "asc");  // a total order: ties never decide
    return QueryOptions({.order = std::move(order),
                         .limit = static_cast<std::int64_t>(1 + rng_() % 8),
                         .offset = static_cast<std::int64_t>(rng_() % 4)});
  }

 private:
  std::mt19937_64 rng_;
  bool metadata_lists_;
};

std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.id);
  return out;
}

TEST_P(Differential, MilvusAndInMemoryGiveTheSameAnswers) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto milvus = store();
  milvus->with_fulltext().with_vector(invoker,
                                      {{"dimension", 4}, {"distance_metric", "COSINE"}, {"index_type", "FLAT"}});
  auto memory = tavlo_datastore::data_store::in_memory::InMemoryDataStore::create();
  memory->with_fulltext().with_vector(invoker);

  Inputs inputs(20261212, !lite3());
  std::vector<caps::ChunkVector> pairs;
  for (int i = 0; i < 60; ++i) pairs.emplace_back(inputs.chunk(i), inputs.vector());
  syncify(milvus->vector()->create_from_vector(pairs));
  syncify(memory->vector()->create_from_vector(pairs));

  for (int round = 0; round < 40; ++round) {
    const QueryFilter filters = inputs.tree();
    SCOPED_TRACE(boost::json::serialize(filters.to_json()));
    caps::RetrieveArgs all{.filters = filters};
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(ids(syncify(milvus->fulltext()->retrieve(all)))),
              sorted(ids(syncify(memory->fulltext()->retrieve(all)))));
    EXPECT_EQ(syncify(milvus->get_size(filters)), syncify(memory->get_size(filters)));

    const QueryOptions page = inputs.ordered_page();
    caps::RetrieveArgs paged{.filters = filters, .options = page};
    EXPECT_EQ(ids(syncify(milvus->fulltext()->retrieve(paged))), ids(syncify(memory->fulltext()->retrieve(paged))));

    // Vector search: the same ranking (float32 on the server: only clearly separated
    // scores are compared by position).
    const Vector query = inputs.vector();
    caps::RetrieveArgs nearest{.filters = filters, .options = QueryOptions({.limit = 5})};
    const auto ours = syncify(milvus->vector()->retrieve_by_vector(query, nearest));
    const auto theirs = syncify(memory->vector()->retrieve_by_vector(query, nearest));
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_NEAR(*ours[i].score, *theirs[i].score, 1e-5) << i;
      const bool tied = (i > 0 && std::abs(*theirs[i].score - *theirs[i - 1].score) < 1e-5) ||
                        (i + 1 < theirs.size() && std::abs(*theirs[i].score - *theirs[i + 1].score) < 1e-5);
      if (!tied) {
        EXPECT_EQ(ours[i].id, theirs[i].id) << i;
      }
    }
  }
}

}  // namespace
