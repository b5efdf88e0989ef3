// Request shapes of the Elasticsearch store against the recording HTTP stand-in: the
// paths the test node cannot serve (update by query with painless, delete by query),
// the fixed faults (bulk item errors, failed selections, update failures), the kNN
// and hybrid bodies, authentication, and the mapping of 401, 409 and time-outs.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "support/recording_server.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"
#include "tavlo_datastore/data_store/_elastic_core/index_manager.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::ElasticsearchDataStore;
using tavlo_datastore::data_store::elasticsearch::FulltextRetrieveArgs;
using tavlo_datastore::data_store::elasticsearch::SupportedQueryMethods;
using tavlo_test::CannedResponse;
using tavlo_test::RecordedRequest;
using tavlo_test::RecordingServer;

const char* SEARCH_HITS =
    R"({"hits":{"hits":[{"_id":"a","_score":0.9,"_source":{"text":"A","metadata":{"k":1}}},)"
    R"({"_id":"b","_score":0.5,"_source":{"text":"B","metadata":{}}}]}})";

// The mapping entry of every index the stores create: metadata texts (and a cache
// entry's key and value also when they look like dates) with a keyword sub-field of
// 10922 characters.
const std::string METADATA_TEMPLATES =
    R"("dynamic_templates":[{"metadata_original_key":{"path_match":"metadata.original_key","match_mapping_type":"date",)"
    R"("mapping":{"type":"text","fields":{"keyword":{"type":"keyword","ignore_above":10922}}}}},)"
    R"({"metadata_cache_value":{"path_match":"metadata.cache_value","match_mapping_type":"date",)"
    R"("mapping":{"type":"text","fields":{"keyword":{"type":"keyword","ignore_above":10922}}}}},)"
    R"({"metadata_strings":{"path_match":"metadata.*","match_mapping_type":"string",)"
    R"("mapping":{"type":"text","fields":{"keyword":{"type":"keyword","ignore_above":10922}}}}}])";

// Answers by endpoint: searches with two hits, bulk and writes with success.
CannedResponse default_answer(const RecordedRequest& r) {
  if (r.target.find("/_search") != std::string::npos) return {.body = SEARCH_HITS};
  if (r.target.find("/_count") != std::string::npos) return {.body = R"({"count":7})"};
  if (r.target.find("/_bulk") != std::string::npos) return {.body = R"({"errors":false,"items":[]})"};
  if (r.target.find("/_update_by_query") != std::string::npos) return {.body = R"({"updated":1,"failures":[]})"};
  if (r.target.find("/_delete_by_query") != std::string::npos) return {.body = R"({"deleted":2,"failures":[]})"};
  if (r.method == "HEAD") return {.body = ""};
  return {.body = R"({"acknowledged":true})"};
}

// default_answer, except that no index exists.
CannedResponse missing_index(const RecordedRequest& r) {
  if (r.method == "HEAD") return {.status = 404, .reason = "Not Found", .body = ""};
  return default_answer(r);
}

std::shared_ptr<ElasticsearchDataStore> store_on(const RecordingServer& server, ElasticsearchDataStore::Args args = {}) {
  if (args.index_name.empty()) args.index_name = "docs";
  if (!args.url && !args.client) args.url = server.url();
  return ElasticsearchDataStore::create(std::move(args));
}

std::vector<RecordedRequest> to(const RecordingServer& server, std::string_view path_part) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.target.find(path_part) != std::string::npos) out.push_back(r);
  }
  return out;
}

json::value body_of(const RecordedRequest& r) { return json::parse(r.body); }

TEST(ElasticsearchRequests, BulkCreateWritesActionAndDocumentPairsWithRefresh) {
  RecordingServer server(default_answer);
  auto store = store_on(server);
  store->with_fulltext();
  std::vector<Chunk> chunks{{.id = "1", .content = "x", .metadata = {{"k", 1}}}, {.id = "2", .content = "y"},
                            {.id = "3", .content = "z"}};
  caps::CreateArgs args{.batch_size = 2};
  syncify(store->fulltext()->create(chunks, std::move(args)));
  const auto bulks = to(server, "/_bulk");
  ASSERT_EQ(bulks.size(), 2u);
  EXPECT_EQ(bulks[0].target, "/_bulk?refresh=true");
  EXPECT_EQ(bulks[0].header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(bulks[0].body,
            "{\"index\":{\"_index\":\"docs\",\"_id\":\"1\"}}\n{\"text\":\"x\",\"metadata\":{\"k\":1}}\n"
            "{\"index\":{\"_index\":\"docs\",\"_id\":\"2\"}}\n{\"text\":\"y\",\"metadata\":{}}\n");
  caps::CreateArgs dup{.kwargs = {{"refresh", false}}};
  EXPECT_THROW(syncify(store->fulltext()->create(chunks, std::move(dup))), tavlo_core::TypeError);
}

// The fulltext capability's first write asks once whether the index exists and makes a
// missing one with the stores' mapping (dynamic mapping would take a first content that
// reads as a date for a date and refuse every later one); later writes send the bulk
// request alone. An index that exists, or that another program made in between, is
// left as it is.
TEST(ElasticsearchRequests, TheFirstFulltextWriteMakesAMissingIndexWithTheStoresMapping) {
  const auto mapping_of = [](const std::string& field) {
    return R"({"mappings":{"properties":{")" + field + R"(":{"type":"text"},"metadata":{"type":"object",)"
           R"("enabled":true}},)" + METADATA_TEMPLATES + "}}";
  };
  const RecordingServer::Handler made_meanwhile = [](const RecordedRequest& r) {
    if (r.method == "PUT") {
      return CannedResponse{.status = 400, .reason = "Bad Request",
                            .body = R"({"error":{"type":"resource_already_exists_exception","reason":"exists"}})"};
    }
    return missing_index(r);
  };
  struct Case {
    const char* name;
    RecordingServer::Handler handler;
    std::string query_field;
    std::vector<std::string> first_write;  // method and target of each request
    std::string created;                   // the body of the PUT, if any
  };
  const std::vector<Case> cases{
      {"missing", missing_index, "text", {"HEAD /docs", "PUT /docs", "POST /_bulk?refresh=true"}, mapping_of("text")},
      {"missing, another query field", missing_index, "body",
       {"HEAD /docs", "PUT /docs", "POST /_bulk?refresh=true"}, mapping_of("body")},
      {"made by another program meanwhile", made_meanwhile, "text",
       {"HEAD /docs", "PUT /docs", "POST /_bulk?refresh=true"}, mapping_of("text")},
      {"existing", default_answer, "text", {"HEAD /docs", "POST /_bulk?refresh=true"}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server(c.handler);
    auto store = store_on(server);
    store->with_fulltext({{"query_field", c.query_field}});
    const auto sent = [&server] {
      std::vector<std::string> out;
      for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
      return out;
    };
    // Named arguments the bulk request cannot take are refused before any request.
    caps::CreateArgs refused{.kwargs = {{"refresh", false}}};
    EXPECT_THROW(syncify(store->fulltext()->create(Chunk{.id = "0", .content = "x"}, std::move(refused))),
                 tavlo_core::TypeError);
    EXPECT_TRUE(server.requests().empty());
    syncify(store->fulltext()->create(Chunk{.id = "1", .content = "2024-05-01"}));
    EXPECT_EQ(sent(), c.first_write);
    for (const auto& r : server.requests()) {
      if (r.method == "PUT") {
        EXPECT_EQ(r.body, c.created);
      }
    }
    const std::size_t before = server.requests().size();
    syncify(store->fulltext()->create(Chunk{.id = "2", .content = "later"}));
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(sent().back(), "POST /_bulk?refresh=true");
  }

  // A creation that fails fails the write before its bulk request; the next write asks
  // again.
  int puts = 0;
  RecordingServer refusing([&puts](const RecordedRequest& r) {
    if (r.method == "PUT" && ++puts == 1) {
      return CannedResponse{.status = 403, .reason = "Forbidden",
                            .body = R"({"error":{"type":"security_exception","reason":"no create_index"}})"};
    }
    return missing_index(r);
  });
  auto store = store_on(refusing);
  store->with_fulltext();
  EXPECT_THROW(syncify(store->fulltext()->create(Chunk{.id = "1", .content = "x"})),
               tavlo_datastore::net::ElasticApiError);
  EXPECT_TRUE(to(refusing, "/_bulk").empty());
  syncify(store->fulltext()->create(Chunk{.id = "1", .content = "x"}));
  EXPECT_EQ(puts, 2);
  EXPECT_EQ(to(refusing, "/_bulk").size(), 1u);
}

TEST(ElasticsearchRequests, RejectedBulkItemsRaiseWithTheFirstReason) {
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.find("/_bulk") != std::string::npos) {
      return CannedResponse{
          .body = R"({"errors":true,"items":[{"index":{"_id":"1","status":201}},)"
                  R"({"index":{"_id":"2","status":400,"error":{"type":"document_parsing_exception",)"
                  R"("reason":"failed to parse field [metadata.v]"}}}]})"};
    }
    return default_answer(r);
  });
  auto store = store_on(server);
  store->with_fulltext();
  std::vector<Chunk> chunks{{.id = "1", .content = "x"}, {.id = "2", .content = "y"}};
  try {
    syncify(store->fulltext()->create(chunks));
    FAIL() << "no error";
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Bulk indexing failed. First error reason: failed to parse field [metadata.v]. Check the documents "
                 "and index mapping, then retry.");
  }
}

TEST(ElasticsearchRequests, SearchesShapeFilterWindowSortAndSurviveEngineErrors) {
  RecordingServer server(default_answer);
  auto store = store_on(server);
  store->with_fulltext();
  caps::RetrieveArgs args{.filters = eq("metadata.category", "news"),
                          .options = QueryOptions({.order_by = "metadata.n", .limit = 5, .offset = 10})};
  const auto chunks = syncify(store->fulltext()->retrieve(std::move(args)));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].id, "a");
  EXPECT_EQ(chunks[0].content, "A");
  EXPECT_EQ(json::serialize(body_of(to(server, "/_search").back())),
            R"({"query":{"term":{"metadata.category.keyword":"news"}},"from":10,"size":5,)"
            R"("sort":[{"metadata.n":{"order":"asc","unmapped_type":"keyword"}}]})");

  FulltextRetrieveArgs bm25{.strategy = SupportedQueryMethods::BM25, .query = "solar", .filters = eq("metadata.a", 1),
                            .extra_body = json::parse(R"({"track_total_hits":true})")};
  syncify(store->fulltext()->retrieve(std::move(bm25)));
  EXPECT_EQ(json::serialize(body_of(to(server, "/_search").back())),
            R"({"query":{"bool":{"must":[{"term":{"metadata.a":1}},{"match":{"text":{"query":"solar"}}}]}},)"
            R"("track_total_hits":true})");

  syncify(store->fulltext()->retrieve_fuzzy("helo", {.max_distance = 1, .filters = eq("metadata.a", 1)}));
  EXPECT_EQ(json::serialize(body_of(to(server, "/_search").back())),
            R"({"query":{"bool":{"must":[{"match":{"text":{"query":"helo","fuzziness":1}}}],)"
            R"("filter":[{"term":{"metadata.a":1}}]}}})");
  const std::size_t before = server.requests().size();
  caps::RetrieveFuzzyArgs far{.max_distance = 3};
  try {
    syncify(store->fulltext()->retrieve_fuzzy("helo", std::move(far)));
    FAIL();
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_STREQ(e.what(), "Fuzzy max_distance must be 0, 1 or 2. Correct the value and retry.");
  }
  // A filter that admits nothing needs no request.
  caps::RetrieveArgs nothing{.filters = not_(and_())};
  EXPECT_TRUE(syncify(store->fulltext()->retrieve(std::move(nothing))).empty());
  EXPECT_EQ(server.requests().size(), before);

  // An index that does not exist yet holds nothing: an empty answer, and no error line.
  RecordingServer missing([](const RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      return CannedResponse{.status = 404, .reason = "Not Found",
                            .body = R"({"error":{"type":"index_not_found_exception","reason":"no such index [docs]"}})"};
    }
    return default_answer(r);
  });
  auto unmade = store_on(missing);
  unmade->with_fulltext();
  tavlo_test::LogCapture logs;
  EXPECT_TRUE(syncify(unmade->fulltext()->retrieve()).empty());
  EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{});
  // A search the engine refuses answers nothing and says why.
  RecordingServer failing([](const RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      return CannedResponse{.status = 400, .reason = "Bad Request",
                            .body = R"({"error":{"type":"illegal_argument_exception","reason":"bad query"}})"};
    }
    return default_answer(r);
  });
  auto broken = store_on(failing);
  broken->with_fulltext();
  EXPECT_TRUE(syncify(broken->fulltext()->retrieve()).empty());
  EXPECT_TRUE(logs.has("error Error during DSL search: ApiError(400, 'illegal_argument_exception', 'bad query')"));
}

TEST(ElasticsearchRequests, SuggestionBodies) {
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      return CannedResponse{.body = R"({"hits":{"hits":[{"_id":"1","highlight":{"title":["sol","solar"]}}]},)"
                                    R"("suggest":{"title_suggestion":[{"options":[{"text":"solar"}]}]},)"
                                    R"("aggregations":{"unique_titles":{"buckets":[{"key":"Solar"}]}}})"};
    }
    return default_answer(r);
  });
  auto store = store_on(server);
  store->with_fulltext();
  FulltextRetrieveArgs autocomplete{.strategy = SupportedQueryMethods::AUTOCOMPLETE, .query = "so",
                                    .field = "title"};
  auto texts = std::get<std::vector<std::string>>(syncify(store->fulltext()->retrieve(std::move(autocomplete))));
  EXPECT_EQ(texts, std::vector<std::string>{"solar"});
  EXPECT_EQ(json::serialize(body_of(to(server, "/_search").back())),
            R"({"_source":{"excludes":["vector","metadata"]},"suggest":{"title_suggestion":{"prefix":"so",)"
            R"("completion":{"field":"title","fuzzy":{"fuzziness":1,"min_length":3},"size":20,"skip_duplicates":true}}}})");

  FulltextRetrieveArgs autosuggest{.strategy = SupportedQueryMethods::AUTOSUGGEST, .query = "sol",
                                   .filters = eq("metadata.lang", "en"),
                                   .search_fields = std::vector<std::string>{"title"},
                                   .autocomplete_field = "title.keyword"};
  texts = std::get<std::vector<std::string>>(syncify(store->fulltext()->retrieve(std::move(autosuggest))));
  EXPECT_EQ(texts, std::vector<std::string>{"Solar"});
  EXPECT_EQ(json::serialize(body_of(to(server, "/_search").back())),
            R"({"query":{"bool":{"must":[{"multi_match":{"query":"sol","type":"bool_prefix","fields":["title"],)"
            R"("fuzzy_transpositions":true}}],"filter":[{"term":{"metadata.lang.keyword":"en"}}]}},)"
            R"("_source":{"excludes":["vector","metadata"]},"aggs":{"unique_titles":{"terms":{"field":"title.keyword",)"
            R"("size":20}}}})");

  FulltextRetrieveArgs shingles{.strategy = SupportedQueryMethods::SHINGLES, .query = "sol", .field = "title"};
  texts = std::get<std::vector<std::string>>(syncify(store->fulltext()->retrieve(std::move(shingles))));
  EXPECT_EQ(texts, (std::vector<std::string>{"sol", "solar"}));
  EXPECT_EQ(json::serialize(body_of(to(server, "/_search").back())),
            R"({"query":{"bool":{"should":[{"prefix":{"title":{"value":"sol"}}},{"match":{"title":{"query":"sol",)"
            R"("fuzziness":"AUTO"}}}],"minimum_should_match":1}},"size":20,"highlight":{"fields":{"title":)"
            R"({"pre_tags":[""],"post_tags":[""]}}}})");

  const std::size_t before = server.requests().size();
  FulltextRetrieveArgs short_query{.strategy = SupportedQueryMethods::AUTOSUGGEST, .query = " ab ",
                                   .search_fields = std::vector<std::string>{"title"},
                                   .autocomplete_field = "t"};
  EXPECT_TRUE(std::get<std::vector<std::string>>(syncify(store->fulltext()->retrieve(std::move(short_query)))).empty());
  EXPECT_EQ(server.requests().size(), before);
  FulltextRetrieveArgs no_query{.strategy = SupportedQueryMethods::SHINGLES, .extra_body = json::object()};
  try {
    syncify(store->fulltext()->retrieve(std::move(no_query)));
    FAIL();
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_STREQ(e.what(), "Query is required for shingles search. Provide the missing value and retry.");
  }
  FulltextRetrieveArgs extra{.extra_body = json::object()};
  EXPECT_THROW(syncify(store->fulltext()->retrieve(std::move(extra))), tavlo_datastore::DatastoreValueError);
}

TEST(ElasticsearchRequests, UpdateByQuerySendsPainlessWithParamsRefreshesAndRetriesConflicts) {
  int attempts = 0;
  RecordingServer server([&attempts](const RecordedRequest& r) {
    if (r.target.find("/_update_by_query") != std::string::npos && ++attempts == 1) {
      return CannedResponse{.status = 409, .reason = "Conflict",
                            .body = R"({"error":{"type":"version_conflict_engine_exception","reason":"conflict"}})"};
    }
    return default_answer(r);
  });
  auto store = store_on(server);
  store->with_fulltext();
  json::object values{{"content", "new"}, {"metadata", json::object{{"author", "a"}, {"tags", json::array{"x"}}}}};
  caps::UpdateArgs args{.filters = eq("metadata.source", "wiki"),
                        .kwargs = {{"retry_config", json::object{{"base_delay", 0.01}}}}};
  syncify(store->fulltext()->update(values, std::move(args)));
  const auto updates = to(server, "/_update_by_query");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].target, "/docs/_update_by_query");
  EXPECT_EQ(json::serialize(body_of(updates[1])),
            R"({"query":{"term":{"metadata.source.keyword":"wiki"}},"script":{"source":"ctx._source.metadata.author = )"
            R"(params['metadata.author']; ctx._source.metadata.tags = params['metadata.tags']; ctx._source.text = )"
            R"(params.text","params":{"metadata.author":"a","metadata.tags":["x"],"text":"new"},"lang":"painless"}})");
  EXPECT_EQ(server.requests().back().target, "/docs/_refresh");

  // No filter: every document (match_all); a hostile path is refused before any request.
  syncify(store->fulltext()->update(json::object{{"metadata", json::object{{"n", 1}}}}));
  EXPECT_EQ(json::serialize(body_of(to(server, "/_update_by_query").back()).at("query")), R"({"match_all":{}})");
  const std::size_t before = server.requests().size();
  for (const char* key : {"last-used", "a'] = 1; ctx.op = 'delete'; x['", "a..b"}) {
    json::object hostile{{"metadata", json::object{{key, 1}}}};
    EXPECT_THROW(syncify(store->fulltext()->update(hostile)), tavlo_datastore::DatastoreValueError) << key;
  }
  EXPECT_EQ(server.requests().size(), before);
}

TEST(ElasticsearchRequests, UpdateFailuresRaiseAfterTheRefresh) {
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.find("/_update_by_query") != std::string::npos) {
      return CannedResponse{.body = R"({"updated":0,"failures":[{"id":"1","cause":{"reason":"boom"}}]})"};
    }
    return default_answer(r);
  });
  auto store = store_on(server);
  store->with_fulltext();
  EXPECT_THROW(syncify(store->fulltext()->update(json::object{{"content", "x"}})),
               tavlo_datastore::DatastoreRuntimeError);
  EXPECT_EQ(server.requests().back().target, "/docs/_refresh");
}

TEST(ElasticsearchRequests, DeletesByFilterByWindowAndById) {
  RecordingServer server(default_answer);
  auto store = store_on(server);
  store->with_fulltext();
  tavlo_test::LogCapture logs(spdlog::level::info);
  EXPECT_TRUE(syncify(store->fulltext()->delete_()).is_null());
  EXPECT_TRUE(logs.has("No filters or options provided, delete is a no-op."));
  EXPECT_TRUE(server.requests().empty());

  caps::DeleteArgs by_filter{.filters = eq("metadata.a", 1)};
  json::value response = syncify(store->fulltext()->delete_(std::move(by_filter)));
  EXPECT_EQ(response.at("deleted"), 2);
  auto deletes = to(server, "/_delete_by_query");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, "/docs/_delete_by_query?refresh=true");
  EXPECT_EQ(deletes[0].body, R"({"query":{"term":{"metadata.a":1}}})");

  caps::DeleteArgs no_refresh{.filters = eq("metadata.a", 1), .kwargs = {{"refresh", false}}};
  syncify(store->fulltext()->delete_(std::move(no_refresh)));
  EXPECT_EQ(to(server, "/_delete_by_query").back().target, "/docs/_delete_by_query?refresh=false");

  // A window: one search for the ids, then one delete of those ids.
  caps::DeleteArgs window{.options = QueryOptions({.order_by = "metadata.n", .limit = 2})};
  syncify(store->fulltext()->delete_(std::move(window)));
  EXPECT_EQ(to(server, "/_search").back().body,
            R"({"from":0,"size":2,"sort":[{"metadata.n":{"order":"asc","unmapped_type":"keyword"}}]})");
  EXPECT_EQ(to(server, "/_delete_by_query").back().body,
            R"({"query":{"bool":{"filter":[{"terms":{"_id":["a","b"]}}]}}})");

  // Options that bound nothing delete by the filter alone; without a filter, nothing.
  const std::size_t searches = to(server, "/_search").size();
  caps::DeleteArgs unbounded{.filters = eq("metadata.a", 2), .options = QueryOptions({.order_by = "metadata.n"})};
  syncify(store->fulltext()->delete_(std::move(unbounded)));
  EXPECT_EQ(to(server, "/_search").size(), searches);
  EXPECT_EQ(to(server, "/_delete_by_query").back().body, R"({"query":{"term":{"metadata.a":2}}})");
  const std::size_t total = server.requests().size();
  caps::DeleteArgs order_only{.options = QueryOptions({.order_by = "metadata.n"})};
  syncify(store->fulltext()->delete_(std::move(order_only)));
  EXPECT_EQ(server.requests().size(), total);

  syncify(store->fulltext()->delete_by_id(std::string("x")));
  EXPECT_EQ(to(server, "/_delete_by_query").back().target, "/docs/_delete_by_query");
  EXPECT_EQ(to(server, "/_delete_by_query").back().body, R"({"query":{"bool":{"filter":[{"terms":{"_id":["x"]}}]}}})");

  syncify(store->fulltext()->clear());
  EXPECT_EQ(to(server, "/_delete_by_query").back().target, "/docs/_delete_by_query?refresh=true");
  EXPECT_EQ(to(server, "/_delete_by_query").back().body, R"({"query":{"match_all":{}}})");
}

TEST(ElasticsearchRequests, ABoundedDeleteWhoseSelectionFailsRaises) {
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      return CannedResponse{.status = 500, .reason = "Internal Server Error", .body = R"({"error":"boom"})"};
    }
    return default_answer(r);
  });
  auto store = store_on(server);
  store->with_fulltext();
  caps::DeleteArgs window{.options = QueryOptions({.limit = 2})};
  EXPECT_THROW(syncify(store->fulltext()->delete_(std::move(window))), tavlo_datastore::net::ElasticApiError);
  EXPECT_TRUE(to(server, "/_delete_by_query").empty());
}

TEST(ElasticsearchRequests, VectorSearchPutsTheFilterInsideKnnAndPagesLocally) {
  RecordingServer server(missing_index);
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto store = store_on(server);
  store->with_vector(invoker);
  caps::RetrieveArgs args{.filters = eq("metadata.k", 1), .options = QueryOptions({.limit = 1, .offset = 1})};
  const auto chunks = syncify(store->vector()->retrieve_by_vector({1.0, 0.0, 0.5}, std::move(args)));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].id, "b");
  EXPECT_EQ(chunks[0].score, 0.5);
  EXPECT_EQ(json::serialize(body_of(to(server, "/_search").back())),
            R"({"knn":{"field":"vector","query_vector":[1E0,0E0,5E-1],"k":2,"num_candidates":50,)"
            R"("filter":{"term":{"metadata.k":1}}},"size":2})");

  // The first write declares the vector field of a new index.
  std::vector<caps::ChunkVector> pairs{{Chunk{.id = "v1", .content = "t"}, {0.1, 0.2}}};
  syncify(store->vector()->create_from_vector(pairs));
  const auto creates = to(server, "/docs");
  bool created = false;
  for (const auto& r : creates) {
    if (r.method == "PUT") {
      created = true;
      // The engine chooses the vector index; metadata texts get a keyword sub-field
      // long enough for exact matches on long texts.
      EXPECT_EQ(r.body, R"({"mappings":{"properties":{"text":{"type":"text"},"vector":{"type":"dense_vector",)"
                        R"("dims":2,"index":true,"similarity":"cosine"},"metadata":{"type":"object",)"
                        R"("enabled":true}},)" + METADATA_TEMPLATES + "}}");
    }
  }
  EXPECT_TRUE(created);
  // Without filters the vector update does nothing.
  const std::size_t before = server.requests().size();
  syncify(store->vector()->update(json::object{{"metadata", json::object{{"a", 1}}}}));
  EXPECT_EQ(server.requests().size(), before);
}

TEST(ElasticsearchRequests, EnsureIndexSendsTheDefaultMappingAndCustomOnesUnchanged) {
  RecordingServer server(missing_index);
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto store = store_on(server);
  store->with_vector(invoker);
  const auto created = [&] { return to(server, "/docs").back().body; };
  syncify(store->vector()->ensure_index({{"dimension", 384}, {"distance_strategy", "dot_product"}}));
  // The vector field as declared, without index options: the engine picks its index.
  EXPECT_EQ(created(), R"({"mappings":{"properties":{"text":{"type":"text"},"vector":{"type":"dense_vector",)"
                       R"("dims":384,"index":true,"similarity":"dot_product"},"metadata":{"type":"object",)"
                       R"("enabled":true}},)" + METADATA_TEMPLATES + R"(},"settings":{}})");
  EXPECT_TRUE(invoker->calls().empty());
  const json::object custom{{"properties", json::object{{"v", json::object{{"type", "dense_vector"}}}}}};
  syncify(store->vector()->ensure_index({{"mapping", custom}, {"dimension", 3}}));
  EXPECT_EQ(created(), R"({"mappings":{"properties":{"v":{"type":"dense_vector"}}},"settings":{}})");
}

TEST(ElasticsearchRequests, HybridSearchBodyWithFilterInEveryKnnClause) {
  RecordingServer server(default_answer);
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto store = store_on(server);
  std::vector<caps::SearchConfig> config{
      caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "body", .weight = 0.3}),
      caps::SearchConfig(
          {.search_type = caps::HybridSearchType::VECTOR, .field = "emb", .weight = 0.7, .em_invoker = invoker})};
  store->with_hybrid(config);
  caps::RetrieveArgs args{.filters = eq("metadata.k", 1), .options = QueryOptions({.limit = 5, .offset = 20})};
  syncify(store->hybrid()->retrieve("ab", std::move(args)));
  EXPECT_EQ(json::serialize(body_of(to(server, "/_search").back())),
            R"({"query":{"bool":{"should":[{"match":{"body":{"query":"ab","boost":3E-1}}},{"knn":{"field":"emb",)"
            R"("query_vector":[2E0,1.95E2,9.7E1],"num_candidates":250,"boost":7E-1,"filter":{"term":{"metadata.k":1}}}}],)"
            R"("minimum_should_match":1,"filter":[{"term":{"metadata.k":1}}],"must":[{"term":{"metadata.k":1}}]}},)"
            R"("from":20,"size":5})");

  // create embeds the plaintext once per VECTOR field and writes "text", the FULLTEXT
  // field and the vector; update rewrites "text" with the FULLTEXT field.
  std::vector<Chunk> chunks{{.id = "1", .content = "hi", .metadata = {{"m", 1}}}};
  syncify(store->hybrid()->create(chunks));
  const std::string bulk = to(server, "/_bulk").back().body;
  EXPECT_NE(bulk.find(R"({"metadata":{"m":1},"text":"hi","body":"hi","emb":[2E0,2.09E2,1.04E2]})"),
            std::string::npos)
      << bulk;
  syncify(store->hybrid()->update(json::object{{"content", "new"}}, {.filters = eq("metadata.m", 1)}));
  const json::value update = body_of(to(server, "/_update_by_query").back());
  EXPECT_EQ(json::serialize(update.at("script").at("params")),
            R"({"emb":[3E0,3.3E2,1.1E2],"text":"new","body":"new"})");
}

TEST(ElasticsearchRequests, ClientAuthenticationAndErrorMapping) {
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.find("slow") != std::string::npos) {
      return CannedResponse{.body = R"({"count":1})", .delay = std::chrono::milliseconds(1500)};
    }
    if (r.target.find("/_count") != std::string::npos && r.header("Authorization").empty()) {
      return CannedResponse{.status = 401, .reason = "Unauthorized",
                            .body = R"({"error":{"type":"security_exception","reason":"missing authentication"}})"};
    }
    return default_answer(r);
  });
  ElasticsearchDataStore::Args basic{.url = server.url(), .username = "elastic", .password = "s3cret"};
  auto store = store_on(server, std::move(basic));
  EXPECT_EQ(syncify(store->get_size()), 7);
  EXPECT_EQ(server.requests().back().header("Authorization"), "Basic ZWxhc3RpYzpzM2NyZXQ=");

  ElasticsearchDataStore::Args keyed{.url = server.url(), .api_key = "id:key", .username = "u", .password = "p"};
  auto with_key = store_on(server, std::move(keyed));
  syncify(with_key->get_size());
  EXPECT_EQ(server.requests().back().header("Authorization"), "ApiKey aWQ6a2V5");

  auto anonymous = store_on(server);
  try {
    syncify(anonymous->get_size());
    FAIL();
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to get size. Check the datastore connection and configuration, then retry.");
    try {
      std::rethrow_exception(e.cause());
    } catch (const tavlo_datastore::net::ElasticApiError& api) {
      EXPECT_EQ(api.status(), 401);
      EXPECT_EQ(std::string(api.what()).find("s3cret"), std::string::npos);
    }
  }

  ElasticsearchDataStore::Args quick{.index_name = "slow", .url = server.url(), .request_timeout = 0.2};
  auto slow = store_on(server, std::move(quick));
  try {
    syncify(slow->get_size());
    FAIL();
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_core::TimeoutError);
  }
}

TEST(ElasticsearchRequests, ClientFactoryRules) {
  using tavlo_datastore::DatastoreTypeError;
  using tavlo_datastore::DatastoreValueError;
  EXPECT_THROW(ElasticsearchDataStore::create({.index_name = "i"}), DatastoreValueError);
  EXPECT_THROW(ElasticsearchDataStore::create({.index_name = "i", .url = ""}), DatastoreValueError);
  // A URL without a host is refused at construction, named without its credentials.
  const std::vector<std::pair<std::string, std::string>> hostless{{"http://", "'http://'"},
                                                                  {"https://", "'https://'"},
                                                                  {"http://:9200", "'http://:9200'"},
                                                                  {"http:///docs", "'http:///docs'"},
                                                                  {"http://u:secret@/", "'http:///'"},
                                                                  {"http://[]:9200", "'http://[]:9200'"}};
  for (const auto& [url, shown] : hostless) {
    SCOPED_TRACE(url);
    try {
      ElasticsearchDataStore::create({.index_name = "i", .url = url});
      ADD_FAILURE() << "accepted";
    } catch (const DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid url " + shown + ": it names no host. Use a URL such as 'http://localhost:9200' and retry.");
    }
    tavlo_datastore::net::ElasticClientOptions direct;
    direct.hosts = {url};
    EXPECT_THROW(tavlo_datastore::net::ElasticClient client(std::move(direct)), DatastoreValueError);
  }
  EXPECT_THROW(ElasticsearchDataStore::create(
                   {.index_name = "i", .url = "http://h", .connection_params = json::object{{"use_ssl", true}}}),
               DatastoreValueError);
  EXPECT_NO_THROW(ElasticsearchDataStore::create(
      {.index_name = "i", .url = "https://h", .connection_params = json::object{{"use_ssl", true}}}));
  EXPECT_THROW(ElasticsearchDataStore::create(
                   {.index_name = "i", .url = "http://h", .connection_params = json::object{{"hosts", "x"}}}),
               tavlo_core::TypeError);
  EXPECT_THROW(ElasticsearchDataStore::create(
                   {.index_name = "i", .url = "http://h", .connection_params = json::object{{"sniff_on_start", true}}}),
               tavlo_core::TypeError);
  EXPECT_THROW(ElasticsearchDataStore::create(
                   {.index_name = "i", .url = "https://h", .connection_params = json::object{{"verify_certs", false}}}),
               DatastoreValueError);
  tavlo_datastore::net::ElasticClientOptions other;
  other.engine = "opensearch";
  other.hosts = {"http://h"};
  auto foreign = std::make_shared<tavlo_datastore::net::ElasticClient>(std::move(other));
  EXPECT_THROW(ElasticsearchDataStore::create({.index_name = "i", .client = foreign}), DatastoreTypeError);

  // A cloud id names an https host; the store built from settings owns its client.
  const std::string cloud = "name:" + std::string("ZXhhbXBsZS5jb206NDQzJGFiYyRkZWY=");  // example.com:443$abc$def
  auto from_cloud = ElasticsearchDataStore::create({.index_name = "i", .cloud_id = cloud});
  EXPECT_EQ(from_cloud->client()->hosts(), std::vector<std::string>{"https://abc.example.com:443"});
  EXPECT_TRUE(from_cloud->owns_client());
  auto shared = ElasticsearchDataStore::create({.index_name = "i", .client = from_cloud->client()});
  EXPECT_FALSE(shared->owns_client());
  syncify(shared->close());
  EXPECT_FALSE(from_cloud->client()->closed());
  syncify(from_cloud->close());
  EXPECT_TRUE(from_cloud->client()->closed());
}

}  // namespace

namespace {

TEST(ElasticsearchFactory, TheRowBuildsTheStoreOnTheIndexItNames) {
  RecordingServer server(default_answer);
  tavlo_datastore::data_store::BuildDataStoreArgs args{
      .credentials = json::object{{"username", "u"}, {"password", "p"}},
      .config = json::value(json::object{{"connection", json::object{{"url", server.url()}}}})};
  auto store = tavlo_datastore::data_store::build_data_store("elasticsearch/articles", std::move(args));
  auto es = std::dynamic_pointer_cast<ElasticsearchDataStore>(store);
  ASSERT_TRUE(es);
  EXPECT_EQ(es->index_name(), "articles");
  EXPECT_TRUE(es->owns_client());
  EXPECT_EQ(syncify(es->get_size()), 7);
  EXPECT_EQ(server.requests().back().target, "/articles/_count");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Basic dTpw");
  tavlo_datastore::data_store::BuildDataStoreArgs bad{
      .config = json::value(json::object{{"connection", json::object{{"url", server.url()}}}})};
  EXPECT_THROW(tavlo_datastore::data_store::build_data_store("elasticsearch/_all", std::move(bad)),
               tavlo_datastore::DatastoreValueError);
}

}  // namespace

namespace {

TEST(ElasticsearchIndexManagement, CreateWhenMissingDeleteWhenPresent) {
  using tavlo_datastore::data_store::elastic_core::create_index_if_not_exists;
  using tavlo_datastore::data_store::elastic_core::delete_index_if_exists;
  bool exists = false;
  RecordingServer server([&exists](const RecordedRequest& r) {
    if (r.method == "HEAD") {
      return exists ? CannedResponse{.body = ""} : CannedResponse{.status = 404, .reason = "Not Found", .body = ""};
    }
    if (r.method == "PUT" && r.target == "/refused") {
      return CannedResponse{.status = 400, .reason = "Bad Request",
                            .body = R"({"error":{"type":"mapper_parsing_exception","reason":"bad mapping"}})"};
    }
    if (r.method == "PUT" && r.target == "/made-meanwhile") {
      return CannedResponse{.status = 400, .reason = "Bad Request",
                            .body = R"({"error":{"type":"resource_already_exists_exception","reason":"exists"}})"};
    }
    return CannedResponse{.body = R"({"acknowledged":true})"};
  });
  tavlo_datastore::net::ElasticClientOptions options;
  options.hosts = {server.url()};
  auto client = std::make_shared<tavlo_datastore::net::ElasticClient>(std::move(options));
  syncify(create_index_if_not_exists(client, "idx", json::object{{"properties", json::object{}}}, json::object{}));
  EXPECT_EQ(server.requests().back().method, "PUT");
  EXPECT_EQ(server.requests().back().body, R"({"mappings":{"properties":{}}})");
  syncify(create_index_if_not_exists(client, "bare"));
  EXPECT_EQ(server.requests().back().body, "{}");
  try {
    syncify(create_index_if_not_exists(client, "refused", json::object{{"x", 1}}));
    FAIL();
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to create index 'refused'. Check the datastore connection and configuration, then retry.");
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::net::ElasticApiError);
  }
  // Made by another program between the look and the create: left as one found.
  EXPECT_NO_THROW(syncify(create_index_if_not_exists(client, "made-meanwhile")));
  EXPECT_EQ(server.requests().back().method, "PUT");
  const std::size_t before = server.requests().size();
  syncify(delete_index_if_exists(client, "idx"));
  EXPECT_EQ(server.requests().size(), before + 1);  // only the existence check
  exists = true;
  syncify(create_index_if_not_exists(client, "idx"));
  EXPECT_EQ(server.requests().back().method, "HEAD");
  syncify(delete_index_if_exists(client, "idx"));
  EXPECT_EQ(server.requests().back().method, "DELETE");
}

}  // namespace
