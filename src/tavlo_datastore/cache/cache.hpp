#pragma once
// The cache over a capability-based data store: each entry is one chunk of the store
// (identifier "cache_" + key, content the key, the value and the entry's bookkeeping
// in its metadata), found again by exact, fuzzy or semantic matching of its key.
//
//   auto cache = Cache::create(store, {.eviction_manager = manager});
//   co_await cache->start();                 // starts the eviction manager, if any
//   co_await cache->store("k", "v");
//   std::optional<boost::json::value> v = co_await cache->retrieve("k");
//   CacheArgs args{.name = "get_user"};
//   auto get_user_cached = cache->cache(args)(get_user);
//   co_await cache->close();
//
// The store needs the fulltext capability, and the vector capability for semantic
// matching. The cache holds the store without closing it, and starts and closes only
// its eviction manager. Every hit raises the entry's "access_count" and moves its
// "last_used_at" under a lock of that entry, so concurrent hits through one cache lose
// no count. store, retrieve, delete_ and clear each run in a span of their own
// (capability "cache").
//
// Keys are matched byte for byte: the exact lookup and the delete reach an entry by
// its id (which holds the key) and answer only an entry whose "original_key" is the
// key itself, so a store whose search only narrows (words, tags) never answers for
// another key. Where the fulltext capability reaches records by id directly
// (core::capabilities::ChunkIdAccess, as every store but the in-memory one does) no
// search is made: an exact hit is one read and one write of the two bookkeeping fields,
// a delete one removal made only while the record's "original_key" is the key. Where
// the store compares and writes at once (ChunkIdAccess::writes_if_unchanged), a hit's
// write is made only while the entry is still as the lookup read it, else the entry is
// read again under its lock and the hit counted on that, unless the entry was stored
// again meanwhile; where it cannot, the entry is read right before and the two fields
// alone are written (merged into the stored metadata where the store can). A key that
// is not UTF-8, or whose id the
// store cannot hold exactly (ChunkIdAccess::id_refusal), is refused by store and is a
// miss for every lookup. A value that is not text is kept as its JSON text.
//
// A second store of one key replaces the entry; where the store's create refuses an id
// it holds (core::capabilities::ExistingIdRefusal), the entry of that key, read first,
// is updated in place. A record of the application's that has an entry's id is never
// written over (store refuses the key). A store that fails otherwise leaves the entry
// stored before as it was.
//
// Entries are written with the local time as ISO text ("cache_created",
// "last_used_at"); expiry is the eviction manager's work, not checked on read.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/cache/base.hpp"
#include "tavlo_datastore/cache/decorator.hpp"
#include "tavlo_datastore/cache/lock_map.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"

namespace tavlo_datastore::data_store {
class BaseDataStore;
}
namespace tavlo_datastore::core::capabilities {
class ChunkIdAccess;
class ExistingIdRefusal;
}
namespace tavlo_datastore::cache::vector_cache::eviction_manager {
class BaseEvictionManager;
}
namespace tavlo_datastore::cache::vector_cache::eviction_strategy {
class BaseEvictionStrategy;
}

namespace tavlo_datastore::cache {

using EvictionManagerPtr = std::shared_ptr<vector_cache::eviction_manager::BaseEvictionManager>;
using EvictionStrategyPtr = std::shared_ptr<vector_cache::eviction_strategy::BaseEvictionStrategy>;

// Construction settings of Cache.
struct CacheOptions {
  // Started by start(), closed by close(); its strategy gives new entries their
  // eviction metadata. None: no eviction.
  EvictionManagerPtr eviction_manager{};
  // The default strategy of lookups and decorators.
  MatchingStrategy matching_strategy = MatchingStrategy::EXACT;
  // The default eviction options of decorated functions (e.g. {"ttl": "1h"}).
  std::optional<boost::json::object> eviction_config{};
  // The most entry locks kept (locks that are in use are never dropped). At least 1.
  std::int64_t max_locks = 100;
};

// Named arguments of Cache::retrieve.
struct CacheRetrieveArgs {
  // Nullopt: the cache's own strategy.
  std::optional<MatchingStrategy> matching_strategy{};
  core::capabilities::Filters filters{};
  // Fuzzy matching only.
  std::int64_t max_distance = 2;
  // Semantic matching only.
  double min_similarity = 0.8;
};

// Named arguments of Cache::store.
struct CacheStoreArgs {
  // Metadata of the caller's, kept with the entry after the cache's own keys.
  std::optional<boost::json::object> metadata{};
  // Named options for the eviction strategy's prepare_metadata (e.g. {"ttl": "1h"});
  // ignored without an eviction strategy.
  boost::json::object options{};
};

// Named arguments of Cache::delete_.
struct CacheDeleteArgs {
  core::capabilities::Filters filters{};
};

class Cache : public BaseCache, public std::enable_shared_from_this<Cache> {
 public:
  // Refuses a store without the fulltext capability ("Datastore must have fulltext
  // capability registered. Register a fulltext capability and retry."), SEMANTIC on a
  // store without the vector capability ("Semantic matching requires vector
  // capability. Register a vector capability and retry.") and a max_locks below 1
  // ("max_locks must be a positive integer. Correct the value and retry."), each with
  // DatastoreValueError.
  static std::shared_ptr<Cache> create(std::shared_ptr<data_store::BaseDataStore> data_store,
                                       CacheOptions options = {});
  ~Cache() override;

  const std::shared_ptr<data_store::BaseDataStore>& data_store() const noexcept { return data_store_; }
  const EvictionManagerPtr& eviction_manager() const noexcept { return eviction_manager_; }
  const EvictionStrategyPtr& eviction_strategy() const noexcept { return eviction_strategy_; }
  MatchingStrategy matching_strategy() const noexcept { return matching_strategy_; }
  const boost::json::object& eviction_config() const noexcept { return eviction_config_; }
  // True from a successful start() to the next successful close().
  bool is_started() const;

  // Starts the eviction manager once (CacheEvictionStartError when it fails).
  Task<void> start();
  // Closes the eviction manager this cache started (CacheEvictionCloseError when it
  // fails).
  Task<void> close();
  // The asynchronous scope: enter() starts and gives the cache; exit() closes. When
  // the scope ended with `scope_error`, a failing close is logged at warning level and
  // dropped, so the scope's error goes on; otherwise the close error is raised.
  Task<std::shared_ptr<Cache>> enter();
  Task<void> exit(std::exception_ptr scope_error);

  // The decorator of functions (see decorator.hpp): takes `name`,
  // `matching_strategy` (nullopt: the cache's own) and `eviction_config` (nullopt or
  // empty: the cache's own); other members of CacheArgs are refused. A function
  // answering a plain value gets a synchronous wrapper.
  Decorator<PlainCalls::blocking> cache(CacheArgs args = {});
  std::shared_ptr<CachedCalls> cached_calls(CacheArgs args) override;

  // Writes the entry of `key`, replacing an entry of the same key.
  Task<void> store(std::string key, boost::json::value value, CacheStoreArgs args);
  Task<void> store(std::string key, boost::json::value value) override;

  // The decoded value of the entry that matches `key`, or nullopt for a miss.
  Task<std::optional<boost::json::value>> retrieve(std::string key, CacheRetrieveArgs args);
  Task<std::optional<boost::json::value>> retrieve(std::string key) override;

  // Removes the entries of each key (that also match the filters).
  Task<void> delete_(std::string key, CacheDeleteArgs args);
  Task<void> delete_(std::vector<std::string> keys, CacheDeleteArgs args);
  Task<void> delete_(std::string key) override;
  Task<void> delete_(std::vector<std::string> keys) override;

  // Removes every entry of this cache (records of the store that are no cache entries
  // stay) and forgets every entry lock.
  Task<void> clear() override;

  // The lock of one entry (tests and diagnostics).
  std::shared_ptr<tavlo_core::AsyncMutex> chunk_lock(const std::string& chunk_id);
  // The identifiers whose locks are kept, least recently used first.
  std::vector<std::string> chunk_lock_ids() const;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  Cache(Key, std::shared_ptr<data_store::BaseDataStore> data_store, CacheOptions options);

 private:
  class Calls;
  // A lookup's hit: the decoded value and the stored text.
  struct Hit {
    boost::json::value value;
    std::string text;
  };

  Task<std::optional<Hit>> retrieve_hit(std::string key, CacheRetrieveArgs args);
  void validate_capability_for_strategy(MatchingStrategy strategy) const;
  Task<std::optional<tavlo_core::Chunk>> find_exact(std::string key, core::capabilities::Filters filters);
  Task<std::vector<tavlo_core::Chunk>> find_candidates(std::string key, core::capabilities::Filters filters);
  // The store's direct access to one record by its id, when its fulltext capability
  // has one; else none.
  std::shared_ptr<core::capabilities::ChunkIdAccess> id_access() const;
  // The record of exactly this id, or none.
  Task<std::optional<tavlo_core::Chunk>> find_by_id(std::string id);
  // Removes the records of exactly these ids: by the store's direct access, else one
  // delete per id, or (`as_list`, where the capability has IN) per batch of ids.
  Task<void> delete_ids(std::vector<std::string> ids, bool as_list = false);
  Task<void> record_hit(tavlo_core::Chunk found);
  Task<std::optional<tavlo_core::Chunk>> find_fuzzy(std::string key, core::capabilities::Filters filters,
                                                    std::int64_t max_distance);
  Task<std::optional<tavlo_core::Chunk>> find_semantic(std::string key, core::capabilities::Filters filters,
                                                       double min_similarity);
  // Creates through the vector capability when one is registered, else fulltext.
  Task<void> create_entry(tavlo_core::Chunk chunk);
  // The capability create_entry uses, when its create refuses an id it holds already
  // (and says so recognisably); else none: its create replaces.
  std::shared_ptr<core::capabilities::ExistingIdRefusal> existing_id_refusals() const;
  // Writes the content and metadata of the record of the chunk's id.
  Task<void> replace_entry(tavlo_core::Chunk chunk);
  // Why store refuses `key` (not UTF-8, or an id the store cannot hold exactly), as
  // the DatastoreValueError's message; none when it takes it.
  std::optional<std::string> key_refusal(const std::string& key) const;
  // Counts a hit on `chunk` as a search answered it, under the entry's lock.
  Task<void> update_cache_metadata(tavlo_core::Chunk chunk);
  Task<void> delete_keys(std::vector<std::string> keys, core::capabilities::Filters filters);
  Task<void> clear_entries();

  std::shared_ptr<tavlo_core::Logger> logger_;
  std::shared_ptr<data_store::BaseDataStore> data_store_;
  EvictionManagerPtr eviction_manager_;
  EvictionStrategyPtr eviction_strategy_;
  MatchingStrategy matching_strategy_;
  boost::json::object eviction_config_;
  LockMap chunk_locks_;
  mutable std::mutex started_mutex_;
  bool is_started_ = false;
  tavlo_core::AsyncMutex lifecycle_lock_;
};

}  // namespace tavlo_datastore::cache
