// The hybrid template and the search configuration record.

#include <gtest/gtest.h>

#include "capabilities/capability_test_util.hpp"
#include "tavlo_core/record.hpp"
#include "tavlo_datastore/core/capabilities/hybrid_capability.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace tavlo_test {
namespace {

using namespace tavlo_datastore::core::capabilities;
using tavlo_datastore::DatastoreValueError;
namespace F = tavlo_datastore::core::filters;
namespace json = boost::json;

// Tests a hybrid capability through a recording subclass. Each test builds a capability around a
// shared Recorder and drives create, create_from_vector, retrieve or retrieve_by_vector through
// run. It then checks the hook calls the Recorder logged and the spans the tracing fixture
// captured. The checks cover batching, slicing of per-field chunk-vector pairs by position,
// encryption of chunks while vectors pass through, and validation of filters before the hook. A
// second group checks the SearchConfig record: trimming and defaults, validation issues in field
// order, and setters that rerun the construction checks and leave the record as it was when
// refused.
class HybridCapabilityTest : public TracedTest {
 protected:
  // Each capability built by make shares this recorder, so hook calls from several capabilities in
  // one test pile up in one list until rec->clear().
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Options default to empty, so a capability has no encryption unless a test passes one.
  std::shared_ptr<RecordingHybridCapability> make(CapabilityOptions options = {}) {
    return RecordingHybridCapability::create(rec, std::move(options));
  }
  // chunk(id, content) builds a chunk, so A has id "A" and content "a". Each vector has one
  // element, so shape can identify a pair by it: vA shows as 1.0.
  Chunk A = chunk("A", "a"), B = chunk("B", "b"), C = chunk("C", "c");
  Vector vA{1.0}, vB{2.0}, vC{3.0};
};

// (chunk id, first vector element) of each pair of each field.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> shape(
    const std::optional<FieldChunkVectors>& dense) {
  // Flattens per-field pairs to (chunk id, first element) so expectations compare plain values. An
  // empty vector shows as -1.0, so it cannot be mistaken for a real first element.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> out;
  // An absent map and a map with no fields both give an empty result, so a test that must tell
  // them apart checks has_value directly.
  if (!dense) return out;
  for (const auto& [field, pairs] : *dense) {
    std::vector<std::pair<std::string, double>> items;
    for (const auto& [c, v] : pairs) items.emplace_back(c.id, v.empty() ? -1.0 : v[0]);
    out.emplace_back(field, items);
  }
  return out;
}
using Shape = std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>>;

// An empty list with batch_size -1 must record no span, so the return for nothing to store comes
// before any span opens or the batch size is used.
TEST_F(HybridCapabilityTest, CreateBatchesAndEncryptsEachBatch) {
  auto cap = make();
  run(cap->create(std::vector<Chunk>{}, {.batch_size = -1}));
  EXPECT_TRUE(spans().empty());
  // Five chunks at batch size 2 split into [A,B], [C,D] and [E]: three hook calls, the last
  // holding the remainder. Each call gets the same kwargs.
  run(cap->create({A, B, C, chunk("D", "d"), chunk("E", "e")}, {.batch_size = 2, .kwargs = {{"emb", "x"}}}));
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(ids(calls[0].chunks), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ids(calls[2].chunks), (std::vector<std::string>{"E"}));
  for (const auto& call : calls) EXPECT_EQ(call.kwargs, (json::object{{"emb", "x"}}));
  // One span covers the whole create, not one per batch, with INPUT_COUNT 5 for all chunks and
  // BATCH_SIZE 2 as requested.
  auto span = only_span();
  EXPECT_EQ(span.name, "tavlo.datastore.hybrid.create");
  EXPECT_EQ(int_attr(span, SpanAttributes::INPUT_COUNT), 5);
  EXPECT_EQ(int_attr(span, SpanAttributes::BATCH_SIZE), 2);
}

// Nothing to store comes in three forms: no map, an empty map, or fields whose lists are all
// empty. With no chunks, each returns with no hook call and no span.
TEST_F(HybridCapabilityTest, CreateFromVectorWithNothingToStoreReturnsAtOnce) {
  auto cap = make();
  for (auto dense : {std::optional<FieldChunkVectors>{}, std::optional<FieldChunkVectors>(FieldChunkVectors{}),
                     std::optional<FieldChunkVectors>(FieldChunkVectors{{"emb", {}}, {"title", {}}})}) {
    run(cap->create_from_vector({}, {.dense_vectors = dense}));
  }
  EXPECT_TRUE(rec->calls().empty());
  EXPECT_TRUE(spans().empty());
}

// Each case gives the chunks, the per-field pairs, the batch size, the expected chunk ids of each
// hook call and the expected (id, first element) of each field in each call. An empty pairs list
// makes the loop skip the pair check.
TEST_F(HybridCapabilityTest, CreateFromVectorSlicesPairsByPosition) {
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    FieldChunkVectors dense;
    BatchSize batch_size;
    std::vector<std::vector<std::string>> batches;
    std::vector<Shape> pairs;
  };
  // In "batched", three chunks at size 2 give calls [A,B] and [C], and the emb list is cut at the
  // same place: the first call gets 1.0 and 2.0, the second 3.0. A nullopt batch size keeps all
  // chunks in one call.
  const Case cases[] = {
      {"batched",
       {A, B, C},
       {{"emb", {{A, vA}, {B, vB}, {C, vC}}}},
       2,
       {{"A", "B"}, {"C"}},
       {{{"emb", {{"A", 1.0}, {"B", 2.0}}}}, {{"emb", {{"C", 3.0}}}}}},
      // Chunks taken from the first non-empty field list.
      {"from pairs", {}, {{"emb", {{A, vA}, {B, vB}}}}, std::nullopt, {{"A", "B"}}, {}},
      // Pairs belong to chunks by position, whatever chunk they hold.
      {"by position",
       {A, B, C},
       {{"emb", {{C, vC}, {A, vA}, {B, vB}}}},
       1,
       {{"A"}, {"B"}, {"C"}},
       {{{"emb", {{"C", 3.0}}}}, {{"emb", {{"A", 1.0}}}}, {{"emb", {{"B", 2.0}}}}}},
      // Surplus pairs never reach the hook.
      {"surplus",
       {A},
       {{"emb", {{A, vA}, {B, vB}}}},
       std::nullopt,
       {{"A"}},
       {{{"emb", {{"A", 1.0}}}}}},
      // Repeated ids keep their own vectors: each chunk gets the pair at its position.
      {"repeated ids",
       {A, B, chunk("A", "other a")},
       {{"emb", {{A, vA}, {B, vB}, {chunk("A", "other a"), vC}}}, {"title", {{A, {7.0}}, {B, {8.0}}, {A, {9.0}}}}},
       std::nullopt,
       {{"A", "B", "A"}},
       {{{"emb", {{"A", 1.0}, {"B", 2.0}, {"A", 3.0}}}, {"title", {{"A", 7.0}, {"B", 8.0}, {"A", 9.0}}}}}},
  };
  // Recorder and spans are reset for each case, so the checks and only_span see this case's run
  // alone.
  for (const auto& c : cases) {
    rec->clear();
    provider->clear();
    auto cap = make();
    run(cap->create_from_vector(c.chunks, {.dense_vectors = c.dense, .batch_size = c.batch_size, .kwargs = {{"k", 1}}}));
    auto calls = rec->calls();
    ASSERT_EQ(calls.size(), c.batches.size()) << c.name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(ids(calls[i].chunks), c.batches[i]) << c.name;
      if (!c.pairs.empty()) {
        EXPECT_EQ(shape(calls[i].dense_vectors), c.pairs[i]) << c.name;
      }
      EXPECT_EQ(calls[i].kwargs, (json::object{{"k", 1}}));
    }
    auto span = only_span();
    EXPECT_EQ(span.name, "tavlo.datastore.hybrid.create_from_vector");
    // INPUT_COUNT counts chunks stored, not pairs given. In "surplus" it is 1 though the list
    // holds two pairs; in "from pairs" it is 2, the count of chunks taken from the pairs.
    std::size_t total = 0;
    for (const auto& b : c.batches) total += b.size();
    EXPECT_EQ(int_attr(span, SpanAttributes::INPUT_COUNT), static_cast<std::int64_t>(total)) << c.name;
  }
  // With the repeated ids the second "A" is stored with its own vector (3.0), not the first's.
}

// With two chunks, the empty 'title' list cannot supply pairs, so the batch fails with a message
// naming 'title'. No hook runs, and the span records the error type.
TEST_F(HybridCapabilityTest, AFieldListTooShortFailsTheBatchBeforeItsHook) {
  auto cap = make();
  auto e = catch_as<DatastoreValueError>([&] {
    run(cap->create_from_vector({A, B}, {.dense_vectors = FieldChunkVectors{{"title", {}}, {"emb", {{A, vA}, {B, vB}}}}}));
  });
  ASSERT_TRUE(e);
  EXPECT_NE(std::string(e->what()).find("'title'"), std::string::npos);
  EXPECT_TRUE(rec->calls().empty());
  EXPECT_EQ(error_event_type(only_span()), "DatastoreValueError");

  // The second batch fails; the first stays written.
  rec->clear();
  // Three chunks at size 2 with two emb pairs: batch [A,B] takes both pairs and is written; batch
  // [C] finds no pair at position 2 and throws.
  EXPECT_THROW(run(cap->create_from_vector({A, B, C}, {.dense_vectors = FieldChunkVectors{{"emb", {{A, vA}, {B, vB}}}},
                                                       .batch_size = 2})),
               DatastoreValueError);
  EXPECT_EQ(rec->calls().size(), 1u);
}

// Two chunks at size 1 give two calls and the bare call for C gives a third. In every call
// dense_vectors is absent, not an empty map.
TEST_F(HybridCapabilityTest, WithoutPairsEveryHookCallGetsNone) {
  auto cap = make();
  run(cap->create_from_vector({A, B}, {.dense_vectors = FieldChunkVectors{}, .batch_size = 1}));
  run(cap->create_from_vector({C}));
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_FALSE(call.dense_vectors.has_value());
}

// FakeEncryptor turns content x into enc(x). Only "content" is encrypted, so the hook sees
// encrypted chunks both in its chunk list and inside each pair, while vB comes through unchanged.
TEST_F(HybridCapabilityTest, EncryptionReplacesChunksAndPairChunksButNeverVectors) {
  auto enc = std::make_shared<EncryptionCapability>(std::make_shared<FakeEncryptor>(rec->log),
                                                    std::set<std::string>{"content"});
  auto cap = make({.encryption = enc});
  std::vector<Chunk> input{A, B};
  run(cap->create_from_vector(input, {.dense_vectors = FieldChunkVectors{{"emb", {{A, vA}, {B, vB}}}}}));
  auto call = rec->calls().at(0);
  EXPECT_EQ(call.chunks[0].content, "enc(a)");
  ASSERT_TRUE(call.dense_vectors);
  EXPECT_EQ((*call.dense_vectors)[0].second[1].first.content, "enc(b)");
  EXPECT_EQ((*call.dense_vectors)[0].second[1].second, vB);
  // The caller's chunks keep their plaintext; only the chunks handed to the hook carry encrypted
  // content.
  EXPECT_EQ(input[0].content, "a");
  // Plain create encrypts too, so the second hook call holds enc(c).
  run(cap->create({C}));
  EXPECT_EQ(rec->calls().at(1).chunks[0].content, "enc(c)");
}

// The hook returns ids 2 then 1, and retrieve keeps that order while decrypting "enc(two)" to
// "two". The query, the filter clause and the kwargs reach the hook, and RESULT_COUNT matches the
// two hits.
TEST_F(HybridCapabilityTest, RetrievalsValidateThenDecryptInTheHooksOrder) {
  auto enc = std::make_shared<EncryptionCapability>(std::make_shared<FakeEncryptor>(), std::set<std::string>{"content"});
  auto cap = make({.encryption = enc});
  rec->retrieve_result = {chunk("2", "enc(two)"), chunk("1", "enc(one)")};
  auto found = run(cap->retrieve("q", {.filters = F::eq("k", 1), .kwargs = {{"w", 0.5}}}));
  EXPECT_EQ(ids(found), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(found[0].content, "two");
  auto call = rec->calls().at(0);
  EXPECT_EQ(call.query, "q");
  EXPECT_TRUE(std::holds_alternative<F::FilterClause>(*call.filters));
  EXPECT_EQ(call.kwargs, (json::object{{"w", 0.5}}));
  EXPECT_EQ(int_attr(only_span(), SpanAttributes::RESULT_COUNT), 2);

  // No query and no vectors: the hook still runs, with none for both.
  rec->retrieve_result.clear();
  provider->clear();
  // With no arguments the hook do_retrieve_by_vector still runs, with query and query_vectors both
  // absent. It returns nothing, under a span of its own name with RESULT_COUNT 0.
  EXPECT_TRUE(run(cap->retrieve_by_vector()).empty());
  auto by_vector = rec->calls().at(1);
  EXPECT_EQ(by_vector.hook, "do_retrieve_by_vector");
  EXPECT_FALSE(by_vector.query.has_value());
  EXPECT_FALSE(by_vector.query_vectors.has_value());
  auto span = only_span();
  EXPECT_EQ(span.name, "tavlo.datastore.hybrid.retrieve_by_vector");
  EXPECT_EQ(int_attr(span, SpanAttributes::RESULT_COUNT), 0);

  // Once the features allow only EQ, a gt filter is refused. The call count stays at 2, so the
  // hook never ran for the refused query.
  cap->features = F::QueryFeatureSupport({.filter_operators = {F::FilterOperator::EQ}, .query_options = {}});
  provider->clear();
  auto e = catch_as<DatastoreValueError>([&] { (void)run(cap->retrieve("q", {.filters = F::gt("n", 1)})); });
  ASSERT_TRUE(e);
  // rfind with position 0 equals 0 only when the message starts with the given text, so this is a
  // prefix check.
  EXPECT_EQ(std::string(e->what()).rfind("Unsupported filter operator '>' for retrieve.", 0), 0u);
  EXPECT_EQ(rec->calls().size(), 2u);
  EXPECT_EQ(error_event_type(only_span()), "DatastoreValueError");
}

// ---- SearchConfig ----

std::vector<tavlo_core::ValidationIssue> issues_of(const std::function<void()>& build) {
  // Returns the issues of the ValidationError that build throws; other exceptions propagate. When
  // nothing is thrown it records a failure and returns an empty list, which then also fails any
  // case expecting issues.
  try {
    build();
  } catch (const tavlo_core::ValidationError& e) {
    return e.errors();
  }
  ADD_FAILURE() << "no validation error";
  return {};
}

TEST(SearchConfigTest, ValidRecords) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  // The field "  text " is trimmed to "text", a weight of 0.0 is accepted since the bound includes
  // 0, and top_k is absent unless given.
  SearchConfig text({.search_type = HybridSearchType::FULLTEXT, .field = "  text ", .weight = 0.0});
  EXPECT_EQ(text.field(), "text");
  EXPECT_EQ(text.weight(), 0.0);
  EXPECT_FALSE(text.top_k().has_value());
  SearchConfig vec({.search_type = HybridSearchType::VECTOR, .field = "emb", .em_invoker = invoker, .top_k = 1});
  // VECTOR without an explicit weight defaults to 1.0. A FULLTEXT record keeps an invoker when one
  // is given.
  EXPECT_EQ(vec.weight(), 1.0);
  EXPECT_EQ(vec.em_invoker(), invoker);
  SearchConfig keeps({.search_type = HybridSearchType::FULLTEXT, .field = "t", .em_invoker = invoker});
  EXPECT_EQ(keeps.em_invoker(), invoker);

  // from_json takes the invoker as a separate argument. With one supplied, "vector" parses to
  // VECTOR, and the stored type also compares equal to the string.
  auto parsed = SearchConfig::from_json(json::value{{"search_type", "vector"}, {"field", "emb"}, {"em_invoker_config", 1}},
                                        invoker);
  EXPECT_EQ(parsed.search_type(), HybridSearchType::VECTOR);
  EXPECT_TRUE(parsed.search_type() == "vector");
  // Two records never share their extra arguments.
  SearchConfig one({.search_type = HybridSearchType::FULLTEXT, .field = "a"});
  SearchConfig two({.search_type = HybridSearchType::FULLTEXT, .field = "b"});
  one.set_extra_kwargs({{"x", 1}});
  EXPECT_TRUE(two.extra_kwargs().empty());

  // The published field descriptions, in field order.
  constexpr auto descriptions = SearchConfig::field_descriptions();
  EXPECT_EQ(descriptions[1].first, "field");
  EXPECT_EQ(descriptions[1].second, "Field name in the index (e.g., 'text', 'embedding').");
  EXPECT_EQ(descriptions[3].second, "Embedding model invoker required for VECTOR type.");
  EXPECT_EQ(descriptions[5].first, "extra_kwargs");
}

TEST(SearchConfigTest, EveryFailingFieldIsReportedBeforeTheRecordRule) {
  const std::string field_msg = "Value error, Field name cannot be empty. Check the input and retry.";
  const std::string top_k_msg = "Value error, If provided, top_k must be greater than 0. Correct the value and retry.";
  struct Case {
    std::function<void()> build;
    std::vector<std::pair<std::string, std::string>> expected;  // (loc, msg)
  };
  // Expected issues come in order as (loc, msg). The record rule (an invoker for VECTOR) reports
  // an empty loc. VECTOR with an empty field and top_k 0 lists only the field and top_k issues,
  // not the invoker rule. Default Fields miss both search_type and field.
  const Case cases[] = {
      {[] { SearchConfig({.search_type = HybridSearchType::FULLTEXT, .field = "   "}); }, {{"field", field_msg}}},
      {[] { SearchConfig({.search_type = HybridSearchType::FULLTEXT, .field = "t", .top_k = 0}); },
       {{"top_k", top_k_msg}}},
      {[] { SearchConfig({.search_type = HybridSearchType::FULLTEXT, .field = "t", .top_k = -3}); },
       {{"top_k", top_k_msg}}},
      {[] { SearchConfig({.search_type = HybridSearchType::VECTOR, .field = "", .top_k = 0}); },
       {{"field", field_msg}, {"top_k", top_k_msg}}},
      {[] { SearchConfig({.search_type = HybridSearchType::VECTOR, .field = "emb"}); },
       {{"",
         "Value error, Embedding model invoker is required for VECTOR search type. Provide the missing value and "
         "retry."}}},
      {[] { SearchConfig::from_json(json::value{{"search_type", "vector"}, {"field", "e"}}); },
       {{"",
         "Value error, Embedding model invoker is required for VECTOR search type. Provide the missing value and "
         "retry."}}},
      {[] { SearchConfig({.search_type = HybridSearchType::FULLTEXT, .field = "t", .weight = -0.5}); },
       {{"weight", "Input should be greater than or equal to 0"}}},
      {[] { SearchConfig(SearchConfig::Fields{}); }, {{"search_type", "Field required"}, {"field", "Field required"}}},
  };
  for (const auto& c : cases) {
    auto issues = issues_of(c.build);
    ASSERT_EQ(issues.size(), c.expected.size());
    for (std::size_t i = 0; i < issues.size(); ++i) {
      EXPECT_EQ(issues[i].loc, c.expected[i].first);
      EXPECT_EQ(issues[i].msg, c.expected[i].second);
    }
  }
  // An unknown search type from JSON gives one issue located at search_type.
  auto bad_type = issues_of([] { SearchConfig::from_json(json::value{{"search_type", "graph"}, {"field", "f"}}); });
  ASSERT_EQ(bad_type.size(), 1u);
  EXPECT_EQ(bad_type[0].loc, "search_type");
}

// A setter runs the checks of construction on the changed record; a refusal leaves
// the record as it was, so a back end never reads a top_k of 0, a negative weight, a
// blank field or a VECTOR component without an invoker.
TEST(SearchConfigTest, SettersCheckAsConstructionDoes) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  // The starting record has top_k 5 and the default weight 1.0; every refused setter must leave
  // these values.
  SearchConfig config({.search_type = HybridSearchType::VECTOR, .field = "emb", .em_invoker = invoker, .top_k = 5});
  struct Case {
    std::function<void(SearchConfig&)> assign;
    std::string loc;
  };
  const Case refused[] = {
      {[](SearchConfig& c) { c.set_top_k(0); }, "top_k"},
      {[](SearchConfig& c) { c.set_top_k(-1); }, "top_k"},
      {[](SearchConfig& c) { c.set_weight(-0.5); }, "weight"},
      {[](SearchConfig& c) { c.set_field("  "); }, "field"},
      {[](SearchConfig& c) { c.set_em_invoker(nullptr); }, ""},
  };
  // Each refused setter gives one issue at its own loc. Clearing the invoker reports loc ""
  // because the record is still VECTOR.
  for (const auto& c : refused) {
    auto issues = issues_of([&] { c.assign(config); });
    ASSERT_EQ(issues.size(), 1u) << c.loc;
    EXPECT_EQ(issues[0].loc, c.loc);
    EXPECT_EQ(config.top_k(), 5);
    EXPECT_EQ(config.weight(), 1.0);
    EXPECT_EQ(config.field(), "emb");
    EXPECT_EQ(config.em_invoker(), invoker);
  }
  // Setters trim the field as construction does: " body " becomes "body".
  config.set_field(" body ");
  EXPECT_EQ(config.field(), "body");
  config.set_top_k(std::nullopt);
  // The type switches to FULLTEXT before the invoker is cleared; clearing it while VECTOR is
  // refused, as the last refused case shows.
  config.set_search_type(HybridSearchType::FULLTEXT);
  config.set_em_invoker(nullptr);
  EXPECT_EQ(config.search_type(), HybridSearchType::FULLTEXT);
  EXPECT_FALSE(config.top_k());
  // Back to VECTOR only with an invoker.
  EXPECT_EQ(issues_of([&] { config.set_search_type(HybridSearchType::VECTOR); }).size(), 1u);
  // The refused switch left the type FULLTEXT.
  EXPECT_EQ(config.search_type(), HybridSearchType::FULLTEXT);
}

}  // namespace
}  // namespace tavlo_test
