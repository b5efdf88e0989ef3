#pragma once
// BaseLightRAGDataStore: the graph-RAG store over a LightRAG framework instance. It
// indexes chunks as framework documents (one per chunk, under the chunk's identifier),
// answers queries through the framework, and deletes by chunk or by document. Beside
// what the framework derives from the text it writes one node per document with an
// edge to a node per chunk of that document (map_file_id_to_chunk_ids_using_graph);
// deletion by document follows those edges.
//
// Abstract: a concrete store fills _initialize_storages_and_pipeline (the
// PostgreSQL store, light_rag_postgres_data_store.hpp). The store initialises the
// framework lazily, once: the first mapping, insertion or deletion awaits
// ensure_initialized, which is serialised per store (overlapping first calls run the
// initialisation once). query and delete_ never initialise.

#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/graph_data_store/graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/light_rag_framework.hpp"

namespace tavlo_datastore::graph_data_store {

class BaseLightRAGDataStore : public BaseGraphRAGDataStore {
 public:
  // The framework instance (shared with the concrete store that built it; never
  // replaced, never closed here).
  const std::shared_ptr<LightRAGInstance>& instance() const noexcept { return instance_; }
  // True once ensure_initialized (or the concrete store's hook) completed.
  bool is_initialized() const noexcept { return is_initialized_.load(); }

  // Makes the store ready, once: the embedding adapter's dimension probe (when the
  // framework's embedding function is a LightRAGEMInvokerAdapter), then the hook. A
  // failure leaves the store uninitialised; the next call starts again.
  virtual tavlo_core::Task<void> ensure_initialized();
  // Initialises the framework's storages and pipeline status. Here:
  // DatastoreNotImplementedError.
  virtual tavlo_core::Task<void> _initialize_storages_and_pipeline();

  // Writes the document node, then for each chunk in order its node and the edge from
  // the document to it (2n + 1 graph-storage calls, one after another).
  virtual tavlo_core::Task<void> map_file_id_to_chunk_ids_using_graph(std::string file_id,
                                                                      std::vector<std::string> chunk_ids);
  // Indexes the chunks' contents as framework documents under the chunks' identifiers,
  // in one framework call. ValueError for an empty list (after initialising).
  virtual tavlo_core::Task<void> insert(std::vector<tavlo_core::Chunk> chunks);
  // The framework's answer, with the named options passed on unchanged (an object
  // "param" becomes the framework's query parameters). A list of maps is handed back
  // as it is; any other answer (LightRAG answers text) as one map {"response": answer}.
  tavlo_core::Task<std::vector<boost::json::object>> query(std::string query, boost::json::object kwargs = {}) override;
  // The framework's answer to `query` unchanged.
  virtual tavlo_core::Task<boost::json::value> query_answer(std::string query, boost::json::object kwargs = {});
  // Deletes the framework document of one chunk; the framework's error passes unchanged.
  virtual tavlo_core::Task<void> delete_(std::string chunk_id);
  // Deletes every chunk mapped to the document (concurrently), then the document's
  // edges, the chunk nodes and the document node. `kwargs` are ignored.
  tavlo_core::Task<void> delete_by_document_id(std::string document_id, boost::json::object kwargs = {}) override;
  // Deletes the framework document of one chunk, passing `kwargs` on; a failure of the
  // framework becomes DatastoreValueError (its cause: the framework's error).
  tavlo_core::Task<void> delete_by_chunk_id(std::string chunk_id, boost::json::object kwargs = {}) override;

 protected:
  explicit BaseLightRAGDataStore(std::shared_ptr<LightRAGInstance> instance);
  void set_initialized(bool value) noexcept { is_initialized_.store(value); }

 private:
  std::shared_ptr<LightRAGInstance> instance_;
  std::atomic<bool> is_initialized_{false};
  tavlo_core::AsyncMutex initializing_;
};

}  // namespace tavlo_datastore::graph_data_store
