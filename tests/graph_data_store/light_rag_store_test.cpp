// The LightRAG stores on a fake framework: initialisation, the document-to-chunk
// mapping, insertion, queries, deletions, and the PostgreSQL store's environment guard.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/fake_em_invoker.hpp"
#include "support/fake_lm_invoker.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/light_rag_postgres_data_store.hpp"

namespace {

namespace json = boost::json;
namespace gds = tavlo_datastore::graph_data_store;
using tavlo_core::Task;
using tavlo_test::EventLog;

// The framework and its graph storage, recording every call as one event.
class FakeLightRAG final : public gds::LightRAGInstance, public gds::LightRAGGraphStorage,
                           public std::enable_shared_from_this<FakeLightRAG> {
 public:
  // The adapter defaults to null, so `embedding_func` returns null. With no adapter the store runs
  // only its hook and skips the embedding probe, as the first test shows with the `plain` fake.
  explicit FakeLightRAG(std::shared_ptr<gds::utils::LightRAGEMInvokerAdapter> adapter = nullptr)
      : adapter_(std::move(adapter)) {}

  // The log is shared through a pointer so that `TestStore` can write its "hook" event into the
  // same log as the framework calls. This gives each test one ordered sequence to compare against.
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  json::value edges = json::array{};                 // get_node_edges' answer
  json::value answer = "the answer";                 // aquery's answer
  // `record` takes the failure key from the text before the first colon, e.g. "aquery" or
  // "upsert_node". Deletions pass "delete:<id>" instead, so `fail["delete:C1"]` fails only chunk
  // C1 while C2 is still deleted normally.
  std::map<std::string, std::exception_ptr> fail;    // operation (or "delete:<id>") -> error
  // The PostgreSQL store test sets this to capture the environment at the moment the storages are
  // initialised, which is inside the store's guarded window.
  std::function<void()> on_initialize_storages{};    // runs inside initialize_storages

  std::shared_ptr<gds::utils::LightRAGEMInvokerAdapter> embedding_func() const override { return adapter_; }
  // The event is recorded, and a scripted failure raised, before the callback runs. A failing
  // `initialize_storages` therefore never reaches `on_initialize_storages`.
  Task<void> initialize_storages() override {
    record("initialize_storages");
    if (on_initialize_storages) on_initialize_storages();
    co_return;
  }
  Task<void> initialize_pipeline_status() override {
    record("initialize_pipeline_status");
    co_return;
  }
  Task<void> ainsert(std::vector<std::string> input, std::vector<std::string> ids) override {
    // Both arrays are serialised back to back, so two chunks give `ainsert:["A text","B
    // text"]["a","b"]`.
    record("ainsert:" + json::serialize(json::value_from(input)) + json::serialize(json::value_from(ids)));
    co_return;
  }
  Task<json::value> aquery(std::string query, json::object kwargs) override {
    record("aquery:" + query + json::serialize(kwargs));
    co_return answer;
  }
  Task<void> adelete_by_doc_id(std::string doc_id, json::object kwargs) override {
    // The explicit failure key lets a test fail the deletion of one document id, rather than every
    // `adelete_by_doc_id` call.
    record("adelete_by_doc_id:" + doc_id + json::serialize(kwargs), "delete:" + doc_id);
    co_return;
  }
  // The fake serves as its own graph storage, so graph calls land in the same log.
  // `shared_from_this` requires the fake to be owned by a `shared_ptr`, which is why every test
  // builds it with `make_shared`. The cast removes the const that this const method imposes.
  std::shared_ptr<gds::LightRAGGraphStorage> chunk_entity_relation_graph() const override {
    return std::const_pointer_cast<FakeLightRAG>(shared_from_this());
  }
  Task<void> upsert_node(std::string node_id, json::object node_data) override {
    record("upsert_node:" + node_id + json::serialize(node_data));
    co_return;
  }
  Task<void> upsert_edge(std::string source, std::string target, json::object edge_data) override {
    record("upsert_edge:" + source + ">" + target + json::serialize(edge_data));
    co_return;
  }
  Task<json::value> get_node_edges(std::string node_id) override {
    record("get_node_edges:" + node_id);
    co_return edges;
  }
  Task<void> remove_edges(json::value e) override {
    record("remove_edges:" + json::serialize(e));
    co_return;
  }
  Task<void> remove_nodes(std::vector<std::string> node_ids) override {
    record("remove_nodes:" + json::serialize(json::value_from(node_ids)));
    co_return;
  }
  Task<void> delete_node(std::string node_id) override {
    record("delete_node:" + node_id);
    co_return;
  }

 private:
  // The event is logged before the scripted error is thrown, so a failed call still shows in the
  // log. The deletion test relies on this when it expects `adelete_by_doc_id:C1{}` followed by C2.
  // An empty `failure_key` means the key is taken from the event prefix.
  void record(std::string event, std::string failure_key = {}) {
    std::string key = failure_key.empty() ? event.substr(0, event.find(':')) : failure_key;
    log->add(std::move(event));
    if (auto it = fail.find(key); it != fail.end()) std::rethrow_exception(it->second);
  }
  std::shared_ptr<gds::utils::LightRAGEMInvokerAdapter> adapter_;
};

// A concrete store over the fake whose hook counts and can fail.
class TestStore final : public gds::BaseLightRAGDataStore {
 public:
  explicit TestStore(std::shared_ptr<FakeLightRAG> fake) : BaseLightRAGDataStore(fake), fake_(std::move(fake)) {}
  // The failure is one-shot: the hook swaps it out with `std::exchange` before rethrowing, so the
  // next initialisation attempt succeeds.
  std::exception_ptr hook_failure{};

  // The hook logs first and then suspends for 5 ms. The suspension lets the three coroutines
  // spawned together overlap for real; without it the first would finish before the others
  // started, and the once-only serialisation would go unchecked. The failure is raised after the
  // suspension.
  Task<void> _initialize_storages_and_pipeline() override {
    fake_->log->add("hook");
    co_await tavlo_core::sleep_for(std::chrono::milliseconds(5));
    if (hook_failure) std::rethrow_exception(std::exchange(hook_failure, nullptr));
  }

 private:
  std::shared_ptr<FakeLightRAG> fake_;
};

// A subclass that does not fill the hook.
class NoHookStore final : public gds::BaseLightRAGDataStore {
 public:
  // No `_initialize_storages_and_pipeline` override is given, so initialisation reaches the base
  // hook, which the first test expects to throw `DatastoreNotImplementedError`.
  explicit NoHookStore(std::shared_ptr<FakeLightRAG> fake) : BaseLightRAGDataStore(std::move(fake)) {}
};

// Returns a copy of the events, so later calls on the fake do not change a value already compared.
std::vector<std::string> events(const std::shared_ptr<FakeLightRAG>& fake) { return fake->log->events(); }

TEST(BaseLightRAGDataStore, InitialisesOnceOnlyForTheOperationsThatNeedIt) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto fake = std::make_shared<FakeLightRAG>(gds::utils::LightRAGEMInvokerAdapter::create(invoker));
  auto store = std::make_shared<TestStore>(fake);
  EXPECT_FALSE(store->is_initialized());
  EXPECT_TRUE(events(fake).empty());

  // query and delete_ call the framework directly.
  EXPECT_EQ(tavlo_core::syncify(store->query("q", json::object{{"param", {{"mode", "naive"}}}})),
            (std::vector<json::object>{{{"response", "the answer"}}}));
  // No options are given, so the framework receives an empty object, logged as `{}`.
  tavlo_core::syncify(store->delete_("c9"));
  EXPECT_EQ(events(fake), (std::vector<std::string>{R"(aquery:q{"param":{"mode":"naive"}})", "adelete_by_doc_id:c9{}"}));
  EXPECT_FALSE(store->is_initialized());
  // `query` and `delete_` reach the framework without initialising, so the embedder has not been
  // probed yet.
  EXPECT_TRUE(invoker->calls().empty());

  // A failed initialisation leaves the flag false; the next one starts again: a failed
  // probe stops before the hook, a failed hook is run again.
  fake->log->clear();
  // The first embedding call fails with `TimeoutError`. The store reports this as
  // `DatastoreRuntimeError` and never reaches the hook, so the framework log stays empty.
  invoker->failures.push_back(std::make_exception_ptr(tavlo_core::TimeoutError("slow")));
  EXPECT_THROW(tavlo_core::syncify(store->ensure_initialized()), tavlo_datastore::DatastoreRuntimeError);
  EXPECT_TRUE(events(fake).empty());
  // A hook error passes through unchanged as `ConnectionError`, not wrapped. Because
  // `hook_failure` is one-shot, the next attempt succeeds.
  store->hook_failure = std::make_exception_ptr(tavlo_core::ConnectionError("no server"));
  EXPECT_THROW(tavlo_core::syncify(store->ensure_initialized()), tavlo_core::ConnectionError);
  EXPECT_FALSE(store->is_initialized());
  EXPECT_EQ(events(fake), (std::vector<std::string>{"hook"}));

  // Overlapping first calls initialise once (serialised per store), later calls not at all.
  fake->log->clear();
  boost::asio::io_context ctx;
  // The three initialisations are spawned on one `io_context` and interleave at the hook's sleep.
  // Each completion handler checks that no exception escaped.
  for (int i = 0; i < 3; ++i) boost::asio::co_spawn(ctx, store->ensure_initialized(), [](std::exception_ptr e) {
    EXPECT_FALSE(e);
  });
  ctx.run();
  tavlo_core::syncify(store->ensure_initialized());
  EXPECT_TRUE(store->is_initialized());
  // A single "hook" covers all three overlapping calls and the later one.
  EXPECT_EQ(events(fake), (std::vector<std::string>{"hook"}));
  // The count of two expects the probe not to be repeated once it has succeeded, even though the
  // hook failed after that probe.
  EXPECT_EQ(invoker->calls().size(), 2u);  // the failed probe and the one that worked

  // An embedding function that is not the adapter: only the hook.
  auto plain = std::make_shared<FakeLightRAG>();
  auto other = std::make_shared<TestStore>(plain);
  tavlo_core::syncify(other->ensure_initialized());
  EXPECT_EQ(events(plain), (std::vector<std::string>{"hook"}));

  // A subclass without the hook cannot initialise.
  auto unhooked = std::make_shared<NoHookStore>(std::make_shared<FakeLightRAG>());
  try {
    // `insert` needs initialisation, so it reaches the missing hook before any framework call.
    std::vector<tavlo_core::Chunk> chunks{tavlo_core::Chunk{.id = "a", .content = "A"}};
    tavlo_core::syncify(unhooked->insert(chunks));
    ADD_FAILURE() << "no error";
  } catch (const tavlo_datastore::DatastoreNotImplementedError& e) {
    EXPECT_STREQ(e.what(), "This datastore operation is not implemented. Use a datastore that supports it.");
  }
  EXPECT_FALSE(unhooked->is_initialized());
}

TEST(BaseLightRAGDataStore, MapsInsertsAndQueries) {
  auto fake = std::make_shared<FakeLightRAG>();
  auto store = std::make_shared<TestStore>(fake);
  std::vector<std::string> chunk_ids{"C1", "C2"};
  // For file D the mapping upserts a `__FILE__` node. For each chunk it then upserts a `__CHUNK__`
  // node carrying `source_id` D, followed by an edge D>chunk. The "hook" event is logged before
  // all of these, so the mapping is what triggers initialisation.
  tavlo_core::syncify(store->map_file_id_to_chunk_ids_using_graph("D", chunk_ids));
  // An empty chunk list still upserts the file node E, with no chunk nodes or edges.
  tavlo_core::syncify(store->map_file_id_to_chunk_ids_using_graph("E", {}));
  std::vector<tavlo_core::Chunk> chunks{tavlo_core::Chunk{.id = "a", .content = "A text"},
                                        tavlo_core::Chunk{.id = "b", .content = "B text"}};
  // Chunk contents and ids go to the framework as two parallel arrays in a single `ainsert`, in
  // chunk order.
  tavlo_core::syncify(store->insert(chunks));
  EXPECT_EQ(events(fake), (std::vector<std::string>{
                              "hook",
                              R"(upsert_node:D{"entity_id":"D","entity_type":"__FILE__"})",
                              R"(upsert_node:C1{"entity_id":"C1","entity_type":"__CHUNK__","source_id":"D"})",
                              R"(upsert_edge:D>C1{"source_id":"D"})",
                              R"(upsert_node:C2{"entity_id":"C2","entity_type":"__CHUNK__","source_id":"D"})",
                              R"(upsert_edge:D>C2{"source_id":"D"})",
                              R"(upsert_node:E{"entity_id":"E","entity_type":"__FILE__"})",
                              R"(ainsert:["A text","B text"]["a","b"])",
                          }));
  fake->log->clear();
  // An empty chunk list is rejected with `ValueError` before any framework call.
  EXPECT_THROW(tavlo_core::syncify(store->insert({})), tavlo_core::ValueError);
  EXPECT_TRUE(events(fake).empty());

  // A list of maps comes back as it is; the unchanged answer through query_answer.
  fake->answer = tavlo_core::parse_json(R"([{"a":1},{"b":2}])");
  // An answer that is a list of objects is returned as it is, one element per result.
  EXPECT_EQ(tavlo_core::syncify(store->query("q")), (std::vector<json::object>{{{"a", 1}}, {{"b", 2}}}));
  fake->answer = tavlo_core::parse_json(R"(["x"])");
  EXPECT_EQ(tavlo_core::syncify(store->query_answer("q")), fake->answer);
  // Any other answer is wrapped as a single `{"response": answer}` object. A plain string answer
  // is treated the same way, as the first test shows.
  EXPECT_EQ(tavlo_core::syncify(store->query("q")), (std::vector<json::object>{{{"response", fake->answer}}}));
}

TEST(BaseLightRAGDataStore, Deletes) {
  struct Case {
    const char* name;
    json::value edges;
    std::vector<std::string> expected;
  };
  // The chunk id is always the second element of each edge pair, whichever end is D. In the
  // reversed case `[["C1","D"]]` the store deletes "D" as a chunk and removes node "D". A null
  // answer for an unknown node behaves like an empty edge list.
  std::vector<Case> cases{
      {"two chunks",
       tavlo_core::parse_json(R"([["D","C1"],["D","C2"]])"),
       {"get_node_edges:D", "adelete_by_doc_id:C1{}", "adelete_by_doc_id:C2{}", R"(remove_edges:[["D","C1"],["D","C2"]])",
        R"(remove_nodes:["C1","C2"])", "delete_node:D"}},
      {"reported reversed: the second element",
       tavlo_core::parse_json(R"([["C1","D"]])"),
       {"get_node_edges:D", "adelete_by_doc_id:D{}", R"(remove_edges:[["C1","D"]])", R"(remove_nodes:["D"])",
        "delete_node:D"}},
      {"no edges", json::array{}, {"get_node_edges:D", "remove_edges:[]", "remove_nodes:[]", "delete_node:D"}},
      {"unknown node", nullptr, {"get_node_edges:D", "remove_edges:[]", "remove_nodes:[]", "delete_node:D"}},
  };
  for (auto& c : cases) {
    auto fake = std::make_shared<FakeLightRAG>();
    auto store = std::make_shared<TestStore>(fake);
    tavlo_core::syncify(store->ensure_initialized());
    fake->log->clear();
    fake->edges = c.edges;
    // The options given here are not passed on: each chunk deletion is logged with `{}`.
    tavlo_core::syncify(store->delete_by_document_id("D", json::object{{"ignored", true}}));
    EXPECT_EQ(events(fake), c.expected) << c.name;
  }

  auto fake = std::make_shared<FakeLightRAG>();
  auto store = std::make_shared<TestStore>(fake);
  tavlo_core::syncify(store->ensure_initialized());
  // An edge that is not a pair fails before any deletion.
  fake->log->clear();
  // The second edge has one element. The store checks every edge before deleting anything, so only
  // the edge lookup is logged.
  fake->edges = tavlo_core::parse_json(R"([["D","C1"],["D"]])");
  EXPECT_THROW(tavlo_core::syncify(store->delete_by_document_id("D")), tavlo_core::ValueError);
  EXPECT_EQ(events(fake), (std::vector<std::string>{"get_node_edges:D"}));

  // A failed chunk deletion: DatastoreValueError naming the chunk, with the framework's
  // error as cause; delete_ lets the framework's error through; the graph stays.
  fake->log->clear();
  fake->edges = tavlo_core::parse_json(R"([["D","C1"],["D","C2"]])");
  // Only chunk C1 fails. C2 is still deleted, and only afterwards is the error raised. Edge and
  // node removal never run, so the graph is left as it was.
  fake->fail["delete:C1"] = std::make_exception_ptr(tavlo_core::RuntimeError("pool closed"));
  try {
    tavlo_core::syncify(store->delete_by_document_id("D"));
    ADD_FAILURE() << "no error";
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to delete chunk C1 in LightRAG. Check the datastore connection and configuration, then retry.");
    // `cause()` keeps the framework's original exception, so it can be rethrown with its own type.
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_core::RuntimeError);
  }
  EXPECT_EQ(events(fake), (std::vector<std::string>{"get_node_edges:D", "adelete_by_doc_id:C1{}", "adelete_by_doc_id:C2{}"}));
  // The failure for C1 is still scripted. `delete_` lets the framework's `RuntimeError` through
  // without wrapping it.
  EXPECT_THROW(tavlo_core::syncify(store->delete_("C1")), tavlo_core::RuntimeError);
  // delete_by_chunk_id passes its options on.
  fake->log->clear();
  // Unlike `delete_by_document_id`, this call forwards its options to the framework as given.
  tavlo_core::syncify(store->delete_by_chunk_id("C3", json::object{{"delete_llm_cache", true}}));
  EXPECT_EQ(events(fake), (std::vector<std::string>{R"(adelete_by_doc_id:C3{"delete_llm_cache":true})"}));
}

// ---- the PostgreSQL store and its environment guard ------------------------------------

// An environment map standing in for the process's, recording writes.
class FakeEnvironment final : public gds::EnvironmentVariables {
 public:
  // The map is public so tests can seed it and read it directly, outside the mutex. They only do
  // so while no window is running.
  std::map<std::string, std::string> vars;
  std::optional<std::string> get(const std::string& name) const override {
    // The mutex serialises `get`, `set` and `unset`. It is `mutable` so that the const `get` can
    // lock it.
    std::lock_guard lock(mu);
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu);
    vars[name] = value;
  }
  void unset(const std::string& name) override {
    std::lock_guard lock(mu);
    vars.erase(name);
  }
  mutable std::mutex mu;
};

// Installs a fake environment for one test.
struct EnvironmentFixture : ::testing::Test {
  // The current global environment is saved before the fake is installed. `TearDown` reinstates
  // it, so tests outside this fixture see the real process environment.
  void SetUp() override {
    saved = gds::process_environment();
    gds::set_process_environment(env);
  }
  void TearDown() override { gds::set_process_environment(saved); }
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<gds::EnvironmentVariables> saved;
};

// `rfind` starting at position 0 is a prefix test: "POSTGRES_PORT" is kept and "OTHER" is dropped.
std::map<std::string, std::string> postgres_vars(const FakeEnvironment& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env.vars) {
    if (k.rfind("POSTGRES_", 0) == 0) out[k] = v;
  }
  return out;
}

using PostgresConfigContext = EnvironmentFixture;

TEST_F(PostgresConfigContext, ExportsInsideAndRestoresAfter) {
  // The existing port 6543 must be replaced by 5432 inside the window and come back afterwards.
  // "OTHER" must not be touched at any point.
  env->vars = {{"POSTGRES_PORT", "6543"}, {"OTHER", "x"}};
  gds::PostgresDBConfig config;
  config.host = "db.local";
  config.database = "rag";
  // Fields left unset in `config` take defaults: user "postgres", port 5432 and workspace
  // "default". Host and database come from the config.
  const std::map<std::string, std::string> inside{
      {"POSTGRES_HOST", "db.local"}, {"POSTGRES_PORT", "5432"},     {"POSTGRES_USER", "postgres"},
      {"POSTGRES_PASSWORD", "plumtree"}, {"POSTGRES_DATABASE", "rag"}, {"POSTGRES_WORKSPACE", "default"}};
  std::map<std::string, std::string> seen;
  std::function<Task<void>()> block = [&]() -> Task<void> {
    seen = postgres_vars(*env);
    co_return;
  };
  tavlo_core::syncify(gds::postgres_config_context(config, block));
  EXPECT_EQ(seen, inside);
  const std::map<std::string, std::string> before{{"POSTGRES_PORT", "6543"}, {"OTHER", "x"}};
  // After the window the environment matches its earlier state exactly. Variables that were added
  // are removed, not left behind.
  EXPECT_EQ(env->vars, before);

  // The block's error passes unchanged, after the restoration; the blocking form too.
  std::function<Task<void>()> failing = [&]() -> Task<void> {
    seen = postgres_vars(*env);
    // The unreachable `co_return` makes the lambda a coroutine. The throw therefore happens when
    // the task runs inside the window, not when the task object is created.
    throw tavlo_core::KeyError("inside");
    co_return;
  };
  EXPECT_THROW(tavlo_core::syncify(gds::postgres_config_context(config, failing)), tavlo_core::KeyError);
  EXPECT_EQ(env->vars, before);
  // The blocking form takes a plain callable. It exports the same values and restores them the
  // same way when the callable throws.
  EXPECT_THROW(gds::postgres_config_context_blocking(config, [&] {
    seen = postgres_vars(*env);
    throw tavlo_core::ValueError("inside");
  }),
               tavlo_core::ValueError);
  EXPECT_EQ(seen, inside);
  EXPECT_EQ(env->vars, before);
}

// Two guarded windows at once: each sees its own settings for its whole window (without
// the process-wide lock the second would overwrite the first's while it awaits).
TEST_F(PostgresConfigContext, OverlappingWindowsAreSerialised) {
  gds::PostgresDBConfig a, b;
  a.database = "db_a";
  b.database = "db_b";
  std::vector<std::string> seen;
  auto window = [&](gds::PostgresDBConfig config) {
    // Each block captures its own database name by value. It reads the shared environment before
    // and after a 20 ms suspension, during which the other window would otherwise run.
    std::function<Task<void>()> block = [&, name = config.database]() -> Task<void> {
      seen.push_back(name + "@" + env->get("POSTGRES_DATABASE").value_or("-"));
      co_await tavlo_core::sleep_for(std::chrono::milliseconds(20));
      seen.push_back(name + "@" + env->get("POSTGRES_DATABASE").value_or("-"));
    };
    return gds::postgres_config_context(config, block);
  };
  boost::asio::io_context ctx;
  // Both windows run on one `io_context`. Window a is spawned first and holds the process-wide
  // lock, so b's export waits until a has restored.
  boost::asio::co_spawn(ctx, window(a), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  boost::asio::co_spawn(ctx, window(b), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  ctx.run();
  // Each window sees its own database at both reads, and b's reads come only after both of a's.
  EXPECT_EQ(seen, (std::vector<std::string>{"db_a@db_a", "db_a@db_a", "db_b@db_b", "db_b@db_b"}));
  // The fixture starts with an empty environment, so nothing with the prefix may remain.
  EXPECT_TRUE(postgres_vars(*env).empty());
}

// The real process environment: a variable that was not set is removed again.
TEST(PostgresConfigContextProcess, UnsetVariablesAreRemovedNotEmptied) {
  ::unsetenv("POSTGRES_WORKSPACE");
  ::setenv("POSTGRES_USER", "someone", 1);
  // A default config exports "default" as the workspace and overrides the user set just before the
  // call with "postgres".
  gds::postgres_config_context_blocking(gds::PostgresDBConfig{}, [] {
    EXPECT_STREQ(std::getenv("POSTGRES_WORKSPACE"), "default");
    EXPECT_STREQ(std::getenv("POSTGRES_USER"), "postgres");
  });
  // A null result shows the workspace variable was removed, not set to an empty string. The user
  // variable gets its earlier value back.
  EXPECT_EQ(std::getenv("POSTGRES_WORKSPACE"), nullptr);
  EXPECT_STREQ(std::getenv("POSTGRES_USER"), "someone");
  ::unsetenv("POSTGRES_USER");
}

using LightRAGPostgresDataStoreTest = EnvironmentFixture;

// The host, port and cache settings below are given along with an instance. The assertions expect
// that `create` uses the instance and the default Postgres config, ignores these settings, and
// builds no invoker adapters.
TEST_F(LightRAGPostgresDataStoreTest, WithAnInstanceUsesDefaultsAndInitialisesInsideTheGuard) {
  auto fake = std::make_shared<FakeLightRAG>();
  std::map<std::string, std::string> exported;
  fake->on_initialize_storages = [&] { exported = postgres_vars(*env); };
  gds::LightRAGPostgresDataStore::Args args;
  args.instance = fake;
  args.postgres_db_host = "elsewhere";
  args.postgres_db_port = 1;
  args.use_cache = true;
  auto store = gds::LightRAGPostgresDataStore::create(std::make_shared<tavlo_test::FakeLMInvoker>(),
                                                      std::make_shared<tavlo_test::FakeEMInvoker>(), args);
  EXPECT_EQ(store->postgres_config(), gds::PostgresDBConfig{});
  EXPECT_FALSE(store->lm_invoker_adapter());
  EXPECT_FALSE(store->em_invoker_adapter());
  // Creating the store exports nothing. The environment is only written inside an initialisation
  // window.
  EXPECT_TRUE(env->vars.empty());
  EXPECT_TRUE(events(fake).empty());

  // initialize_pipeline_status fails: the flag stays false, and the next initialisation
  // initialises the storages again.
  fake->fail["initialize_pipeline_status"] = std::make_exception_ptr(tavlo_core::ConnectionError("refused"));
  EXPECT_THROW(tavlo_core::syncify(store->ensure_initialized()), tavlo_core::ConnectionError);
  EXPECT_FALSE(store->is_initialized());
  EXPECT_TRUE(env->vars.empty());
  fake->fail.clear();
  tavlo_core::syncify(store->ensure_initialized());
  EXPECT_TRUE(store->is_initialized());
  // The retry runs both steps again, because `initialize_storages` is part of the attempt that
  // failed.
  EXPECT_EQ(events(fake), (std::vector<std::string>{"initialize_storages", "initialize_pipeline_status",
                                                    "initialize_storages", "initialize_pipeline_status"}));
  // `exported` holds the values from the last, successful attempt. With no host configured, the
  // store exports `local_host_name()`.
  EXPECT_EQ(exported.at("POSTGRES_HOST"), gds::local_host_name());
  EXPECT_EQ(exported.at("POSTGRES_PORT"), "5432");
  EXPECT_EQ(exported.at("POSTGRES_WORKSPACE"), "default");
  // Initialised: the hook does nothing.
  fake->log->clear();
  // Once the store is initialised, calling the hook directly makes no framework call.
  tavlo_core::syncify(store->_initialize_storages_and_pipeline());
  EXPECT_TRUE(events(fake).empty());
}

#if !TAVLO_WITH_PYTHON_FRAMEWORKS
// In a build without the Python frameworks, creating a store without an instance fails with
// `ImportError`.
TEST(LightRAGPostgresDataStoreOff, BuildingTheFrameworkNeedsTheComponent) {
  try {
    gds::LightRAGPostgresDataStore::create(std::make_shared<tavlo_test::FakeLMInvoker>(),
                                           std::make_shared<tavlo_test::FakeEMInvoker>());
    ADD_FAILURE() << "no error";
  } catch (const tavlo_core::ImportError& e) {
    EXPECT_STREQ(e.what(),
                 "Missing optional packages: lightrag-hku. Install them with the 'kg' extra (build with "
                 "TAVLO_WITH_PYTHON_FRAMEWORKS=ON).");
  }
}
#endif

}  // namespace
