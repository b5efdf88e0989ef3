#pragma once
// A Cypher store's count against the library's own filter evaluator: random nodes
// with random properties go into the graph store and, as chunk metadata, into the
// in-memory store; random filters must count the same in both (no relationships, so
// the count is the matching nodes). Shared by the Cypher back ends' differential tests.
//
// Known differences, kept out of the generated filters:
// - Cypher's null rules: a comparison with a missing property is null, not false, so
//   NE and NIN on a property a node lacks, and any negation over a clause on such a
//   property, differ (the evaluator counts those nodes, Cypher does not). The
//   optional property "c" therefore appears only outside NOT and never with NE/NIN.
// - Text and number comparisons: Cypher never equates a boolean with a number and
//   orders strings by UTF-16 code units; values here keep one kind per property and
//   texts are ASCII.
// - Clauses without a Cypher form (EXISTS, FUZZY) are refused; they are not generated.
//
// Beside it: keys that are no identifiers name their property between backticks, and a
// clause without a form refuses the whole filter (expect_hostile_keys_counted_exactly).

#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters/cypher.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"

namespace tavlo_cypher_test {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;

// One generated filter in both key spellings.
struct Pair {
  FilterInput graph;
  FilterInput mem;
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  json::object node() {
    json::object n;
    n["a"] = pick(0, 10);
    n["b"] = pick_of(TEXTS);
    if (chance(0.6)) n["c"] = pick_of(std::vector<double>{0.5, 1.5, 2.5});
    json::array tags;
    for (const std::string& t : TAGS) {
      if (chance(0.45)) tags.push_back(json::string(t));
    }
    if (tags.empty()) tags.push_back("x");
    n["tags"] = std::move(tags);
    n["flag"] = chance(0.5);
    return n;
  }

  Pair filter(int depth, bool negated) {
    if (depth <= 0 || chance(0.45)) return clause(negated);
    const int kind = pick(0, 9);
    if (kind == 0) return {QueryFilter(), QueryFilter()};  // an empty member: matches everything
    if (kind <= 2) {
      Pair inner = filter(depth - 1, true);
      return {QueryFilter({inner.graph}, FilterCondition::NOT), QueryFilter({inner.mem}, FilterCondition::NOT)};
    }
    const FilterCondition c = kind <= 6 ? FilterCondition::AND : FilterCondition::OR;
    std::vector<FilterInput> graph;
    std::vector<FilterInput> mem;
    const int members = pick(1, 3);
    for (int i = 0; i < members; ++i) {
      Pair p = filter(depth - 1, negated);
      graph.push_back(std::move(p.graph));
      mem.push_back(std::move(p.mem));
    }
    return {QueryFilter(std::move(graph), c), QueryFilter(std::move(mem), c)};
  }

 private:
  inline static const std::vector<std::string> TEXTS = {"alpha", "beta", "gamma", "delta", "alp"};
  inline static const std::vector<std::string> TAGS = {"x", "y", "z", "w"};

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  T pick_of(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
  }
  json::array some_of(const std::vector<std::string>& v) {
    json::array out;
    for (const std::string& s : v) {
      if (chance(0.4)) out.push_back(json::string(s));
    }
    if (out.empty()) out.push_back(json::string(pick_of(v)));
    return out;
  }

  Pair make(const std::string& property, FilterOperator op, json::value value) {
    const std::string graph_key = chance(0.3) ? "properties." + property : property;
    return {FilterClause(graph_key, value, op), FilterClause("metadata." + property, value, op)};
  }

  Pair clause(bool negated) {
    static const std::vector<FilterOperator> ORDER = {FilterOperator::EQ, FilterOperator::NE, FilterOperator::GT,
                                                      FilterOperator::GTE, FilterOperator::LT, FilterOperator::LTE};
    switch (pick(negated ? 1 : 0, 4)) {
      case 0: {  // the optional property: comparisons only
        static const std::vector<FilterOperator> SAFE = {FilterOperator::EQ, FilterOperator::GT, FilterOperator::GTE,
                                                         FilterOperator::LT, FilterOperator::LTE};
        return make("c", pick_of(SAFE), pick_of(std::vector<double>{0.5, 1.0, 1.5, 2.5}));
      }
      case 1: {
        const int k = pick(0, 7);
        if (k < 6) return make("a", ORDER[static_cast<std::size_t>(k)], chance(0.7) ? json::value(pick(0, 10)) : json::value(pick(0, 10) + 0.5));
        json::array list;
        for (int i = 0, n = pick(1, 4); i < n; ++i) list.push_back(pick(0, 10));
        return make("a", k == 6 ? FilterOperator::IN : FilterOperator::NIN, list);
      }
      case 2: {
        const int k = pick(0, 8);
        if (k < 6) return make("b", ORDER[static_cast<std::size_t>(k)], json::string(pick_of(TEXTS)));
        if (k < 8) return make("b", k == 6 ? FilterOperator::IN : FilterOperator::NIN, some_of(TEXTS));
        return make("b", FilterOperator::TEXT_CONTAINS, json::string(pick_of(std::vector<std::string>{"al", "ta", "mm", "lp"})));
      }
      case 3: {
        const int k = pick(0, 2);
        if (k == 0) return make("tags", FilterOperator::ARRAY_CONTAINS, json::string(pick_of(TAGS)));
        return make("tags", k == 1 ? FilterOperator::ANY : FilterOperator::ALL, some_of(TAGS));
      }
      default:
        return make("flag", chance(0.5) ? FilterOperator::EQ : FilterOperator::NE, chance(0.5));
    }
  }

  std::mt19937 rng_;
};

inline std::string describe(const FilterInput& f) {
  if (const auto* c = std::get_if<FilterClause>(&f)) return json::serialize(c->to_json());
  return json::serialize(std::get<QueryFilter>(f).to_json());
}

// Loads 80 random nodes (label Diff) into `store` and the in-memory store, then
// compares 250 random filters' counts; `where_of(filter)` gives the store's WHERE
// text for a failure's message.
template <class StorePtr, class WhereOf>
void expect_counts_equal_to_the_in_memory_evaluator(const StorePtr& store, std::uint32_t seed, WhereOf where_of) {
  using tavlo_core::syncify;
  Generator gen(seed);
  json::array rows;
  std::vector<tavlo_core::Chunk> chunks;
  for (int i = 0; i < 80; ++i) {
    json::object props = gen.node();
    tavlo_core::Chunk chunk;
    chunk.id = "c" + std::to_string(i);
    chunk.content = "x";
    chunk.metadata = props;
    chunks.push_back(std::move(chunk));
    rows.push_back(std::move(props));
  }
  json::object params{{"rows", rows}};
  syncify(store->graph()->query("UNWIND $rows AS row CREATE (n:Diff) SET n = row", params));
  auto memory = tavlo_datastore::data_store::in_memory::InMemoryDataStore::create();
  memory->with_fulltext();
  syncify(memory->fulltext()->create(std::move(chunks)));
  ASSERT_EQ(syncify(store->get_size()), 80);

  int compared = 0;
  int nonzero = 0;
  for (int i = 0; i < 250; ++i) {
    Pair f = gen.filter(3, false);
    std::int64_t expected = 0;
    try {
      expected = syncify(memory->get_size(f.mem));
    } catch (const std::exception& e) {
      // The in-memory store refuses what the walker refuses (none generated here).
      ADD_FAILURE() << "the evaluator refused " << describe(f.mem) << ": " << e.what();
      continue;
    }
    const std::int64_t got = syncify(store->get_size(f.graph));
    EXPECT_EQ(got, expected) << "seed " << seed << ", filter " << i << ": " << describe(f.graph)
                             << "\nwhere: " << where_of(f.graph);
    ++compared;
    if (expected > 0 && expected < 80) ++nonzero;
  }
  EXPECT_EQ(compared, 250);
  EXPECT_GT(nonzero, 60);  // the filters discriminate
}

// Ten nodes K {n: 0..9} whose properties named by hostile keys hold "$1 #47" on the
// even nodes and "other" on the odd ones: every filter on such a key, alone or beside
// other clauses, counts exactly those nodes (a key left out of its AND would count all
// of them); a clause without a Cypher form refuses the whole filter. `backticks`: the
// server reads a doubled backtick inside a quoted name (Neo4j; FalkorDB refuses such
// names before sending).
template <class StorePtr>
void expect_hostile_keys_counted_exactly(const StorePtr& store, bool backticks) {
  using tavlo_core::syncify;
  std::vector<std::string> keys = {"\"x\"", "a b", "1x", "a-b", "x) OR true //", "metadata.x", "RETURN", "{}", "$p0",
                                   "a|b@c*", "#", "'", "_", "\xC3\xA9 t"};
  if (backticks) keys.push_back("a`) OR true //");
  const char* const hit = "$1 #47";
  for (int i = 0; i < 10; ++i) {
    std::string text = "CREATE (:K {n: $n";
    json::object params{{"n", i}, {"v", i % 2 == 0 ? hit : "other"}};
    for (const std::string& key : keys) text += ", " + cypher::quote_name(key, "property key") + ": $v";
    text += "})";
    syncify(store->graph()->query(text, params));
  }
  ASSERT_EQ(syncify(store->get_size()), 10);
  const auto count = [&](FilterInput f) { return syncify(store->get_size(std::optional<FilterInput>(std::move(f)))); };
  for (const std::string& bare : keys) {
    for (const std::string& key : {bare, "properties." + bare}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(count(and_(lte("n", 7), eq(key, hit))), 4);
      EXPECT_EQ(count(and_(lte("n", 7), eq(key, "nope"))), 0);
      EXPECT_EQ(count(not_(eq(key, hit))), 5);
      EXPECT_EQ(count(or_(eq(key, "nope"), eq("n", 3))), 1);
      EXPECT_EQ(count(and_(eq("n", 2), in_(key, json::array{"nope", hit}))), 1);
    }
  }
  std::vector<FilterInput> refused = {and_(lte("n", 7), exists("a b")), not_(exists("\"x\"")),
                                      and_(lte("n", 7), eq("properties.", hit)), and_(lte("n", 7), eq("", hit)),
                                      or_(eq("a\\b", hit), eq("n", 1)), and_(lte("n", 7), eq("a\nb", hit)),
                                      and_(lte("n", 7), gt("label", "K"))};
  if (!backticks) refused.push_back(and_(lte("n", 7), eq("a`b", hit)));
  for (const FilterInput& f : refused) {
    EXPECT_THROW(count(f), tavlo_datastore::DatastoreValueError) << describe(f);
  }
}

}  // namespace tavlo_cypher_test
