// The OpenSearch filter translation (the same JSON as the Elasticsearch translator's,
// pinned against its twin over generated filters), the store's translate_query_filter,
// and the pure derivations of the vector capability's k-NN connection.

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/elasticsearch/translator.hpp"
#include "tavlo_datastore/data_store/opensearch/data_store.hpp"
#include "tavlo_datastore/data_store/opensearch/knn_store_internal.hpp"
#include "tavlo_datastore/data_store/opensearch/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_datastore::data_store::OpenSearchDataStore;
using tavlo_datastore::data_store::elasticsearch::ElasticsearchQueryTranslator;
using tavlo_datastore::data_store::opensearch::KnnVectorStore;
using tavlo_datastore::data_store::opensearch::OpenSearchQueryTranslator;
using tavlo_datastore::data_store::opensearch::OpenSearchVectorCapability;
using tavlo_datastore::net::ElasticClient;
using tavlo_datastore::net::ElasticClientOptions;

// The translation of a filter as text, or the error it raised ("!" + message).
template <class Translator>
std::optional<std::string> outcome(const std::optional<FilterInput>& f) {
  Translator translator;
  // Any exception, whether from building the Filters or from the walk, becomes "!" plus its
  // message, so two translators compare equal on a bad filter only when they refuse it with the
  // same text.
  try {
    auto walk = translator.walk(caps::Filters(f));
    // The matches-nothing check comes first, so a filter that admits no document (e.g.
    // not_(and_())) yields the sentinel. nullopt is kept for filters that constrain nothing, such
    // as an empty tree.
    if (walk.matches_nothing()) return tavlo_test::MATCHES_NOTHING;
    if (walk.constrains_nothing()) return std::nullopt;
    return json::serialize(*walk.translation());
  } catch (const std::exception& e) {
    return "!" + std::string(e.what());
  }
}

// Same mapping as outcome for the OpenSearch translator, but without the try, so a refusal
// propagates to the caller as an exception.
std::optional<std::string> translate_text(const std::optional<FilterInput>& f) {
  OpenSearchQueryTranslator translator;
  auto walk = translator.walk(caps::Filters(f));
  if (walk.matches_nothing()) return tavlo_test::MATCHES_NOTHING;
  if (walk.constrains_nothing()) return std::nullopt;
  return json::serialize(*walk.translation());
}

TEST(OpenSearchTranslator, GoldenRows) {
  // Each error row expects this prefix followed by the specific message, e.g. the NOT row's "NOT
  // condition must have exactly one filter, got 2. …".
  const std::string invalid = "Invalid filter structure. ";
  // Each row holds a name, a filter and its expectation. The expectation is JSON text, nullopt for
  // no constraint, or the matches-nothing sentinel. Error rows instead give an empty expectation
  // followed by the error message.
  const std::vector<tavlo_test::GoldenTranslation> table = {
      {"none", std::nullopt, std::nullopt},
      {"empty tree", QueryFilter(), std::nullopt},
      {"range with only lte", lte("metadata.n", 10), R"({"range":{"metadata.n":{"lte":10}}})"},
      {"a zero bound is written", gt("metadata.n", 0), R"({"range":{"metadata.n":{"gt":0}}})"},
      {"a text bound, no keyword suffix", gte("metadata.day", "2024-01-01"),
       R"({"range":{"metadata.day":{"gte":"2024-01-01"}}})"},
      {"text_contains matches every word", text_contains("content", "solar power"),
       R"({"match":{"content":{"query":"solar power","operator":"and"}}})"},
      {"fuzzy is an analysed match", fuzzy("metadata.name", "jon"),
       R"({"match":{"metadata.name":{"query":"jon","fuzziness":"AUTO"}}})"},
      {"all of nothing admits every document", all_("metadata.t", json::array()), R"({"bool":{}})"},
      {"eq text on the keyword sub-field", eq("metadata.source", "wikipedia"),
       R"({"term":{"metadata.source.keyword":"wikipedia"}})"},
      {"id addresses the document id", in_("id", std::vector<std::string>{"a", "b"}), R"({"terms":{"_id":["a","b"]}})"},
      {"or of two", or_(eq("metadata.a", 1), exists("metadata.b")),
       R"({"bool":{"should":[{"term":{"metadata.a":1}},{"exists":{"field":"metadata.b"}}],"minimum_should_match":1}})"},
      {"not over an empty tree admits nothing", not_(and_()), tavlo_test::MATCHES_NOTHING},
      {"or with an empty member admits everything", or_(eq("metadata.a", 1), and_()), std::nullopt},
      {"not over two", QueryFilter({eq("metadata.a", 1), eq("metadata.b", 2)}, FilterCondition::NOT), {},
       invalid + "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
      {"in without a list", in_("metadata.a", 1), {},
       invalid + "Operator IN requires list value. Provide the missing value and retry."},
  };
  tavlo_test::expect_translations(table, translate_text);
}

// Random trees over every operator with values of every kind (valid or not): the two
// engines' translators give the same JSON, or the same error.
TEST(OpenSearchTranslator, EqualsItsElasticsearchTwin) {
  // A fixed seed makes the 600 trees identical on every run, so a failing "case i" can be
  // reproduced by rerunning.
  std::mt19937 rng(1707);
  // Draws uniformly from 0 to n-1. Every call here passes n of at least 1: the vectors below are
  // non-empty and the literals are 3 and 4.
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // The values mix valid and invalid kinds for most operators: empty text, null, an empty array,
  // mixed arrays and an object. This lets the comparison cover both twins' refusals as well as
  // their translations.
  const std::vector<json::value> values = {json::value("x"), json::value(""), json::value(3), json::value(-1.5),
                                           json::value(true), json::value(nullptr), json::array{"a", "b"},
                                           json::array{1, 2}, json::array(), json::object{{"k", 1}}};
  const std::vector<std::string> keys = {"metadata.a", "content", "id", "metadata.x.y", "score"};
  // Every member of FilterOperator is collected, so any operator can be drawn for a leaf.
  const auto members = tavlo_datastore::internal::enum_members<FilterOperator>();
  const std::vector<FilterOperator> ops(members.begin(), members.end());
  // Held in a std::function so the lambda can call itself for the members of a group.
  std::function<FilterInput(int)> tree = [&](int depth) -> FilterInput {
    // A node becomes a leaf with probability one in three, and always at depth 3. Groups therefore
    // appear only at depths 0 to 2: e.g. depth 0 → 1 → 2 groups, then depth-3 leaves.
    if (depth > 2 || below(3) == 0) {
      // Draws are repeated until FilterClause accepts one, so the loop leaves only by returning a
      // clause the model built.
      for (;;) {  // clauses the filter model itself refuses are not translated
        try {
          return FilterClause(keys[below(keys.size())], values[below(values.size())], ops[below(ops.size())]);
        } catch (const std::exception&) {
        }
      }
    }
    std::vector<FilterInput> members;
    // The member count is drawn once, 0 to 3. Zero gives an empty group, which the golden rows
    // show translating to no constraint, or to match-nothing under NOT.
    for (std::size_t i = 0, n = below(4); i < n; ++i) members.push_back(tree(depth + 1));
    const FilterCondition conditions[] = {FilterCondition::AND, FilterCondition::OR, FilterCondition::NOT};
    // NOT is drawn with any member count, so trees the translators must refuse (NOT over 0, 2 or 3
    // members) are compared too.
    return QueryFilter(std::move(members), conditions[below(3)]);
  };
  for (int i = 0; i < 600; ++i) {
    const std::optional<FilterInput> f = tree(0);
    // ASSERT stops at the first differing tree, and the streamed index names it.
    ASSERT_EQ(outcome<OpenSearchQueryTranslator>(f), outcome<ElasticsearchQueryTranslator>(f)) << "case " << i;
  }
}

TEST(OpenSearchStore, TranslateQueryFilter) {
  // A missing filter and an empty tree both translate to no query filter.
  EXPECT_EQ(OpenSearchDataStore::translate_query_filter(std::nullopt), std::nullopt);
  EXPECT_EQ(OpenSearchDataStore::translate_query_filter(FilterInput(QueryFilter())), std::nullopt);
  // A lone clause and an AND holding only that clause must give the same translation.
  EXPECT_EQ(OpenSearchDataStore::translate_query_filter(FilterInput(eq("metadata.a", "x"))),
            OpenSearchDataStore::translate_query_filter(FilterInput(and_(eq("metadata.a", "x")))));
  EXPECT_EQ(json::serialize(*OpenSearchDataStore::translate_query_filter(FilterInput(eq("metadata.a", 1)))),
            R"({"term":{"metadata.a":1}})");
  // IN with a scalar is refused here with DatastoreValueError, as it is in the golden rows.
  EXPECT_THROW(OpenSearchDataStore::translate_query_filter(FilterInput(in_("metadata.a", 1))),
               tavlo_datastore::DatastoreValueError);
}

// Builds a client for the "opensearch" engine. It defaults to no TLS, no extra settings and no
// basic auth, so each test sets only what it checks.
ElasticClient client_of(std::vector<std::string> hosts, bool use_ssl = false, json::object settings = {},
                        std::optional<std::pair<std::string, std::string>> auth = std::nullopt) {
  ElasticClientOptions options;
  options.engine = "opensearch";
  options.hosts = std::move(hosts);
  options.use_ssl = use_ssl;
  options.settings = std::move(settings);
  options.basic_auth = std::move(auth);
  return ElasticClient(std::move(options));
}

TEST(OpenSearchKnnConnection, TheUrlComesFromTheGivenOneOrTheClientsFirstHost) {
  struct Row {
    std::string name;
    std::vector<std::string> hosts;
    bool client_tls;
    std::optional<std::string> given;
    std::string url;
  };
  const std::vector<Row> rows = {
      {"a given url is used verbatim", {"http://a:9200"}, false, "https://other:1/x", "https://other:1/x"},
      {"the first host only", {"http://a:9201", "http://b:9202"}, false, std::nullopt, "http://a:9201"},
      {"no port: 9200", {"http://a"}, false, std::nullopt, "http://a:9200"},
      {"https without a port: 443", {"https://a"}, false, std::nullopt, "https://a:443"},
      {"the host's TLS flag", {"https://a:9201"}, false, std::nullopt, "https://a:9201"},
      {"the client's TLS flag", {"http://a:9201"}, true, std::nullopt, "https://a:9201"},
      {"no user information, no path", {"http://u:secret@a:9201/prefix/"}, false, std::nullopt, "http://a:9201"},
      {"an IPv6 address keeps its brackets", {"http://[::1]:9201"}, false, std::nullopt, "http://[::1]:9201"},
  };
  for (const Row& row : rows) {
    // Names the row in any failure message, since all rows share one loop.
    SCOPED_TRACE(row.name);
    ElasticClient client = client_of(row.hosts, row.client_tls);
    EXPECT_EQ(OpenSearchVectorCapability::build_opensearch_url(client, row.given), row.url);
  }
  // A URL without a host makes no client, so no k-NN URL is derived from one ("http://"
  // once gave "http://http:9200").
  for (const std::string url : {"http://", "http://:9300"}) {
    EXPECT_THROW(client_of({url}), tavlo_datastore::DatastoreValueError) << url;
  }
}

TEST(OpenSearchKnnConnection, SettingsCarryCredentialsTlsFlagsAndTheCallersOverThem) {
  // Serialises the derived connection parameters. The optional user object is the caller's own
  // settings, applied over the derived ones.
  const auto params = [](const ElasticClient& client, const std::string& url, std::optional<json::object> user = {}) {
    return json::serialize(OpenSearchVectorCapability::build_connection_params(client, url, user));
  };
  ElasticClient with_auth = client_of({"http://a:1"}, false, {}, std::make_pair("user", "pw"));
  // Basic auth given to the client becomes http_auth as a two-element array.
  EXPECT_EQ(params(with_auth, "http://a:1"), R"({"http_auth":["user","pw"]})");
  ElasticClient kept_auth = client_of({"http://a:1"}, false, {{"http_auth", json::array{"k", "v"}}});
  // With no basic auth, an http_auth in the client's settings is carried over as it stands.
  EXPECT_EQ(params(kept_auth, "http://a:1"), R"({"http_auth":["k","v"]})");
  ElasticClient none = client_of({"http://a:1"});
  EXPECT_EQ(params(none, "http://a:1"), "{}");
  // An https URL adds TLS defaults, all true. An http URL adds none.
  EXPECT_EQ(params(none, "https://a:1"), R"({"verify_certs":true,"ssl_show_warn":true,"use_ssl":true})");
  EXPECT_EQ(params(none, "HTTPS://a:1"), "{}");
  // The caller's verify_certs replaces the default in place, and the new ca_certs key is appended
  // after the derived keys.
  EXPECT_EQ(params(with_auth, "https://a:1", json::object{{"verify_certs", false}, {"ca_certs", "/ca.pem"}}),
            R"({"http_auth":["user","pw"],"verify_certs":false,"ssl_show_warn":true,"use_ssl":true,)"
            R"("ca_certs":"/ca.pem"})");
  EXPECT_EQ(params(none, "http://a:1", json::object{{"http_auth", json::array{"x", "y"}}}),
            R"({"http_auth":["x","y"]})");
  // The k-NN connection retries as the client does, unless the caller says otherwise.
  ElasticClient retrying = client_of({"http://a:1"}, false,
                                     {{"max_retries", 0}, {"retry_on_status", json::array{500}},
                                      {"retry_on_timeout", true}, {"max_connections", 2}});
  // The three retry settings are copied from the client's settings; max_connections is not.
  EXPECT_EQ(params(retrying, "http://a:1"), R"({"max_retries":0,"retry_on_status":[500],"retry_on_timeout":true})");
  // The caller's max_retries of 2 replaces the client's 0 and keeps its position in the object.
  EXPECT_EQ(params(retrying, "http://a:1", json::object{{"max_retries", 2}}),
            R"({"max_retries":2,"retry_on_status":[500],"retry_on_timeout":true})");
}

TEST(OpenSearchKnnConnection, SettingsThatRepeatTheSearchsOwnOrThatNoClientTakesAreRefused) {
  using tavlo_datastore::data_store::opensearch::KnnVectorStoreArgs;
  // Each of these names is a parameter the store sets itself. Repeating one inside
  // connection_settings throws TypeError at construction.
  for (const char* own : {"engine", "index_name", "space_type", "vector_field", "text_field", "opensearch_url",
                          "embedding_function"}) {
    KnnVectorStoreArgs args{.opensearch_url = "http://127.0.0.1:9", .index_name = "i",
                            .connection_settings = {{own, "x"}}};
    EXPECT_THROW(KnnVectorStore{std::move(args)}, tavlo_core::TypeError) << own;
  }
  KnnVectorStoreArgs unknown{.opensearch_url = "http://127.0.0.1:9", .index_name = "i",
                             .connection_settings = {{"pool_maxsize", 3}}};
  // A key no client accepts is refused as well.
  EXPECT_THROW(KnnVectorStore{std::move(unknown)}, tavlo_core::TypeError);
  KnnVectorStoreArgs hosts{.opensearch_url = "http://127.0.0.1:9", .index_name = "i",
                           .connection_settings = {{"hosts", json::array{"http://x:1"}}}};
  // hosts is refused, since the k-NN connection's address comes from opensearch_url.
  EXPECT_THROW(KnnVectorStore{std::move(hosts)}, tavlo_core::TypeError);
  KnnVectorStoreArgs auth{.opensearch_url = "https://127.0.0.1:9", .index_name = "i",
                          .connection_settings = {{"http_auth", json::array{"u", "p"}}, {"use_ssl", true}}};
  // http_auth and use_ssl are accepted keys and must reach the client the store builds.
  KnnVectorStore store(std::move(auth));
  // Asserted first, so the next line never dereferences an empty optional.
  ASSERT_TRUE(store.client()->basic_auth().has_value());
  EXPECT_EQ(store.client()->basic_auth()->first, "u");
  EXPECT_TRUE(store.client()->use_ssl());
}

TEST(OpenSearchKnnConnection, SearchBodyAsksForTheCandidatesWithTheFilterInsideTheClause) {
  using tavlo_datastore::data_store::opensearch::KnnVectorStoreArgs;
  KnnVectorStore store(KnnVectorStoreArgs{.opensearch_url = "http://127.0.0.1:9", .index_name = "i",
                                          .vector_field = "emb"});
  // size (10) and the k-NN k (50) are separate values. Without a filter, the knn clause has no
  // filter key. The vector field is excluded from _source.
  EXPECT_EQ(json::serialize(store.search_body({1.0, 0.5}, 10, 50, std::nullopt)),
            R"({"size":10,"query":{"knn":{"emb":{"vector":[1E0,5E-1],"k":50}}},"_source":{"excludes":["emb"]}})");
  // A filter is placed inside the knn clause beside k, not wrapped around the knn query.
  EXPECT_EQ(json::serialize(store.search_body({1.0}, 80, 80, json::object{{"term", json::object{{"a", 1}}}})),
            R"({"size":80,"query":{"knn":{"emb":{"vector":[1E0],"k":80,"filter":{"term":{"a":1}}}}},)"
            R"("_source":{"excludes":["emb"]}})");
}

TEST(OpenSearchTranslator, TextsThatAreNotUtf8AreRefused) {
  // The same rows check refusal of non-UTF-8 text under the shared error prefix, through
  // translate_text.
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("metadata.title", "Invalid filter structure. "),
                                  translate_text);
}

}  // namespace
