#pragma once
// InMemoryHybridCache: entries in a map of this process, lost with the object. A read
// answers the very value stored (shared, immutable: no copy). Expiry is lazy: a read
// or a listing that meets an expired entry removes it, telling the key matcher first;
// the entry goes only when it is still expired once the matcher's delete returns (a
// store of the key meanwhile is kept).

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tavlo_datastore/cache/hybrid_cache/hybrid_cache.hpp"

namespace tavlo_datastore::cache::hybrid_cache {

class InMemoryHybridCache : public BaseHybridCache {
 public:
  struct Entry {
    StoredValue value;
    std::optional<double> expire_time;  // seconds since the Unix epoch; none: never
  };

  static std::shared_ptr<InMemoryHybridCache> create(std::shared_ptr<BaseKeyMatcher> key_matcher = nullptr);

  // A copy of the map (entries share their values with the cache).
  std::unordered_map<std::string, Entry> in_memory_cache() const;

  Task<KeySet> retrieve_all_keys() override;
  Task<void> _clear() override;
  Task<void> _store(std::string key, boost::json::value value, std::optional<std::int64_t> ttl) override;
  Task<StoredValue> _retrieve(std::string key) override;
  Task<void> _delete(KeyOrKeys key) override;

 protected:
  explicit InMemoryHybridCache(std::shared_ptr<BaseKeyMatcher> key_matcher);

 private:
  // Tells the matcher, then drops the entry when it is still expired.
  Task<void> remove_expired(std::string key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavlo_datastore::cache::hybrid_cache
