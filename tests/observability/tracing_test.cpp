/*
 * Tests the span helpers that datastore operations use: span names, ordered attribute maps built
 * from calls and options, success and error recording, parent links, automatic exception handling
 * and status rules. Tests that inspect finished spans use the Recording fixture, which installs a
 * RecordingTracerProvider and restores the earlier provider afterwards. The fake namespace
 * supplies a polymorphic backend hierarchy and an options struct whose fields are all optional, so
 * that class-name and option-reading rules can be checked without real backends.
 */
#include "tavlo_datastore/observability/tracing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "tavlo_core/record.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/observability.hpp"
#include "tavlo_datastore/utils/types.hpp"

namespace {

using namespace tavlo_datastore::observability;
namespace trace = tavlo_datastore::observability::trace;
using trace::AttributeValue;

// Installs a recording provider for one test and restores the previous one after.
class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current provider is saved before the recorder replaces it, so TearDown can put the
    // original back for the tests that follow.
    previous_ = trace::get_tracer_provider();
    trace::set_tracer_provider(recorder_);
  }
  void TearDown() override { trace::set_tracer_provider(previous_); }

  std::shared_ptr<trace::RecordingTracerProvider> recorder_ = std::make_shared<trace::RecordingTracerProvider>();

 private:
  std::shared_ptr<trace::TracerProvider> previous_;
};

// Returns the keys in the map's own order; the order of entries is part of what these tests
// assert.
std::vector<std::string> keys_of(const AttributeMap& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  return keys;
}

// Turns the string_view attribute constants into std::string so they compare with the map's keys.
std::string key(std::string_view k) { return std::string(k); }

namespace fake {
class InMemoryFulltextCapability {
 public:
  virtual ~InMemoryFulltextCapability() = default;
};
class DerivedCapability : public InMemoryFulltextCapability {};

// Options with every field the span reads, as plain data members.
struct FullOptions {
  std::optional<std::int64_t> limit{};
  std::optional<std::int64_t> offset{};
  std::optional<std::vector<std::string>> include_fields{};
  std::optional<std::string> order_by{};
  bool order_desc = false;
  std::optional<std::vector<std::string>> order{};
};
}  // namespace fake

TEST(SpanNames, MembersAndFreeTextPassThrough) {
  // Names are "tavlo.datastore.<capability>.<operation>"; free-text parts are kept exactly as
  // given, including case.
  EXPECT_EQ(datastore_span_name(SpanCapability::FULLTEXT, SpanOperation::RETRIEVE), "tavlo.datastore.fulltext.retrieve");
  EXPECT_EQ(datastore_span_name(SpanCapability::CACHE, SpanOperation::STORE), "tavlo.datastore.cache.store");
  EXPECT_EQ(datastore_span_name("MyCap", std::string("Do_It")), "tavlo.datastore.MyCap.Do_It");
  EXPECT_EQ(datastore_span_name(SpanCapability::VECTOR, "retrieve_by_vector"),
            "tavlo.datastore.vector.retrieve_by_vector");
}

TEST(SpanNames, EnumerationsEqualTheirTexts) {
  EXPECT_TRUE(SpanCapability::HYBRID == "hybrid");
  EXPECT_EQ(to_string(SpanOperation::CREATE_FROM_VECTOR), "create_from_vector");
  EXPECT_EQ(tavlo_datastore::internal::parse_enum<SpanOperation>("clear"), SpanOperation::CLEAR);
  // The enumerations have 6 capabilities and 9 operations; adding a member changes these counts.
  EXPECT_EQ(tavlo_datastore::internal::enum_members<SpanCapability>().size(), 6u);
  EXPECT_EQ(tavlo_datastore::internal::enum_members<SpanOperation>().size(), 9u);
  EXPECT_EQ(SpanAttributes::OPTIONS_INCLUDE_FIELDS_COUNT, "tavlo.datastore.options_include_fields_count");
  EXPECT_EQ(SpanEvents::ERROR, "tavlo.datastore.error");
}

TEST(SpanAttributesMap, RequiredArgumentsOnly) {
  const fake::DerivedCapability backend;
  const fake::InMemoryFulltextCapability& base = backend;
  // With only the required arguments there are four entries: backend, capability, operation and
  // filter_present, which defaults to false.
  const auto map = datastore_span_attributes(base, SpanCapability::FULLTEXT, SpanOperation::CREATE);
  ASSERT_EQ(keys_of(map), (std::vector<std::string>{key(SpanAttributes::BACKEND), key(SpanAttributes::CAPABILITY),
                                                    key(SpanAttributes::OPERATION),
                                                    key(SpanAttributes::FILTER_PRESENT)}));
  EXPECT_EQ(map[0].second, AttributeValue(std::string("DerivedCapability")));  // most-derived, bare
  EXPECT_EQ(map[1].second, AttributeValue(std::string("fulltext")));
  EXPECT_EQ(map[2].second, AttributeValue(std::string("create")));
  EXPECT_EQ(map[3].second, AttributeValue(false));
}

TEST(SpanAttributesMap, CountsFilterAndOptionsInOrder) {
  // The expected order is backend, capability, operation, input_count, batch_size, filter_present,
  // then the option facts. Zero values such as limit 0 and input_count 0 are still recorded:
  // presence decides, not truth.
  const auto map = datastore_span_attributes(
      "Store", "custom", "op",
      {.filter_present = true,
       .options = SpanOptionsFacts{.limit = 0, .offset = 5, .include_fields_count = 0, .order_by_present = true,
                                   .order_count = 2, .order_desc = true},
       .input_count = 0,
       .batch_size = 0});
  const std::vector<std::pair<std::string, AttributeValue>> expected{
      {key(SpanAttributes::BACKEND), std::string("Store")},
      {key(SpanAttributes::CAPABILITY), std::string("custom")},
      {key(SpanAttributes::OPERATION), std::string("op")},
      {key(SpanAttributes::INPUT_COUNT), std::int64_t{0}},
      {key(SpanAttributes::BATCH_SIZE), std::int64_t{0}},
      {key(SpanAttributes::FILTER_PRESENT), true},
      {key(SpanAttributes::OPTIONS_LIMIT), std::int64_t{0}},
      {key(SpanAttributes::OPTIONS_OFFSET), std::int64_t{5}},
      {key(SpanAttributes::OPTIONS_INCLUDE_FIELDS_COUNT), std::int64_t{0}},
      {key(SpanAttributes::OPTIONS_ORDER_BY_PRESENT), true},
      {key(SpanAttributes::OPTIONS_ORDER_COUNT), std::int64_t{2}},
      {key(SpanAttributes::OPTIONS_ORDER_DESC), true},
  };
  ASSERT_EQ(map.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(map[i], expected[i]) << i;
}

TEST(SpanAttributesMap, OptionsFactsReadByName) {
  using fake::FullOptions;
  struct Case {
    const char* name;
    FullOptions options;
    std::vector<std::pair<std::string, AttributeValue>> added;
  };
  // Each case lists only the entries added after the four base keys. order_desc is recorded only
  // when order_by or order is present, whichever value it holds.
  const std::vector<Case> cases{
      {"limit only", {.limit = 10}, {{key(SpanAttributes::OPTIONS_LIMIT), std::int64_t{10}}}},
      {"limit zero", {.limit = 0}, {{key(SpanAttributes::OPTIONS_LIMIT), std::int64_t{0}}}},
      {"empty include_fields",
       {.include_fields = std::vector<std::string>{}},
       {{key(SpanAttributes::OPTIONS_INCLUDE_FIELDS_COUNT), std::int64_t{0}}}},
      {"order_desc alone is not recorded", {.order_desc = true}, {}},
      {"order with desc",
       {.order_desc = true, .order = std::vector<std::string>{"a", "b"}},
       {{key(SpanAttributes::OPTIONS_ORDER_COUNT), std::int64_t{2}}, {key(SpanAttributes::OPTIONS_ORDER_DESC), true}}},
      {"order_by with desc false",
       {.order_by = "x"},
       {{key(SpanAttributes::OPTIONS_ORDER_BY_PRESENT), true}, {key(SpanAttributes::OPTIONS_ORDER_DESC), false}}},
  };
  for (const auto& c : cases) {
    const auto map = datastore_span_attributes("B", "c", "o", {.options = span_options_facts(c.options)});
    // Every case has exactly the 4 base entries plus the ones it adds, in the order listed.
    ASSERT_EQ(map.size(), 4 + c.added.size()) << c.name;
    for (std::size_t i = 0; i < c.added.size(); ++i) EXPECT_EQ(map[4 + i], c.added[i]) << c.name;
  }
}

TEST(SpanAttributesMap, OptionsWithoutSomeFieldsCountThoseAsAbsent) {
  // The simple query options have order_by/order_desc/limit/offset but no
  // include_fields and no order.
  tavlo_datastore::utils::QueryOptions options({.order_by = "name", .order_desc = true, .limit = 3, .offset = 1});
  // QueryOptions has no include_fields and no order, so those facts are absent. That gives the 4
  // base keys plus limit, offset, order_by_present and order_desc, eight in all.
  const auto map = datastore_span_attributes("B", "c", "o", {.options = span_options_facts(options)});
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{
                              key(SpanAttributes::BACKEND), key(SpanAttributes::CAPABILITY),
                              key(SpanAttributes::OPERATION), key(SpanAttributes::FILTER_PRESENT),
                              key(SpanAttributes::OPTIONS_LIMIT), key(SpanAttributes::OPTIONS_OFFSET),
                              key(SpanAttributes::OPTIONS_ORDER_BY_PRESENT), key(SpanAttributes::OPTIONS_ORDER_DESC)}));
  const std::optional<tavlo_datastore::utils::QueryOptions> none;
  // An empty optional adds no option facts, leaving only the 4 base entries.
  EXPECT_EQ(datastore_span_attributes("B", "c", "o", {.options = span_options_facts(none)}).size(), 4u);
}

TEST(SpanAttributesMap, ExtraReplacesInPlaceAndAppendsNewKeys) {
  AttributeMap extra{{key(SpanAttributes::BACKEND), std::string("Override")},
                     {key(SpanAttributes::CACHE_MATCHING_STRATEGY), std::string("exact")}};
  // An extra key that already exists (backend) keeps position 0 and takes the new value, while a
  // new key goes at the end. The 4 base entries plus input_count plus the matching strategy make
  // 6.
  const auto map = datastore_span_attributes("B", SpanCapability::CACHE, SpanOperation::RETRIEVE,
                                             {.input_count = 2, .extra = extra});
  ASSERT_EQ(map.size(), 6u);
  EXPECT_EQ(map[0], (AttributeMap::Entry{key(SpanAttributes::BACKEND), std::string("Override")}));
  EXPECT_EQ(map[5], (AttributeMap::Entry{key(SpanAttributes::CACHE_MATCHING_STRATEGY), std::string("exact")}));
  // An empty extra map produces the same result as passing no extra at all.
  EXPECT_EQ(datastore_span_attributes("B", "c", "o", {.extra = AttributeMap{}}),
            datastore_span_attributes("B", "c", "o"));
}

TEST_F(Recording, SuccessCountsOnlyLists) {
  auto tracer = get_tracer();
  struct Case {
    const char* name;
    std::function<void(trace::Span&)> end;
    std::optional<std::int64_t> count;
  };
  // result_count is set only for list-like results: vectors, JSON arrays and a filled optional
  // vector. Scalars, objects, an empty optional or no result leave it unset. The status is OK with
  // an empty description in every case.
  const std::vector<Case> cases{
      {"empty vector", [](trace::Span& s) { set_span_success(s, std::vector<int>{}); }, 0},
      {"vector", [](trace::Span& s) { set_span_success(s, std::vector<std::string>{"a", "b", "c"}); }, 3},
      {"json array", [](trace::Span& s) { set_span_success(s, boost::json::value(boost::json::array{1, 2})); }, 2},
      {"optional vector", [](trace::Span& s) { set_span_success(s, std::optional<std::vector<int>>{{1}}); }, 1},
      {"no result", [](trace::Span& s) { set_span_success(s); }, std::nullopt},
      {"empty optional", [](trace::Span& s) { set_span_success(s, std::optional<std::vector<int>>{}); }, std::nullopt},
      {"a number", [](trace::Span& s) { set_span_success(s, 42); }, std::nullopt},
      {"a map", [](trace::Span& s) { set_span_success(s, boost::json::object{{"a", 1}}); }, std::nullopt},
      {"json object", [](trace::Span& s) { set_span_success(s, boost::json::value(boost::json::object{{"a", 1}})); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // The recorder is cleared so finished_spans holds only this case's span.
    recorder_->clear();
    auto span = tracer->start_span("op");
    c.end(*span);
    span->end();
    const auto spans = recorder_->finished_spans();
    ASSERT_EQ(spans.size(), 1u) << c.name;
    EXPECT_EQ(spans[0].status, (trace::Status{trace::StatusCode::OK, ""})) << c.name;
    const auto* count = spans[0].attributes.find(SpanAttributes::RESULT_COUNT);
    if (c.count) {
      ASSERT_NE(count, nullptr) << c.name;
      EXPECT_EQ(*count, AttributeValue(*c.count)) << c.name;
    } else {
      EXPECT_EQ(count, nullptr) << c.name;
    }
  }
}

TEST_F(Recording, ErrorRecordsOnlyTheClassName) {
  auto tracer = get_tracer();
  // Automatic exception recording is turned off, so any event or status on this span comes only
  // from set_span_error.
  auto span = tracer->start_span(datastore_span_name(SpanCapability::FULLTEXT, SpanOperation::RETRIEVE),
                                 {.attributes = datastore_span_attributes("B", "fulltext", "retrieve"),
                                  .record_exception = false,
                                  .set_status_on_exception = false});
  // The message holds sensitive text; the expectations below show that only the class name reaches
  // the event and the status.
  const tavlo_datastore::DatastoreValueError error("query text: secret password");
  set_span_error(*span, error);
  span->end();
  const auto spans = recorder_->finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "tavlo.datastore.fulltext.retrieve");
  EXPECT_EQ(spans[0].tracer_name, "tavlo-datastore");
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0],
            (trace::Event{"tavlo.datastore.error", {{"error_type", std::string("DatastoreValueError")}}}));
  EXPECT_EQ(spans[0].status, (trace::Status{trace::StatusCode::ERROR, "DatastoreValueError"}));
  // set_span_error leaves the attributes the span was started with untouched.
  EXPECT_EQ(spans[0].attributes, datastore_span_attributes("B", "fulltext", "retrieve"));

  // The same through an exception_ptr, for an error of a generic kind and a foreign one.
  recorder_->clear();
  for (auto error_ptr : {std::make_exception_ptr(tavlo_core::ValueError("v")),
                         std::make_exception_ptr(std::out_of_range("o"))}) {
    // These spans are never ended explicitly; each one ends when `s` is released at the end of the
    // loop body.
    auto s = tracer->start_span("op");
    set_span_error(*s, error_ptr);
  }
  const auto more = recorder_->finished_spans();  // ended when the spans were released
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].status.description, "ValueError");
  // Class names are bare, so std::out_of_range is recorded as "out_of_range", without its
  // namespace.
  EXPECT_EQ(more[1].status.description, "out_of_range");
}

TEST_F(Recording, SpansNestThroughExplicitParents) {
  auto tracer = trace::get_tracer("t", "1");
  auto outer = tracer->start_span("outer");
  // The child takes its parent explicitly from outer's context.
  auto inner = tracer->start_span("inner", {.parent = outer->context()});
  inner->end();
  outer->end();
  const auto spans = recorder_->finished_spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "inner");
  // The child records the parent's context and shares its trace id, while the root's parent is
  // invalid.
  EXPECT_EQ(spans[0].parent, spans[1].context);
  EXPECT_EQ(spans[0].context.trace_id, spans[1].context.trace_id);
  EXPECT_FALSE(spans[1].parent.is_valid());
  EXPECT_EQ(recorder_->tracer_requests(), (std::vector<std::pair<std::string, std::string>>{{"t", "1"}}));
}

TEST_F(Recording, AutomaticExceptionHandlingFollowsTheOptions) {
  auto tracer = trace::get_tracer("t");
  // With default options the exception is rethrown after an "exception" event and an ERROR status
  // of "ValueError: boom" are recorded.
  EXPECT_THROW(trace::with_span(*tracer, "on", {}, [](trace::Span&) { throw tavlo_core::ValueError("boom"); }),
               tavlo_core::ValueError);
  // With both options off, the exception still propagates but the span gets no events and its
  // status stays UNSET.
  EXPECT_THROW(trace::with_span(*tracer, "off", {.record_exception = false, .set_status_on_exception = false},
                                [](trace::Span&) { throw tavlo_core::ValueError("boom"); }),
               tavlo_core::ValueError);
  // with_span returns the callback's value, and a successful call leaves the status UNSET rather
  // than OK.
  EXPECT_EQ(trace::with_span(*tracer, "ok", {}, [](trace::Span&) { return 7; }), 7);
  const auto spans = recorder_->finished_spans();
  ASSERT_EQ(spans.size(), 3u);
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].name, "exception");
  EXPECT_EQ(spans[0].status, (trace::Status{trace::StatusCode::ERROR, "ValueError: boom"}));
  EXPECT_TRUE(spans[1].events.empty());
  EXPECT_EQ(spans[1].status.code, trace::StatusCode::UNSET);
  EXPECT_EQ(spans[2].status.code, trace::StatusCode::UNSET);
}

TEST_F(Recording, StatusOkIsFinalAndEndedSpansIgnoreChanges) {
  auto span = trace::get_tracer("t")->start_span("s");
  // The description given with OK is dropped (recorded as ""), and OK is final, so the later ERROR
  // is ignored.
  span->set_status(trace::StatusCode::OK, "dropped");
  span->set_status(trace::StatusCode::ERROR, "late");
  span->end();
  // Once a span has ended, new attributes are ignored and a second end() does not record the span
  // again.
  span->set_attribute("after", true);
  span->end();
  const auto spans = recorder_->finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, (trace::Status{trace::StatusCode::OK, ""}));
  EXPECT_TRUE(spans[0].attributes.empty());
}

TEST(Tracer, NoProviderRecordsNothing) {
  // This test does not use the Recording fixture, so the span comes from whatever provider is
  // installed by default and is expected not to record. Error recording and end() must still run
  // without failing on it.
  auto span = trace::get_tracer("t")->start_span("s");
  EXPECT_FALSE(span->is_recording());
  set_span_error(*span, std::make_exception_ptr(tavlo_core::ValueError("x")));
  span->end();
}

TEST(ClassNames, BareMostDerivedNames) {
  EXPECT_EQ(trace::bare_class_name(typeid(fake::DerivedCapability)), "DerivedCapability");
  // Template arguments are stripped along with namespaces, so std::vector<int> gives "vector".
  EXPECT_EQ(trace::bare_class_name(typeid(std::vector<int>)), "vector");
  EXPECT_EQ(trace::exception_class_name(tavlo_datastore::BatchingError({})), "BatchingError");
  // A null exception_ptr gives an empty class name.
  EXPECT_EQ(trace::exception_class_name(std::exception_ptr{}), "");
}

}  // namespace
