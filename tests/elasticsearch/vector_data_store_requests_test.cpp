// The requests of the Elasticsearch vector store against the recording HTTP stand-in:
// the BM25 and type-ahead bodies as golden tables (with their log lines and the
// answers they read), the cache look-ups and evictions (the LRU and LFU evictions
// search, then delete exactly the entries found), the kNN arguments and bodies, the
// index the first write creates, and the refusals that send nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "capabilities/capability_test_util.hpp"
#include "support/error_text.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "support/recording_server.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/_elastic_core/constants.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"
#include "tavlo_datastore/vector_data_store/elasticsearch_vector_data_store.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_test::CannedResponse;
using tavlo_test::error_text;
using tavlo_test::FakeEMInvoker;
using tavlo_test::LogCapture;
using tavlo_test::RecordedRequest;
using tavlo_test::RecordingServer;
using vds::ElasticsearchVectorDataStore;
using Texts = std::vector<std::string>;

// The warning text logged when k1 or b is given, taken from the library constant so the table
// compares the exact text.
const std::string NOT_APPLIED(tavlo_datastore::data_store::elastic_core::BM25_PARAMETERS_NOT_APPLIED);

// Wraps hits in the {"hits":{"hits":[...]}} shape of a search answer.
std::string hits_of(const std::vector<json::value>& hits) {
  return json::serialize(json::object{{"hits", json::object{{"hits", json::array(hits.begin(), hits.end())}}}});
}

// One recording server for each test, answering through answer(); a test swaps the handler between
// calls to change what the server returns.
class EsVectorRequests : public ::testing::Test {
 protected:
  // server_ is declared last, so it is constructed after mutex_ and handler_ and destroyed before
  // them, and the lambda never reaches members that are gone.
  EsVectorRequests() : server_([this](const RecordedRequest& r) { return answer(r); }) {}

  // Answers every request with `handler` (set before the requests), else by endpoint.
  CannedResponse answer(const RecordedRequest& r) {
    // The handler is copied under the lock and called outside it, so answer_with can replace it
    // while a request is being answered.
    std::function<CannedResponse(const RecordedRequest&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) return handler(r);
    // Defaults: HEAD answers 200 so the index counts as existing, counts answer 3, searches find
    // no hits, bulks report no errors, and everything else is acknowledged.
    if (r.method == "HEAD") return {.body = ""};
    if (r.target.find("/_count") != std::string::npos) return {.body = R"({"count":3})"};
    if (r.target.find("/_search") != std::string::npos) return {.body = R"({"hits":{"hits":[]}})"};
    if (r.target.find("/_bulk") != std::string::npos) return {.body = R"({"errors":false,"items":[]})"};
    return {.body = R"({"acknowledged":true})"};
  }
  void answer_with(std::function<CannedResponse(const RecordedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Only searches get the given body; every other request, HEAD included, gets a bulk answer
  // without errors.
  void answer_searches(std::string body) {
    answer_with([body](const RecordedRequest& r) {
      if (r.target.find("/_search") != std::string::npos) return CannedResponse{.body = body};
      return CannedResponse{.body = R"({"errors":false,"items":[]})"};
    });
  }

  // Defaults to a FakeEMInvoker embedding; passing nullptr builds a store without one, and a
  // nullopt strategy keeps the store's default.
  std::shared_ptr<ElasticsearchVectorDataStore> store(vds::StoreEmbedding embedding = std::make_shared<FakeEMInvoker>(),
                                                      std::optional<vds::DenseVectorStrategy> strategy = std::nullopt) {
    return ElasticsearchVectorDataStore::create(
        {.index_name = "docs", .embedding = std::move(embedding), .url = server_.url(), .strategy = strategy});
  }

  // The recorded requests whose target contains path_part, in the order they arrived.
  std::vector<RecordedRequest> to(std::string_view path_part) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.target.find(path_part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // The body of the only request sent, or null when none was sent.
  json::value only_body() const {
    // More than one request fails the test, but the last body is still returned.
    const auto requests = server_.requests();
    EXPECT_LE(requests.size(), 1u);
    if (requests.empty()) return nullptr;
    // Both "nothing sent" and "sent with an empty body" come back as JSON null.
    return requests.back().body.empty() ? json::value() : json::parse(requests.back().body);
  }

  std::mutex mutex_;
  std::function<CannedResponse(const RecordedRequest&)> handler_;
  RecordingServer server_;
};

// ---- BM25 ------------------------------------------------------------------------------------

json::value match_text(const std::string& field, const std::string& q) {
  // The short match form {"match":{field: q}} the store writes for one field.
  return json::object{{"match", json::object{{field, q}}}};
}

// Each case gets its own server and a store built without an embedding, since BM25 needs none.
TEST(EsVectorBm25, BodiesAndLogLines) {
  const std::string q = "solar panels";
  // The expected body without a filter: size 10 and a match on the default field "text".
  const json::value one_field = json::object{{"size", 10}, {"query", match_text("text", q)}};
  // With filter clauses, the match moves into bool.must and the clauses into bool.filter.
  const auto with_filter = [&](json::array clauses, std::int64_t size = 10) {
    json::array must{match_text("text", q)};
    return json::value(json::object{
        {"size", size},
        {"query", json::object{{"bool", json::object{{"must", std::move(must)}, {"filter", std::move(clauses)}}}}}});
  };
  // A one-key map whose key is a query name is used as a clause as it stands, unlike a map with a
  // second key.
  const json::value status_term = json::parse(R"({"term": {"status": "published"}})");
  struct Case {
    std::string name;
    vds::Bm25QueryArgs args;
    json::value body;  // null: no request
    Texts warnings{};
    Texts errors{};
  };
  // k1 and b are checked, and a bad value is logged as an error with no request sent; a good value
  // is only warned about and never sent. top_k replaces size except top_k 10, which counts as not
  // given. Filter maps become terms on metadata keys (".keyword" for texts only), unknown options
  // are named sorted, a text filter is ignored, and "filter" wins over "metadata" and "filters".
  const std::vector<Case> cases = {
      {"defaults", {}, one_field},
      {"one field with k1: the engine takes no k1 in a match, so none is sent",
       {.search_fields = Texts{"title"}, .k1 = 1.5},
       json::object{{"size", 10}, {"query", match_text("title", q)}},
       {NOT_APPLIED}},
      {"two fields with b",
       {.search_fields = Texts{"title", "body"}, .b = 0.5},
       json::parse(R"({"size": 10, "query": {"multi_match": {"query": "solar panels", "fields": ["title", "body"]}}})"),
       {NOT_APPLIED}},
      {"empty search fields", {.search_fields = Texts{}}, one_field},
      {"k1 0.01 is accepted", {.k1 = 0.01}, one_field, {NOT_APPLIED}},
      {"b 0 and 1.0 are accepted", {.k1 = 2, .b = 0}, one_field, {NOT_APPLIED}},
      {"b 1.0", {.b = 1.0}, one_field, {NOT_APPLIED}},
      {"k1 0", {.k1 = 0}, nullptr, {}, {"Invalid k1 parameter: k1 must be a positive number, got: 0"}},
      {"k1 negative", {.k1 = -1.5}, nullptr, {}, {"Invalid k1 parameter: k1 must be a positive number, got: -1.5"}},
      {"k1 text", {.k1 = "high"}, nullptr, {}, {"Invalid k1 parameter: k1 must be a positive number, got: high"}},
      {"b above 1", {.b = 1.01}, nullptr, {}, {"Invalid b parameter: b must be a number between 0.0 and 1.0, got: 1.01"}},
      {"b negative", {.b = -0.1}, nullptr, {}, {"Invalid b parameter: b must be a number between 0.0 and 1.0, got: -0.1"}},
      {"size without top_k", {.kwargs = {{"size", 5}}}, json::object{{"size", 5}, {"query", match_text("text", q)}}},
      {"top_k 3 wins over size",
       {.top_k = 3, .kwargs = {{"size", 5}}},
       json::object{{"size", 3}, {"query", match_text("text", q)}},
       {"Both `top_k` and `size` provided. Using `top_k` and ignoring `size`."}},
      {"top_k 10 counts as not given",
       {.top_k = 10, .kwargs = {{"size", 5}}},
       json::object{{"size", 5}, {"query", match_text("text", q)}}},
      {"unknown options are named in order",
       {.kwargs = {{"zeta", 1}, {"alpha", 2}}},
       one_field,
       {"Ignoring unsupported BM25 parameters: ['alpha', 'zeta']"}},
      {"metadata map",
       {.filter = json::parse(R"({"category": "AI", "source": ["doc1", "doc2"]})")},
       with_filter(json::parse(R"([{"term": {"metadata.category.keyword": "AI"}},
                                   {"terms": {"metadata.source": ["doc1", "doc2"]}}])")
                       .as_array())},
      {"numbers and booleans without .keyword",
       {.filter = json::parse(R"({"n": 3, "ok": true})")},
       with_filter(json::parse(R"([{"term": {"metadata.n": 3}}, {"term": {"metadata.ok": true}}])").as_array())},
      {"one query-DSL key", {.filter = status_term}, with_filter(json::array{status_term})},
      {"a query name beside a second key is metadata",
       {.filter = json::parse(R"({"term": {"status": "published"}, "x": 1})")},
       with_filter(
           json::parse(R"([{"term": {"metadata.term": {"status": "published"}}}, {"term": {"metadata.x": 1}}])")
               .as_array())},
      {"a list is used unchanged", {.filter = json::array{status_term}}, with_filter(json::array{status_term})},
      {"an empty map is no filter", {.filter = json::object{}}, one_field},
      {"a text filter", {.filter = "status:published"}, one_field, {"Ignoring unsupported filter type: str"}},
      {"metadata alone",
       {.metadata = json::object{{"status", "published"}}},
       with_filter(json::parse(R"([{"term": {"metadata.status.keyword": "published"}}])").as_array()),
       {"The `metadata` parameter is deprecated and will be removed in a future version. Metadata will be converted "
        "to filter, but please use the `filter` parameter next time."}},
      {"metadata beside a filter",
       {.filter = status_term, .metadata = json::object{{"status", "draft"}}},
       with_filter(json::array{status_term}),
       {"Both `metadata` and `filter` parameters provided. Using `filter` parameter and ignoring `metadata` "
        "parameter."}},
      {"filters alone",
       {.kwargs = {{"filters", status_term}}},
       with_filter(json::array{status_term}),
       {"The `filters` parameter is deprecated and will be removed in a future version. Please use `filter` "
        "instead."}},
      {"filters beside a filter",
       {.filter = status_term, .kwargs = {{"filters", {{"other", 1}}}}},
       with_filter(json::array{status_term}),
       {"Both `filter` and `filters` parameters provided. Using `filter` and ignoring `filters`."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server([](const RecordedRequest&) { return CannedResponse{.body = R"({"hits":{"hits":[]}})"}; });
    auto store = ElasticsearchVectorDataStore::create({.index_name = "docs", .url = server.url()});
    LogCapture logs;
    // The server finds no hits, so every answer is empty and the case checks only the request and
    // the log.
    EXPECT_TRUE(syncify(store->bm25_query(q, c.args)).empty());
    const auto requests = server.requests();
    // A null body means the case expects nothing to be sent.
    if (c.body.is_null()) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, "/docs/_search");
      EXPECT_EQ(json::parse(requests[0].body), c.body) << requests[0].body;
    }
    // Exact texts in order; an empty list means nothing was logged at that level.
    EXPECT_EQ(logs.texts(spdlog::level::warn), c.warnings);
    EXPECT_EQ(logs.texts(spdlog::level::err), c.errors);
  }
}

TEST_F(EsVectorRequests, Bm25ReadsItsAnswerOrLogsTheFailure) {
  auto s = store();
  // An empty query returns empty without a request.
  EXPECT_TRUE(syncify(s->bm25_query("")).empty());
  EXPECT_TRUE(server_.requests().empty());

  // Hit b's content is only blanks, so it is skipped with a warning, while " a " is kept
  // untrimmed; the expected chunks carry no score although the hits have one.
  answer_searches(hits_of({json::parse(R"({"_id": "a", "_score": 2.0, "_source": {"text": " a ", "metadata": {"k": 1}}})"),
                           json::parse(R"({"_id": "b", "_score": 1.5, "_source": {"text": " \t", "metadata": {}}})"),
                           json::parse(R"({"_id": "c", "_score": 1.0, "_source": {"text": "c", "metadata": {}}})")}));
  {
    LogCapture logs;
    const std::vector<Chunk> chunks = syncify(s->bm25_query("a"));
    EXPECT_EQ(chunks, (std::vector<Chunk>{{.id = "a", .content = " a ", .metadata = {{"k", 1}}},
                                          {.id = "c", .content = "c"}}));
    EXPECT_EQ(logs.texts(spdlog::level::warn), Texts{"Skipping document b with empty content"});
  }
  // One hit without metadata empties the whole answer.
  answer_searches(hits_of({json::parse(R"({"_id": "a", "_source": {"text": "a", "metadata": {}}})"),
                           json::parse(R"({"_id": "b", "_source": {"text": "b"}})")}));
  {
    LogCapture logs;
    EXPECT_TRUE(syncify(s->bm25_query("a")).empty());
    // The error names the missing key, and the chunk already read from hit a is not returned.
    EXPECT_EQ(logs.texts(spdlog::level::err), Texts{"Error during bm25_query: 'metadata'"});
  }
  // A 400 answer is logged as an ApiError with the status and the error type, and the query
  // returns empty.
  answer_with([](const RecordedRequest&) {
    return CannedResponse{.status = 400, .reason = "Bad Request",
                          .body = R"({"error": {"type": "x_content_parse_exception", "reason": "bad query"}})"};
  });
  {
    LogCapture logs;
    EXPECT_TRUE(syncify(s->bm25_query("a")).empty());
    ASSERT_EQ(logs.texts(spdlog::level::err).size(), 1u);
    // Only the start of the message is pinned, after exactly one error line.
    EXPECT_TRUE(logs.has("Error during bm25_query: ApiError(400, 'x_content_parse_exception'"));
  }
}

// ---- type-ahead ------------------------------------------------------------------------------

TEST_F(EsVectorRequests, TypeAheadBodies) {
  auto s = store();
  // The autocomplete and autosuggest bodies leave out the vector and metadata from the hits; the
  // shingles body has no _source.
  const json::value excludes = json::parse(R"({"excludes": ["vector", "metadata"]})");
  // The completion suggester with fuzziness 1, min_length 3, size 20 and duplicates skipped;
  // contexts are set only when filter_query is non-empty.
  const auto autocomplete_body = [&](const std::string& prefix, std::optional<json::value> contexts) {
    json::object completion = json::parse(
        R"({"field": "title", "fuzzy": {"fuzziness": 1, "min_length": 3}, "size": 20, "skip_duplicates": true})")
                                  .as_object();
    if (contexts) completion["contexts"] = *contexts;
    return json::value(json::object{
        {"_source", excludes},
        {"suggest", json::object{{"title_suggestion", json::object{{"prefix", prefix}, {"completion", completion}}}}}});
  };
  const auto autosuggest_body = [&](const std::string& text, std::optional<json::value> filter) {
    // A bool_prefix multi_match over the search fields with the text as given, plus a filter
    // clause appended to must, and a terms aggregation on the autocomplete field, size 20.
    json::array must{json::parse(R"({"bool": {"must": {"multi_match": {"query": "", "type": "bool_prefix",
                                     "fields": ["title", "body"], "fuzzy_transpositions": true}}}})")};
    // The empty placeholder in the parsed template is replaced by the text.
    must[0].at("bool").at("must").at("multi_match").as_object()["query"] = text;
    if (filter) must.push_back(*filter);
    return json::value(json::object{
        {"_source", excludes},
        {"query", json::object{{"bool", json::object{{"must", std::move(must)}}}}},
        {"aggs", json::parse(R"({"unique_titles": {"terms": {"field": "title.keyword", "size": 20}}})")}});
  };
  // A prefix or a fuzzy match on the field, one of which must hold, with a highlight whose empty
  // tags return bare fragments, size 20.
  const auto shingles_body = [&](const std::string& text, std::optional<json::value> filter) {
    json::array should{json::object{{"prefix", json::object{{"body", json::object{{"value", text}}}}}},
                       json::object{{"match", json::object{{"body", json::object{{"query", text},
                                                                                  {"fuzziness", "AUTO"}}}}}}};
    json::array must{json::object{{"bool", json::object{{"should", std::move(should)}, {"minimum_should_match", 1}}}}};
    if (filter) must.push_back(*filter);
    return json::value(json::object{
        {"size", 20},
        {"query", json::object{{"bool", json::object{{"must", std::move(must)}}}}},
        {"highlight", json::parse(R"({"fields": {"body": {}}, "pre_tags": [""], "post_tags": [""]})")}});
  };
  const json::value published = json::parse(R"({"term": {"status": "published"}})");
  // Thirty characters is the longest shingles input accepted.
  const std::string thirty(30, 'x');
  struct Case {
    std::string name;
    std::function<void()> call;
    json::value body;  // null: no request
  };
  const vds::AutosuggestArgs suggest{.search_fields = {"title", "body"}, .autocomplete_field = "title.keyword"};
  // A copy of the shared arguments with only filter_query changed.
  const auto suggest_with = [&](std::optional<json::object> filter) {
    vds::AutosuggestArgs a = suggest;
    a.filter_query = std::move(filter);
    return a;
  };
  // Autocomplete is always sent, even for an empty prefix. Autosuggest needs 3 characters after
  // trimming but sends the text untrimmed. Shingles takes 3 to 30 characters counted after
  // trimming, and also sends the untrimmed text.
  const std::vector<Case> cases = {
      {"autocomplete", [&] { syncify(s->autocomplete("mac", {.field = "title"})); }, autocomplete_body("mac", {})},
      {"autocomplete with contexts",
       [&] { syncify(s->autocomplete("mac", {.field = "title", .filter_query = json::object{{"genre", {"x"}}}})); },
       autocomplete_body("mac", json::parse(R"({"genre": ["x"]})"))},
      {"autocomplete with empty contexts",
       [&] { syncify(s->autocomplete("mac", {.field = "title", .filter_query = json::object{}})); },
       autocomplete_body("mac", {})},
      {"autocomplete of nothing is still sent", [&] { syncify(s->autocomplete("", {.field = "title"})); },
       autocomplete_body("", {})},
      {"autosuggest below min_length", [&] { syncify(s->autosuggest("ab", suggest)); }, nullptr},
      {"autosuggest blanks trimmed for the length only", [&] { syncify(s->autosuggest("  abc  ", suggest)); },
       autosuggest_body("  abc  ", {})},
      {"autosuggest blanks only", [&] { syncify(s->autosuggest("     ", suggest)); }, nullptr},
      {"autosuggest with a filter clause",
       [&] { syncify(s->autosuggest("abc", suggest_with(published.as_object()))); },
       autosuggest_body("abc", published)},
      {"autosuggest with an empty filter", [&] { syncify(s->autosuggest("abc", suggest_with(json::object{}))); },
       autosuggest_body("abc", {})},
      {"shingles of 30 characters", [&] { syncify(s->shingles(thirty, {.field = "body"})); },
       shingles_body(thirty, {})},
      {"shingles of 31", [&] { syncify(s->shingles(thirty + "y", {.field = "body"})); }, nullptr},
      {"shingles of 30 beside blanks", [&] { syncify(s->shingles(" " + thirty + " ", {.field = "body"})); },
       shingles_body(" " + thirty + " ", {})},
      {"shingles of 2", [&] { syncify(s->shingles("ab", {.field = "body"})); }, nullptr},
      {"shingles in characters, not bytes", [&] { syncify(s->shingles("\u00e9\u00e9\u00e9", {.field = "body"})); },
       shingles_body("\u00e9\u00e9\u00e9", {})},
      {"shingles with a filter clause",
       [&] { syncify(s->shingles("abc", {.field = "body", .filter_query = published.as_object()})); },
       shingles_body("abc", published)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // server_ is shared by all cases, so each one checks only the requests it added.
    const std::size_t before = server_.requests().size();
    c.call();
    const auto requests = server_.requests();
    if (c.body.is_null()) {
      // Refused input sends nothing.
      EXPECT_EQ(requests.size(), before);
    } else {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().target, "/docs/_search");
      EXPECT_EQ(json::parse(requests.back().body), c.body) << requests.back().body;
    }
  }
}

TEST_F(EsVectorRequests, TypeAheadAnswersAndFailures) {
  auto s = store();
  answer_searches(R"({"suggest": {"title_suggestion": [{"options": [{"text": "macbook"}, {"text": "mach"}]}]},
                      "hits": {"hits": []}})");
  // Suggestion texts come back in the order of the options.
  EXPECT_EQ(syncify(s->autocomplete("mac", {.field = "title"})), (Texts{"macbook", "mach"}));
  answer_searches(R"({"hits": {"hits": []}, "aggregations": {"unique_titles": {"buckets": [
                      {"key": "zeta", "doc_count": 1}, {"key": "alpha", "doc_count": 5}, {"key": 7, "doc_count": 1}]}}})");
  // Bucket keys keep the server's order, not sorted, and the numeric key comes back as the text
  // "7".
  EXPECT_EQ(syncify(s->autosuggest("abc", {.search_fields = {"t"}, .autocomplete_field = "t"})),
            (Texts{"zeta", "alpha", "7"}));
  answer_searches(R"({"hits": {"hits": [{"highlight": {"body": ["solar panel", "solar cell"]}},
                                        {"highlight": {"body": ["solar panel"]}}]}})");
  std::vector<std::string> fragments = syncify(s->shingles("sol", {.field = "body"}));
  // Sorted before comparing because the order is not pinned; "solar panel", found in both hits,
  // appears once.
  std::sort(fragments.begin(), fragments.end());
  EXPECT_EQ(fragments, (Texts{"solar cell", "solar panel"}));

  struct Case {
    std::string name;
    std::string answer;  // empty: a 500
    std::function<std::vector<std::string>()> call;
    std::string error;
  };
  // A missing part of the answer, or a failed request, empties the answer and logs one error
  // naming the key or the ApiError.
  const std::vector<Case> cases = {
      {"a hit without the field's highlight empties shingles",
       R"({"hits": {"hits": [{"highlight": {"body": ["solar"]}}, {"_id": "x"}]}})",
       [&] { return syncify(s->shingles("sol", {.field = "body"})); }, "Error during shingles: 'highlight'"},
      {"autocomplete without suggestions", R"({"hits": {"hits": []}})",
       [&] { return syncify(s->autocomplete("mac", {.field = "title"})); }, "Error during autocomplete: 'suggest'"},
      {"autosuggest without aggregations", R"({"hits": {"hits": []}})",
       [&] { return syncify(s->autosuggest("abc", {.search_fields = {"t"}, .autocomplete_field = "t"})); },
       "Error during autosuggest: 'aggregations'"},
      {"a failed search", "", [&] { return syncify(s->autocomplete("mac", {.field = "title"})); },
       "Error during autocomplete: ApiError(500, 'Internal Server Error', '')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty answer text selects a 500 for every request.
    if (c.answer.empty()) {
      answer_with([](const RecordedRequest&) {
        return CannedResponse{.status = 500, .reason = "Internal Server Error", .body = ""};
      });
    } else {
      answer_searches(c.answer);
    }
    LogCapture logs;
    EXPECT_TRUE(c.call().empty());
    EXPECT_EQ(logs.texts(spdlog::level::err), Texts{c.error});
  }
}

// The argument structs are named: g++ 12 destroys a braced temporary inside co_await twice.
tavlo_core::Task<void> bm25_of(std::shared_ptr<ElasticsearchVectorDataStore> s) {
  // The arguments are built as a named variable instead of a braced temporary, as the comment
  // above explains.
  vds::Bm25QueryArgs args;
  co_await s->bm25_query("x", std::move(args));
}
tavlo_core::Task<void> shingles_of(std::shared_ptr<ElasticsearchVectorDataStore> s) {
  vds::ShinglesArgs args{.field = "text"};
  co_await s->shingles("xyz", std::move(args));
}

// The searches that answer [] for a failure do not for a cancellation: it passes.
TEST_F(EsVectorRequests, CancellationPassesThroughTheProtectedSearches) {
  // Every answer is held back until release(), so each call stays suspended until it is cancelled.
  answer_with([](const RecordedRequest&) { return CannedResponse{.body = R"({"hits": {"hits": []}})", .hold = true}; });
  auto s = store();
  // Both operations turn failures into empty answers, so here a cancellation must still reach the
  // caller.
  for (auto make : {bm25_of, shingles_of}) {
    const std::size_t before = server_.requests().size();
    LogCapture logs;
    const std::exception_ptr error =
        tavlo_test::run_and_cancel(make(s), [&] { return server_.requests().size() > before; });
    EXPECT_TRUE(tavlo_core::is_cancellation(error));
    // A cancellation is neither logged nor swallowed as an error.
    EXPECT_TRUE(logs.texts(spdlog::level::err).empty());
  }
  // Lets the held requests finish so the server can shut down.
  server_.release();
}

// ---- cache operations ------------------------------------------------------------------------

TEST(EsVectorCache, MetadataFilterClauses) {
  // No metadata and an empty map both give no clauses.
  EXPECT_FALSE(ElasticsearchVectorDataStore::_create_metadata_filter(std::nullopt));
  EXPECT_FALSE(ElasticsearchVectorDataStore::_create_metadata_filter(json::object{}));
  const json::object metadata = json::parse(R"({"id": "id-1", "tags": ["a", "b"], "n": 2, "ok": false, "x": null,
                                                "m": {"k": 1}})")
                                    .as_object();
  // Texts go to ".keyword" as term, lists to the plain key as terms, and numbers, booleans, null
  // and objects to the plain key as term, in the map's order.
  EXPECT_EQ(json::value(*ElasticsearchVectorDataStore::_create_metadata_filter(metadata)),
            json::parse(R"([{"term": {"metadata.id.keyword": "id-1"}}, {"terms": {"metadata.tags": ["a", "b"]}},
                            {"term": {"metadata.n": 2}}, {"term": {"metadata.ok": false}}, {"term": {"metadata.x": null}},
                            {"term": {"metadata.m": {"k": 1}}}])"));
}

TEST_F(EsVectorRequests, CacheLookupAndDeletionBodies) {
  auto s = store();
  const auto now = std::chrono::system_clock::now();
  // The expiry range compares against now written in the same local ISO format the store uses.
  const std::string iso = tavlo_datastore::internal::py_local_isoformat(now);
  const json::object tenant{{"tenant", "a"}};
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string target;
    json::value body;
  };
  // Metadata clauses come before the key clause. Fuzzy puts the key in should with
  // minimum_should_match 1 and a default fuzziness of 2. Deletes by key use _delete_by_query with
  // refresh=true; two keys or none become terms. Expired entries are cache entries with expire_at
  // before now, with _source false and max_docs. delete_chunks writes its options into the URL,
  // and a caller's refresh replaces the default.
  const std::vector<Case> cases = {
      {"exact", [&] { syncify(s->exact_match("k")); }, "/docs/_search",
       json::parse(R"({"query": {"bool": {"must": [{"term": {"metadata.original_key.keyword": "k"}}]}}})")},
      {"exact with metadata, its clauses first",
       [&] { syncify(s->exact_match("k", vds::mixin::ExactMatchOptions{.metadata = tenant})); }, "/docs/_search",
       json::parse(R"({"query": {"bool": {"must": [{"term": {"metadata.tenant.keyword": "a"}},
                                                   {"term": {"metadata.original_key.keyword": "k"}}]}}})")},
      {"fuzzy: the key must match within the distance",
       [&] { syncify(s->fuzzy_match("k", vds::mixin::FuzzyMatchOptions{.max_distance = 1})); }, "/docs/_search",
       json::parse(R"({"query": {"bool": {"must": [], "minimum_should_match": 1,
                         "should": [{"match": {"metadata.original_key": {"query": "k", "fuzziness": 1}}}]}}})")},
      {"fuzzy with metadata: still", [&] { syncify(s->fuzzy_match("k", vds::mixin::FuzzyMatchOptions{.metadata = tenant})); },
       "/docs/_search",
       json::parse(R"({"query": {"bool": {"must": [{"term": {"metadata.tenant.keyword": "a"}}], "minimum_should_match": 1,
                         "should": [{"match": {"metadata.original_key": {"query": "k", "fuzziness": 2}}}]}}})")},
      {"delete one key", [&] { syncify(s->delete_entries_by_key("k")); }, "/docs/_delete_by_query?refresh=true",
       json::parse(R"({"query": {"bool": {"must": [{"term": {"metadata.original_key.keyword": "k"}}]}}})")},
      {"delete a list of one", [&] { syncify(s->delete_entries_by_key(Texts{"k"}, tenant)); },
       "/docs/_delete_by_query?refresh=true",
       json::parse(R"({"query": {"bool": {"must": [{"term": {"metadata.tenant.keyword": "a"}},
                                                   {"term": {"metadata.original_key.keyword": "k"}}]}}})")},
      {"delete two keys", [&] { syncify(s->delete_entries_by_key(Texts{"a", "b"})); },
       "/docs/_delete_by_query?refresh=true",
       json::parse(R"({"query": {"bool": {"must": [{"terms": {"metadata.original_key.keyword": ["a", "b"]}}]}}})")},
      {"delete no key", [&] { syncify(s->delete_entries_by_key(Texts{})); }, "/docs/_delete_by_query?refresh=true",
       json::parse(R"({"query": {"bool": {"must": [{"terms": {"metadata.original_key.keyword": []}}]}}})")},
      {"expired cache entries, bounded by max_docs", [&] { syncify(s->delete_expired_entries(now, 7)); },
       "/docs/_delete_by_query?refresh=true",
       json::object{{"query", {{"bool", {{"filter", json::array{json::parse(R"({"exists": {"field": "metadata.original_key"}})"),
                                                                json::object{{"range", {{"metadata.expire_at", {{"lt", iso}}}}}}}}}}}},
                    {"_source", false},
                    {"max_docs", 7}}},
      {"delete_chunks", [&] { syncify(s->delete_chunks(json::object{{"match_all", json::object{}}}, {{"slices", 2}})); },
       "/docs/_delete_by_query?slices=2&refresh=true", json::parse(R"({"query": {"match_all": {}}})")},
      {"delete_chunks, the caller's refresh",
       [&] { syncify(s->delete_chunks(json::object{{"ids", {{"values", {"a"}}}}}, {{"refresh", false}})); },
       "/docs/_delete_by_query?refresh=false", json::parse(R"({"query": {"ids": {"values": ["a"]}}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    c.call();
    const auto requests = server_.requests();
    // Each call sends exactly one request.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, c.target);
    EXPECT_EQ(json::parse(requests.back().body), c.body) << requests.back().body;
  }
}

// A delete by query neither orders by "sort" nor stops at "size": the evictions search
// the entries, then delete exactly those.
TEST_F(EsVectorRequests, LeastUsedEvictionsDeleteExactlyTheEntriesFound) {
  auto s = store();
  // The search finds two entries, one with a null score; every other request gets a bulk answer
  // without errors.
  answer_with([](const RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      return CannedResponse{.body = R"({"hits": {"hits": [{"_id": "e1", "_score": null}, {"_id": "e2"}]}})"};
    }
    return CannedResponse{.body = R"({"errors": false, "items": []})"};
  });
  // Each sort names the field's type for an index that has not mapped it yet.
  for (const auto& [field, type, call] : std::vector<std::tuple<std::string, std::string, std::function<void()>>>{
           {"metadata.access_count", "long", [&] { syncify(s->delete_least_frequently_used_entries(2)); }},
           {"metadata.last_used_at", "date", [&] { syncify(s->delete_least_recently_used_entries(2)); }}}) {
    SCOPED_TRACE(field);
    const std::size_t before = server_.requests().size();
    call();
    const auto requests = server_.requests();
    // Exactly two requests: the search, then the deletion.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].target, "/docs/_search");
    // Ascending on the usage field, so the fewest-used or longest-unused entries come first.
    json::object sort_field{{field, {{"order", "asc"}, {"unmapped_type", type}}}};
    // Cache entries that carry the field, none of the application's records.
    json::object exists_field{{"exists", {{"field", field}}}};
    json::value cache_entries = json::parse(R"({"exists": {"field": "metadata.original_key"}})");
    // Ties are broken by creation time, oldest first.
    json::value by_age = json::parse(R"({"metadata.cache_created": {"order": "asc", "unmapped_type": "date"}})");
    // size is the requested count, 2, and _source is false since only the ids are read.
    EXPECT_EQ(json::parse(requests[before].body),
              json::value(json::object{{"size", 2},
                                       {"sort", json::array{sort_field, by_age}},
                                       {"_source", false},
                                       {"query", {{"bool", {{"filter", json::array{exists_field, cache_entries}}}}}}}));
    // One delete action per hit, by id and in hit order, with refresh, so only the entries found
    // are removed.
    EXPECT_EQ(requests[before + 1].target, "/_bulk?refresh=true");
    EXPECT_EQ(requests[before + 1].body,
              "{\"delete\":{\"_index\":\"docs\",\"_id\":\"e1\"}}\n{\"delete\":{\"_index\":\"docs\",\"_id\":\"e2\"}}\n");
  }
  // Neither eviction uses _delete_by_query.
  EXPECT_TRUE(to("_delete_by_query").empty());
  // Nothing found: nothing deleted.
  answer_searches(R"({"hits": {"hits": []}})");
  const std::size_t before = server_.requests().size();
  syncify(s->delete_least_recently_used_entries(5));
  // Nothing found: only the search is sent, and no empty bulk follows.
  EXPECT_EQ(server_.requests().size(), before + 1);
  // A count of 0 or below is refused before anything is sent, as the final count check confirms.
  for (std::int64_t n : {0, -1}) {
    EXPECT_EQ(error_text([&] { syncify(s->delete_least_frequently_used_entries(n)); }),
              "Number of entries must be greater than 0. Correct the value and retry.");
    EXPECT_EQ(error_text([&] { syncify(s->delete_least_recently_used_entries(n)); }),
              "Number of entries must be greater than 0. Correct the value and retry.");
  }
  EXPECT_EQ(server_.requests().size(), before + 1);
}

// Both look-ups read the first hit only: its cache_value of any JSON kind, or null when that hit
// has none, even if a later hit does.
TEST_F(EsVectorRequests, CacheAnswersComeFromTheBestHitOnly) {
  auto s = store();
  struct Case {
    std::string name;
    std::string answer;
    json::value value;
  };
  const std::vector<Case> cases = {
      {"no hit", R"({"hits": {"hits": []}})", nullptr},
      {"the first hit's value", R"({"hits": {"hits": [{"_source": {"metadata": {"cache_value": "v1"}}},
                                                      {"_source": {"metadata": {"cache_value": "v2"}}}]}})", "v1"},
      {"a first hit that is no cache entry", R"({"hits": {"hits": [{"_source": {"metadata": {"k": 1}}},
                                                      {"_source": {"metadata": {"cache_value": "v2"}}}]}})", nullptr},
      {"a first hit without metadata", R"({"hits": {"hits": [{"_source": {"text": "k"}}]}})", nullptr},
      {"any kind of value", R"({"hits": {"hits": [{"_source": {"metadata": {"cache_value": {"a": [1]}}}}]}})",
       json::parse(R"({"a": [1]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_searches(c.answer);
    // A null value means no cache hit.
    EXPECT_EQ(syncify(s->exact_match("k")), c.value);
    EXPECT_EQ(syncify(s->fuzzy_match("k")), c.value);
  }
}

// The keyword sub-field keeps keys of up to 10,922 UTF-16 units: a longer one could
// never be found or deleted, so it is refused before anything is sent.
TEST_F(EsVectorRequests, StoreCacheRefusesKeysTheKeywordCannotHold) {
  auto s = store();
  // ASCII characters are one UTF-16 unit each, so this is the longest key accepted.
  const std::string longest(10922, 'k');
  syncify(s->store_cache(longest, "v"));
  // The accepted key is written in one bulk.
  EXPECT_EQ(to("/_bulk").size(), 1u);
  const std::size_t before = server_.requests().size();
  const std::string message =
      "Cache key is longer than 10922 characters (UTF-16 code units), which the index keeps for exact look-ups. "
      "Correct the value and retry.";
  EXPECT_EQ(error_text([&] { syncify(s->store_cache(longest + "k", "v")); }), message);
  std::string emoji;  // 5,461 characters beyond the Basic Multilingual Plane: 10,922 units
  // Each four-byte UTF-8 sequence is one code point that counts as two UTF-16 units.
  for (int i = 0; i < 5461; ++i) emoji += "\xF0\x9F\x98\x80";
  syncify(s->store_cache(emoji, "v"));
  EXPECT_EQ(error_text([&] { syncify(s->store_cache(emoji + "a", "v")); }), message);
  EXPECT_EQ(server_.requests().size(), before + 2);  // the write, and the search for other entries of the key
}

// A store writes the key's entry under the key's id, then deletes by id the key's
// entries under other ids that a search finds.
TEST_F(EsVectorRequests, StoreCacheWritesTheKeysIdThenDeletesItsOtherEntries) {
  auto s = store();
  // The search finds one entry of the key under another id, "old-1".
  answer_with([](const RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      return CannedResponse{.body = R"({"hits": {"hits": [{"_id": "old-1"}]}})"};
    }
    return CannedResponse{.body = R"({"errors": false, "items": []})"};
  });
  syncify(s->store_cache("k", "v"));
  // The id depends on the key alone, so the test can compute it again.
  const std::string id = ElasticsearchVectorDataStore::cache_entry_id("k");
  const auto bulks = to("/_bulk");
  ASSERT_EQ(bulks.size(), 2u);
  // The first bulk indexes the entry under the key's id.
  EXPECT_NE(bulks[0].body.find("{\"index\":{\"_index\":\"docs\",\"_id\":\"" + id + "\"}}"), std::string::npos)
      << bulks[0].body;
  // The second bulk deletes only the entry the search found.
  EXPECT_EQ(bulks[1].body, "{\"delete\":{\"_index\":\"docs\",\"_id\":\"old-1\"}}\n");
  const auto searches = to("/docs/_search");
  ASSERT_EQ(searches.size(), 1u);
  json::object of_key{{"term", {{"metadata.original_key.keyword", "k"}}}};
  json::object this_entry{{"ids", {{"values", json::array{json::value(id)}}}}};
  // The key's entries other than this id, at most 1000, with no _source.
  EXPECT_EQ(json::parse(searches[0].body),
            json::value(json::object{{"size", 1000},
                                     {"_source", false},
                                     {"query", {{"bool", {{"filter", json::array{of_key}},
                                                          {"must_not", json::array{this_entry}}}}}}}));
  EXPECT_TRUE(to("_delete_by_query").empty());
}

// ---- chunks and the index --------------------------------------------------------------------

TEST_F(EsVectorRequests, TheFirstWriteCreatesTheIndex) {
  answer_with([](const RecordedRequest& r) {
    // A 404 on HEAD means the index is missing, so the first write creates it.
    if (r.method == "HEAD") return CannedResponse{.status = 404, .reason = "Not Found", .body = ""};
    return CannedResponse{.body = R"({"errors": false, "items": []})"};
  });
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = ElasticsearchVectorDataStore::create(
      {.index_name = "docs", .embedding = invoker, .url = server_.url(), .distance_strategy = "DOT_PRODUCT"});
  std::vector<Chunk> chunks{{.id = "c1", .content = "ab", .metadata = {{"k", 1}}}, {.id = "c2", .content = "c"}};
  // The unknown option is not sent; the bulk's target carries only refresh=true.
  EXPECT_EQ(syncify(s->add_chunks(chunks, {{"ignored", 1}})), (Texts{"c1", "c2"}));
  // One embedding call with both texts in order.
  EXPECT_EQ(invoker->calls(), (std::vector<Texts>{{"ab", "c"}}));
  const auto requests = server_.requests();
  // The existence check, the creation and the bulk, in that order.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/docs");
  // dims is 3, the length of the vectors FakeEMInvoker returns, and DOT_PRODUCT becomes
  // dot_product. original_key keeps a keyword of up to 10922, the cache key limit, and cache_value
  // is an object that is not indexed. The templates map date-like texts in these two fields, and
  // every metadata string, to text with a keyword sub-field.
  EXPECT_EQ(json::parse(requests[1].body), json::parse(R"({"mappings": {
      "properties": {
        "text": {"type": "text"},
        "vector": {"type": "dense_vector", "dims": 3, "index": true, "similarity": "dot_product",
                   "index_options": {"type": "hnsw"}},
        "metadata": {"type": "object", "properties": {
          "original_key": {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 10922}}},
          "cache_value": {"type": "object", "enabled": false}}}},
      "dynamic_templates": [
        {"metadata_original_key": {"path_match": "metadata.original_key", "match_mapping_type": "date",
          "mapping": {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 10922}}}}},
        {"metadata_cache_value": {"path_match": "metadata.cache_value", "match_mapping_type": "date",
          "mapping": {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 10922}}}}},
        {"metadata_strings": {"path_match": "metadata.*", "match_mapping_type": "string",
          "mapping": {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 10922}}}}}]}})"));
  EXPECT_EQ(requests[2].target, "/_bulk?refresh=true");
  // Vectors are written in exponent form, and c2 gets an empty metadata object.
  EXPECT_EQ(requests[2].body,
            "{\"index\":{\"_index\":\"docs\",\"_id\":\"c1\"}}\n{\"text\":\"ab\",\"vector\":[2E0,1.95E2,9.7E1],"
            "\"metadata\":{\"k\":1}}\n{\"index\":{\"_index\":\"docs\",\"_id\":\"c2\"}}\n{\"text\":\"c\",\"vector\":"
            "[1E0,9.9E1,9.9E1],\"metadata\":{}}\n");
  // Known from then on; add_embeddings writes the given vectors and ids.
  const Texts ids = syncify(s->add_embeddings({{"x", {1, 0, 0}}, {"y", {0, 1, 0}}},
                                              {.metadatas = std::vector<json::object>{{{"a", 1}}, {}},
                                               .ids = Texts{"i1", ""},
                                               .kwargs = {{"refresh", "wait_for"}}}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "i1");
  // The generated id has 36 characters.
  EXPECT_EQ(ids[1].size(), 36u);
  // No second existence check, since the index is known.
  ASSERT_EQ(server_.requests().size(), 4u);
  EXPECT_EQ(server_.requests()[3].target, "/_bulk?refresh=wait_for");
  // Two ids for one text is refused, and nothing is sent.
  EXPECT_EQ(error_text([&] { syncify(s->add_embeddings({{"x", {1}}}, {.ids = Texts{"a", "b"}})); }),
            "add_embeddings takes one metadata map and one id per text. Check the input and retry.");
  // Deletions by id: one bulk of delete actions.
  syncify(s->delete_chunks_by_ids("c1"));
  syncify(s->delete_chunks_by_ids(Texts{}));
  // The empty id list sends nothing, so only the delete for "c1" was added.
  ASSERT_EQ(server_.requests().size(), 5u);
  EXPECT_EQ(server_.requests()[4].body, "{\"delete\":{\"_index\":\"docs\",\"_id\":\"c1\"}}\n");
}

TEST_F(EsVectorRequests, WritesFailOnRejectedItems) {
  answer_with([](const RecordedRequest& r) {
    if (r.target.find("/_bulk") != std::string::npos) {
      return CannedResponse{.body = R"({"errors": true, "items": [{"index": {"_id": "c1", "status": 400,
          "error": {"type": "document_parsing_exception", "reason": "failed to parse field [metadata.n]"}}}]})"};
    }
    // HEAD gets an empty 200, so the index counts as existing and only the bulk fails.
    return CannedResponse{.body = ""};
  });
  auto s = store();
  // The first rejected item's reason becomes the error, although the bulk answered 200.
  EXPECT_EQ(error_text([&] { syncify(s->add_chunks(Chunk{.id = "c1", .content = "x"})); }),
            "Bulk indexing failed. First error reason: failed to parse field [metadata.n]. Check the documents and "
            "index mapping, then retry.");
}

// ---- kNN, field and identifier queries ----------------------------------------------------------

TEST(EsVectorSearchParams, PrepareSearchParams) {
  struct Case {
    std::string name;
    std::int64_t top_k;
    std::optional<vds::ElasticsearchRetrievalParams> params;
    std::int64_t k;
    std::int64_t num_candidates;
    json::value filter;
    bool warned = false;
  };
  const json::value term = json::parse(R"({"term": {"a": 1}})");
  const json::value other = json::parse(R"([{"term": {"b": 2}}])");
  // k is size when given, else top_k. num_candidates is fetch_k but never below k, and 50 or top_k
  // without fetch_k. A non-empty "filters" replaces "filter" with one warning, and an empty list
  // is ignored.
  const std::vector<Case> cases = {
      {"no parameters", 10, std::nullopt, 10, 50, nullptr},
      {"top_k above the least candidates", 80, std::nullopt, 80, 80, nullptr},
      {"fetch_k 20", 10, vds::ElasticsearchRetrievalParams{.fetch_k = 20}, 10, 20, nullptr},
      {"fetch_k below k", 10, vds::ElasticsearchRetrievalParams{.fetch_k = 5}, 10, 10, nullptr},
      {"size 3", 10, vds::ElasticsearchRetrievalParams{.size = 3}, 3, 50, nullptr},
      {"filter", 10, vds::ElasticsearchRetrievalParams{.filter = term}, 10, 50, term},
      {"filters wins over filter", 10, vds::ElasticsearchRetrievalParams{.filter = term, .filters = other}, 10, 50,
       other, true},
      {"an empty filters list is ignored", 10,
       vds::ElasticsearchRetrievalParams{.filter = term, .filters = json::array{}}, 10, 50, term},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Copied into a mutable optional, since the call rewrites the caller's parameters.
    std::optional<vds::ElasticsearchRetrievalParams> params = c.params;
    const vds::ElasticsearchSearchParams got = ElasticsearchVectorDataStore::_prepare_search_params(c.top_k, params);
    EXPECT_EQ(got.k, c.k);
    EXPECT_EQ(got.num_candidates, c.num_candidates);
    EXPECT_EQ(got.filter.value_or(nullptr), c.filter);
    EXPECT_EQ(logs.texts(spdlog::level::warn).size(), c.warned ? 1u : 0u);
    // The caller's parameters hold the former name's value under `filter` afterwards.
    if (c.warned) {
      EXPECT_EQ(params->filter.value_or(nullptr), c.filter);
    }
  }
  // The JSON form reads the same keys and ignores the others.
  const auto from_json = vds::ElasticsearchRetrievalParams::from_json(
      json::parse(R"({"size": 4, "fetch_k": null, "filter": {"term": {"a": 1}}, "custom_query": 1, "other": 2})")
          .as_object());
  // A null fetch_k reads as absent, and the other keys are not read.
  EXPECT_EQ(from_json.size, 4);
  EXPECT_FALSE(from_json.fetch_k);
  EXPECT_EQ(from_json.filter.value_or(nullptr), term);
}

TEST_F(EsVectorRequests, KnnBodiesAndTheChunksOfTheirHits) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = store(invoker);
  answer_searches(hits_of({json::parse(R"({"_id": "d1", "_score": 0.9,
                                             "_source": {"text": "A", "metadata": {"chunk_id": "c1", "id": "i1"}}})"),
                           json::parse(R"({"_id": "d2", "_score": 0.8, "_source": {"text": "B", "metadata": {"id": "i2"}}})"),
                           json::parse(R"({"_id": "d3", "_score": 0.7, "_source": {}})")}));
  // Embeds "ab" once; the FakeEMInvoker gives [2, 195, 97].
  const std::vector<Chunk> chunks = syncify(s->query("ab", {.top_k = 3}));
  // A document's id comes before the metadata's "id": a chunk stored without
  // "chunk_id" keeps its id on every read.
  EXPECT_EQ(chunks, (std::vector<Chunk>{{.id = "c1", .content = "A", .metadata = {{"chunk_id", "c1"}, {"id", "i1"}},
                                         .score = 0.9},
                                        {.id = "d2", .content = "B", .metadata = {{"id", "i2"}}, .score = 0.8},
                                        {.id = "d3", .score = 0.7}}));
  EXPECT_EQ(invoker->calls(), (std::vector<Texts>{{"ab"}}));
  // num_candidates is 50, the least candidate count, for k 3.
  json::object knn{{"field", "vector"}, {"query_vector", {2.0, 195.0, 97.0}}, {"k", 3}, {"num_candidates", 50}};
  EXPECT_EQ(json::parse(to("/_search").back().body), json::value(json::object{{"knn", knn}, {"size", 3}}));

  // Through the contract's JSON parameters: size, fetch_k and filter.
  vds::QueryArgs json_args{.top_k = 2, .retrieval_params = json::parse(R"({"size": 4, "fetch_k": 60,
                                                                         "filter": [{"term": {"a": 1}}]})")
                                                                .as_object()};
  // Called through the base class: the JSON parameters become k 4 and size 4, 60 candidates, and
  // the filter inside knn.
  syncify(static_cast<vds::BaseVectorDataStore&>(*s).query("ab", std::move(json_args)));
  knn["k"] = 4;
  knn["num_candidates"] = 60;
  knn["filter"] = json::parse(R"([{"term": {"a": 1}}])");
  EXPECT_EQ(json::parse(to("/_search").back().body), json::value(json::object{{"knn", knn}, {"size", 4}}));

  // custom_query rewrites the body (it gets the query text); doc_builder reads the hits.
  std::vector<std::optional<std::string>> texts;
  vds::ElasticsearchRetrievalParams callbacks{
      .custom_query = [&](json::object body, std::optional<std::string> text) {
        texts.push_back(std::move(text));
        body["_source"] = false;
        return body;
      },
      .doc_builder = [](const json::object& hit) {
        // Each hit is turned into a Document whose page_content becomes the chunk's content.
        return tavlo_datastore::utils::Document{.page_content = "built " + json::serialize(hit.at("_id"))};
      }};
  const std::vector<Chunk> built = syncify(s->query("ab", {.top_k = 1, .retrieval_params = callbacks}));
  EXPECT_EQ(texts, (std::vector<std::optional<std::string>>{"ab"}));
  EXPECT_EQ(json::parse(to("/_search").back().body).at("_source"), json::value(false));
  ASSERT_EQ(built.size(), 3u);  // no cut: the engine's hits as they come
  EXPECT_EQ(built[1].content, "built \"d2\"");

  // By vector: the first top_k hits at or above min_similarity; no embedding.
  const std::vector<Chunk> near = syncify(s->query_by_vector(
      {1, 0, 0}, {.top_k = 2, .min_similarity = 0.8, .retrieval_params = vds::ElasticsearchRetrievalParams{.size = 20}}));
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[1].id, "d2");  // 0.8 equals min_similarity
  EXPECT_EQ(json::parse(to("/_search").back().body).at("knn").at("k"), json::value(20));
  // 0.85 keeps only the 0.9 hit; 0 keeps all three, within top_k 5.
  EXPECT_EQ(syncify(s->query_by_vector({1, 0, 0}, {.top_k = 5, .min_similarity = 0.85})).size(), 1u);
  EXPECT_EQ(syncify(s->query_by_vector({1, 0, 0}, {.top_k = 5, .min_similarity = 0})).size(), 3u);
  // Three embeddings, one per query call, and none for query_by_vector.
  EXPECT_EQ(invoker->call_count(), 3u);
}

TEST_F(EsVectorRequests, QueryByFieldBodies) {
  auto s = store();
  answer_searches(hits_of({json::parse(R"({"_id": "d1", "_score": 1, "_source": {"text": "A", "metadata": {"k": 1}}})"),
                           json::parse(R"({"_id": "d2", "_source": {"metadata": {}}})")}));
  vds::BaseVectorDataStore& base = *s;
  struct Case {
    std::string name;
    json::object params;
    vds::QueryByFieldArgs args;
    std::string target;
    json::value body;
  };
  const json::value term = json::parse(R"({"term": {"metadata.k": 1}})");
  // Without a filter, or with an empty one, the query is match_all. The size defaults to 10; a
  // limit of 0 counts as none, and a "size" parameter wins over limit. A filter object is the
  // query itself and a list goes under bool.filter. Other options such as routing go into the URL.
  const std::vector<Case> cases = {
      {"no filter", {}, {}, "/docs/_search", json::parse(R"({"query": {"match_all": {}}, "size": 10})")},
      {"limit 0 counts as none", {}, {.limit = 0}, "/docs/_search",
       json::parse(R"({"query": {"match_all": {}}, "size": 10})")},
      {"size wins over limit", {{"size", 7}}, {.limit = 3}, "/docs/_search",
       json::parse(R"({"query": {"match_all": {}}, "size": 7})")},
      {"an empty filter", {{"filter", json::object{}}}, {.limit = 3}, "/docs/_search",
       json::parse(R"({"query": {"match_all": {}}, "size": 3})")},
      {"a filter clause", {{"filter", term}}, {.kwargs = {{"routing", "r1"}}}, "/docs/_search?routing=r1",
       json::value(json::object{{"query", term}, {"size", 10}})},
      {"a filter list", {{"filter", json::array{term}}}, {}, "/docs/_search",
       json::value(json::object{{"query", {{"bool", {{"filter", json::array{term}}}}}}, {"size", 10}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Chunk> chunks = syncify(base.query_by_field(c.params, c.args));
    // Hits become chunks without scores, and d2 without text gets empty content.
    EXPECT_EQ(chunks, (std::vector<Chunk>{{.id = "d1", .content = "A", .metadata = {{"k", 1}}}, {.id = "d2"}}));
    EXPECT_EQ(to("/_search").back().target, c.target);
    EXPECT_EQ(json::parse(to("/_search").back().body), c.body);
  }
  const std::size_t before = server_.requests().size();
  // Options that name keys the store sets itself are refused before any request is sent.
  for (const char* own : {"index", "query", "size"}) {
    vds::QueryByFieldArgs args{.kwargs = {{own, 1}}};
    EXPECT_EQ(error_text([&] { syncify(base.query_by_field({}, args)); }),
              "search() got multiple values for keyword argument '" + std::string(own) + "'");
  }
  EXPECT_EQ(server_.requests().size(), before);
}

// ---- construction and refusals ----------------------------------------------------------------

TEST_F(EsVectorRequests, RefusalsSendNothing) {
  // Fills in the default index name and this server's URL.
  const auto args = [&](ElasticsearchVectorDataStore::Args a) {
    if (a.index_name.empty()) a.index_name = "docs";
    a.url = server_.url();
    return a;
  };
  // An ElasticClient set to the opensearch engine, which is refused as a connection.
  tavlo_datastore::net::ElasticClientOptions opensearch;
  opensearch.engine = "opensearch";
  opensearch.hosts = {server_.url()};
  // Construction refuses reserved characters and "_all" in the index name, a client of another
  // engine, and an unknown distance strategy.
  const std::vector<std::pair<ElasticsearchVectorDataStore::Args, std::string>> construction = {
      {args({.index_name = "*"}),
       "Invalid index name '*': it holds one of \\ / * ? \" < > | , # :. Use one index name of lowercase letters, "
       "digits, '-', '_' and '.'."},
      {args({.index_name = "a,b"}),
       "Invalid index name 'a,b': it holds one of \\ / * ? \" < > | , # :. Use one index name of lowercase letters, "
       "digits, '-', '_' and '.'."},
      {args({.index_name = "_all"}),
       "Invalid index name '_all': it targets every index. Use one index name of lowercase letters, digits, '-', '_' "
       "and '.'."},
      {args({.connection = std::make_shared<tavlo_datastore::net::ElasticClient>(opensearch)}),
       "`connection` must be an instance of AsyncElasticsearch. Pass a value of the supported type and retry."},
      {args({.distance_strategy = "HAMMING"}),
       "Unknown distance strategy: HAMMING. Use COSINE, DOT_PRODUCT, EUCLIDEAN_DISTANCE or MAX_INNER_PRODUCT and "
       "retry."},
  };
  for (const auto& [a, message] : construction) {
    EXPECT_EQ(error_text([&] { ElasticsearchVectorDataStore::create(a); }), message);
  }

  auto s = store();
  const std::string not_implemented = "This datastore operation is not implemented. Use a datastore that supports it.";
  // query_by_id, for a list or one id, and clear are refused as not implemented.
  EXPECT_EQ(error_text([&] { syncify(s->query_by_id(Texts{})); }), not_implemented);
  EXPECT_EQ(error_text([&] { syncify(s->query_by_id("a")); }), not_implemented);
  EXPECT_EQ(error_text([&] { syncify(s->clear()); }), not_implemented);
  // A hybrid strategy refuses the calls that return scores.
  auto hybrid = store(std::make_shared<FakeEMInvoker>(), vds::DenseVectorStrategy{.hybrid = true});
  const std::string hybrid_refused =
      "scores are currently not supported in hybrid mode. Use a datastore or option that supports it.";
  EXPECT_EQ(error_text([&] { syncify(hybrid->query("x")); }), hybrid_refused);
  EXPECT_EQ(error_text([&] { syncify(hybrid->query_by_vector({1, 0})); }), hybrid_refused);
  EXPECT_EQ(error_text([&] { syncify(hybrid->semantic_match("x")); }), hybrid_refused);
  // Without an embedding: every operation that must embed.
  auto bare = store(nullptr);
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { syncify(bare->add_chunks(Chunk{.content = "x"})); }, [&] { syncify(bare->query("x")); },
           [&] { syncify(bare->store_cache("k", "v")); }, [&] { syncify(bare->semantic_match("k")); }}) {
    EXPECT_THROW(call(), tavlo_datastore::DatastoreValueError);
  }
  // None of the refusals above sent a request.
  EXPECT_TRUE(server_.requests().empty());
  // get_size needs no embedding: it reads the default count of 3 and is the first request sent.
  EXPECT_EQ(syncify(bare->get_size()), 3);
  EXPECT_EQ(server_.requests().back().target, "/docs/_count");
}

}  // namespace
