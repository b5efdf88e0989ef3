#pragma once
// The contract of the older vector stores: stores that keep chunks with their
// embedding vectors and answer similarity queries by text and by vector, look-ups by
// id and by metadata field, and deletions. It stands beside the capability-based
// stores (BaseDataStore); neither derives from the other.
//
// Public operations are non-virtual; each hands its arguments on to one protected
// hook named do_<operation>, which a store overrides:
//
//   do_query, do_query_by_id, do_add_chunks,      pure: a store must provide them (a
//   do_delete_chunks, do_delete_chunks_by_ids     class missing one is abstract)
//   do_get_size, do_query_by_field,               raise the named not-implemented
//   do_query_by_vector                            error unless overridden
//   do_clear                                      does nothing unless overridden
//
// The pure hooks have bodies of their own (DatastoreNotImplementedError with its
// default message) for a store that calls the contract's version explicitly.
// Operations that take "one X or a list of X" have an overload for each; the hook
// always gets the list. Further named arguments travel as a boost::json::object
// (`Kwargs`); each store names the ones it reads. A store may add typed overloads of
// its own (the in-memory store's add_chunks with vectors, say); such an overload hides
// the contract's overloads of that name in the store's class, which stay reachable
// through BaseVectorDataStore.
//
// Stores exist only behind std::shared_ptr: the constructor takes a ConstructionKey
// that only make() hands out, and each store offers a static `create`. A task an
// operation gives holds the store from the call on (see detail::holding), so a caller
// may let the store go before awaiting it.
//
//   auto store = InMemoryVectorDataStore::create(invoker);
//   std::vector<std::string> ids = co_await store->add_chunks(std::move(chunks));
//   QueryArgs args{.top_k = 5};
//   std::vector<Chunk> found = co_await store->query("banana", std::move(args));

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_inference/em_invoker.hpp"
#include "tavlo_inference/embeddings.hpp"

namespace tavlo_datastore::vector_data_store {

using tavlo_core::Chunk;
using tavlo_core::Task;
// Further named arguments of an operation.
using Kwargs = boost::json::object;

namespace detail {
// Awaits `task` while holding `owner`. The frame takes `owner` when the call is made:
// an operation that hands its hook's task to this keeps its store alive from the call
// to the end of the task.
template <class T>
Task<T> holding([[maybe_unused]] std::shared_ptr<const void> owner, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    co_return co_await std::move(task);
  }
}
}  // namespace detail

// The name of the contract's module, and of the logger of the stores that set none of
// their own.
inline constexpr std::string_view VECTOR_DATA_STORE_LOGGER_NAME = "tavlo_datastore.vector_data_store.vector_data_store";
// The default least similarity of query_by_vector.
inline constexpr double DEFAULT_MIN_SIMILARITY = 0.8;

// The embedding model of a store: an embedding invoker, an object of the retrieval
// framework's embeddings interface, or none (also for a null pointer of either kind).
class StoreEmbedding {
 public:
  StoreEmbedding() = default;
  StoreEmbedding(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <class T>
    requires std::is_convertible_v<T*, tavlo_inference::BaseEMInvoker*>
  StoreEmbedding(std::shared_ptr<T> em_invoker)  // NOLINT(google-explicit-constructor)
      : em_invoker_(std::move(em_invoker)) {}
  template <class T>
    requires(std::is_convertible_v<T*, tavlo_inference::Embeddings*> &&
             !std::is_convertible_v<T*, tavlo_inference::BaseEMInvoker*>)
  StoreEmbedding(std::shared_ptr<T> embeddings)  // NOLINT(google-explicit-constructor)
      : embeddings_(std::move(embeddings)) {}

  bool has_value() const noexcept { return em_invoker_ != nullptr || embeddings_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // The invoker, or null when the embedding is not one.
  const std::shared_ptr<tavlo_inference::BaseEMInvoker>& em_invoker() const noexcept { return em_invoker_; }
  // The embeddings object, or null when the embedding is not one.
  const std::shared_ptr<tavlo_inference::Embeddings>& embeddings() const noexcept { return embeddings_; }
  // What an adapter embeds through: an invoker wrapped in a new EMInvokerEmbeddings,
  // an embeddings object itself, null for none.
  std::shared_ptr<tavlo_inference::Embeddings> as_embeddings() const;

  bool operator==(const StoreEmbedding&) const = default;

 private:
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker_;
  std::shared_ptr<tavlo_inference::Embeddings> embeddings_;
};

// Named arguments of query.
struct QueryArgs {
  // The most results (stores that accept none take it as "all").
  std::optional<std::int64_t> top_k = constants::DEFAULT_TOP_K;
  // Further store-specific parameters (each store reads its own keys).
  std::optional<boost::json::object> retrieval_params{};
};

// Named arguments of query_by_vector.
struct QueryByVectorArgs {
  std::optional<std::int64_t> top_k = constants::DEFAULT_TOP_K;
  // The least similarity score asked for (each store says whether it applies it).
  double min_similarity = DEFAULT_MIN_SIMILARITY;
  std::optional<boost::json::object> retrieval_params{};
};

// Named arguments of query_by_field.
struct QueryByFieldArgs {
  // The most results; none: every match.
  std::optional<std::int64_t> limit{};
  Kwargs kwargs{};
};

class BaseVectorDataStore : public std::enable_shared_from_this<BaseVectorDataStore> {
 protected:
  // The proof that a store is being made by make(): only this class creates one.
  class ConstructionKey {
    ConstructionKey() = default;
    friend class BaseVectorDataStore;
  };

  // Which logger logger() gives.
  enum class LoggerChoice {
    CONTRACT,  // the contract's, named VECTOR_DATA_STORE_LOGGER_NAME
    OWN,       // one named after the store's class name (class_name())
  };

 public:
  // Public so that derived classes can inherit it, yet callable only with a key.
  explicit BaseVectorDataStore(ConstructionKey key, StoreEmbedding embedding = {},
                               LoggerChoice logger = LoggerChoice::CONTRACT);
  virtual ~BaseVectorDataStore() = default;
  BaseVectorDataStore(const BaseVectorDataStore&) = delete;
  BaseVectorDataStore& operator=(const BaseVectorDataStore&) = delete;

  // The model the store embeds texts with, exactly as given to the store.
  const StoreEmbedding& embedding() const noexcept { return embedding_; }
  // The name of the store's class as the messages and loggers give it: the bare name
  // of the most-derived class ("InMemoryVectorDataStore", a subclass's own name).
  virtual std::string class_name() const;

  // The number of stored entries.
  Task<std::int64_t> get_size();
  // At most top_k chunks for the query text, each with its score, best first.
  Task<std::vector<Chunk>> query(std::string query, QueryArgs args = {});
  // The chunks stored under the id or ids.
  Task<std::vector<Chunk>> query_by_id(std::string id);
  Task<std::vector<Chunk>> query_by_id(std::vector<std::string> ids);
  // Stores the chunk or chunks; answers the ids given to them.
  Task<std::vector<std::string>> add_chunks(Chunk chunk, Kwargs kwargs = {});
  Task<std::vector<std::string>> add_chunks(std::vector<Chunk> chunks, Kwargs kwargs = {});
  // Deletes the chunks that the named arguments select (names of the store's own).
  Task<void> delete_chunks(Kwargs kwargs = {});
  // Deletes the chunk or chunks with the id or ids.
  Task<void> delete_chunks_by_ids(std::string id, Kwargs kwargs = {});
  Task<void> delete_chunks_by_ids(std::vector<std::string> ids, Kwargs kwargs = {});
  // Removes every entry.
  Task<void> clear();
  // The chunks whose metadata matches the criteria, chosen by metadata alone.
  Task<std::vector<Chunk>> query_by_field(boost::json::object retrieval_params, QueryByFieldArgs args = {});
  // At most top_k chunks nearest the vector, each with its score, best first.
  Task<std::vector<Chunk>> query_by_vector(tavlo_inference::Vector vector, QueryByVectorArgs args = {});

  // The message of the named not-implemented error of an operation: "The method
  // `<class_name()>.<operation>` is not implemented. Subclasses should override this
  // method to provide the intended functionality."
  std::string not_implemented_message(std::string_view operation) const;

 protected:
  // A new Store, owned by a shared_ptr, made with its constructor (ConstructionKey,
  // args...). A store class's static `create` calls it.
  template <class Store, class... Args>
  static std::shared_ptr<Store> make(Args&&... args) {
    static_assert(std::is_base_of_v<BaseVectorDataStore, Store>);
    return std::make_shared<Store>(ConstructionKey(), std::forward<Args>(args)...);
  }

  // The store while a shared_ptr owns it (null otherwise), for detail::holding.
  std::shared_ptr<const void> keep_alive() const;
  // The store's logger (see LoggerChoice), made on first use.
  const std::shared_ptr<tavlo_core::Logger>& logger() const;
  // The contract's logger, named VECTOR_DATA_STORE_LOGGER_NAME, made on first use.
  static const std::shared_ptr<tavlo_core::Logger>& contract_logger();

  // ---- hooks ----
  virtual Task<std::int64_t> do_get_size();
  virtual Task<std::vector<Chunk>> do_query(std::string query, QueryArgs args) = 0;
  virtual Task<std::vector<Chunk>> do_query_by_id(std::vector<std::string> ids) = 0;
  virtual Task<std::vector<std::string>> do_add_chunks(std::vector<Chunk> chunks, Kwargs kwargs) = 0;
  virtual Task<void> do_delete_chunks(Kwargs kwargs) = 0;
  virtual Task<void> do_delete_chunks_by_ids(std::vector<std::string> ids, Kwargs kwargs) = 0;
  virtual Task<void> do_clear();
  virtual Task<std::vector<Chunk>> do_query_by_field(boost::json::object retrieval_params, QueryByFieldArgs args);
  virtual Task<std::vector<Chunk>> do_query_by_vector(tavlo_inference::Vector vector, QueryByVectorArgs args);

 private:
  StoreEmbedding embedding_;
  LoggerChoice logger_choice_;
  mutable std::once_flag logger_once_;
  mutable std::shared_ptr<tavlo_core::Logger> logger_;
};

}  // namespace tavlo_datastore::vector_data_store
