// Filter and order builders, and the names the filters package offers.

#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "filters/filters_test_support.hpp"
#include "tavlo_datastore/core/filters.hpp"

namespace {

namespace json = boost::json;
namespace filters = tavlo_datastore::core::filters;
namespace F = tavlo_datastore::core::filters::filter;
using filters::FilterClause;
using filters::FilterCondition;
using filters::FilterInput;
using filters::FilterOperator;
using filters::QueryFilter;
using filters_test::validation_issues;

// Each case builds a clause through one builder with the key "metadata.field" and checks that the
// key, the operator and the value come back as given. Values are compared exactly, kind and array
// order included, so a builder that coerced true to a string or sorted ["b","a"] would fail here.
TEST(FilterBuildersTest, ClauseBuildersPassTheirValueUnchanged) {
  using Builder = std::function<FilterClause(std::string, json::value)>;
  // A case pairs a builder with the operator it must set and the value it must hand through
  // untouched; name labels the failure output.
  struct Case {
    const char* name;
    // std::function gives plain builders and lambdas one type. in_, nin, any_ and all_ also accept
    // std::vector (see below), so each is wrapped in a lambda that fixes its json::value form.
    Builder build;
    FilterOperator op;
    json::value value;
  };
  // Edge inputs sit among the ordinary ones: an empty array and a bare scalar 7 for in_, and an
  // empty string for fuzzy. Each must pass through unchanged rather than be refused or wrapped.
  const Case cases[] = {
      {"eq", F::eq, FilterOperator::EQ, "active"},
      {"eq bool", F::eq, FilterOperator::EQ, true},
      {"ne", F::ne, FilterOperator::NE, 3},
      {"gt", F::gt, FilterOperator::GT, 1.5},
      {"gt text", F::gt, FilterOperator::GT, "2024-01-01"},
      {"lt", F::lt, FilterOperator::LT, 10},
      {"gte", F::gte, FilterOperator::GTE, 18},
      {"lte", F::lte, FilterOperator::LTE, 0.0},
      {"in_", [](std::string k, json::value v) { return F::in_(std::move(k), std::move(v)); },
       FilterOperator::IN, json::array{"b", "a"}},
      {"in_ empty", [](std::string k, json::value v) { return F::in_(std::move(k), std::move(v)); },
       FilterOperator::IN, json::array{}},
      {"in_ scalar", [](std::string k, json::value v) { return F::in_(std::move(k), std::move(v)); },
       FilterOperator::IN, 7},
      {"nin", [](std::string k, json::value v) { return F::nin(std::move(k), std::move(v)); },
       FilterOperator::NIN, json::array{3, 1, 2}},
      {"array_contains", F::array_contains, FilterOperator::ARRAY_CONTAINS, "tag"},
      {"text_contains", F::text_contains, FilterOperator::TEXT_CONTAINS, "needle"},
      {"any_", [](std::string k, json::value v) { return F::any_(std::move(k), std::move(v)); },
       FilterOperator::ANY, json::array{true, false}},
      {"all_", [](std::string k, json::value v) { return F::all_(std::move(k), std::move(v)); },
       FilterOperator::ALL, json::array{1.5, 2.5}},
      {"fuzzy", F::fuzzy, FilterOperator::FUZZY, "helo"},
      {"fuzzy empty", F::fuzzy, FilterOperator::FUZZY, ""},
  };
  for (const auto& c : cases) {
    FilterClause clause = c.build("metadata.field", c.value);
    EXPECT_EQ(clause.key(), "metadata.field") << c.name;
    EXPECT_EQ(clause.op(), c.op) << c.name;
    // Equality on json::value keeps kinds and element order.
    EXPECT_EQ(clause.value(), c.value) << c.name;  // same kind, same order
  }
  // The vector forms turn a std::vector into a json::array in the same element order, so {"x","y"}
  // stays ["x","y"] and {2,1} stays [2,1].
  EXPECT_EQ(F::in_("id", std::vector<std::string>{"x", "y"}).value(), (json::array{"x", "y"}));
  EXPECT_EQ(F::any_("n", std::vector<int>{2, 1}).value(), (json::array{2, 1}));
}

TEST(FilterBuildersTest, ExistsAndFuzzyRefusals) {
  // exists takes only a key, and its clause holds a null value.
  FilterClause exists = F::exists("metadata.source");
  EXPECT_EQ(exists.op(), FilterOperator::EXISTS);
  EXPECT_TRUE(exists.value().is_null());

  // Every non-string kind must be refused by fuzzy, including null and a one-element array of
  // strings, and each with the same DatastoreTypeError message.
  const json::value not_text[] = {3, nullptr, json::array{"a"}, 1.5, true};
  for (const auto& value : not_text) {
    try {
      F::fuzzy("k", value);
      // Reached only when fuzzy did not throw; the serialised value shows which input slipped
      // through.
      ADD_FAILURE() << json::serialize(value);
    } catch (const tavlo_datastore::DatastoreTypeError& e) {
      EXPECT_STREQ(e.what(), "FUZZY operator requires a string filter value. Provide the missing value and retry.");
    }
  }
  // Other refusals are the record's own.
  EXPECT_EQ(validation_issues([] { F::eq("k", json::object{{"a", 1}}); }).size(), 1u);
}

// and_ and or_ drop only absent optional inputs. Every present input becomes a direct child in
// argument order, even an empty tree or a lone clause, and nested trees are never flattened into
// the parent.
TEST(FilterBuildersTest, AndOrDropOnlyNothing) {
  const FilterClause a = F::eq("a", 1);
  const FilterClause b = F::gt("b", 2);
  // An empty optional of FilterInput, used next to std::nullopt to show that both spellings of
  // nothing are dropped.
  const std::optional<FilterInput> none;
  struct Case {
    const char* name;
    QueryFilter built;
    std::vector<FilterInput> children;
  };
  // A childless AND tree, kept so a case below can show that an empty tree counts as a child and
  // is not treated as nothing.
  const QueryFilter empty_and = F::and_();
  // For example, and_(nullopt, a, none, b) yields the children [a, b]: the two absent inputs
  // vanish and a stays ahead of b.
  const Case cases[] = {
      {"no arguments", F::and_(), {}},
      {"only nothing", F::and_(std::nullopt, none), {}},
      {"nothing dropped, order kept", F::and_(std::nullopt, a, none, b), {a, b}},
      {"single input stays a child", F::and_(a), {a}},
      {"empty tree kept", F::and_(empty_and, a), {empty_and, a}},
      {"no merging of nested ANDs", F::and_(F::and_(a, b), a), {F::and_(a, b), a}},
      {"optional inputs", F::and_(std::optional<FilterInput>(a), std::optional<FilterClause>(b)), {a, b}},
      {"spread form", F::and_(std::vector<FilterInput>{b, a}), {b, a}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.built.condition(), FilterCondition::AND) << c.name;
    // Child lists compare element by element, so both order and count matter.
    EXPECT_EQ(c.built.filters(), c.children) << c.name;
  }
  // or_ follows the same dropping rule as and_ and differs only in the condition it sets.
  const QueryFilter any = F::or_(std::nullopt, a, none, b);
  EXPECT_EQ(any.condition(), FilterCondition::OR);
  EXPECT_EQ(any.filters(), (std::vector<FilterInput>{a, b}));
  EXPECT_TRUE(F::or_().filters().empty());
  EXPECT_EQ(F::or_().condition(), FilterCondition::OR);
  // The inner and_(a, b) counts as one child, so the outer tree has 2 children rather than 3.
  EXPECT_EQ(F::and_(F::and_(a, b), a).filters().size(), 2u);
}

// not_ yields a NOT tree whose single child is the argument itself. It does not rewrite or negate
// the argument's own operators.
TEST(FilterBuildersTest, NotWrapsItsArgumentItself) {
  const FilterClause clause = F::exists("x");
  const QueryFilter tree = F::and_(F::eq("a", 1), F::eq("b", 2));
  const QueryFilter not_clause = F::not_(clause);
  EXPECT_EQ(not_clause.condition(), FilterCondition::NOT);
  EXPECT_EQ(not_clause.filters(), std::vector<FilterInput>{clause});
  const QueryFilter not_tree = F::not_(tree);
  ASSERT_EQ(not_tree.filters().size(), 1u);
  // The two child vectors share one address, so the stored tree holds the same children storage as
  // tree and is not a deep copy.
  EXPECT_EQ(&std::get<QueryFilter>(not_tree.filters()[0]).filters(), &tree.filters());  // shared, not copied
  // The FilterInput and optional forms give results equal to the direct forms.
  EXPECT_EQ(F::not_(FilterInput(clause)), not_clause);
  EXPECT_EQ(F::not_(std::optional<FilterInput>(tree)), not_tree);

  // An empty optional is not dropped here as it is in and_. It reaches validation and is refused
  // at "filters.0", the single child slot.
  auto issues = validation_issues([] { F::not_(std::optional<FilterInput>()); });
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].loc, "filters.0");
}

// asc and desc build an OrderSpec from a field, the direction text "asc" or "desc", and an
// optional nulls placement. Only "first" and "last" appear as accepted placements.
TEST(OrderBuildersTest, AscAndDesc) {
  namespace order = filters::order;
  const filters::OrderSpec up = order::asc("created_at");
  EXPECT_EQ(up.field(), "created_at");
  EXPECT_EQ(up.direction(), "asc");
  EXPECT_EQ(up.nulls(), std::nullopt);
  const filters::OrderSpec down = order::desc("score", "last");
  EXPECT_EQ(down.direction(), "desc");
  EXPECT_EQ(down.nulls(), "last");
  EXPECT_EQ(order::asc("a", "first").nulls(), "first");
  EXPECT_EQ(order::asc("a", nullptr), order::asc("a"));  // nullptr spells no placement
  // A nullptr placement leaves nulls unset for desc as well.
  EXPECT_EQ(order::desc("a", nullptr).nulls(), std::nullopt);
  // A placement outside first and last gives a single validation issue at the nulls field.
  auto issues = validation_issues([] { order::asc("a", "middle"); });
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].loc, "nulls");
}

// Every exported name is reachable through the package, and so is the builder module.
TEST(FiltersPackageTest, ExportedNamesAreReachable) {
  using filters::ARRAY_FILTER_OPERATORS;
  using filters::COMPARISON_FILTER_OPERATORS;
  using filters::FilterClause;
  using filters::FilterCondition;
  using filters::FilterOperator;
  using filters::OrderSpec;
  using filters::QueryFeatureSupport;
  using filters::QueryFilter;
  using filters::QueryOptionFeature;
  using filters::QueryOptions;
  using filters::all_;
  using filters::and_;
  using filters::any_;
  using filters::array_contains;
  using filters::eq;
  using filters::exists;
  using filters::fuzzy;
  using filters::gt;
  using filters::gte;
  using filters::in_;
  using filters::lt;
  using filters::lte;
  using filters::ne;
  using filters::nin;
  using filters::not_;
  using filters::or_;
  using filters::text_contains;
  namespace order = filters::order;
  // One clause from each of the fourteen clause builders, plus one or_ that wraps a not_, all as
  // direct children of a single AND tree.
  const QueryFilter built =
      and_(eq("a", 1), ne("b", 2), gt("c", 3), gte("d", 4), lt("e", 5), lte("f", 6), in_("g", {1}),
           nin("h", {2}), any_("i", {3}), all_("j", {4}), array_contains("k", 5),
           text_contains("l", "x"), exists("m"), fuzzy("n", "y"), or_(not_(eq("o", 1))));
  // The nested or_ counts as one child, so 14 clauses plus 1 tree gives 15.
  EXPECT_EQ(built.filters().size(), 15u);
  // Options are set through designated fields; order holds both specs in the order given.
  const QueryOptions options({.order = {order::asc("a"), order::desc("b")}});
  EXPECT_EQ(options.order()->size(), 2u);
  EXPECT_TRUE(COMPARISON_FILTER_OPERATORS.contains(FilterOperator::EQ));
  EXPECT_TRUE(ARRAY_FILTER_OPERATORS.contains(FilterOperator::IN));
  // The builders reached through the package and those under filter:: give equal clauses.
  EXPECT_EQ(F::eq("a", 1), eq("a", 1));
  (void)FilterCondition::AND;
  (void)QueryOptionFeature::LIMIT;
  (void)QueryFeatureSupport();
  (void)OrderSpec("a", "asc");
  (void)FilterClause("a", 1, FilterOperator::EQ);
}

}  // namespace
