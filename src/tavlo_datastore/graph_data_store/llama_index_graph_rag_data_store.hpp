#pragma once
// LlamaIndexGraphRAGDataStore: the graph-RAG store over a LlamaIndex property-graph
// store. It keeps the caller's invokers and their LlamaIndex adapters (for the store's
// users, who hand them to the framework's index), and answers `query` with the
// framework store's asynchronous structured query. The store is built in this order:
// invokers and adapters first, the framework store last. The deletions are left to the
// concrete store (llama_index_neo4j_graph_rag_data_store.hpp).

#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store/graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_framework.hpp"
#include "tavlo_datastore/graph_data_store/utils/llama_index_em_invoker_adapter.hpp"
#include "tavlo_datastore/graph_data_store/utils/llama_index_lm_invoker_adapter.hpp"
#include "tavlo_inference/em_invoker.hpp"
#include "tavlo_inference/lm_invoker.hpp"

namespace tavlo_datastore::graph_data_store {

class LlamaIndexGraphRAGDataStore : public BaseGraphRAGDataStore {
 public:
  const std::shared_ptr<tavlo_inference::BaseLMInvoker>& lm_invoker() const noexcept { return lm_invoker_; }
  const std::shared_ptr<tavlo_inference::BaseEMInvoker>& em_invoker() const noexcept { return em_invoker_; }
  // The adapters: null exactly when the matching invoker was not given.
  const std::shared_ptr<utils::LlamaIndexLMInvokerAdapter>& llm() const noexcept { return llm_; }
  const std::shared_ptr<utils::LlamaIndexEMInvokerAdapter>& embed_model() const noexcept { return embed_model_; }
  // The framework store the store was combined with.
  const std::shared_ptr<LlamaIndexPropertyGraphStore>& framework_store() const noexcept { return framework_store_; }

  // The framework store's astructured_query result as rows: a list of maps is handed
  // back as it is; any other answer as one map {"response": answer}.
  tavlo_core::Task<std::vector<boost::json::object>> query(std::string query, boost::json::object kwargs = {}) override;
  // astructured_query(query, **kwargs), its result unchanged.
  virtual tavlo_core::Task<boost::json::value> query_answer(std::string query, boost::json::object kwargs = {});

 protected:
  // Keeps the invokers and builds their adapters (an adapter's error stops here).
  LlamaIndexGraphRAGDataStore(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker,
                              std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker);
  // The last step of construction: the framework store, built from the extra named
  // arguments only.
  void set_framework_store(std::shared_ptr<LlamaIndexPropertyGraphStore> store) { framework_store_ = std::move(store); }

 private:
  std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker_;
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker_;
  std::shared_ptr<utils::LlamaIndexLMInvokerAdapter> llm_;
  std::shared_ptr<utils::LlamaIndexEMInvokerAdapter> embed_model_;
  std::shared_ptr<LlamaIndexPropertyGraphStore> framework_store_;
};

}  // namespace tavlo_datastore::graph_data_store
