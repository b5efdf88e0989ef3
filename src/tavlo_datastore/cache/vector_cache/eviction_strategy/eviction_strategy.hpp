#pragma once
// The contract of the eviction strategies, and the shared pass of the strategies that
// bound a cache by its number of entries.
//
// A strategy answers two questions: which eviction metadata a new cache entry carries
// (prepare_metadata, awaited by the caches when they store an entry; the map it gives
// is merged into the entry's metadata) and which entries leave a store now (evict,
// awaited once per pass by an eviction manager). Both are public non-virtual
// operations that hand their arguments to a protected hook a strategy overrides
// (do_prepare_metadata, do_evict); a class missing either hook is abstract. The hooks'
// own bodies raise DatastoreNotImplementedError with its default message, for a
// strategy that calls the contract's version explicitly.
//
//   std::shared_ptr<BaseEvictionStrategy> strategy = LRUEvictionStrategy::create(1000);
//   boost::json::object extra = co_await strategy->prepare_metadata();   // {}
//   co_await strategy->evict(store);                                     // one pass
//
// Named arguments of prepare_metadata travel as a boost::json::object (the named
// arguments of the cache's store call); each strategy reads its own and may refuse
// others. A strategy is configured by its constructor and only read afterwards, so
// one instance serves concurrent passes and prepare_metadata calls from any thread.
// When a shared_ptr owns the strategy, the task of each operation holds it from the
// call on.
//
// CapacityBasedEvictionStrategy keeps a capability-based store at no more than
// `max_entries` cache entries. One pass:
//   1. counts the entries (get_size) and returns when there are at most max_entries;
//   2. fetches, through the fulltext capability, the lowest entries in ascending order
//      of one metadata field (primary_metadata_key), num_to_evict + EVICTION_FETCH_BUFFER
//      of them, widening the window by EVICTION_FETCH_BUFFER while the records tied
//      with the boundary may run past it (_has_fetched_all_ties);
//   3. ranks the window in process by _sort_key (Python's ordering: numbers
//      numerically, texts by code point; a mixed position is a tavlo_core::TypeError
//      "'<' not supported between instances of 'str' and 'int'" before anything is
//      deleted) and deletes the lowest num_to_evict by one IN filter on "id";
//   4. logs "<Class> eviction: removed <n> entries." at info level.
// Counting and fetching select cache entries only ("metadata.original_key" exists)
// when the store's fulltext capability declares the EXISTS operator. A capability
// without EXISTS has every record read, page by page, and the entries picked out and
// ranked here. Either way a store shared with other data keeps that data. Where the
// capability reaches records by id (ChunkIdAccess), an entry is deleted only while
// its "original_key" is still the one read.
// Given an older vector store, a capacity strategy logs "<Class> eviction is only
// supported for BaseDataStore instances." at warning level and evicts nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_strategy {

using tavlo_core::Chunk;
using tavlo_core::Task;
// Named arguments of prepare_metadata.
using Kwargs = boost::json::object;

// The store a pass runs over: a capability-based store, or an older vector store (one
// that mixes in CacheCompatibleMixin offers the cache operations).
using EvictionStore = std::variant<std::shared_ptr<data_store::BaseDataStore>,
                                   std::shared_ptr<vector_data_store::BaseVectorDataStore>>;

// How many candidates a capacity pass fetches beyond the number it must evict, and
// the step by which it widens its fetch.
inline constexpr std::int64_t EVICTION_FETCH_BUFFER = 10;

class BaseEvictionStrategy : public std::enable_shared_from_this<BaseEvictionStrategy> {
 public:
  virtual ~BaseEvictionStrategy() = default;
  BaseEvictionStrategy(const BaseEvictionStrategy&) = delete;
  BaseEvictionStrategy& operator=(const BaseEvictionStrategy&) = delete;

  // The map the cache merges into the metadata of a new entry, from the named
  // arguments of its store call.
  Task<boost::json::object> prepare_metadata(Kwargs kwargs = {});
  // Runs one eviction pass over the store. Errors of the store pass unchanged.
  Task<void> evict(EvictionStore vector_store);

  // The bare name of the strategy's class ("LRUEvictionStrategy").
  std::string class_name() const;

 protected:
  BaseEvictionStrategy() = default;

  virtual Task<boost::json::object> do_prepare_metadata(Kwargs kwargs) = 0;
  virtual Task<void> do_evict(EvictionStore vector_store) = 0;
};

class CapacityBasedEvictionStrategy : public BaseEvictionStrategy {
 public:
  // Refuses a max_entries of 0 or less with DatastoreValueError "max_entries must be
  // a positive integer. Correct the value and retry.".
  explicit CapacityBasedEvictionStrategy(std::int64_t max_entries);

  // The most records the store may hold after a pass.
  std::int64_t max_entries() const noexcept { return max_entries_; }

  // The metadata key of the primary order ("last_used_at", "access_count").
  virtual std::string primary_metadata_key() const = 0;
  // The primary value of a record that lacks primary_metadata_key.
  virtual boost::json::value primary_default() const = 0;
  // The ranking key of one candidate; a lower key is evicted first.
  virtual std::vector<boost::json::value> _sort_key(const Chunk& chunk) const = 0;

  // The value of a record's metadata under primary_metadata_key (a null kept as
  // null), else primary_default.
  boost::json::value primary_value(const Chunk& chunk) const;
  // True when the pass may stop widening its fetch: every fetched candidate is
  // evicted, the window reaches past the run of records tied with the boundary (the
  // candidate at position num_to_evict), or the store has no further records (fewer
  // candidates than fetch_limit).
  bool _has_fetched_all_ties(const std::vector<Chunk>& candidates, std::int64_t num_to_evict,
                             std::int64_t fetch_limit) const;

 protected:
  // A new empty map; the named arguments are ignored.
  Task<boost::json::object> do_prepare_metadata(Kwargs kwargs) override;
  // The capacity pass (see the top of this file).
  Task<void> do_evict(EvictionStore vector_store) override;

  // The logger named after the concrete class, made on first use.
  const std::shared_ptr<tavlo_core::Logger>& logger() const;

 private:
  Task<void> evict_from(std::shared_ptr<data_store::BaseDataStore> store);

  std::int64_t max_entries_;
  mutable std::once_flag logger_once_;
  mutable std::shared_ptr<tavlo_core::Logger> logger_;
};

// The value of a chunk's metadata under `key`, or `fallback` when the key is absent
// (a present null stays null).
boost::json::value metadata_or(const Chunk& chunk, std::string_view key, boost::json::value fallback);

}  // namespace tavlo_datastore::cache::vector_cache::eviction_strategy
