// The per-capability record of supported filter operators and query options.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "filters/filters_test_support.hpp"
#include "tavlo_datastore/core/filters.hpp"

namespace tavlo_datastore::core::filters {
namespace {

namespace json = boost::json;
using filters_test::datastore_value_error;
using filters_test::expect_single_issue;
using filters_test::validation_issues;

// Expected text for a refused operator. supported is the comma-joined list of allowed operator
// texts, or "none" when the set is empty.
std::string operator_message(std::string_view op, std::string_view operation, std::string_view supported) {
  return "Unsupported filter operator '" + std::string(op) + "' for " + std::string(operation) +
         ". Operators: " + std::string(supported) + ". Use a datastore or option that supports it.";
}
// The same message shape, used for a refused query option.
std::string option_message(std::string_view feature, std::string_view operation, std::string_view supported) {
  return "Unsupported query option '" + std::string(feature) + "' for " + std::string(operation) +
         ". Options: " + std::string(supported) + ". Use a datastore or option that supports it.";
}

// All fourteen operator texts sorted by character, which is the order the messages use. Symbols
// come before words because '!', '<', '=' and '>' sort before letters.
constexpr std::string_view kAllOperatorsSorted =
    "!=, <, <=, ==, >, >=, all, any, array_contains, exists, fuzzy, in, nin, text_contains";
constexpr std::string_view kAllOptionsSorted =
    "include_fields, limit, offset, order, order_by, order_desc, search_fields";

// Builds a valid clause for any operator. EXISTS needs a null value, and every other operator
// takes the text "v".
FilterClause clause_with(FilterOperator op) {
  return FilterClause("k", op == FilterOperator::EXISTS ? json::value(nullptr) : json::value("v"), op);
}

// A default QueryFeatureSupport supports nothing, so every operator is refused with the list
// "none". Absent or empty filters and options, and a call with no inputs, still pass.
TEST(QueryFeatureSupportTest, DefaultRefusesEveryOperatorWithNone) {
  const QueryFeatureSupport none;
  for (auto op : internal::enum_members<FilterOperator>()) {
    EXPECT_EQ(datastore_value_error([&] { none.validate_filters(clause_with(op), "retrieve"); }),
              operator_message(to_string(op), "retrieve", "none"));
  }
  EXPECT_NO_THROW(none.validate_filters(std::nullopt));
  EXPECT_NO_THROW(none.validate_filters(QueryFilter()));
  EXPECT_NO_THROW(none.validate_options(std::nullopt));
  EXPECT_NO_THROW(none.validate_options(QueryOptions()));  // order_desc false is not set
  EXPECT_NO_THROW(none.validate_query_inputs());
}

// With all operators allowed each clause passes. With all but one, that one is refused and the
// message lists the other thirteen, sorted.
TEST(QueryFeatureSupportTest, EveryOperatorRefusedAloneListsTheOthersSorted) {
  const auto all = EnumSet<FilterOperator>::all();
  const QueryFeatureSupport everything({.filter_operators = all});
  for (auto op : internal::enum_members<FilterOperator>()) {
    EXPECT_NO_THROW(everything.validate_filters(clause_with(op)));
    std::vector<FilterOperator> others;
    for (auto other : all.members()) {
      if (other != op) others.push_back(other);
    }
    const QueryFeatureSupport support({.filter_operators = EnumSet<FilterOperator>(others)});
    // The supported list of everything but `op`: the full sorted list without it.
    std::string expected(kAllOperatorsSorted);
    const std::string text(to_string(op));
    // The match must begin at the start or after a space, so it cannot start partway through a
    // longer text. The first match of "in, " is the real "in", which comes before "nin".
    auto at = expected.find(text + ", ");
    if (at != std::string::npos && (at == 0 || expected[at - 1] == ' ')) {
      expected.erase(at, text.size() + 2);
    } else {
      // No ", "-terminated match means the operator is last in the list. For text_contains (13
      // characters), its 13 characters plus the leading ", " are cut from the end.
      expected.erase(expected.size() - text.size() - 2);
    }
    // With no operation named, the message says "query".
    EXPECT_EQ(datastore_value_error([&] { support.validate_filters(clause_with(op)); }),
              operator_message(text, "query", expected));
  }
}

// validate_filters walks the tree depth first and reports the first operator outside the allowed
// set. The list in the message is the allowed texts, sorted.
TEST(QueryFeatureSupportTest, NestedOperatorsAreFoundDepthFirst) {
  const QueryFeatureSupport support({.filter_operators = {FilterOperator::EQ, FilterOperator::GT}});
  const QueryFilter nested = and_(eq("a", 1), not_(and_(gt("b", 2), fuzzy("c", "x"))));
  EXPECT_EQ(datastore_value_error([&] { support.validate_filters(nested, "retrieve_fuzzy"); }),
            operator_message("fuzzy", "retrieve_fuzzy", "==, >"));
  EXPECT_EQ(datastore_value_error([&] { support.validate_filters(text_contains("t", "x"), "delete"); }),
            "Unsupported filter operator 'text_contains' for delete. Operators: ==, >. Use a datastore or "
            "option that supports it.");
  // The first unsupported operator in depth-first order is the one reported.
  const QueryFilter two = or_(and_(ne("a", 1)), lt("b", 1));
  // In or_(and_(ne), lt) the NE clause lies in the first branch, so "!=" is reported rather than
  // "<".
  EXPECT_EQ(datastore_value_error([&] { support.validate_filters(FilterInput(two)); }),
            operator_message("!=", "query", "==, >"));
  EXPECT_NO_THROW(support.validate_filters(std::optional<FilterInput>(and_(eq("a", 1), gt("b", 1)))));
}

// Each case sets one option and names the feature it needs. With every feature supported it
// passes; with all features but that one it is refused, naming the feature and listing the six
// others in sorted order.
TEST(QueryFeatureSupportTest, OptionRefusals) {
  struct Case {
    const char* name;
    QueryOptions::Fields fields;
    QueryOptionFeature needed;
  };
  std::vector<Case> cases;
  // An empty include_fields list still counts as set, and so do limit 0 and offset 0 below, so the
  // check is on presence and not on truthiness.
  cases.push_back({"include_fields", {.include_fields = std::vector<std::string>{}}, QueryOptionFeature::INCLUDE_FIELDS});
  cases.push_back({"search_fields", {.search_fields = {{"a"}}}, QueryOptionFeature::SEARCH_FIELDS});
  cases.push_back({"order_by", {.order_by = "x"}, QueryOptionFeature::ORDER_BY});
  // order_desc is set alongside order_by. ORDER_BY stays supported in this case, so the refusal
  // names order_desc.
  cases.push_back({"order_desc", {.order_by = "x", .order_desc = true}, QueryOptionFeature::ORDER_DESC});
  cases.push_back({"order", {.order = {{"a", "asc"}}}, QueryOptionFeature::ORDER});
  cases.push_back({"limit 0", {.limit = 0}, QueryOptionFeature::LIMIT});
  // The offset case also sets a limit. LIMIT stays supported, so only OFFSET is missing.
  cases.push_back({"offset", {.limit = 1, .offset = 0}, QueryOptionFeature::OFFSET});
  const auto all = EnumSet<QueryOptionFeature>::all();
  for (auto& c : cases) {
    const QueryOptions options(std::move(c.fields));
    EXPECT_NO_THROW(QueryFeatureSupport({.query_options = all}).validate_options(options)) << c.name;
    std::vector<QueryOptionFeature> others;
    for (auto f : all.members()) {
      if (f != c.needed) others.push_back(f);
    }
    const QueryFeatureSupport support({.query_options = EnumSet<QueryOptionFeature>(others)});
    std::string supported;
    // sorted_by_text gives the same order the message uses for its list.
    for (auto f : EnumSet<QueryOptionFeature>(others).sorted_by_text()) {
      supported += (supported.empty() ? "" : ", ") + std::string(to_string(f));
    }
    EXPECT_EQ(datastore_value_error([&] { support.validate_options(options, "retrieve"); }),
              option_message(to_string(c.needed), "retrieve", supported))
        << c.name;
  }
}

TEST(QueryFeatureSupportTest, OrderingNeedsOnlyTheFormItWasGivenIn) {
  // Supports only the order_by/order_desc pair of features, not ORDER.
  const QueryFeatureSupport legacy({.query_options = {QueryOptionFeature::ORDER_BY, QueryOptionFeature::ORDER_DESC}});
  // `order` derived from order_by (and given alongside order_by) needs only ORDER_BY.
  EXPECT_NO_THROW(legacy.validate_options(QueryOptions({.order_by = "x", .order_desc = true})));
  EXPECT_NO_THROW(legacy.validate_options(QueryOptions({.order_by = "x", .order = {{"y", "asc"}}})));
  const QueryFeatureSupport modern({.query_options = {QueryOptionFeature::ORDER}});
  EXPECT_NO_THROW(modern.validate_options(QueryOptions({.order = {{"y", "asc"}}})));
  // order_by on its own is refused where only ORDER is supported, even though order would express
  // the same ordering.
  EXPECT_EQ(datastore_value_error([&] { modern.validate_options(QueryOptions({.order_by = "x"})); }),
            option_message("order_by", "query", "order"));
  // The first check that fails is reported: include_fields before offset.
  EXPECT_EQ(datastore_value_error([&] {
              // Nothing is supported, and include_fields is checked before limit and offset, so it
              // is the option named.
              QueryFeatureSupport().validate_options(
                  QueryOptions({.include_fields = {{"a"}}, .limit = 1, .offset = 1}), "retrieve");
            }),
            option_message("include_fields", "retrieve", "none"));
  // Every option supported: the sorted list of all seven.
  const QueryFeatureSupport all_but_order(
      {.query_options = {QueryOptionFeature::INCLUDE_FIELDS, QueryOptionFeature::LIMIT,
                         QueryOptionFeature::OFFSET, QueryOptionFeature::ORDER_BY,
                         QueryOptionFeature::ORDER_DESC, QueryOptionFeature::SEARCH_FIELDS}});
  // An order list alone needs ORDER, so support for every other option is not enough.
  EXPECT_EQ(datastore_value_error([&] { all_but_order.validate_options(QueryOptions({.order = {{"a", "asc"}}})); }),
            option_message("order", "query",
                           "include_fields, limit, offset, order_by, order_desc, search_fields"));
  // Joining the to_json list for the full feature set gives the same sorted text that the messages
  // use.
  std::string all_options;
  const json::object options_form =
      QueryFeatureSupport({.query_options = EnumSet<QueryOptionFeature>::all()}).to_json();
  for (const auto& item : options_form.at("query_options").as_array()) {
    all_options += (all_options.empty() ? "" : ", ") + std::string(item.as_string());
  }
  EXPECT_EQ(all_options, kAllOptionsSorted);
}

// validate_query_inputs checks filters before options, so with both unsupported the operator is
// reported. With no filters, the option is reported under the default operation "query".
TEST(QueryFeatureSupportTest, QueryInputsCheckFiltersFirst) {
  const QueryFeatureSupport none;
  EXPECT_EQ(datastore_value_error([&] {
              none.validate_query_inputs(eq("a", 1), QueryOptions({.limit = 1}), "retrieve");
            }),
            operator_message("==", "retrieve", "none"));
  EXPECT_EQ(datastore_value_error([&] {
              none.validate_query_inputs(std::nullopt, std::optional<QueryOptions>(QueryOptions({.limit = 1})));
            }),
            option_message("limit", "query", "none"));
}

TEST(QueryFeatureSupportTest, FromJsonCoercion) {
  auto support = QueryFeatureSupport::from_json(
      json::parse(R"({"filter_operators": ["==", "in", "=="], "query_options": ["limit"]})"));
  EXPECT_EQ(support.filter_operators(), (EnumSet<FilterOperator>{FilterOperator::EQ, FilterOperator::IN}));
  EXPECT_EQ(support.filter_operators().size(), 2u);
  EXPECT_EQ(support.query_options(), EnumSet<QueryOptionFeature>{QueryOptionFeature::LIMIT});

  // Member names such as "EQ" and "LIMIT" are refused, and the issue is located at the list field.
  expect_single_issue(
      [] { QueryFeatureSupport::from_json(json::parse(R"({"filter_operators": ["EQ", "IN"]})")); },
      "filter_operators", "Value error, 'EQ' is not a valid FilterOperator");
  expect_single_issue(
      [] { QueryFeatureSupport::from_json(json::parse(R"({"query_options": ["LIMIT"]})")); },
      "query_options", "Value error, 'LIMIT' is not a valid QueryOptionFeature");
  // A string, null, an object and a number each count as not iterable, so a lone operator text
  // like "==" is refused rather than read as a list.
  const char* not_iterable[] = {R"("==")", "null", R"({"a": 1})", "3"};
  for (const char* value : not_iterable) {
    expect_single_issue(
        [&] { QueryFeatureSupport::from_json(json::parse(std::string(R"({"filter_operators": )") + value + "}")); },
        "filter_operators",
        "Value error, Expected an iterable for filter_operators. Pass a value of the supported type and retry.");
    expect_single_issue(
        [&] { QueryFeatureSupport::from_json(json::parse(std::string(R"({"query_options": )") + value + "}")); },
        "query_options",
        "Value error, Expected an iterable for query_options. Pass a value of the supported type and retry.");
  }
  // An empty object gives the default record, supporting nothing.
  EXPECT_EQ(QueryFeatureSupport::from_json(json::object{}), QueryFeatureSupport());
}

// to_json writes each set as a list of texts sorted by text, so {GT, EQ} becomes ["==", ">"], and
// from_json reads it back into an equal record.
TEST(QueryFeatureSupportTest, JsonFormIsSortedAndReadsBack) {
  const QueryFeatureSupport support({.filter_operators = {FilterOperator::GT, FilterOperator::EQ},
                                     .query_options = {QueryOptionFeature::OFFSET, QueryOptionFeature::LIMIT}});
  const json::object form = support.to_json();
  EXPECT_EQ(json::value(form), json::parse(R"({"filter_operators": ["==", ">"], "query_options": ["limit", "offset"]})"));
  EXPECT_EQ(QueryFeatureSupport::from_json(form), support);

  const QueryFeatureSupport everything({.filter_operators = EnumSet<FilterOperator>::all(),
                                        .query_options = EnumSet<QueryOptionFeature>::all()});
  EXPECT_EQ(QueryFeatureSupport::from_json(everything.to_json()), everything);
  std::string joined;
  const json::object everything_form = everything.to_json();
  for (const auto& item : everything_form.at("filter_operators").as_array()) {
    joined += (joined.empty() ? "" : ", ") + std::string(item.as_string());
  }
  // Sorting by text puts the symbol operators ahead of the word operators.
  EXPECT_EQ(joined, kAllOperatorsSorted);
}

}  // namespace
}  // namespace tavlo_datastore::core::filters
