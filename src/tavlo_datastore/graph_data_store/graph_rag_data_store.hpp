#pragma once
// BaseGraphRAGDataStore: the contract of the graph retrieval-augmented-generation stores
// (LightRAG, Graphiti, LlamaIndex): answer a natural-language query over a knowledge
// graph and remove what one document or one chunk put into it. Indexing is not part of
// the contract. Each operation takes further named options (`kwargs`) that the
// contract does not read; each store says which it reads.
//
// The three operations are pure; their declared bodies raise
// DatastoreNotImplementedError with its default message. Stores live behind
// std::shared_ptr.

#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::graph_data_store {

class BaseGraphRAGDataStore : public std::enable_shared_from_this<BaseGraphRAGDataStore> {
 public:
  virtual ~BaseGraphRAGDataStore() = default;

  // Runs the query against the store; the result as a list of maps.
  virtual tavlo_core::Task<std::vector<boost::json::object>> query(std::string query,
                                                                   boost::json::object kwargs = {}) = 0;
  // Deletes the nodes and edges that belong to the document.
  virtual tavlo_core::Task<void> delete_by_document_id(std::string document_id, boost::json::object kwargs = {}) = 0;
  // Deletes the nodes and edges that belong to the chunk.
  virtual tavlo_core::Task<void> delete_by_chunk_id(std::string chunk_id, boost::json::object kwargs = {}) = 0;

 protected:
  BaseGraphRAGDataStore() = default;
  BaseGraphRAGDataStore(const BaseGraphRAGDataStore&) = delete;
  BaseGraphRAGDataStore& operator=(const BaseGraphRAGDataStore&) = delete;
};

// A framework's answer as query rows: a list of maps as it is; any other answer as the
// one row {"response": answer}.
std::vector<boost::json::object> answer_rows(boost::json::value answer);

}  // namespace tavlo_datastore::graph_data_store
