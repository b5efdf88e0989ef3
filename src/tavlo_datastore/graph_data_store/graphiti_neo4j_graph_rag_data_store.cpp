/*
 * Builds the Neo4j-backed Graphiti store and implements its graph-database hooks in Cypher. create
 * makes a bare store, checks that the framework loads, wraps the invokers, makes the driver and
 * cross-encoder, refuses clashing options and makes the framework instance. Only once all of that
 * succeeded are the adapters and the instance put on the store, so a failing step throws before
 * any store is handed out. The three id hooks each build one parameterised statement and run it
 * through _execute_native_query, which turns failures into DatastoreRuntimeError.
 */
#include "tavlo_datastore/graph_data_store/graphiti_neo4j_graph_rag_data_store.hpp"

#include <chrono>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::graph_data_store {

namespace json = boost::json;
using tavlo_core::Task;

GraphitiNeo4jGraphRAGDataStore::GraphitiNeo4jGraphRAGDataStore(std::shared_ptr<GraphitiFramework> framework,
                                                               std::optional<std::string> index_name,
                                                               utils::GraphitiRerankerType reranker,
                                                               std::optional<std::string> database)
    : GraphitiGraphRAGDataStore(std::move(index_name), reranker, std::move(framework)), database_(std::move(database)) {}

std::shared_ptr<GraphitiNeo4jGraphRAGDataStore> GraphitiNeo4jGraphRAGDataStore::create(
    std::shared_ptr<GraphitiFramework> framework, std::string url, std::string username, std::string password,
    Args args) {
  // Made with new because the constructor is protected; it is needed this early because
  // _get_cross_encoder reads the store's reranker and framework.
  std::shared_ptr<GraphitiNeo4jGraphRAGDataStore> store(
      new GraphitiNeo4jGraphRAGDataStore(framework, args.index_name, args.reranker, args.database));
  try {
    // A missing framework is raised as ImportError so that it gets the same nested message below
    // as a failed load.
    if (!framework) throw tavlo_core::ImportError("No Graphiti framework is available");
    framework->load();
  } catch (const tavlo_core::ImportError&) {
    std::throw_with_nested(tavlo_core::ImportError(
        "graphiti-core is required for GraphitiNeo4jGraphRAGDataStore. Install the extra dependency: "
        "tavlo-datastore[kg]"));
  }
  std::shared_ptr<utils::GraphitiLMInvokerAdapter> llm_client;
  // An adapter is made only for an invoker that was given; otherwise a null pointer goes into the
  // construction.
  if (args.lm_invoker) llm_client = std::make_shared<utils::GraphitiLMInvokerAdapter>(args.lm_invoker);
  std::shared_ptr<utils::GraphitiEMInvokerAdapter> embedder;
  if (args.em_invoker) embedder = std::make_shared<utils::GraphitiEMInvokerAdapter>(args.em_invoker);
  json::object driver_options;
  driver_options["uri"] = url;
  driver_options["user"] = username;
  driver_options["password"] = password;
  if (args.database) driver_options["database"] = *args.database;
  std::shared_ptr<GraphitiGraphDriver> graph_driver = framework->make_neo4j_driver(std::move(driver_options));
  // Raises for the LM_BASED reranker, after the driver has already been made.
  std::shared_ptr<utils::NoOpGraphitiReranker> cross_encoder = store->_get_cross_encoder();
  // These four names are filled from the construction's own fields, so a caller option with one of
  // them is refused, e.g. an "embedder" key gives TypeError naming 'embedder'.
  for (const char* fixed : {"graph_driver", "llm_client", "embedder", "cross_encoder"}) {
    if (args.kwargs.contains(fixed)) {
      throw tavlo_core::TypeError(std::string("Graphiti() got multiple values for keyword argument '") + fixed + "'");
    }
  }
  GraphitiConstruction construction;
  construction.graph_driver = std::move(graph_driver);
  construction.llm_client = llm_client;
  construction.embedder = embedder;
  construction.cross_encoder = std::move(cross_encoder);
  construction.kwargs = std::move(args.kwargs);
  std::shared_ptr<GraphitiInstance> graphiti = framework->make_graphiti(std::move(construction));
  // The adapters and the instance are stored only after make_graphiti has returned.
  store->llm_client_ = std::move(llm_client);
  store->embedder_ = std::move(embedder);
  store->set_graphiti(std::move(graphiti));
  return store;
}

Task<std::vector<json::object>> GraphitiNeo4jGraphRAGDataStore::_execute_native_query(std::string query,
                                                                                      json::object parameters) {
  // self keeps the store alive across the suspension in run; the other coroutines here take it for
  // the same reason.
  auto self = shared_from_this();
  std::exception_ptr failure;
  std::vector<json::object> records;
  bool no_driver = false;
  // The not-initialized error thrown inside this try is caught below, so it reaches the caller as
  // the cause of the execution-failed error, not on its own.
  try {
    auto graphiti = _graphiti();
    if (!graphiti) throw DatastoreRuntimeError(std::string(_GRAPHITI_NOT_INITIALIZED_MSG));
    auto client = graphiti->neo4j_client();
    if (client) {
      records = co_await client->run(std::move(query), std::move(parameters), database_);
    } else {
      // A missing driver only sets a flag here, so its error is raised outside the try and is not
      // wrapped.
      no_driver = true;
    }
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (no_driver) {
    throw DatastoreRuntimeError(
        "Neo4j driver not initialized. Check the datastore connection and configuration, then retry.");
  }
  // Any captured failure becomes DatastoreRuntimeError with it as cause; the records are not
  // returned in that case.
  if (failure) {
    tavlo_core::ErrorInit init;
    init.message = "Neo4j query execution failed. Check the datastore connection and configuration, then retry.";
    init.cause = failure;
    throw DatastoreRuntimeError(std::move(init));
  }
  co_return records;
}

Task<void> GraphitiNeo4jGraphRAGDataStore::_store_custom_ids_on_episode(std::string episode_uuid, std::string chunk_id,
                                                                        std::string document_id) {
  auto self = shared_from_this();
  json::object parameters;
  parameters["uuid"] = episode_uuid;
  parameters["chunk_id"] = chunk_id;
  parameters["doc_id"] = document_id;
  std::string statement =
      "MATCH (e:Episodic {uuid: $uuid}) SET e.custom_chunk_id = $chunk_id, e.custom_document_id = $doc_id";
  // A uuid that matches no Episodic node changes nothing and raises nothing; the values travel as
  // parameters, not in the statement text.
  co_await _execute_native_query(std::move(statement), std::move(parameters));
}

Task<std::optional<std::string>> GraphitiNeo4jGraphRAGDataStore::_get_episode_uuid_by_chunk_id(std::string chunk_id) {
  auto self = shared_from_this();
  json::object parameters;
  parameters["chunk_id"] = chunk_id;
  // LIMIT 1: if several episodes carry the chunk id, one of them is returned.
  std::string statement = "MATCH (e:Episodic {custom_chunk_id: $chunk_id}) RETURN e.uuid AS uuid LIMIT 1";
  auto records = co_await _execute_native_query(std::move(statement), std::move(parameters));
  if (records.empty()) co_return std::nullopt;
  const json::value* uuid = records.front().if_contains("uuid");
  // A record without a string uuid counts as not found, the same as no record.
  if (!uuid || !uuid->is_string()) co_return std::nullopt;
  co_return std::string(uuid->get_string());
}

Task<std::vector<std::string>> GraphitiNeo4jGraphRAGDataStore::_get_episode_uuids_by_document_id(
    std::string document_id) {
  auto self = shared_from_this();
  json::object parameters;
  parameters["doc_id"] = document_id;
  std::string statement = "MATCH (e:Episodic {custom_document_id: $doc_id}) RETURN e.uuid AS uuid";
  auto records = co_await _execute_native_query(std::move(statement), std::move(parameters));
  std::vector<std::string> uuids;
  for (const auto& record : records) {
    const json::value* uuid = record.if_contains("uuid");
    // Records whose uuid is missing, not a string or empty are skipped; an unknown document gives
    // an empty list.
    if (uuid && uuid->is_string() && !uuid->get_string().empty()) uuids.emplace_back(uuid->get_string());
  }
  co_return uuids;
}

Task<void> GraphitiNeo4jGraphRAGDataStore::create_required_indexes() {
  auto self = shared_from_this();
  // Two programs making an index at once meet on the label's schema lock, and Neo4j
  // refuses one of the two statements (an equivalent index made meanwhile, or a
  // deadlock). Run again, IF NOT EXISTS finds the index the other made: each statement
  // runs up to four times, 50, 100 and 200 ms apart; a failure at the last run is raised.
  tavlo_core::RetryConfig again{.max_retries = 3,
                                .base_delay = std::chrono::duration<double>(0.05),
                                .max_delay = std::chrono::duration<double>(0.2),
                                .retry_on_exceptions = {tavlo_core::any_error()}};
  // The statements run one after another; the second starts only after the first has succeeded,
  // perhaps after retries.
  for (const char* statement : {"CREATE INDEX episodic_chunk_id IF NOT EXISTS FOR (e:Episodic) ON (e.custom_chunk_id)",
                                "CREATE INDEX episodic_doc_id IF NOT EXISTS FOR (e:Episodic) ON (e.custom_document_id)"}) {
    // retry calls the lambda afresh for each run, so each attempt gets a new Task; capturing self
    // keeps the store alive between attempts.
    auto run = [self, this, statement] { return _execute_native_query(statement, json::object()); };
    (void)co_await tavlo_core::retry(std::move(run), again);
  }
}

}  // namespace tavlo_datastore::graph_data_store
