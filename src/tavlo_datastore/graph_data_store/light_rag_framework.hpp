#pragma once
// The LightRAG framework as the LightRAG stores use it: the instance's operations and
// its graph storage. The python_frameworks component implements them over the real
// framework in the embedded interpreter; tests implement them with fakes.

#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::graph_data_store {

namespace utils {
class LightRAGEMInvokerAdapter;
}

// The framework's graph storage (its chunk_entity_relation_graph). Upserts create or
// update.
class LightRAGGraphStorage {
 public:
  virtual ~LightRAGGraphStorage() = default;

  virtual tavlo_core::Task<void> upsert_node(std::string node_id, boost::json::object node_data) = 0;
  virtual tavlo_core::Task<void> upsert_edge(std::string source_node_id, std::string target_node_id,
                                             boost::json::object edge_data) = 0;
  // The node's edges as the storage reports them: a list of [source, target] pairs, or
  // null for a node it does not know.
  virtual tavlo_core::Task<boost::json::value> get_node_edges(std::string node_id) = 0;
  // Removes edges given as get_node_edges reported them.
  virtual tavlo_core::Task<void> remove_edges(boost::json::value edges) = 0;
  virtual tavlo_core::Task<void> remove_nodes(std::vector<std::string> node_ids) = 0;
  virtual tavlo_core::Task<void> delete_node(std::string node_id) = 0;
};

// One framework instance. Its storages read their connection settings while it is
// constructed and while initialize_storages and initialize_pipeline_status run.
class LightRAGInstance {
 public:
  virtual ~LightRAGInstance() = default;

  // The embedding function it was built with when that is a LightRAGEMInvokerAdapter;
  // null for any other embedding function.
  virtual std::shared_ptr<utils::LightRAGEMInvokerAdapter> embedding_func() const = 0;
  // Makes the storages ready.
  virtual tavlo_core::Task<void> initialize_storages() = 0;
  // Sets up the document-processing pipeline status (right after initialize_storages).
  virtual tavlo_core::Task<void> initialize_pipeline_status() = 0;
  // Indexes each text as one framework document under the identifier at its position;
  // done when they are indexed. The framework keeps one document pipeline per workspace
  // name for all its instances in the process: inserts and deletions of instances that
  // share one run one at a time.
  virtual tavlo_core::Task<void> ainsert(std::vector<std::string> input, std::vector<std::string> ids) = 0;
  // The framework's answer to `query`, with its named options.
  virtual tavlo_core::Task<boost::json::value> aquery(std::string query, boost::json::object kwargs) = 0;
  // Removes one framework document and what the framework derived from it; fails when
  // the framework reports a failure or refuses the deletion.
  virtual tavlo_core::Task<void> adelete_by_doc_id(std::string doc_id, boost::json::object kwargs) = 0;
  // The graph storage.
  virtual std::shared_ptr<LightRAGGraphStorage> chunk_entity_relation_graph() const = 0;
};

}  // namespace tavlo_datastore::graph_data_store
