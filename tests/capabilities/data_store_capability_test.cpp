// The capability template: update, delete and clear, the traced operation runner,
// batch-size resolution, the batch runner, the encryption delegates and the helpers
// of the update and delete hooks. Exercised through the recording fulltext back end.

#include <gtest/gtest.h>

#include "capabilities/capability_test_util.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace tavlo_test {
namespace {

using namespace tavlo_datastore::core::capabilities;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreTypeError;
using tavlo_datastore::DatastoreValueError;
namespace F = tavlo_datastore::core::filters;

// A recording fulltext capability that shares its recorder with the test, so the test can read
// hook calls and the event log.
std::shared_ptr<RecordingFulltextCapability> make_cap(std::shared_ptr<Recorder> rec = std::make_shared<Recorder>(),
                                                      CapabilityOptions options = {}) {
  return RecordingFulltextCapability::create(std::move(rec), std::move(options));
}

// Encrypts the given fields, content by default, with a fake encryptor that writes "encrypt:..."
// entries to the shared log.
std::shared_ptr<EncryptionCapability> make_encryption(std::shared_ptr<EventLog> log,
                                                      std::set<std::string> fields = {"content"}) {
  return std::make_shared<EncryptionCapability>(std::make_shared<FakeEncryptor>(std::move(log)), std::move(fields));
}

// Only EQ and the limit option.
const F::QueryFeatureSupport kNarrow{
    F::QueryFeatureSupport::Fields{.filter_operators = {F::FilterOperator::EQ}, .query_options = {F::QueryOptionFeature::LIMIT}}};

// Each test gets a recording tracer provider, installed in SetUp and removed in TearDown.
class DataStoreCapabilityTest : public TracedTest {};

// Zero and negative defaults are refused when the capability is built. When no default is given,
// the default stays absent, and resolving an absent request gives absent.
TEST_F(DataStoreCapabilityTest, ConstructionRefusesANonPositiveDefaultBatchSize) {
  for (std::int64_t bad : {0, -1}) {
    auto e = catch_as<DatastoreValueError>([&] { make_cap(std::make_shared<Recorder>(), {.default_batch_size = bad}); });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(), "Default batch size must be a positive integer. Correct the value and retry.");
  }
  auto cap = make_cap();
  EXPECT_EQ(cap->default_batch_size(), std::nullopt);
  EXPECT_EQ(cap->resolve_batch_size(std::nullopt), std::nullopt);
}

TEST_F(DataStoreCapabilityTest, ResolveBatchSizePrefersRequestThenDefaultThenOperationDefault) {
  struct Case {
    BatchSize capability_default, request, operation_default, expected;
  };
  // The request wins, then the capability default, then the operation default. For example,
  // default 25, request 10 and operation default 100 give 10, while default 25 with no request
  // gives 25.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, 100, 100},
      {25, std::nullopt, 100, 25},
      {25, 10, 100, 10},
      {std::nullopt, 7, std::nullopt, 7},
  };
  for (const auto& c : cases) {
    auto cap = make_cap(std::make_shared<Recorder>(), {.default_batch_size = c.capability_default});
    EXPECT_EQ(cap->resolve_batch_size(c.request, c.operation_default), c.expected);
  }
  auto cap = make_cap();
  // An explicit zero or negative request is refused with a message that echoes the value.
  for (std::int64_t bad : {0, -3}) {
    auto e = catch_as<DatastoreValueError>([&] { cap->resolve_batch_size(bad, 100); });
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()), "Invalid batch_size=" + std::to_string(bad) +
                                          ". Use batch_size=None to disable batching or provide a positive integer.");
  }
  // The operation default meets the positivity test too.
  EXPECT_THROW(cap->resolve_batch_size(std::nullopt, 0), DatastoreValueError);
}

TEST_F(DataStoreCapabilityTest, UpdateHandsTheResolvedBatchSizeToTheHookAndTheSpan) {
  struct Case {
    BatchSize capability_default, request;
    std::int64_t expected;
  };
  // With no request and no default, update uses 100; the hook and the span's BATCH_SIZE both get
  // the resolved value.
  for (const auto& c : {Case{std::nullopt, std::nullopt, 100}, Case{25, 10, 10}, Case{25, std::nullopt, 25}}) {
    provider->clear();
    auto rec = std::make_shared<Recorder>();
    auto cap = make_cap(rec, {.default_batch_size = c.capability_default});
    // Two update values, content and metadata, show up as INPUT_COUNT 2.
    run(cap->update({{"content", "x"}, {"metadata", {{"a", 1}}}}, {.batch_size = c.request, .kwargs = {{"opt", true}}}));
    auto calls = rec->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].hook, "do_update");
    EXPECT_EQ(calls[0].batch_size, c.expected);
    EXPECT_FALSE(calls[0].filters.has_value());  // skipping is the hook's decision
    EXPECT_EQ(calls[0].kwargs, (boost::json::object{{"opt", true}}));
    auto span = only_span();
    EXPECT_EQ(span.name, "tavlo.datastore.fulltext.update");
    // The BACKEND attribute is the capability's class name.
    EXPECT_EQ(text_attr(span, SpanAttributes::BACKEND), "RecordingFulltextCapability");
    EXPECT_EQ(int_attr(span, SpanAttributes::BATCH_SIZE), c.expected);
    EXPECT_EQ(int_attr(span, SpanAttributes::INPUT_COUNT), 2);
    EXPECT_EQ(bool_attr(span, SpanAttributes::FILTER_PRESENT), false);
    EXPECT_EQ(span.status.code, trace::StatusCode::OK);
  }
}

TEST_F(DataStoreCapabilityTest, UpdateValidatesThenEncryptsThenResolvesTheBatchSize) {
  auto rec = std::make_shared<Recorder>();
  auto cap = make_cap(rec, {.encryption = make_encryption(rec->log)});
  // Narrow features allow only EQ, so the gt filter below is refused.
  cap->features = kNarrow;

  // A refused filter: nothing encrypted, nothing handed to the back end.
  auto e = catch_as<DatastoreValueError>(
      [&] { run(cap->update({{"content", "secret"}}, {.filters = F::gt("n", 1)})); });
  ASSERT_TRUE(e);
  // The rfind at position 0 checks that the message starts with this text.
  EXPECT_EQ(std::string(e->what()).rfind("Unsupported filter operator '>' for update.", 0), 0u) << e->what();
  // The filter check comes first, so no encryption happened and no hook was called.
  EXPECT_TRUE(rec->log->events().empty());
  EXPECT_TRUE(rec->calls().empty());
  EXPECT_EQ(error_event_type(only_span()), "DatastoreValueError");

  // A refused batch size is found after the values were encrypted; the hook is not called.
  provider->clear();
  // Batch size 0 is refused only after encryption has run, which is why the log holds
  // encrypt:secret while no hook call was made.
  auto b = catch_as<DatastoreValueError>([&] { run(cap->update({{"content", "secret"}}, {.batch_size = 0})); });
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->what()),
            "Invalid batch_size=0. Use batch_size=None to disable batching or provide a positive integer.");
  EXPECT_EQ(rec->log->events(), std::vector<std::string>{"encrypt:secret"});
  EXPECT_TRUE(rec->calls().empty());
  auto span = only_span();
  EXPECT_EQ(error_event_type(span), "DatastoreValueError");
  EXPECT_EQ(span.status.code, trace::StatusCode::ERROR);
  // The batch size never resolved, so BATCH_SIZE is absent from the failed span.
  EXPECT_FALSE(span.attributes.contains(SpanAttributes::BATCH_SIZE));

  // The happy path: encrypt, then the hook with the encrypted values and the filters as given.
  rec->log->clear();
  run(cap->update({{"content", "secret"}}, {.filters = F::eq("id", "c1")}));
  // Encryption runs before the hook, and the hook receives "enc(secret)".
  EXPECT_EQ(rec->log->events(), (std::vector<std::string>{"encrypt:secret", "hook:do_update"}));
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].update_values, (boost::json::object{{"content", "enc(secret)"}}));
  ASSERT_TRUE(calls[0].filters);
  EXPECT_TRUE(std::holds_alternative<F::FilterClause>(*calls[0].filters));  // a clause stays a clause
}

TEST_F(DataStoreCapabilityTest, UpdateWithANullContentHandsItOnUntouched) {
  auto rec = std::make_shared<Recorder>();
  auto cap = make_cap(rec, {.encryption = make_encryption(rec->log, {"content", "metadata.a"})});
  // A null content means "no change": it must never become the text "None" and be
  // encrypted over the stored content.
  run(cap->update({{"content", nullptr}, {"metadata", {{"a", "x"}}}}));
  // Only metadata.a is encrypted; the null content is passed on as null.
  EXPECT_EQ(rec->log->events(), (std::vector<std::string>{"encrypt:x", "hook:do_update"}));
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto* content = calls[0].update_values.if_contains("content");
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->is_null());
  // The dotted field name metadata.a reaches inside the metadata object, so only that nested value
  // is encrypted.
  EXPECT_EQ(calls[0].update_values.at("metadata"), (boost::json::object{{"a", "enc(x)"}}));
}

TEST_F(DataStoreCapabilityTest, DeleteValidatesOnlyFiltersAndGivesBackTheHookResult) {
  auto rec = std::make_shared<Recorder>();
  // A three-element result, so the span's RESULT_COUNT is 3.
  rec->delete_result = boost::json::array{"a", "b", "c"};
  auto cap = make_cap(rec);
  cap->features = kNarrow;
  // Options are each back end's to check: an undeclared option passes here.
  F::QueryOptions options({.order_by = "created_at"});
  auto result = run(cap->delete_({.filters = F::eq("k", 1), .options = options, .kwargs = {{"x", 1}}}));
  EXPECT_EQ(result, rec->delete_result);
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].options, options);
  EXPECT_EQ(calls[0].kwargs, (boost::json::object{{"x", 1}}));
  auto span = only_span();
  EXPECT_EQ(span.name, "tavlo.datastore.fulltext.delete");
  EXPECT_EQ(int_attr(span, SpanAttributes::RESULT_COUNT), 3);
  EXPECT_EQ(bool_attr(span, SpanAttributes::OPTIONS_ORDER_BY_PRESENT), true);

  provider->clear();
  // lt is refused, with a message naming the delete operation, and the hook is not called, so the
  // count stays at 1.
  auto e = catch_as<DatastoreValueError>([&] { run(cap->delete_({.filters = F::lt("k", 1)})); });
  ASSERT_TRUE(e);
  EXPECT_NE(std::string(e->what()).find("for delete."), std::string::npos);
  EXPECT_EQ(rec->calls().size(), 1u);
  EXPECT_EQ(error_event_type(only_span()), "DatastoreValueError");
}

TEST_F(DataStoreCapabilityTest, ClearRecordsASpanWithoutFilterOrOptionFacts) {
  auto rec = std::make_shared<Recorder>();
  auto cap = make_cap(rec);
  // kwargs reach the clear hook unchanged.
  run(cap->clear({{"scope", "all"}}));
  ASSERT_EQ(rec->calls().size(), 1u);
  EXPECT_EQ(rec->calls()[0].kwargs, (boost::json::object{{"scope", "all"}}));
  auto span = only_span();
  EXPECT_EQ(span.name, "tavlo.datastore.fulltext.clear");
  EXPECT_EQ(bool_attr(span, SpanAttributes::FILTER_PRESENT), false);
  EXPECT_FALSE(span.attributes.contains(SpanAttributes::OPTIONS_LIMIT));
  EXPECT_FALSE(span.attributes.contains(SpanAttributes::RESULT_COUNT));
  EXPECT_EQ(span.status.code, trace::StatusCode::OK);
}

TEST_F(DataStoreCapabilityTest, HookErrorsReachTheCallerUnchangedAndEndTheSpanWithTheErrorEvent) {
  auto rec = std::make_shared<Recorder>();
  // Every hook call throws, so each operation fails inside its hook.
  rec->on_call = [](const HookCall&) { throw tavlo_core::ConnectionError("backend down"); };
  auto cap = make_cap(rec);
  struct Op {
    std::string name;
    std::function<void()> call;
  };
  const Op ops[] = {
      {"update", [&] { run(cap->update({{"k", 1}})); }},
      {"delete", [&] { (void)run(cap->delete_()); }},
      {"clear", [&] { run(cap->clear()); }},
  };
  for (const auto& op : ops) {
    provider->clear();
    auto e = catch_as<tavlo_core::ConnectionError>(op.call);
    ASSERT_TRUE(e) << op.name;
    EXPECT_STREQ(e->what(), "backend down");
    auto span = only_span();
    EXPECT_EQ(span.name, "tavlo.datastore.fulltext." + op.name);
    EXPECT_EQ(error_event_type(span), "ConnectionError") << op.name;
    EXPECT_EQ(span.status.code, trace::StatusCode::ERROR);
    // The status description carries the error type name only.
    EXPECT_EQ(span.status.description, "ConnectionError");
    // The message never reaches the span.
    for (const auto& event : span.events) EXPECT_EQ(event.attributes.size(), 1u);
  }
}

TEST_F(DataStoreCapabilityTest, ACancelledOperationEndsItsSpanWithoutTheErrorEvent) {
  auto cap = make_cap();
  bool started = false;
  // Marks started and then sleeps for an hour, so only the cancellation can end the body.
  std::function<tavlo_core::Task<void>()> body = [&]() -> tavlo_core::Task<void> {
    started = true;
    co_await tavlo_core::sleep_for(std::chrono::hours(1));
  };
  // The terminal cancellation is sent once the body has started.
  auto error = run_and_cancel(cap->run_observed_operation<void>(SpanOperation::UPDATE, body,
                                                                {.batch_size_getter = [] { return BatchSize(5); }}),
                              [&] { return started; });
  EXPECT_TRUE(tavlo_core::is_cancellation(error));
  auto span = only_span();
  // A cancellation is not treated as an error: there is no error event, the status is not ERROR,
  // and the batch-size getter, which is read only at the end, leaves no attribute.
  EXPECT_EQ(error_event_type(span), std::nullopt);
  EXPECT_NE(span.status.code, trace::StatusCode::ERROR);
  EXPECT_FALSE(span.attributes.contains(SpanAttributes::BATCH_SIZE));
}

TEST_F(DataStoreCapabilityTest, TheRunnerRecordsAPlainBatchSizeAtStartAndAGetterAtTheEnd) {
  auto cap = make_cap();
  std::function<tavlo_core::Task<std::vector<int>>()> body = []() -> tavlo_core::Task<std::vector<int>> {
    co_return std::vector<int>{1, 2};
  };
  // The plain batch size is recorded at start; the input count and the extra attributes are copied
  // onto the span, and RESULT_COUNT comes from the two-element result.
  auto result = run(cap->run_observed_operation<std::vector<int>>(
      SpanOperation::RETRIEVE, body, {.input_count = 4, .batch_size = 8, .extra = trace::Attributes{{"k", "v"}}}));
  EXPECT_EQ(result, (std::vector<int>{1, 2}));
  auto span = only_span();
  EXPECT_EQ(int_attr(span, SpanAttributes::BATCH_SIZE), 8);
  EXPECT_EQ(int_attr(span, SpanAttributes::RESULT_COUNT), 2);
  EXPECT_EQ(int_attr(span, SpanAttributes::INPUT_COUNT), 4);
  EXPECT_EQ(text_attr(span, "k"), "v");

  // A getter that gives nothing leaves the attribute absent.
  provider->clear();
  // The getter is read at the end and takes the place of the plain 8; since it gives an empty
  // value, the attribute ends up absent.
  run(cap->run_observed_operation<std::vector<int>>(SpanOperation::RETRIEVE, body,
                                                    {.batch_size = 8, .batch_size_getter = [] { return BatchSize{}; }}));
  EXPECT_FALSE(only_span().attributes.contains(SpanAttributes::BATCH_SIZE));
}

TEST_F(DataStoreCapabilityTest, RunBatchedAwaitsConsecutiveSlicesInOrder) {
  auto cap = make_cap();
  struct Case {
    std::vector<int> items;
    BatchSize batch_size;
    std::vector<std::size_t> expected_sizes;
  };
  // Five items in batches of 2 give sizes 2, 2, 1; no batch size gives one batch of all items; no
  // items give no calls.
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 2, {2, 2, 1}},
      {{1, 2, 3, 4, 5}, std::nullopt, {5}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<int>> seen;
    tavlo_datastore::utils::AsyncBatchFn<int> per_batch = [&](std::vector<int> batch) -> tavlo_core::Task<void> {
      seen.push_back(std::move(batch));
      co_return;
    };
    run(cap->run_batched<int>(c.items, c.batch_size, per_batch));
    std::vector<std::size_t> sizes;
    std::vector<int> flat;
    for (const auto& b : seen) {
      sizes.push_back(b.size());
      flat.insert(flat.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.expected_sizes);
    // Putting the batches back together gives the input in its original order.
    EXPECT_EQ(flat, c.items);
  }
  int calls = 0;
  tavlo_datastore::utils::AsyncBatchFn<int> counting = [&](std::vector<int>) -> tavlo_core::Task<void> {
    ++calls;
    co_return;
  };
  // Batch size 0 is refused before any batch function is called, so calls stays 0.
  EXPECT_THROW(run(cap->run_batched<int>({1, 2}, 0, counting)), DatastoreValueError);
  EXPECT_EQ(calls, 0);
}

TEST_F(DataStoreCapabilityTest, UpdateEncryptionRefusesNullAndKeepsThePreviousCapability) {
  auto log = std::make_shared<EventLog>();
  auto first = make_encryption(log);
  auto cap = make_cap(std::make_shared<Recorder>(), {.encryption = first});
  // A null capability is refused with DatastoreTypeError, and the first one stays in place.
  auto e = catch_as<DatastoreTypeError>([&] { cap->update_encryption(nullptr); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(),
               "Expected encryption to be an instance of EncryptionCapability. Pass a value of the supported type and "
               "retry.");
  EXPECT_EQ(cap->encryption(), first);
  auto second = make_encryption(log, {"metadata.a"});
  cap->update_encryption(second);
  EXPECT_EQ(cap->encryption(), second);
  // The delegates read the current capability.
  auto out = cap->encrypt_chunks({chunk("c1", "text", {{"a", "x"}})});
  EXPECT_EQ(out[0].content, "text");
  EXPECT_EQ(out[0].metadata, (boost::json::object{{"a", "enc(x)"}}));
}

TEST(DataStoreCapabilityHelpersTest, EmptyFilterAndDeleteScopePredicates) {
  const NormalizedFilters none;
  const NormalizedFilters empty_tree = F::QueryFilter();
  const NormalizedFilters one_clause = F::eq("a", 1).to_query_filter();
  // No filters and an empty filter tree both count as empty; a tree with one clause does not.
  EXPECT_TRUE(has_empty_filters(none));
  EXPECT_TRUE(has_empty_filters(empty_tree));
  EXPECT_FALSE(has_empty_filters(one_clause));
  EXPECT_TRUE(DataStoreCapability::should_skip_update(empty_tree));

  struct Case {
    Options options;
    bool requires_select;
  };
  // A delete has to select by options when a limit is set (even 0), when order_by is set, or when
  // order is non-empty. Empty options, or an empty order list, do not require this.
  const Case cases[] = {
      {std::nullopt, false},
      {F::QueryOptions(), false},
      {F::QueryOptions({.limit = 0}), true},
      {F::QueryOptions({.limit = 5, .offset = 0}), true},
      {F::QueryOptions({.order_by = "a"}), true},
      {F::QueryOptions({.order = {{"a", "desc"}}}), true},
      {F::QueryOptions({.order = std::vector<F::OrderKey>{}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requires_options_based_delete(c.options), c.requires_select);
    EXPECT_EQ(DataStoreCapability::requires_options_based_delete(c.options), c.requires_select);
    // A delete with no filters is empty exactly when its options do not require selecting.
    EXPECT_EQ(is_empty_delete_request(none, c.options), !c.requires_select);
    // Any filter clause makes a delete non-empty, whatever its options.
    EXPECT_FALSE(is_empty_delete_request(one_clause, c.options));
  }
}

TEST(DataStoreCapabilityHelpersTest, NormalizeFiltersMakesATreeOfAClause) {
  EXPECT_EQ(DataStoreCapability::normalize_filters(std::nullopt), std::nullopt);
  // A single clause is wrapped into a tree equal to its own to_query_filter().
  auto tree = DataStoreCapability::normalize_filters(F::eq("a", 1));
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, F::eq("a", 1).to_query_filter());
  auto given = F::or_(F::eq("a", 1), F::eq("b", 2));
  // A tree that is already built is returned as given.
  EXPECT_EQ(DataStoreCapability::normalize_filters(given), given);
}

TEST(DataStoreCapabilityHelpersTest, CreateUpdatedChunk) {
  tavlo_core::Chunk existing{.id = "c1", .content = "old", .metadata = {{"a", 1}, {"b", 2}}, .score = 0.9};
  struct Case {
    boost::json::object update_values;
    bool direct;
    std::string content;
    boost::json::object metadata;
  };
  // Content 5 becomes "5", null keeps the old content, and "" clears it. Metadata is merged key by
  // key, and a null metadata changes nothing. Other top-level keys, except vector and content, are
  // merged into metadata only when direct updates are on: there, b 4 replaces metadata's b 3 and
  // id "z" is added.
  const Case cases[] = {
      {{{"content", 5}}, false, "5", {{"a", 1}, {"b", 2}}},
      {{{"content", nullptr}}, false, "old", {{"a", 1}, {"b", 2}}},
      {{{"content", ""}}, false, "", {{"a", 1}, {"b", 2}}},
      {{{"metadata", {{"b", 3}, {"c", {{"x", 1}}}}}, {"extra", "e"}, {"vector", {1.0}}},
       false,
       "old",
       {{"a", 1}, {"b", 3}, {"c", {{"x", 1}}}}},
      {{{"metadata", {{"b", 3}}}, {"b", 4}, {"extra", "e"}, {"vector", {1.0}}, {"id", "z"}},
       true,
       "old",
       {{"a", 1}, {"b", 4}, {"extra", "e"}, {"id", "z"}}},
      {{{"metadata", nullptr}}, false, "old", {{"a", 1}, {"b", 2}}},
  };
  for (const auto& c : cases) {
    auto out = create_updated_chunk(existing, c.update_values, {.include_direct_metadata_updates = c.direct});
    EXPECT_EQ(out.id, "c1");
    EXPECT_EQ(out.content, c.content);
    EXPECT_EQ(out.metadata, c.metadata) << boost::json::serialize(c.update_values);
    // The updated chunk carries no score, even though the existing one had 0.9.
    EXPECT_FALSE(out.score.has_value());
  }
  // The existing chunk is left unchanged.
  EXPECT_EQ(existing.metadata, (boost::json::object{{"a", 1}, {"b", 2}}));
}

// A back end that defers to the declared bodies.
class DeferringFulltext : public BaseFulltextCapability {
 public:
  using BaseFulltextCapability::BaseFulltextCapability;
  static std::shared_ptr<DeferringFulltext> create() { return make<DeferringFulltext>(); }
  using BaseFulltextCapability::create;

 protected:
  // Each override calls the base class body, so a call reaches the declared default.
  tavlo_core::Task<void> do_create(std::vector<Chunk> c, Kwargs k) override {
    return BaseFulltextCapability::do_create(std::move(c), std::move(k));
  }
  tavlo_core::Task<std::vector<Chunk>> do_retrieve(Filters f, Options o, Kwargs k) override {
    return BaseFulltextCapability::do_retrieve(std::move(f), std::move(o), std::move(k));
  }
  tavlo_core::Task<std::vector<Chunk>> do_retrieve_fuzzy(std::string q, std::int64_t d, Filters f, Options o,
                                                         Kwargs k) override {
    return BaseFulltextCapability::do_retrieve_fuzzy(std::move(q), d, std::move(f), std::move(o), std::move(k));
  }
  tavlo_core::Task<void> do_update(boost::json::object v, Filters f, BatchSize b, Kwargs k) override {
    return DataStoreCapability::do_update(std::move(v), std::move(f), b, std::move(k));
  }
  tavlo_core::Task<boost::json::value> do_delete(Filters f, Options o, Kwargs k) override {
    return DataStoreCapability::do_delete(std::move(f), std::move(o), std::move(k));
  }
  tavlo_core::Task<void> do_clear(Kwargs k) override { return DataStoreCapability::do_clear(std::move(k)); }
};

// Every public operation reaches a base body, which throws DatastoreNotImplementedError with the
// shared message and the code TAVLO-DS-NOT-IMPLEMENTED.
TEST(DataStoreCapabilityHooksTest, DeclaredHookBodiesRaiseNotImplementedWithTheDefaultMessage) {
  auto cap = DeferringFulltext::create();
  const std::function<void()> calls[] = {
      [&] { run(cap->create({chunk("a", "x")})); },
      [&] { (void)run(cap->retrieve()); },
      [&] { (void)run(cap->retrieve_fuzzy("q")); },
      [&] { run(cap->update({{"k", 1}})); },
      [&] { (void)run(cap->delete_()); },
      [&] { run(cap->clear()); },
  };
  for (const auto& call : calls) {
    auto e = catch_as<DatastoreNotImplementedError>(call);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(), "This datastore operation is not implemented. Use a datastore that supports it.");
    EXPECT_EQ(e->code(), "TAVLO-DS-NOT-IMPLEMENTED");
  }
}

}  // namespace
}  // namespace tavlo_test
