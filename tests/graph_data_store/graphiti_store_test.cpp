// The Graphiti stores on a fake framework: construction, episodes with custom ids,
// search in the store's group, deletion by chunk and by document, and the Cypher of
// the Neo4j store's hooks.

#include <gtest/gtest.h>

#include <mutex>

#include "support/fake_em_invoker.hpp"
#include "support/fake_lm_invoker.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/graphiti_neo4j_graph_rag_data_store.hpp"

namespace {

namespace json = boost::json;
namespace gds = tavlo_datastore::graph_data_store;
namespace gu = tavlo_datastore::graph_data_store::utils;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;

// Rethrows the captured exception only to read its what() text; an exception not derived from
// std::exception is not caught here and leaves the helper.
std::string message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// Returns the cause that a tavlo_core base error carries, or a null pointer when as_base_error
// does not recognise e, so tests can check both whether a cause exists and what it says.
std::exception_ptr cause_of(const std::exception& e) {
  if (const auto* base = tavlo_core::as_base_error(e)) return base->cause();
  return nullptr;
}

// Records every statement; answers by the first matching scripted prefix.
struct FakeClient : gds::GraphitiNeo4jClient {
  // One recorded call: the exact statement text, its parameters and the database it named, kept so
  // tests can compare the Cypher and arguments the store sends.
  struct Run {
    std::string query;
    json::object parameters;
    std::optional<std::string> database;
  };
  // Held while a call is recorded and its answer is chosen, so runs made from several coroutines
  // at once do not interleave their pushes.
  std::mutex mutex;
  std::vector<Run> runs;
  // Scripted replies as pairs of a query prefix and the rows to return; a statement that matches
  // no prefix gets no rows.
  std::vector<std::pair<std::string, std::vector<json::object>>> answers;
  // When set, each run still records itself and only then throws this, so runs counts failed
  // attempts as well.
  std::exception_ptr failure;

  Task<std::vector<json::object>> run(std::string query, json::object parameters,
                                      std::optional<std::string> database) override {
    std::vector<json::object> rows;
    {
      std::lock_guard lock(mutex);
      runs.push_back({query, parameters, database});
      // Every pair whose prefix matches overwrites rows, so when several prefixes match, the last
      // one in the list decides.
      for (const auto& [prefix, answer] : answers) {
        if (query.starts_with(prefix)) rows = answer;
      }
    }
    // Thrown after the run was recorded; the index test below relies on failed statements still
    // appearing in runs.
    if (failure) std::rethrow_exception(failure);
    co_return rows;
  }
};

struct FakeGraphiti : gds::GraphitiInstance {
  std::mutex mutex;
  // Each add_episode argument set, in call order, inspected for group id, source description,
  // reference time and kwargs.
  std::vector<gds::GraphitiEpisodeArgs> episodes;
  std::vector<std::pair<std::string, json::object>> searches;
  std::vector<std::string> removed;
  // By episode name: the add_episode result, or a failure.
  std::map<std::string, json::value> results;
  std::map<std::string, std::exception_ptr> add_failures;
  std::map<std::string, std::exception_ptr> remove_failures;
  // The client that neo4j_client hands out, shared so the test keeps a handle on its recorded runs
  // after the store has taken it.
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  // Cleared to make neo4j_client return null, which the store reports as an uninitialised driver.
  bool has_client = true;

  // Records args before any scripted failure is checked, so failed episodes still appear in
  // episodes. Otherwise it answers the scripted result for the name, or a default whose uuid is
  // "uuid-" plus the name, e.g. "d_c1" gives "uuid-d_c1".
  Task<json::value> add_episode(gds::GraphitiEpisodeArgs args) override {
    std::string name = args.name;
    {
      std::lock_guard lock(mutex);
      episodes.push_back(args);
    }
    // A scripted failure for a name wins over any scripted result for the same name.
    if (auto f = add_failures.find(name); f != add_failures.end()) std::rethrow_exception(f->second);
    if (auto r = results.find(name); r != results.end()) co_return r->second;
    co_return json::object{{"episode", {{"uuid", "uuid-" + name}, {"name", name}}}};
  }
  // Records the query and its keyword arguments and always answers the same single fact, so tests
  // look only at the kwargs the store passes.
  Task<json::value> search(std::string query, json::object kwargs) override {
    searches.emplace_back(query, kwargs);
    co_return json::array{json::object{{"fact", "Alice works at Acme"}}};
  }
  // The uuid is recorded before a scripted failure is thrown, so a failed removal still counts as
  // attempted.
  Task<void> remove_episode(std::string uuid) override {
    {
      std::lock_guard lock(mutex);
      removed.push_back(uuid);
    }
    if (auto f = remove_failures.find(uuid); f != remove_failures.end()) std::rethrow_exception(f->second);
    co_return;
  }
  std::shared_ptr<gds::GraphitiNeo4jClient> neo4j_client() const override {
    return has_client ? client : nullptr;
  }
};

// Keeps the options the framework received, so tests can check the uri, the credentials and
// whether a database entry was added.
struct FakeDriver : gds::GraphitiGraphDriver {
  json::object options;
};

// Appends one event per call so tests can assert the exact order of loading, driver creation and
// instance creation, and where a failure stopped it.
struct FakeFramework : gds::GraphitiFramework {
  // When set, every later load throws this after recording "load"; one test sets it only after
  // construction so that later loads fail.
  std::exception_ptr load_failure;
  std::vector<std::string> events;
  std::shared_ptr<FakeDriver> driver;
  // Stays empty until make_graphiti runs, so a construction that fails earlier leaves it unset.
  std::optional<gds::GraphitiConstruction> construction;
  // The single instance every make_graphiti call returns, shared with the test for inspection.
  std::shared_ptr<FakeGraphiti> graphiti = std::make_shared<FakeGraphiti>();

  void load() override {
    events.push_back("load");
    if (load_failure) std::rethrow_exception(load_failure);
  }
  std::shared_ptr<gds::GraphitiGraphDriver> make_neo4j_driver(json::object options) override {
    events.push_back("driver");
    driver = std::make_shared<FakeDriver>();
    driver->options = std::move(options);
    return driver;
  }
  std::shared_ptr<gds::GraphitiInstance> make_graphiti(gds::GraphitiConstruction c) override {
    events.push_back("graphiti");
    construction = std::move(c);
    return graphiti;
  }
};

// Builds the Neo4j store on the fake framework with a fixed bolt URI and credentials; args default
// to empty, so each test names only the options it varies.
std::shared_ptr<gds::GraphitiNeo4jGraphRAGDataStore> make_store(const std::shared_ptr<FakeFramework>& framework,
                                                                 gds::GraphitiNeo4jGraphRAGDataStore::Args args = {}) {
  return gds::GraphitiNeo4jGraphRAGDataStore::create(framework, "bolt://db:7687", "neo4j", "pw", std::move(args));
}

// A chunk whose metadata carries the document id that insert requires; the store names its episode
// after the document and then the chunk, e.g. chunk("c1", "d", …) becomes episode "d_c1".
Chunk chunk(std::string id, std::string document, std::string content) {
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = {{"document_id", std::move(document)}}};
}

// ---- construction -----------------------------------------------------------------------

TEST(GraphitiNeo4jStore, ConstructionBuildsDriverAdaptersAndInstance) {
  auto framework = std::make_shared<FakeFramework>();
  auto lm = std::make_shared<tavlo_test::FakeLMInvoker>();
  auto em = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto store = make_store(framework, {.database = "graphs", .lm_invoker = lm, .em_invoker = em, .index_name = "kb",
                                      .kwargs = {{"max_coroutines", 3}}});
  // The framework is loaded once before the driver is made and again before the Graphiti instance;
  // the reranker failure below stops between the second load and the instance.
  EXPECT_EQ(framework->events, (std::vector<std::string>{"load", "driver", "load", "graphiti"}));
  // The database entry is present only because one was given; the bare store further down gets
  // none.
  EXPECT_EQ(framework->driver->options,
            (json::object{{"uri", "bolt://db:7687"}, {"user", "neo4j"}, {"password", "pw"}, {"database", "graphs"}}));
  ASSERT_TRUE(framework->construction);
  EXPECT_EQ(framework->construction->graph_driver, framework->driver);
  // The llm client and the embedder adapters wrap the very invoker objects passed in, compared by
  // pointer.
  EXPECT_EQ(framework->construction->llm_client->_base_lm_invoker(), lm);
  EXPECT_EQ(framework->construction->embedder->_em_invoker(), em);
  // A cross encoder is built even though no reranker option was given.
  EXPECT_TRUE(framework->construction->cross_encoder);
  // Extra kwargs reach the construction unchanged.
  EXPECT_EQ(framework->construction->kwargs, (json::object{{"max_coroutines", 3}}));
  EXPECT_EQ(store->_graphiti(), framework->graphiti);
  EXPECT_EQ(store->index_name(), "kb");

  // Without a database the driver gets no database entry; without invokers, no adapters.
  auto bare_framework = std::make_shared<FakeFramework>();
  make_store(bare_framework);
  EXPECT_FALSE(bare_framework->driver->options.contains("database"));
  EXPECT_FALSE(bare_framework->construction->llm_client);
  EXPECT_FALSE(bare_framework->construction->embedder);
}

TEST(GraphitiNeo4jStore, ConstructionFailures) {
  {
    auto framework = std::make_shared<FakeFramework>();
    // The LM_BASED reranker raises DatastoreNotImplementedError after the driver exists but before
    // any Graphiti instance is made.
    EXPECT_THROW(make_store(framework, {.reranker = gu::GraphitiRerankerType::LM_BASED}), DatastoreNotImplementedError);
    EXPECT_EQ(framework->events, (std::vector<std::string>{"load", "driver", "load"}));  // no Graphiti instance
  }
  // Each of these keys names a construction field the store fills itself; passing one in kwargs
  // raises TypeError and records no construction.
  for (const char* taken : {"graph_driver", "llm_client", "embedder", "cross_encoder"}) {
    auto framework = std::make_shared<FakeFramework>();
    EXPECT_THROW(make_store(framework, {.kwargs = {{taken, nullptr}}}), tavlo_core::TypeError) << taken;
    EXPECT_FALSE(framework->construction);
  }
  auto framework = std::make_shared<FakeFramework>();
  // Simulates the package being missing from the very first load.
  framework->load_failure = std::make_exception_ptr(tavlo_core::ImportError("No module named 'graphiti_core'"));
  try {
    make_store(framework);
    ADD_FAILURE();
  } catch (const tavlo_core::ImportError& e) {
    // The store replaces the message with one that names itself and the extra to install, and
    // nests the original import error.
    EXPECT_EQ(std::string(e.what()),
              "graphiti-core is required for GraphitiNeo4jGraphRAGDataStore. Install the extra dependency: "
              "tavlo-datastore[kg]");
    // rethrow_if_nested throws the nested original; if it returns normally, no cause was attached.
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const tavlo_core::ImportError& cause) {
      EXPECT_EQ(std::string(cause.what()), "No module named 'graphiti_core'");
    }
  }
  // Only one load event: construction stops before any driver is created.
  EXPECT_EQ(framework->events, std::vector<std::string>{"load"});
}

// The base's own cross-encoder selection, on a store whose framework fails to load
// only from the second load on.
TEST(GraphitiNeo4jStore, CrossEncoderNamesTheBaseWhenTheFrameworkIsMissing) {
  // Construction succeeds first; the failure is armed afterwards, so only the cross-encoder
  // selection's own load fails, and its message names GraphitiGraphRAGDataStore rather than the
  // Neo4j subclass.
  auto framework = std::make_shared<FakeFramework>();
  auto store = make_store(framework);
  framework->load_failure = std::make_exception_ptr(tavlo_core::ImportError("gone"));
  try {
    store->_get_cross_encoder();
    ADD_FAILURE();
  } catch (const tavlo_core::ImportError& e) {
    EXPECT_EQ(std::string(e.what()),
              "graphiti-core is required for GraphitiGraphRAGDataStore. Install the extra dependency: "
              "tavlo-datastore[kg]");
  }
}

// Without the python_frameworks component, or without the package, the embedded
// framework's load fails and construction reports it.
TEST(GraphitiNeo4jStore, EmbeddedFrameworkUnavailableWithoutItsEnvironment) {
  // Where that variable is set the real framework can load, so the expected ImportError would not
  // occur and the test is skipped.
  if (std::getenv("TAVLO_TEST_PYTHON_FRAMEWORKS_VENV")) GTEST_SKIP() << "the framework is installed here";
  // This overload takes no framework argument and uses the embedded one, whose load fails in this
  // environment.
  EXPECT_THROW(gds::GraphitiNeo4jGraphRAGDataStore::create("bolt://x:1", "u", "p"), tavlo_core::ImportError);
}

// ---- insert ---------------------------------------------------------------------------------

TEST(GraphitiStore, InsertMakesOneEpisodePerChunkAndRecordsTheIds) {
  auto framework = std::make_shared<FakeFramework>();
  auto store = make_store(framework, {.index_name = "kb"});
  auto graphiti = framework->graphiti;
  // A fixed reference time, so equality against each episode's reference_time is exact.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The reference time and kwargs are forwarded unchanged to every episode.
  gds::GraphitiInsertArgs args{.reference_time = when, .kwargs = {{"update_communities", false}}};
  auto result = syncify(store->insert({chunk("c1", "d", "one"), chunk("c2", "d", "two")}, args));
  // The uuids come from the fake's default results, in chunk order.
  EXPECT_EQ(result.at("episode_uuids"), (json::array{"uuid-d_c1", "uuid-d_c2"}));
  EXPECT_EQ(result.at("episodes").as_array()[1], (json::object{{"uuid", "uuid-d_c2"}, {"name", "d_c2"}}));
  ASSERT_EQ(graphiti->episodes.size(), 2u);
  for (const auto& e : graphiti->episodes) {
    // The default source description is "Document: " followed by the document id, and the group id
    // is the store's index name.
    EXPECT_EQ(e.source_description, "Document: d");
    EXPECT_EQ(e.reference_time, when);
    EXPECT_EQ(e.group_id, "kb");
    EXPECT_EQ(e.kwargs, (json::object{{"update_communities", false}}));
  }
  // Each created episode is followed by one statement that stamps the chunk and document ids on
  // its Episodic node; the deletions below match on those properties.
  auto& runs = graphiti->client->runs;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].query,
            "MATCH (e:Episodic {uuid: $uuid}) SET e.custom_chunk_id = $chunk_id, e.custom_document_id = $doc_id");
  EXPECT_EQ(runs[0].parameters, (json::object{{"uuid", "uuid-d_c1"}, {"chunk_id", "c1"}, {"doc_id", "d"}}));
  EXPECT_EQ(runs[1].parameters.at("chunk_id"), "c2");

  // A source description replaces the default; an empty one counts as absent.
  gds::GraphitiInsertArgs manual{.source_description = "manual"};
  // Each insert call takes its own args; the store keeps no source description from one call to
  // the next.
  syncify(store->insert({chunk("c3", "d", "three")}, manual));
  EXPECT_EQ(graphiti->episodes.back().source_description, "manual");
  gds::GraphitiInsertArgs empty{.source_description = ""};
  syncify(store->insert({chunk("c4", "e", "four")}, empty));
  // An empty source description falls back to the default built from document "e".
  EXPECT_EQ(graphiti->episodes.back().source_description, "Document: e");
}

// Each bad chunk comes after a valid one, so the check below proves that validation covers the
// whole list before any episode is created.
TEST(GraphitiStore, InsertValidatesEveryChunkBeforeCreatingAny) {
  auto framework = std::make_shared<FakeFramework>();
  auto store = make_store(framework);
  std::vector<Chunk> bad{
      Chunk{.id = "c", .content = "x"},                                        // no metadata
      Chunk{.id = "c", .content = "x", .metadata = {{"other", 1}}},            // no document id
      Chunk{.id = "c", .content = "x", .metadata = {{"document_id", ""}}},     // empty document id
      Chunk{.id = "c", .content = "x", .metadata = {{"document_id", nullptr}}},
      Chunk{.id = "c", .content = "", .metadata = {{"document_id", "d"}}},     // empty content
      Chunk{.id = "", .content = "x", .metadata = {{"document_id", "d"}}},     // empty id
  };
  for (const auto& b : bad) {
    try {
      syncify(store->insert({chunk("ok", "d", "valid"), b}));
      ADD_FAILURE();
    } catch (const DatastoreValueError& e) {
      // Every validation failure shares one message, which does not say which field was wrong.
      EXPECT_EQ(std::string(e.what()),
                "Chunk must contain 'id', 'metadata.document_id', and 'content' fields. Correct the value and retry.");
    }
  }
  // Even the valid first chunk never produced an episode.
  EXPECT_TRUE(framework->graphiti->episodes.empty());
  // An empty list is not an error: it answers empty episodes and episode_uuids arrays.
  auto empty = syncify(store->insert({}));
  EXPECT_EQ(empty, (json::object{{"episodes", json::array()}, {"episode_uuids", json::array()}}));
}

TEST(GraphitiStore, EpisodeResultsWithoutEpisodeOrUuidFailTheInsert) {
  struct Case {
    json::value result;
    std::string detail;
  };
  // A result without an episode object, including a non-object result, reports no episode; an
  // episode whose uuid is empty or absent reports no UUID.
  std::vector<Case> cases{
      {json::object{{"nodes", json::array()}}, ": no episode in result."},
      {json::object{{"episode", {{"uuid", ""}}}}, ": no UUID returned."},
      {json::object{{"episode", {{"name", "x"}}}}, ": no UUID returned."},
      {json::array{}, ": no episode in result."},
  };
  for (const auto& c : cases) {
    auto framework = std::make_shared<FakeFramework>();
    // Results are scripted by episode name, which for chunk c1 of document d is "d_c1".
    framework->graphiti->results["d_c1"] = c.result;
    auto store = make_store(framework);
    try {
      syncify(store->insert({chunk("c1", "d", "one")}));
      ADD_FAILURE();
    } catch (const DatastoreRuntimeError& e) {
      std::string text = e.what();
      // The outer message names the chunk, then carries the episode-creation detail; that inner
      // error is kept as the cause.
      EXPECT_TRUE(text.starts_with("Failed to insert chunk c1: Failed to create episode for chunk c1" + c.detail)) << text;
      EXPECT_TRUE(text.ends_with(". Check the datastore connection and configuration, then retry.")) << text;
      EXPECT_TRUE(cause_of(e));
    }
  }
}

// Every successful episode gets its ids, also those after a failed one: otherwise no
// deletion could ever find them.
TEST(GraphitiStore, FailedCreationStillRecordsIdsOfEveryOtherEpisode) {
  // Two of the four chunks fail, with different error types; c1 and c3 succeed.
  auto framework = std::make_shared<FakeFramework>();
  framework->graphiti->add_failures["d_c2"] = std::make_exception_ptr(tavlo_core::ConnectionError("reset"));
  framework->graphiti->add_failures["d_c4"] = std::make_exception_ptr(tavlo_core::ValueError("later"));
  auto store = make_store(framework);
  try {
    syncify(store->insert({chunk("c1", "d", "1"), chunk("c2", "d", "2"), chunk("c3", "d", "3"), chunk("c4", "d", "4")}));
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    // The reported failure is c2's, the earlier of the two in chunk order; c4's message does not
    // appear, and c2's error is the cause.
    EXPECT_EQ(std::string(e.what()),
              "Failed to insert chunk c2: reset. Check the datastore connection and configuration, then retry.");
    EXPECT_EQ(message_of(cause_of(e)), "reset");
  }
  std::vector<std::string> recorded;
  // Ids were stamped for c1 and c3 only, including c3, which lies after the failed c2.
  for (const auto& run : framework->graphiti->client->runs) recorded.emplace_back(run.parameters.at("chunk_id").as_string());
  EXPECT_EQ(recorded, (std::vector<std::string>{"c1", "c3"}));
}

// ---- query and deletion ---------------------------------------------------------------------

TEST(GraphitiStore, QuerySearchesTheStoresGroupUnlessGroupsAreGiven) {
  auto framework = std::make_shared<FakeFramework>();
  auto store = make_store(framework, {.index_name = "kb"});
  // With no kwargs the search is limited to the group named by the index, "kb".
  auto rows = syncify(store->query("who"));
  EXPECT_EQ(rows, (std::vector<json::object>{{{"fact", "Alice works at Acme"}}}));
  // Explicit group_ids replace the default, and other kwargs such as num_results pass through.
  syncify(store->query("who", {{"group_ids", json::array{"other"}}, {"num_results", 3}}));
  // A null group_ids still counts as given and is passed on as null, not replaced by the index
  // name.
  syncify(store->query("who", {{"group_ids", nullptr}}));
  auto unnamed = std::make_shared<FakeFramework>();
  // A store without an index name adds no group_ids at all, so its search kwargs stay empty.
  syncify(make_store(unnamed)->query("who"));
  auto& s = framework->graphiti->searches;
  EXPECT_EQ(s[0].second, (json::object{{"group_ids", json::array{"kb"}}}));
  EXPECT_EQ(s[1].second, (json::object{{"group_ids", json::array{"other"}}, {"num_results", 3}}));
  EXPECT_EQ(s[2].second, (json::object{{"group_ids", nullptr}}));
  EXPECT_EQ(unnamed->graphiti->searches[0].second, json::object());
}

TEST(GraphitiStore, DeleteByDocumentRemovesEveryEpisodeAndReportsEachFailure) {
  auto framework = std::make_shared<FakeFramework>();
  auto store = make_store(framework);
  auto& client = *framework->graphiti->client;
  // The document lookup returns five rows: u1, u2, an empty uuid, a row without uuid, and u3; only
  // the three non-empty uuids are removed.
  client.answers = {{"MATCH (e:Episodic {custom_document_id",
                     {{{"uuid", "u1"}}, {{"uuid", "u2"}}, {{"uuid", ""}}, {{"other", 1}}, {{"uuid", "u3"}}}}};
  framework->graphiti->remove_failures["u1"] = std::make_exception_ptr(tavlo_core::RuntimeError("a"));
  framework->graphiti->remove_failures["u3"] = std::make_exception_ptr(tavlo_core::RuntimeError("b"));
  try {
    // Unknown kwargs are accepted and have no visible effect.
    syncify(store->delete_by_document_id("d", {{"ignored", true}}));
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    // Every removal is attempted despite failures; the message counts the failures and joins their
    // texts with "; ", and the first failure becomes the cause.
    EXPECT_EQ(std::string(e.what()), "Failed to remove 2 episode(s): a; b");
    EXPECT_EQ(message_of(cause_of(e)), "a");
  }
  std::vector<std::string> removed = framework->graphiti->removed;
  // Sorted so the check does not depend on the order of removals.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"u1", "u2", "u3"}));
  // The lookup matches on the custom_document_id property that insert stamped.
  EXPECT_EQ(client.runs[0].query, "MATCH (e:Episodic {custom_document_id: $doc_id}) RETURN e.uuid AS uuid");
  EXPECT_EQ(client.runs[0].parameters, (json::object{{"doc_id", "d"}}));

  // No episodes: nothing removed.
  client.answers.clear();
  framework->graphiti->removed.clear();
  // A lookup with no rows removes nothing and raises nothing.
  syncify(store->delete_by_document_id("none"));
  EXPECT_TRUE(framework->graphiti->removed.empty());
}

TEST(GraphitiStore, DeleteByChunkRemovesItsEpisodeOrNothing) {
  auto framework = std::make_shared<FakeFramework>();
  auto store = make_store(framework);
  auto& client = *framework->graphiti->client;
  // With no scripted answer the lookup finds no episode, and deletion quietly does nothing.
  syncify(store->delete_by_chunk_id("missing"));
  EXPECT_TRUE(framework->graphiti->removed.empty());
  // Two rows are scripted, but the query carries LIMIT 1 and only the first uuid is removed.
  client.answers = {{"MATCH (e:Episodic {custom_chunk_id", {{{"uuid", "u9"}}, {{"uuid", "u10"}}}}};
  syncify(store->delete_by_chunk_id("c1"));
  EXPECT_EQ(framework->graphiti->removed, std::vector<std::string>{"u9"});
  EXPECT_EQ(client.runs.back().query,
            "MATCH (e:Episodic {custom_chunk_id: $chunk_id}) RETURN e.uuid AS uuid LIMIT 1");
  framework->graphiti->remove_failures["u9"] = std::make_exception_ptr(tavlo_core::TimeoutError("late"));
  // A removal failure for a single chunk propagates as its own TimeoutError, unlike deletion by
  // document, which wraps failures.
  EXPECT_THROW(syncify(store->delete_by_chunk_id("c1")), tavlo_core::TimeoutError);
}

// ---- native queries ---------------------------------------------------------------------------

TEST(GraphitiNeo4jStore, NativeQueriesUseTheConfiguredDatabaseAndWrapFailures) {
  auto framework = std::make_shared<FakeFramework>();
  auto store = make_store(framework, {.database = "graphs"});
  // Called twice on purpose: the statements use IF NOT EXISTS, so each call issues both of them
  // again, four runs in all.
  syncify(store->create_required_indexes());
  syncify(store->create_required_indexes());
  auto& runs = framework->graphiti->client->runs;
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].query, "CREATE INDEX episodic_chunk_id IF NOT EXISTS FOR (e:Episodic) ON (e.custom_chunk_id)");
  EXPECT_EQ(runs[1].query, "CREATE INDEX episodic_doc_id IF NOT EXISTS FOR (e:Episodic) ON (e.custom_document_id)");
  for (const auto& run : runs) {
    EXPECT_EQ(run.database, "graphs");  // not the driver's default
    EXPECT_TRUE(run.parameters.empty());
  }
  EXPECT_FALSE(make_store(std::make_shared<FakeFramework>()) == nullptr);

  // From here on every client run throws after being recorded.
  framework->graphiti->client->failure = std::make_exception_ptr(tavlo_core::ValueError("Invalid input 'MATC'"));
  try {
    // The raw driver error is wrapped in a generic runtime error, with the original kept as the
    // cause.
    syncify(store->_execute_native_query("MATC (n)", {}));
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Neo4j query execution failed. Check the datastore connection and configuration, then retry.");
    EXPECT_EQ(message_of(cause_of(e)), "Invalid input 'MATC'");
  }
  // An index statement that keeps failing runs four times in all (another program's
  // index made meanwhile is found by a later run), then its failure stops the second.
  runs.clear();
  EXPECT_THROW(syncify(store->create_required_indexes()), DatastoreRuntimeError);
  ASSERT_EQ(runs.size(), 4u);
  for (const auto& run : runs) {
    EXPECT_EQ(run.query, "CREATE INDEX episodic_chunk_id IF NOT EXISTS FOR (e:Episodic) ON (e.custom_chunk_id)");
  }

  // With no client the store cannot reach Neo4j; the error has no cause because nothing failed
  // underneath.
  framework->graphiti->has_client = false;
  try {
    syncify(store->_get_episode_uuid_by_chunk_id("c"));
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Neo4j driver not initialized. Check the datastore connection and configuration, then retry.");
    EXPECT_FALSE(cause_of(e));
  }
}

// A store whose framework instance was never set.
class BareStore : public gds::GraphitiNeo4jGraphRAGDataStore {
 public:
  // Calls the store's constructor directly instead of create; the test below shows that the
  // resulting store has no Graphiti instance.
  BareStore() : GraphitiNeo4jGraphRAGDataStore(std::make_shared<FakeFramework>(), std::nullopt,
                                               gu::GraphitiRerankerType::NONE, std::nullopt) {}
};

TEST(GraphitiStore, EveryOperationRefusesWithoutAnInstance) {
  auto store = std::make_shared<BareStore>();
  // The exact message each operation below must raise.
  const std::string expected(gds::_GRAPHITI_NOT_INITIALIZED_MSG);
  // Even an empty insert checks for the instance first, so it fails instead of answering empty
  // arrays.
  std::vector<std::function<void()>> calls{
      [&] { syncify(store->insert({})); },
      [&] { syncify(store->query("q")); },
      [&] { syncify(store->delete_by_document_id("d")); },
      [&] { syncify(store->delete_by_chunk_id("c")); },
  };
  for (auto& call : calls) {
    try {
      call();
      ADD_FAILURE();
    } catch (const DatastoreRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  try {
    // Native queries wrap the missing-instance error in their generic failure and keep the
    // not-initialised message as the cause.
    syncify(store->_execute_native_query("RETURN 1", {}));
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Neo4j query execution failed. Check the datastore connection and configuration, then retry.");
    EXPECT_EQ(message_of(cause_of(e)), expected);
  }
}

}  // namespace
