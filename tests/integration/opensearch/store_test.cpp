// The OpenSearch store on the real node (TAVLO_TEST_OPENSEARCH_URL): the strategies of
// the fulltext capability, the k-NN vector capability (lucene engine) through its own
// connection, the hybrid search with its knn windows and filters, update, delete and
// clear by query, counts, hostile input, and the failures the engine reports.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "integration/opensearch/os_test_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_elastic_test::articles;
using tavlo_elastic_test::ids;
using tavlo_datastore::data_store::OpenSearchDataStore;
using tavlo_datastore::data_store::opensearch::FulltextRetrieveArgs;
using tavlo_datastore::data_store::opensearch::SupportedQueryMethods;

// Per-test fixture that points one store at its own fresh index on the real node. Each test then
// attaches the capability it uses (with_fulltext, with_vector or with_hybrid) before calling it.
class OpenSearchNode : public ::testing::Test {
 protected:
  // A fresh index name per test keeps the tests from seeing each other's documents. The index
  // itself is only named here, and later steps in each test create it.
  void SetUp() override {
    // The skip returns before index_ is assigned. TearDown reads the empty name as nothing to
    // delete.
    if (!tavlo_os_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
    index_ = tavlo_os_test::fresh_index();
    OpenSearchDataStore::Args args{.index_name = index_, .url = tavlo_os_test::server_url()};
    store_ = OpenSearchDataStore::create(std::move(args));
  }
  // Runs even when an assertion ended the test early, so the index goes away. Other indexes a test
  // makes, such as the "-hybrid" and "-v" ones, are removed by their own IndexGuard instead.
  void TearDown() override {
    if (!index_.empty()) tavlo_os_test::delete_index(index_);
  }

  // Reads every document back through the fulltext capability, oldest year first, capped at 100.
  // Tests use it to check the whole index after writes, so it needs with_fulltext to have been
  // called. Example: after the energy articles are deleted, the odd id (year 1999) comes first.
  std::vector<Chunk> all() {
    caps::RetrieveArgs args{.options = QueryOptions({.order_by = "metadata.year", .limit = 100})};
    return syncify(store_->fulltext()->retrieve(std::move(args)));
  }

  std::string index_;
  std::shared_ptr<OpenSearchDataStore> store_;
};

// Four articles written through the fulltext capability, then counts, field filters, paging, id
// filters, BM25 with and without field boosts, and fuzzy matching.
TEST_F(OpenSearchNode, ByFieldBm25AndFuzzyRetrievalCountsAndDocumentIds) {
  store_->with_fulltext();
  syncify(store_->fulltext()->create(articles()));
  // The plain count, the count with an empty QueryFilter and the capability's own count all give
  // the four articles. Only the topic filter narrows the count, to 2.
  EXPECT_EQ(syncify(store_->get_size()), 4);
  EXPECT_EQ(syncify(store_->get_size(eq("metadata.topic", "space"))), 2);
  EXPECT_EQ(syncify(store_->get_size(QueryFilter())), 4);
  EXPECT_EQ(syncify(store_->fulltext()->get_size()), 4);

  // Both conditions must hold: of the energy articles, only a1 has a year of at least 2020.
  caps::RetrieveArgs by_field{.filters = and_(eq("metadata.topic", "energy"), gte("metadata.year", 2020)),
                              .options = QueryOptions({.order_by = "metadata.year", .order_desc = true})};
  EXPECT_EQ(ids(syncify(store_->fulltext()->retrieve(std::move(by_field)))), std::vector<std::string>{"a1"});
  // Ordered by year, offset 1 skips the oldest article and limit 2 takes the next two, a3 then a1.
  caps::RetrieveArgs paged{.options = QueryOptions({.order_by = "metadata.year", .limit = 2, .offset = 1})};
  EXPECT_EQ(ids(syncify(store_->fulltext()->retrieve(std::move(paged)))), (std::vector<std::string>{"a3", "a1"}));
  // A filter on "id" matches document ids, so in_ picks exactly a2 and a4, still in year order.
  caps::RetrieveArgs by_id{.filters = in_("id", std::vector<std::string>{"a2", "a4"}),
                           .options = QueryOptions({.order_by = "metadata.year"})};
  EXPECT_EQ(ids(syncify(store_->fulltext()->retrieve(std::move(by_id)))), (std::vector<std::string>{"a2", "a4"}));
  // Sorting by a field no document has keeps every document.
  caps::RetrieveArgs unmapped{.options = QueryOptions({.order_by = "metadata.never", .limit = 10})};
  EXPECT_EQ(syncify(store_->fulltext()->retrieve(std::move(unmapped))).size(), 4u);

  // BM25 with k1 and b: the engine gets a valid query (they are left out) and answers.
  FulltextRetrieveArgs bm25{.strategy = SupportedQueryMethods::BM25, .query = "solar",
                            .filters = eq("metadata.topic", "space"), .k1 = json::value(1.2), .b = json::value(0.75)};
  // retrieve with FulltextRetrieveArgs answers with a variant. BM25 yields chunks, so std::get on
  // the chunk vector would throw if this strategy answered with strings.
  auto found = std::get<std::vector<Chunk>>(syncify(store_->fulltext()->retrieve(std::move(bm25))));
  EXPECT_EQ(ids(found), std::vector<std::string>{"a3"});
  // Content and metadata come back as written, and year stays a number.
  EXPECT_EQ(found[0].content, "the solar system has planets");
  EXPECT_EQ(found[0].metadata.at("year"), 2020);
  // "text^2" names the searched field with a boost suffix. Two articles hold "convert".
  FulltextRetrieveArgs fields{.strategy = SupportedQueryMethods::BM25, .query = "convert",
                              .options = QueryOptions({.search_fields = std::vector<std::string>{"text^2"}})};
  found = std::get<std::vector<Chunk>>(syncify(store_->fulltext()->retrieve(std::move(fields))));
  std::vector<std::string> converted = ids(found);
  // Sorted before comparing because the test does not fix the score order of the two hits.
  std::sort(converted.begin(), converted.end());
  EXPECT_EQ(converted, (std::vector<std::string>{"a1", "a2"}));

  // max_distance 1 lets "turbine" match a2, whose text holds "turbines", one added letter away.
  caps::RetrieveFuzzyArgs fuzzy{.max_distance = 1};
  EXPECT_EQ(ids(syncify(store_->fulltext()->retrieve_fuzzy("turbine", std::move(fuzzy)))),
            std::vector<std::string>{"a2"});
  // With distance 0 that one-letter gap is no longer bridged, so even within the energy topic
  // nothing matches.
  caps::RetrieveFuzzyArgs exact{.max_distance = 0, .filters = eq("metadata.topic", "energy")};
  EXPECT_TRUE(syncify(store_->fulltext()->retrieve_fuzzy("turbine", std::move(exact))).empty());
}

// The index is created here with its own mapping, before the store touches it. This gives title,
// typed and tag the completion, search_as_you_type and keyword types that the suggestion
// strategies query.
TEST_F(OpenSearchNode, SuggestionsOnCompletionSearchAsYouTypeAndHighlights) {
  auto admin = tavlo_os_test::admin_client();
  json::object mapping{
      {"mappings",
       {{"properties",
         {{"text", {{"type", "text"}}},
          {"title", {{"type", "completion"}}},
          {"typed", {{"type", "search_as_you_type"}}},
          {"tag", {{"type", "keyword"}}},
          {"metadata", {{"type", "object"}}}}}}}};
  syncify(admin->create_index(index_, mapping));
  json::array entries;
  // Each title is copied into text, title and typed, so every strategy searches the same words.
  // tag is what AUTOSUGGEST answers with, and lang is the metadata the filters test.
  for (auto [id, title, tag, lang] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"1", "solar power", "Solar", "en"}, {"2", "solar wind", "Solar", "de"}, {"3", "wind farm", "Wind", "en"}}) {
    // The bulk body takes two entries per document: an action naming the index and id, then the
    // source.
    entries.emplace_back(json::object{{"index", {{"_index", index_}, {"_id", id}}}});
    entries.emplace_back(json::object{
        {"text", title}, {"title", title}, {"typed", title}, {"tag", tag}, {"metadata", {{"lang", lang}}}});
  }
  // refresh=true makes the three documents searchable before the queries below run.
  syncify(admin->bulk(entries, {{"refresh", "true"}}));
  store_->with_fulltext();

  // AUTOCOMPLETE on the completion field title answers with strings, not chunks. The prefix "sola"
  // reaches "solar power" and "solar wind".
  FulltextRetrieveArgs autocomplete{.strategy = SupportedQueryMethods::AUTOCOMPLETE, .query = "sola",
                                    .field = "title"};
  auto texts = std::get<std::vector<std::string>>(syncify(store_->fulltext()->retrieve(std::move(autocomplete))));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"solar power", "solar wind"}));

  // AUTOSUGGEST looks for "win" in typed and its _2gram subfield and answers with the tag of each
  // match. "solar wind" gives Solar and "wind farm" gives Wind.
  FulltextRetrieveArgs autosuggest{.strategy = SupportedQueryMethods::AUTOSUGGEST, .query = "win",
                                   .search_fields = std::vector<std::string>{"typed", "typed._2gram"},
                                   .autocomplete_field = "tag"};
  texts = std::get<std::vector<std::string>>(syncify(store_->fulltext()->retrieve(std::move(autosuggest))));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Solar", "Wind"}));
  // retrieve's filters restrict the matches.
  FulltextRetrieveArgs english{.strategy = SupportedQueryMethods::AUTOSUGGEST, .query = "win",
                               .filters = eq("metadata.lang", "en"),
                               .search_fields = std::vector<std::string>{"typed"}, .autocomplete_field = "tag"};
  // Only document 3 is both English and a "win" match, so only its tag Wind remains.
  texts = std::get<std::vector<std::string>>(syncify(store_->fulltext()->retrieve(std::move(english))));
  EXPECT_EQ(texts, std::vector<std::string>{"Wind"});

  // SHINGLES answers with the stored texts holding "wind", from documents 2 and 3.
  FulltextRetrieveArgs shingles{.strategy = SupportedQueryMethods::SHINGLES, .query = "wind", .field = "text"};
  texts = std::get<std::vector<std::string>>(syncify(store_->fulltext()->retrieve(std::move(shingles))));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"solar wind", "wind farm"}));
  // The German filter leaves document 2 alone.
  FulltextRetrieveArgs german{.strategy = SupportedQueryMethods::SHINGLES, .query = "wind",
                              .filters = eq("metadata.lang", "de"), .field = "text"};
  texts = std::get<std::vector<std::string>>(syncify(store_->fulltext()->retrieve(std::move(german))));
  EXPECT_EQ(texts, std::vector<std::string>{"solar wind"});

  // Capture starts here, so only the failing call below can produce the checked line.
  tavlo_test::LogCapture logs;
  // AUTOCOMPLETE aimed at text, a plain text field rather than a completion one. The store answers
  // with an empty list instead of throwing and logs the engine's refusal.
  FulltextRetrieveArgs wrong{.strategy = SupportedQueryMethods::AUTOCOMPLETE, .query = "sol", .field = "text"};
  EXPECT_TRUE(std::get<std::vector<std::string>>(syncify(store_->fulltext()->retrieve(std::move(wrong)))).empty());
  EXPECT_TRUE(logs.has("error Error during DSL search:"));
}

// Update by query with quotes, backslashes and script-like text in content and metadata values.
// The values land as given, only on the filtered documents, and unusable metadata keys are
// refused.
TEST_F(OpenSearchNode, UpdateDeleteAndClearByQueryWithHostileInputStoredVerbatim) {
  store_->with_fulltext();
  std::vector<Chunk> chunks = articles();
  // Ids travel in bodies, never in a URL: any text is an id.
  chunks.push_back({.id = "../a/b?c#d é", .content = "odd id", .metadata = {{"topic", "odd"}, {"year", 1999}}});
  syncify(store_->fulltext()->create(chunks));
  // Mixes quotes, a statement separator, a comment marker, an escaped quote, a backslash and
  // JSON-looking text.
  const std::string hostile = "'; ctx.op = 'delete'; //\" \\ {\"x\": 1}";
  caps::UpdateArgs args{.filters = eq("metadata.topic", "space")};
  syncify(store_->fulltext()->update(json::object{{"content", hostile}, {"metadata", json::object{{"note", hostile}}}},
                                     std::move(args)));
  // The update reaches a document exactly when its topic is space, and only those documents gain
  // "note".
  for (const Chunk& c : all()) {
    const bool space = c.metadata.at("topic") == "space";
    EXPECT_EQ(c.content == hostile, space) << c.id;
    EXPECT_EQ(c.metadata.contains("note"), space) << c.id;
    if (space) {
      EXPECT_EQ(c.metadata.at("note"), json::value(hostile));
    }
    EXPECT_TRUE(c.metadata.contains("year")) << c.id;  // untouched entries stay
  }
  // Each key makes update throw DatastoreValueError: a hyphen, text carrying quotes and brackets,
  // an empty segment between dots, and a non-ASCII letter.
  for (const char* key : {"last-used", "a'] = 1; ctx.op = 'delete'; x['", "a..b", "ü"}) {
    EXPECT_THROW(syncify(store_->fulltext()->update(json::object{{"metadata", json::object{{key, 1}}}})),
                 tavlo_datastore::DatastoreValueError)
        << key;
  }
  // Without filters: every document.
  syncify(store_->fulltext()->update(json::object{{"metadata", json::object{{"seen", true}}}}));
  // All five documents gain "seen", the odd id included, and their other keys stay.
  for (const Chunk& c : all()) EXPECT_EQ(c.metadata.at("seen"), true) << c.id;

  // delete_ by filter hands back the engine's response, whose "deleted" counts the two energy
  // articles.
  json::value response = syncify(store_->fulltext()->delete_({.filters = eq("metadata.topic", "energy")}));
  EXPECT_EQ(response.at("deleted"), 2);
  // What remains, in year order: the odd id, then a3, then a4.
  EXPECT_EQ(ids(all()), (std::vector<std::string>{"../a/b?c#d é", "a3", "a4"}));
  // refresh is passed through so that the next read of all() no longer lists the deleted document.
  syncify(store_->fulltext()->delete_by_id(std::string("../a/b?c#d é"), {{"refresh", true}}));
  // A delete with order and limit removes only the oldest remaining document (a3), not everything.
  caps::DeleteArgs oldest{.options = QueryOptions({.order_by = "metadata.year", .limit = 1}),
                          .kwargs = {{"refresh", true}}};
  syncify(store_->fulltext()->delete_(std::move(oldest)));
  EXPECT_EQ(ids(all()), std::vector<std::string>{"a4"});
  // clear empties the index, so all() then returns nothing.
  syncify(store_->fulltext()->clear());
  EXPECT_TRUE(all().empty());
  // A bounded delete on an empty index sorts on fields it has never seen: nothing to do.
  caps::DeleteArgs evict{.options = QueryOptions({.order_by = "metadata.last_used_at", .limit = 2})};
  // There is nothing to delete, so delete_ returns a null JSON value and throws no error about the
  // unknown sort field.
  EXPECT_TRUE(syncify(store_->fulltext()->delete_(std::move(evict))).is_null());
}

// The k-NN capability with cosine space on the store's index. It covers filtered and paged nearest
// searches, update with re-embedding, delete and clear, and the errors after a dimension mismatch
// and after close.
TEST_F(OpenSearchNode, KnnSearchThroughItsOwnConnection) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  // ensure_index with dimension 3 creates the k-NN index. The second call, on the now existing
  // index, needs no arguments.
  store_->with_vector(invoker, {{"distance_strategy", "cosinesimil"}});
  syncify(store_->vector()->ensure_index({{"dimension", 3}}));
  syncify(store_->vector()->ensure_index());  // exists: nothing happens
  std::vector<caps::ChunkVector> pairs;
  // Forty documents near (0, 1, 0) with k "y"; three far from it with k "x".
  for (int i = 0; i < 40; ++i) {
    // Document y_i sits at (0.01·i, 1, 0), almost along the query (0, 1, 0). The x documents point
    // mostly along the first axis.
    pairs.push_back({Chunk{.id = "y" + std::to_string(i), .content = "y", .metadata = {{"k", "y"}, {"i", i}}},
                     {0.01 * i, 1.0, 0.0}});
  }
  pairs.push_back({Chunk{.id = "x1", .content = "one", .metadata = {{"k", "x"}}}, {1.0, 0.3, 0.0}});
  pairs.push_back({Chunk{.id = "x2", .content = "two", .metadata = {{"k", "x"}}}, {1.0, 0.2, 0.0}});
  pairs.push_back({Chunk{.id = "x3", .content = "three", .metadata = {{"k", "x"}}}, {1.0, 0.1, 0.0}});
  syncify(store_->vector()->create_from_vector(pairs));
  tavlo_os_test::refresh(index_);  // the k-NN connection's writes ask for no refresh

  // The filter inside the knn clause: the three far documents are found although forty
  // nearer ones do not pass it.
  caps::RetrieveArgs filtered{.filters = eq("metadata.k", "x"), .options = QueryOptions({.limit = 2})};
  // Among the x documents, x1 at (1, 0.3, 0) leans most toward (0, 1, 0), then x2 at (1, 0.2, 0).
  auto found = syncify(store_->vector()->retrieve_by_vector({0.0, 1.0, 0.0}, std::move(filtered)));
  EXPECT_EQ(ids(found), (std::vector<std::string>{"x1", "x2"}));
  ASSERT_TRUE(found[0].score.has_value());
  // Worked: cos = 0.3 / 1.04403 ≈ 0.28735, so the score is (1 + 0.28735) / 2 ≈ 0.64367.
  EXPECT_NEAR(*found[0].score, (1.0 + 0.3 / std::sqrt(1.09)) / 2.0, 1e-6);  // (1 + cos) / 2
  EXPECT_EQ(found[0].content, "one");
  EXPECT_EQ(found[0].metadata.at("k"), "x");
  // Offset 2 among the three filtered documents leaves only x3.
  caps::RetrieveArgs page{.filters = eq("metadata.k", "x"), .options = QueryOptions({.limit = 2, .offset = 2})};
  EXPECT_EQ(ids(syncify(store_->vector()->retrieve_by_vector({0.0, 1.0, 0.0}, std::move(page)))),
            std::vector<std::string>{"x3"});
  // Toward (1, 0, 0), x3 has the smallest angle (cos ≈ 0.995), ahead of x2 and x1 (≈ 0.958). The
  // best y, y39, reaches only ≈ 0.363.
  caps::RetrieveArgs nearest{.options = QueryOptions({.limit = 3})};
  EXPECT_EQ(ids(syncify(store_->vector()->retrieve_by_vector({1.0, 0.0, 0.0}, std::move(nearest)))),
            (std::vector<std::string>{"x3", "x2", "x1"}));
  // Offset 60 lies beyond all 43 documents, so the search returns nothing.
  caps::RetrieveArgs beyond{.options = QueryOptions({.limit = 5, .offset = 60})};
  EXPECT_TRUE(syncify(store_->vector()->retrieve_by_vector({1.0, 0.0, 0.0}, std::move(beyond))).empty());

  // Update re-embeds new content; delete and clear go through the store's client.
  syncify(store_->vector()->update(json::object{{"content", "abc"}}, {.filters = eq("id", "x1")}));
  tavlo_os_test::refresh(index_);
  // The new content "abc" was embedded by the same invoker as this query, so x1 is now the
  // nearest.
  auto by_text = syncify(store_->vector()->retrieve("abc", {.options = QueryOptions({.limit = 1})}));
  EXPECT_EQ(ids(by_text), std::vector<std::string>{"x1"});
  EXPECT_EQ(by_text[0].content, "abc");
  // Removing the forty y documents leaves the three x ones, counted through the store's client.
  syncify(store_->vector()->delete_({.filters = eq("metadata.k", "y")}));
  EXPECT_EQ(syncify(store_->get_size()), 3);
  // refresh makes the next count see only x3.
  syncify(store_->vector()->delete_by_id(std::vector<std::string>{"x1", "x2"}, {{"refresh", true}}));
  EXPECT_EQ(syncify(store_->get_size()), 1);
  syncify(store_->vector()->clear());
  EXPECT_EQ(syncify(store_->get_size()), 0);
  // A vector of another length fails the search in the engine.
  EXPECT_THROW(syncify(store_->vector()->retrieve_by_vector({1.0, 0.0})), tavlo_datastore::net::ElasticApiError);
  // Closed, the k-NN connection refuses; the store's client still works.
  syncify(store_->vector()->close());
  EXPECT_THROW(syncify(store_->vector()->retrieve_by_vector({1.0, 0.0, 0.0})), tavlo_core::ConnectionError);
  // The count still works after close because it goes through the store's client.
  EXPECT_EQ(syncify(store_->get_size()), 0);
}

// New content given under "content", "text" or the content field's name: the vector
// and hybrid updates store it encrypted with embeddings of the plaintext, also when
// the store is reached through its base class (as the factory hands it out).
TEST_F(OpenSearchNode, VectorAndHybridUpdatesEncryptAndReEmbedContentUnderEveryKey) {
  // Vector and hybrid stores share one encryptor over "content". The vector store searches "body",
  // and the hybrid one searches body and embeds into emb.
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto encryptor = std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(tavlo_elastic_test::content_key());
  store_->with_encryption(encryptor, {"content"});
  store_->with_vector(invoker, {{"query_field", "body"}, {"distance_strategy", "cosinesimil"}});
  const std::string hybrid_index = index_ + "-hybrid";
  // The guard removes the second index, which TearDown does not know about.
  tavlo_os_test::IndexGuard guard(hybrid_index);
  auto hybrid_store = OpenSearchDataStore::create({.index_name = hybrid_index, .url = tavlo_os_test::server_url()});
  hybrid_store->with_encryption(encryptor, {"content"});
  hybrid_store->with_hybrid(std::vector<caps::SearchConfig>{
      caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "body"}),
      caps::SearchConfig({.search_type = caps::HybridSearchType::VECTOR, .field = "emb", .em_invoker = invoker})});
  // The vector index is created with dimension 3 before the first write.
  syncify(store_->vector()->ensure_index({{"dimension", 3}}));
  std::vector<Chunk> chunks;
  // One chunk per content key, with the key as its id, so each later update can be traced by id.
  for (const std::string& key : tavlo_elastic_test::content_keys()) chunks.push_back({.id = key, .content = "old"});
  // Base-class pointers, so the calls below go through BaseDataStore's vector() and hybrid().
  std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> vector_base = store_;
  std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> hybrid_base = hybrid_store;
  syncify(store_->vector()->create(chunks));
  // A hybrid create reached through the base class embeds the plaintext too.
  syncify(hybrid_base->hybrid()->create(chunks));
  tavlo_os_test::refresh(hybrid_index);
  // Reads the raw source of the hybrid index: body must hold ciphertext, and emb the embedding of
  // the plaintext "old".
  tavlo_elastic_test::expect_encrypted_and_embedded(
      tavlo_elastic_test::stored_source(tavlo_os_test::admin_client(), hybrid_index, "content"), "body", "old", {"emb"});

  tavlo_elastic_test::expect_content_updates_encrypted_and_reembedded(
      *vector_base->vector(), *hybrid_base->hybrid(), tavlo_os_test::admin_client(), index_, hybrid_index);
  // Read back through the store: the plaintext, found by its new embedding.
  auto found = syncify(store_->vector()->retrieve("new text", {.options = QueryOptions({.limit = 1})}));
  // The chunk whose content arrived under "text" is the one found by the embedding of its new
  // text, and it reads back decrypted.
  ASSERT_EQ(ids(found), std::vector<std::string>{"text"});
  EXPECT_EQ(found[0].content, "new text");
}

// No ensure_index here: the first create has to build the index and its k-NN mapping.
TEST_F(OpenSearchNode, TheFirstKnnWriteCreatesAMissingIndexWithTheKnnMapping) {
  store_->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(), {{"distance_strategy", "innerproduct"}});
  syncify(store_->vector()->create(std::vector<Chunk>{{.id = "1", .content = "ab"}, {.id = "2", .content = "abc"}}));
  const json::value mapping = syncify(tavlo_os_test::admin_client()->request("GET", "/" + index_ + "/_mapping"));
  const json::value& vector = mapping.at(index_).at("mappings").at("properties").at("vector");
  EXPECT_EQ(vector.at("type"), "knn_vector");
  // Three matches the length of the embeddings FakeEMInvoker produced in the other tests.
  EXPECT_EQ(vector.at("dimension"), 3);
  EXPECT_EQ(vector.at("method").at("engine"), "lucene");
  EXPECT_EQ(vector.at("method").at("space_type"), "innerproduct");
  // k-NN writes ask for no refresh, so the count would not see them without this.
  tavlo_os_test::refresh(index_);
  EXPECT_EQ(syncify(store_->get_size()), 2);
}

// Needs the vector capability attached before the shared helper writes the chunks.
TEST_F(OpenSearchNode, TenThousandChunksOf384DimensionsWithoutABatchSizeAreAllStored) {
  store_->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(), {{"distance_strategy", "cosinesimil"}});
  tavlo_elastic_test::expect_large_unbatched_create_stored(*store_, tavlo_os_test::admin_client(), index_);
}

// The shared helper checks exact metadata matches in the index this store created.
TEST_F(OpenSearchNode, ExactMatchesOnLongMetadataTextsInTheIndexTheStoreMade) {
  store_->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(), {{"distance_strategy", "cosinesimil"}});
  tavlo_elastic_test::expect_exact_matches_on_long_texts(*store_, tavlo_os_test::admin_client(), index_);
}

// Hybrid search with a weighted fulltext clause and a weighted k-NN clause. Filters and paging
// must apply inside the knn clause rather than after it.
TEST_F(OpenSearchNode, HybridKnnClausesKeepTheirHitsOnLaterPagesAndUnderFilters) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  std::vector<caps::SearchConfig> config{
      caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "body", .weight = 1.0}),
      caps::SearchConfig(
          {.search_type = caps::HybridSearchType::VECTOR, .field = "emb", .weight = 0.5, .em_invoker = invoker})};
  // Fulltext on body with weight 1.0, vectors in emb with weight 0.5.
  store_->with_hybrid(config);
  syncify(store_->hybrid()->create(articles()));
  caps::RetrieveArgs args{.filters = eq("metadata.topic", "energy"), .options = QueryOptions({.limit = 3})};
  auto found = syncify(store_->hybrid()->retrieve("convert wind", std::move(args)));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].id, "a2");
  for (const auto& c : found) EXPECT_EQ(c.metadata.at("topic"), "energy");
  EXPECT_EQ(found[0].content, "wind turbines convert wind");
  // Hybrid results carry no score.
  EXPECT_FALSE(found[0].score.has_value());

  // Vectors only: twelve documents, the filter admitting the four farthest. A knn
  // clause asked for `limit` neighbours among all documents and filtered afterwards
  // would find none of them, and a second page would be empty.
  std::vector<Chunk> more;
  // One dense field, emb, with a list of chunk and vector pairs filled in the loop.
  caps::FieldChunkVectors dense{{"emb", {}}};
  for (int i = 0; i < 12; ++i) {
    Chunk c{.id = "h" + std::to_string(i), .content = "zz", .metadata = {{"far", i >= 8}, {"i", i}}};
    // h_i sits at (1, 0.1·i, 0), so h0 is nearest to (1, 0, 0) and h11 farthest. far is true for
    // h8 to h11.
    dense[0].second.push_back({c, {1.0, 0.1 * i, 0.0}});
    more.push_back(std::move(c));
  }
  caps::HybridCreateFromVectorArgs create{.dense_vectors = dense};
  syncify(store_->hybrid()->create_from_vector(more, std::move(create)));
  caps::HybridRetrieveByVectorArgs far{.dense_vectors = caps::FieldVectors{{"emb", {1.0, 0.0, 0.0}}},
                                       .filters = eq("metadata.far", true),
                                       .options = QueryOptions({.limit = 2})};
  // Among the far documents h8 to h11, the first page of two gives h8 and h9.
  EXPECT_EQ(ids(syncify(store_->hybrid()->retrieve_by_vector(std::move(far)))),
            (std::vector<std::string>{"h8", "h9"}));
  caps::HybridRetrieveByVectorArgs second{.dense_vectors = caps::FieldVectors{{"emb", {1.0, 0.0, 0.0}}},
                                          .filters = eq("metadata.far", true),
                                          .options = QueryOptions({.limit = 2, .offset = 2})};
  // Offset 2 gives the remaining two, h10 and h11.
  EXPECT_EQ(ids(syncify(store_->hybrid()->retrieve_by_vector(std::move(second)))),
            (std::vector<std::string>{"h10", "h11"}));
  // A sort orders the documents the clauses match: the knn clause matches the
  // offset + limit nearest (h0, h1, h2), sorted here by "i" descending.
  caps::HybridRetrieveByVectorArgs ordered{
      .dense_vectors = caps::FieldVectors{{"emb", {1.0, 0.0, 0.0}}},
      .options = QueryOptions({.include_fields = std::vector<std::string>{"metadata"},
                               .order = {OrderSpec("metadata.i", "desc")}, .limit = 2, .offset = 1})};
  found = syncify(store_->hybrid()->retrieve_by_vector(std::move(ordered)));
  // Worked: offset 1 + limit 2 = 3, so the knn clause matches h0, h1 and h2. Sorted by i
  // descending that is h2, h1, h0, and offset 1 drops h2.
  EXPECT_EQ(ids(found), (std::vector<std::string>{"h1", "h0"}));
  // content still comes back although include_fields names only metadata.
  EXPECT_EQ(found[0].content, "zz");

  // Update re-embeds; delete needs filters; clear keeps the index.
  syncify(store_->hybrid()->update(json::object{{"content", "black holes bend light"}}, {.filters = eq("id", "h0")}));
  caps::HybridRetrieveByVectorArgs moved{
      .dense_vectors = caps::FieldVectors{{"emb", tavlo_test::FakeEMInvoker::embed("black holes bend light")}},
      .filters = exists("metadata.far"), .options = QueryOptions({.limit = 1})};
  // The query vector is the embedding of the new text, and exists keeps the search to the h
  // documents, so h0 is found.
  EXPECT_EQ(ids(syncify(store_->hybrid()->retrieve_by_vector(std::move(moved)))), std::vector<std::string>{"h0"});
  // exists matches all twelve h documents, which leaves the four articles.
  syncify(store_->hybrid()->delete_({.filters = exists("metadata.far")}));
  EXPECT_EQ(syncify(store_->get_size()), 4);
  syncify(store_->hybrid()->clear());
  EXPECT_EQ(syncify(store_->get_size()), 0);
}

// Failures on writes: the missing index, a batch with a bad item, a k-NN write of the wrong
// dimension, and index names that are refused.
TEST_F(OpenSearchNode, EngineFailuresAreReportedNotSwallowedOnWrites) {
  // An index that does not exist yet holds nothing: it counts 0 and a search of it
  // finds nothing, with no error line.
  EXPECT_EQ(syncify(store_->get_size()), 0);
  store_->with_fulltext();
  tavlo_test::LogCapture logs;
  // A search of the index that does not exist yet returns empty, and no error-level line is
  // logged.
  EXPECT_TRUE(syncify(store_->fulltext()->retrieve()).empty());
  EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{});
  // n1 first maps metadata.n as a number. In the batch, n3 puts an object there, and n2 is stored
  // anyway, so the count ends at 2.
  syncify(store_->fulltext()->create(Chunk{.id = "n1", .content = "x", .metadata = {{"n", 1}}}));
  std::vector<Chunk> mixed{{.id = "n2", .content = "y", .metadata = {{"n", 2}}},
                           {.id = "n3", .content = "z", .metadata = {{"n", json::object{{"deep", 1}}}}}};
  try {
    syncify(store_->fulltext()->create(mixed));
    FAIL();
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    // rfind with position 0 checks that the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Bulk indexing failed. First error reason: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(syncify(store_->get_size()), 2);
  // A k-NN write of another dimension is refused item by item, with the reason.
  store_->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(), {{"index_name", index_ + "-v"}});
  tavlo_os_test::IndexGuard guard(index_ + "-v");
  // The index takes vectors of length 2, and the chunk below carries 3.
  syncify(store_->vector()->ensure_index({{"dimension", 2}}));
  std::vector<caps::ChunkVector> wrong{{Chunk{.id = "w", .content = "w"}, {1.0, 0.0, 0.0}}};
  try {
    syncify(store_->vector()->create_from_vector(wrong));
    FAIL();
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Bulk indexing failed. First error reason: ", 0), 0u) << e.what();
  }
  // Index names that would reach other indexes or paths are refused.
  for (const std::string bad : {"*", "_all", "a,b", "../x"}) {
    // Refused both when a store is created and when a capability is given its own index_name.
    EXPECT_THROW(OpenSearchDataStore::create({.index_name = bad, .url = tavlo_os_test::server_url()}),
                 tavlo_datastore::DatastoreValueError);
    EXPECT_THROW(store_->with_fulltext({{"index_name", bad}}), tavlo_datastore::DatastoreValueError);
  }
}

}  // namespace
