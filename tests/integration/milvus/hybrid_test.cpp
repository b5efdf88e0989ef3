// Milvus hybrid search against the real server: BM25 full-text fields filled by the
// server, dense fields from the invoker, one plain search per single component and
// weighted fusion on the server for several, filters, updates that embed new text,
// the check of an existing collection, and two programs making it at once (with the
// other program's steps made late on purpose: two_programs_test.cpp).

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "integration/milvus/milvus_fixture.hpp"
#include "integration/milvus/stepped_client.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using caps::HybridSearchType;
using caps::SearchConfig;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_test::FakeEMInvoker;

namespace m = tavlo_datastore::data_store::milvus;

class Hybrid : public tavlo_test::SteppedMilvusServer {};

// The message of the DatastoreRuntimeError ensure_index raises ("<nothing raised>" when
// it succeeds).
std::string ensure_index_refusal(const std::shared_ptr<tavlo_datastore::data_store::milvus::MilvusDataStore>& s) {
  try {
    syncify(s->hybrid()->ensure_index());
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    return e.what();
  }
  return "<nothing raised>";
}
TAVLO_MILVUS_SERVERS(Hybrid);

std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.id);
  return out;
}

std::vector<SearchConfig> components(const std::shared_ptr<FakeEMInvoker>& invoker, double text_weight = 1.0,
                                     double vector_weight = 1.0) {
  return {SearchConfig({.search_type = HybridSearchType::FULLTEXT, .field = "content", .weight = text_weight}),
          SearchConfig({.search_type = HybridSearchType::VECTOR,
                        .field = "dense",
                        .weight = vector_weight,
                        .em_invoker = invoker})};
}

std::vector<Chunk> documents() {
  return {Chunk{.id = "fox", .content = "the quick brown fox jumps", .metadata = {{"lang", "en"}}},
          Chunk{.id = "dog", .content = "a lazy dog sleeps all day", .metadata = {{"lang", "en"}}},
          Chunk{.id = "chat", .content = "le chat dort", .metadata = {{"lang", "fr"}}}};
}

TEST_P(Hybrid, FullTextAndVectorComponentsFuseOnTheServer) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = store();
  s->with_hybrid(components(invoker), {{"distance_metric", "COSINE"}});
  auto cap = s->hybrid();
  syncify(cap->create(documents()));
  // The two components: the full-text one finds the fox by its words.
  auto both = syncify(cap->retrieve("quick fox"));
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(both.front().id, "fox");
  EXPECT_TRUE(both.front().score.has_value());
  EXPECT_EQ(both.front().content, "the quick brown fox jumps");
  EXPECT_EQ(both.front().metadata, (json::object{{"lang", "en"}}));
  // Filters reach every component.
  caps::RetrieveArgs french{.filters = eq("metadata.lang", "fr")};
  EXPECT_EQ(ids(syncify(cap->retrieve("quick fox", french))), (std::vector<std::string>{"chat"}));
  // The full-text component alone: BM25 ranks by the words.
  caps::HybridRetrieveByVectorArgs text_only{.query = "lazy dog"};
  auto bm25 = syncify(cap->retrieve_by_vector(text_only));
  ASSERT_FALSE(bm25.empty());
  EXPECT_EQ(bm25.front().id, "dog");
  // The vector component alone: the nearest embedding.
  caps::HybridRetrieveByVectorArgs vector_only{
      .dense_vectors = caps::FieldVectors{{"dense", FakeEMInvoker::embed("le chat dort")}}};
  auto nearest = syncify(cap->retrieve_by_vector(vector_only));
  ASSERT_FALSE(nearest.empty());
  EXPECT_EQ(nearest.front().id, "chat");
  caps::RetrieveArgs paged{.options = QueryOptions({.limit = 1, .offset = 1})};
  EXPECT_EQ(syncify(cap->retrieve("quick fox", paged)).size(), 1u);
}

TEST_P(Hybrid, UpdatesEmbedTheNewTextAndTheServerReindexesIt) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = store();
  s->with_hybrid(components(invoker), {{"distance_metric", "COSINE"}});
  auto cap = s->hybrid();
  syncify(cap->create(documents()));
  json::object values{{"content", "zebra stripes everywhere"}, {"seen", true}};
  syncify(cap->update(values, {.filters = eq("id", "dog")}));
  caps::HybridRetrieveByVectorArgs text_only{.query = "zebra"};
  auto hits = syncify(cap->retrieve_by_vector(text_only));
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"dog"}));
  EXPECT_EQ(hits.front().metadata, (json::object{{"lang", "en"}, {"seen", true}}));
  caps::HybridRetrieveByVectorArgs vector_only{
      .dense_vectors = caps::FieldVectors{{"dense", FakeEMInvoker::embed("zebra stripes everywhere")}}};
  auto nearest = syncify(cap->retrieve_by_vector(vector_only));
  ASSERT_FALSE(nearest.empty());
  EXPECT_EQ(nearest.front().id, "dog");
  // Deletes and clears work on the same collection.
  syncify(cap->delete_({.filters = eq("metadata.lang", "fr")}));
  EXPECT_EQ(syncify(s->get_size()), 2);
  syncify(cap->clear());
  EXPECT_EQ(syncify(s->get_size()), 0);
}

TEST_P(Hybrid, AnExistingCollectionOfAnotherLayoutIsRefused) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto plain = store();
  plain->with_fulltext();
  syncify(plain->fulltext()->create(Chunk{.id = "a", .content = "a"}));
  auto s = store();
  s->with_hybrid(components(invoker));
  EXPECT_EQ(ensure_index_refusal(s),
            "Existing Milvus collection is not compatible with hybrid capability. Missing fields: "
            "['content_sparse_vector', 'dense']. Drop the collection or add the missing fields, then retry.");
}

// Vectors of another length than the collection's dense field are refused before the
// rows are sent. milvus-lite 2.5.1 checks only that all the numbers make whole
// vectors of the field's length: three vectors of 2 numbers were stored as three of 3,
// the last one read from past the numbers sent; one of 6 was written too.
TEST_P(Hybrid, VectorsOfAnotherLengthThanTheCollectionsFieldAreRefused) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = store();
  s->with_hybrid(components(invoker));
  syncify(s->hybrid()->create(documents()));  // the dense field takes 3 numbers
  auto other = store();
  other->with_hybrid(components(invoker));
  struct Case {
    std::size_t rows;
    std::size_t length;
  };
  for (const Case& c : {Case{3, 2}, Case{1, 6}, Case{1, 4}}) {
    std::vector<Chunk> chunks;
    std::vector<caps::ChunkVector> vectors;
    for (std::size_t i = 0; i < c.rows; ++i) {
      chunks.push_back(Chunk{.id = "odd-" + std::to_string(i), .content = "odd vectors"});
      vectors.emplace_back(chunks.back(), tavlo_inference::Vector(c.length, 1.0));
    }
    caps::FieldChunkVectors dense{{"dense", vectors}};
    try {
      syncify(other->hybrid()->create_from_vector(chunks, {.dense_vectors = dense}));
      ADD_FAILURE() << c.rows << " vectors of " << c.length << " numbers were written";
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), "The vector field 'dense' takes vectors of 3 numbers, got " +
                                           std::to_string(c.length) + ". Correct the value and retry.");
    }
  }
  caps::HybridRetrieveByVectorArgs by_text{.query = "odd vectors"};
  EXPECT_EQ(ids(syncify(other->hybrid()->retrieve_by_vector(by_text))), std::vector<std::string>{});
  // A query vector of another length fails the search.
  caps::HybridRetrieveByVectorArgs wrong_query{
      .dense_vectors = caps::FieldVectors{{"dense", tavlo_inference::Vector{1, 2, 3, 4, 5, 6}}}};
  EXPECT_ANY_THROW(syncify(other->hybrid()->retrieve_by_vector(wrong_query)));

  // Made anew by another program with 4 numbers to the field: the length is read again.
  auto client = m::make_milvus_client({.uri = uri_});
  syncify(client->drop_collection(collection_));
  const Chunk four{.id = "four", .content = "four numbers"};
  caps::FieldChunkVectors dense{{"dense", {{four, tavlo_inference::Vector{1, 2, 3, 4}}}}};
  auto remade = store();
  remade->with_hybrid(components(invoker));
  syncify(remade->hybrid()->create_from_vector({four}, {.dense_vectors = dense}));
  EXPECT_NO_THROW(syncify(other->hybrid()->create_from_vector({four}, {.dense_vectors = dense})));
}

// Two programs make the new collection at once: the one whose creation finds it made
// meanwhile uses it as one that was there, and both work on it.
TEST_P(Hybrid, TwoProgramsMakingTheCollectionAtOnceBothUseIt) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto first = store();
  auto second = store();
  first->with_hybrid(components(invoker));
  second->with_hybrid(components(invoker));
  std::atomic<bool> go{false};
  std::exception_ptr failed;
  std::thread other([&] {
    while (!go) std::this_thread::yield();
    try {
      syncify(second->hybrid()->ensure_index());
    } catch (...) {
      failed = std::current_exception();
    }
  });
  go = true;
  EXPECT_NO_THROW(syncify(first->hybrid()->ensure_index()));
  other.join();
  if (failed) std::rethrow_exception(failed);
  syncify(first->hybrid()->create(documents()));
  auto found = ids(syncify(second->hybrid()->retrieve("lazy dog")));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), "dog");
}

// A collection of the layout whose indexes nobody makes is still refused, once the wait
// for another program's indexes is over.
TEST_P(Hybrid, ACollectionWhoseIndexesNobodyMakesIsRefused) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto [maker, maker_client] = stepped_store();
  maker->with_hybrid(components(invoker));
  // The maker's program ends between its two steps.
  maker_client->make_indexes = false;
  try {
    syncify(maker->hybrid()->ensure_index());
  } catch (const std::exception&) {
    // Loading a collection without indexes may be refused; what is left is the point.
  }
  auto s = store();
  s->with_hybrid(components(invoker));
  EXPECT_EQ(ensure_index_refusal(s),
            "Existing Milvus collection is not compatible with hybrid capability. Missing indexes for fields: "
            "['content_sparse_vector', 'dense']. Provide the missing value and retry.");
}

}  // namespace
