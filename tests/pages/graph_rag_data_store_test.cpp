// The code of docs/stores/graph_rag_data_store.md, run as the page shows it: LightRAG on
// the PostgreSQL test server (TAVLO_TEST_POSTGRES_URL, with pgvector and Apache AGE), in a
// database of its own ("docs_page_graph_rag"), and Graphiti and LlamaIndex on the Neo4j
// test server (TAVLO_TEST_NEO4J_URL), through the real frameworks in the embedded
// interpreter (TAVLO_TEST_PYTHON_FRAMEWORKS_VENV). The models are deterministic fakes
// (defined at the end): the language model answers LightRAG's extraction and keyword
// prompts and Graphiti's structured calls for the one text the page indexes. What an
// application does with the frameworks in Python (Graphiti's own indexes, LlamaIndex's
// indexing) the test does with the venv's interpreter before the page's code runs. Each
// framework's part is a test of its own, in a process of its own.

// docs:begin setup
#include "tavlo_datastore/graph_data_store/graphiti_neo4j_graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/light_rag_postgres_data_store.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_neo4j_graph_rag_data_store.hpp"
#include "tavlo_datastore/python_frameworks/bridge.hpp"

using namespace tavlo_datastore::graph_data_store;
// docs:end setup

#include "pages/page_support.hpp"

#include <boost/json.hpp>

namespace {

// The one answer row of a LightRAG query, as text.
std::string response(const std::vector<boost::json::object>& rows) {
  if (rows.size() != 1 || !rows[0].contains("response") || !rows[0].at("response").is_string()) {
    return "unexpected rows: " + boost::json::serialize(boost::json::value_from(rows));
  }
  return std::string(rows[0].at("response").as_string());
}

std::string contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos ? "yes" : "no";
}

// The size of an array, as text ("none" when it is no array).
std::string count(const boost::json::value* value) {
  return value != nullptr && value->is_array() ? std::to_string(value->as_array().size()) : "none";
}

// The rows the page's operations block answered, for the checks after it.
tavlo_core::Task<std::vector<boost::json::object>> operations(
    std::shared_ptr<tavlo_datastore::graph_data_store::BaseGraphRAGDataStore> store) {
  // docs:begin operations
  std::vector<boost::json::object> rows = co_await store->query("Where does Alice work?");
  co_await store->delete_by_chunk_id("c1");
  co_await store->delete_by_document_id("doc1");
  // docs:end operations
  co_return rows;
}

void configure(std::string venv) {
  // docs:begin configure
  tavlo_datastore::python_frameworks::configure(venv);  // a venv made from python3.11
  // docs:end configure
}

tavlo_core::Task<void> light_rag_part(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker,
                                      std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker, std::string host,
                                      std::int64_t port, std::string secret) {

  // docs:begin light_rag
  LightRAGPostgresDataStore::Args args;
  args.postgres_db_host = host;
  args.postgres_db_port = port;
  args.postgres_db_password = secret;
  args.postgres_db_name = "docs_page_graph_rag";
  auto light = LightRAGPostgresDataStore::create(lm_invoker, em_invoker, std::move(args));
  std::vector<tavlo_core::Chunk> chunks{{.id = "c1", .content = "Alice works at Acme."}};
  co_await light->insert(std::move(chunks));  // initialises the framework's storages first
  std::vector<std::string> chunk_ids{"c1"};
  co_await light->map_file_id_to_chunk_ids_using_graph("doc1", std::move(chunk_ids));
  boost::json::object options{{"param", boost::json::object{{"mode", "hybrid"}}}};
  std::vector<boost::json::object> answer = co_await light->query("Where does Alice work?", std::move(options));
  // docs:end light_rag

  tavlo_pages::expect("LightRAG answers from the indexed chunk", contains(response(answer), "Acme"), "yes");
  auto document_edges = light->instance()->chunk_entity_relation_graph()->get_node_edges("doc1");
  tavlo_pages::expect("the document's node and its edge", boost::json::serialize(co_await std::move(document_edges)),
                      R"([["doc1","c1"]])");

  auto light_rows = operations(light);
  tavlo_pages::expect("the operations' query", contains(response(co_await std::move(light_rows)), "Acme"), "yes");
  auto edges_after = light->instance()->chunk_entity_relation_graph()->get_node_edges("doc1");
  tavlo_pages::expect("the document's node after the deletions",
                      boost::json::serialize(co_await std::move(edges_after)), "null");
  boost::json::object naive{{"param", boost::json::object{{"mode", "naive"}}}};
  auto after = light->query("Where does Alice work?", std::move(naive));
  tavlo_pages::expect("the chunk is gone from the answers", contains(response(co_await std::move(after)), "Acme"),
                      "no");
}

tavlo_core::Task<void> graphiti_part(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker,
                                     std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker, std::string secret,
                                     std::string neo4j_url) {
  // docs:begin graphiti
  GraphitiNeo4jGraphRAGDataStore::Args g_args{
      .lm_invoker = lm_invoker, .em_invoker = em_invoker, .index_name = "docs_page_graph_rag"};
  auto graphiti = GraphitiNeo4jGraphRAGDataStore::create(neo4j_url, "neo4j", secret, std::move(g_args));
  co_await graphiti->create_required_indexes();
  std::vector<tavlo_core::Chunk> episodes{
      {.id = "c1", .content = "Alice works at Acme.", .metadata = {{"document_id", "doc1"}}}};
  GraphitiInsertArgs how{.source_description = "Staff handbook"};
  // {"episodes": [...], "episode_uuids": [...]}
  boost::json::object inserted = co_await graphiti->insert(std::move(episodes), std::move(how));
  // docs:end graphiti

  tavlo_pages::expect("the episodes", count(inserted.if_contains("episodes")), "1");
  tavlo_pages::expect("their uuids", count(inserted.if_contains("episode_uuids")), "1");
  boost::json::object which{{"uuid", inserted.at("episode_uuids").as_array()[0]}};
  auto episode = graphiti->_execute_native_query(
      "MATCH (e:Episodic {uuid: $uuid}) RETURN e.name AS name, e.source_description AS source, e.group_id AS group_id, "
      "e.custom_chunk_id AS chunk, e.custom_document_id AS document",
      std::move(which));
  tavlo_pages::expect("the episode, named and recorded as the page says",
                      boost::json::serialize(boost::json::value_from(co_await std::move(episode))),
                      R"([{"name":"doc1_c1","source":"Staff handbook","group_id":"docs_page_graph_rag",)"
                      R"("chunk":"c1","document":"doc1"}])");

  auto graphiti_rows = operations(graphiti);
  std::string facts = boost::json::serialize(boost::json::value_from(co_await std::move(graphiti_rows)));
  tavlo_pages::expect("Graphiti's facts", contains(facts, R"("fact":"Alice works at Acme")"), "yes");
  auto episode_after = graphiti->_get_episode_uuid_by_chunk_id("c1");
  tavlo_pages::expect("the episode after the deletions", (co_await std::move(episode_after)).value_or("none"), "none");
  boost::json::object group{{"group", "docs_page_graph_rag"}};
  auto clearing =
      graphiti->_execute_native_query("MATCH (n) WHERE n.group_id = $group DETACH DELETE n", std::move(group));
  co_await std::move(clearing);
}

tavlo_core::Task<void> llama_index_part(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker,
                                        std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker, std::string secret,
                                        std::string neo4j_url) {
  // docs:begin llama_index
  LlamaIndexNeo4jGraphRAGDataStore::Args l_args{.lm_invoker = lm_invoker, .em_invoker = em_invoker};
  auto llama = LlamaIndexNeo4jGraphRAGDataStore::create(neo4j_url, "neo4j", secret, std::move(l_args));
  boost::json::object cypher{{"param_map", boost::json::object{{"doc", "doc1"}}}};
  auto chunk_rows = co_await llama->query("MATCH (c:Chunk {document_id: $doc}) RETURN c.id AS id", std::move(cypher));
  co_await llama->delete_by_document_id("doc1");
  // docs:end llama_index

  tavlo_pages::expect("the document's chunk nodes", std::to_string(chunk_rows.size()), "1");
  boost::json::object left_over{{"param_map", boost::json::object{{"doc", "doc1"}}}};
  auto remaining = llama->query(
      "MATCH (n:__Node__) WHERE n.document_id = $doc OR n.id IN ['Alice', 'Acme'] RETURN n.id", std::move(left_over));
  tavlo_pages::expect("the document's chunk and entities after the deletion",
                      std::to_string((co_await std::move(remaining)).size()), "0");
}

}  // namespace

#include "tavlo_core/async.hpp"

#include "integration/neo4j/neo4j_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/fake_lm_invoker.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>

namespace {

std::string all_text(const std::vector<tavlo_inference::Message>& messages) {
  std::string text;
  for (const auto& m : messages) {
    for (const auto& c : m.contents()) text += c + "\n";
  }
  return text;
}

// LightRAG's prompts about "Alice works at Acme.", answered as its format asks.
std::string light_rag_answer(const std::vector<tavlo_inference::Message>& messages) {
  std::string text = all_text(messages);
  if (text.find("high_level_keywords") != std::string::npos) {
    return R"({"high_level_keywords": ["employment"], "low_level_keywords": ["Alice", "Acme"]})";
  }
  if (text.find("<|COMPLETE|>") != std::string::npos) {  // entity and relation extraction
    return "entity<|#|>Alice<|#|>person<|#|>Alice is an employee of Acme.\n"
           "entity<|#|>Acme<|#|>organization<|#|>Acme is the company Alice works at.\n"
           "relation<|#|>Alice<|#|>Acme<|#|>employment<|#|>Alice works at Acme.\n"
           "<|COMPLETE|>";
  }
  // An answer: whether the retrieved facts reached the model.
  return text.find("Acme") != std::string::npos ? "answer: Acme" : "answer:";
}

// Graphiti's structured calls about "Alice works at Acme.", by response model.
std::optional<boost::json::value> graphiti_answer(const tavlo_inference::ResponseSchema& schema,
                                                  const std::vector<tavlo_inference::Message>&) {
  namespace json = boost::json;
  if (schema.name == "ExtractedEntities") {
    return json::object{{"extracted_entities", json::array{json::object{{"name", "Alice"}, {"entity_type_id", 0}},
                                                           json::object{{"name", "Acme"}, {"entity_type_id", 0}}}}};
  }
  if (schema.name == "ExtractedEdges") {
    return json::object{{"edges", json::array{json::object{{"source_entity_name", "Alice"},
                                                           {"target_entity_name", "Acme"},
                                                           {"relation_type", "WORKS_AT"},
                                                           {"fact", "Alice works at Acme"},
                                                           {"valid_at", nullptr},
                                                           {"invalid_at", nullptr}}}}};
  }
  if (schema.name == "EdgeTimestamps") return json::object{{"valid_at", nullptr}, {"invalid_at", nullptr}};
  if (schema.name == "NodeResolutions") return json::object{{"entity_resolutions", json::array()}};
  if (schema.name == "EdgeDuplicate") {
    return json::object{{"duplicate_facts", json::array()}, {"contradicted_facts", json::array()}};
  }
  return std::nullopt;  // the adapter answers an empty instance
}

// What the test does in Python with the venv's interpreter, before a part of the page
// runs: for LightRAG, the PostgreSQL database of the page made anew; for Graphiti, its
// group's leftovers of an earlier run removed and Graphiti's own indexes made (the store
// makes only its two lookup indexes); for LlamaIndex, the leftovers removed and the
// document "doc1" indexed by LlamaIndex's property-graph index, as an application does
// with the framework itself: the page's LlamaIndex store then queries that graph and
// deletes from it.
const char* kPrepare = R"PY(
import asyncio
import sys

part = sys.argv[1]


async def fresh_database(postgres_url, database):
    import asyncpg

    conn = await asyncpg.connect(postgres_url)
    try:
        await conn.execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
        await conn.execute(f'CREATE DATABASE "{database}"')
    finally:
        await conn.close()


async def on_neo4j(neo4j_url, statement, build_indexes, **parameters):
    from graphiti_core.driver.neo4j_driver import Neo4jDriver

    # Made outside a running loop, the driver schedules no index build of its own.
    driver = Neo4jDriver(neo4j_url, "neo4j", "unused")
    try:
        await driver.execute_query(statement, **parameters)
        if build_indexes:
            await driver.build_indices_and_constraints()
    finally:
        await driver.close()


def index_document(neo4j_url):
    from llama_index.core import Document, PropertyGraphIndex
    from llama_index.core.embeddings import MockEmbedding
    from llama_index.core.indices.property_graph import SimpleLLMPathExtractor
    from llama_index.core.llms import CompletionResponse, CustomLLM, LLMMetadata
    from llama_index.core.llms.callbacks import llm_completion_callback
    from llama_index.graph_stores.neo4j import Neo4jPropertyGraphStore

    class OneTriple(CustomLLM):
        @property
        def metadata(self):
            return LLMMetadata()

        @llm_completion_callback()
        def complete(self, prompt, formatted=False, **kwargs):
            return CompletionResponse(text="(Alice, WORKS_AT, Acme)")

        @llm_completion_callback()
        def stream_complete(self, prompt, formatted=False, **kwargs):
            raise NotImplementedError

    store = Neo4jPropertyGraphStore(username="neo4j", password="unused", url=neo4j_url)
    PropertyGraphIndex.from_documents([Document(text="Alice works at Acme.", id_="doc1")], property_graph_store=store,
                                      llm=OneTriple(), embed_model=MockEmbedding(embed_dim=3),
                                      kg_extractors=[SimpleLLMPathExtractor(llm=OneTriple())], show_progress=False)
    store.close()


if part == "light_rag":
    asyncio.run(fresh_database(sys.argv[2], sys.argv[3]))
elif part == "graphiti":
    asyncio.run(on_neo4j(sys.argv[2], "MATCH (n) WHERE n.group_id = $group DETACH DELETE n", True, group=sys.argv[3]))
elif part == "llama_index":
    asyncio.run(on_neo4j(sys.argv[2], "MATCH (c:Chunk {document_id: 'doc1'}) OPTIONAL MATCH (c)-[:MENTIONS]->(e) "
                                      "DETACH DELETE c, e", False))
    index_document(sys.argv[2])
else:
    sys.exit(f"no part {part}")
)PY";

// Runs kPrepare with the venv's interpreter; throws with its output when it fails.
void prepare(const std::string& venv, const std::vector<std::string>& arguments) {
  namespace fs = std::filesystem;
  const std::string stem = "docs_page_graph_rag_" + std::to_string(::getpid());
  const fs::path script = fs::temp_directory_path() / (stem + ".py");
  const fs::path log = fs::temp_directory_path() / (stem + ".log");
  std::ofstream(script) << kPrepare;
  std::string command = venv + "/bin/python " + script.string();
  for (const auto& argument : arguments) command += " '" + argument + "'";
  command += " > " + log.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::stringstream output;
  output << std::ifstream(log).rdbuf();
  fs::remove(script);
  fs::remove(log);
  if (status != 0) throw std::runtime_error("preparing the servers in Python failed:\n" + output.str());
}

// The parts of postgresql://user:password@host:port/database.
struct PostgresServer {
  std::string user, password, host;
  std::int64_t port = 5432;
};

PostgresServer parse(const std::string& url) {
  PostgresServer s;
  std::string rest = url.substr(url.find("://") + 3);
  std::string credentials = rest.substr(0, rest.rfind('@'));
  std::string address = rest.substr(rest.rfind('@') + 1);
  address = address.substr(0, address.find('/'));
  s.user = credentials.substr(0, credentials.find(':'));
  s.password = credentials.substr(credentials.find(':') + 1);
  s.host = address.substr(0, address.find(':'));
  if (address.find(':') != std::string::npos) s.port = std::stoll(address.substr(address.find(':') + 1));
  return s;
}

// The servers' variables of a part, or the reason to skip it.
struct Servers {
  std::string venv, postgres, neo4j;
};

std::optional<Servers> servers(bool postgres, bool neo4j) {
  Servers found;
  for (auto [name, wanted, value] : {std::tuple{"PYTHON_FRAMEWORKS_VENV", true, &found.venv},
                                     std::tuple{"POSTGRES_URL", postgres, &found.postgres},
                                     std::tuple{"NEO4J_URL", neo4j, &found.neo4j}}) {
    if (!wanted) continue;
    auto variable = tavlo_pages::server(name);
    if (!variable) return std::nullopt;
    *value = *variable;
  }
  return found;
}

// The deterministic models of the page's frameworks.
std::shared_ptr<tavlo_test::FakeLMInvoker> language_model() {
  auto lm = std::make_shared<tavlo_test::FakeLMInvoker>(light_rag_answer);
  lm->structured = graphiti_answer;
  return lm;
}

std::shared_ptr<tavlo_test::FakeEMInvoker> embedding_model() {
  auto em = std::make_shared<tavlo_test::FakeEMInvoker>();
  em->name = "fake-embedder";  // names the LightRAG vector tables
  return em;
}

}  // namespace

TEST(Pages, GraphRagLightRag) {
  auto found = servers(true, false);
  if (!found) GTEST_SKIP() << "TAVLO_TEST_PYTHON_FRAMEWORKS_VENV or TAVLO_TEST_POSTGRES_URL is not set";
  PostgresServer server = parse(found->postgres);
  ASSERT_EQ(server.user, "postgres") << "the page's LightRAG store connects as the default user";
  prepare(found->venv, {"light_rag", found->postgres, "docs_page_graph_rag"});
  configure(found->venv);
  tavlo_core::syncify(light_rag_part(language_model(), embedding_model(), server.host, server.port, server.password));
}

TEST(Pages, GraphRagGraphiti) {
  auto found = servers(false, true);
  if (!found) GTEST_SKIP() << "TAVLO_TEST_PYTHON_FRAMEWORKS_VENV or TAVLO_TEST_NEO4J_URL is not set";
  // The Neo4j tests that clear the whole database wait while this one writes.
  neo4j_test::ServerLock lock(found->neo4j);
  prepare(found->venv, {"graphiti", found->neo4j, "docs_page_graph_rag"});
  configure(found->venv);
  tavlo_core::syncify(graphiti_part(language_model(), embedding_model(), "unused", found->neo4j));
}

TEST(Pages, GraphRagLlamaIndex) {
  auto found = servers(false, true);
  if (!found) GTEST_SKIP() << "TAVLO_TEST_PYTHON_FRAMEWORKS_VENV or TAVLO_TEST_NEO4J_URL is not set";
  neo4j_test::ServerLock lock(found->neo4j);
  prepare(found->venv, {"llama_index", found->neo4j});
  configure(found->venv);
  tavlo_core::syncify(llama_index_part(language_model(), embedding_model(), "unused", found->neo4j));
}
