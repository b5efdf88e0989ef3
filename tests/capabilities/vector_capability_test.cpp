// The vector template: embedding at create, the shape checks of the invoker's answer,
// the retried query embedding, and the refreshed vector of an update.

#include <gtest/gtest.h>

#include "capabilities/capability_test_util.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace tavlo_test {
namespace {

using namespace tavlo_datastore::core::capabilities;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::EmbeddingInvocationError;
namespace F = tavlo_datastore::core::filters;
namespace json = boost::json;

// Tests a vector capability through a recording subclass wired to a fake embedding invoker that
// writes to the recorder's event log, so tests can check the order of embedding, encryption and
// hook calls. create embeds each batch with one invoker call and stores chunk-vector pairs through
// do_create_from_vector. retrieve embeds the query, retrying connection and timeout errors, then
// searches through do_retrieve_by_vector; update adds a vector for new content. A static
// normalizer checks the shape of the invoker's answer. Other tests cover feature checks before any
// embedding, cancellation, and a capability with no invoker.
class VectorCapabilityTest : public TracedTest {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // The invoker writes to rec->log, so one event list interleaves invoke, encrypt and hook
  // entries.
  std::shared_ptr<FakeEMInvoker> invoker = std::make_shared<FakeEMInvoker>(rec->log);
  std::shared_ptr<RecordingVectorCapability> make(CapabilityOptions options = {}) {
    return RecordingVectorCapability::create(invoker, rec, std::move(options));
  }
  // Encrypts only the "content" field and logs into the same shared log.
  std::shared_ptr<EncryptionCapability> content_encryption() {
    return std::make_shared<EncryptionCapability>(std::make_shared<FakeEncryptor>(rec->log),
                                                  std::set<std::string>{"content"});
  }
};

// Five chunks at batch size 2 give three invoker calls, each with the contents of one batch. Each
// hook call gets pairs in input order, with each vector equal to FakeEMInvoker::embed of its
// content. i counts across calls and must reach 5.
TEST_F(VectorCapabilityTest, CreateEmbedsEachBatchWithOneCallAndPairsInOrder) {
  auto cap = make();
  std::vector<Chunk> input{chunk("a", "one"), chunk("b", "two"), chunk("c", "three"), chunk("d", "four"),
                           chunk("e", "five")};
  run(cap->create(input, {.batch_size = 2, .kwargs = {{"k", 1}}}));
  EXPECT_EQ(invoker->calls(),
            (std::vector<std::vector<std::string>>{{"one", "two"}, {"three", "four"}, {"five"}}));
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 3u);
  std::size_t i = 0;
  for (const auto& call : calls) {
    EXPECT_EQ(call.hook, "do_create_from_vector");
    EXPECT_EQ(call.kwargs, (json::object{{"k", 1}}));
    for (const auto& [c, v] : call.chunk_vectors) {
      EXPECT_EQ(c, input[i]);
      EXPECT_EQ(v, FakeEMInvoker::embed(input[i].content));
      ++i;
    }
  }
  EXPECT_EQ(i, 5u);
  auto span = only_span();
  EXPECT_EQ(span.name, "tavlo.datastore.vector.create");
  EXPECT_EQ(int_attr(span, SpanAttributes::BATCH_SIZE), 2);
  EXPECT_EQ(int_attr(span, SpanAttributes::INPUT_COUNT), 5);

  // Nothing to store: no span, no invoker call, no hook call.
  provider->clear();
  run(cap->create(std::vector<Chunk>{}));
  run(cap->create_from_vector({}));
  EXPECT_TRUE(spans().empty());
  EXPECT_EQ(invoker->call_count(), 3u);
}

TEST_F(VectorCapabilityTest, ASingleChunkAcceptsAFlatOrANestedAnswer) {
  auto cap = make();
  // For one chunk, a flat answer [0.5, 1, true] and a nested [[0.5, 1, true]] both work. Integers
  // and booleans become doubles, so true becomes 1.0.
  for (auto answer : {json::value{0.5, 1, true}, json::value{json::array{0.5, 1, true}}}) {
    rec->clear();
    invoker->raw_answer = answer;
    run(cap->create(chunk("a", "x")));
    auto calls = rec->calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].chunk_vectors.size(), 1u);
    EXPECT_EQ(calls[0].chunk_vectors[0].second, (Vector{0.5, 1.0, 1.0}));
  }
}

TEST_F(VectorCapabilityTest, InvokerAnswersOfTheWrongShapeAreRefused) {
  struct Case {
    json::value answer;
    std::size_t count;
    std::string message;
  };
  const std::string hint =
      " Ensure the embedder returns either a single vector [0.1, 0.2, ...] or a single-element list [[0.1, 0.2, "
      "...]].";
  // Each case gives the raw answer, the chunk count and the exact message. For one chunk a flat
  // numeric list is accepted. For three chunks a flat list of three numbers is refused, since a
  // batch needs one vector per chunk. Non-list answers are refused by their type.
  const Case cases[] = {
      {json::array{}, 1, "Expected 1 vector for a single chunk, but got empty list." + hint},
      {json::value{{1.0}, {2.0}}, 1, "Expected 1 vector for a single chunk, but got 2 vectors." + hint},
      // One vector that is not numeric: what is wrong with it, not a count of one.
      {json::value{json::array{}}, 1,
       "Expected 1 vector for a single chunk, but got an empty vector. Ensure the embedder returns a non-empty "
       "numeric vector [0.1, 0.2, ...]."},
      {json::value{json::array{1.0, "x"}}, 1,
       "Expected 1 vector for a single chunk, but its element 1 is of type str, not a number. Ensure the embedder "
       "returns a numeric vector [0.1, 0.2, ...]."},
      {json::value{json::array{}, json::array{}}, 1, "Expected 1 vector for a single chunk, but got 2 vectors." + hint},
      {json::value{"a", "b"}, 1,
       "Expected a numeric vector [0.1, 0.2, ...] or list of vectors for 1 chunk, but got invalid structure: str. "
       "Pass a value of the supported type and retry."},
      {json::value{1.0, 2.0, 3.0}, 3,
       "Expected 3 vectors, got one numeric vector. Ensure batched embeddings return one vector per chunk."},
      {json::value{{1.0}, {2.0}}, 3, "Expected 3 vectors, got 2. Correct the value and retry."},
      {json::array{}, 3, "Expected 3 vectors, got 0. Correct the value and retry."},
      {json::value{{1.0}, json::array{}, {3.0}}, 3,
       "Expected 3 numeric vectors, got invalid vector element list. Ensure batched embeddings return one numeric "
       "vector per chunk. Correct the value and retry."},
      {json::value{{1.0}, {2.0}, {3.0}, {{"k", 1}}}, 3,
       "Expected 3 numeric vectors, got invalid vector element dict. Ensure batched embeddings return one numeric "
       "vector per chunk. Correct the value and retry."},
      {json::object{{"a", 1}}, 1, "Expected list of 1 vectors. Pass a value of the supported type and retry."},
      {json::value("x"), 2, "Expected list of 2 vectors. Pass a value of the supported type and retry."},
  };
  for (const auto& c : cases) {
    auto e = catch_as<DatastoreValueError>([&] { BaseVectorCapability::normalize_invoker_vectors(c.answer, c.count); });
    ASSERT_TRUE(e) << json::serialize(c.answer);
    EXPECT_EQ(std::string(e->what()), c.message);
  }
  // A count of 0 gives an empty result even for a non-list answer.
  EXPECT_TRUE(BaseVectorCapability::normalize_invoker_vectors(json::value("bad"), 0).empty());
  // Booleans count as numeric elements; a string element does not.
  EXPECT_TRUE(BaseVectorCapability::is_numeric_vector(json::value{true, false}));
  EXPECT_FALSE(BaseVectorCapability::is_numeric_vector(json::value{1, "2"}));

  // Through create: the batch is not stored.
  auto cap = make();
  // Inside create, a flat three-number answer for three chunks is refused. The batch never reaches
  // the hook, and the span records the error.
  invoker->raw_answer = json::value{1.0, 2.0, 3.0};
  EXPECT_THROW(run(cap->create({chunk("a", "1"), chunk("b", "2"), chunk("c", "3")})), DatastoreValueError);
  EXPECT_TRUE(rec->calls().empty());
  EXPECT_EQ(error_event_type(only_span()), "DatastoreValueError");
  // An embedder that answers one empty vector for one chunk.
  invoker->raw_answer = json::value{json::array{}};
  auto empty = catch_as<DatastoreValueError>([&] { run(cap->create(chunk("a", "1"))); });
  ASSERT_TRUE(empty);
  EXPECT_NE(std::string(empty->what()).find("but got an empty vector."), std::string::npos) << empty->what();
  EXPECT_TRUE(rec->calls().empty());
}

// The invoker sees plaintext x and y in one call. The hook gets enc(x) paired with embed("x"), and
// the caller's input keeps its plaintext.
TEST_F(VectorCapabilityTest, WithEncryptionVectorsComeFromPlaintextAndChunksAreEncrypted) {
  auto cap = make({.encryption = content_encryption()});
  std::vector<Chunk> input{chunk("a", "x"), chunk("b", "y")};
  run(cap->create(input));
  EXPECT_EQ(invoker->calls(), (std::vector<std::vector<std::string>>{{"x", "y"}}));
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].chunk_vectors[0].first.content, "enc(x)");
  EXPECT_EQ(calls[0].chunk_vectors[0].second, FakeEMInvoker::embed("x"));
  EXPECT_EQ(calls[0].chunk_vectors[1].second, FakeEMInvoker::embed("y"));
  EXPECT_EQ(input[0].content, "x");
  // Embed, then encrypt, then store.
  EXPECT_EQ(rec->log->events(),
            (std::vector<std::string>{"invoke:x|y", "encrypt:x", "encrypt:y", "hook:do_create_from_vector"}));

  // create_from_vector replaces only the chunks; the vectors stay the caller's.
  rec->clear();
  run(cap->create_from_vector({{chunk("c", "z"), Vector{9.0}}}));
  ASSERT_EQ(rec->calls().size(), 1u);
  EXPECT_EQ(rec->calls()[0].chunk_vectors[0].first.content, "enc(z)");
  EXPECT_EQ(rec->calls()[0].chunk_vectors[0].second, Vector{9.0});
  // The invoker count stays 1: create_from_vector never embeds.
  EXPECT_EQ(invoker->call_count(), 1u);
  EXPECT_EQ(spans().back().name, "tavlo.datastore.vector.create_from_vector");
}

TEST_F(VectorCapabilityTest, CreateFromVectorWithoutEncryptionPassesPairsUnchanged) {
  auto cap = make();
  // Vectors pass through as given, even the empty one at pairs[0]. Batch size 2 gives [pairs[0],
  // pairs[1]] and [pairs[2]].
  std::vector<ChunkVector> pairs{{chunk("a", "x"), Vector{}}, {chunk("b", "y"), Vector{1.0, 2.0}},
                                 {chunk("c", "z"), Vector{3.0}}};
  run(cap->create_from_vector(pairs, {.batch_size = 2}));
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].chunk_vectors, (std::vector<ChunkVector>{pairs[0], pairs[1]}));
  EXPECT_EQ(calls[1].chunk_vectors, (std::vector<ChunkVector>{pairs[2]}));
  EXPECT_EQ(invoker->call_count(), 0u);
  EXPECT_EQ(int_attr(only_span(), SpanAttributes::INPUT_COUNT), 3);
}

TEST_F(VectorCapabilityTest, RetrieveEmbedsTheQueryAndSearchesByVector) {
  auto cap = make({.encryption = content_encryption()});
  // The hit is decrypted from "enc(hit)" to "hit" and keeps its score of 0.9. The query text goes
  // through the invoker, and its vector is what do_retrieve_by_vector receives, together with the
  // filter and kwargs.
  rec->retrieve_result = {Chunk{.id = "a", .content = "enc(hit)", .metadata = {}, .score = 0.9}};
  auto found = run(cap->retrieve("query", {.filters = F::eq("k", 1), .kwargs = {{"ef", 64}}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].content, "hit");
  EXPECT_EQ(found[0].score, 0.9);
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].hook, "do_retrieve_by_vector");
  EXPECT_EQ(calls[0].vector, FakeEMInvoker::embed("query"));
  EXPECT_TRUE(std::holds_alternative<F::FilterClause>(*calls[0].filters));
  EXPECT_EQ(calls[0].kwargs, (json::object{{"ef", 64}}));
  auto span = only_span();
  EXPECT_EQ(span.name, "tavlo.datastore.vector.retrieve");
  EXPECT_EQ(int_attr(span, SpanAttributes::RESULT_COUNT), 1);

  // retrieve_by_vector: the caller's vector, never the invoker.
  provider->clear();
  run(cap->retrieve_by_vector(Vector{1.0, 2.0}));
  EXPECT_EQ(rec->calls().back().vector, (Vector{1.0, 2.0}));
  // The count stays 1 from the earlier retrieve.
  EXPECT_EQ(invoker->call_count(), 1u);
  EXPECT_EQ(only_span().name, "tavlo.datastore.vector.retrieve_by_vector");
}

TEST_F(VectorCapabilityTest, UndeclaredFeaturesAreRefusedBeforeEmbeddingOrSearching) {
  auto cap = make();
  // Only EQ is declared and no query options, so a != filter and a limit option are both refused
  // with a message prefix naming the operation.
  cap->features = F::QueryFeatureSupport({.filter_operators = {F::FilterOperator::EQ}, .query_options = {}});
  auto e = catch_as<DatastoreValueError>([&] { (void)run(cap->retrieve("q", {.filters = F::ne("a", 1)})); });
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->what()).rfind("Unsupported filter operator '!=' for retrieve.", 0), 0u);
  auto o = catch_as<DatastoreValueError>(
      [&] { (void)run(cap->retrieve_by_vector(Vector{1.0}, {.options = F::QueryOptions({.limit = 2, .offset = 1})})); });
  ASSERT_TRUE(o);
  EXPECT_EQ(std::string(o->what()).rfind("Unsupported query option 'limit' for retrieve_by_vector.", 0), 0u)
      << o->what();
  // Neither refused call reached the invoker or the hook, so the feature check comes before
  // embedding and before searching.
  EXPECT_EQ(invoker->call_count(), 0u);
  EXPECT_TRUE(rec->calls().empty());
}

TEST_F(VectorCapabilityTest, QueryEmbeddingIsRetriedAndWrapped) {
  auto cap = make();
  // One connection error, then success.
  invoker->failures.push_back(std::make_exception_ptr(tavlo_core::ConnectionError("reset")));
  run(cap->retrieve("q"));
  EXPECT_EQ(invoker->call_count(), 2u);
  EXPECT_EQ(rec->calls().size(), 1u);

  // A value error is not retried, but still wrapped with its cause.
  provider->clear();
  // The ValueError takes one invoker call, bringing the total to 3, and comes back wrapped.
  // debug_info names the wrapper class, the original error type and its message, and cause()
  // rethrows the original.
  invoker->failures.push_back(std::make_exception_ptr(tavlo_core::ValueError("bad input")));
  auto e = catch_as<EmbeddingInvocationError>([&] { (void)run(cap->retrieve("q")); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(),
               "Embedding invocation failed after retries. Check the embedding model availability and input, then "
               "retry.");
  EXPECT_EQ(e->debug_info().at("class_name"), "EmbeddingInvocationError");
  EXPECT_EQ(e->debug_info().at("error_type"), "ValueError");
  EXPECT_EQ(e->debug_info().at("original_message"), "bad input");
  EXPECT_THROW(std::rethrow_exception(e->cause()), tavlo_core::ValueError);
  EXPECT_EQ(invoker->call_count(), 3u);
  EXPECT_EQ(rec->calls().size(), 1u);  // the search never ran
  EXPECT_EQ(error_event_type(only_span()), "EmbeddingInvocationError");
}

TEST_F(VectorCapabilityTest, PersistentTimeoutsGiveUpAfterThreeRetries) {
  auto cap = make();
  // Every attempt times out: four invoker calls, then an EmbeddingInvocationError whose error_type
  // is TimeoutError, and no search.
  invoker->always_fail = std::make_exception_ptr(tavlo_core::TimeoutError("too slow"));
  auto e = catch_as<EmbeddingInvocationError>([&] { (void)run(cap->retrieve("q")); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->debug_info().at("error_type"), "TimeoutError");
  EXPECT_EQ(invoker->call_count(), 4u);  // the first attempt and three retries
  EXPECT_TRUE(rec->calls().empty());
}

TEST_F(VectorCapabilityTest, CancellingTheQueryEmbeddingIsNeverWrapped) {
  auto cap = make();
  // The invoker never answers. run_and_cancel cancels once the invoker has been called; the
  // cancellation comes out as is, not wrapped, and the span carries no error event.
  invoker->hang = true;
  auto error = run_and_cancel(
      [](std::shared_ptr<RecordingVectorCapability> c) -> tavlo_core::Task<void> { (void)co_await c->retrieve("q"); }(cap),
      [&] { return invoker->call_count() > 0; });
  EXPECT_TRUE(tavlo_core::is_cancellation(error));
  EXPECT_EQ(invoker->call_count(), 1u);
  auto span = only_span();
  EXPECT_EQ(error_event_type(span), std::nullopt);
}

TEST_F(VectorCapabilityTest, UpdateCarriesAVectorOfTheNewContent) {
  auto cap = make();
  json::object values{{"content", "new text"}};
  // The stored values gain "vector" equal to embed("new text") as a JSON array. The caller's
  // object stays without it.
  run(cap->update(values));
  auto calls = rec->calls();
  ASSERT_EQ(calls.size(), 1u);
  json::array expected;
  for (double x : FakeEMInvoker::embed("new text")) expected.emplace_back(x);
  EXPECT_EQ(calls[0].update_values, (json::object{{"content", "new text"}, {"vector", expected}}));
  EXPECT_FALSE(values.contains("vector"));
  EXPECT_EQ(only_span().name, "tavlo.datastore.vector.update");

  // No call when a vector is given or there is no usable content.
  const json::object no_embedding[] = {
      {{"content", "x"}, {"vector", {1.0}}}, {{"metadata", {{"a", 1}}}}, {{"content", nullptr}}, {{"content", ""}},
      {{"content", " \t\n"}}};
  for (const auto& v : no_embedding) {
    rec->clear();
    run(cap->update(v));
    EXPECT_EQ(rec->calls().at(0).update_values, v);
  }
  EXPECT_EQ(invoker->call_count(), 1u);
}

TEST_F(VectorCapabilityTest, UpdateWithEncryptedContentEmbedsThePlaintext) {
  auto cap = make({.encryption = content_encryption()});
  // The invoker embeds the plaintext "secret", while the stored content is enc(secret) next to the
  // fake's three-element vector.
  run(cap->update({{"content", "secret"}}));
  EXPECT_EQ(invoker->calls(), (std::vector<std::vector<std::string>>{{"secret"}}));
  auto values = rec->calls().at(0).update_values;
  EXPECT_EQ(values.at("content"), "enc(secret)");
  EXPECT_EQ(values.at("vector").as_array().size(), 3u);
  EXPECT_EQ(values.at("vector").as_array()[0].to_number<double>(), 6.0);

  // A null content changes nothing: no decryption, no embedding, no vector.
  rec->clear();
  rec->log->clear();
  run(cap->update({{"content", nullptr}}));
  // The log holds only the hook event: nothing was decrypted, embedded or encrypted.
  EXPECT_EQ(rec->log->events(), std::vector<std::string>{"hook:do_update"});
  EXPECT_EQ(rec->calls().at(0).update_values, (json::object{{"content", nullptr}}));
  EXPECT_EQ(invoker->call_count(), 1u);

  // Metadata-only encryption: the content is used as it is.
  auto meta = std::make_shared<EncryptionCapability>(std::make_shared<FakeEncryptor>(),
                                                     std::set<std::string>{"metadata.a"});
  auto plain = make({.encryption = meta});
  // When only metadata.a is encrypted, content is returned as given; with content encryption,
  // enc(x) is decrypted to x.
  EXPECT_EQ(plain->get_decrypted_content_for_embedding(json::value("enc(x)")), "enc(x)");
  EXPECT_EQ(cap->get_decrypted_content_for_embedding(json::value("enc(x)")), "x");
}

TEST_F(VectorCapabilityTest, WithoutAnInvokerOnlyEmbeddingFails) {
  const std::string message =
      "Embedding model invoker is required to embed texts, but none was given. Provide the missing value and retry.";
  // With no invoker, and with or without encryption, the calls with caller-supplied vectors and
  // the metadata-only update still run, giving three hook calls.
  for (bool encrypted : {false, true}) {
    rec->clear();
    CapabilityOptions options;
    if (encrypted) options.encryption = content_encryption();
    auto cap = RecordingVectorCapability::create(nullptr, rec, std::move(options));
    // Caller-supplied vectors need no invoker.
    run(cap->create_from_vector({{chunk("a", "x"), Vector{1.0}}}));
    (void)run(cap->retrieve_by_vector(Vector{1.0}));
    run(cap->update({{"metadata", {{"k", 1}}}}));
    EXPECT_EQ(rec->calls().size(), 3u);

    // Embedding fails with an error, never a crash; nothing reaches the back end.
    auto create = catch_as<DatastoreValueError>([&] { run(cap->create({chunk("b", "y")})); });
    ASSERT_TRUE(create);
    EXPECT_EQ(std::string(create->what()), message);
    // Embedding content for create or update throws DatastoreValueError with the fixed message,
    // and the count stays 3.
    auto update = catch_as<DatastoreValueError>([&] { run(cap->update({{"content", "z"}})); });
    ASSERT_TRUE(update);
    EXPECT_EQ(std::string(update->what()), message);
    // The query embedding reports it as its own failure, without retrying.
    auto retrieve = catch_as<EmbeddingInvocationError>([&] { (void)run(cap->retrieve("q")); });
    ASSERT_TRUE(retrieve);
    EXPECT_EQ(retrieve->debug_info().at("original_message"), boost::json::value(message));
    EXPECT_THROW(std::rethrow_exception(retrieve->cause()), DatastoreValueError);
    EXPECT_EQ(rec->calls().size(), 3u);
  }
}

TEST_F(VectorCapabilityTest, AnInvokerFailureDuringUpdatePassesUnchanged) {
  // update neither retries nor wraps: one invoker call, the TimeoutError surfaces as is, no hook
  // runs, and the span records TimeoutError.
  auto cap = make();
  invoker->always_fail = std::make_exception_ptr(tavlo_core::TimeoutError("slow"));
  auto e = catch_as<tavlo_core::TimeoutError>([&] { run(cap->update({{"content", "x"}})); });
  ASSERT_TRUE(e);
  EXPECT_EQ(invoker->call_count(), 1u);  // no retry
  EXPECT_TRUE(rec->calls().empty());
  EXPECT_EQ(error_event_type(only_span()), "TimeoutError");
}

}  // namespace
}  // namespace tavlo_test
