#pragma once
// Time-to-live eviction. A new cache entry gets its time to live and its expiry time
// (prepare_metadata: "ttl", whole seconds, and "expire_at", the machine's local
// wall-clock time of the call plus the time to live as ISO 8601 text without zone,
// with six digits of microseconds only when they are not zero); a pass deletes every
// entry whose "expire_at" lies before the current time.
//
//   auto strategy = TTLEvictionStrategy::create("1h");
//   boost::json::object extra = co_await strategy->prepare_metadata({{"ttl", "30m"}});
//   // {"ttl": 1800, "expire_at": "2025-03-01T14:35:09.250000"}
//
// prepare_metadata reads one named argument, "ttl": whole seconds, a text with a unit
// suffix ("30m"), the number -1 (the entry never expires: an empty map), or absent or
// null (the strategy's own time to live). Any other name is refused with
// tavlo_core::TypeError "TTLEvictionStrategy.prepare_metadata() got an unexpected
// keyword argument '<name>'"; a time to live convert_ttl_to_seconds refuses raises
// its DatastoreValueError (the text "-1" among them); one that puts the expiry beyond
// the year 9999 raises tavlo_core::ValueError "date value out of range".
//
// A pass over a capability-based store sends one delete through its fulltext
// capability, filtered by "metadata.original_key" existing (cache entries only) and
// "metadata.expire_at" < the current time text: both sides are texts, compared by the
// store as texts (an entry whose text equals it stays). Texts written in another time
// zone or form compare as texts all the same. A store that cannot compare texts so or
// cannot select entries (no EXISTS, ChunkIdAccess::filters_order_texts false, a search
// index of typed fields, or a refusal of the filter) has its records read page by page
// and the expired entries picked out here and deleted by id. A pass over an
// older vector store awaits its delete_expired_entries with the current time (an
// older store without the cache operations raises tavlo_core::TypeError "'<Class>'
// object has no attribute 'delete_expired_entries'"). Errors of the store pass
// unchanged; nothing is logged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_strategy {

class TTLEvictionStrategy : public BaseEvictionStrategy {
 public:
  // `ttl`: whole seconds or a text convert_ttl_to_seconds accepts ("30m", "1h",
  // "2d"); refused values raise its DatastoreValueError (-1 among them).
  explicit TTLEvictionStrategy(const boost::json::value& ttl);
  explicit TTLEvictionStrategy(std::int64_t ttl);
  explicit TTLEvictionStrategy(std::string_view ttl);
  template <std::size_t N>
  explicit TTLEvictionStrategy(const char (&ttl)[N]) : TTLEvictionStrategy(std::string_view(ttl)) {}
  static std::shared_ptr<TTLEvictionStrategy> create(boost::json::value ttl);

  // The default time to live of new entries, in whole seconds.
  std::int64_t ttl() const noexcept { return ttl_; }

 protected:
  Task<boost::json::object> do_prepare_metadata(Kwargs kwargs) override;
  Task<void> do_evict(EvictionStore vector_store) override;

  // The clock both operations read: the system clock. Read once per call.
  virtual std::chrono::system_clock::time_point now() const;

 private:
  std::int64_t ttl_;
  // Set once a store refused to compare the expiry texts: later passes read the
  // entries and compare them here at once.
  std::atomic<bool> read_expired_{false};
};

}  // namespace tavlo_datastore::cache::vector_cache::eviction_strategy
