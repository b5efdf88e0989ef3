// The Milvus vector capability against the real server: collection and index on the
// first create, similarity scores per metric, filters and paging, updates that carry
// new embeddings, the dimension probe of with_vector, and the factory's row.

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include "integration/milvus/milvus_fixture.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::core::capabilities::ChunkVector;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;
using tavlo_inference::Vector;
using tavlo_test::FakeEMInvoker;

class VectorSearch : public tavlo_test::MilvusServer {};
TAVLO_MILVUS_SERVERS(VectorSearch);

// Keeps the hits in the order the store returned them, so the tests can check ranking as well as
// membership.
std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.id);
  return out;
}

// Three chunks with fixed 3-d vectors, so no embedding is involved. From the query (1,0,0), x
// points the same way (cosine 1), y is orthogonal (cosine 0), and xy is at 45 degrees:
// (1·1)/(1·√2) = √0.5 ≈ 0.707.
std::vector<ChunkVector> axes() {
  return {{Chunk{.id = "x", .content = "along x", .metadata = {{"axis", "x"}}}, Vector{1, 0, 0}},
          {Chunk{.id = "y", .content = "along y", .metadata = {{"axis", "y"}}}, Vector{0, 1, 0}},
          {Chunk{.id = "xy", .content = "between", .metadata = {{"axis", "xy"}}}, Vector{1, 1, 0}}};
}

TEST_P(VectorSearch, CosineScoresAreTheSimilarityTheServerReports) {
  auto s = store();
  s->with_vector(std::make_shared<FakeEMInvoker>(), {{"dimension", 3}, {"distance_metric", "COSINE"}});
  auto cap = s->vector();
  syncify(cap->create_from_vector(axes()));
  auto hits = syncify(cap->retrieve_by_vector(Vector{1, 0, 0}));
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"x", "xy", "y"}));
  EXPECT_NEAR(hits[0].score.value_or(NAN), 1.0, 1e-6);             // the same direction
  EXPECT_NEAR(hits[1].score.value_or(NAN), std::sqrt(0.5), 1e-6);  // 45 degrees
  EXPECT_NEAR(hits[2].score.value_or(NAN), 0.0, 1e-6);             // orthogonal
  EXPECT_EQ(hits[0].content, "along x");
  EXPECT_EQ(hits[0].metadata, (json::object{{"axis", "x"}}));

  // With x filtered out, the ranked hits are xy and then y. Offset 1 skips xy, and limit 1 keeps
  // only y.
  RetrieveArgs page{.filters = ne("metadata.axis", "x"), .options = QueryOptions({.limit = 1, .offset = 1})};
  EXPECT_EQ(ids(syncify(cap->retrieve_by_vector(Vector{1, 0, 0}, page))), (std::vector<std::string>{"y"}));
  // A query vector of length 2 against a collection of dimension 3 is refused with
  // DatastoreValueError.
  EXPECT_THROW(syncify(cap->retrieve_by_vector(Vector{1, 0})), DatastoreValueError);
  // A filter that admits no row asks nothing.
  RetrieveArgs none{.filters = not_(and_())};
  EXPECT_TRUE(syncify(cap->retrieve_by_vector(Vector{1, 0, 0}, none)).empty());
}

TEST_P(VectorSearch, L2AndInnerProductScores) {
  auto l2 = store();
  // No metric is given here, so the store uses the metric with_vector picks by default.
  l2->with_vector(std::make_shared<FakeEMInvoker>(), {{"dimension", 3}});
  syncify(l2->vector()->create_from_vector(axes()));
  auto hits = syncify(l2->vector()->retrieve_by_vector(Vector{1, 0, 0}));
  ASSERT_FALSE(hits.empty());
  ASSERT_EQ(hits.front().id, "x");
  // Only the exact match x is checked. Its expected score is within 1e-9 of 1/(1+1e-5).
  EXPECT_NEAR(hits.front().score.value_or(NAN), 1.0 / (1.0 + 1e-5), 1e-9);

  // A second collection of its own, so the IP index does not meet the first store's collection.
  auto ip = store(tavlo_test::unique_collection("ip"));
  ip->with_vector(std::make_shared<FakeEMInvoker>(), {{"dimension", 3}, {"distance_metric", "IP"}});
  syncify(ip->vector()->create_from_vector(axes()));
  // For the query (-1,0,0), the raw inner products are -1 for x, -1 for xy and 0 for y. The test
  // requires every returned score to be at least 0 all the same.
  hits = syncify(ip->vector()->retrieve_by_vector(Vector{-1, 0, 0}));
  EXPECT_FALSE(hits.empty());
  for (const Chunk& c : hits) EXPECT_GE(c.score.value_or(NAN), 0.0) << c.id;
}

TEST_P(VectorSearch, UpdatesCarryTheEmbeddingOfNewContent) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = store();
  s->with_vector(invoker, {{"dimension", 3}, {"distance_metric", "L2"}});
  auto cap = s->vector();
  syncify(cap->create(std::vector<Chunk>{Chunk{.id = "a", .content = "aaa", .metadata = {{"k", 1}}},
                                         Chunk{.id = "b", .content = "bbbb", .metadata = {{"k", 2}}}}));
  json::object values{{"content", "zz"}, {"note", "changed"}};
  // Changing content makes the store embed "zz" again through the invoker. The key "note", which
  // is not a field of the chunk, ends up in the metadata next to the existing k.
  syncify(cap->update(values, {.filters = eq("id", "a")}));
  // The nearest chunk to the new content's embedding is the updated one.
  auto hits = syncify(cap->retrieve_by_vector(FakeEMInvoker::embed("zz")));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, "a");
  EXPECT_EQ(hits.front().content, "zz");
  EXPECT_EQ(hits.front().metadata, (json::object{{"k", 1}, {"note", "changed"}}));
  // A metadata-only update keeps the stored vector.
  json::object meta{{"metadata", json::object{{"k", 5}}}};
  // The new metadata sets k from 2 to 5. The retrieval below finds b by its old content's
  // embedding, which shows its vector was not touched.
  syncify(cap->update(meta, {.filters = eq("id", "b")}));
  hits = syncify(cap->retrieve_by_vector(FakeEMInvoker::embed("bbbb")));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, "b");
  EXPECT_EQ(hits.front().metadata.at("k"), 5);
  // A given vector of another length is refused before anything is written.
  json::object wrong{{"vector", json::array{1, 2}}};
  EXPECT_THROW(syncify(cap->update(wrong, {.filters = eq("id", "b")})), DatastoreValueError);
}

TEST_P(VectorSearch, WithVectorReadsTheDimensionOfAnExistingCollection) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto first = store();
  // With no dimension given and no collection to read one from, with_vector has nothing to go by
  // and throws.
  EXPECT_THROW(first->with_vector(invoker), DatastoreValueError);  // no collection yet
  first->with_vector(invoker, {{"dimension", 3}});
  syncify(first->vector()->create_from_vector(axes()));

  auto second = store();
  // Made with no dimension, this store reads 3 from the collection the first store made.
  second->with_vector(invoker);
  EXPECT_EQ(second->vector()->dimension(), 3);
  // A vector field the existing collection does not have is refused.
  EXPECT_THROW(second->with_vector(invoker, {{"vector_field", "other"}}), DatastoreValueError);

  // From a thread that runs an io_context of its own, the probe still completes.
  boost::asio::io_context app;
  auto probe = [&]() -> tavlo_core::Task<std::int64_t> {
    second->with_vector(invoker);
    co_return second->vector()->dimension();
  };
  // app.run() drives the coroutine on this thread while with_vector's probe blocks inside it. So
  // the probe must complete without app making progress, or run() would never return.
  auto future = boost::asio::co_spawn(app, probe(), boost::asio::use_future);
  app.run();
  EXPECT_EQ(future.get(), 3);
}

TEST_P(VectorSearch, TheFactoryBuildsTheStore) {
  tavlo_datastore::data_store::BuildDataStoreArgs args;
  // The config gives only the connection. The collection name comes from the part of the key after
  // "milvus/".
  args.config = json::value(json::object{{"connection", json::object{{"uri", uri_}}}});
  forget(collection_);
  auto built = tavlo_datastore::data_store::build_data_store("milvus/" + collection_, std::move(args));
  // The cast checks that the factory built a Milvus store and not some other kind.
  auto milvus = std::dynamic_pointer_cast<tavlo_datastore::data_store::milvus::MilvusDataStore>(built);
  ASSERT_NE(milvus, nullptr);
  EXPECT_EQ(milvus->collection_name(), collection_);
  built->with_fulltext();
  syncify(built->fulltext()->create(Chunk{.id = "one", .content = "one"}));
  // Counted at once on milvus-lite 3.2.2; milvus-lite 2.5.1 counts a new row late
  // (written_rows_client.hpp), and this store has the plain client: waited for there,
  // 10 s at most.
  std::int64_t size = syncify(built->get_size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop polls only on milvus-lite 2.5.1 and only while nothing is counted. Polling every 50
  // ms for at most 10 s is about 200 reads.
  while (!lite3() && size == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size = syncify(built->get_size());
  }
  EXPECT_EQ(size, 1);
}

TEST_P(VectorSearch, UnknownOptionsAreRefusedBeforeAnythingIsSent) {
  auto s = store();
  s->with_fulltext();
  syncify(s->fulltext()->create(Chunk{.id = "a", .content = "a"}));
  tavlo_datastore::core::capabilities::RetrieveArgs unknown{.kwargs = {{"no_such_option", 1}}};
  // An option the capability does not know raises TypeError.
  EXPECT_THROW(syncify(s->fulltext()->retrieve(unknown)), tavlo_core::TypeError);
  tavlo_datastore::core::capabilities::RetrieveArgs repeated{.kwargs = {{"filter", "id != \"\""}}};
  // Passing "filter" through kwargs is refused the same way, even though it is a real server
  // option.
  EXPECT_THROW(syncify(s->fulltext()->retrieve(repeated)), tavlo_core::TypeError);
}

}  // namespace
