// The Graphiti and LlamaIndex stores on the shared Neo4j server through the real
// frameworks in the embedded interpreter, with deterministic C++ fake invokers behind
// the adapters' Python proxies. Graphiti's fake model answers by response-model name;
// LlamaIndex's answers extraction prompts with one triple.
//
// Needs TAVLO_TEST_NEO4J_URL (scripts/servers/neo4j.sh) and
// TAVLO_TEST_PYTHON_FRAMEWORKS_VENV (scripts/setup-python-frameworks.sh). The server is
// shared: each test works under a tag of its own (Graphiti group id, id prefix) and
// deletes only nodes carrying it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "integration/neo4j/neo4j_support.hpp"
#include "python_frameworks/bridge_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/fake_lm_invoker.hpp"
#include "support/two_programs.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/graphiti_neo4j_graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_neo4j_graph_rag_data_store.hpp"
#include "tavlo_datastore/python_frameworks/graph_rag_binding_internal.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gds = tavlo_datastore::graph_data_store;
namespace tp = tavlo_test::python;
namespace internal = tavlo_datastore::python_frameworks::internal;
using tavlo_core::syncify;
using tavlo_inference::Message;

const char* neo4j_url() {
  const char* url = std::getenv("TAVLO_TEST_NEO4J_URL");
  return url && *url && tp::venv_variable() ? url : nullptr;
}

std::string tag() {
  std::random_device device;
  return "t" + std::to_string(std::uniform_int_distribution<std::uint64_t>(0, 1ull << 40)(device));
}

std::string all_text(const std::vector<Message>& messages) {
  std::string text;
  for (const auto& m : messages) {
    for (const auto& c : m.contents()) text += c + "\n";
  }
  return text;
}

// ---- Graphiti ---------------------------------------------------------------------------

// Structured answers by response model: the entities and the fact of the episode's text.
std::optional<json::value> graphiti_answer(const tavlo_inference::ResponseSchema& schema,
                                           const std::vector<Message>& messages) {
  std::string text = all_text(messages);
  bool alice = text.find("Alice works at Acme") != std::string::npos;
  std::string a = alice ? "Alice" : "Bob", b = alice ? "Acme" : "Paris";
  std::string relation = alice ? "WORKS_AT" : "LIVES_IN";
  std::string fact = alice ? "Alice works at Acme" : "Bob lives in Paris";
  if (schema.name == "ExtractedEntities") {
    return json::object{{"extracted_entities", json::array{json::object{{"name", a}, {"entity_type_id", 0}},
                                                           json::object{{"name", b}, {"entity_type_id", 0}}}}};
  }
  if (schema.name == "ExtractedEdges") {
    return json::object{{"edges", json::array{json::object{{"source_entity_name", a},
                                                           {"target_entity_name", b},
                                                           {"relation_type", relation},
                                                           {"fact", fact},
                                                           {"valid_at", nullptr},
                                                           {"invalid_at", nullptr}}}}};
  }
  if (schema.name == "EdgeTimestamps") return json::object{{"valid_at", nullptr}, {"invalid_at", nullptr}};
  if (schema.name == "NodeResolutions") return json::object{{"entity_resolutions", json::array()}};
  if (schema.name == "EdgeDuplicate") return json::object{{"duplicate_facts", json::array()}, {"contradicted_facts", json::array()}};
  return std::nullopt;  // the adapter answers an empty instance
}

void delete_group(const std::shared_ptr<gds::GraphitiNeo4jGraphRAGDataStore>& store, const std::string& group) {
  json::object parameters{{"group", group}};
  syncify(store->_execute_native_query("MATCH (n) WHERE n.group_id = $group DETACH DELETE n", parameters));
}

TEST(GraphitiNeo4j, InsertsSearchesAndDeletesEpisodesInItsGroup) {
  const char* url = neo4j_url();
  if (!url) GTEST_SKIP() << "TAVLO_TEST_NEO4J_URL or TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  // The Neo4j tests that count or clear the whole database wait while this one writes.
  neo4j_test::ServerLock lock(url);
  tp::start();
  auto lm = std::make_shared<tavlo_test::FakeLMInvoker>();
  lm->structured = graphiti_answer;
  auto em = std::make_shared<tavlo_test::FakeEMInvoker>();
  const std::string group = "tavlo_graphiti_" + tag();
  auto store = gds::GraphitiNeo4jGraphRAGDataStore::create(
      url, "neo4j", "unused", {.lm_invoker = lm, .em_invoker = em, .index_name = group});

  // The framework's own indexes (its search needs them), then the store's.
  auto m = tp::module("t_graphiti_setup", R"(
async def build(graphiti):
    await graphiti.build_indices_and_constraints()
)");
  {
    internal::Gil gil;
    tp::set_global(m, "g", internal::graphiti_object(*store->_graphiti()).get());
  }
  auto build = tp::module("t_graphiti_build", "import t_graphiti_setup\nasync def run():\n    await t_graphiti_setup.build(t_graphiti_setup.g)\n");
  syncify(tp::call(build, "run"));
  syncify(store->create_required_indexes());
  syncify(store->create_required_indexes());

  std::vector<tavlo_core::Chunk> chunks{
      {.id = "c1-" + group, .content = "Alice works at Acme.", .metadata = {{"document_id", "d1-" + group}}},
      {.id = "c2-" + group, .content = "Bob lives in Paris.", .metadata = {{"document_id", "d2-" + group}}},
  };
  auto inserted = syncify(store->insert(chunks));
  ASSERT_EQ(inserted.at("episode_uuids").as_array().size(), 2u);
  std::string first = std::string(inserted.at("episode_uuids").as_array()[0].as_string());
  EXPECT_EQ(syncify(store->_get_episode_uuid_by_chunk_id("c1-" + group)), first);
  EXPECT_EQ(syncify(store->_get_episode_uuids_by_document_id("d2-" + group)).size(), 1u);
  EXPECT_GT(lm->copies->load(), 0);  // configured copies answered the structured calls

  auto facts = syncify(store->query("Where does Alice work?"));
  bool found = false;
  for (const auto& row : facts) {
    const json::value* fact = row.if_contains("fact");
    found = found || (fact && fact->is_string() && fact->get_string() == "Alice works at Acme");
    EXPECT_EQ(row.at("group_id"), json::value(group));
  }
  EXPECT_TRUE(found) << json::serialize(json::value_from(facts));
  // Another group sees nothing of this one.
  EXPECT_TRUE(syncify(store->query("Where does Alice work?", {{"group_ids", json::array{group + "-other"}}})).empty());

  syncify(store->delete_by_chunk_id("c1-" + group));
  EXPECT_FALSE(syncify(store->_get_episode_uuid_by_chunk_id("c1-" + group)));
  syncify(store->delete_by_document_id("d2-" + group));
  EXPECT_TRUE(syncify(store->_get_episode_uuids_by_document_id("d2-" + group)).empty());
  syncify(store->delete_by_chunk_id("c1-" + group));  // nothing left: quiet
  delete_group(store, group);
}

// Two programs, each with a store of its own, make the store's lookup indexes at the
// same moment, round after round (the test drops the indexes before each): the server
// refuses one program's statement as the other's index is made, and the store runs it
// again, so neither fails and both indexes stand.
TEST(GraphitiNeo4j, TwoProgramsMakingTheIndexesAtOnceBothSucceed) {
  const char* url = neo4j_url();
  if (!url) GTEST_SKIP() << "TAVLO_TEST_NEO4J_URL or TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  constexpr int ROUNDS = 4;
  if (tavlo_test::program_role()) {
    tp::start();
    auto store = gds::GraphitiNeo4jGraphRAGDataStore::create(
        url, "neo4j", "unused",
        {.lm_invoker = std::make_shared<tavlo_test::FakeLMInvoker>(),
         .em_invoker = std::make_shared<tavlo_test::FakeEMInvoker>(), .index_name = "tavlo_graphiti_" + tag()});
    for (int round = 0; round < ROUNDS; ++round) {
      tavlo_test::wait_for_start();
      syncify(store->create_required_indexes());
    }
    return;
  }
  neo4j_test::ServerLock lock(url);
  auto neo4j = neo4j_test::make_store(url);
  const auto drop = [&] {
    for (const char* name : {"episodic_chunk_id", "episodic_doc_id"}) {
      (void)syncify(neo4j->graph()->query(std::string("DROP INDEX ") + name + " IF EXISTS"));
    }
  };
  tavlo_test::TestProgram a("a");
  tavlo_test::TestProgram b("b");
  for (int round = 0; round < ROUNDS; ++round) {
    ASSERT_TRUE(a.wait_until_ready()) << a.finish().output;
    ASSERT_TRUE(b.wait_until_ready()) << b.finish().output;
    drop();
    a.release();
    b.release();
  }
  EXPECT_TRUE(a.finish().passed());
  EXPECT_TRUE(b.finish().passed());
  const auto made = syncify(neo4j->graph()->query(
      "SHOW INDEXES YIELD name WHERE name IN ['episodic_chunk_id', 'episodic_doc_id'] RETURN count(name) AS c"));
  ASSERT_EQ(made.size(), 1U);
  EXPECT_EQ(made[0].at("c"), 2);
  syncify(neo4j->close());
}

// ---- LlamaIndex -------------------------------------------------------------------------

const char* kIndexer = R"(
import asyncio
from llama_index.core import Document, PropertyGraphIndex
from llama_index.core.indices.property_graph import SimpleLLMPathExtractor

def build_sync(store, llm, embed, docs):
    documents = [Document(text=text, id_=doc, metadata={"document_id": doc}) for doc, text in docs]
    PropertyGraphIndex.from_documents(documents, property_graph_store=store, llm=llm, embed_model=embed,
                                      kg_extractors=[SimpleLLMPathExtractor(llm=llm)], show_progress=False)

async def build(docs):
    await asyncio.to_thread(build_sync, STORE, LLM, EMBED, docs)

async def probe():
    from llama_index.core.base.llms.types import ChatMessage
    out = {"lm_class": LLM.class_name(), "em_class": EMBED.class_name(),
           "lm_dump_has_invoker": "lm_invoker" in LLM.model_dump(),
           "em_dump_has_invoker": "em_invoker" in EMBED.model_dump(),
           "model": LLM.metadata.model_name, "batch": EMBED.embed_batch_size}
    def sync_calls():
        return LLM.chat([ChatMessage(role="developer", content="hello")]).message.content, EMBED.get_text_embedding("ab")
    out["chat"], out["vector"] = await asyncio.to_thread(sync_calls)
    out["achat"] = (await LLM.achat([ChatMessage(role="user", content="hi")])).message.content
    try:
        LLM.complete("x")
    except NotImplementedError as e:
        out["complete"] = str(e)
    return out
)";

std::string llama_answer(const std::vector<Message>& messages, const std::string& t) {
  std::string text = all_text(messages);
  if (text.find("Alice works at Acme") != std::string::npos) return "(" + t + "Alice, WORKS_AT, " + t + "Acme)";
  if (text.find("Bob lives in Paris") != std::string::npos) return "(" + t + "Bob, LIVES_IN, " + t + "Paris)";
  if (text.find("hello") != std::string::npos) return "hello back";
  return "";  // no triple
}

std::vector<std::string> column(const std::vector<json::object>& rows, const char* name) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.emplace_back(row.at(name).as_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LlamaIndexNeo4j, CascadesRemoveOneChunkAndOneDocumentAndKeepTheOthers) {
  const char* url = neo4j_url();
  if (!url) GTEST_SKIP() << "TAVLO_TEST_NEO4J_URL or TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  // The Neo4j tests that count or clear the whole database wait while this one writes.
  neo4j_test::ServerLock lock(url);
  tp::start();
  // The extractor capitalises entity names: "T1_Alice" becomes "T1_alice".
  const std::string t = "T" + tag().substr(1) + "_";
  auto lm = std::make_shared<tavlo_test::FakeLMInvoker>([t](const std::vector<Message>& m) { return llama_answer(m, t); });
  lm->name = "fake-lm";
  auto em = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto store = gds::LlamaIndexNeo4jGraphRAGDataStore::create(url, "neo4j", "unused", {.lm_invoker = lm, .em_invoker = em});
  EXPECT_GE(store->neo4j_version_tuple(), (std::vector<std::int64_t>{5, 0}));

  auto m = tp::module("t_llama_index", kIndexer);
  {
    internal::Gil gil;
    tp::set_global(m, "STORE", internal::llama_index_store_object(*store->framework_store()).get());
    tp::set_global(m, "LLM", internal::llama_index_llm_proxy(store->llm()).get());
    tp::set_global(m, "EMBED", internal::llama_index_embedding_proxy(store->embed_model()).get());
  }

  // The proxies as the framework sees them.
  json::value probe = syncify(tp::call(m, "probe"));
  EXPECT_EQ(probe.at("lm_class"), "LlamaIndexLMInvokerAdapter");
  EXPECT_EQ(probe.at("em_class"), "LlamaIndexEMInvokerAdapter");
  EXPECT_EQ(probe.at("lm_dump_has_invoker"), false);
  EXPECT_EQ(probe.at("em_dump_has_invoker"), false);
  EXPECT_EQ(probe.at("model"), "fake-lm");
  EXPECT_EQ(probe.at("batch"), 10);
  EXPECT_EQ(probe.at("chat"), "hello back");
  EXPECT_EQ(probe.at("vector"), json::value_from(tavlo_test::FakeEMInvoker::embed("ab")));
  EXPECT_EQ(probe.at("complete"), "Completion is not supported. Use a datastore or option that supports it.");

  const std::string a = t + "docA", b = t + "docB", c = t + "docC";
  json::array docs{json::array{a, "Alice works at Acme."}, json::array{b, "Bob lives in Paris."},
                   json::array{c, "Nothing to extract here."}};
  syncify(tp::call(m, "build", json::array{docs}));

  json::object documents{{"param_map", {{"docs", json::array{a, b, c}}}}};
  auto chunk_rows = [&] {
    return syncify(store->query("MATCH (n:Chunk) WHERE n.document_id IN $docs RETURN n.id AS id, n.document_id AS doc",
                                documents));
  };
  auto entity_names = [&] {
    json::object parameters{{"param_map", {{"prefix", t}}}};
    return column(syncify(store->query("MATCH (n) WHERE n.id STARTS WITH $prefix RETURN n.id AS id", parameters)), "id");
  };
  auto chunks = chunk_rows();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(entity_names(), (std::vector<std::string>{t + "acme", t + "alice", t + "bob", t + "paris"}));
  std::string chunk_a;
  for (const auto& row : chunks) {
    if (row.at("doc") == json::value(a)) chunk_a = std::string(row.at("id").as_string());
  }

  // One chunk: its entities go; the chunk that yielded no triples stays.
  syncify(store->delete_by_chunk_id(chunk_a));
  EXPECT_EQ(column(chunk_rows(), "doc"), (std::vector<std::string>{b, c}));
  EXPECT_EQ(entity_names(), (std::vector<std::string>{t + "bob", t + "paris"}));

  // One document: the other document's nodes and chunk remain.
  syncify(store->delete_by_document_id(b));
  EXPECT_EQ(column(chunk_rows(), "doc"), (std::vector<std::string>{c}));
  EXPECT_TRUE(entity_names().empty());

  // A document whose chunk yielded no triples is found by its chunk node.
  syncify(store->delete_by_document_id(c));
  EXPECT_TRUE(chunk_rows().empty());

  json::object cleanup{{"param_map", {{"docs", json::array{a, b, c}}, {"prefix", t}}}};
  syncify(store->query("MATCH (n) WHERE n.document_id IN $docs OR n.id STARTS WITH $prefix DETACH DELETE n", cleanup));
}

// ---- one store's long statement beside another store's call ---------------------------

using Rows = std::vector<json::object>;

// A store call running on an I/O thread of its own, so that the test can wait for its
// end as an event and cancel its caller.
class Background {
 public:
  explicit Background(tavlo_core::Task<Rows> task)
      : work_(asio::make_work_guard(ctx_)), done_(promise_.get_future().share()) {
    asio::co_spawn(ctx_, std::move(task),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr error, Rows rows) {
                     rows_ = std::move(rows);
                     promise_.set_value(error);
                     work_.reset();
                   }));
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~Background() { thread_.join(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Generous: only a call that never ends (or is held up) runs out of it.
  bool finishes() { return done_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  bool finished() { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::exception_ptr error() { return done_.get(); }
  const Rows& rows() {
    done_.wait();
    return rows_;
  }
  void cancel() {
    asio::post(ctx_, [this] { signal_.emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::cancellation_signal signal_;
  std::promise<std::exception_ptr> promise_;
  std::shared_future<std::exception_ptr> done_;
  Rows rows_;
  std::thread thread_;
};

// A node write-locked by an open transaction of a client of the test's own: a statement
// that writes the node waits on the server until release() (or the holder's end).
class LockedNode {
 public:
  LockedNode(const std::string& url, const std::string& tag) : module_(tp::module("t_neo4j_lock", R"PY(
import neo4j
held = {}
def hold(url, tag):
    driver = neo4j.GraphDatabase.driver(url, auth=("neo4j", "unused"))
    driver.execute_query("MERGE (n:TavloLock {tag: $tag})", tag=tag)
    session = driver.session()
    tx = session.begin_transaction()
    tx.run("MATCH (n:TavloLock {tag: $tag}) SET n.holder = 1", tag=tag).consume()
    held[tag] = (driver, session, tx)
def release(tag):
    driver, session, tx = held[tag]
    if tx is not None:
        tx.rollback()
        session.close()
        held[tag] = (driver, None, None)
def drop(tag):
    release(tag)
    driver = held.pop(tag)[0]
    driver.execute_query("MATCH (n:TavloLock {tag: $tag}) DELETE n", tag=tag)
    driver.close()
)PY")),
        tag_(tag) {
    call("hold", url);
  }
  ~LockedNode() {
    try {
      call("drop");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  LockedNode(const LockedNode&) = delete;
  LockedNode& operator=(const LockedNode&) = delete;
  void release() { call("release"); }

 private:
  void call(const char* function, const std::string& url = "") {
    internal::Gil gil;
    if (url.empty()) {
      module_.get().attr(function)(tag_);
    } else {
      module_.get().attr(function)(url, tag_);
    }
  }
  internal::PyRef module_;
  std::string tag_;
};

struct LongStatementStores {
  std::shared_ptr<gds::LlamaIndexNeo4jGraphRAGDataStore> llama_index;
  std::shared_ptr<gds::GraphitiNeo4jGraphRAGDataStore> graphiti;
};

LongStatementStores long_statement_stores(const char* url) {
  tp::start();
  auto lm = std::make_shared<tavlo_test::FakeLMInvoker>();
  auto em = std::make_shared<tavlo_test::FakeEMInvoker>();
  LongStatementStores stores;
  stores.llama_index =
      gds::LlamaIndexNeo4jGraphRAGDataStore::create(url, "neo4j", "unused", {.lm_invoker = lm, .em_invoker = em});
  stores.graphiti = gds::GraphitiNeo4jGraphRAGDataStore::create(
      url, "neo4j", "unused", {.lm_invoker = lm, .em_invoker = em, .index_name = "tavlo_graphiti_" + tag()});
  return stores;
}

// The LlamaIndex statement that writes the locked node: it runs until the lock goes.
tavlo_core::Task<Rows> write_locked(std::shared_ptr<gds::LlamaIndexNeo4jGraphRAGDataStore> store, std::string t) {
  json::object options{{"param_map", {{"tag", t}}}};
  co_return co_await store->query("MATCH (n:TavloLock {tag: $tag}) SET n.waiter = 1 RETURN n.tag AS tag", options);
}

TEST(GraphRAGStoresSideBySide, AGraphitiCallAnswersWhileALlamaIndexStatementRuns) {
  const char* url = neo4j_url();
  if (!url) GTEST_SKIP() << "TAVLO_TEST_NEO4J_URL or TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  neo4j_test::ServerLock server_lock(url);
  auto stores = long_statement_stores(url);
  const std::string t = tag();
  std::optional<Background> long_query, graphiti_query;  // outlive the lock (destroyed after it)
  LockedNode locked(url, t);

  long_query.emplace(write_locked(stores.llama_index, t));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  json::object parameters{{"tag", t}};
  graphiti_query.emplace(stores.graphiti->_execute_native_query("MATCH (n:TavloLock {tag: $tag}) RETURN n.tag AS tag",
                                                                parameters));
  // The Graphiti call ends while the LlamaIndex statement still waits for the lock.
  EXPECT_TRUE(graphiti_query->finishes()) << "the Graphiti call waited for the LlamaIndex statement";
  bool long_query_running = !long_query->finished();
  locked.release();
  EXPECT_TRUE(long_query_running) << "the LlamaIndex statement ended while its node was locked";
  ASSERT_TRUE(graphiti_query->finished());
  EXPECT_FALSE(graphiti_query->error());
  ASSERT_EQ(graphiti_query->rows().size(), 1u);
  EXPECT_EQ(graphiti_query->rows()[0].at("tag"), json::value(t));

  // Once the lock goes, the statement finishes with its own rows.
  ASSERT_TRUE(long_query->finishes());
  EXPECT_FALSE(long_query->error());
  ASSERT_EQ(long_query->rows().size(), 1u);
  EXPECT_EQ(long_query->rows()[0].at("tag"), json::value(t));
}

TEST(GraphRAGStoresSideBySide, CancellingTheCallerOfALongLlamaIndexStatementAnswersAtOnce) {
  const char* url = neo4j_url();
  if (!url) GTEST_SKIP() << "TAVLO_TEST_NEO4J_URL or TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  neo4j_test::ServerLock server_lock(url);
  auto stores = long_statement_stores(url);
  const std::string t = tag();
  std::optional<Background> long_query;
  LockedNode locked(url, t);

  long_query.emplace(write_locked(stores.llama_index, t));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long_query->cancel();
  // The caller has its answer while the statement still waits for the lock.
  EXPECT_TRUE(long_query->finishes()) << "the cancelled caller waited for the statement";
  locked.release();
  ASSERT_TRUE(long_query->finishes());
  EXPECT_TRUE(tavlo_core::is_cancellation(long_query->error()));

  // The bridge serves the next call (the statement meanwhile ends on its thread).
  json::object options{{"param_map", {{"tag", t}}}};
  auto rows = syncify(stores.llama_index->query("MATCH (n:TavloLock {tag: $tag}) RETURN n.tag AS tag", options));
  ASSERT_EQ(rows.size(), 1u);
}

}  // namespace
