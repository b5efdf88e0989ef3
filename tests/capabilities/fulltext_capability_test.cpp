// The fulltext template: batched, encrypted create; validated, decrypted retrievals.

#include <gtest/gtest.h>

#include "capabilities/capability_test_util.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace tavlo_test {
namespace {

using namespace tavlo_datastore::core::capabilities;
using tavlo_datastore::DatastoreValueError;
namespace F = tavlo_datastore::core::filters;

// Five one-character chunks with ids a to e, enough to show how create splits input into batches.
std::vector<Chunk> five_chunks() {
  return {chunk("a", "1"), chunk("b", "2"), chunk("c", "3"), chunk("d", "4"), chunk("e", "5")};
}

// Reduces each recorded hook call to its chunk ids, giving the batch layout in call order.
std::vector<std::vector<std::string>> hook_batches(const Recorder& rec) {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : rec.calls()) out.push_back(ids(call.chunks));
  return out;
}

class FulltextCapabilityTest : public TracedTest {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Each capability shares the fixture's recorder, so hook calls from every capability made in a
  // test land in one list.
  std::shared_ptr<RecordingFulltextCapability> make(CapabilityOptions options = {}) {
    return RecordingFulltextCapability::create(rec, std::move(options));
  }
};

// An empty create returns before validating batch_size, which 0 would otherwise fail (see the
// refused-size test), and before opening any span.
TEST_F(FulltextCapabilityTest, CreateOfNothingReturnsAtOnceWithoutChecks) {
  auto cap = make();
  run(cap->create(std::vector<Chunk>{}, {.batch_size = 0}));
  EXPECT_TRUE(rec->calls().empty());
  EXPECT_TRUE(spans().empty());
}

// The request's batch size wins, then the capability default, else everything goes in one batch.
// For example, five chunks with size 2 give [a,b], [c,d], [e]. The span's BATCH_SIZE is the
// resolved size and is absent when none applies. kwargs reach every hook call unchanged.
TEST_F(FulltextCapabilityTest, CreateBatchesByTheRequestElseTheDefaultElseOneBatch) {
  struct Case {
    BatchSize capability_default, request;
    std::vector<std::vector<std::string>> batches;
    std::optional<std::int64_t> span_batch_size;
  };
  const Case cases[] = {
      {std::nullopt, 2, {{"a", "b"}, {"c", "d"}, {"e"}}, 2},
      {3, std::nullopt, {{"a", "b", "c"}, {"d", "e"}}, 3},
      {std::nullopt, std::nullopt, {{"a", "b", "c", "d", "e"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Reset the recorder and the span provider so only_span and hook_batches see this case alone.
    rec->clear();
    provider->clear();
    auto cap = make({.default_batch_size = c.capability_default});
    auto input = five_chunks();
    run(cap->create(input, {.batch_size = c.request, .kwargs = {{"refresh", true}}}));
    EXPECT_EQ(hook_batches(*rec), c.batches);
    for (const auto& call : rec->calls()) EXPECT_EQ(call.kwargs, (boost::json::object{{"refresh", true}}));
    auto span = only_span();
    EXPECT_EQ(span.name, "tavlo.datastore.fulltext.create");
    EXPECT_EQ(int_attr(span, SpanAttributes::INPUT_COUNT), 5);
    EXPECT_EQ(int_attr(span, SpanAttributes::BATCH_SIZE), c.span_batch_size);
    EXPECT_EQ(bool_attr(span, SpanAttributes::FILTER_PRESENT), false);
    // create records no RESULT_COUNT; that attribute belongs to retrievals.
    EXPECT_FALSE(span.attributes.contains(SpanAttributes::RESULT_COUNT));
  }
}

// A single chunk is accepted as a batch of one and counted as one input.
TEST_F(FulltextCapabilityTest, CreateOfOneChunkIsABatchOfOne) {
  auto cap = make();
  run(cap->create(chunk("only", "x")));
  EXPECT_EQ(hook_batches(*rec), (std::vector<std::vector<std::string>>{{"only"}}));
  EXPECT_EQ(int_attr(only_span(), SpanAttributes::INPUT_COUNT), 1);
}

// batch_size 0 is refused inside the create span. The span gets a DatastoreValueError error event,
// no hook call happens, and BATCH_SIZE is never set.
TEST_F(FulltextCapabilityTest, ARefusedBatchSizeFailsInsideTheSpanBeforeAnyWork) {
  auto cap = make();
  auto e = catch_as<DatastoreValueError>([&] { run(cap->create(five_chunks(), {.batch_size = 0})); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(rec->calls().empty());
  auto span = only_span();
  EXPECT_EQ(error_event_type(span), "DatastoreValueError");
  EXPECT_FALSE(span.attributes.contains(SpanAttributes::BATCH_SIZE));
}

// The hook throws on its second call. The error reaches the caller unchanged, the first batch
// stays stored, and the third batch is never attempted.
TEST_F(FulltextCapabilityTest, AFailingBatchStopsTheRunAndKeepsEarlierBatches) {
  int n = 0;
  rec->on_call = [&](const HookCall&) {
    if (++n == 2) throw tavlo_core::RuntimeError("disk full");
  };
  auto cap = make();
  auto e = catch_as<tavlo_core::RuntimeError>([&] { run(cap->create(five_chunks(), {.batch_size = 2})); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(), "disk full");
  EXPECT_EQ(hook_batches(*rec), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}}));
  auto span = only_span();
  EXPECT_EQ(error_event_type(span), "RuntimeError");
  EXPECT_EQ(int_attr(span, SpanAttributes::BATCH_SIZE), 2);  // resolved before the failure
}

// Batches are encrypted one at a time right before their hook call, as the interleaved log shows.
// The hook gets ciphertext, while the caller's vector keeps its plaintext. retrieve decrypts
// results and keeps their score.
TEST_F(FulltextCapabilityTest, EncryptionHappensPerBatchBeforeTheHookAndRetrieveDecrypts) {
  auto enc = std::make_shared<EncryptionCapability>(std::make_shared<FakeEncryptor>(rec->log),
                                                    std::set<std::string>{"content"});
  auto cap = make({.encryption = enc});
  std::vector<Chunk> input{chunk("a", "x"), chunk("b", "y")};
  run(cap->create(input, {.batch_size = 1}));
  EXPECT_EQ(rec->log->events(),
            (std::vector<std::string>{"encrypt:x", "hook:do_create", "encrypt:y", "hook:do_create"}));
  EXPECT_EQ(rec->calls()[0].chunks[0].content, "enc(x)");
  EXPECT_EQ(input[0].content, "x");  // the caller's chunks keep their plaintext

  rec->retrieve_result = {Chunk{.id = "a", .content = "enc(x)", .metadata = {}, .score = 0.5}};
  auto found = run(cap->retrieve());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].content, "x");
  EXPECT_EQ(found[0].score, 0.5);
}

// With no arguments the hook gets nullopt filters and options. With arguments, filters, options
// and kwargs arrive as given, and the span records the limit, the filter presence and the result
// count, including 0.
TEST_F(FulltextCapabilityTest, RetrieveValidatesThenHandsFiltersAndOptionsUnchanged) {
  auto cap = make();
  rec->retrieve_result = {chunk("a", "1"), chunk("b", "2")};
  // No arguments: nothing validated, the hook gets none.
  EXPECT_EQ(run(cap->retrieve()).size(), 2u);
  auto first = rec->calls().at(0);
  EXPECT_FALSE(first.filters.has_value());
  EXPECT_FALSE(first.options.has_value());
  auto span = spans().at(0);
  EXPECT_EQ(span.name, "tavlo.datastore.fulltext.retrieve");
  EXPECT_EQ(int_attr(span, SpanAttributes::RESULT_COUNT), 2);

  F::QueryOptions options({.limit = 3});
  run(cap->retrieve({.filters = F::eq("k", 1), .options = options, .kwargs = {{"index", "x"}}}));
  auto second = rec->calls().at(1);
  ASSERT_TRUE(second.filters);
  EXPECT_TRUE(std::holds_alternative<F::FilterClause>(*second.filters));
  EXPECT_EQ(second.options, options);
  EXPECT_EQ(second.kwargs, (boost::json::object{{"index", "x"}}));
  EXPECT_EQ(int_attr(spans().at(1), SpanAttributes::OPTIONS_LIMIT), 3);
  EXPECT_EQ(bool_attr(spans().at(1), SpanAttributes::FILTER_PRESENT), true);

  rec->retrieve_result.clear();
  provider->clear();
  EXPECT_TRUE(run(cap->retrieve()).empty());
  EXPECT_EQ(int_attr(only_span(), SpanAttributes::RESULT_COUNT), 0);
}

// The declared support allows only EQ and no query options. A fuzzy clause nested inside and_ is
// still found, and a limit on retrieve_fuzzy is refused too. Each refusal lands in its own
// operation's span before any hook call.
TEST_F(FulltextCapabilityTest, UndeclaredOperatorsAndOptionsAreRefusedBeforeTheHook) {
  auto cap = make();
  cap->features = F::QueryFeatureSupport({.filter_operators = {F::FilterOperator::EQ}, .query_options = {}});
  struct Case {
    std::function<void()> call;
    std::string prefix;
    std::string span_name;
  };
  const Case cases[] = {
      {[&] { (void)run(cap->retrieve({.filters = F::and_(F::eq("a", 1), F::fuzzy("b", "x"))})); },
       "Unsupported filter operator 'fuzzy' for retrieve.", "tavlo.datastore.fulltext.retrieve"},
      {[&] { (void)run(cap->retrieve_fuzzy("q", {.options = F::QueryOptions({.limit = 1})})); },
       "Unsupported query option 'limit' for retrieve_fuzzy.", "tavlo.datastore.fulltext.retrieve_fuzzy"},
  };
  for (const auto& c : cases) {
    provider->clear();
    auto e = catch_as<DatastoreValueError>(c.call);
    ASSERT_TRUE(e);
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(std::string(e->what()).rfind(c.prefix, 0), 0u) << e->what();
    auto span = only_span();
    EXPECT_EQ(span.name, c.span_name);
    EXPECT_EQ(error_event_type(span), "DatastoreValueError");
  }
  EXPECT_TRUE(rec->calls().empty());
}

// retrieve_fuzzy defaults max_distance to 2; an empty query and a negative distance reach the hook
// unchecked.
TEST_F(FulltextCapabilityTest, RetrieveFuzzyPassesQueryAndDistanceUnchecked) {
  auto cap = make();
  run(cap->retrieve_fuzzy("hello"));
  run(cap->retrieve_fuzzy("", {.max_distance = -1, .kwargs = {{"x", 1}}}));
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].query, "hello");
  EXPECT_EQ(calls[0].max_distance, 2);
  EXPECT_FALSE(calls[0].filters.has_value());
  EXPECT_EQ(calls[1].query, "");
  EXPECT_EQ(calls[1].max_distance, -1);
  EXPECT_EQ(calls[1].kwargs, (boost::json::object{{"x", 1}}));
  EXPECT_EQ(spans().at(0).name, "tavlo.datastore.fulltext.retrieve_fuzzy");
}

}  // namespace
}  // namespace tavlo_test
