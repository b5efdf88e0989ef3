// Sort keys, query options, the ordering normalisation and the offset rule.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "filters/filters_test_support.hpp"
#include "tavlo_datastore/core/filters.hpp"

namespace tavlo_datastore::core::filters {
namespace {

namespace json = boost::json;
using filters_test::datastore_value_error;
using filters_test::expect_single_issue;
using filters_test::LogCapture;
using filters_test::validation_issues;

// Exact text of the warning logged when `order` and a legacy ordering field are both given;
// order_warnings compares against it verbatim, so any rewording of the logged text would make
// every count read zero.
constexpr std::string_view kBothOrderForms =
    "Both `order` and `order_by`/`order_desc` provided. `order` takes precedence.";

// Counts only warn-level records from the filters schema logger whose message equals
// kBothOrderForms; other warnings or loggers are ignored, so an expected count of zero still holds
// if unrelated warnings are logged.
std::size_t order_warnings(const LogCapture& log) {
  std::size_t n = 0;
  for (const auto& r : log.records()) {
    if (r.logger == "tavlo_datastore.core.filters.schema" && r.level == spdlog::level::warn &&
        r.message == kBothOrderForms) {
      ++n;
    }
  }
  return n;
}

// Direction is case-sensitive (`ASC` is refused), nulls accepts only first or last and may be left
// out, and direction has no default.
TEST(OrderSpecTest, FieldsAndRefusals) {
  OrderSpec spec("a.b", "desc", "last");
  EXPECT_EQ(spec.field(), "a.b");
  EXPECT_EQ(spec.direction(), "desc");
  EXPECT_EQ(spec.nulls(), "last");
  EXPECT_EQ(OrderSpec("a", "asc").nulls(), std::nullopt);

  expect_single_issue([] { OrderSpec("a", "ASC"); }, "direction", "Input should be 'asc' or 'desc'");
  expect_single_issue([] { OrderSpec("a", "asc", "none"); }, "nulls", "Input should be 'first' or 'last'");
  // Building from Fields with only the field set reports the missing direction as "Field required"
  // at `direction`.
  expect_single_issue([] { OrderSpec({.field = "a"}); }, "direction", "Field required");
  // A JSON number for direction is not coerced; it gets the same message as a wrong string.
  expect_single_issue([] { OrderSpec::from_json(json::parse(R"({"field": "a", "direction": 1})")); },
                      "direction", "Input should be 'asc' or 'desc'");
  // A JSON null for nulls compares equal to leaving nulls out.
  EXPECT_EQ(OrderSpec::from_json(json::parse(R"({"field": "a", "direction": "asc", "nulls": null})")),
            OrderSpec("a", "asc"));
}

// Default construction and construction from empty Fields give equal records: every optional field
// absent, order_desc false, and no precedence warning.
TEST(QueryOptionsTest, DefaultsAndNoWarning) {
  LogCapture log;
  QueryOptions options;
  QueryOptions validated(QueryOptions::Fields{});
  EXPECT_EQ(options, validated);
  EXPECT_FALSE(validated.include_fields() || validated.search_fields() || validated.order_by() ||
               validated.order() || validated.limit() || validated.offset());
  EXPECT_FALSE(validated.order_desc());
  EXPECT_EQ(order_warnings(log), 0u);
}

// Table of how the legacy fields fold into `order`: order_by becomes a one-key order, descending
// only when order_desc is set; an explicit `order` wins and warns once when either legacy field is
// also set.
TEST(QueryOptionsTest, OrderingNormalisation) {
  struct Case {
    const char* name;
    QueryOptions::Fields fields;
    std::optional<std::vector<OrderSpec>> expected_order;
    std::size_t warnings;
  };
  const std::vector<OrderSpec> given{OrderSpec("x", "desc")};
  std::vector<Case> cases;
  cases.push_back({"order_by alone", {.order_by = "created_at"},
                   std::vector<OrderSpec>{OrderSpec("created_at", "asc")}, 0});
  cases.push_back({"order_by descending", {.order_by = "score", .order_desc = true},
                   std::vector<OrderSpec>{OrderSpec("score", "desc")}, 0});
  // order_desc without order_by has nothing to order by, so `order` stays absent and nothing is
  // logged.
  cases.push_back({"order_desc alone", {.order_desc = true}, std::nullopt, 0});
  cases.push_back({"order alone", {.order = given}, given, 0});
  cases.push_back({"order with order_by", {.order_by = "y", .order = given}, given, 1});
  cases.push_back({"order with order_desc", {.order_desc = true, .order = given}, given, 1});
  // An empty `order` still counts as given: it wins over order_by, stays an empty vector instead
  // of becoming [created_at asc]-style output, and warns.
  cases.push_back({"empty order with order_by", {.order_by = "y", .order = std::vector<OrderKey>{}},
                   std::vector<OrderSpec>{}, 1});
  for (auto& c : cases) {
    // A fresh capture per case keeps warnings of earlier cases out of this case's count.
    LogCapture log;
    // The legacy values are copied before `c.fields` is moved into the constructor, since they are
    // compared after the move.
    const auto order_by = c.fields.order_by;
    const bool order_desc = c.fields.order_desc;
    QueryOptions options(std::move(c.fields));
    EXPECT_EQ(options.order(), c.expected_order) << c.name;
    EXPECT_EQ(options.order_by(), order_by) << c.name;  // legacy fields keep their values
    EXPECT_EQ(options.order_desc(), order_desc) << c.name;
    EXPECT_EQ(order_warnings(log), c.warnings) << c.name;
  }
}

// Each shorthand form (brace pair or triple, JSON object, order::desc helper, OrderTuple,
// std::pair) normalises to an OrderSpec; a null third element, as nullptr or nullopt, leaves nulls
// unset, as for `e` and `h`.
TEST(QueryOptionsTest, OrderShorthandMixesTuplesDictionariesAndSpecs) {
  QueryOptions options({.order = {{"a", "desc"},
                                  {"b", "asc", "last"},
                                  json::object{{"field", "c"}, {"direction", "asc"}},
                                  order::desc("d", "first"),
                                  OrderTuple{"e", "asc", nullptr},
                                  std::pair<std::string, std::string>{"f", "desc"},
                                  {"g", "asc", nullptr},
                                  {"h", "desc", std::nullopt}}});
  const std::vector<OrderSpec> expected{
      OrderSpec("a", "desc"),          OrderSpec("b", "asc", "last"), OrderSpec("c", "asc"),
      OrderSpec("d", "desc", "first"), OrderSpec("e", "asc"),         OrderSpec("f", "desc"),
      OrderSpec("g", "asc", nullptr),  OrderSpec("h", "desc")};
  EXPECT_EQ(options.order(), expected);
}

// Two- and three-element tuples get separate messages listing each element's type by Python-style
// name; any other length reports only the element count.
TEST(QueryOptionsTest, OrderShorthandRefusals) {
  const std::string pair_message =
      "order tuple elements must be (str, Literal['asc', 'desc']), got (%s). Correct the value and retry.";
  const std::string triple_message =
      "order tuple elements must be (str, Literal['asc', 'desc'], Literal['first', 'last'] | None), "
      "got (%s). Correct the value and retry.";
  const std::string length_message =
      "order tuples must be (field, direction) or (field, direction, nulls), got %s elements. Correct "
      "the value and retry.";
  // Replaces the first `%s` only; fill(length_message, "4") yields "...got 4 elements. Correct the
  // value and retry."
  auto fill = [](std::string text, const std::string& arg) {
    return text.replace(text.find("%s"), 2, arg);
  };
  struct Case {
    OrderKey key;
    std::string message;
  };
  // The message is chosen by tuple length, so ("a", "up", {}) gets the triple message even though
  // its direction is the bad element.
  const Case cases[] = {
      {{"a", "ASC"}, fill(pair_message, "str, str")},
      {OrderTuple{1, "asc"}, fill(pair_message, "int, str")},
      {OrderTuple{"a", nullptr}, fill(pair_message, "str, NoneType")},
      {OrderTuple{json::array{"a"}, 2.5}, fill(pair_message, "list, float")},
      {{"a", "asc", "none"}, fill(triple_message, "str, str, str")},
      {OrderTuple{"a", "asc", true}, fill(triple_message, "str, str, bool")},
      {OrderTuple{"a", "up", json::object{}}, fill(triple_message, "str, str, dict")},
      {OrderTuple{"a"}, fill(length_message, "1")},
      {OrderTuple{}, fill(length_message, "0")},
      {OrderTuple{"a", "asc", "last", "x"}, fill(length_message, "4")},
  };
  // Tuple-shorthand failures are reported at `order` as a whole, prefixed "Value error, ", not at
  // the element's index.
  for (const auto& c : cases) {
    // One valid key before the bad one: the whole field fails with one issue.
    expect_single_issue([&] { QueryOptions({.order = {{"ok", "asc"}, c.key}}); }, "order",
                        "Value error, " + c.message);
  }
}

// Field refusals are collected rather than stopping at the first, and come out in field order; a
// bad element given as a JSON object is located at its own path, `order.0.direction`.
TEST(QueryOptionsTest, FieldRefusalsAreCollectedAndStopTheRecordRules) {
  auto issues = validation_issues([] {
    QueryOptions({.order = {json::object{{"field", "a"}, {"direction", "up"}}}, .limit = -1, .offset = -2});
  });
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].loc, "order.0.direction");
  EXPECT_EQ(issues[1].loc, "limit");
  EXPECT_EQ(issues[1].msg, "Input should be greater than or equal to 0");
  EXPECT_EQ(issues[2].loc, "offset");
}

// Presence is what counts: offset 0 without a limit is refused as well, at the record-level
// location "", and the message echoes the offset given.
TEST(QueryOptionsTest, OffsetNeedsLimit) {
  const std::string message =
      "Value error, Offset requires limit to be specified. Using offset without limit can cause memory "
      "issues with large datasets. Please provide a limit (e.g., QueryOptions(offset=%d, limit=10))";
  for (std::int64_t offset : {0, 20}) {
    std::string expected = message;
    // For offset 20 the example in the message becomes "QueryOptions(offset=20, limit=10)".
    expected.replace(expected.find("%d"), 2, std::to_string(offset));
    expect_single_issue([&] { QueryOptions({.offset = offset}); }, "", expected);
  }
  // A limit of 0 is accepted on its own.
  EXPECT_EQ(QueryOptions({.limit = 0}).limit(), 0);
  QueryOptions paged({.limit = 10, .offset = 20});
  EXPECT_EQ(paged.offset(), 20);
}

// The setters accept only what construction accepts, so no reader of the record (a
// store's paging, a delete's slicing) ever sees a negative limit or offset, or an
// offset without a limit. A refused assignment leaves the record as it was.
TEST(QueryOptionsTest, SettersCheckAsConstructionDoes) {
  // Same bound message that construction gives for a negative limit or offset.
  const std::string bound = "Input should be greater than or equal to 0";
  const std::string offset_rule =
      "Value error, Offset requires limit to be specified. Using offset without limit can cause memory "
      "issues with large datasets. Please provide a limit (e.g., QueryOptions(offset=20, limit=10))";
  QueryOptions paged({.limit = 10, .offset = 20});
  const QueryOptions before = paged;
  expect_single_issue([&] { paged.set_limit(-1); }, "limit", bound);
  expect_single_issue([&] { paged.set_offset(-5); }, "offset", bound);
  // Clearing the limit while offset 20 remains trips the offset rule, and the message names the
  // current offset.
  expect_single_issue([&] { paged.set_limit(std::nullopt); }, "", offset_rule);
  // None of the three refused assignments changed the record.
  EXPECT_EQ(paged, before);

  QueryOptions options;
  expect_single_issue([&] { options.set_offset(0); }, "",
                      "Value error, Offset requires limit to be specified. Using offset without limit can cause "
                      "memory issues with large datasets. Please provide a limit (e.g., QueryOptions(offset=0, "
                      "limit=10))");
  // The refused offset left the default record untouched.
  EXPECT_EQ(options, QueryOptions());

  // Limit first, then offset; clearing both in reverse order is accepted too.
  options.set_limit(0);
  // Accepted only because the limit was set first; the reverse order would be refused like
  // set_offset(0) above.
  options.set_offset(3);
  EXPECT_EQ(options, QueryOptions({.limit = 0, .offset = 3}));
  // Clearing offset before limit keeps the offset rule satisfied at each step.
  options.set_offset(std::nullopt);
  options.set_limit(std::nullopt);
  EXPECT_EQ(options, QueryOptions());
}

// From JSON, `order` plus order_by/order_desc warns once, and an empty search_fields list stays an
// empty vector rather than absent.
TEST(QueryOptionsTest, FromJson) {
  LogCapture log;
  auto options = QueryOptions::from_json(json::parse(R"({
      "include_fields": ["a"], "search_fields": [], "order_by": "x", "order_desc": true,
      "order": [{"field": "y", "direction": "desc", "nulls": "last"}], "limit": 5, "offset": 0})"));
  EXPECT_EQ(options.include_fields(), std::vector<std::string>{"a"});
  EXPECT_EQ(options.search_fields(), std::vector<std::string>{});
  EXPECT_EQ(options.order(), (std::vector<OrderSpec>{OrderSpec("y", "desc", "last")}));
  EXPECT_EQ(options.limit(), 5);
  EXPECT_EQ(options.offset(), 0);
  EXPECT_EQ(order_warnings(log), 1u);

  // A list is not a tuple: neither a bare pair nor a pair inside the list is shorthand.
  auto bare = validation_issues([] { QueryOptions::from_json(json::parse(R"({"order": ["a", "desc"]})")); });
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[1].loc, "order.1");
  EXPECT_EQ(bare[1].msg, "Input should be a valid dictionary or instance of OrderSpec");
  // Each element's failure is located at its own position.
  auto mixed = validation_issues([] {
    QueryOptions::from_json(json::parse(
        R"({"order": ["a", {"field": "c", "direction": "up"}, {"field": "d", "direction": "asc"}, 3],
            "limit": -1})"));
  });
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_EQ(mixed[0].loc, "order.0");
  EXPECT_EQ(mixed[1].loc, "order.1.direction");
  EXPECT_EQ(mixed[2].loc, "order.3");
  EXPECT_EQ(mixed[3].loc, "limit");
  // A nested JSON array is not read as a tuple either.
  expect_single_issue([] { QueryOptions::from_json(json::parse(R"({"order": [["a", "desc"]]})")); },
                      "order.0", "Input should be a valid dictionary or instance of OrderSpec");
  // A non-list `order` fails as a whole at `order`, with the "Value error, " prefix.
  expect_single_issue([] { QueryOptions::from_json(json::parse(R"({"order": "a"})")); }, "order",
                      "Value error, Input should be a valid list");
  // The offset-needs-limit rule applies to JSON input too, at location "".
  auto issues = validation_issues([] { QueryOptions::from_json(json::parse(R"({"offset": 3})")); });
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].loc, "");
}

// Vector retrieval refuses with DatastoreValueError, not ValidationError; when several settings
// are present, ordering is reported ahead of include_fields and include_fields ahead of
// search_fields, and limit and offset pass.
TEST(QueryOptionsTest, VectorRetrievalRefusesOrderingProjectionAndFieldSearch) {
  const std::string order_message =
      "order/order_by is not supported for vector retrieval. Vector search results are always ranked by "
      "similarity score. Remove order settings from QueryOptions to use vector retrieval.";
  const std::string desc_message =
      "order_desc is not supported for vector retrieval. Vector search results are always ranked by "
      "similarity score. Remove order_desc from QueryOptions to use vector retrieval.";
  const std::string include_message =
      "include_fields is not supported for vector retrieval. Source field projection is not implemented "
      "for vector search. Remove include_fields from QueryOptions to use vector retrieval.";
  const std::string search_message =
      "search_fields is not supported for vector retrieval. Vector search uses embeddings rather than "
      "field-targeted text search. Remove search_fields from QueryOptions to use vector retrieval.";
  struct Case {
    QueryOptions::Fields fields;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({{.include_fields = {{"a"}}, .order_by = "x"}, order_message});
  cases.push_back({{.order = {{"a", "asc"}}}, order_message});
  // An empty order list still counts as an order setting.
  cases.push_back({{.order = std::vector<OrderKey>{}}, order_message});
  cases.push_back({{.include_fields = {{"a"}}, .order_desc = true}, desc_message});
  // An empty include_fields list is refused for being present, and is reported before the
  // search_fields that are also set.
  cases.push_back({{.include_fields = std::vector<std::string>{}, .search_fields = {{"b"}}}, include_message});
  cases.push_back({{.search_fields = std::vector<std::string>{}}, search_message});
  for (auto& c : cases) {
    QueryOptions options(std::move(c.fields));
    EXPECT_EQ(datastore_value_error([&] { options.validate_for_vector_retrieval(); }), c.message);
  }
  EXPECT_NO_THROW(QueryOptions({.limit = 10, .offset = 5}).validate_for_vector_retrieval());
}

}  // namespace
}  // namespace tavlo_datastore::core::filters
