/*
 * Holds the caller's LM and EM invokers with their LlamaIndex adapters, and answers queries
 * through the framework store's asynchronous structured query. query turns the raw answer into
 * rows.
 */
#include "tavlo_datastore/graph_data_store/llama_index_graph_rag_data_store.hpp"

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::graph_data_store {

namespace json = boost::json;
using tavlo_core::Task;

LlamaIndexGraphRAGDataStore::LlamaIndexGraphRAGDataStore(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker,
                                                         std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker)
    : lm_invoker_(std::move(lm_invoker)), em_invoker_(std::move(em_invoker)) {
  // An adapter is built only for an invoker that was given; otherwise it stays null.
  if (lm_invoker_) llm_ = std::make_shared<utils::LlamaIndexLMInvokerAdapter>(lm_invoker_);
  if (em_invoker_) embed_model_ = std::make_shared<utils::LlamaIndexEMInvokerAdapter>(em_invoker_);
}

Task<json::value> LlamaIndexGraphRAGDataStore::query_answer(std::string query, json::object kwargs) {
  auto self = shared_from_this();
  // A local copy keeps the framework store alive while the query is awaited.
  auto store = framework_store_;
  // Any query before set_framework_store fails here with DatastoreRuntimeError.
  if (!store) throw DatastoreRuntimeError("The LlamaIndex property-graph store is not initialized.");
  co_return co_await store->astructured_query(std::move(query), std::move(kwargs));
}

Task<std::vector<json::object>> LlamaIndexGraphRAGDataStore::query(std::string query, json::object kwargs) {
  auto self = shared_from_this();
  json::value answer = co_await query_answer(std::move(query), std::move(kwargs));
  co_return answer_rows(std::move(answer));
}

}  // namespace tavlo_datastore::graph_data_store
