// The Redis vector capability against the real server: the vector index, KNN
// retrieval with filters, scores, offset and limit, updates that keep or replace
// vectors, ordered deletes, clears, and the index made first by the fulltext
// capability.

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/redis/redis_test_support.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_redis_test;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::redis::unpack_vector;
namespace caps = tavlo_datastore::core::capabilities;

class RedisVector : public RedisFixture {
 protected:
  void SetUp() override {
    RedisFixture::SetUp();
    if (IsSkipped()) return;
    invoker_ = std::make_shared<tavlo_test::FakeEMInvoker>();
    store_ = make_store();
    store_->with_vector(invoker_).with_fulltext();
  }

  std::vector<Chunk> knn(tavlo_inference::Vector v, std::optional<FilterInput> f = std::nullopt,
                         std::optional<QueryOptions> o = std::nullopt) {
    caps::RetrieveArgs args{.filters = std::move(f), .options = std::move(o)};
    return syncify(store_->vector()->retrieve_by_vector(std::move(v), std::move(args)));
  }

  void create(std::vector<caps::ChunkVector> pairs) { syncify(store_->vector()->create_from_vector(std::move(pairs))); }

  std::shared_ptr<tavlo_test::FakeEMInvoker> invoker_;
  std::shared_ptr<RedisDataStore> store_;
};

TEST_F(RedisVector, CreatesTheIndexAndFindsNeighbours) {
  create({{Chunk{.id = "v1", .content = "one", .metadata = {{"category", "alpha"}, {"score", 1}, {"archived", false}}},
           {1.0, 0.0, 0.0}},
          {Chunk{.id = index_ + ":v2", .content = "two", .metadata = {{"category", "beta"}, {"score", 2}}}, {0.0, 1.0, 0.0}},
          {Chunk{.id = "v3", .content = "three", .metadata = {{"category", "alpha"}, {"score", 3}}}, {1.0, 1.0, 0.0}}});
  EXPECT_EQ(schema(), (std::vector<std::string>{"id TAG", "content TEXT", "vector VECTOR", "metadata_category TEXT",
                                                "metadata_score NUMERIC", "metadata_archived TAG"}));
  std::map<std::string, std::string> h = hash(index_ + "::v2");
  EXPECT_EQ(h["id"], "v2");
  EXPECT_EQ(unpack_vector(h["vector"]), (tavlo_inference::Vector{0.0, 1.0, 0.0}));

  std::vector<Chunk> found = knn({1.0, 0.0, 0.0});
  ASSERT_EQ(ids_of(found), (std::vector<std::string>{"v1", "v3", "v2"}));
  EXPECT_NEAR(*found[0].score, 1.0, 1e-6);
  EXPECT_NEAR(*found[1].score, (2.0 - (1.0 - std::sqrt(0.5))) / 2.0, 1e-6);
  EXPECT_NEAR(*found[2].score, 0.5, 1e-6);
  EXPECT_EQ(found[0].metadata.at("category"), json::value("alpha"));
  // The offset skips the first hits of limit + offset neighbours.
  EXPECT_EQ(ids_of(knn({1.0, 0.0, 0.0}, std::nullopt, QueryOptions({.limit = 1, .offset = 1}))),
            std::vector<std::string>{"v3"});
  EXPECT_EQ(ids_of(knn({1.0, 0.0, 0.0}, std::nullopt, QueryOptions({.limit = 2, .offset = 2}))),
            std::vector<std::string>{"v2"});
  // A limit of 0 is no limit: the default 10 nearest (here all three).
  EXPECT_EQ(ids_of(knn({1.0, 0.0, 0.0}, std::nullopt, QueryOptions({.limit = 0}))),
            (std::vector<std::string>{"v1", "v3", "v2"}));
  // Filters narrow the neighbours.
  EXPECT_EQ(ids_of(knn({0.0, 1.0, 0.0}, eq("metadata.category", "alpha"))), (std::vector<std::string>{"v3", "v1"}));
  EXPECT_EQ(ids_of(knn({0.0, 1.0, 0.0}, or_(gt("metadata.score", 2), eq("metadata.archived", false)))),
            (std::vector<std::string>{"v3", "v1"}));
  EXPECT_TRUE(knn({0.0, 1.0, 0.0}, in_("metadata.category", json::array{})).empty());
  // Embedding on create and on retrieval (the fake invoker's vectors have 3 values).
  syncify(store_->vector()->create(Chunk{.id = "e", .content = "embedded"}));
  EXPECT_EQ(knn(tavlo_test::FakeEMInvoker::embed("embedded"), std::nullopt, QueryOptions({.limit = 1})).front().id, "e");
  EXPECT_EQ(syncify(store_->vector()->retrieve("embedded")).front().id, "e");
  // The fulltext capability sees the same chunks (it found the index).
  EXPECT_EQ(syncify(store_->fulltext()->retrieve({.filters = eq("id", "v2")})).front().content, "two");
  // A vector of another length is refused before anything is written.
  EXPECT_THROW(create({{Chunk{.id = "bad", .content = "bad"}, {1.0, 2.0}}}), tavlo_datastore::DatastoreValueError);
  EXPECT_TRUE(hash(index_ + "::bad").empty());
}

TEST_F(RedisVector, UpdatesKeepOrReplaceVectors) {
  create({{Chunk{.id = "a", .content = "first", .metadata = {{"g", "x"}}}, {0.1, 0.2, 0.3}},
          {Chunk{.id = "b", .content = "second", .metadata = {{"g", "y"}}}, {0.3, 0.2, 0.1}}});
  const std::string stored = hash(index_ + "::a")["vector"];
  syncify(store_->vector()->update(json::object{{"metadata", {{"g", "z"}}}}, {.filters = eq("id", "a")}));
  EXPECT_EQ(hash(index_ + "::a")["vector"], stored);
  EXPECT_EQ(hash(index_ + "::a")["metadata_g"], "z");
  // New content gets the embedding of its plaintext; the metadata gains no "vector".
  syncify(store_->vector()->update(json::object{{"content", "fresh"}}, {.filters = eq("metadata.g", "y")}));
  std::map<std::string, std::string> b = hash(index_ + "::b");
  EXPECT_EQ(b["content"], "fresh");
  auto vector = unpack_vector(b["vector"]);
  ASSERT_TRUE(vector);
  EXPECT_EQ(*vector, tavlo_test::FakeEMInvoker::embed("fresh"));
  EXPECT_EQ(b["metadata"], R"({"g": "y"})");
  // A given vector goes to every matched chunk.
  syncify(store_->vector()->update(json::object{{"vector", json::array{0.0, 0.0, 1.0}}},
                                   {.filters = in_("id", json::array{"a", "b"})}));
  EXPECT_EQ(unpack_vector(hash(index_ + "::a")["vector"]), (tavlo_inference::Vector{0.0, 0.0, 1.0}));
  EXPECT_EQ(hash(index_ + "::a")["content"], "first");
}

TEST_F(RedisVector, DeletesOrderedThroughTheOrderList) {
  std::vector<caps::ChunkVector> pairs;
  for (int i = 0; i < 8; ++i) {
    pairs.push_back({Chunk{.id = "d" + std::to_string(i), .content = "c", .metadata = {{"created_at", i}}},
                     {1.0, static_cast<double>(i), 0.0}});
  }
  create(pairs);
  // Filters that constrain nothing with a limited, ordered window: the window goes.
  caps::DeleteArgs newest{.filters = QueryFilter(),
                          .options = QueryOptions({.order = std::vector<OrderSpec>{{"metadata.created_at", "desc"}},
                                                   .limit = 3})};
  syncify(store_->vector()->delete_(std::move(newest)));
  EXPECT_EQ(sorted_ids(syncify(store_->fulltext()->retrieve({.options = QueryOptions({.limit = 100})}))),
            (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));
  // No filters: a no-op, whatever the options.
  caps::DeleteArgs ignored{.options = QueryOptions({.limit = 2})};
  syncify(store_->vector()->delete_(std::move(ignored)));
  EXPECT_EQ(syncify(store_->get_size()), 5);
  caps::DeleteArgs some{.filters = lt("metadata.created_at", 2), .kwargs = {{"batch_size", 1}}};
  syncify(store_->vector()->delete_(std::move(some)));
  EXPECT_EQ(syncify(store_->get_size()), 3);
  syncify(store_->vector()->clear());
  EXPECT_EQ(syncify(store_->get_size()), 0);
  EXPECT_TRUE(index_exists(index_));
}

TEST_F(RedisVector, AnIndexWithoutTheVectorFieldIsRefused) {
  // An index made by a store without the vector capability (with it, the fulltext
  // capability's first call has the vector capability make the shared index).
  auto text_only = make_store(index_ + "_text");
  indexes_to_drop_.push_back(index_ + "_text");
  text_only->with_fulltext();
  syncify(text_only->fulltext()->create(Chunk{.id = "t", .content = "text"}));
  auto text_first = make_store(index_ + "_text");
  text_first->with_fulltext().with_vector(invoker_);
  syncify(text_first->fulltext()->create(Chunk{.id = "u", .content = "more text"}));
  try {
    syncify(text_first->vector()->ensure_index());
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to ensure Redis vector index '" + index_ +
                                         "_text'. Check the datastore connection and configuration, then retry.");
    ASSERT_TRUE(e.cause());
  }
  EXPECT_THROW(syncify(text_first->vector()->retrieve_by_vector({1.0, 0.0, 0.0})), tavlo_datastore::DatastoreRuntimeError);

  // ensure_index with fields makes them the index's; a second call sends nothing new.
  json::array fields{json::object{{"name", "metadata.kind"}, {"type", "Tag"}},
                     json::object{{"name", "metadata.n"}, {"type", "NUMERIC"}}, json::object{{"name", ""}}};
  syncify(store_->vector()->ensure_index({{"filterable_fields", fields}}));
  syncify(store_->vector()->ensure_index());
  EXPECT_EQ(schema(), (std::vector<std::string>{"id TAG", "content TEXT", "vector VECTOR", "metadata_kind TAG",
                                                "metadata_n NUMERIC"}));
  // A later store on the same index reads the fields back.
  auto again = make_store();
  again->with_vector(invoker_);
  EXPECT_EQ(syncify(again->vector()->ensure_index_exists()).size(), 2u);
}

}  // namespace
