#pragma once
// BaseDataStore: the base of every capability-based data store. A store holds at most
// one handler per capability kind (fulltext, vector, graph, hybrid, file), creates each
// through a hook its back end fills, and hands it out through one accessor per kind
// after checking that the store's class supports the kind and that this instance has
// registered it. Encryption is configured once on the store and handed to its
// fulltext, vector and hybrid handlers.
//
//   auto store = MyStore::create(...);
//   store->with_fulltext().with_vector(invoker).with_encryption(encryptor, {"content"});
//   auto chunks = co_await store->fulltext()->retrieve({...});
//
// Registration is fluent (every with_... returns the store). Registering a kind again
// replaces its handler in place, so registered_capabilities() keeps the order of first
// registration. Named options (`kwargs`) are passed to the hooks unchanged.
//
// Stores exist only behind std::shared_ptr: their coroutines hold shared_from_this().
// Every store constructor takes a ConstructionKey, which only BaseDataStore::make hands
// out, so a store cannot be made on the stack or by `new`; each store class offers a
// static `create` that calls make.
// Registration and the accessors are synchronous; the handler map is guarded, but the
// hooks run without the lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/core/capabilities/encryption_capability.hpp"
#include "tavlo_datastore/core/capabilities/file_capability.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/core/capabilities/hybrid_capability.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/capability_type.hpp"
#include "tavlo_datastore/data_store/data_store_class.hpp"
#include "tavlo_datastore/encryptor/encryptor.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::cache {
class Cache;
enum class MatchingStrategy;
namespace vector_cache::eviction_manager {
class BaseEvictionManager;
}
}  // namespace tavlo_datastore::cache

namespace tavlo_datastore::data_store {

using tavlo_core::Task;

// Named options handed on unchanged.
using Kwargs = boost::json::object;

using EMInvokerPtr = std::shared_ptr<tavlo_inference::BaseEMInvoker>;
using EncryptorPtr = std::shared_ptr<encryptor::BaseEncryptor>;

// A registered handler, typed by its kind (the alternative of the kind it is
// registered under; it may be null when the kind's hook gave none).
using CapabilityHandler = std::variant<std::shared_ptr<core::capabilities::BaseFulltextCapability>,
                                       std::shared_ptr<core::capabilities::BaseVectorCapability>,
                                       std::shared_ptr<core::capabilities::BaseGraphCapability>,
                                       std::shared_ptr<core::capabilities::BaseHybridCapability>,
                                       std::shared_ptr<core::capabilities::BaseFileCapability>>;

class BaseDataStore : public std::enable_shared_from_this<BaseDataStore> {
 protected:
  // The proof that a store is being made by make(): only BaseDataStore can create one.
  class ConstructionKey {
    ConstructionKey() = default;
    friend class BaseDataStore;
  };

 public:
  // Public so that derived classes can inherit it, yet callable only with a key.
  explicit BaseDataStore(ConstructionKey key);
  virtual ~BaseDataStore() = default;
  BaseDataStore(const BaseDataStore&) = delete;
  BaseDataStore& operator=(const BaseDataStore&) = delete;

  // The capability kinds the store's class supports; read afresh on every access.
  // Every store defines it; the base body raises DatastoreNotImplementedError.
  virtual std::vector<CapabilityType> supported_capabilities() const = 0;

  // The number of records matching `filters` (all records without filters). A single
  // clause counts as a one-clause tree. Every store defines it; the base body raises
  // DatastoreNotImplementedError. On a failed count a store calls
  // handle_get_size_error.
  virtual Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) = 0;

  // The registered kinds, in the order of their first registration.
  std::vector<CapabilityType> registered_capabilities() const;

  // The handler of each kind. NotSupportedException when the class does not support
  // the kind (or its hook gave no handler); NotRegisteredException when it does but
  // this store has not registered it.
  std::shared_ptr<core::capabilities::BaseFulltextCapability> fulltext() const;
  std::shared_ptr<core::capabilities::BaseVectorCapability> vector() const;
  std::shared_ptr<core::capabilities::BaseGraphCapability> graph() const;
  std::shared_ptr<core::capabilities::BaseHybridCapability> hybrid() const;
  std::shared_ptr<core::capabilities::BaseFileCapability> file() const;

  // Registration: calls the kind's hook with the options and stores its handler,
  // replacing one registered before. Support is not checked here: the hook of a kind
  // the store does not support raises (the base hooks raise
  // DatastoreNotImplementedError) and nothing is stored. with_vector refuses a null
  // invoker first (DatastoreValueError, EM_INVOKER_REQUIRED_MESSAGE). A store may
  // redefine these to take options of its own; a redefinition delegates to the base
  // operation.
  virtual BaseDataStore& with_fulltext(Kwargs kwargs = {});
  virtual BaseDataStore& with_vector(EMInvokerPtr em_invoker, Kwargs kwargs = {});
  virtual BaseDataStore& with_graph(Kwargs kwargs = {});
  virtual BaseDataStore& with_hybrid(std::vector<core::capabilities::SearchConfig> config, Kwargs kwargs = {});
  virtual BaseDataStore& with_file(Kwargs kwargs = {});

  // Configures field encryption ("content", "metadata.<dotted path>") and hands a new
  // encryption capability to the fulltext, vector and hybrid handlers registered so
  // far; handlers registered later get one through their hooks. Raises
  // DatastoreValueError for a null encryptor or no fields, and
  // DatastoreNotImplementedError when the store supports none of fulltext, vector and
  // hybrid (the encryptor and fields are then already replaced).
  virtual BaseDataStore& with_encryption(EncryptorPtr encryptor, std::vector<std::string> fields);

  // A new cache over this store (tavlo_datastore/cache/cache.hpp), with the given
  // eviction manager and matching strategy (nullopt: EXACT) and the cache's other
  // defaults. Refuses a store without a registered fulltext capability, then SEMANTIC
  // without a registered vector capability (DatastoreValueError, the cache's messages).
  // Defined with the caches, which every consumer of the core links.
  std::shared_ptr<cache::Cache> as_cache(
      std::shared_ptr<cache::vector_cache::eviction_manager::BaseEvictionManager> eviction_manager = nullptr,
      std::optional<cache::MatchingStrategy> matching_strategy = std::nullopt);

  // Translates a filter into the back end's native form. A store class that has one
  // declares its own static translate_query_filter (with its own result type); the
  // base raises DatastoreNotImplementedError.
  static boost::json::value translate_query_filter(const core::filters::FilterInput& query_filter,
                                                   Kwargs kwargs = {});

  // The descriptor of this store's class (its dynamic type).
  DataStoreClass data_store_class() const { return DataStoreClass::of_object(*this); }

 protected:
  // A new Store, owned by a shared_ptr, made with its constructor (ConstructionKey,
  // args...). A store class's static `create` calls it.
  template <class Store, class... Args>
  static std::shared_ptr<Store> make(Args&&... args) {
    static_assert(std::is_base_of_v<BaseDataStore, Store>);
    return std::make_shared<Store>(ConstructionKey(), std::forward<Args>(args)...);
  }

  // Hooks that build a new handler over the store's client, index or map. The base
  // bodies raise DatastoreNotImplementedError. Hooks of stores that support
  // encryption pass initialize_encryption_capability() to the handler they build.
  virtual std::shared_ptr<core::capabilities::BaseFulltextCapability> initialize_fulltext_capabilities(
      Kwargs kwargs);
  virtual std::shared_ptr<core::capabilities::BaseVectorCapability> initialize_vector_capabilities(
      EMInvokerPtr em_invoker, Kwargs kwargs);
  virtual std::shared_ptr<core::capabilities::BaseGraphCapability> initialize_graph_capabilities(Kwargs kwargs);
  virtual std::shared_ptr<core::capabilities::BaseHybridCapability> initialize_hybrid_capabilities(
      std::vector<core::capabilities::SearchConfig> config, Kwargs kwargs);
  virtual std::shared_ptr<core::capabilities::BaseFileCapability> initialize_file_capabilities(Kwargs kwargs);

  // The encryption capability for a handler: DatastoreNotImplementedError when the
  // store supports none of fulltext, vector and hybrid; otherwise
  // build_encryption_capability(). The options are ignored by the base.
  virtual std::shared_ptr<core::capabilities::EncryptionCapability> initialize_encryption_capability(
      Kwargs kwargs = {});
  // A new encryption capability over the configured encryptor and fields, or null
  // when encryption is not configured.
  std::shared_ptr<core::capabilities::EncryptionCapability> build_encryption_capability() const;

  // The checked access behind the accessors: support, then registration, then the
  // handler (a registered kind whose hook gave null counts as not supported). A text
  // behaves as the kind it names; any other text is not supported.
  CapabilityHandler get_capability_property(CapabilityType capability) const;
  CapabilityHandler get_capability_property(std::string_view capability) const;
  // The registered handler of a kind; NotSupportedException when there is none.
  CapabilityHandler get_capability_handler(CapabilityType capability) const;

  // Logs "Failed to get size from <source>[ <context>]: <error>" and raises
  // DatastoreRuntimeError with `error` as its cause.
  [[noreturn]] void handle_get_size_error(std::exception_ptr error, std::string_view context = "") const;
  // The source named by handle_get_size_error: "datastore", or the text form of the
  // store's engine for stores built on one.
  virtual std::string size_error_source() const { return "datastore"; }

  // Encryption settings as configured by with_encryption.
  EncryptorPtr encryptor() const;
  std::set<std::string> encrypted_fields() const;
  // The encryption capability with_encryption last handed to the handlers.
  std::shared_ptr<core::capabilities::EncryptionCapability> encryption_capability() const;

  // Logger "tavlo_datastore.data_store.base"; a store may replace it.
  std::shared_ptr<tavlo_core::Logger> logger_;

 private:
  struct HandlerSlot {
    CapabilityType kind;
    CapabilityHandler handler;
    // The same handler as a DataStoreCapability, which takes encryption (fulltext,
    // vector and hybrid handlers, and graph or file handlers that are one too).
    std::shared_ptr<core::capabilities::DataStoreCapability> capability;
  };

  // Stores a hook's handler under its kind. `encryption_before_hook` is the encryption
  // capability as it was before the hook ran.
  void store_handler(CapabilityType kind, CapabilityHandler handler,
                     const std::shared_ptr<core::capabilities::EncryptionCapability>& encryption_before_hook);
  template <class Handler>
  std::shared_ptr<Handler> typed_property(CapabilityType kind) const {
    return std::get<std::shared_ptr<Handler>>(get_capability_property(kind));
  }

  mutable std::mutex mutex_;
  std::vector<HandlerSlot> handlers_;
  EncryptorPtr encryptor_;
  std::set<std::string> encrypted_fields_;
  std::shared_ptr<core::capabilities::EncryptionCapability> encryption_capability_;
};

}  // namespace tavlo_datastore::data_store
