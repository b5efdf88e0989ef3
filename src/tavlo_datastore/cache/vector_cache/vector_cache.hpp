#pragma once
// The cache over an older vector store that offers the cache operations
// (BaseVectorDataStore with CacheCompatibleMixin): a thin layer that picks the store's
// exact, fuzzy or semantic match by MatchingStrategy, adds the eviction strategy's
// metadata when it stores, and decodes stored text as JSON.
//
//   auto cache = VectorCache::create(store, {.matching_strategy = MatchingStrategy::FUZZY});
//   co_await cache->store("k", "v");
//   std::optional<boost::json::value> v = co_await cache->retrieve("k", MatchingStrategy::EXACT);
//   auto cached = cache->cache({.name = "get_user"})(get_user);   // Task<R> wrappers
//
// Unlike Cache it keeps no locks, writes nothing on a hit, opens no spans, logs
// nothing and validates nothing at construction; it neither starts nor stops nor
// closes its eviction manager (it only takes the manager's strategy). Every function it
// decorates gets a Task<R> wrapper; a plain function is called on the awaiting
// coroutine's own thread. The store is held, never closed.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/base.hpp"
#include "tavlo_datastore/cache/decorator.hpp"
#include "tavlo_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

namespace tavlo_datastore::cache::vector_cache {

namespace eviction_manager {
class BaseEvictionManager;
}
namespace eviction_strategy {
class BaseEvictionStrategy;
}

// Construction settings of VectorCache.
struct VectorCacheOptions {
  // Its strategy gives new entries their eviction metadata; the cache never starts,
  // stops or closes it.
  std::shared_ptr<eviction_manager::BaseEvictionManager> eviction_manager{};
  // The default strategy of decorated functions.
  MatchingStrategy matching_strategy = MatchingStrategy::EXACT;
  // The default matching parameters of decorated functions ("max_distance",
  // "min_similarity", "metadata"); nullopt or empty: none.
  std::optional<boost::json::object> matching_config{};
  // The default saving parameters of decorated functions: "metadata" (a map kept with
  // the entry), the others for the eviction strategy; nullopt or empty: none.
  std::optional<boost::json::object> saving_config{};
};

// Named arguments of VectorCache::store.
struct VectorCacheStoreArgs {
  std::optional<boost::json::object> metadata{};
  // Named options for the eviction strategy's prepare_metadata (e.g. {"ttl": "1h"});
  // not used without an eviction strategy.
  boost::json::object options{};
};

class VectorCache : public BaseCache, public std::enable_shared_from_this<VectorCache> {
 public:
  using Store = vector_data_store::BaseVectorDataStore;
  using Mixin = vector_data_store::mixin::CacheCompatibleMixin;

  // Over a store that is both a BaseVectorDataStore and a CacheCompatibleMixin.
  template <class S>
    requires std::is_base_of_v<Store, S> && std::is_base_of_v<Mixin, S>
  static std::shared_ptr<VectorCache> create(std::shared_ptr<S> vector_store, VectorCacheOptions options = {}) {
    std::shared_ptr<Mixin> mixin = vector_store;
    std::shared_ptr<Store> store = std::move(vector_store);
    return create_over(std::move(store), std::move(mixin), std::move(options));
  }
  static std::shared_ptr<VectorCache> create_over(std::shared_ptr<Store> vector_store, std::shared_ptr<Mixin> mixin,
                                                  VectorCacheOptions options);

  const std::shared_ptr<Store>& vector_store() const noexcept { return vector_store_; }
  const std::shared_ptr<eviction_manager::BaseEvictionManager>& eviction_manager() const noexcept {
    return eviction_manager_;
  }
  const std::shared_ptr<eviction_strategy::BaseEvictionStrategy>& eviction_strategy() const noexcept {
    return eviction_strategy_;
  }
  MatchingStrategy matching_strategy() const noexcept { return matching_strategy_; }
  const boost::json::object& matching_config() const noexcept { return matching_config_; }
  const boost::json::object& saving_config() const noexcept { return saving_config_; }

  // The decorator: takes `name`, `matching_strategy`, `matching_config` and
  // `saving_config` (each nullopt or empty: the cache's own); `eviction_config` and
  // `ttl` are refused. Every wrapper answers a Task.
  Decorator<PlainCalls::on_loop> cache(CacheArgs args = {});
  std::shared_ptr<CachedCalls> cached_calls(CacheArgs args) override;

  // The decoded value the store's match for `matching_strategy` answers, or nullopt
  // when it answers a value that tests false. Each entry of `matching_config` goes to
  // the store's match as the named argument of its name. The text form refuses an
  // unknown strategy with DatastoreValueError "Unknown matching strategy: <text>.
  // Check the name or id and retry.".
  Task<std::optional<boost::json::value>> retrieve(std::string key, MatchingStrategy matching_strategy,
                                                   std::optional<boost::json::object> matching_config = std::nullopt);
  Task<std::optional<boost::json::value>> retrieve(std::string key, std::string matching_strategy,
                                                   std::optional<boost::json::object> matching_config = std::nullopt);
  // With the cache's own strategy and no matching parameters.
  Task<std::optional<boost::json::value>> retrieve(std::string key) override;

  // Stores one entry through the store's store_cache, with the eviction metadata of
  // the cache's strategy (the caller's metadata wins over it).
  Task<void> store(std::string key, boost::json::value value, VectorCacheStoreArgs args);
  Task<void> store(std::string key, boost::json::value value) override;

  // The store's delete_entries_by_key with the key or keys and the metadata filter.
  Task<void> delete_(std::string key, std::optional<boost::json::object> metadata);
  Task<void> delete_(std::vector<std::string> keys, std::optional<boost::json::object> metadata);
  Task<void> delete_(std::string key) override;
  Task<void> delete_(std::vector<std::string> keys) override;

  // The store's clear.
  Task<void> clear() override;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  VectorCache(Key, std::shared_ptr<Store> vector_store, std::shared_ptr<Mixin> mixin, VectorCacheOptions options);

 private:
  class Calls;
  struct Hit {
    boost::json::value value;
    std::optional<std::string> text;
  };
  Task<std::optional<Hit>> match(std::string key, MatchingStrategy strategy, boost::json::object matching_config);

  std::shared_ptr<Store> vector_store_;
  std::shared_ptr<Mixin> mixin_;
  std::shared_ptr<eviction_manager::BaseEvictionManager> eviction_manager_;
  std::shared_ptr<eviction_strategy::BaseEvictionStrategy> eviction_strategy_;
  MatchingStrategy matching_strategy_;
  boost::json::object matching_config_;
  boost::json::object saving_config_;
};

}  // namespace tavlo_datastore::cache::vector_cache
