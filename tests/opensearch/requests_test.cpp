// Request shapes of the OpenSearch store against the recording HTTP stand-in: client
// construction and credentials (basic authentication on both connections, TLS), the
// k-NN index bodies (including the faiss and nmslib ones the test node cannot run), the
// k-NN search and its paging, the hybrid bodies, the fixed faults (bulk item errors,
// failed selections, BM25 parameters, knn windows and filters), 409 retries, and that
// no log line carries a credential.

#include <atomic>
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
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/data_store/opensearch/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::OpenSearchDataStore;
using tavlo_datastore::data_store::opensearch::FulltextRetrieveArgs;
using tavlo_datastore::data_store::opensearch::OpenSearchVectorEngine;
using tavlo_datastore::data_store::opensearch::SupportedQueryMethods;
using tavlo_test::CannedResponse;
using tavlo_test::RecordedRequest;
using tavlo_test::RecordingServer;

// Canned search reply with two hits, "a" (score 0.9, metadata k=1) and "b" (score 0.5, empty
// metadata), in that order. Tests that read results through default_answer expect these ids, for
// example the window delete that then deletes ids a and b.
const char* SEARCH_HITS =
    R"({"hits":{"hits":[{"_id":"a","_score":0.9,"_source":{"text":"A","metadata":{"k":1}}},)"
    R"({"_id":"b","_score":0.5,"_source":{"text":"B","metadata":{}}}]}})";

// Picks the reply by substring of the request target, checked top to bottom, so the first matching
// path wins. A HEAD reply with an empty body and no status set is what the tests treat as "the
// index exists". Any other request, such as PUT /docs or /docs/_refresh, is acknowledged.
CannedResponse default_answer(const RecordedRequest& r) {
  if (r.target.find("/_search") != std::string::npos) return {.body = SEARCH_HITS};
  if (r.target.find("/_count") != std::string::npos) return {.body = R"({"count":7})"};
  if (r.target.find("/_bulk") != std::string::npos) return {.body = R"({"errors":false,"items":[]})"};
  if (r.target.find("/_update_by_query") != std::string::npos) return {.body = R"({"updated":1,"failures":[]})"};
  if (r.target.find("/_delete_by_query") != std::string::npos) return {.body = R"({"deleted":2,"failures":[]})"};
  if (r.method == "HEAD") return {.body = ""};
  return {.body = R"({"acknowledged":true})"};
}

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

// Answers every HEAD with 404, so each existence check reports no index and the capability goes on
// to send its PUT. Everything else falls through to default_answer.
CannedResponse missing_index(const RecordedRequest& r) {
  if (r.method == "HEAD") return {.status = 404, .reason = "Not Found", .body = ""};
  return default_answer(r);
}

// Fills in the index "docs" and the server URL only when the caller left them unset. A caller's
// client suppresses the URL, so create sees the client alone, as it would outside the tests.
std::shared_ptr<OpenSearchDataStore> store_on(const RecordingServer& server, OpenSearchDataStore::Args args = {}) {
  if (args.index_name.empty()) args.index_name = "docs";
  if (!args.url && !args.client) args.url = server.url();
  return OpenSearchDataStore::create(std::move(args));
}

// Returns copies of the recorded requests whose target contains path_part, in arrival order, so
// back() is the latest. This is a substring match: "/docs" also catches "/docs/_refresh" and
// "/docs/_delete_by_query", but not "/_bulk", which names no index in its path.
std::vector<RecordedRequest> to(const RecordingServer& server, std::string_view path_part) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.target.find(path_part) != std::string::npos) out.push_back(r);
  }
  return out;
}

// Parses and reserializes a single-JSON body so that comparisons see boost's canonical form (e.g.
// 1E0 for 1.0) with no whitespace. Key order is kept, so the expected strings still fix the order
// of keys. Bulk bodies are NDJSON and are compared raw instead.
std::string body_text(const RecordedRequest& r) { return json::serialize(json::parse(r.body)); }

// Chunk ids in result order, for whole-list comparisons.
std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

// Runs f and returns the what() of the first std::exception it throws. When nothing is thrown it
// returns "<no error>", so an EXPECT_EQ on a message fails visibly if the call succeeds.
// Exceptions not derived from std::exception propagate.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// ---- construction, credentials, TLS ---------------------------------------------------

TEST(OpenSearchStore, ConstructionRefusesWhatAnOpenSearchClientCannotTake) {
  // Wraps create so that each refused argument set yields its message as a string.
  const auto make = [](OpenSearchDataStore::Args args) { return error_of([&] { OpenSearchDataStore::create(args); }); };
  EXPECT_EQ(make({.index_name = "i", .url = "http://h:1", .api_key = "k"}),
            "api_key parameter is not supported by OpenSearch client. Use http_auth parameter instead.");
  // With both cloud_id and api_key set, the reported message is the cloud_id one, so that check
  // comes first.
  EXPECT_EQ(make({.index_name = "i", .url = "http://h:1", .cloud_id = "c", .api_key = "k"}),
            "cloud_id parameter is not supported by OpenSearch client. Use hosts parameter instead.");
  // No url, no cloud_id and no client: nothing to connect to.
  EXPECT_EQ(make({.index_name = "i"}), "Please provide either `url` or `cloud_id` when `client` is not supplied.");
  // A URL without a host would send the k-NN connection to a host named "http".
  for (const std::string url : {"http://", "https://", "http://:9200", "http://u:secret@/"}) {
    // Names the failing URL in the assertion output.
    SCOPED_TRACE(url);
    EXPECT_THROW(OpenSearchDataStore::create({.index_name = "i", .url = url}), tavlo_datastore::DatastoreValueError);
    const std::string message = make({.index_name = "i", .url = url});
    // rfind with position 0 is a starts-with check. The next line checks that the password in
    // "u:secret@" is not echoed back in the message.
    EXPECT_EQ(message.rfind("Invalid url '", 0), 0u) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
  // Connection parameters that clash with arguments the store sets itself ("hosts" here,
  // "request_timeout" below, which is a top-level argument) are a TypeError, not a
  // DatastoreValueError.
  EXPECT_THROW(OpenSearchDataStore::create({.index_name = "i", .url = "http://h:1",
                                            .connection_params = json::object{{"hosts", json::array{"http://x"}}}}),
               tavlo_core::TypeError);
  EXPECT_THROW(OpenSearchDataStore::create(
                   {.index_name = "i", .url = "http://h:1", .connection_params = json::object{{"request_timeout", 3}}}),
               tavlo_core::TypeError);
  // Wildcards, comma lists, "_all" and path characters are refused as index names before any
  // client exists.
  for (const std::string bad : {"*", "a,b", "_all", "../x", "a/b"}) {
    EXPECT_THROW(OpenSearchDataStore::create({.index_name = bad, .url = "http://h:1"}),
                 tavlo_datastore::DatastoreValueError)
        << bad;
  }
  // A client of the other engine is refused; one of this engine is used as it is.
  tavlo_datastore::net::ElasticClientOptions es_options{.hosts = {"http://h:1"}};
  // These options set no engine, so this client is not an OpenSearch one and is refused with
  // DatastoreTypeError.
  auto es_client = std::make_shared<tavlo_datastore::net::ElasticClient>(es_options);
  EXPECT_THROW(OpenSearchDataStore::create({.index_name = "i", .client = es_client}),
               tavlo_datastore::DatastoreTypeError);
  tavlo_datastore::net::ElasticClientOptions os_options{.engine = "opensearch", .hosts = {"http://h:1"}};
  auto os_client = std::make_shared<tavlo_datastore::net::ElasticClient>(os_options);
  // With a caller's client, cloud_id and api_key are not checked, and the store holds that very
  // client object without owning it.
  auto store = OpenSearchDataStore::create({.index_name = "i", .client = os_client, .cloud_id = "c", .api_key = "k"});
  EXPECT_EQ(store->client(), os_client);
  EXPECT_FALSE(store->owns_client());
  // Closing a store leaves a caller's client open.
  syncify(store->close());
  EXPECT_FALSE(os_client->closed());
  // A store built from a URL owns its client and closes it; a second close must not throw.
  auto owner = OpenSearchDataStore::create({.index_name = "i", .url = "http://h:1"});
  syncify(owner->close());
  EXPECT_TRUE(owner->client()->closed());
  syncify(owner->close());  // again: harmless
  // All three capability types, in this order.
  EXPECT_EQ(store->supported_capabilities(),
            (std::vector<tavlo_datastore::data_store::CapabilityType>{
                tavlo_datastore::data_store::CapabilityType::FULLTEXT,
                tavlo_datastore::data_store::CapabilityType::HYBRID,
                tavlo_datastore::data_store::CapabilityType::VECTOR}));
}

TEST(OpenSearchStore, FactoryCredentialsAndBasicAuthenticationOnBothConnections) {
  using tavlo_datastore::data_store::build_data_store;
  // missing_index makes the k-NN write below create the index first, so HEAD, PUT and bulk
  // requests are all recorded.
  RecordingServer server(missing_index);
  // Text credentials become api_key, which the store refuses when it builds its client.
  const json::value config = json::object{{"connection", json::object{{"url", server.url()}}}};
  // A plain-string credential is mapped to api_key, which the store then refuses while building
  // its client.
  EXPECT_THROW(build_data_store("opensearch/docs", {.credentials = json::value("token"), .config = config}),
               tavlo_datastore::DatastoreValueError);
  // A dict with none of the accepted keys is refused, and the message lists the keys it accepts.
  EXPECT_EQ(error_of([&] {
              build_data_store("opensearch/docs", {.credentials = json::object{{"token", "x"}}, .config = config});
            }),
            "Unsupported credentials for data store 'opensearch'. Expected str or dict with keys: api_key, cloud_id, "
            "password, username. Provide credentials in the expected format and retry.");

  // Captures debug and above for the rest of the test, so the credential check at the end covers
  // every request below, failing ones included.
  tavlo_test::LogCapture logs(spdlog::level::debug);
  const std::string password = "s3cr3t-pa55";
  // username and password in the credentials become HTTP basic authentication.
  auto base = build_data_store(
      "opensearch/docs", {.credentials = json::object{{"username", "elastic"}, {"password", password}}, .config = config});
  // The factory returns the base store type; the cast checks that this is an OpenSearch store.
  auto store = std::dynamic_pointer_cast<OpenSearchDataStore>(base);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->index_name(), "docs");
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  // get_size goes through the store's own client to /_count, and the vector write goes through the
  // k-NN connection to /_bulk. One request on each is enough to inspect its Authorization header.
  syncify(store->get_size());
  std::vector<caps::ChunkVector> pairs{{Chunk{.id = "1", .content = "x"}, {1.0, 0.0}}};
  syncify(store->vector()->create_from_vector(pairs));
  const std::string expected = "Basic ZWxhc3RpYzpzM2NyM3QtcGE1NQ==";  // elastic:s3cr3t-pa55
  ASSERT_FALSE(to(server, "/_count").empty());
  EXPECT_EQ(to(server, "/_count").back().header("Authorization"), expected);
  ASSERT_FALSE(to(server, "/_bulk").empty());
  EXPECT_EQ(to(server, "/_bulk").back().header("Authorization"), expected);  // the k-NN connection
  // The two connections are separate pools.
  EXPECT_NE(to(server, "/_bulk").back().connection, to(server, "/_count").back().connection);

  // A failing request logs nothing secret.
  RecordingServer refusing([](const RecordedRequest&) {
    // Every request is refused with 401, so each capability's way of reporting failure can be
    // seen.
    return CannedResponse{.status = 401, .reason = "Unauthorized",
                          .body = R"({"error":{"type":"security_exception","reason":"unable to authenticate"}})"};
  });
  auto denied = OpenSearchDataStore::create({.index_name = "docs", .url = refusing.url(), .username = "elastic",
                                             .password = password});
  // with_fulltext returns the store, so registrations chain.
  denied->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  // The same 401 shows up three ways: get_size wraps it in DatastoreRuntimeError, fulltext
  // retrieval swallows it and answers nothing, and vector retrieval lets the client's
  // ElasticApiError through.
  EXPECT_THROW(syncify(denied->get_size()), tavlo_datastore::DatastoreRuntimeError);
  EXPECT_TRUE(syncify(denied->fulltext()->retrieve()).empty());
  EXPECT_THROW(syncify(denied->vector()->retrieve_by_vector({1.0, 0.0})), tavlo_datastore::net::ElasticApiError);
  // At least one record must exist, or the loop below would prove nothing.
  ASSERT_FALSE(logs.records().empty());
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(password), std::string::npos) << record.message;
    // Besides the raw password, no record may contain the leading part of the encoded header value
    // checked above.
    EXPECT_EQ(record.message.find("ZWxhc3RpYzpz"), std::string::npos) << record.message;
  }
}

TEST(OpenSearchStore, AnHttpsUrlTurnsTlsOnForBothConnections) {
  // This server speaks plain HTTP, so any TLS attempt against it fails.
  RecordingServer server(default_answer);  // plain HTTP: a TLS handshake with it fails
  // Same port as the recording server (the digits after the last colon of its URL), but with an
  // https scheme.
  const std::string url = "https://127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1);
  // request_timeout bounds how long the failing handshake can take.
  auto store = OpenSearchDataStore::create(
      {.index_name = "docs", .url = url, .username = "u", .password = "p", .request_timeout = 2});
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  EXPECT_EQ(store->vector()->knn_url(), url);
  // Both connections carry the same settings: the user/password pair, certificate verification
  // with warnings, and use_ssl derived from the https scheme.
  EXPECT_EQ(json::serialize(store->vector()->knn_connection_settings()),
            R"({"http_auth":["u","p"],"verify_certs":true,"ssl_show_warn":true,"use_ssl":true})");
  EXPECT_TRUE(store->client()->use_ssl());
  EXPECT_EQ(json::serialize(store->client()->settings()),
            R"({"http_auth":["u","p"],"verify_certs":true,"ssl_show_warn":true,"use_ssl":true})");
  // The store's client failure surfaces as DatastoreRuntimeError, while the k-NN connection's
  // failure surfaces as OSError.
  EXPECT_THROW(syncify(store->get_size()), tavlo_datastore::DatastoreRuntimeError);
  // The stand-in speaks no TLS: the handshake fails or times out.
  EXPECT_THROW(syncify(store->vector()->retrieve_by_vector({1.0})), tavlo_core::OSError);
  EXPECT_TRUE(server.requests().empty());  // nothing went out in plain text
  // use_ssl needs an https URL; certificate checks cannot be switched off.
  EXPECT_THROW(OpenSearchDataStore::create({.index_name = "d", .url = server.url(),
                                            .connection_params = json::object{{"use_ssl", true}}}),
               tavlo_datastore::DatastoreValueError);
  EXPECT_THROW(OpenSearchDataStore::create({.index_name = "d", .url = url,
                                            .connection_params = json::object{{"verify_certs", false}}}),
               tavlo_datastore::DatastoreValueError);
}

TEST(OpenSearchStore, RegistrationHandsItsSettingsToTheCapabilities) {
  RecordingServer server(default_answer);
  // Connection parameters are passed on to the k-NN connection as well.
  auto store = store_on(server, {.connection_params = json::object{{"max_connections", 2}}});
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  store->with_vector(invoker);
  // Defaults of a plain registration: lucene engine, l2 distance, the store's URL and index name,
  // and only the caller's connection settings, since this store has no credentials.
  EXPECT_EQ(store->vector()->engine(), OpenSearchVectorEngine::LUCENE);
  EXPECT_EQ(store->vector()->distance_strategy(), "l2");
  EXPECT_EQ(store->vector()->knn_url(), server.url());
  EXPECT_EQ(json::serialize(store->vector()->knn_connection_settings()), R"({"max_connections":2})");
  EXPECT_EQ(store->vector()->index_name(), "docs");
  // Registering again replaces the capability. An empty distance strategy here falls back to l2,
  // unlike the ensure_index argument below, which is sent as given. An unrecognised
  // retrieval_strategy value is accepted.
  store->with_vector(invoker, {{"engine", "nmslib"}, {"distance_strategy", ""}, {"index_name", "other"},
                               {"retrieval_strategy", json::object{{"any", 1}}}});
  EXPECT_EQ(store->vector()->engine(), OpenSearchVectorEngine::NMSLIB);
  EXPECT_EQ(store->vector()->distance_strategy(), "l2");
  EXPECT_EQ(store->vector()->index_name(), "other");
  // Engine names are case-sensitive; "Lucene" does not match lucene.
  EXPECT_EQ(error_of([&] { store->with_vector(invoker, {{"engine", "Lucene"}}); }),
            "'Lucene' is not a valid OpenSearchVectorEngine");
  // An unknown registration key is a TypeError.
  EXPECT_THROW(store->with_vector(invoker, {{"metric", "l2"}}), tavlo_core::TypeError);
  // A connection parameter named like one of the k-NN search's own settings: the
  // store's client refuses it already; a capability made directly refuses it too.
  EXPECT_THROW(store_on(server, {.connection_params = json::object{{"engine", "x"}}}), tavlo_core::TypeError);
  using tavlo_datastore::data_store::opensearch::OpenSearchVectorCapability;
  EXPECT_THROW(OpenSearchVectorCapability::create({.index_name = "docs", .em_invoker = invoker, .client = store->client(),
                                                   .connection_params = json::object{{"engine", "x"}}}),
               tavlo_core::TypeError);
  // An empty index_name falls back to the store's index; query_field is taken as given.
  store->with_fulltext({{"index_name", ""}, {"query_field", "body"}});
  EXPECT_EQ(store->fulltext()->index_name(), "docs");
  EXPECT_EQ(store->fulltext()->query_field(), "body");
  // One FULLTEXT search config is enough for a hybrid registration; an empty list is refused.
  std::vector<caps::SearchConfig> config{caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "t"})};
  store->with_hybrid(config);
  EXPECT_EQ(store->hybrid()->index_name(), "docs");
  EXPECT_THROW(store->with_hybrid({}), tavlo_datastore::DatastoreValueError);
  // A store given a client derives the k-NN URL from it.
  tavlo_datastore::net::ElasticClientOptions os_options{.engine = "opensearch", .hosts = {server.url() + "/"}};
  // The client's host carries a trailing slash, and the derived k-NN URL drops it, so it equals
  // server.url().
  auto given = OpenSearchDataStore::create(
      {.index_name = "docs", .client = std::make_shared<tavlo_datastore::net::ElasticClient>(os_options)});
  given->with_vector(invoker);
  EXPECT_EQ(given->vector()->knn_url(), server.url());
}

// ---- k-NN index and ingestion ---------------------------------------------------------

TEST(OpenSearchVector, EnsureIndexBodies) {
  RecordingServer server(missing_index);
  auto store = store_on(server);
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  const auto created = [&] {
    const auto requests = server.requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->method == "PUT") return body_text(*it);
    }
    return std::string("<none>");
  };
  store->with_vector(invoker);
  tavlo_test::LogCapture logs(spdlog::level::info);
  // With no dimension given, the capability embeds "test" once; the fake invoker's vectors have
  // length 3, hence "dimension":3 below.
  syncify(store->vector()->ensure_index());  // the dimension from one embedding of "test"
  EXPECT_EQ(invoker->calls(), (std::vector<std::vector<std::string>>{{"test"}}));
  // Metadata texts get a keyword sub-field long enough for exact matches on long texts.
  const std::string templates = METADATA_TEMPLATES;
  // The default mapping puts "mappings" before "settings" and forces index.knn to true; body_text
  // keeps key order, so the order is part of the check.
  EXPECT_EQ(created(),
            R"({"mappings":{"properties":{"text":{"type":"text"},"vector":{"type":"knn_vector","dimension":3,)"
            R"("method":{"name":"hnsw","space_type":"l2","engine":"lucene"}},"metadata":{"type":"object",)"
            R"("enabled":true}},)" + templates + R"(},"settings":{"index":{"knn":true}}})");
  EXPECT_TRUE(logs.has("info Creating OpenSearch index 'docs' with default mapping."));
  EXPECT_TRUE(logs.has("info Successfully created index 'docs'."));
  // The engines the test node cannot run, as request shapes.
  for (const char* engine : {"faiss", "nmslib"}) {
    store->with_vector(invoker, {{"engine", engine}, {"query_field", "body"}, {"vector_query_field", "emb"}});
    // An explicit dimension skips the probe embedding. index_settings are merged, and
    // "number_of_shards" keeps its place ahead of the added index.knn.
    json::object kwargs{{"dimension", 8}, {"distance_strategy", "innerproduct"},
                        {"index_settings", json::object{{"number_of_shards", 2}}}};
    syncify(store->vector()->ensure_index(kwargs));
    EXPECT_EQ(created(), R"({"mappings":{"properties":{"body":{"type":"text"},"emb":{"type":"knn_vector",)"
                         R"("dimension":8,"method":{"name":"hnsw","space_type":"innerproduct","engine":")" +
                             std::string(engine) +
                             R"("}},"metadata":{"type":"object","enabled":true}},)" + templates +
                             R"(},"settings":{"number_of_shards":2,"index":{"knn":true}}})");
  }
  // A custom mapping is used as it is; a "knn" setting, true or false, is kept; an
  // empty distance strategy is sent as it is.
  store->with_vector(invoker, {{"distance_strategy", "cosinesimil"}});
  // A custom mapping replaces the whole "mappings" object, and a caller's index.knn (here false)
  // is kept instead of forced to true.
  syncify(store->vector()->ensure_index({{"mapping", json::object{{"properties", json::object{}}}},
                                         {"index_settings", json::object{{"index", json::object{{"knn", false}}}}}}));
  EXPECT_EQ(created(), R"({"mappings":{"properties":{}},"settings":{"index":{"knn":false}}})");
  // An empty distance_strategy argument is sent as an empty space_type; without the argument, the
  // registered cosinesimil is used.
  syncify(store->vector()->ensure_index({{"dimension", 2}, {"distance_strategy", ""}}));
  EXPECT_NE(created().find(R"("space_type":"")"), std::string::npos);
  syncify(store->vector()->ensure_index({{"dimension", 2}}));
  EXPECT_NE(created().find(R"("space_type":"cosinesimil")"), std::string::npos);

  // An existing index: nothing is created, whatever mapping is passed.
  RecordingServer existing(default_answer);
  // default_answer answers HEAD with success, so the index exists and only the existence check
  // goes out, whatever mapping is passed.
  auto other = store_on(existing);
  other->with_vector(invoker);
  syncify(other->vector()->ensure_index({{"mapping", json::object{{"properties", json::object{}}}}}));
  ASSERT_EQ(existing.requests().size(), 1u);
  EXPECT_EQ(existing.requests()[0].method, "HEAD");
}

TEST(OpenSearchVector, EnsureIndexFailures) {
  // PUT fails with a mapping error while HEAD reports no index, so creation is attempted and
  // rejected.
  RecordingServer server([](const RecordedRequest& r) {
    if (r.method == "PUT") {
      return CannedResponse{.status = 400, .reason = "Bad Request",
                            .body = R"({"error":{"type":"mapper_parsing_exception","reason":"bad mapping"}})"};
    }
    return missing_index(r);
  });
  auto store = store_on(server);
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  store->with_vector(invoker);
  tavlo_test::LogCapture logs;
  // FAIL() runs only if ensure_index returns without throwing.
  try {
    syncify(store->vector()->ensure_index({{"dimension", 3}}));
    FAIL();
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to create OpenSearch index 'docs'. Check the datastore connection and configuration, then "
                 "retry.");
    // The client's API error is kept as the cause, and the log line below renders it as
    // ApiError(status, type, reason).
    EXPECT_TRUE(e.cause() != nullptr);
  }
  EXPECT_TRUE(logs.has("error Failed to create index 'docs': ApiError(400, 'mapper_parsing_exception', 'bad mapping')"));

  // A probe embedding that times out: DatastoreValueError caused by it, nothing created.
  class TimingOut : public tavlo_test::FakeEMInvoker {
   public:
    // Throws before the co_return; the co_return makes this a coroutine. The using-declaration
    // below keeps the base class's other invoke overloads visible despite this override.
    tavlo_core::Task<tavlo_inference::Vector> invoke(std::string) override {
      throw tavlo_core::TimeoutError("embedding timed out");
      co_return tavlo_inference::Vector{};
    }
    using tavlo_test::FakeEMInvoker::invoke;
  };
  store->with_vector(std::make_shared<TimingOut>());
  // Counts all requests to /docs, existence checks and PUTs alike, so a single extra request
  // afterwards means no PUT followed the failed probe.
  const std::size_t before = to(server, "/docs").size();
  try {
    syncify(store->vector()->ensure_index());
    FAIL();
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to infer vector dimension from embedding model. Provide the 'dimension' parameter explicitly "
                 "and retry.");
    EXPECT_TRUE(e.cause() != nullptr);
  }
  EXPECT_EQ(to(server, "/docs").size(), before + 1);  // the existence check only
  EXPECT_TRUE(logs.has("error Failed to infer dimension from embedding model: embedding timed out"));
}

TEST(OpenSearchVector, IngestionWritesBulkDocumentsThroughItsOwnConnectionAndReadsItemErrors) {
  // Counts bulk requests only (the && short-circuits for other paths). The second bulk gets a
  // partial failure: item 1 indexed, item 2 rejected with a mapping error.
  int bulks = 0;
  RecordingServer server([&bulks](const RecordedRequest& r) {
    if (r.target.find("/_bulk") != std::string::npos && ++bulks == 2) {
      return CannedResponse{.body = R"({"errors":true,"items":[{"index":{"_id":"1","status":201}},)"
                                    R"({"index":{"_id":"2","status":400,"error":{"type":"mapper_parsing_exception",)"
                                    R"("reason":"failed to parse field [vector] of type [knn_vector]"}}}]})"};
    }
    return missing_index(r);
  });
  auto store = store_on(server);
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(), {{"distance_strategy", "cosinesimil"}});
  // Creating the store and registering the capability send nothing.
  EXPECT_TRUE(server.requests().empty());  // construction sends nothing
  std::vector<caps::ChunkVector> none;
  // An empty list returns before the existence check.
  syncify(store->vector()->create_from_vector(none));
  EXPECT_TRUE(server.requests().empty());
  std::vector<caps::ChunkVector> pairs{{Chunk{.id = "1", .content = "x", .metadata = {{"k", 1}}}, {1.0, 0.5}},
                                       {Chunk{.id = "2", .content = "y"}, {0.0, 1.0}}};
  // Unrecognised kwargs such as routing become query parameters of the bulk request.
  caps::CreateArgs args{.kwargs = {{"routing", "r1"}}};
  syncify(store->vector()->create_from_vector(pairs, std::move(args)));
  // The missing index is made with the k-NN mapping of the vectors' length first.
  const auto puts = to(server, "/docs");
  ASSERT_GE(puts.size(), 2u);
  EXPECT_EQ(puts[0].method, "HEAD");
  EXPECT_EQ(puts[1].method, "PUT");
  // The index is created with dimension 2 from the vectors' length and the registered cosinesimil.
  // Here "settings" comes before "mappings", the reverse of ensure_index's body.
  EXPECT_EQ(body_text(puts[1]),
            R"({"settings":{"index":{"knn":true}},"mappings":{"properties":{"text":{"type":"text"},"vector":{)"
            R"("type":"knn_vector","dimension":2,"method":{"name":"hnsw","space_type":"cosinesimil",)"
            R"("engine":"lucene"}},"metadata":{"type":"object","enabled":true}},)" + METADATA_TEMPLATES + "}}");
  const auto bulk = to(server, "/_bulk");
  ASSERT_EQ(bulk.size(), 1u);
  // Refreshed, so that the next search sees the chunks; then the caller's arguments.
  EXPECT_EQ(bulk[0].target, "/_bulk?refresh=true&routing=r1");
  // One action line and one source line per chunk, newline-terminated. Vectors use boost's number
  // form, and a chunk without metadata is sent with an empty object.
  EXPECT_EQ(bulk[0].body,
            "{\"index\":{\"_index\":\"docs\",\"_id\":\"1\"}}\n{\"text\":\"x\",\"vector\":[1E0,5E-1],\"metadata\":"
            "{\"k\":1}}\n{\"index\":{\"_index\":\"docs\",\"_id\":\"2\"}}\n{\"text\":\"y\",\"vector\":[0E0,1E0],"
            "\"metadata\":{}}\n");
  // Later writes need no existence check; rejected items raise with the first reason.
  const std::size_t heads = to(server, "/docs").size();
  try {
    syncify(store->vector()->create_from_vector(pairs));
    FAIL();
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Bulk indexing failed. First error reason: failed to parse field [vector] of type [knn_vector]. Check "
                 "the documents and index mapping, then retry.");
  }
  EXPECT_EQ(to(server, "/docs").size(), heads);
  // "body" is refused as a kwarg, since the capability builds the request body itself.
  caps::CreateArgs body{.kwargs = {{"body", "x"}}};
  EXPECT_THROW(syncify(store->vector()->create_from_vector(pairs, std::move(body))), tavlo_core::TypeError);
  // The caller's "refresh" replaces the capability's.
  caps::CreateArgs waiting{.kwargs = {{"refresh", "wait_for"}}};
  syncify(store->vector()->create_from_vector(pairs, std::move(waiting)));
  EXPECT_EQ(to(server, "/_bulk").back().target, "/_bulk?refresh=wait_for");
}

// ---- k-NN retrieval ---------------------------------------------------------------------

// A search stand-in that answers `hits` hits (h0, h1, ...; scores falling from 1).
CannedResponse hits_answer(const RecordedRequest& r, int hits) {
  // Non-search requests get the default answers. Hit i has id "hi", text "ti", metadata i and
  // score 1 - 0.01*i, so h0 scores 1.0 and h3 scores 0.97.
  if (r.target.find("/_search") == std::string::npos) return default_answer(r);
  json::array list;
  for (int i = 0; i < hits; ++i) {
    list.emplace_back(json::object{{"_id", "h" + std::to_string(i)},
                                   {"_score", 1.0 - i * 0.01},
                                   {"_source", json::object{{"text", "t" + std::to_string(i)},
                                                            {"metadata", json::object{{"i", i}}}}}});
  }
  return {.body = json::serialize(json::object{{"hits", json::object{{"hits", std::move(list)}}}})};
}

TEST(OpenSearchVector, PagingTable) {
  // hits is how many hits the server returns; k is the "size" expected in the request; candidates
  // is the knn clause's k; warned says whether the offset warning must be logged.
  struct Row {
    std::string name;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    int hits;
    std::optional<std::int64_t> k;  // k asked (none: no search)
    std::int64_t candidates;
    std::vector<std::string> result;
    bool warned;
  };
  // Size asked is offset + limit (3 + 5 = 8), and the knn k stays at 50 unless the size exceeds it
  // (limit 80 gives 80). The offset is then cut client-side: 8 hits give h3..h7, 6 give h3..h5,
  // and 3 hits with offset 3 give nothing and a warning. Limit 0 sends no search at all.
  const std::vector<Row> rows = {
      {"defaults", std::nullopt, std::nullopt, 10, 10, 50,
       {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"}, false},
      {"limit 5 offset 3, 8 hits", 5, 3, 8, 8, 50, {"h3", "h4", "h5", "h6", "h7"}, false},
      {"limit 5 offset 3, 6 hits", 5, 3, 6, 8, 50, {"h3", "h4", "h5"}, false},
      {"limit 5 offset 3, 3 hits", 5, 3, 3, 8, 50, {}, true},
      {"limit 80", 80, 0, 80, 80, 80, {}, false},
      {"limit 0", 0, 4, 10, std::nullopt, 0, {}, false},
      {"no hits", std::nullopt, std::nullopt, 0, 10, 50, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int hits = row.hits;
    RecordingServer server([hits](const RecordedRequest& r) { return hits_answer(r, hits); });
    auto store = store_on(server);
    store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
    tavlo_test::LogCapture logs;
    caps::RetrieveArgs args;
    // Options are set only for rows with a limit; the other rows run with the defaults.
    if (row.limit) args.options = QueryOptions({.limit = row.limit, .offset = row.offset});
    const auto chunks = syncify(store->vector()->retrieve_by_vector({1.0, 0.0}, std::move(args)));
    const auto searches = to(server, "/_search");
    if (!row.k) {
      EXPECT_TRUE(searches.empty());
    } else {
      ASSERT_EQ(searches.size(), 1u);
      const json::value body = json::parse(searches[0].body);
      EXPECT_EQ(body.at("size"), *row.k);
      EXPECT_EQ(body.at("query").at("knn").at("vector").at("k"), row.candidates);
    }
    // The limit-80 row leaves its expected ids empty and checks the count instead.
    if (row.name == "limit 80") {
      EXPECT_EQ(chunks.size(), 80u);
    } else {
      EXPECT_EQ(ids(chunks), row.result);
    }
    // The warning text as the capability formats it, using offset 0 when the row sets none. The
    // "no hits" row expects it even at offset 0, since 0 hits leave nothing at offset 0.
    const std::string warning = "Offset " + std::to_string(row.offset.value_or(0)) + " exceeds available results (" +
                                std::to_string(row.hits) + "). Returning empty list.";
    EXPECT_EQ(logs.has(warning), row.warned);
  }
}

TEST(OpenSearchVector, RetrievalSendsTheFilterInsideTheKnnClauseAndReadsIdsAndScores) {
  // Four hits covering the id and score fallbacks: chunk_id in metadata, score 0 with a metadata
  // score, an empty _source, and a hit with no _id but a metadata id.
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      return CannedResponse{
          .body = R"({"hits":{"hits":[{"_id":"doc1","_score":0.8,"_source":{"text":"A","metadata":{"chunk_id":"c9"}}},)"
                  R"({"_id":"doc2","_score":0,"_source":{"text":"B","metadata":{"score":0.25}}},)"
                  R"({"_id":"doc3","_score":0,"_source":{}},)"
                  R"({"_score":0.1,"_source":{"metadata":{"id":"m7"}}}]}})"};
    }
    return default_answer(r);
  });
  auto store = store_on(server);
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  store->with_vector(invoker, {{"vector_query_field", "emb"}});
  // The unknown kwarg "ignored" is accepted and does not appear in the body.
  caps::RetrieveArgs args{.filters = eq("metadata.k", 1), .kwargs = {{"ignored", true}}};
  const auto chunks = syncify(store->vector()->retrieve("ab", std::move(args)));
  // The query text is embedded, the filter is nested inside the knn clause of the configured field
  // "emb", and that vector field is excluded from the returned _source.
  EXPECT_EQ(body_text(to(server, "/_search").back()),
            R"({"size":10,"query":{"knn":{"emb":{"vector":[2E0,1.95E2,9.7E1],"k":50,"filter":{"term":)"
            R"({"metadata.k":1}}}}},"_source":{"excludes":["emb"]}})");
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].id, "c9");  // the metadata's chunk_id wins over the document id
  EXPECT_EQ(chunks[0].score, 0.8);
  EXPECT_EQ(chunks[1].id, "doc2");
  EXPECT_EQ(chunks[1].score, 0.25);  // score 0: the metadata's score
  // An empty _source gives empty content and no score, even though _score is 0.
  EXPECT_EQ(chunks[2].content, "");
  EXPECT_FALSE(chunks[2].score.has_value());
  EXPECT_EQ(chunks[3].id, "m7");
  // A filter that admits nothing sends nothing; an empty filter tree searches without one.
  const std::size_t before = to(server, "/_search").size();
  // The negation of an empty conjunction admits nothing, so the capability answers empty without a
  // request, whereas an empty QueryFilter just omits the filter.
  caps::RetrieveArgs nothing{.filters = not_(and_())};
  EXPECT_TRUE(syncify(store->vector()->retrieve_by_vector({1.0}, std::move(nothing))).empty());
  EXPECT_EQ(to(server, "/_search").size(), before);
  caps::RetrieveArgs empty{.filters = QueryFilter()};
  syncify(store->vector()->retrieve_by_vector({1.0}, std::move(empty)));
  EXPECT_EQ(to(server, "/_search").back().body.find("filter"), std::string::npos);
  // Options a vector search cannot take are refused before any request.
  caps::RetrieveArgs ordered{.options = QueryOptions({.order_by = "metadata.k"})};
  EXPECT_THROW(syncify(store->vector()->retrieve_by_vector({1.0}, std::move(ordered))),
               tavlo_datastore::DatastoreValueError);
}

TEST(OpenSearchVector, UpdateDeleteAndClear) {
  RecordingServer server(default_answer);
  auto store = store_on(server);
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(), {{"query_field", "body"}});
  tavlo_test::LogCapture logs;
  // Without filters, and with an empty filter tree, update sends nothing and warns each time.
  syncify(store->vector()->update(json::object{{"metadata", json::object{{"a", 1}}}}));
  caps::UpdateArgs empty{.filters = QueryFilter()};
  syncify(store->vector()->update(json::object{{"metadata", json::object{{"a", 1}}}}, std::move(empty)));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(logs.texts(spdlog::level::warn),
            (std::vector<std::string>{"No filters provided for update operation. Skipping update.",
                                      "No filters provided for update operation. Skipping update."}));
  // New content is embedded into "vector", written to the vector field, and the content
  // to the content field ("body"), never under "content".
  caps::UpdateArgs args{.filters = eq("metadata.source", "wikipedia")};
  // The content is embedded and sent as params.vector, and written to the content field "body".
  // Metadata keys become dotted param names assigned to their nested paths in a painless script.
  syncify(store->vector()->update(json::object{{"content", "T"}, {"metadata", json::object{{"status", "published"}}}},
                                  std::move(args)));
  const json::value update = json::parse(to(server, "/_update_by_query").back().body);
  EXPECT_EQ(json::serialize(update.at("script")),
            R"({"source":"ctx._source.metadata.status = params['metadata.status']; ctx._source.vector = )"
            R"(params.vector; ctx._source.body = params.body","params":{"metadata.status":"published","vector":)"
            R"([1E0,8.4E1,8.4E1],"body":"T"},"lang":"painless"})");
  // Each update is followed by an index refresh.
  EXPECT_EQ(server.requests().back().target, "/docs/_refresh");
  // "text" names the content when the content field is another, and is embedded like
  // "content"; the content field's own name wins over "content".
  caps::UpdateArgs text_args{.filters = eq("metadata.k", 1)};
  // With content field "body", "text" also counts as content and is embedded like it.
  syncify(store->vector()->update(json::object{{"text", "T2"}}, std::move(text_args)));
  EXPECT_EQ(json::serialize(json::parse(to(server, "/_update_by_query").back().body).at("script").at("params")),
            R"({"vector":[2E0,1.34E2,8.4E1],"body":"T2"})");
  caps::UpdateArgs both_args{.filters = eq("metadata.k", 1)};
  // An explicit "vector" is sent as given (integers stay integers) rather than embedding the
  // content, and "body" wins over "content".
  syncify(store->vector()->update(json::object{{"vector", json::array{1, 2}}, {"content", "C"}, {"body", "B"}},
                                  std::move(both_args)));
  EXPECT_EQ(json::serialize(json::parse(to(server, "/_update_by_query").back().body).at("script").at("params")),
            R"({"vector":[1,2],"body":"B"})");

  // Deleting by id is a delete-by-query over a terms filter on _id.
  syncify(store->vector()->delete_by_id(std::string("a")));
  EXPECT_EQ(to(server, "/_delete_by_query").back().target, "/docs/_delete_by_query");
  EXPECT_EQ(to(server, "/_delete_by_query").back().body, R"({"query":{"bool":{"filter":[{"terms":{"_id":["a"]}}]}}})");
  // A window delete first searches for the ids (from 0, size 2, sorted with unmapped_type keyword
  // so an unmapped field does not fail) and then deletes exactly the ids returned, here a and b
  // from SEARCH_HITS.
  caps::DeleteArgs window{.options = QueryOptions({.order = {OrderSpec("metadata.last_used_at", "asc")}, .limit = 2})};
  EXPECT_TRUE(syncify(store->vector()->delete_(std::move(window))).is_null());
  EXPECT_EQ(to(server, "/_search").back().body,
            R"({"from":0,"size":2,"sort":[{"metadata.last_used_at":{"order":"asc","unmapped_type":"keyword"}}]})");
  EXPECT_EQ(to(server, "/_delete_by_query").back().target, "/docs/_delete_by_query");
  EXPECT_EQ(to(server, "/_delete_by_query").back().body,
            R"({"query":{"bool":{"filter":[{"terms":{"_id":["a","b"]}}]}}})");
  // clear passes refresh=false as a query parameter and matches all documents.
  syncify(store->vector()->clear({{"refresh", false}}));
  EXPECT_EQ(to(server, "/_delete_by_query").back().target, "/docs/_delete_by_query?refresh=false");
  EXPECT_EQ(to(server, "/_delete_by_query").back().body, R"({"query":{"match_all":{}}})");
}

// ---- fulltext ----------------------------------------------------------------------------

TEST(OpenSearchFulltext, StrategiesBodiesAndTheirFixedFaults) {
  // Every search returns one hit with id "1" and one completion option under "title_suggestion".
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      return CannedResponse{.body = R"({"hits":{"hits":[{"_id":"1","_source":{"text":"solar"}}]},)"
                                    R"("suggest":{"title_suggestion":[{"options":[{"text":"solar"}]}]}})"};
    }
    return default_answer(r);
  });
  auto store = store_on(server);
  store->with_fulltext();
  // Autocomplete completes a "text".
  FulltextRetrieveArgs autocomplete{.strategy = SupportedQueryMethods::AUTOCOMPLETE, .query = "so", .field = "title",
                                    .filter_query = json::object{{"lang", json::array{"en"}}}};
  auto texts = std::get<std::vector<std::string>>(syncify(store->fulltext()->retrieve(std::move(autocomplete))));
  EXPECT_EQ(texts, std::vector<std::string>{"solar"});
  EXPECT_EQ(body_text(to(server, "/_search").back()),
            R"({"_source":{"excludes":["vector","metadata"]},"suggest":{"title_suggestion":{"text":"so",)"
            R"("completion":{"field":"title","fuzzy":{"fuzziness":1,"min_length":3},"size":20,"skip_duplicates":true,)"
            R"("contexts":{"lang":["en"]}}}}})");

  // BM25: k1 and b are checked, then left out of the query with one warning.
  tavlo_test::LogCapture logs;
  // search_fields feed multi_match, the filter goes into the bool "must" ahead of it, and
  // offset/limit become from/size.
  FulltextRetrieveArgs bm25{.strategy = SupportedQueryMethods::BM25, .query = "solar",
                            .filters = eq("metadata.a", 1),
                            .options = QueryOptions({.search_fields = std::vector<std::string>{"title^2"},
                                                     .limit = 5, .offset = 10}),
                            .k1 = json::value(1.2), .b = json::value(0.75)};
  auto chunks = std::get<std::vector<Chunk>>(syncify(store->fulltext()->retrieve(std::move(bm25))));
  EXPECT_EQ(ids(chunks), std::vector<std::string>{"1"});
  EXPECT_EQ(body_text(to(server, "/_search").back()),
            R"({"query":{"bool":{"must":[{"term":{"metadata.a":1}},{"multi_match":{"query":"solar",)"
            R"("fields":["title^2"]}}]}},"from":10,"size":5})");
  // k1 and b pass validation but are left out of the body; a single warning is logged for the
  // pair.
  EXPECT_EQ(logs.texts(spdlog::level::warn).size(), 1u);
  const std::size_t before = server.requests().size();
  // An invalid k1 logs an error and answers nothing without a request; b (also out of range) is
  // never checked.
  FulltextRetrieveArgs bad_k1{.strategy = SupportedQueryMethods::BM25, .query = "solar", .k1 = json::value(0),
                              .b = json::value(1.5)};
  EXPECT_TRUE(std::get<std::vector<Chunk>>(syncify(store->fulltext()->retrieve(std::move(bad_k1)))).empty());
  EXPECT_TRUE(logs.has("error Invalid k1 parameter: k1 must be a positive number, got: 0"));
  EXPECT_FALSE(logs.has("Invalid b parameter"));
  // Fuzzy: a distance outside 0..2 is refused before any request.
  caps::RetrieveFuzzyArgs far{.max_distance = 3};
  EXPECT_EQ(error_of([&] { syncify(store->fulltext()->retrieve_fuzzy("helo", std::move(far))); }),
            "Fuzzy max_distance must be 0, 1 or 2. Correct the value and retry.");
  caps::RetrieveFuzzyArgs negative{.max_distance = -1};
  EXPECT_THROW(syncify(store->fulltext()->retrieve_fuzzy("helo", std::move(negative))),
               tavlo_datastore::DatastoreValueError);
  EXPECT_EQ(server.requests().size(), before);
  caps::RetrieveFuzzyArgs zero{.max_distance = 0};
  syncify(store->fulltext()->retrieve_fuzzy("helo", std::move(zero)));
  EXPECT_EQ(body_text(to(server, "/_search").back()), R"({"query":{"match":{"text":{"query":"helo","fuzziness":0}}}})");
  // Through the contract's retrieve, a suggestion strategy is a by-field retrieval.
  caps::RetrieveArgs traced{.kwargs = {{"strategy", "autocomplete"}, {"query", "x"}}};
  EXPECT_EQ(ids(syncify(store->fulltext()->retrieve(std::move(traced)))), std::vector<std::string>{"1"});
  EXPECT_EQ(to(server, "/_search").back().body, "{}");
  // Options that BY_FIELD does not take are refused; BM25 takes search_fields.
  caps::RetrieveArgs fields{.options = QueryOptions({.search_fields = std::vector<std::string>{"t"}})};
  EXPECT_THROW(syncify(store->fulltext()->retrieve(std::move(fields))), tavlo_datastore::DatastoreValueError);
}

TEST(OpenSearchFulltext, CreateDeleteAndUpdateShapes) {
  int searches = 0;
  // Every bulk reports item 2 as rejected. Only the first search fails with 500; later ones get
  // the default answers.
  RecordingServer server([&searches](const RecordedRequest& r) {
    if (r.target.find("/_bulk") != std::string::npos) {
      return CannedResponse{.body = R"({"errors":true,"items":[{"index":{"_id":"2","status":400,"error":)"
                                    R"({"type":"x","reason":"field [metadata] of different type"}}}]})"};
    }
    if (r.target.find("/_search") != std::string::npos && ++searches == 1) {
      return CannedResponse{.status = 500, .reason = "Internal Server Error", .body = R"({"error":"busy"})"};
    }
    return default_answer(r);
  });
  auto store = store_on(server);
  store->with_fulltext({{"query_field", "body"}});
  std::vector<Chunk> chunks{{.id = "1", .content = "x"}, {.id = "2", .content = "y"}};
  EXPECT_EQ(error_of([&] { syncify(store->fulltext()->create(chunks)); }),
            "Bulk indexing failed. First error reason: field [metadata] of different type. Check the documents and "
            "index mapping, then retry.");
  // The content goes under the configured field "body", and missing metadata becomes an empty
  // object.
  EXPECT_EQ(to(server, "/_bulk").back().body,
            "{\"index\":{\"_index\":\"docs\",\"_id\":\"1\"}}\n{\"body\":\"x\",\"metadata\":{}}\n"
            "{\"index\":{\"_index\":\"docs\",\"_id\":\"2\"}}\n{\"body\":\"y\",\"metadata\":{}}\n");
  EXPECT_EQ(to(server, "/_bulk").back().target, "/_bulk?refresh=true");
  // A window whose selecting search fails raises instead of deleting nothing quietly.
  caps::DeleteArgs window{.filters = eq("metadata.a", 1), .options = QueryOptions({.limit = 2})};
  EXPECT_THROW(syncify(store->fulltext()->delete_(std::move(window))), tavlo_datastore::net::ElasticApiError);
  EXPECT_TRUE(to(server, "/_delete_by_query").empty());
  // Options without a limit: the filters alone, one delete by query with refresh.
  caps::DeleteArgs unbounded{.filters = eq("metadata.a", 1), .options = QueryOptions({.order_by = "metadata.n"})};
  EXPECT_EQ(syncify(store->fulltext()->delete_(std::move(unbounded))).at("deleted"), 2);
  EXPECT_EQ(to(server, "/_delete_by_query").back().target, "/docs/_delete_by_query?refresh=true");
  EXPECT_EQ(to(server, "/_delete_by_query").back().body, R"({"query":{"term":{"metadata.a":1}}})");
  // Update without filters: every document, then a refresh.
  syncify(store->fulltext()->update(json::object{{"content", "new"}}));
  EXPECT_EQ(body_text(to(server, "/_update_by_query").back()),
            R"({"query":{"match_all":{}},"script":{"source":"ctx._source.body = params.body","params":{"body":"new"},)"
            R"("lang":"painless"}})");
  EXPECT_EQ(server.requests().back().target, "/docs/_refresh");
}

// The fulltext capability's first write makes a missing index with the stores' mapping
// (the content as text, the metadata templates; no k-NN setting, which a node without
// the k-NN plugin refuses), asked once: later writes send the bulk request alone. An
// index that exists (here one the k-NN capability made) is left as it is.
TEST(OpenSearchFulltext, TheFirstWriteMakesAMissingIndexWithTheStoresMapping) {
  // Shared between the handler and the test body, which resets it: HEAD reports no index until a
  // PUT has been seen.
  std::atomic<bool> made{false};
  RecordingServer server([&made](const RecordedRequest& r) {
    if (r.method == "HEAD") {
      return made ? CannedResponse{.body = ""} : CannedResponse{.status = 404, .reason = "Not Found", .body = ""};
    }
    if (r.method == "PUT") made = true;
    return default_answer(r);
  });
  // Method and target of every request, in arrival order.
  const auto sent = [&server] {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  };
  auto store = store_on(server);
  store->with_fulltext();
  // Content that looks like a date is written; the mapping still declares "text" as text.
  syncify(store->fulltext()->create(Chunk{.id = "1", .content = "2024-05-01"}));
  syncify(store->fulltext()->create(Chunk{.id = "2", .content = "later"}));
  // Exactly one existence check and one PUT, then two bulk requests: the second write skips the
  // check.
  EXPECT_EQ(sent(), (std::vector<std::string>{"HEAD /docs", "PUT /docs", "POST /_bulk?refresh=true",
                                              "POST /_bulk?refresh=true"}));
  // The second "/docs" request is the PUT. Its body has no "settings" and so no k-NN flag.
  EXPECT_EQ(body_text(to(server, "/docs").at(1)),
            R"({"mappings":{"properties":{"text":{"type":"text"},"metadata":{"type":"object","enabled":true}},)" +
                METADATA_TEMPLATES + "}}");

  // The k-NN capability's write makes the index; the fulltext capability finds it.
  made = false;
  auto other = store_on(server, {.index_name = "other"});
  other->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
  std::vector<caps::ChunkVector> pairs{{Chunk{.id = "v", .content = "t"}, {0.1, 0.2}}};
  syncify(other->vector()->create_from_vector(pairs));
  const std::size_t before = server.requests().size();
  syncify(other->fulltext()->create(Chunk{.id = "1", .content = "2024-05-01"}));
  const auto after = sent();
  // Only the requests after the vector write: one existence check and the bulk, no PUT.
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
            (std::vector<std::string>{"HEAD /other", "POST /_bulk?refresh=true"}));
}

TEST(OpenSearchFulltext, UpdateByQueryRetriesVersionConflicts) {
  int attempts = 0;
  // The first two update-by-query calls conflict with 409; later ones succeed via default_answer.
  RecordingServer server([&attempts](const RecordedRequest& r) {
    if (r.target.find("/_update_by_query") != std::string::npos && ++attempts <= 2) {
      return CannedResponse{.status = 409, .reason = "Conflict",
                            .body = R"({"error":{"type":"version_conflict_engine_exception","reason":"conflict"}})"};
    }
    return default_answer(r);
  });
  auto store = store_on(server);
  store->with_fulltext();
  // Small base and max delays keep the retries fast; refresh is an ordinary parameter.
  caps::UpdateArgs args{.filters = eq("metadata.k", 1),
                        .kwargs = {{"retry_config", json::object{{"base_delay", 0.01}, {"max_delay", 0.02}}},
                                   {"refresh", true}}};
  syncify(store->fulltext()->update(json::object{{"metadata", json::object{{"x", 1}}}}, std::move(args)));
  const auto updates = to(server, "/_update_by_query");
  // Two conflicts plus one success make three attempts; retry_config is not sent as a query
  // parameter, and the refresh follows only the success.
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[2].target, "/docs/_update_by_query?refresh=true");  // retry_config is not a parameter
  EXPECT_EQ(server.requests().back().target, "/docs/_refresh");
  // Conflicts beyond the retries pass as the client's conflict error, without a refresh.
  attempts = -100;
  // max_retries 1 means the first attempt plus one retry, hence exactly two more requests and no
  // refresh.
  caps::UpdateArgs once{.filters = eq("metadata.k", 1),
                        .kwargs = {{"retry_config", json::object{{"max_retries", 1}, {"base_delay", 0.01}}}}};
  const std::size_t before = server.requests().size();
  EXPECT_THROW(syncify(store->fulltext()->update(json::object{{"metadata", json::object{{"x", 2}}}}, std::move(once))),
               tavlo_datastore::net::ElasticConflictError);
  EXPECT_EQ(server.requests().size(), before + 2);
}

// ---- hybrid ------------------------------------------------------------------------------

std::vector<caps::SearchConfig> text_and_embedding(std::shared_ptr<tavlo_inference::BaseEMInvoker> invoker) {
  // FULLTEXT on "text" with weight 0.3 and VECTOR on "embedding" with weight 0.7; the VECTOR
  // config carries its own invoker to embed query text.
  return {caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "text", .weight = 0.3}),
          caps::SearchConfig(
              {.search_type = caps::HybridSearchType::VECTOR, .field = "embedding", .weight = 0.7, .em_invoker = invoker})};
}

TEST(OpenSearchHybrid, SearchBodies) {
  RecordingServer server(default_answer);
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto store = store_on(server);
  store->with_hybrid(text_and_embedding(invoker));
  const auto last = [&] { return body_text(to(server, "/_search").back()); };

  // A match clause boosted by 0.3 and a knn clause with the embedded query boosted by 0.7, either
  // one enough; size and knn k default to 10. Results come from SEARCH_HITS, but no score is set
  // on the chunks.
  const auto chunks = syncify(store->hybrid()->retrieve("ab"));
  EXPECT_EQ(last(), R"({"query":{"bool":{"should":[{"match":{"text":{"query":"ab","boost":3E-1}}},{"knn":{"embedding":)"
                    R"({"vector":[2E0,1.95E2,9.7E1],"k":10,"boost":7E-1}}}],"minimum_should_match":1}},"size":10})");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].id, "a");
  EXPECT_EQ(chunks[0].content, "A");
  EXPECT_FALSE(chunks[0].score.has_value());

  // Later pages ask every knn clause for offset + limit neighbours, and a filter sits
  // inside each knn clause as well as in the bool query.
  caps::RetrieveArgs paged{.filters = eq("metadata.k", 1),
                           .options = QueryOptions({.include_fields = std::vector<std::string>{"metadata", "x", "x"},
                                                    .order = {OrderSpec("metadata.a", "asc"),
                                                              OrderSpec("metadata.b", "desc", "first")},
                                                    .limit = 3, .offset = 6})};
  syncify(store->hybrid()->retrieve("ab", std::move(paged)));
  EXPECT_EQ(last(), R"({"query":{"bool":{"should":[{"match":{"text":{"query":"ab","boost":3E-1}}},{"knn":{"embedding":)"
                    R"({"vector":[2E0,1.95E2,9.7E1],"k":9,"filter":{"term":{"metadata.k":1}},"boost":7E-1}}}],)"
                    R"("minimum_should_match":1,"filter":[{"term":{"metadata.k":1}}]}},"size":3,"from":6,)"
                    R"("sort":[{"metadata.a":{"order":"asc","unmapped_type":"keyword"}},)"
                    R"({"metadata.b":{"order":"desc","missing":"_first","unmapped_type":"keyword"}}],)"
                    R"("_source":["text","metadata","x"]})");
  // Limit 0 falls back to 10 here, unlike vector retrieval, where limit 0 sends no search.
  caps::RetrieveArgs first_page{.options = QueryOptions({.limit = 0, .offset = 0})};
  syncify(store->hybrid()->retrieve("ab", std::move(first_page)));
  EXPECT_NE(last().find(R"("k":10,)"), std::string::npos);
  EXPECT_NE(last().find(R"("size":10,"from":0)"), std::string::npos);

  // A query text and no vectors: only the match clause; vectors only for unknown fields
  // and no text: nothing sent, one warning.
  caps::HybridRetrieveByVectorArgs text_only{.query = std::string("ab")};
  // With a query text and no vectors, only the match clause is built.
  syncify(store->hybrid()->retrieve_by_vector(std::move(text_only)));
  EXPECT_EQ(last(), R"({"query":{"bool":{"should":[{"match":{"text":{"query":"ab","boost":3E-1}}}],)"
                    R"("minimum_should_match":1}},"size":10})");
  tavlo_test::LogCapture logs;
  const std::size_t before = server.requests().size();
  // A vector for a field no config names, and no text, leave no clause, so nothing is sent.
  caps::HybridRetrieveByVectorArgs unknown{.dense_vectors = caps::FieldVectors{{"other", {1.0}}}};
  EXPECT_TRUE(syncify(store->hybrid()->retrieve_by_vector(std::move(unknown))).empty());
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(logs.has("warning No hybrid clauses (need query for FULLTEXT and/or dense_vectors for VECTOR)."));
}

TEST(OpenSearchHybrid, EngineErrorsAreLoggedAndAnswerNothingWritesAndIndex) {
  // Searches fail with 400, every bulk item is rejected, and HEAD reports no index.
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      return CannedResponse{.status = 400, .reason = "Bad Request",
                            .body = R"({"error":{"type":"query_shard_exception","reason":"field is not knn"}})"};
    }
    if (r.target.find("/_bulk") != std::string::npos) {
      return CannedResponse{.body = R"({"errors":true,"items":[{"index":{"_id":"1","status":400,"error":)"
                                    R"({"type":"x","reason":"dimension mismatch"}}}]})"};
    }
    return missing_index(r);
  });
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto store = store_on(server);
  store->with_hybrid(text_and_embedding(invoker));
  tavlo_test::LogCapture logs;
  // Hybrid search logs the engine error and answers empty instead of raising, while create raises
  // with the first item's reason.
  EXPECT_TRUE(syncify(store->hybrid()->retrieve("ab")).empty());
  EXPECT_TRUE(logs.has("error Error during OpenSearch hybrid search: ApiError(400, 'query_shard_exception', 'field "
                       "is not knn')"));
  std::vector<Chunk> chunks{{.id = "1", .content = "hi"}};
  EXPECT_EQ(error_of([&] { syncify(store->hybrid()->create(chunks)); }),
            "Bulk indexing failed. First error reason: dimension mismatch. Check the documents and index mapping, "
            "then retry.");
  // The new index declares the VECTOR field as a k-NN vector.
  bool created = false;
  for (const auto& r : to(server, "/docs")) {
    if (r.method != "PUT") continue;
    created = true;
    // The hybrid index maps only the VECTOR field as a knn_vector, with dimension 3 from the
    // invoker and cosinesimil on lucene, and has no text property.
    EXPECT_EQ(body_text(r), R"({"mappings":{"properties":{"embedding":{"type":"knn_vector","dimension":3,"method":)"
                            R"({"name":"hnsw","space_type":"cosinesimil","engine":"lucene"}}},)" +
                                METADATA_TEMPLATES + R"(},"settings":{"index":{"knn":true}}})");
  }
  EXPECT_TRUE(created);
  // Delete without filters is a no-op whatever the options; clear matches everything.
  tavlo_test::LogCapture info(spdlog::level::info);
  // A delete with options but no filters sends nothing, returns null and logs at info level;
  // clear, in contrast, deletes with match_all.
  caps::DeleteArgs options_only{.options = QueryOptions({.limit = 2})};
  const std::size_t before = server.requests().size();
  EXPECT_TRUE(syncify(store->hybrid()->delete_(std::move(options_only))).is_null());
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(info.has("info No filters provided, delete is a no-op."));
  syncify(store->hybrid()->clear());
  EXPECT_EQ(to(server, "/_delete_by_query").back().body, R"({"query":{"match_all":{}}})");
}

}  // namespace
