// The LightRAG store on a real PostgreSQL server (with AGE and pgvector) through the real
// framework in the embedded interpreter. The models are deterministic C++ fakes passed
// through the adapters: the language model answers LightRAG's extraction prompts in its
// entity/relation format, its keyword prompts in JSON, and every other prompt with a text
// that tells whether the retrieved context reached it.
//
// Needs TAVLO_TEST_POSTGRES_URL (scripts/servers/postgres.sh) and
// TAVLO_TEST_PYTHON_FRAMEWORKS_VENV (scripts/setup-python-frameworks.sh). Each test
// works in a database of its own.

#include <gtest/gtest.h>

#include <filesystem>

#include "python_frameworks/bridge_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/fake_lm_invoker.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/light_rag_postgres_data_store.hpp"

namespace {

namespace json = boost::json;
namespace gds = tavlo_datastore::graph_data_store;
namespace tp = tavlo_test::python;
using tavlo_inference::Message;

struct Server {
  std::string host, user, password;
  std::int64_t port{0};
};

// postgresql://user:password@host:port/database
std::optional<Server> server() {
  const char* url = std::getenv("TAVLO_TEST_POSTGRES_URL");
  if (!url || !*url || !tp::venv_variable()) return std::nullopt;
  std::string u(url);
  auto rest = u.substr(u.find("://") + 3);
  auto at = rest.rfind('@');
  auto credentials = rest.substr(0, at);
  auto address = rest.substr(at + 1, rest.find('/', at) - at - 1);
  Server s;
  s.user = credentials.substr(0, credentials.find(':'));
  s.password = credentials.substr(credentials.find(':') + 1);
  s.host = address.substr(0, address.find(':'));
  s.port = std::stoll(address.substr(address.find(':') + 1));
  return s;
}

// Drops and makes the database `name` (through asyncpg in the embedded interpreter).
void fresh_database(const Server& s, const std::string& name) {
  auto m = tp::module("t_pg_admin", R"(
import asyncpg
async def fresh(host, port, user, password, name):
    conn = await asyncpg.connect(host=host, port=port, user=user, password=password, database='postgres')
    try:
        await conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        await conn.execute(f'CREATE DATABASE "{name}"')
    finally:
        await conn.close()
)");
  json::array args{s.host, s.port, s.user, s.password, name};
  tavlo_core::syncify(tp::call(m, "fresh", args));
}

// The names of the vector tables in the database `name`, sorted.
json::value vector_tables(const Server& s, const std::string& name) {
  auto m = tp::module("t_pg_tables", R"(
import asyncpg
async def tables(host, port, user, password, name):
    conn = await asyncpg.connect(host=host, port=port, user=user, password=password, database=name)
    try:
        rows = await conn.fetch("SELECT tablename FROM pg_tables WHERE tablename LIKE 'lightrag_vdb_%' ORDER BY 1")
        return [r[0] for r in rows]
    finally:
        await conn.close()
)");
  json::array args{s.host, s.port, s.user, s.password, name};
  return tavlo_core::syncify(tp::call(m, "tables", args));
}

std::string all_text(const std::vector<Message>& messages) {
  std::string text;
  for (const auto& m : messages) {
    for (const auto& c : m.contents()) text += c + "\n";
  }
  return text;
}

// LightRAG's prompts, answered deterministically.
std::string answer(const std::vector<Message>& messages) {
  std::string text = all_text(messages);
  if (text.find("high_level_keywords") != std::string::npos) {
    return R"({"high_level_keywords": ["meeting"], "low_level_keywords": ["Alpha", "Beta"]})";
  }
  if (text.find("<|COMPLETE|>") != std::string::npos) {  // entity and relation extraction
    if (text.find("Alpha meets Beta") != std::string::npos) {
      return "entity<|#|>Alpha<|#|>person<|#|>Alpha is someone who meets Beta in the garden.\n"
             "entity<|#|>Beta<|#|>person<|#|>Beta is someone Alpha meets.\n"
             "relation<|#|>Alpha<|#|>Beta<|#|>meeting<|#|>Alpha meets Beta in the garden.\n"
             "<|COMPLETE|>";
    }
    return "entity<|#|>Gamma<|#|>person<|#|>Gamma walks alone by the river.\n<|COMPLETE|>";
  }
  // An answer: which retrieved facts reached the model.
  std::string out = "answer:";
  for (const char* fact : {"garden", "river", "Alpha"}) {
    if (text.find(fact) != std::string::npos) out += std::string(" ") + fact;
  }
  return out;
}

std::string response(const std::vector<json::object>& rows) {
  if (rows.size() != 1 || !rows[0].contains("response") || !rows[0].at("response").is_string()) {
    return "unexpected: " + json::serialize(json::value_from(rows));
  }
  return std::string(rows[0].at("response").as_string());
}

TEST(LightRAGPostgres, IndexesQueriesAndDeletesThroughTheFramework) {
  auto s = server();
  if (!s) GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL or TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  tp::start();
  fresh_database(*s, "tavlo_lightrag_e2e");

  auto lm = std::make_shared<tavlo_test::FakeLMInvoker>(answer);
  auto em = std::make_shared<tavlo_test::FakeEMInvoker>();
  em->name = "Fake-Embedder";  // names the framework's vector tables, with the learned dimension
  gds::LightRAGPostgresDataStore::Args args;
  args.postgres_db_host = s->host;
  args.postgres_db_port = s->port;
  args.postgres_db_user = s->user;
  args.postgres_db_password = s->password;
  args.postgres_db_name = "tavlo_lightrag_e2e";
  args.postgres_db_workspace = "tavlo_e2e";
  args.kwargs = json::object{{"entity_extract_max_gleaning", 0}};
  auto store = gds::LightRAGPostgresDataStore::create(lm, em, args);
  ASSERT_TRUE(store->em_invoker_adapter());

  std::vector<tavlo_core::Chunk> chunks{tavlo_core::Chunk{.id = "c1", .content = "Alpha meets Beta in the garden."},
                                        tavlo_core::Chunk{.id = "c2", .content = "Gamma walks alone by the river."}};
  tavlo_core::syncify(store->insert(chunks));
  EXPECT_TRUE(store->is_initialized());
  EXPECT_EQ(store->em_invoker_adapter()->embedding_dim(), 3);  // probed through the adapter
  EXPECT_EQ(store->em_invoker_adapter()->model_name(), std::optional<std::string>("Fake-Embedder"));
  EXPECT_EQ(vector_tables(*s, "tavlo_lightrag_e2e"),
            tavlo_core::parse_json(R"(["lightrag_vdb_chunks_fake_embedder_3d", "lightrag_vdb_entity_fake_embedder_3d",
                                       "lightrag_vdb_relation_fake_embedder_3d"])"));
  std::vector<std::string> chunk_ids{"c1", "c2"};
  tavlo_core::syncify(store->map_file_id_to_chunk_ids_using_graph("doc1", chunk_ids));
  auto graph = store->instance()->chunk_entity_relation_graph();
  EXPECT_EQ(tavlo_core::syncify(graph->get_node_edges("doc1")), tavlo_core::parse_json(R"([["doc1","c1"],["doc1","c2"]])"));

  struct Case {
    const char* mode;
    const char* must_contain;
  };
  for (auto c : std::vector<Case>{{"naive", "garden"}, {"local", "Alpha"}, {"hybrid", "Alpha"}}) {
    json::object options{{"param", json::object{{"mode", c.mode}, {"enable_rerank", false}}}};
    std::string text = response(tavlo_core::syncify(store->query("Where does Alpha meet Beta?", options)));
    EXPECT_EQ(text.rfind("answer:", 0), 0u) << c.mode << ": " << text;
    EXPECT_NE(text.find(c.must_contain), std::string::npos) << c.mode << ": " << text;
  }

  // A deletion the framework refuses (its document pipeline busy with other work) fails
  // and deletes nothing.
  auto pipeline = tp::module("t_lightrag_pipeline", R"(
from lightrag.kg.shared_storage import get_namespace_data, get_namespace_lock
async def set_busy(value):
    status = await get_namespace_data("pipeline_status", workspace="")
    async with get_namespace_lock("pipeline_status", workspace=""):
        status["busy"] = value
)");
  tavlo_core::syncify(tp::call(pipeline, "set_busy", json::array{true}));
  EXPECT_THROW(tavlo_core::syncify(store->delete_by_chunk_id("c2")), tavlo_datastore::DatastoreValueError);
  tavlo_core::syncify(tp::call(pipeline, "set_busy", json::array{false}));
  json::object naive_before{{"param", json::object{{"mode", "naive"}, {"enable_rerank", false}}}};
  std::string kept = response(tavlo_core::syncify(store->query("Who walks by the river?", naive_before)));
  EXPECT_NE(kept.find("river"), std::string::npos) << kept;

  // By chunk, then by document (its chunk nodes and edges go, and its node).
  tavlo_core::syncify(store->delete_by_chunk_id("c2"));
  tavlo_core::syncify(store->delete_by_document_id("doc1"));
  EXPECT_TRUE(tavlo_core::syncify(graph->get_node_edges("doc1")).is_null());
  json::object naive{{"param", json::object{{"mode", "naive"}, {"enable_rerank", false}}}};
  std::string after = response(tavlo_core::syncify(store->query("Where does Alpha meet Beta?", naive)));
  EXPECT_EQ(after.find("garden"), std::string::npos) << after;
  EXPECT_EQ(after.find("river"), std::string::npos) << after;
}

// Rows of LightRAG's tables in the database `name`: for each table, its row count, or
// -1 when the database has no such table; with documents, "processed" counts those
// fully indexed.
json::value table_rows(const Server& s, const std::string& name) {
  auto m = tp::module("t_pg_rows", R"(
import asyncpg
TABLES = ("lightrag_doc_status", "lightrag_doc_full", "lightrag_doc_chunks")
async def rows(host, port, user, password, name, workspace):
    conn = await asyncpg.connect(host=host, port=port, user=user, password=password, database=name)
    try:
        out = {}
        for table in TABLES:
            exists = await conn.fetchval("SELECT to_regclass($1) IS NOT NULL", table)
            out[table] = await conn.fetchval(f"SELECT count(*) FROM {table} WHERE workspace = $1", workspace) if exists else -1
        if out["lightrag_doc_status"] > 0:
            out["processed"] = await conn.fetchval(
                "SELECT count(*) FROM lightrag_doc_status WHERE workspace = $1 AND status = 'processed'", workspace)
        return out
    finally:
        await conn.close()
)");
  json::array args{s.host, s.port, s.user, s.password, name, "tavlo_two"};
  return tavlo_core::syncify(tp::call(m, "rows", args));
}

// A store on the database `name` of the server, in the workspace "tavlo_two".
std::shared_ptr<gds::LightRAGPostgresDataStore> two_store(const Server& s, const std::string& name) {
  gds::LightRAGPostgresDataStore::Args args;
  args.postgres_db_host = s.host;
  args.postgres_db_port = s.port;
  args.postgres_db_user = s.user;
  args.postgres_db_password = s.password;
  args.postgres_db_name = name;
  args.postgres_db_workspace = "tavlo_two";
  args.kwargs = json::object{{"entity_extract_max_gleaning", 0}};
  return gds::LightRAGPostgresDataStore::create(std::make_shared<tavlo_test::FakeLMInvoker>(answer),
                                                std::make_shared<tavlo_test::FakeEMInvoker>(), args);
}

// Two stores on two databases of one server (the same workspace in each), initialised
// in the other order than they were built: each reads and writes only its own database.
// The same document goes into both (neither takes it for a duplicate of the other's),
// and a deletion in one leaves the other's copy.
TEST(LightRAGPostgres, TwoStoresOnTwoDatabasesKeepToTheirOwn) {
  auto s = server();
  if (!s) GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL or TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  tp::start();
  const std::string db_a = "tavlo_lightrag_two_a", db_b = "tavlo_lightrag_two_b";
  fresh_database(*s, db_a);
  fresh_database(*s, db_b);

  auto a = two_store(*s, db_a);
  auto b = two_store(*s, db_b);
  const json::value none = tavlo_core::parse_json(
      R"({"lightrag_doc_status": -1, "lightrag_doc_full": -1, "lightrag_doc_chunks": -1})");
  const json::value one = tavlo_core::parse_json(
      R"({"lightrag_doc_status": 1, "lightrag_doc_full": 1, "lightrag_doc_chunks": 1, "processed": 1})");

  std::vector<tavlo_core::Chunk> gamma{tavlo_core::Chunk{.id = "c1", .content = "Gamma walks alone by the river."}};
  tavlo_core::syncify(b->insert(gamma));  // b initialises first
  EXPECT_EQ(table_rows(*s, db_b), one);
  EXPECT_EQ(table_rows(*s, db_a), none);
  tavlo_core::syncify(a->insert(gamma));
  EXPECT_EQ(table_rows(*s, db_a), one);
  EXPECT_EQ(table_rows(*s, db_b), one);

  // Each store's graph is in its own database: the document's node is in a's graph only.
  std::vector<std::string> chunk_ids{"c1"};
  tavlo_core::syncify(a->map_file_id_to_chunk_ids_using_graph("doc1", chunk_ids));
  EXPECT_EQ(tavlo_core::syncify(a->instance()->chunk_entity_relation_graph()->get_node_edges("doc1")),
            tavlo_core::parse_json(R"([["doc1","c1"]])"));
  EXPECT_TRUE(tavlo_core::syncify(b->instance()->chunk_entity_relation_graph()->get_node_edges("doc1")).is_null());

  tavlo_core::syncify(a->delete_by_chunk_id("c1"));
  json::value a_rows = table_rows(*s, db_a);
  EXPECT_EQ(a_rows.at("lightrag_doc_status"), 0) << a_rows;
  EXPECT_EQ(table_rows(*s, db_b), one);
  json::object naive{{"param", json::object{{"mode", "naive"}, {"enable_rerank", false}}}};
  std::string from_b = response(tavlo_core::syncify(b->query("Who walks by the river?", naive)));
  EXPECT_NE(from_b.find("river"), std::string::npos) << from_b;
}

// Inserts into two stores at once: each store's document is indexed in its own database
// before its insert returns (the framework's one pipeline per process would otherwise
// leave the second store's document pending).
TEST(LightRAGPostgres, ConcurrentInsertsIntoTwoStoresIndexEach) {
  auto s = server();
  if (!s) GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL or TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  tp::start();
  const std::string db_a = "tavlo_lightrag_both_a", db_b = "tavlo_lightrag_both_b";
  fresh_database(*s, db_a);
  fresh_database(*s, db_b);
  auto a = two_store(*s, db_a);
  auto b = two_store(*s, db_b);
  tavlo_core::syncify(a->ensure_initialized());  // so that the inserts overlap
  tavlo_core::syncify(b->ensure_initialized());
  std::vector<tavlo_core::Chunk> alpha{tavlo_core::Chunk{.id = "ca", .content = "Alpha meets Beta in the garden."}};
  std::vector<tavlo_core::Chunk> gamma{tavlo_core::Chunk{.id = "cb", .content = "Gamma walks alone by the river."}};
  std::vector<tavlo_core::Task<void>> inserts;
  inserts.push_back(a->insert(alpha));
  inserts.push_back(b->insert(gamma));
  for (const auto& outcome : tavlo_core::syncify(tavlo_core::gather(std::move(inserts)))) {
    EXPECT_FALSE(outcome.error());
  }
  const json::value one = tavlo_core::parse_json(
      R"({"lightrag_doc_status": 1, "lightrag_doc_full": 1, "lightrag_doc_chunks": 1, "processed": 1})");
  EXPECT_EQ(table_rows(*s, db_a), one);
  EXPECT_EQ(table_rows(*s, db_b), one);
}

// The framework's packages missing from the environment: ImportError naming the
// package, the environment and Python's error (in a process of its own, with a venv that
// has no packages).
TEST(LightRAGPostgres, MissingFrameworkNamesPackageEnvironmentAndError) {
  namespace fs = std::filesystem;
  fs::path venv = fs::temp_directory_path() / ("tavlo_empty_venv_" + std::to_string(::getpid()));
  std::string command = "/usr/bin/python3 -m venv --without-pip " + venv.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tp::pf::configure(venv.string());
        try {
          gds::LightRAGPostgresDataStore::create(std::make_shared<tavlo_test::FakeLMInvoker>(),
                                                 std::make_shared<tavlo_test::FakeEMInvoker>());
        } catch (const tavlo_core::ImportError& e) {
          std::string m = e.what();
          bool ok = m.find("asyncpg is required for LightRAGPostgresDataStore") == 0 &&
                    m.find(fs::weakly_canonical(venv).string()) != std::string::npos &&
                    m.find("ModuleNotFoundError: No module named 'asyncpg'") != std::string::npos &&
                    m.find("tavlo-datastore[kg]") != std::string::npos;
          if (!ok) std::fprintf(stderr, "message: %s\n", m.c_str());
          std::exit(ok ? 0 : 1);
        }
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(venv);
}

}  // namespace
