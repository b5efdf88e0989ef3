// The Chroma vector capability against a real server: creation with vectors and
// embeddings, similarity search with identifier, metadata and document filters,
// scores, paging, updates with re-embedding, deletes and ensure_index.

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chroma_test_util.hpp"
#include "support/log_capture.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using chroma_test::ids_of;
using chroma_test::sorted;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreValueError;
using tavlo_test::FakeEMInvoker;

using Ids = std::vector<std::string>;

// SetUp builds the HTTP store around a fake embedding invoker and keeps that invoker in invoker_.
// Tests can then count embedding requests through calls() while vec_ and store_ act on the same
// collection.
class ChromaVector : public ::testing::Test {
 protected:
  void SetUp() override {
    CHROMA_SERVER_OR_SKIP();
    // The same invoker object goes into the store, so calls made by the store show up here.
    invoker_ = std::make_shared<FakeEMInvoker>();
    store_ = chroma_test::http_store(invoker_);
    vec_ = store_->vector();
  }

  // Chunks v0..v(n-1) on the unit circle, v_i at angle i * step.
  void create_circle(int n, double step = 0.02) {
    std::vector<caps::ChunkVector> pairs;
    for (int i = 0; i < n; ++i) {
      // Each chunk gets an integer i, a boolean even and a one-element list. This covers every
      // metadata kind the filter tests use. The vector has length 1 because cos² + sin² = 1 and z
      // = 0, so the distance between v_i and v_j is 2 - 2cos((i - j) * step).
      pairs.push_back({Chunk{.id = "v" + std::to_string(i), .content = "c" + std::to_string(i),
                             .metadata = {{"i", i}, {"even", i % 2 == 0}, {"tags", json::array{"t"}}}},
                       {std::cos(i * step), std::sin(i * step), 0.0}});
    }
    syncify(vec_->create_from_vector(std::move(pairs)));
  }

  std::shared_ptr<FakeEMInvoker> invoker_;
  std::shared_ptr<chroma_test::ChromaDataStore> store_;
  std::shared_ptr<tavlo_datastore::data_store::chroma::ChromaVectorCapability> vec_;
};

// Scores follow 1 / (1 + squared L2 distance + 1e-5), as the expected values show. For v0 the
// distance is 0, giving 1/1.00001. For v1 it is 2 - 2cos(0.02) ≈ 0.0004, giving about 0.9996.
TEST_F(ChromaVector, NearestFirstWithL2Scores) {
  create_circle(5);
  // The query (1, 0, 0) is v0 itself. With limit 3, the nearest angles 0, 0.02 and 0.04 remain, in
  // that order.
  const std::vector<Chunk> found = syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.options = QueryOptions({.limit = 3})}));
  ASSERT_EQ(ids_of(found), (Ids{"v0", "v1", "v2"}));
  EXPECT_NEAR(*found[0].score, 1.0 / 1.00001, 1e-6);
  // Squared L2 distance of unit vectors: 2 - 2 cos.
  EXPECT_NEAR(*found[1].score, 1.0 / (1.0 + (2.0 - 2.0 * std::cos(0.02)) + 1e-05), 1e-6);
  // Boolean and list metadata survive the round trip unchanged.
  EXPECT_EQ(found[0].metadata, (json::object{{"i", 0}, {"even", true}, {"tags", json::array{"t"}}}));
  EXPECT_EQ(found[0].content, "c0");
}

TEST_F(ChromaVector, PagingAndTheDefaultLimit) {
  create_circle(40);
  // With no options the search returns 10 of the 40 records. A limit of 0 is treated the same as
  // no limit.
  EXPECT_EQ(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0})).size(), 10u);
  EXPECT_EQ(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.options = QueryOptions({.limit = 0})})).size(), 10u);
  // Ranking is by angle, so skipping 3 and taking 2 yields the fourth and fifth nearest.
  EXPECT_EQ(ids_of(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.options = QueryOptions({.limit = 2, .offset = 3})}))),
            (Ids{"v3", "v4"}));
  // An offset of 60 is past all 40 records and gives an empty result rather than an error.
  EXPECT_EQ(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.options = QueryOptions({.limit = 5, .offset = 60})})).size(),
            0u);
  // include_fields is accepted and changes nothing.
  EXPECT_EQ(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.options = QueryOptions({.include_fields = std::vector<std::string>{"id"},
                                                                                          .limit = 1})}))
                .front()
                .content,
            "c0");
}

TEST_F(ChromaVector, IdentifiersGoWithTheSearch) {
  // v59 is far from the query: without the identifiers in the request it would not be
  // among the 50 nearest candidates.
  create_circle(60, 0.05);
  const auto found = syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.filters = in_("id", std::vector<std::string>{"v59", "v58"})}));
  // Results are still ranked by distance: v58 at angle 2.9 is closer to the query than v59 at
  // 2.95.
  EXPECT_EQ(ids_of(found), (Ids{"v58", "v59"}));
  const auto both = syncify(vec_->retrieve_by_vector(
      {1.0, 0.0, 0.0}, {.filters = and_(in_("id", std::vector<std::string>{"v57", "v58", "v59"}), eq("metadata.even", true))}));
  // Of v57, v58 and v59, only v58 has an even index, so the AND leaves just v58.
  EXPECT_EQ(ids_of(both), Ids{"v58"});
  // Two contradictory identifier equalities yield an empty result, not an error.
  EXPECT_EQ(ids_of(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.filters = and_(eq("id", "v1"), eq("id", "v2"))}))), Ids{});
}

TEST_F(ChromaVector, MetadataFiltersNarrowTheSearch) {
  create_circle(10);
  // The metadata filter restricts the candidates first, then distance orders them: v7, v8, v9.
  EXPECT_EQ(ids_of(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.filters = gte("metadata.i", 7)}))),
            (Ids{"v7", "v8", "v9"}));
  // The result comes in distance order, not in the order the OR lists its values.
  EXPECT_EQ(ids_of(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.filters = or_(eq("metadata.i", 4), eq("metadata.i", 2))}))),
            (Ids{"v2", "v4"}));
  // An exists clause and an order_by are both refused with DatastoreValueError instead of being
  // ignored.
  EXPECT_THROW(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.filters = exists("metadata.i")})), DatastoreValueError);
  EXPECT_THROW(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.options = QueryOptions({.order_by = "id"})})),
               DatastoreValueError);
}

TEST_F(ChromaVector, CreateEmbedsAndRecreatingReplaces) {
  syncify(vec_->create(std::vector<Chunk>{Chunk{.id = "a", .content = "alpha", .metadata = {{"x", 1}, {"y", 2}}},
                                          Chunk{.id = "b", .content = "beta"}}));
  // The fake invoker turns equal texts into equal vectors. That is why the query "alpha" finds a
  // at distance 0 and score 1/1.00001.
  auto top = syncify(vec_->retrieve("alpha", {.options = QueryOptions({.limit = 1})}));
  ASSERT_EQ(ids_of(top), Ids{"a"});
  EXPECT_NEAR(*top.front().score, 1.0 / 1.00001, 1e-6);
  // Creating an existing id again replaces the whole record. Key x disappears and only y: 3
  // remains.
  syncify(vec_->create(Chunk{.id = "a", .content = "gamma", .metadata = {{"y", 3}}}));
  top = syncify(vec_->retrieve("gamma", {.options = QueryOptions({.limit = 1})}));
  ASSERT_EQ(ids_of(top), Ids{"a"});
  EXPECT_EQ(top.front().content, "gamma");
  EXPECT_EQ(top.front().metadata, (json::object{{"y", 3}}));
  // The collection still holds two records, so the replaced record was not counted twice.
  EXPECT_EQ(syncify(store_->get_size()), 2);
}

TEST_F(ChromaVector, AWrongDimensionIsAClearValueError) {
  create_circle(2);
  try {
    syncify(vec_->create_from_vector(std::vector<caps::ChunkVector>{{Chunk{.id = "z"}, {1.0, 2.0}}}));
    ADD_FAILURE() << "nothing raised";
  } catch (const DatastoreValueError& e) {
    EXPECT_NE(std::string(e.what()).find("dimension of 3, got 2"), std::string::npos) << e.what();
  }
}

TEST_F(ChromaVector, UpdatesReembedChangedContentOnce) {
  syncify(vec_->create(std::vector<Chunk>{Chunk{.id = "a", .content = "one", .metadata = {{"g", 1}, {"tags", json::array{"x"}}}},
                                          Chunk{.id = "b", .content = "two", .metadata = {{"g", 1}}},
                                          Chunk{.id = "c", .content = "three", .metadata = {{"g", 2}}}}));
  const std::size_t calls_before = invoker_->calls().size();
  // The filter matches a and b, which get identical new content.
  syncify(vec_->update(json::object{{"content", "fresh"}, {"metadata", {{"s", "p"}}}}, {.filters = eq("metadata.g", 1)}));
  // The embedder is called exactly once for both records sharing "fresh", not once per record.
  EXPECT_EQ(invoker_->calls().size(), calls_before + 1);
  auto top = syncify(vec_->retrieve("fresh", {.options = QueryOptions({.limit = 2})}));
  EXPECT_EQ(sorted(ids_of(top)), (Ids{"a", "b"}));
  for (const Chunk& c : top) {
    EXPECT_EQ(c.content, "fresh");
    EXPECT_EQ(c.metadata.at("s"), "p");
    EXPECT_NEAR(*c.score, 1.0 / 1.00001, 1e-6);
  }
  // A metadata-only update keeps the stored document and embedding; lists survive.
  syncify(vec_->update(json::object{{"metadata", {{"g", 5}}}}, {.filters = eq("id", "c")}));
  // The stored document and embedding of c are untouched, so "three" still finds it.
  top = syncify(vec_->retrieve("three", {.options = QueryOptions({.limit = 1})}));
  ASSERT_EQ(ids_of(top), Ids{"c"});
  EXPECT_EQ(top.front().metadata, (json::object{{"g", 5}}));
  const auto a = syncify(store_->fulltext()->retrieve({.filters = eq("id", "a")}));
  EXPECT_EQ(a.front().metadata.at("tags"), (json::array{"x"}));

  tavlo_test::LogCapture logs(spdlog::level::info);
  // A filter that matches nothing logs at info level and changes nothing.
  syncify(vec_->update(json::object{{"metadata", {{"g", 5}}}}, {.filters = eq("metadata.g", 99)}));
  // Empty options skip the update with a warning rather than touching every record.
  syncify(vec_->update(json::object{{"metadata", {{"g", 5}}}}, {}));
  EXPECT_TRUE(logs.has("info No matching records found for update operation."));
  EXPECT_TRUE(logs.has("warning No filters provided for update operation. Skipping update."));
}

TEST_F(ChromaVector, UpdatesAreBatched) {
  create_circle(23);
  tavlo_test::LogCapture logs(spdlog::level::info);
  // 23 matching records with batch_size 5 are processed in batches of 5, 5, 5, 5 and 3. The log
  // reports the total of 23.
  syncify(vec_->update(json::object{{"metadata", {{"done", true}}}}, {.filters = gte("metadata.i", 0), .batch_size = 5}));
  EXPECT_TRUE(logs.has("info Updated 23 records."));
  EXPECT_EQ(syncify(store_->get_size(FilterInput(eq("metadata.done", true)))), 23);
}

TEST_F(ChromaVector, Deletes) {
  create_circle(10);
  // Deletion refuses any ordering. Even an empty order list is refused when filters are given.
  EXPECT_THROW(syncify(vec_->delete_({.options = QueryOptions({.order_by = "metadata.i"})})), DatastoreValueError);
  EXPECT_THROW(syncify(vec_->delete_({.filters = eq("metadata.i", 1), .options = QueryOptions({.order = std::vector<OrderSpec>{}})})),
               DatastoreValueError);
  syncify(vec_->delete_({.filters = in_("id", std::vector<std::string>{"v1", "v2"})}));
  EXPECT_EQ(syncify(store_->get_size()), 8);
  // A limit alone, with no filter, deletes that many records: 8 - 3 = 5.
  syncify(vec_->delete_({.options = QueryOptions({.limit = 3})}));
  EXPECT_EQ(syncify(store_->get_size()), 5);
  // A limit of 100 is larger than the remaining matches, so every remaining even record goes.
  syncify(vec_->delete_({.filters = eq("metadata.even", true), .options = QueryOptions({.limit = 100})}));
  EXPECT_EQ(syncify(store_->get_size(FilterInput(eq("metadata.even", true)))), 0);
  tavlo_test::LogCapture logs(spdlog::level::info);
  // An empty request only logs a warning. clear() is the call that empties the collection.
  syncify(vec_->delete_({}));
  EXPECT_TRUE(logs.has("warning No filters provided for delete operation. Skipping delete."));
  syncify(vec_->clear());
  EXPECT_EQ(syncify(store_->get_size()), 0);
}

TEST_F(ChromaVector, FulltextRecordsTakeTheCollectionsDimension) {
  create_circle(2);
  syncify(store_->fulltext()->create(Chunk{.id = "f", .content = "plain"}));
  // A zero vector of dimension 3 stands in for its embedding: it shows among the hits.
  const auto found = syncify(vec_->retrieve_by_vector({0.0, 0.0, 0.0}, {.options = QueryOptions({.limit = 1})}));
  EXPECT_EQ(ids_of(found), Ids{"f"});
  // Re-created through the fulltext capability, a record is a new record: its old
  // embedding goes with its old content.
  syncify(store_->fulltext()->create(Chunk{.id = "v1", .content = "renewed"}));
  const auto zeros = syncify(vec_->retrieve_by_vector({0.0, 0.0, 0.0}, {.options = QueryOptions({.limit = 2})}));
  EXPECT_EQ(sorted(ids_of(zeros)), (Ids{"f", "v1"}));
}

// On a new collection, a record written through the fulltext capability first takes the
// dimension of the vector capability's invoker (which embeds one text to tell it):
// Chroma fixes the dimension with the first embedding, so the vectors written after
// it are accepted.
TEST_F(ChromaVector, AFulltextRecordFirstTakesTheInvokersDimension) {
  syncify(store_->fulltext()->create(Chunk{.id = "f", .content = "plain"}));
  EXPECT_EQ(invoker_->calls().size(), 1u);
  // This embeds "embedded" and is the second invoker call.
  syncify(vec_->create(Chunk{.id = "v", .content = "embedded"}));
  const auto found = syncify(vec_->retrieve_by_vector({0.0, 0.0, 0.0}, {.options = QueryOptions({.limit = 1})}));
  EXPECT_EQ(ids_of(found), Ids{"f"});
  // Known from then on: no further text is embedded for the stand-ins.
  syncify(store_->fulltext()->create(Chunk{.id = "g", .content = "plain too"}));
  // The count stays at 2: creating g used the dimension already learned instead of probing again.
  EXPECT_EQ(invoker_->calls().size(), 2u);
  EXPECT_EQ(syncify(store_->get_size()), 3);
}

TEST_F(ChromaVector, AChunkIdInTheMetadataNamesTheChunkAsTheAdapterDoes) {
  syncify(vec_->create_from_vector(std::vector<caps::ChunkVector>{
      {Chunk{.id = "record", .content = "x", .metadata = {{"chunk_id", "named"}}}, {1.0, 0.0, 0.0}}}));
  // A chunk_id in the metadata replaces the returned id: record comes back as named.
  EXPECT_EQ(ids_of(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}))), Ids{"named"});
  // The identifier filter compares the record's own id.
  EXPECT_EQ(ids_of(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.filters = eq("id", "record")}))), Ids{"named"});
  // Filtering by the returned name finds nothing, because filters see the stored id.
  EXPECT_EQ(ids_of(syncify(vec_->retrieve_by_vector({1.0, 0.0, 0.0}, {.filters = eq("id", "named")}))), Ids{});
}

TEST_F(ChromaVector, EnsureIndexRecreatesTheCollection) {
  create_circle(1);
  // ensure_index is run on a collection that already holds data.
  syncify(vec_->ensure_index());
  // The single record is still there afterwards.
  EXPECT_EQ(syncify(store_->get_size()), 1);
}

}  // namespace
