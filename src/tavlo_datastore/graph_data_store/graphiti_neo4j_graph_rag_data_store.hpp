#pragma once
// GraphitiNeo4jGraphRAGDataStore: the Graphiti store on Neo4j. It builds the framework
// instance over the framework's Neo4j driver around the caller's invokers (wrapped in
// the Graphiti adapters) and records and looks up the episodes' chunk and document ids
// with Cypher through the Neo4j driver that the instance holds:
//
//   (:Episodic {uuid, ..., custom_chunk_id, custom_document_id})
//
// with the plain indexes episodic_chunk_id and episodic_doc_id (create_required_indexes).
// Native queries open their sessions on the configured database when one was given.
//
// The framework runs in the embedded interpreter of the python_frameworks component
// (TAVLO_WITH_PYTHON_FRAMEWORKS); without it construction fails with ImportError.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store/graphiti_graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/utils/graphiti_em_invoker_adapter.hpp"
#include "tavlo_datastore/graph_data_store/utils/graphiti_lm_invoker_adapter.hpp"
#include "tavlo_inference/em_invoker.hpp"
#include "tavlo_inference/lm_invoker.hpp"

namespace tavlo_datastore::graph_data_store {

struct GraphitiNeo4jGraphRAGDataStoreArgs {
  // None: the framework driver's default database.
  std::optional<std::string> database{};
  std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker{};
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker{};
  // The store's Graphiti group id.
  std::optional<std::string> index_name{};
  utils::GraphitiRerankerType reranker{utils::GraphitiRerankerType::NONE};
  // Further named options of the Graphiti constructor (values as JSON); one named
  // graph_driver, llm_client, embedder or cross_encoder is refused (TypeError).
  boost::json::object kwargs{};
};

class GraphitiNeo4jGraphRAGDataStore : public GraphitiGraphRAGDataStore {
 public:
  using Args = GraphitiNeo4jGraphRAGDataStoreArgs;

  // Builds the store on the framework in the embedded interpreter. ImportError
  // "graphiti-core is required for GraphitiNeo4jGraphRAGDataStore. Install the extra
  // dependency: tavlo-datastore[kg]" (the load failure nested) when it cannot be
  // loaded; DatastoreNotImplementedError for the LM_BASED reranker.
  static std::shared_ptr<GraphitiNeo4jGraphRAGDataStore> create(std::string url, std::string username,
                                                                std::string password, Args args = {});
  // The same on a given framework.
  static std::shared_ptr<GraphitiNeo4jGraphRAGDataStore> create(std::shared_ptr<GraphitiFramework> framework,
                                                                std::string url, std::string username,
                                                                std::string password, Args args = {});

  tavlo_core::Task<void> _store_custom_ids_on_episode(std::string episode_uuid, std::string chunk_id,
                                                      std::string document_id) override;
  tavlo_core::Task<std::optional<std::string>> _get_episode_uuid_by_chunk_id(std::string chunk_id) override;
  tavlo_core::Task<std::vector<std::string>> _get_episode_uuids_by_document_id(std::string document_id) override;
  // Runs `query` through the instance's Neo4j driver in a session of its own; the
  // records as maps. DatastoreRuntimeError "Neo4j driver not initialized. ..." without
  // a driver; any other failure becomes DatastoreRuntimeError "Neo4j query execution
  // failed. ..." with the failure as cause. Cancellation passes unchanged.
  tavlo_core::Task<std::vector<boost::json::object>> _execute_native_query(std::string query,
                                                                           boost::json::object parameters) override;
  // Makes the two lookup indexes (if not there yet). A statement the server refuses is
  // run again, up to four times (two programs making the indexes at once: one of them
  // is refused); the failure of the last run is raised.
  tavlo_core::Task<void> create_required_indexes();

  const std::optional<std::string>& database() const noexcept { return database_; }
  const std::shared_ptr<utils::GraphitiLMInvokerAdapter>& llm_client() const noexcept { return llm_client_; }
  const std::shared_ptr<utils::GraphitiEMInvokerAdapter>& embedder() const noexcept { return embedder_; }

 protected:
  // The store before its construction steps: no adapters, no framework instance.
  GraphitiNeo4jGraphRAGDataStore(std::shared_ptr<GraphitiFramework> framework, std::optional<std::string> index_name,
                                 utils::GraphitiRerankerType reranker, std::optional<std::string> database);

 private:
  std::optional<std::string> database_;
  std::shared_ptr<utils::GraphitiLMInvokerAdapter> llm_client_;
  std::shared_ptr<utils::GraphitiEMInvokerAdapter> embedder_;
};

}  // namespace tavlo_datastore::graph_data_store
