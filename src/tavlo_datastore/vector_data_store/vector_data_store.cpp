/*
 * Implements the contract's public operations and its default hooks. Each public operation hands
 * its hook's task to detail::holding together with keep_alive(), so the task keeps the store alive
 * until it finishes. Overloads that take one item wrap it in a one-element list, so the hooks see
 * only lists. The logger is picked once, on first use, according to logger_choice_. The default
 * hooks are coroutines, so their errors surface when the task is awaited; do_clear completes
 * without doing anything.
 */
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

#include <typeinfo>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/observability/trace.hpp"

namespace tavlo_datastore::vector_data_store {

// The invoker is checked first, and each call wraps it in a new EMInvokerEmbeddings, so two calls
// give two different wrappers; without an invoker the embeddings pointer is returned as held, null
// when there is none.
std::shared_ptr<tavlo_inference::Embeddings> StoreEmbedding::as_embeddings() const {
  if (em_invoker_) return std::make_shared<tavlo_inference::EMInvokerEmbeddings>(em_invoker_);
  return embeddings_;
}

BaseVectorDataStore::BaseVectorDataStore(ConstructionKey, StoreEmbedding embedding, LoggerChoice logger)
    : embedding_(std::move(embedding)), logger_choice_(logger) {}

// typeid on *this gives the dynamic type, so a call made from the base class still yields the
// most-derived class's bare name.
std::string BaseVectorDataStore::class_name() const { return observability::trace::bare_class_name(typeid(*this)); }

// For example, class_name() "InMemoryVectorDataStore" and operation "get_size" give "The method
// `InMemoryVectorDataStore.get_size` is not implemented. Subclasses should override …".
std::string BaseVectorDataStore::not_implemented_message(std::string_view operation) const {
  return "The method `" + class_name() + "." + std::string(operation) +
         "` is not implemented. Subclasses should override this method to provide the intended functionality.";
}

// The lock yields null when no shared_ptr owns the store, and holding then keeps nothing alive.
std::shared_ptr<const void> BaseVectorDataStore::keep_alive() const { return weak_from_this().lock(); }

const std::shared_ptr<tavlo_core::Logger>& BaseVectorDataStore::logger() const {
  // call_once builds the logger exactly once, even if several threads race here; every later call
  // returns the same cached pointer. Because class_name() is virtual, OWN names the logger after
  // the derived class.
  std::call_once(logger_once_, [this] {
    logger_ = logger_choice_ == LoggerChoice::OWN ? tavlo_core::LoggerManager().get_logger(class_name())
                                                  : contract_logger();
  });
  return logger_;
}

const std::shared_ptr<tavlo_core::Logger>& BaseVectorDataStore::contract_logger() {
  // This is a function-local static, initialised once in a thread-safe way and shared by every
  // store that chooses CONTRACT.
  static const std::shared_ptr<tavlo_core::Logger> logger =
      tavlo_core::LoggerManager().get_logger(std::string(VECTOR_DATA_STORE_LOGGER_NAME));
  return logger;
}

// ---- public operations: one hook each ------------------------------------------------------

Task<std::int64_t> BaseVectorDataStore::get_size() { return detail::holding(keep_alive(), do_get_size()); }

Task<std::vector<Chunk>> BaseVectorDataStore::query(std::string query, QueryArgs args) {
  return detail::holding(keep_alive(), do_query(std::move(query), std::move(args)));
}

// Wraps the single id in a list so the hook receives the same shape as the list overload.
Task<std::vector<Chunk>> BaseVectorDataStore::query_by_id(std::string id) {
  std::vector<std::string> ids;
  ids.push_back(std::move(id));
  return detail::holding(keep_alive(), do_query_by_id(std::move(ids)));
}

Task<std::vector<Chunk>> BaseVectorDataStore::query_by_id(std::vector<std::string> ids) {
  return detail::holding(keep_alive(), do_query_by_id(std::move(ids)));
}

Task<std::vector<std::string>> BaseVectorDataStore::add_chunks(Chunk chunk, Kwargs kwargs) {
  std::vector<Chunk> chunks;
  chunks.push_back(std::move(chunk));
  return detail::holding(keep_alive(), do_add_chunks(std::move(chunks), std::move(kwargs)));
}

Task<std::vector<std::string>> BaseVectorDataStore::add_chunks(std::vector<Chunk> chunks, Kwargs kwargs) {
  return detail::holding(keep_alive(), do_add_chunks(std::move(chunks), std::move(kwargs)));
}

Task<void> BaseVectorDataStore::delete_chunks(Kwargs kwargs) {
  return detail::holding(keep_alive(), do_delete_chunks(std::move(kwargs)));
}

Task<void> BaseVectorDataStore::delete_chunks_by_ids(std::string id, Kwargs kwargs) {
  std::vector<std::string> ids;
  ids.push_back(std::move(id));
  return detail::holding(keep_alive(), do_delete_chunks_by_ids(std::move(ids), std::move(kwargs)));
}

Task<void> BaseVectorDataStore::delete_chunks_by_ids(std::vector<std::string> ids, Kwargs kwargs) {
  return detail::holding(keep_alive(), do_delete_chunks_by_ids(std::move(ids), std::move(kwargs)));
}

Task<void> BaseVectorDataStore::clear() { return detail::holding(keep_alive(), do_clear()); }

Task<std::vector<Chunk>> BaseVectorDataStore::query_by_field(boost::json::object retrieval_params,
                                                             QueryByFieldArgs args) {
  return detail::holding(keep_alive(), do_query_by_field(std::move(retrieval_params), std::move(args)));
}

Task<std::vector<Chunk>> BaseVectorDataStore::query_by_vector(tavlo_inference::Vector vector, QueryByVectorArgs args) {
  return detail::holding(keep_alive(), do_query_by_vector(std::move(vector), std::move(args)));
}

// ---- the contract's own hooks ------------------------------------------------------------
//
// Each raises when awaited, not when called.

Task<std::int64_t> BaseVectorDataStore::do_get_size() {
  // The co_return makes this function a coroutine, so the throw is stored in the returned task and
  // raised on co_await rather than at the call.
  throw DatastoreNotImplementedError(not_implemented_message("get_size"));
  co_return 0;
}

Task<std::vector<Chunk>> BaseVectorDataStore::do_query(std::string, QueryArgs) {
  // This error carries the default message, unlike the named not-implemented message of the three
  // optional hooks.
  throw DatastoreNotImplementedError();
  co_return std::vector<Chunk>{};
}

Task<std::vector<Chunk>> BaseVectorDataStore::do_query_by_id(std::vector<std::string>) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Chunk>{};
}

Task<std::vector<std::string>> BaseVectorDataStore::do_add_chunks(std::vector<Chunk>, Kwargs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<std::string>{};
}

Task<void> BaseVectorDataStore::do_delete_chunks(Kwargs) {
  throw DatastoreNotImplementedError();
  co_return;
}

Task<void> BaseVectorDataStore::do_delete_chunks_by_ids(std::vector<std::string>, Kwargs) {
  throw DatastoreNotImplementedError();
  co_return;
}

// With no override, clear finishes immediately and leaves every entry in place.
Task<void> BaseVectorDataStore::do_clear() { co_return; }

Task<std::vector<Chunk>> BaseVectorDataStore::do_query_by_field(boost::json::object, QueryByFieldArgs) {
  throw DatastoreNotImplementedError(not_implemented_message("query_by_field"));
  co_return std::vector<Chunk>{};
}

Task<std::vector<Chunk>> BaseVectorDataStore::do_query_by_vector(tavlo_inference::Vector, QueryByVectorArgs) {
  throw DatastoreNotImplementedError(not_implemented_message("query_by_vector"));
  co_return std::vector<Chunk>{};
}

}  // namespace tavlo_datastore::vector_data_store
