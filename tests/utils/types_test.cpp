/*
 * Tests the simple QueryOptions and QueryFilter records of the utils package: their defaults, the
 * rule that an offset needs a limit, the order in which field constraints and that rule are
 * reported, and setters that validate the way construction does. Each failing case runs through
 * issues_of, which turns a thrown ValidationError into its list of issues so a test can check
 * their count, location, type and message. A last test shows that these records are separate types
 * from the core filter models and that some helper functions are reachable through the package
 * header.
 */
#include "tavlo_datastore/utils/types.hpp"

#include <gtest/gtest.h>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/utils.hpp"

namespace {

using tavlo_core::ValidationError;
using tavlo_datastore::utils::QueryFilter;
using tavlo_datastore::utils::QueryOptions;

// Start of the offset rule's message; the tests append the offset and the closing text, so offset
// 7 gives "...QueryOptions(offset=7, limit=10))".
const std::string OFFSET_MESSAGE =
    "Value error, Offset requires limit to be specified. Using offset without limit can cause memory issues with "
    "large datasets. Please provide a limit (e.g., QueryOptions(offset=";

// Returns the issues of a ValidationError thrown by fn, or an empty list when fn returns normally;
// any other exception propagates, so an empty result means only that no validation failed.
std::vector<tavlo_core::ValidationIssue> issues_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ValidationError& e) {
    return e.errors();
  }
  return {};
}

TEST(SimpleQueryOptions, DefaultsAndAcceptedPaging) {
  const QueryOptions none;
  EXPECT_FALSE(none.columns() || none.fields() || none.order_by() || none.limit() || none.offset());
  EXPECT_FALSE(none.order_desc());
  EXPECT_FALSE(QueryOptions(QueryOptions::Fields{}).limit());
  // A limit of 0 counts as given, so offset 5 is accepted with it: the rule checks that a limit is
  // present, not that it is positive.
  EXPECT_EQ(QueryOptions({.limit = 0, .offset = 5}).offset(), 5);
  EXPECT_EQ(QueryOptions({.limit = 10}).limit(), 10);
  const auto full = QueryOptions::from_json(boost::json::parse(
      R"({"columns": ["a"], "fields": ["b", "c"], "order_by": "a", "order_desc": true, "limit": 2, "offset": 1})"));
  EXPECT_EQ(full.columns(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(full.fields(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(full.order_by(), "a");
  EXPECT_TRUE(full.order_desc());
  EXPECT_EQ(full.limit(), 2);
  EXPECT_EQ(full.offset(), 1);
}

TEST(SimpleQueryOptions, OffsetNeedsALimit) {
  // Offset 0 is refused as well, because the rule fires whenever an offset is present without a
  // limit, whatever its value.
  for (std::int64_t offset : {0, 7}) {
    const auto issues = issues_of([&] { QueryOptions({.offset = offset}); });
    ASSERT_EQ(issues.size(), 1u);
    // The cross-field rule reports an empty loc, while per-field constraints name their field.
    EXPECT_EQ(issues[0].loc, "");
    EXPECT_EQ(issues[0].msg, OFFSET_MESSAGE + std::to_string(offset) + ", limit=10))");
  }
  EXPECT_EQ(issues_of([] { QueryOptions::from_json(boost::json::parse(R"({"offset": 3})")); }).size(), 1u);
}

TEST(SimpleQueryOptions, FieldConstraintsComeBeforeTheOffsetRule) {
  // Both values break the field bound and are reported in field order, limit then offset; the
  // offset rule adds nothing because a limit was given.
  const auto negative = issues_of([] { QueryOptions({.limit = -1, .offset = -2}); });
  ASSERT_EQ(negative.size(), 2u);
  EXPECT_EQ(negative[0].loc, "limit");
  EXPECT_EQ(negative[1].loc, "offset");
  EXPECT_EQ(negative[0].msg, "Input should be greater than or equal to 0");
  // The offset alone is negative: only its constraint is reported.
  const auto offset_only = issues_of([] { QueryOptions({.offset = -2}); });
  ASSERT_EQ(offset_only.size(), 1u);
  EXPECT_EQ(offset_only[0].loc, "offset");
  // Kind failures of every field are collected in declaration order; offset 1 is valid, and the
  // offset rule is not checked while the limit has failed, so there are three issues, not four.
  const auto kinds = issues_of([] {
    QueryOptions::from_json(boost::json::parse(R"({"columns": "a", "order_desc": null, "limit": "x", "offset": 1})"));
  });
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].loc, "columns");
  EXPECT_EQ(kinds[1].loc, "order_desc");
  EXPECT_EQ(kinds[2].loc, "limit");
  // A kind failure and a bound failure of different fields are reported together.
  const auto mixed = issues_of([] {
    QueryOptions::from_json(boost::json::parse(R"({"columns": 5, "limit": "x", "offset": -1})"));
  });
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0].loc, "columns");
  EXPECT_EQ(mixed[1].loc, "limit");
  EXPECT_EQ(mixed[2].loc, "offset");
  // The offset's bound failure shares the list with the kind failures of the other fields.
  EXPECT_EQ(mixed[2].type, "greater_than_equal");
}

// A refused assignment raises what construction raises and leaves the record unchanged.
TEST(SimpleQueryOptions, SettersCheckAsConstructionDoes) {
  QueryOptions paged({.limit = 10, .offset = 20});
  // paged starts valid with limit 10 and offset 20, and each refused call below must leave those
  // values.
  const auto bound = issues_of([&] { paged.set_limit(-1); });
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].loc, "limit");
  EXPECT_EQ(bound[0].type, "greater_than_equal");
  EXPECT_EQ(issues_of([&] { paged.set_offset(-1); }).at(0).loc, "offset");
  // Clearing the limit would leave offset 20 alone, so the cross-field rule refuses it and quotes
  // the current values.
  const auto rule = issues_of([&] { paged.set_limit(std::nullopt); });
  ASSERT_EQ(rule.size(), 1u);
  EXPECT_EQ(rule[0].msg, OFFSET_MESSAGE + "20, limit=10))");
  EXPECT_EQ(paged.limit(), 10);
  EXPECT_EQ(paged.offset(), 20);

  QueryOptions fresh;
  // A fresh record has no limit, so setting an offset first is refused and leaves it unset; once a
  // limit of 1 is set, the same call succeeds.
  EXPECT_EQ(issues_of([&] { fresh.set_offset(4); }).size(), 1u);
  EXPECT_FALSE(fresh.offset());
  fresh.set_limit(1);
  fresh.set_offset(4);
  EXPECT_EQ(fresh.offset(), 4);
}

TEST(SimpleQueryFilter, ConditionsAreRequiredAndMayBeEmpty) {
  // conditions is required but may be an empty object.
  EXPECT_TRUE(QueryFilter({.conditions = boost::json::object{}}).conditions().empty());
  EXPECT_EQ(QueryFilter::from_json(boost::json::parse(R"({"conditions": {"a": [1, null]}})")).conditions(),
            (boost::json::object{{"a", boost::json::array{1, nullptr}}}));
  // A missing key, null, an array value and a non-object top level each throw ValidationError.
  for (const auto* input : {R"({})", R"({"conditions": null})", R"({"conditions": [1]})", R"([])"}) {
    EXPECT_THROW(QueryFilter::from_json(boost::json::parse(input)), ValidationError) << input;
  }
  // Default Fields leaves conditions unset, which gives a single issue of type "missing".
  const auto missing = issues_of([] { QueryFilter(QueryFilter::Fields{}); });
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].type, "missing");
}

TEST(UtilsPackage, PublishesTheSimpleRecordsNotTheFilterModels) {
  // The utils records must stay distinct types from the core filter models of the same names.
  static_assert(!std::is_same_v<tavlo_datastore::utils::QueryFilter, tavlo_datastore::core::filters::QueryFilter>);
  static_assert(!std::is_same_v<tavlo_datastore::utils::QueryOptions, tavlo_datastore::core::filters::QueryOptions>);
  // The listed functions are reachable through the package header.
  EXPECT_EQ(tavlo_datastore::utils::convert_ttl_to_seconds("1m"), 60);
  EXPECT_TRUE(tavlo_datastore::utils::flatten_dict({}).empty());
  EXPECT_EQ(tavlo_datastore::utils::from_langchain({.id = "x"}).id, "x");
}

}  // namespace
