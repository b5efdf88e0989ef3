// The Elasticsearch filter translation and options, pinned as golden JSON, and the
// pure request-shaping helpers of the shared core.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"
#include "tavlo_datastore/data_store/elasticsearch/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_datastore::data_store::ElasticsearchDataStore;
using tavlo_datastore::data_store::elastic_core::ElasticLikeCore;
using tavlo_datastore::data_store::elastic_core::SearchRequest;
using tavlo_datastore::data_store::elasticsearch::ElasticsearchQueryTranslator;
using tavlo_datastore::data_store::elasticsearch::validate_index_name;
using tavlo_test::GoldenTranslation;

// Reduces the translator's walk to the three outcomes the golden rows compare: the MATCHES_NOTHING
// marker when no document can match, nullopt when the filter constrains nothing, otherwise the
// serialized query. The admits-nothing check comes first, so a tree such as not_(and_()) is never
// read as "no filter".
std::optional<std::string> translate_text(const std::optional<FilterInput>& f) {
  ElasticsearchQueryTranslator translator;
  // A nullopt input passes through as an absent filter; the "none" row expects nullopt from it.
  auto walk = translator.walk(tavlo_datastore::core::capabilities::Filters(f));
  if (walk.matches_nothing()) return tavlo_test::MATCHES_NOTHING;
  if (walk.constrains_nothing()) return std::nullopt;
  // Dereferenced only after both guards have ruled out the two cases that carry no translation.
  return json::serialize(*walk.translation());
}

// The prefix every refusal starts with; each error row appends its own operator-specific
// remainder.
const std::string INVALID = "Invalid filter structure. ";

// Each row gives a name, a filter and the expected JSON (nullopt for "admits everything"); rows
// with four entries leave the JSON empty and give the message the translator must raise instead.
// Text values of eq, ne, in and all go to the ".keyword" sub-field, numbers and booleans to the
// plain key, ranges always to the plain key, and the key "id" becomes "_id".
TEST(ElasticsearchTranslator, GoldenTable) {
  const std::vector<GoldenTranslation> table = {
      {"none", std::nullopt, std::nullopt},
      {"empty tree", QueryFilter(), std::nullopt},
      {"eq text uses the keyword sub-field", eq("metadata.status", "active"),
       R"({"term":{"metadata.status.keyword":"active"}})"},
      {"eq number", eq("metadata.status", 5), R"({"term":{"metadata.status":5}})"},
      {"eq boolean", eq("metadata.flag", true), R"({"term":{"metadata.flag":true}})"},
      {"key already ending in .keyword gets a second suffix", eq("a.keyword", "x"),
       R"({"term":{"a.keyword.keyword":"x"}})"},
      {"ne", ne("metadata.a", "x"), R"({"bool":{"must_not":[{"term":{"metadata.a.keyword":"x"}}]}})"},
      {"gt text: range on the plain key", gt("metadata.date", "2024-01-01"),
       R"({"range":{"metadata.date":{"gt":"2024-01-01"}}})"},
      {"lte zero bound written", lte("metadata.n", 0), R"({"range":{"metadata.n":{"lte":0}}})"},
      {"in texts", in_("metadata.a", std::vector<std::string>{"x", "y"}),
       R"({"terms":{"metadata.a.keyword":["x","y"]}})"},
      {"in numbers", in_("metadata.a", std::vector<int>{1, 2}), R"({"terms":{"metadata.a":[1,2]}})"},
      {"in empty list: keyword sub-field", in_("metadata.a", json::array()), R"({"terms":{"metadata.a.keyword":[]}})"},
      {"any is in", any_("metadata.a", std::vector<std::string>{"x"}), R"({"terms":{"metadata.a.keyword":["x"]}})"},
      {"nin", nin("metadata.a", std::vector<int>{1}), R"({"bool":{"must_not":[{"terms":{"metadata.a":[1]}}]}})"},
      {"all: one term per item", all_("metadata.t", json::array{"x", "y"}),
       R"({"bool":{"must":[{"term":{"metadata.t.keyword":"x"}},{"term":{"metadata.t.keyword":"y"}}]}})"},
      {"all empty: bool without clauses", all_("metadata.t", json::array()), R"({"bool":{}})"},
      {"array_contains", array_contains("metadata.tags", "a"), R"({"term":{"metadata.tags.keyword":"a"}})"},
      {"text_contains", text_contains("content", "hello world"),
       R"({"match":{"content":{"query":"hello world","operator":"and"}}})"},
      {"fuzzy", fuzzy("metadata.name", "jon"), R"({"match":{"metadata.name":{"query":"jon","fuzziness":"AUTO"}}})"},
      {"exists", exists("metadata.a"), R"({"exists":{"field":"metadata.a"}})"},
      {"id eq addresses the document id", eq("id", "c1"), R"({"term":{"_id":"c1"}})"},
      {"id in", in_("id", std::vector<std::string>{"a", "b"}), R"({"terms":{"_id":["a","b"]}})"},
      {"id nin", nin("id", std::vector<std::string>{"a"}), R"({"bool":{"must_not":[{"terms":{"_id":["a"]}}]}})"},
      {"id ne", ne("id", "a"), R"({"bool":{"must_not":[{"term":{"_id":"a"}}]}})"},
      {"id exists", exists("id"), R"({"exists":{"field":"_id"}})"},
      {"no document has an empty id", eq("id", ""), R"({"match_none":{}})"},
      {"every document has another id than the empty one", ne("id", ""), R"({"match_all":{}})"},
      {"empty ids leave id lists", in_("id", std::vector<std::string>{"", "a"}), R"({"terms":{"_id":["a"]}})"},
      {"and of one clause is the clause", and_(eq("metadata.a", 1)), R"({"term":{"metadata.a":1}})"},
      {"or of one clause is the clause", or_(eq("metadata.a", 1)), R"({"term":{"metadata.a":1}})"},
      {"and of two", and_(eq("metadata.a", 1), eq("metadata.b", 2)),
       R"({"bool":{"must":[{"term":{"metadata.a":1}},{"term":{"metadata.b":2}}]}})"},
      {"or of two", or_(eq("metadata.a", 1), eq("metadata.b", 2)),
       R"({"bool":{"should":[{"term":{"metadata.a":1}},{"term":{"metadata.b":2}}],"minimum_should_match":1}})"},
      {"not of one clause is wrapped", not_(eq("metadata.a", 1)),
       R"({"bool":{"must_not":[{"term":{"metadata.a":1}}]}})"},
      {"not over a clause and an empty tree", QueryFilter({eq("metadata.a", 1), and_()}, FilterCondition::NOT),
       R"({"bool":{"must_not":[{"term":{"metadata.a":1}}]}})"},
      // The walker's reading: an empty member is TRUE (the Part drops it instead).
      {"or with an empty member admits everything", or_(eq("metadata.a", 1), and_()), std::nullopt},
      {"and with an empty member drops it", and_(eq("metadata.a", 1), and_()), R"({"term":{"metadata.a":1}})"},
      {"not over an empty tree admits nothing", not_(and_()), tavlo_test::MATCHES_NOTHING},
      {"or of empty trees admits everything", or_(or_(), or_()), std::nullopt},
      {"and with a member that admits nothing", and_(eq("metadata.a", 1), not_(and_())), tavlo_test::MATCHES_NOTHING},
      {"nested trees are not flattened", and_(or_(eq("metadata.a", 1), eq("metadata.a", 2)), exists("metadata.b")),
       R"({"bool":{"must":[{"bool":{"should":[{"term":{"metadata.a":1}},{"term":{"metadata.a":2}}],)"
       R"("minimum_should_match":1}},{"exists":{"field":"metadata.b"}}]}})"},
      {"not over two", QueryFilter({eq("metadata.a", 1), eq("metadata.b", 2)}, FilterCondition::NOT), {},
       INVALID + "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
      {"gt with a list", gt("metadata.a", json::array{1}), {},
       INVALID + "Operator > requires numeric or string value. Provide the missing value and retry."},
      {"in without a list", in_("metadata.a", 1), {},
       INVALID + "Operator IN requires list value. Provide the missing value and retry."},
      {"nin without a list", nin("metadata.a", "x"), {},
       INVALID + "Operator NIN requires list value. Provide the missing value and retry."},
      {"all without a list", all_("metadata.a", "x"), {},
       INVALID + "Operator ALL requires list value. Provide the missing value and retry."},
      {"text_contains with a number", text_contains("content", 3), {},
       INVALID + "TEXT_CONTAINS operator requires string value. Provide the missing value and retry."},
      {"eq without a value", FilterClause("metadata.a", nullptr, FilterOperator::EQ), {},
       INVALID + "Filter value cannot be None for operator ==. Correct the value and retry."},
      {"id with a range", gt("id", "a"), {},
       INVALID + "Operator > is not supported on the key 'id' (the document id); use ==, !=, in, nin or any. Use a "
                 "datastore or option that supports it."},
  };
  // Every row is run through translate_text, and the outcome or the raised message is compared
  // with the row.
  tavlo_test::expect_translations(table, translate_text);
}

// One refused filter must give exactly one error log line and an exception that keeps the inner
// error as its cause.
TEST(ElasticsearchTranslator, FailuresAreLoggedOnceAndCarryTheirCause) {
  tavlo_test::LogCapture logs;
  ElasticsearchQueryTranslator translator;
  try {
    // Refused because ">" takes only a number or a string, as the "gt with a list" row shows.
    translator.translate(tavlo_datastore::core::capabilities::Filters(FilterInput(gt("metadata.a", json::array{}))));
    // Reached only when translate returns normally, which counts as a failure here.
    FAIL() << "no error";
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_TRUE(e.cause() != nullptr);
  }
  const auto errors = logs.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 is a prefix test: the logged line must start with this text, and the
  // rest is not pinned.
  EXPECT_EQ(errors[0].rfind("Failed to translate filter: Operator > requires", 0), 0u);
}

TEST(ElasticsearchTranslator, OptionsBecomeWindowSourceAndSort) {
  ElasticsearchQueryTranslator translator;
  struct Row {
    std::string name;
    std::optional<QueryOptions> options;
    std::string body;
  };
  // limit becomes size and offset becomes from, with from defaulting to 0; a zero limit is still
  // written. Empty include_fields and order lists add nothing. Each sort key gets unmapped_type
  // "keyword" except engine fields such as "_id", and "last" or "first" becomes missing "_last" or
  // "_first".
  const std::vector<Row> rows = {
      {"none", std::nullopt, "{}"},
      {"limit", QueryOptions({.limit = 10}), R"({"from":0,"size":10})"},
      {"limit and offset", QueryOptions({.limit = 10, .offset = 20}), R"({"from":20,"size":10})"},
      {"limit zero", QueryOptions({.limit = 0, .offset = 3}), R"({"from":3,"size":0})"},
      {"empty include_fields and order set nothing",
       QueryOptions({.include_fields = std::vector<std::string>{}, .order = std::vector<OrderKey>{}}), "{}"},
      {"two sort keys", QueryOptions({.order = {OrderSpec("created_at", "asc"), OrderSpec("score", "desc", "last")}}),
       R"({"sort":[{"created_at":{"order":"asc","unmapped_type":"keyword"}},)"
       R"({"score":{"order":"desc","missing":"_last","unmapped_type":"keyword"}}]})"},
      {"nulls first", QueryOptions({.order = {OrderSpec("a", "desc", "first")}}),
       R"({"sort":[{"a":{"order":"desc","missing":"_first","unmapped_type":"keyword"}}]})"},
      {"order_by folds into order", QueryOptions({.order_by = "created_at", .order_desc = true}),
       R"({"sort":[{"created_at":{"order":"desc","unmapped_type":"keyword"}}]})"},
      {"the engine's own fields get no unmapped type", QueryOptions({.order = {OrderSpec("_id", "asc")}}),
       R"({"sort":[{"_id":{"order":"asc"}}]})"},
      {"includes", QueryOptions({.include_fields = std::vector<std::string>{"text", "metadata"}}),
       R"({"_source":{"includes":["text","metadata"]}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh request per row, so options from one row never leak into the next; the index name
    // does not appear in the body.
    SearchRequest search("i");
    translator.apply_options(search, row.options);
    // to_body writes only the parts that were set, so no options at all gives "{}".
    EXPECT_EQ(json::serialize(search.to_body()), row.body);
  }
}

TEST(ElasticsearchTranslator, QueriesJoinByAndAndFiltersStayNonScoring) {
  SearchRequest search("i");
  // Two plain queries are joined under bool.must in the order they were added.
  search.query(json::object{{"term", json::object{{"a", 1}}}});
  search.query(json::object{{"match", json::object{{"text", "x"}}}});
  EXPECT_EQ(json::serialize(search.to_body()),
            R"({"query":{"bool":{"must":[{"term":{"a":1}},{"match":{"text":"x"}}]}}})");
  // A bool that already has should with minimum_should_match keeps its scoring clauses, and the
  // later query is added as a must key beside them.
  SearchRequest hybrid("i");
  hybrid.query(json::parse(R"({"bool":{"should":[{"match":{"t":"x"}}],"minimum_should_match":1}})").as_object());
  hybrid.query(json::object{{"term", json::object{{"a", 1}}}});
  EXPECT_EQ(json::serialize(hybrid.to_body()),
            R"({"query":{"bool":{"should":[{"match":{"t":"x"}}],"minimum_should_match":1,"must":[{"term":{"a":1}}]}}})");
  // Without minimum_should_match the bool is not merged into; it becomes the first must clause, so
  // its should stays optional inside it.
  SearchRequest loose("i");
  loose.query(json::parse(R"({"bool":{"should":[{"match":{"t":"x"}}]}})").as_object());
  loose.query(json::object{{"term", json::object{{"a", 1}}}});
  EXPECT_EQ(json::serialize(loose.to_body()),
            R"({"query":{"bool":{"must":[{"bool":{"should":[{"match":{"t":"x"}}]}},{"term":{"a":1}}]}}})");
  SearchRequest filtered("i");
  filtered.query(json::object{{"match", json::object{{"text", "x"}}}});
  // filter() goes to bool.filter, which does not affect scores, next to the must built from
  // query().
  filtered.filter(json::object{{"term", json::object{{"a", 1}}}});
  EXPECT_EQ(json::serialize(filtered.to_body()),
            R"({"query":{"bool":{"must":[{"match":{"text":"x"}}],"filter":[{"term":{"a":1}}]}}})");
  SearchRequest cut("i");
  // The second slice is taken inside the first window: offsets 0 to 5 of the window that starts at
  // 20 give from 20 and size 5.
  cut.slice(20, 30).slice(0, 5);
  EXPECT_EQ(json::serialize(cut.to_body()), R"({"from":20,"size":5})");
}

TEST(ElasticsearchStore, TranslateQueryFilter) {
  // An absent filter and an empty tree both translate to nothing, a bare clause equals an AND of
  // that one clause, and a tree that admits nothing becomes match_none.
  EXPECT_EQ(ElasticsearchDataStore::translate_query_filter(std::nullopt), std::nullopt);
  EXPECT_EQ(ElasticsearchDataStore::translate_query_filter(FilterInput(QueryFilter())), std::nullopt);
  EXPECT_EQ(ElasticsearchDataStore::translate_query_filter(FilterInput(eq("metadata.a", "x"))),
            ElasticsearchDataStore::translate_query_filter(FilterInput(and_(eq("metadata.a", "x")))));
  EXPECT_EQ(json::serialize(*ElasticsearchDataStore::translate_query_filter(FilterInput(not_(and_())))),
            R"({"match_none":{}})");
}

TEST(ElasticsearchIndexNames, MultiTargetAndPathBreakingNamesAreRefused) {
  // Refused names cover the empty name, wildcards, comma lists, "_all", the dot names, path
  // separators, blanks, "?", "#", a leading "-", "_" or "+", ":", a newline, and a name of 256
  // characters.
  for (const std::string& bad : std::vector<std::string>{"", "*", "a,b", "_all", ".", "..", "a/b", "../x", "a b", "a?b", "a#b", "-a", "_a",
                                "+a", "a:b", "a\nb", std::string(256, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(validate_index_name(bad), tavlo_datastore::DatastoreValueError);
  }
  // Dots, dashes and underscores are accepted when they do not lead the name.
  for (const std::string& good : std::vector<std::string>{"articles", "logs-2024.01", "a_b", "x.y", "my-index"}) {
    EXPECT_NO_THROW(validate_index_name(good));
  }
  // create applies the same check and raises the same error type for a comma list.
  ElasticsearchDataStore::Args args{.index_name = "a,b", .url = "http://127.0.0.1:9"};
  EXPECT_THROW(ElasticsearchDataStore::create(std::move(args)), tavlo_datastore::DatastoreValueError);
}

TEST(ElasticCore, ChecksAndReaders) {
  // The checks and readers used here take no client, so a null one is passed.
  ElasticLikeCore core("i", nullptr);
  // k1 must be a number above 0 (0 is refused, 0.001 is accepted), b a number in 0.0 to 1.0
  // inclusive, and a text such as "1.2" is refused; an absent parameter always passes.
  EXPECT_TRUE(core.validate_bm25_parameters(std::nullopt, std::nullopt));
  EXPECT_FALSE(core.validate_bm25_parameters(json::value(0), std::nullopt));
  EXPECT_TRUE(core.validate_bm25_parameters(json::value(0.001), json::value(0.0)));
  EXPECT_TRUE(core.validate_bm25_parameters(std::nullopt, json::value(1.0)));
  EXPECT_FALSE(core.validate_bm25_parameters(std::nullopt, json::value(1.5)));
  EXPECT_FALSE(core.validate_bm25_parameters(json::value("1.2"), std::nullopt));
  // An absent query fails. The length is counted after trimming: "   " fails with a minimum of 1,
  // and " ab " counts 2 and fails a minimum of 3; 30 characters pass a maximum of 30 and 31 fail.
  EXPECT_FALSE(core.validate_query_length(std::nullopt));
  EXPECT_TRUE(core.validate_query_length(std::string("   ")));
  EXPECT_FALSE(core.validate_query_length(std::string("   "), 1));
  EXPECT_TRUE(core.validate_query_length(std::string(30, 'a'), 0, 30));
  EXPECT_FALSE(core.validate_query_length(std::string(31, 'a'), 0, 30));
  EXPECT_FALSE(core.validate_query_length(std::string(" ab "), 3));
  // From these cases the candidate count is at least 50, or k itself when k is larger.
  EXPECT_EQ(ElasticLikeCore::calculate_fetch_k(10), 50);
  EXPECT_EQ(ElasticLikeCore::calculate_fetch_k(80), 80);
  // A single plain field gives a match query; a boosted field ("^2") or an empty field list gives
  // multi_match.
  EXPECT_EQ(json::serialize(ElasticLikeCore::build_bm25_match_query("q", {"title"})),
            R"({"match":{"title":{"query":"q"}}})");
  EXPECT_EQ(json::serialize(ElasticLikeCore::build_bm25_match_query("q", {"title^2"})),
            R"({"multi_match":{"query":"q","fields":["title^2"]}})");
  EXPECT_EQ(json::serialize(ElasticLikeCore::build_bm25_match_query("q", {})),
            R"({"multi_match":{"query":"q","fields":[]}})");

  SearchRequest search("i");
  // A body that is not an object is refused.
  EXPECT_THROW(ElasticLikeCore::apply_search_extra_body(search, json::value(json::array())),
               tavlo_datastore::DatastoreValueError);
  try {
    ElasticLikeCore::apply_search_extra_body(search, json::parse(R"({"size":1,"from":2,"track_total_hits":true})"));
    FAIL();
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    // Reserved keys are named in sorted order, not in the order given, and the other key in the
    // same call is not applied.
    EXPECT_STREQ(e.what(), "extra_body cannot override reserved search body keys: ['from', 'size']");
  }
  // The refused call above left the request unchanged, so only track_total_hits appears.
  ElasticLikeCore::apply_search_extra_body(search, json::parse(R"({"track_total_hits":true})"));
  EXPECT_EQ(json::serialize(search.to_body()), R"({"track_total_hits":true})");

  // The response carries two suggestion entries, mixed bucket keys and three hits, the last one
  // without highlight.
  const json::value response = json::parse(R"({"suggest":{"s":[{"options":[{"text":"a"},{"text":"b"},{"text":"a"}]},
      {"options":[{"text":"z"}]}]},"aggregations":{"agg":{"buckets":[{"key":"x"},{"key":2}]}},
      "hits":{"hits":[{"highlight":{"f":["p","q"]}},{"highlight":{"f":["p"],"g":["r"]}},{"_id":"3"}]}})");
  // Only the first entry's options are read, and duplicate texts are kept; "z" from the second
  // entry is left out.
  EXPECT_EQ(ElasticLikeCore::extract_response_suggestions(response, "s"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(ElasticLikeCore::extract_response_suggestions(response, "other").empty());
  // Bucket keys keep their JSON type: a text and a number.
  EXPECT_EQ(ElasticLikeCore::extract_aggregation_buckets(response, "agg"),
            (std::vector<json::value>{json::value("x"), json::value(2)}));
  // The result holds "p" and "q" once each; the other field "g" and the hit without highlight add
  // nothing.
  EXPECT_EQ(ElasticLikeCore::extract_highlighted_text(response, "f"), (std::vector<std::string>{"p", "q"}));
  // A "hits" that is an array instead of an object yields no fragments.
  EXPECT_TRUE(ElasticLikeCore::extract_highlighted_text(json::parse(R"({"hits":[]})"), "f").empty());
  EXPECT_TRUE(ElasticLikeCore::extract_aggregation_buckets(json::object(), "agg").empty());

  // Content is read from the named field ("body"); a missing field gives empty content, missing
  // metadata an empty map, and a hit without a score gives a chunk without one.
  const auto chunks = ElasticLikeCore::create_chunks_from_hits(
      json::parse(R"([{"_id":"a","_source":{"body":"t","metadata":{"k":1}}},{"_id":"b","_source":{}}])").as_array(),
      "body");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].id, "a");
  EXPECT_EQ(chunks[0].content, "t");
  EXPECT_EQ(chunks[0].metadata, (json::object{{"k", 1}}));
  EXPECT_EQ(chunks[1].content, "");
  EXPECT_TRUE(chunks[1].metadata.empty());
  EXPECT_FALSE(chunks[0].score.has_value());
}

TEST(ElasticCore, UpdateScriptAndPathRule) {
  const json::object flattened{{"text", "t"}, {"metadata.author", "a"}};
  // Plain keys are read as params.key and dotted keys in bracket form, while the assignment target
  // follows the dots as a path.
  EXPECT_EQ(ElasticLikeCore::update_script(flattened),
            "ctx._source.text = params.text; ctx._source.metadata.author = params['metadata.author']");
  using tavlo_datastore::data_store::elastic_core::is_valid_field_path;
  // Dot-separated segments of ASCII letters, digits and underscores pass, and a segment of digits
  // alone is allowed.
  for (const char* good : {"metadata.author", "a", "a_1.b2", "0.1"}) EXPECT_TRUE(is_valid_field_path(good)) << good;
  // Empty segments, hyphens, blanks, a newline, non-ASCII letters, quotes and brackets are
  // refused, since the path is written into the script text.
  for (const char* bad : {"", ".a", "a.", "a..b", "last-used", "a b", "a\nb", "é", "a'];x", "a]"}) {
    EXPECT_FALSE(is_valid_field_path(bad)) << bad;
  }
}

// The translator's refusals carry its prefix; the server never sees the bytes (it
// would answer a bad JSON document).
TEST(ElasticsearchTranslator, TextsThatAreNotUtf8AreRefused) {
  // The same refusal is checked for a metadata key and for "id", which the translator handles on a
  // separate path.
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("metadata.title", INVALID), translate_text);
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("id", INVALID), translate_text);
}

}  // namespace
