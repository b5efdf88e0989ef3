/*
 * Implements the LightRAG store's shared behaviour. Initialisation is lazy and runs once: an
 * atomic flag gives a lock-free fast path, and an async mutex with a second check of the flag
 * makes overlapping first callers wait for a single run. Insertion and queries forward to the
 * framework instance. The graph mapping writes a document node with an edge to each chunk node;
 * deletion by document reads those edges back to find the chunks, deletes them concurrently, then
 * clears the edges and nodes.
 */
#include "tavlo_datastore/graph_data_store/light_rag_data_store.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/utils/constants.hpp"
#include "tavlo_datastore/graph_data_store/utils/light_rag_em_invoker_adapter.hpp"

namespace tavlo_datastore::graph_data_store {

namespace json = boost::json;
using tavlo_core::Task;
using utils::LightRAGConstants;
using utils::LightRAGKeys;

BaseLightRAGDataStore::BaseLightRAGDataStore(std::shared_ptr<LightRAGInstance> instance)
    : instance_(std::move(instance)) {
  // Rejected here, so no method below checks instance_ for null.
  if (!instance_) throw DatastoreValueError("BaseLightRAGDataStore needs a LightRAG instance");
}

Task<void> BaseLightRAGDataStore::ensure_initialized() {
  auto self = shared_from_this();
  // Fast path without the lock once initialised.
  if (is_initialized_.load()) co_return;
  auto guard = co_await initializing_.lock();
  if (is_initialized_.load()) co_return;  // another caller finished it meanwhile
  // The adapter's probe runs before the hook; the flag is set only after both succeeded, so a
  // throw from either leaves it false.
  if (auto adapter = instance_->embedding_func()) co_await adapter->ensure_initialized();
  co_await _initialize_storages_and_pipeline();
  is_initialized_.store(true);
}

Task<void> BaseLightRAGDataStore::_initialize_storages_and_pipeline() {
  // The co_return makes this a coroutine, so the throw happens inside the task's body rather than
  // before a task is returned.
  throw DatastoreNotImplementedError();
  co_return;
}

Task<void> BaseLightRAGDataStore::map_file_id_to_chunk_ids_using_graph(std::string file_id,
                                                                       std::vector<std::string> chunk_ids) {
  auto self = shared_from_this();
  co_await ensure_initialized();
  auto graph = instance_->chunk_entity_relation_graph();
  json::object file_node{{LightRAGKeys::ENTITY_ID, file_id}, {LightRAGKeys::ENTITY_TYPE, LightRAGConstants::FILE_TYPE}};
  co_await graph->upsert_node(file_id, std::move(file_node));
  // Each chunk gets a node with the file as its source and an edge from the file node to it;
  // delete_by_document_id later reads these edges to find the chunks.
  for (const auto& chunk_id : chunk_ids) {
    json::object chunk_node{{LightRAGKeys::ENTITY_ID, chunk_id},
                            {LightRAGKeys::ENTITY_TYPE, LightRAGConstants::CHUNK_TYPE},
                            {LightRAGKeys::SOURCE_ID, file_id}};
    co_await graph->upsert_node(chunk_id, std::move(chunk_node));
    json::object edge{{LightRAGKeys::SOURCE_ID, file_id}};
    co_await graph->upsert_edge(file_id, chunk_id, std::move(edge));
  }
}

Task<void> BaseLightRAGDataStore::insert(std::vector<tavlo_core::Chunk> chunks) {
  auto self = shared_from_this();
  co_await ensure_initialized();
  // Checked after initialising, so a call with no chunks still initialises the store.
  if (chunks.empty()) throw tavlo_core::ValueError("insert needs at least one chunk");
  std::vector<std::string> contents;
  std::vector<std::string> ids;
  contents.reserve(chunks.size());
  ids.reserve(chunks.size());
  // The chunks are moved from; ids[i] stays paired with contents[i] for the framework call.
  for (auto& chunk : chunks) {
    contents.push_back(std::move(chunk.content));
    ids.push_back(std::move(chunk.id));
  }
  co_await instance_->ainsert(std::move(contents), std::move(ids));
}

Task<json::value> BaseLightRAGDataStore::query_answer(std::string query, json::object kwargs) {
  auto self = shared_from_this();
  // No ensure_initialized here: a query on an uninitialised store reaches the framework as it is.
  co_return co_await instance_->aquery(std::move(query), std::move(kwargs));
}

Task<std::vector<json::object>> BaseLightRAGDataStore::query(std::string query, json::object kwargs) {
  auto self = shared_from_this();
  json::value answer = co_await query_answer(std::move(query), std::move(kwargs));
  co_return answer_rows(std::move(answer));
}

Task<void> BaseLightRAGDataStore::delete_(std::string chunk_id) {
  auto self = shared_from_this();
  // Unlike delete_by_chunk_id: no initialisation, no options passed on, no wrapping of the error.
  co_await instance_->adelete_by_doc_id(std::move(chunk_id), json::object{});
}

Task<void> BaseLightRAGDataStore::delete_by_document_id(std::string document_id, json::object kwargs) {
  (void)kwargs;
  auto self = shared_from_this();
  co_await ensure_initialized();
  auto graph = instance_->chunk_entity_relation_graph();
  json::value edges = co_await graph->get_node_edges(document_id);
  std::vector<std::string> chunk_ids;
  // A null answer counts as no edges, so an unknown document leads to no chunk deletions.
  if (!edges.is_null()) {
    const json::array* items = edges.if_array();
    if (!items) throw tavlo_core::TypeError("The graph storage reported edges that are not a list");
    for (const auto& item : *items) {
      const json::array* pair = item.if_array();
      // Each edge must be a pair whose second element is a string, taken as a chunk id:
      // [["doc1","c1"],["doc1","c2"]] yields c1 and c2.
      if (!pair || pair->size() != 2 || !(*pair)[1].is_string()) {
        throw tavlo_core::ValueError("An edge of document " + document_id + " is not a pair of node identifiers");
      }
      chunk_ids.emplace_back((*pair)[1].get_string());
    }
  }
  std::vector<Task<void>> deletions;
  deletions.reserve(chunk_ids.size());
  // All deletions finish before any outcome is checked; the first failure in chunk order is
  // rethrown and the graph clean-up below is skipped, leaving the mapping in place.
  for (const auto& chunk_id : chunk_ids) deletions.push_back(delete_by_chunk_id(chunk_id));
  auto outcomes = co_await tavlo_core::gather(std::move(deletions));
  for (const auto& outcome : outcomes) {
    if (outcome.error()) std::rethrow_exception(outcome.error());
  }
  // A null answer becomes an empty list, so remove_edges is always given a list.
  json::value removed = edges.is_null() ? json::value(json::array{}) : edges;
  co_await graph->remove_edges(std::move(removed));
  co_await graph->remove_nodes(chunk_ids);
  co_await graph->delete_node(document_id);
}

Task<void> BaseLightRAGDataStore::delete_by_chunk_id(std::string chunk_id, json::object kwargs) {
  auto self = shared_from_this();
  co_await ensure_initialized();
  std::exception_ptr failure;
  try {
    co_await instance_->adelete_by_doc_id(chunk_id, std::move(kwargs));
  } catch (...) {
    // Cancellation passes unchanged; only other failures are wrapped.
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::ErrorInit init;
    init.message = "Failed to delete chunk " + chunk_id +
                   " in LightRAG. Check the datastore connection and configuration, then retry.";
    init.cause = failure;
    throw DatastoreValueError(std::move(init));
  }
}

}  // namespace tavlo_datastore::graph_data_store
