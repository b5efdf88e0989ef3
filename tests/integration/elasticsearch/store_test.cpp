// The Elasticsearch store on the real node (TAVLO_TEST_ELASTICSEARCH_URL): the
// strategies of the fulltext capability, the vector and hybrid searches, counts, and
// the failures the engine reports. The update-by-query and delete-by-query paths of the
// shared core run against the OpenSearch node (opensearch_paths_test.cpp): this node's
// distribution has neither endpoint.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/elasticsearch/es_test_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_elastic_test::articles;
using tavlo_elastic_test::ids;
using tavlo_datastore::data_store::ElasticsearchDataStore;
using tavlo_datastore::data_store::elasticsearch::FulltextRetrieveArgs;
using tavlo_datastore::data_store::elasticsearch::SupportedQueryMethods;

// Each test gets a fresh index name and a store on the real node; the index itself is made by the
// test's first write or by the admin client, and TearDown drops it whenever SetUp did not skip.
class ElasticsearchNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tavlo_es_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
    index_ = tavlo_es_test::fresh_index();
    ElasticsearchDataStore::Args args{.index_name = index_, .url = tavlo_es_test::server_url()};
    store_ = ElasticsearchDataStore::create(std::move(args));
  }
  void TearDown() override {
    if (!index_.empty()) tavlo_es_test::delete_index(index_);
  }


  std::string index_;
  std::shared_ptr<ElasticsearchDataStore> store_;
};

// The article fixtures hold four chunks, two with topic "space"; the counts cover the whole store,
// a filtered count, and the fulltext capability's own count.
TEST_F(ElasticsearchNode, ByFieldBm25AndFuzzyRetrievalCountsAndDocumentIds) {
  store_->with_fulltext();
  syncify(store_->fulltext()->create(articles()));
  EXPECT_EQ(syncify(store_->get_size()), 4);
  EXPECT_EQ(syncify(store_->get_size(eq("metadata.topic", "space"))), 2);
  EXPECT_EQ(syncify(store_->fulltext()->get_size()), 4);

  // Filtering to energy with year from 2020 on leaves a1 alone, so the descending sort has a
  // single result to order.
  caps::RetrieveArgs by_field{.filters = and_(eq("metadata.topic", "energy"), gte("metadata.year", 2020)),
                              .options = QueryOptions({.order_by = "metadata.year", .order_desc = true})};
  EXPECT_EQ(ids(syncify(store_->fulltext()->retrieve(std::move(by_field)))), std::vector<std::string>{"a1"});
  // Sorted by year ascending, offset 1 skips the oldest article and limit 2 takes the next two, a3
  // and then a1.
  caps::RetrieveArgs paged{.options = QueryOptions({.order_by = "metadata.year", .limit = 2, .offset = 1})};
  EXPECT_EQ(ids(syncify(store_->fulltext()->retrieve(std::move(paged)))), (std::vector<std::string>{"a3", "a1"}));
  // A clause on "id" addresses the document id.
  caps::RetrieveArgs by_id{.filters = in_("id", std::vector<std::string>{"a2", "a4"}),
                           .options = QueryOptions({.order_by = "metadata.year"})};
  EXPECT_EQ(ids(syncify(store_->fulltext()->retrieve(std::move(by_id)))), (std::vector<std::string>{"a2", "a4"}));

  // BM25 with k1 passed through as 1.2 and a space filter: "solar" matches only a3, whose content
  // and numeric year come back intact.
  FulltextRetrieveArgs bm25{.strategy = SupportedQueryMethods::BM25, .query = "solar",
                            .filters = eq("metadata.topic", "space"), .k1 = json::value(1.2)};
  // retrieve returns a variant whose alternative depends on the strategy; BM25 yields chunks.
  auto found = std::get<std::vector<Chunk>>(syncify(store_->fulltext()->retrieve(std::move(bm25))));
  EXPECT_EQ(ids(found), std::vector<std::string>{"a3"});
  EXPECT_EQ(found[0].content, "the solar system has planets");
  EXPECT_EQ(found[0].metadata.at("year"), 2020);

  // "turbine" is one edit away from "turbines" in a2's content, which is within the maximum
  // distance of 1.
  caps::RetrieveFuzzyArgs fuzzy{.max_distance = 1};
  EXPECT_EQ(ids(syncify(store_->fulltext()->retrieve_fuzzy("turbine", std::move(fuzzy)))),
            std::vector<std::string>{"a2"});
}

// The admin client creates the index with a completion field "title" and a keyword field "tag";
// the bulk write uses refresh=true so that the searches right after see all three documents.
TEST_F(ElasticsearchNode, SuggestionsOnACompletionFieldAndHighlights) {
  auto admin = tavlo_es_test::admin_client();
  json::object mapping{
      {"mappings",
       {{"properties",
         {{"text", {{"type", "text"}}}, {"title", {{"type", "completion"}}}, {"tag", {{"type", "keyword"}}}}}}}};
  syncify(admin->create_index(index_, mapping));
  json::array entries;
  for (auto [id, title, tag] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"1", "solar power", "Solar"}, {"2", "solar wind", "Solar"}, {"3", "wind farm", "Wind"}}) {
    entries.emplace_back(json::object{{"index", {{"_index", index_}, {"_id", id}}}});
    entries.emplace_back(json::object{{"text", title}, {"title", title}, {"tag", tag}});
  }
  syncify(admin->bulk(entries, {{"refresh", "true"}}));
  store_->with_fulltext();

  // The prefix "sola" completes to both solar titles; the list is sorted first because the
  // engine's order is not asserted.
  FulltextRetrieveArgs autocomplete{.strategy = SupportedQueryMethods::AUTOCOMPLETE, .query = "sola",
                                    .field = "title"};
  auto texts = std::get<std::vector<std::string>>(syncify(store_->fulltext()->retrieve(std::move(autocomplete))));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"solar power", "solar wind"}));

  // "win" is searched in "text" and the matches' "tag" values are returned: docs 2 and 3 give
  // "Solar" and "Wind".
  FulltextRetrieveArgs autosuggest{.strategy = SupportedQueryMethods::AUTOSUGGEST, .query = "win",
                                   .search_fields = std::vector<std::string>{"text"}, .autocomplete_field = "tag"};
  texts = std::get<std::vector<std::string>>(syncify(store_->fulltext()->retrieve(std::move(autosuggest))));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Solar", "Wind"}));

  // Shingle suggestions on "text" for "wind" return the two titles containing it, "solar wind" and
  // "wind farm".
  FulltextRetrieveArgs shingles{.strategy = SupportedQueryMethods::SHINGLES, .query = "wind", .field = "text"};
  texts = std::get<std::vector<std::string>>(syncify(store_->fulltext()->retrieve(std::move(shingles))));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"solar wind", "wind farm"}));

  // A completion search on a field of another type is refused by the engine: empty.
  tavlo_test::LogCapture logs;
  // "text" is not a completion field, so the engine refuses the request; the store answers with an
  // empty list and logs the error line checked below.
  FulltextRetrieveArgs wrong{.strategy = SupportedQueryMethods::AUTOCOMPLETE, .query = "sol", .field = "text"};
  EXPECT_TRUE(std::get<std::vector<std::string>>(syncify(store_->fulltext()->retrieve(std::move(wrong)))).empty());
  EXPECT_TRUE(logs.has("error Error during DSL search:"));
}

TEST_F(ElasticsearchNode, VectorSearchFiltersInsideKnnAndPages) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  store_->with_vector(invoker);
  // The index is created with a 3-dimensional vector field before any write, matching the test
  // vectors.
  syncify(store_->vector()->ensure_index({{"dimension", 3}}));
  // Cosines to [1, 0, 0]: v1 gives 1, v2 about 0.994, v4 about 0.707 and v3 gives 0. The k = "x"
  // filter drops v2, so the top two are v1 and v4.
  std::vector<caps::ChunkVector> pairs{
      {Chunk{.id = "v1", .content = "one", .metadata = {{"k", "x"}}}, {1.0, 0.0, 0.0}},
      {Chunk{.id = "v2", .content = "two", .metadata = {{"k", "y"}}}, {0.9, 0.1, 0.0}},
      {Chunk{.id = "v3", .content = "three", .metadata = {{"k", "x"}}}, {0.0, 1.0, 0.0}},
      {Chunk{.id = "v4", .content = "four", .metadata = {{"k", "x"}}}, {0.7, 0.7, 0.0}}};
  syncify(store_->vector()->create_from_vector(pairs));
  caps::RetrieveArgs filtered{.filters = eq("metadata.k", "x"), .options = QueryOptions({.limit = 2})};
  auto found = syncify(store_->vector()->retrieve_by_vector({1.0, 0.0, 0.0}, std::move(filtered)));
  EXPECT_EQ(ids(found), (std::vector<std::string>{"v1", "v4"}));
  ASSERT_TRUE(found[0].score.has_value());
  // v1 is identical to the query, so cos = 1 and (1 + 1) / 2 = 1.
  EXPECT_NEAR(*found[0].score, 1.0, 1e-6);  // (1 + cos) / 2
  // Unfiltered, the order is v1, v2, v4, v3; offset 1 with limit 2 gives v2 and v4.
  caps::RetrieveArgs offset{.options = QueryOptions({.limit = 2, .offset = 1})};
  EXPECT_EQ(ids(syncify(store_->vector()->retrieve_by_vector({1.0, 0.0, 0.0}, std::move(offset)))),
            (std::vector<std::string>{"v2", "v4"}));
  // A query text is embedded by the invoker.
  syncify(store_->vector()->create(Chunk{.id = "t1", .content = "abc"}));
  // The query text is embedded the same way as t1's content, so t1 comes first.
  EXPECT_EQ(ids(syncify(store_->vector()->retrieve("abc", {.options = QueryOptions({.limit = 1})}))),
            std::vector<std::string>{"t1"});
  // A vector of another length is refused by the engine and fails the search.
  EXPECT_THROW(syncify(store_->vector()->retrieve_by_vector({1.0, 0.0})), tavlo_datastore::net::ElasticApiError);
}

TEST_F(ElasticsearchNode, HybridSearchAddsWeightedMatchAndKnnClauses) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  // The fulltext match on "body" weighs 1.0 and the kNN clause on "emb" weighs 0.5; both clauses
  // come from one query text.
  std::vector<caps::SearchConfig> config{
      caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "body", .weight = 1.0}),
      caps::SearchConfig(
          {.search_type = caps::HybridSearchType::VECTOR, .field = "emb", .weight = 0.5, .em_invoker = invoker})};
  store_->with_hybrid(config);
  syncify(store_->hybrid()->create(articles()));
  caps::RetrieveArgs args{.filters = eq("metadata.topic", "energy"), .options = QueryOptions({.limit = 3})};
  // With the energy filter, "convert wind" ranks a2 ("wind turbines convert wind") first, and
  // every hit must carry topic "energy".
  auto found = syncify(store_->hybrid()->retrieve("convert wind", std::move(args)));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].id, "a2");
  for (const auto& c : found) EXPECT_EQ(c.metadata.at("topic"), "energy");
  EXPECT_EQ(found[0].content, "wind turbines convert wind");
  // By vector alone, filtered inside the kNN clause.
  caps::HybridRetrieveByVectorArgs by_vector{
      .dense_vectors = caps::FieldVectors{{"emb", tavlo_test::FakeEMInvoker::embed("black holes bend light")}},
      .filters = eq("metadata.topic", "space"),
      .options = QueryOptions({.limit = 1})};
  EXPECT_EQ(ids(syncify(store_->hybrid()->retrieve_by_vector(std::move(by_vector)))), std::vector<std::string>{"a4"});
}

// Ten thousand 384-dimension chunks are written without a batch size; the shared check counts them
// through the admin client.
TEST_F(ElasticsearchNode, TenThousandChunksOf384DimensionsWithoutABatchSizeAreAllStored) {
  store_->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  tavlo_elastic_test::expect_large_unbatched_create_stored(*store_, tavlo_es_test::admin_client(), index_);
}

TEST_F(ElasticsearchNode, ExactMatchesOnLongMetadataTextsInTheIndexTheStoreMade) {
  store_->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  tavlo_elastic_test::expect_exact_matches_on_long_texts(*store_, tavlo_es_test::admin_client(), index_);
}

TEST_F(ElasticsearchNode, EngineFailuresAreReportedNotSwallowedOnWrites) {
  // An index that does not exist yet holds nothing: it counts 0 and a search of it
  // gives [], with no error line.
  EXPECT_EQ(syncify(store_->get_size()), 0);
  store_->with_fulltext();
  tavlo_test::LogCapture logs;
  EXPECT_TRUE(syncify(store_->fulltext()->retrieve()).empty());
  EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{});
  // A document the mapping refuses fails the create with the engine's reason; the
  // accepted one is stored.
  syncify(store_->fulltext()->create(Chunk{.id = "n1", .content = "x", .metadata = {{"n", 1}}}));
  std::vector<Chunk> mixed{{.id = "n2", .content = "y", .metadata = {{"n", 2}}},
                           {.id = "n3", .content = "z", .metadata = {{"n", json::object{{"deep", 1}}}}}};
  try {
    syncify(store_->fulltext()->create(mixed));
    FAIL();
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the bulk failure prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Bulk indexing failed. First error reason: ", 0), 0u) << e.what();
  }
  // The partial bulk kept n2, so n1 and n2 remain: one refused document does not roll back the
  // accepted one.
  EXPECT_EQ(syncify(store_->get_size()), 2);
}

}  // namespace
