#pragma once
// LlamaIndexNeo4jGraphRAGDataStore: the LlamaIndex store over the framework's Neo4j
// property-graph store. It deletes what one chunk contributed to the graph that the
// framework's property-graph index wrote, and re-points what survives:
//
//   (:Chunk {id, document_id, ...})-[:MENTIONS]->(entity {id, triplet_source_id, ...})
//   (entity)-[rel {triplet_source_id}]->(entity)
//
// The cascade for one chunk: delete the entities only it supports, its relationships,
// its chunk node, the chunk nodes it left without relationships, then hand its
// triplet_source_id on the surviving nodes and relationships to a neighbour's. The
// server version, probed once at construction, chooses the subquery syntax.
//
// The framework runs in the embedded interpreter of the python_frameworks component;
// its blocking calls (construction, the probe, node deletes) run off the caller's loop.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_graph_rag_data_store.hpp"

namespace tavlo_datastore::graph_data_store {

struct LlamaIndexNeo4jGraphRAGDataStoreArgs {
  std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker{};
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker{};
  // Further named arguments of the framework store (database, refresh_schema, ...).
  boost::json::object kwargs{};
};

class LlamaIndexNeo4jGraphRAGDataStore : public LlamaIndexGraphRAGDataStore {
 public:
  using Args = LlamaIndexNeo4jGraphRAGDataStoreArgs;

  // The node and relationship propagation subqueries.
  static const std::string NODE_PROPAGATION_SUBQUERY;
  static const std::string RELATIONSHIP_PROPAGATION_SUBQUERY;

  // Builds the adapters, then the framework store (connected), then probes the
  // version. The framework's and the probe's errors pass unchanged.
  static std::shared_ptr<LlamaIndexNeo4jGraphRAGDataStore> create(std::string url, std::string username,
                                                                  std::string password, Args args = {});
  static std::shared_ptr<LlamaIndexNeo4jGraphRAGDataStore> create(std::shared_ptr<LlamaIndexFramework> framework,
                                                                  std::string url, std::string username,
                                                                  std::string password, Args args = {});

  // The version tuple of a version text ("5.26.0" -> 5, 26, 0; "5.27-aura" -> 5, 27,
  // 0). ValueError for a piece that is no whole number.
  static std::vector<std::int64_t> parse_version(std::string_view version);

  const std::vector<std::int64_t>& neo4j_version_tuple() const noexcept { return neo4j_version_tuple_; }
  // Asks the server ("CALL dbms.components()") for its version tuple.
  tavlo_core::Task<std::vector<std::int64_t>> _get_neo4j_version_tuple();
  // True from version 5.23.0 on.
  bool _should_use_variable_scope_clause() const;
  // The propagation statement for `entity`.
  std::string _generate_query(std::string_view entity, std::string_view match_statement,
                              std::string_view subquery) const;

  // Deletes every chunk of the document, one cascade after the other.
  tavlo_core::Task<void> delete_by_document_id(std::string document_id, boost::json::object kwargs = {}) override;
  // The cascade for one chunk.
  tavlo_core::Task<void> delete_by_chunk_id(std::string chunk_id, boost::json::object kwargs = {}) override;

  // The cascade's steps.
  tavlo_core::Task<void> _delete_mentioned_nodes(std::string chunk_id);
  tavlo_core::Task<void> _delete_relationships(std::string chunk_id);
  tavlo_core::Task<void> _delete_chunk_node(std::string chunk_id);
  // The ids of the chunk nodes the cascade of `chunk_id` may leave without
  // relationships (its neighbours' chunk nodes), read before anything is deleted.
  tavlo_core::Task<std::vector<std::string>> _collect_neighbour_chunks(std::string chunk_id);
  // Deletes the chunk nodes among `chunk_ids` that have no relationship left.
  tavlo_core::Task<void> _prune_orphaned_chunks(std::vector<std::string> chunk_ids);
  tavlo_core::Task<void> _propagate_triplet_source_ids(std::string chunk_id);
  tavlo_core::Task<void> _update_triplet_source_id_for_nodes(std::string chunk_id);
  tavlo_core::Task<void> _update_triplet_source_id_for_relationships(std::string chunk_id);

  struct ConstructionKey {
   private:
    friend class LlamaIndexNeo4jGraphRAGDataStore;
    ConstructionKey() = default;
  };
  LlamaIndexNeo4jGraphRAGDataStore(ConstructionKey, std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker,
                                   std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker);

 private:
  // The rows of a statement sent through query with `parameters` as its param_map.
  tavlo_core::Task<std::vector<boost::json::object>> run(std::string statement,
                                                         std::optional<boost::json::object> parameters);

  std::vector<std::int64_t> neo4j_version_tuple_;
};

}  // namespace tavlo_datastore::graph_data_store
