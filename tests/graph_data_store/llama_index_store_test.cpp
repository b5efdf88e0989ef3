// The LlamaIndex stores on a fake framework store: construction order, the version
// probe and subquery syntax, the cascade's statements, errors and their chains.

#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "support/fake_lm_invoker.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_neo4j_graph_rag_data_store.hpp"

namespace {

namespace json = boost::json;
namespace gds = tavlo_datastore::graph_data_store;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::DatastoreValueError;
using Store = gds::LlamaIndexNeo4jGraphRAGDataStore;

// Rethrows the pointer to read `what()`. Only exceptions derived from `std::exception` are
// expected here.
std::string message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// The messages of an error and of its causes, outermost first.
std::vector<std::string> chain(std::exception_ptr e) {
  std::vector<std::string> out;
  while (e) {
    out.push_back(message_of(e));
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      // `as_base_error` returns null for an error without the library's base type. The walk then
      // ends, so the chain's last entry is the innermost error, e.g. "server said no: DELETE r".
      const auto* base = tavlo_core::as_base_error(x);
      e = base ? base->cause() : nullptr;
    }
  }
  return out;
}

// Records every call as one event; answers statements by a scripted substring.
struct FakeGraphStore : gds::LlamaIndexPropertyGraphStore {
  // `events` records the order of async statements, blocking statements and framework deletes.
  // `queries` and `deletes` keep the arguments of each async call.
  std::vector<std::string> events;
  std::vector<std::pair<std::string, json::object>> queries;
  std::vector<std::pair<std::optional<std::vector<std::string>>, std::optional<json::object>>> deletes;
  std::vector<std::pair<std::string, json::value>> answers;
  // Scripted failures are checked before `answers`. A failing substring therefore wins over a
  // scripted answer for the same statement.
  std::vector<std::string> failing;  // statements containing one of these fail
  // The version probe reads the first element of `versions`, so this default gives the tuple 5,
  // 26, 0.
  json::value version_rows = json::array{json::object{{"versions", json::array{"5.26.0"}}}};
  // The framework delete with this index (0: the first) fails.
  std::size_t fail_delete_at = SIZE_MAX;

  // The first entry of `answers` whose substring appears in the statement decides the rows. An
  // unmatched statement gets an empty array.
  json::value answer(const std::string& query) {
    for (const auto& f : failing) {
      if (query.find(f) != std::string::npos) throw tavlo_core::RuntimeError("server said no: " + f);
    }
    for (const auto& [part, rows] : answers) {
      if (query.find(part) != std::string::npos) return rows;
    }
    return json::array();
  }
  Task<json::value> astructured_query(std::string query, json::object kwargs) override {
    events.push_back("query");
    queries.emplace_back(query, kwargs);
    co_return answer(query);
  }
  // Only the blocking form serves the version probe. It ignores its statement text and returns
  // `version_rows`.
  Task<json::value> structured_query(std::string query, json::object) override {
    events.push_back("sync:" + query);
    co_return version_rows;
  }
  Task<void> delete_(std::optional<std::vector<std::string>> ids, std::optional<json::object> properties) override {
    events.push_back("delete");
    deletes.emplace_back(ids, properties);
    // `deletes.size() - 1` is the index of this call, so `fail_delete_at = 1` fails the second
    // framework delete.
    if (deletes.size() - 1 == fail_delete_at) throw tavlo_core::RuntimeError("server said no: delete");
    co_return;
  }
};

struct FakeFramework : gds::LlamaIndexFramework {
  std::shared_ptr<FakeGraphStore> store = std::make_shared<FakeGraphStore>();
  std::optional<json::object> kwargs;
  std::exception_ptr load_failure;
  // `load` runs before the graph store is built. A load failure leaves `kwargs` empty, which the
  // construction test checks.
  void load() override {
    if (load_failure) std::rethrow_exception(load_failure);
  }
  std::shared_ptr<gds::LlamaIndexPropertyGraphStore> make_neo4j_property_graph_store(json::object k) override {
    kwargs = std::move(k);
    return store;
  }
};

// Every store uses the same URL, user and password, so the kwargs handed to the framework can be
// compared exactly.
std::shared_ptr<Store> make_store(const std::shared_ptr<FakeFramework>& framework, Store::Args args = {}) {
  return Store::create(framework, "bolt://db:7687", "neo4j", "pw", std::move(args));
}

std::shared_ptr<Store> store_with_version(const std::string& version) {
  auto framework = std::make_shared<FakeFramework>();
  // Only the first version string matters; "other" is never read.
  framework->store->version_rows = json::array{json::object{{"versions", json::array{version, "other"}}}};
  return make_store(framework);
}

// ---- construction ---------------------------------------------------------------------

TEST(LlamaIndexNeo4jStore, ConstructionKeepsInvokersAndHandsOnlyConnectionOptionsToTheFramework) {
  auto framework = std::make_shared<FakeFramework>();
  auto lm = std::make_shared<tavlo_test::FakeLMInvoker>();
  auto em = std::make_shared<tavlo_test::FakeEMInvoker>();
  // The caller's kwargs are added after url, username and password.
  auto store = make_store(framework, {.lm_invoker = lm, .em_invoker = em, .kwargs = {{"database", "neo4j"}}});
  EXPECT_EQ(framework->kwargs,
            (json::object{{"url", "bolt://db:7687"}, {"username", "neo4j"}, {"password", "pw"}, {"database", "neo4j"}}));
  EXPECT_EQ(store->lm_invoker(), lm);
  EXPECT_EQ(store->em_invoker(), em);
  EXPECT_EQ(store->llm()->lm_invoker(), lm);
  EXPECT_EQ(store->embed_model()->em_invoker(), em);
  EXPECT_EQ(store->embed_model()->embed_batch_size(), gds::utils::DEFAULT_EMBED_BATCH_SIZE);
  EXPECT_EQ(store->neo4j_version_tuple(), (std::vector<std::int64_t>{5, 26, 0}));
  // Construction sends exactly one blocking statement, the version probe.
  EXPECT_EQ(framework->store->events, std::vector<std::string>{"sync:CALL dbms.components()"});

  auto bare = make_store(std::make_shared<FakeFramework>());
  EXPECT_FALSE(bare->lm_invoker() || bare->em_invoker() || bare->llm() || bare->embed_model());
  // A "url" in the caller's kwargs collides with the connection options and is rejected with
  // `TypeError`.
  EXPECT_THROW(make_store(std::make_shared<FakeFramework>(), {.kwargs = {{"url", "x"}}}), tavlo_core::TypeError);

  auto missing = std::make_shared<FakeFramework>();
  missing->load_failure = std::make_exception_ptr(tavlo_core::ImportError("no llama_index"));
  EXPECT_THROW(make_store(missing), tavlo_core::ImportError);
  EXPECT_FALSE(missing->kwargs);
}

TEST(LlamaIndexNeo4jStore, VersionTextsGiveTuplesAndTheSubquerySyntax) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> tuple;
    bool variable_scope;
  };
  // The cases pin the subquery form. 5.22.0 and 4.4.30 use the old form, while 5.23.0, 5.26.18,
  // 5.27-aura and 2025.01.0 use the new one. 5.23 without a patch part counts as older than
  // 5.23.0. 2025.01 parses to 2025, 1.
  std::vector<Case> cases{
      {"5.23.0", {5, 23, 0}, true},      {"5.22.0", {5, 22, 0}, false},   {"5.27-aura", {5, 27, 0}, true},
      {"5.23", {5, 23}, false},          {"2025.01.0", {2025, 1, 0}, true}, {"4.4.30", {4, 4, 30}, false},
      {"5.26.18", {5, 26, 18}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto store = store_with_version(c.text);
    EXPECT_EQ(store->neo4j_version_tuple(), c.tuple);
    EXPECT_EQ(store->_should_use_variable_scope_clause(), c.variable_scope);
  }
  try {
    store_with_version("5.26.0-beta");
    ADD_FAILURE();
  } catch (const tavlo_core::ValueError& e) {
    // A suffix attached to the last number makes that part unparsable, and the message names the
    // whole part, '0-beta'.
    EXPECT_EQ(std::string(e.what()), "invalid literal for int() with base 10: '0-beta'");
  }
  auto empty = std::make_shared<FakeFramework>();
  empty->store->version_rows = json::array();
  // Without a row there is no `versions` to read, so construction fails with `KeyError`.
  EXPECT_THROW(make_store(empty), tavlo_core::KeyError);
}

TEST(LlamaIndexNeo4jStore, PropagationStatementsInBothSubqueryForms) {
  // The statements are compared character for character, so the expected strings include their
  // exact indentation and newlines.
  const std::string node_sub =
      "\n        MATCH (n)-[*1..2]-(m)"
      "\n        WHERE m.triplet_source_id IS NOT NULL AND m.triplet_source_id <> $chunk_id"
      "\n        RETURN m.triplet_source_id AS new_id"
      "\n        ORDER BY m.triplet_source_id"
      "\n        LIMIT 1"
      "\n        ";
  EXPECT_EQ(Store::NODE_PROPAGATION_SUBQUERY, node_sub);
  EXPECT_TRUE(Store::RELATIONSHIP_PROPAGATION_SUBQUERY.starts_with("\n        MATCH ()-[r]-(m)\n        WHERE m."));
  // From 5.23.0 the variable goes in parentheses after CALL. Before that version, a `WITH r` line
  // at the top of the subquery imports it instead.
  EXPECT_EQ(store_with_version("5.23.0")->_generate_query("n", "(n)", node_sub),
            "\n            MATCH (n)"
            "\n            WHERE n.triplet_source_id = $chunk_id"
            "\n            CALL (n) {"
            "\n              " + node_sub +
            "\n            }"
            "\n            SET n.triplet_source_id = new_id"
            "\n            ");
  EXPECT_EQ(store_with_version("5.22.0")->_generate_query("r", "()-[r]-()", "SUB"),
            "\n        MATCH ()-[r]-()"
            "\n        WHERE r.triplet_source_id = $chunk_id"
            "\n        CALL {"
            "\n            WITH r"
            "\n            SUB"
            "\n        }"
            "\n        SET r.triplet_source_id = new_id"
            "\n        ");
}

// ---- cascade -------------------------------------------------------------------------------

TEST(LlamaIndexNeo4jStore, CascadeRunsItsStepsInOrder) {
  auto framework = std::make_shared<FakeFramework>();
  auto store = make_store(framework);
  auto& fake = *framework->store;
  // Clears the probe event from construction.
  fake.events.clear();
  // The chunk lookup yields "other-chunk". The mention lookup yields "Alice", a row without an id,
  // and "Alice" again.
  fake.answers = {{"RETURN DISTINCT c.id AS id", json::array{json::object{{"id", "other-chunk"}}}},
                  {"RETURN mentionedNode.id AS id", json::array{json::object{{"id", "Alice"}}, json::object{{"x", 1}},
                                                                json::object{{"id", "Alice"}}}}};
  syncify(store->delete_by_chunk_id("c1", {{"ignored", 1}}));
  // The order is chunk-neighbour lookup, mention lookup, delete of mentioned nodes, relationship
  // deletion, chunk-node delete, pruning, node propagation, then relationship propagation.
  EXPECT_EQ(fake.events,
            (std::vector<std::string>{"query", "query", "delete", "query", "delete", "query", "query", "query"}));
  ASSERT_EQ(fake.queries.size(), 6u);
  const std::string mentioned =
      "\n            MATCH (startNode {id: $chunk_id})-[:MENTIONS]->(mentionedNode)"
      "\n            WHERE NOT EXISTS {"
      "\n                MATCH (mentionedNode)-[r]->()"
      "\n                WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id"
      "\n            } AND NOT EXISTS {"
      "\n                MATCH ()-[r]->(mentionedNode)"
      "\n                WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id"
      "\n            }"
      "\n            RETURN mentionedNode.id AS id"
      "\n            ";
  EXPECT_EQ(fake.queries[1].first, mentioned);
  EXPECT_EQ(fake.queries[2].first,
            "\n            MATCH ()-[r]->()\n            WHERE r.triplet_source_id = $chunk_id\n            DELETE r\n            ");
  // Only the chunk nodes next to what this cascade deletes are pruning candidates.
  EXPECT_EQ(fake.queries[3].first,
            "\n            MATCH (c:Chunk)\n            WHERE c.id IN $chunk_ids AND NOT (c)--()\n            DELETE c\n            ");
  // Pruning only considers the chunk ids collected by the first statement, before any deletion.
  EXPECT_EQ(fake.queries[3].second, (json::object{{"param_map", {{"chunk_ids", json::array{"other-chunk"}}}}}));
  EXPECT_EQ(fake.queries[4].first, store->_generate_query("n", "(n)", Store::NODE_PROPAGATION_SUBQUERY));
  EXPECT_EQ(fake.queries[5].first, store->_generate_query("r", "()-[r]-()", Store::RELATIONSHIP_PROPAGATION_SUBQUERY));
  for (std::size_t i : {0u, 1u, 2u, 4u, 5u}) {
    EXPECT_EQ(fake.queries[i].second, (json::object{{"param_map", {{"chunk_id", "c1"}}}})) << i;
  }
  ASSERT_EQ(fake.deletes.size(), 2u);
  // The row without an id is skipped, but the duplicate "Alice" is kept.
  EXPECT_EQ(fake.deletes[0].first, (std::vector<std::string>{"Alice", "Alice"}));
  // The chunk node is deleted by matching its id property.
  EXPECT_EQ(fake.deletes[1].second, (json::object{{"id", "c1"}}));

  // With nothing mentioned the framework delete still runs, with no ids.
  fake.answers.clear();
  fake.deletes.clear();
  syncify(store->delete_by_chunk_id("c2"));
  // The ids argument is an empty list, not absent.
  EXPECT_EQ(fake.deletes[0].first, std::vector<std::string>{});
}

TEST(LlamaIndexNeo4jStore, FailingStepStopsTheCascadeWithAChainOfCauses) {
  struct Case {
    std::string failing;  // a part of the failing statement; "delete" for the chunk node
    std::string step;
    std::size_t statements;  // statements sent before stopping
  };
  // The chunk-node case counts three statements because that delete comes after the relationship
  // deletion and before pruning. A failure in the first statement is reported as part of pruning.
  std::vector<Case> cases{
      {"RETURN DISTINCT c.id", "Error during pruning of orphaned chunks. Check the datastore connection and configuration, then retry.", 1},
      {"mentionedNode.id", "Error during deletion of mentioned nodes (Chunk ID: c1). Check the datastore connection and configuration, then retry.", 2},
      {"DELETE r", "Error during deletion of relationships (Chunk ID: c1). Check the datastore connection and configuration, then retry.", 3},
      {"delete", "Error during deletion of chunk node (Chunk ID: c1). Check the datastore connection and configuration, then retry.", 3},
      {"DELETE c", "Error during pruning of orphaned chunks. Check the datastore connection and configuration, then retry.", 4},
      {"SET n.", "Error during propagation of triplet source IDs (Chunk ID: c1). Check the datastore connection and configuration, then retry.", 5},
      {"SET r.", "Error during propagation of triplet source IDs (Chunk ID: c1). Check the datastore connection and configuration, then retry.", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    auto framework = std::make_shared<FakeFramework>();
    auto store = make_store(framework);
    if (c.failing == "delete") {
      // The first delete removes mentioned nodes, so index 1 is the chunk node's delete.
      framework->store->fail_delete_at = 1;  // the chunk node's
    }
    // For the chunk-node case, a lowercase "delete" matches no statement, since `find` is
    // case-sensitive. Only the scripted delete fails, with the message "server said no: delete".
    framework->store->failing = {c.failing};
    std::exception_ptr error;
    try {
      syncify(store->delete_by_chunk_id("c1"));
    } catch (...) {
      error = std::current_exception();
    }
    auto messages = chain(error);
    // At least the cascade error, the step error and the server's error make up the chain.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0],
              "Error during cascade deletion (Chunk ID: c1). Check the datastore connection and configuration, then retry.");
    EXPECT_EQ(messages[1], c.step);
    EXPECT_EQ(messages.back(), "server said no: " + c.failing);
    EXPECT_EQ(framework->store->queries.size(), c.statements);
  }
}

TEST(LlamaIndexNeo4jStore, DeleteByDocumentCascadesEachChunkItNames) {
  auto framework = std::make_shared<FakeFramework>();
  auto store = make_store(framework);
  auto& fake = *framework->store;
  // Rows whose `triplet_source_id` is null or missing are skipped, so only c1 and c2 are cascaded,
  // in row order.
  fake.answers = {{"WHERE n.document_id = $document_id",
                   json::array{json::object{{"triplet_source_id", "c1"}}, json::object{{"triplet_source_id", nullptr}},
                               json::object{{"other", 1}}, json::object{{"triplet_source_id", "c2"}}}}};
  syncify(store->delete_by_document_id("doc", {{"ignored", true}}));
  EXPECT_EQ(fake.queries[0].first,
            "\n            MATCH (n)"
            "\n            WHERE n.document_id = $document_id"
            "\n            RETURN DISTINCT coalesce(n.triplet_source_id, CASE WHEN n:Chunk THEN n.id END) AS "
            "triplet_source_id"
            "\n            ");
  EXPECT_EQ(fake.queries[0].second, (json::object{{"param_map", {{"document_id", "doc"}}}}));
  // One lookup, then six statements per chunk cascade.
  ASSERT_EQ(fake.queries.size(), 1u + 2 * 6);
  EXPECT_EQ(fake.queries[1].second.at("param_map").at("chunk_id"), "c1");
  // c2's cascade starts after the lookup and c1's six statements.
  EXPECT_EQ(fake.queries[7].second.at("param_map").at("chunk_id"), "c2");

  // No node of the document: nothing else is sent.
  fake.queries.clear();
  fake.answers.clear();
  syncify(store->delete_by_document_id("none"));
  EXPECT_EQ(fake.queries.size(), 1u);

  // A failing cascade surfaces under four levels and stops the document.
  fake.queries.clear();
  fake.answers = {{"WHERE n.document_id", json::array{json::object{{"triplet_source_id", "c1"}},
                                                      json::object{{"triplet_source_id", "c2"}}}}};
  fake.failing = {"DELETE r"};
  std::exception_ptr error;
  try {
    syncify(store->delete_by_document_id("doc"));
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(chain(error),
            (std::vector<std::string>{
                "Error during deletion by document ID: doc. Check the datastore connection and configuration, then retry.",
                "Error during cascade deletion (Chunk ID: c1). Check the datastore connection and configuration, then retry.",
                "Error during deletion of relationships (Chunk ID: c1). Check the datastore connection and configuration, then retry.",
                "server said no: DELETE r"}));
  // The lookup plus c1's first three statements. The third one failed, so c2 is never started.
  EXPECT_EQ(fake.queries.size(), 1u + 3);
}

TEST(LlamaIndexNeo4jStore, QueryHandsItsArgumentsToTheStructuredQuery) {
  auto framework = std::make_shared<FakeFramework>();
  auto store = make_store(framework);
  // A list of objects comes back as results, and the string is returned unchanged through
  // `query_answer`.
  framework->store->answers = {{"RETURN 1", json::array{json::object{{"x", 1}}}}, {"RETURN 'a'", json::value("text")}};
  EXPECT_EQ(syncify(store->query("RETURN 1 AS x", {{"param_map", {{"p", 2}}}})),
            (std::vector<json::object>{{{"x", 1}}}));
  // The caller's options reach the structured query unchanged.
  EXPECT_EQ(framework->store->queries.back().second, (json::object{{"param_map", {{"p", 2}}}}));
  EXPECT_EQ(syncify(store->query_answer("RETURN 'a'")), json::value("text"));
}

}  // namespace
