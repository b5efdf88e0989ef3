// Filter operators, conditions, clauses and trees.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "filters/filters_test_support.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::core::filters {
namespace {

namespace json = boost::json;
using filters_test::expect_single_issue;
using filters_test::validation_issues;

// Every non-null value on an EXISTS clause is refused with this text, and the issue has an empty
// location rather than a field name.
constexpr std::string_view kExistsMessage = "Value error, EXISTS filters must not provide a value.";

// An operator's text form is its symbol or its lowercase word. Parsing accepts that text and
// refuses the upper-case member name, so "==" parses while "EQ" does not.
TEST(FilterEnumsTest, ValueTextsParseAndMemberNamesAreRefused) {
  struct Case {
    FilterOperator op;
    std::string_view text;
    std::string_view name;
  };
  const Case cases[] = {
      {FilterOperator::EQ, "==", "EQ"},
      {FilterOperator::NE, "!=", "NE"},
      {FilterOperator::GT, ">", "GT"},
      {FilterOperator::LT, "<", "LT"},
      {FilterOperator::GTE, ">=", "GTE"},
      {FilterOperator::LTE, "<=", "LTE"},
      {FilterOperator::IN, "in", "IN"},
      {FilterOperator::NIN, "nin", "NIN"},
      {FilterOperator::ANY, "any", "ANY"},
      {FilterOperator::ALL, "all", "ALL"},
      {FilterOperator::ARRAY_CONTAINS, "array_contains", "ARRAY_CONTAINS"},
      {FilterOperator::TEXT_CONTAINS, "text_contains", "TEXT_CONTAINS"},
      {FilterOperator::EXISTS, "exists", "EXISTS"},
      {FilterOperator::FUZZY, "fuzzy", "FUZZY"},
  };
  // enum_members lists operators in declaration order. That order must match the table, so the
  // fourteen entries line up by index.
  auto members = internal::enum_members<FilterOperator>();
  ASSERT_EQ(members.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(members[i], c.op) << "declaration order at " << i;
    EXPECT_EQ(to_string(c.op), c.text);
    // Comparing an operator with text compares it with its value text.
    EXPECT_TRUE(c.op == c.text);
    EXPECT_EQ(internal::parse_enum<FilterOperator>(c.text), c.op);
    // try_parse_enum returns an empty optional on a refused text, where parse_enum throws.
    EXPECT_FALSE(internal::try_parse_enum<FilterOperator>(c.name).has_value()) << c.name;
  }
  EXPECT_EQ(to_string(FilterCondition::AND), "and");
  EXPECT_EQ(to_string(FilterCondition::OR), "or");
  EXPECT_EQ(to_string(FilterCondition::NOT), "not");
}

// The two groups do not overlap: six comparison operators and five array operators. TEXT_CONTAINS,
// EXISTS and FUZZY belong to neither.
TEST(FilterEnumsTest, OperatorGroups) {
  for (auto op : internal::enum_members<FilterOperator>()) {
    const bool comparison = op == FilterOperator::EQ || op == FilterOperator::NE ||
                            op == FilterOperator::GT || op == FilterOperator::LT ||
                            op == FilterOperator::GTE || op == FilterOperator::LTE;
    const bool array = op == FilterOperator::IN || op == FilterOperator::NIN ||
                       op == FilterOperator::ARRAY_CONTAINS || op == FilterOperator::ANY ||
                       op == FilterOperator::ALL;
    EXPECT_EQ(COMPARISON_FILTER_OPERATORS.contains(op), comparison) << to_string(op);
    EXPECT_EQ(ARRAY_FILTER_OPERATORS.contains(op), array) << to_string(op);
  }
  EXPECT_EQ(COMPARISON_FILTER_OPERATORS.size(), 6u);
  EXPECT_EQ(ARRAY_FILTER_OPERATORS.size(), 5u);
  // contains works in a constant expression, so group membership can be checked at compile time.
  static_assert(!ARRAY_FILTER_OPERATORS.contains(FilterOperator::TEXT_CONTAINS));
}

// A clause keeps each admitted value exactly as given. This covers a uint64 beyond the int64
// range, null, the empty list, and lists whose elements all share one kind.
TEST(FilterClauseTest, ValuesKeepTheirKinds) {
  struct Case {
    const char* name;
    json::value value;
    json::kind kind;
  };
  const Case cases[] = {
      {"bool", json::value(true), json::kind::bool_},
      {"int", json::value(1), json::kind::int64},
      {"uint beyond int64", json::value(18446744073709551615ull), json::kind::uint64},
      {"float", json::value(1.0), json::kind::double_},
      {"text", json::value("x"), json::kind::string},
      {"null", json::value(nullptr), json::kind::null},
      {"list of texts", json::array{"a", "b"}, json::kind::array},
      {"list of ints", json::array{1, 2}, json::kind::array},
      {"list of floats", json::array{1.5, 2.0}, json::kind::array},
      {"list of bools", json::array{true, false}, json::kind::array},
      {"empty list", json::array{}, json::kind::array},
  };
  for (const auto& c : cases) {
    FilterClause clause("metadata.x", c.value, FilterOperator::EQ);
    EXPECT_EQ(clause.value().kind(), c.kind) << c.name;
    // Equality here also tells apart int64 and uint64 and a scalar and an array.
    EXPECT_EQ(clause.value(), c.value) << c.name;  // exact, kinds included
  }
  // A list of ints stays ints and a list of bools stays bools.
  EXPECT_TRUE(FilterClause("k", json::array{1, 2}, FilterOperator::IN).value().get_array()[0].is_int64());
  // Bools are not widened to numbers, even under IN.
  EXPECT_TRUE(FilterClause("k", json::array{true}, FilterOperator::IN).value().get_array()[0].is_bool());
}

// A list that mixes ints and floats is the one value that gets changed. Every element becomes a
// double, so [1, 2.5] is stored as [1.0, 2.5].
TEST(FilterClauseTest, MixedIntegerAndFloatListBecomesFloats) {
  FilterClause clause("k", json::array{1, 2.5}, FilterOperator::IN);
  EXPECT_EQ(clause.value(), (json::array{1.0, 2.5}));
  EXPECT_TRUE(clause.value().get_array()[0].is_double());
}

// Refused values: an object, a nested list, a list mixing text or bool with numbers, and lists
// holding null or an object. Each gives exactly one issue, located at "value".
TEST(FilterClauseTest, ValuesOutsideTheAdmittedKindsAreRefused) {
  const json::value cases[] = {
      json::object{{"a", 1}},
      json::array{json::value(json::array{1})},  // a nested list (braces alone would copy)
      json::array{"a", 1},
      json::array{true, 1},
      json::array{nullptr},
      json::array{json::object{}},
  };
  for (const auto& value : cases) {
    // Constructing a clause runs validation at once, so a bad value throws inside the lambda.
    auto issues = validation_issues([&] { FilterClause("k", value, FilterOperator::EQ); });
    ASSERT_EQ(issues.size(), 1u) << json::serialize(value);
    EXPECT_EQ(issues[0].loc, "value");
  }
}

// An EXISTS clause accepts only null. False, 0, "", [] and 0.0 are refused too, which shows the
// check looks for null and not for truthiness.
TEST(FilterClauseTest, ExistsCarriesNoValue) {
  EXPECT_NO_THROW(FilterClause("k", nullptr, FilterOperator::EXISTS));
  const json::value refused[] = {false, 0, "", json::array{}, 0.0};
  for (const auto& value : refused) {
    expect_single_issue([&] { FilterClause("k", value, FilterOperator::EXISTS); }, "",
                        std::string(kExistsMessage));
  }
  // The rule can be applied directly and raises the library error itself.
  FilterClause ok("k", nullptr, FilterOperator::EXISTS);
  // validate_exists_value returns the clause itself, so it can be chained, and it does not throw
  // when the value is null.
  EXPECT_EQ(&ok.validate_exists_value(), &ok);
}

// A field left unset in Fields gives a "Field required" issue at that field's name, and all three
// left unset give three issues. A value explicitly set to null counts as given, for every
// operator.
TEST(FilterClauseTest, EveryFieldIsRequiredButValueMayBeNull) {
  expect_single_issue([] { FilterClause({.key = "k", .value = 1}); }, "operator", "Field required");
  expect_single_issue([] { FilterClause({.key = "k", .op = FilterOperator::EQ}); }, "value",
                      "Field required");
  expect_single_issue([] { FilterClause({.value = 1, .op = FilterOperator::EQ}); }, "key",
                      "Field required");
  // Missing fields are collected, not stopped at the first one.
  EXPECT_EQ(validation_issues([] { FilterClause(FilterClause::Fields{}); }).size(), 3u);
  for (auto op : internal::enum_members<FilterOperator>()) {
    FilterClause clause({.key = "k", .value = nullptr, .op = op});
    EXPECT_TRUE(clause.value().is_null());
    EXPECT_EQ(clause.op(), op);
  }
}

// from_json reads the operator only from its text: "==" parses, "EQ" is refused, and an integer
// value stays int64.
TEST(FilterClauseTest, FromJsonReadsOperatorTextsOnly) {
  auto clause = FilterClause::from_json(json::parse(R"({"key": "a", "value": 3, "operator": "=="})"));
  EXPECT_EQ(clause.op(), FilterOperator::EQ);
  EXPECT_EQ(clause.key(), "a");
  EXPECT_TRUE(clause.value().is_int64());

  expect_single_issue(
      [] { FilterClause::from_json(json::parse(R"({"key": "a", "value": 3, "operator": "EQ"})")); },
      "operator", "Value error, 'EQ' is not a valid FilterOperator");
  // With only a wrongly typed key present, three issues come back in field order: key, then value
  // with type "missing", then operator.
  auto issues = validation_issues([] { FilterClause::from_json(json::parse(R"({"key": 1})")); });
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].loc, "key");
  EXPECT_EQ(issues[1].loc, "value");
  EXPECT_EQ(issues[1].type, "missing");
  EXPECT_EQ(issues[2].loc, "operator");
  // A non-object input is refused with validation issues as well; how many is not checked.
  validation_issues([] { FilterClause::from_json(json::value("not a dict")); });
}

// Refused enumeration inputs are shown in their Python repr form.
TEST(FilterEnumsTest, RefusedValuesAreShownInReprForm) {
  struct Case {
    json::value given;
    std::string message;
  };
  // Strings are quoted in single quotes unless they hold one, in which case double quotes are
  // used. A newline shows as \n, and true and null show as True and None.
  const Case cases[] = {
      {"it's", R"(Value error, "it's" is not a valid FilterOperator)"},
      {"a\nb", R"(Value error, 'a\nb' is not a valid FilterOperator)"},
      {3, "Value error, 3 is not a valid FilterOperator"},
      {true, "Value error, True is not a valid FilterOperator"},
      {nullptr, "Value error, None is not a valid FilterOperator"},
  };
  for (const auto& c : cases) {
    expect_single_issue(
        [&] { FilterClause::from_json(json::object{{"key", "a"}, {"value", 1}, {"operator", c.given}}); },
        "operator", c.message);
  }
  // from_dicts also takes its condition as text, and a refused condition is reported at
  // "condition" in the same repr form.
  expect_single_issue([] { QueryFilter::from_dicts(json::array{}, "it's"); }, "condition",
                      R"(Value error, "it's" is not a valid FilterCondition)");
  // A float condition is shown as 1.5.
  expect_single_issue([] { QueryFilter::from_json(json::object{{"filters", json::array{}}, {"condition", 1.5}}); },
                      "condition", "Value error, 1.5 is not a valid FilterCondition");
}

// to_query_filter wraps a clause as the only child of an AND tree. An empty tree defaults to AND
// and equals a default-built one. A NOT tree is built here with two children and keeps both.
TEST(QueryFilterTest, TreesAndToQueryFilter) {
  FilterClause clause("metadata.status", "active", FilterOperator::EQ);
  QueryFilter tree = clause.to_query_filter();
  EXPECT_EQ(tree.condition(), FilterCondition::AND);
  ASSERT_EQ(tree.filters().size(), 1u);
  EXPECT_EQ(std::get<FilterClause>(tree.filters()[0]), clause);

  QueryFilter empty(std::vector<FilterInput>{});
  EXPECT_EQ(empty.condition(), FilterCondition::AND);
  EXPECT_TRUE(empty.filters().empty());
  EXPECT_EQ(empty, QueryFilter());

  QueryFilter not_two({clause, tree}, FilterCondition::NOT);
  EXPECT_EQ(not_two.filters().size(), 2u);
  EXPECT_EQ(std::get<QueryFilter>(not_two.filters()[1]), tree);
}

// Copying a tree shares its children vector, as the matching addresses show. Equality compares the
// condition and the children, so the same children under OR and under AND are unequal.
TEST(QueryFilterTest, CopiesShareTheirChildren) {
  QueryFilter tree({FilterClause("a", 1, FilterOperator::EQ), FilterClause("b", 2, FilterOperator::GT)},
                   FilterCondition::OR);
  QueryFilter copy = tree;
  EXPECT_EQ(&copy.filters(), &tree.filters());
  EXPECT_EQ(copy, tree);
  QueryFilter other({FilterClause("a", 1, FilterOperator::EQ), FilterClause("b", 2, FilterOperator::GT)},
                    FilterCondition::AND);
  EXPECT_NE(other, tree);
}

// Each case parses a list of clause dictionaries, builds a tree under the given condition and
// checks the round trip back to dictionaries. The cases cover an empty list, one clause, and four
// clauses of mixed value kinds.
TEST(QueryFilterTest, FromDicts) {
  struct Case {
    const char* input;
    FilterCondition condition;
  };
  const Case cases[] = {
      {"[]", FilterCondition::AND},
      {R"([{"key": "a", "value": 1, "operator": "=="}])", FilterCondition::OR},
      {R"([{"key": "a", "value": 1.0, "operator": ">="},
           {"key": "b", "value": [true, false], "operator": "in"},
           {"key": "c", "value": null, "operator": "exists"},
           {"key": "d", "value": ["x", "y"], "operator": "all"}])",
       FilterCondition::NOT},
  };
  for (const auto& c : cases) {
    // The parsed input is kept so that each clause's to_json can be compared with its own source
    // element.
    const json::array input = json::parse(c.input).as_array();
    QueryFilter tree = QueryFilter::from_dicts(input, c.condition);
    EXPECT_EQ(tree.condition(), c.condition);
    ASSERT_EQ(tree.filters().size(), input.size());
    // Round trip: each clause serialises to exactly its input (kinds kept), and the
    // tree's dictionary form reads back into an equal tree.
    for (std::size_t i = 0; i < input.size(); ++i) {
      // A clause serialises to key, value and operator text with kinds kept, so 1.0 stays a float
      // and [true, false] stays bools.
      EXPECT_EQ(json::value(std::get<FilterClause>(tree.filters()[i]).to_json()), input[i]) << c.input;
    }
    const json::object form = tree.to_json();
    // The condition is written as its lowercase text, such as "not".
    EXPECT_EQ(form.at("condition"), json::value(to_string(c.condition)));
    // Reading the tree form back gives an equal tree, and writing that again gives the same form.
    EXPECT_EQ(QueryFilter::from_json(form), tree);
    EXPECT_EQ(json::value(QueryFilter::from_json(form).to_json()), json::value(form));
  }
  // from_dicts also accepts the condition as the text "or".
  EXPECT_EQ(QueryFilter::from_dicts(json::array{}, "or").condition(), FilterCondition::OR);
}

TEST(QueryFilterTest, FromDictsRefusals) {
  // No operator, even where equality is meant.
  try {
    // There is no default operator, so a dictionary without "operator" is refused even where
    // equality is meant.
    QueryFilter::from_dicts(json::parse(R"([{"key": "a", "value": 1}])").as_array());
    FAIL();
  } catch (const tavlo_core::ValidationError& e) {
    // Issues from from_dicts carry the title of the clause type, because each element is built as
    // a FilterClause.
    EXPECT_EQ(e.title(), "FilterClause");
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].loc, "operator");
  }
  // A nested tree is not a clause.
  auto nested = validation_issues([] {
    QueryFilter::from_dicts(json::parse(R"([{"filters": [], "condition": "and"}])").as_array());
  });
  // A tree dictionary has none of key, value and operator, so it gives three issues and is not
  // read as a nested tree.
  EXPECT_EQ(nested.size(), 3u);
  // The first failing element is reported, unchanged.
  expect_single_issue(
      [] {
        // Element 0 is valid and element 1 breaks the EXISTS rule. Element 2 would also fail, but
        // only one issue comes back, so building stops at the first bad element.
        QueryFilter::from_dicts(json::parse(R"([{"key": "a", "value": 1, "operator": "=="},
                                                 {"key": "b", "value": 0, "operator": "exists"},
                                                 {"key": "c"}])")
                                    .as_array());
      },
      "", std::string(kExistsMessage));
  expect_single_issue([] { QueryFilter::from_dicts(json::array{}, "xor"); }, "condition",
                      "Value error, 'xor' is not a valid FilterCondition");
}

// from_json tells clause dictionaries from tree dictionaries element by element and recurses, so a
// NOT tree can sit inside an OR.
TEST(QueryFilterTest, FromJsonBuildsNestedTrees) {
  auto tree = QueryFilter::from_json(json::parse(R"({
      "filters": [
        {"key": "a", "value": 1, "operator": "=="},
        {"filters": [{"key": "b", "value": "x", "operator": "fuzzy"}], "condition": "not"}
      ],
      "condition": "or"})"));
  EXPECT_EQ(tree.condition(), FilterCondition::OR);
  ASSERT_EQ(tree.filters().size(), 2u);
  const auto& inner = std::get<QueryFilter>(tree.filters()[1]);
  EXPECT_EQ(inner.condition(), FilterCondition::NOT);
  EXPECT_EQ(std::get<FilterClause>(inner.filters()[0]).op(), FilterOperator::FUZZY);

  auto issues = validation_issues([] {
    QueryFilter::from_json(json::parse(R"({"filters": [{"key": "a", "value": 1}, 3], "condition": "nand"})"));
  });
  // Unlike from_dicts, from_json gathers every issue in the tree with dotted paths:
  // filters.0.operator for the missing operator, filters.1 for the bare number 3, and condition
  // for "nand".
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].loc, "filters.0.operator");
  EXPECT_EQ(issues[1].loc, "filters.1");
  EXPECT_EQ(issues[2].loc, "condition");
  // An empty object gives one issue, for filters only. condition is not reported, so it has a
  // default.
  expect_single_issue([] { QueryFilter::from_json(json::object{}); }, "filters", "Field required");
}

// Values compare by number, so 1 equals 1.0 but not "1". The operator also takes part in equality.
TEST(FilterClauseTest, EqualityIsPythonEquality) {
  EXPECT_EQ(FilterClause("k", 1, FilterOperator::EQ), FilterClause("k", 1.0, FilterOperator::EQ));
  EXPECT_NE(FilterClause("k", 1, FilterOperator::EQ), FilterClause("k", "1", FilterOperator::EQ));
  EXPECT_NE(FilterClause("k", 1, FilterOperator::EQ), FilterClause("k", 1, FilterOperator::NE));
}

}  // namespace
}  // namespace tavlo_datastore::core::filters
