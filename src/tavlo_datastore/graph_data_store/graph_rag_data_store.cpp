/*
 * Supplies the default bodies of the graph-RAG contract's pure operations, which throw
 * DatastoreNotImplementedError, and answer_rows, which shapes a framework's JSON answer into query
 * rows.
 */
#include "tavlo_datastore/graph_data_store/graph_rag_data_store.hpp"

#include <algorithm>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::graph_data_store {

// The declared bodies: reached only when an implementation defers to them.
tavlo_core::Task<std::vector<boost::json::object>> BaseGraphRAGDataStore::query(std::string, boost::json::object) {
  throw DatastoreNotImplementedError();
  co_return std::vector<boost::json::object>{};
}
tavlo_core::Task<void> BaseGraphRAGDataStore::delete_by_document_id(std::string, boost::json::object) {
  throw DatastoreNotImplementedError();
  co_return;
}
tavlo_core::Task<void> BaseGraphRAGDataStore::delete_by_chunk_id(std::string, boost::json::object) {
  throw DatastoreNotImplementedError();
  co_return;
}

// The all-or-nothing check decides the shape. [{"a":1},{"b":2}] gives two rows; [{"a":1},2] or a
// plain string gives one {"response": ...} row; [] gives zero rows.
std::vector<boost::json::object> answer_rows(boost::json::value answer) {
  std::vector<boost::json::object> rows;
  if (const auto* list = answer.if_array();
      list && std::all_of(list->begin(), list->end(), [](const boost::json::value& v) { return v.is_object(); })) {
    // Each row object is copied out of the answer, because get_object returns a reference into it.
    for (const auto& row : *list) rows.push_back(row.get_object());
  } else {
    rows.push_back(boost::json::object{{"response", std::move(answer)}});
  }
  return rows;
}

}  // namespace tavlo_datastore::graph_data_store
