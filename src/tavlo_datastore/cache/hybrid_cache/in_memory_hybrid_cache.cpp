/*
 * Keeps entries in a mutex-guarded map with an optional expiry time for each. Hooks read and write
 * the map under the lock. Expired entries are collected under the lock, but removed only after it
 * is released, because remove_expired awaits the key matcher and then takes the same non-recursive
 * mutex itself.
 */
#include "tavlo_datastore/cache/hybrid_cache/in_memory_hybrid_cache.hpp"

#include <vector>

namespace tavlo_datastore::cache::hybrid_cache {

namespace {

bool is_live(const InMemoryHybridCache::Entry& entry, double now) {
  // The comparison is strict: an entry whose expire_time equals now counts as expired.
  return !entry.expire_time || *entry.expire_time > now;
}

}  // namespace

std::shared_ptr<InMemoryHybridCache> InMemoryHybridCache::create(std::shared_ptr<BaseKeyMatcher> key_matcher) {
  return std::shared_ptr<InMemoryHybridCache>(new InMemoryHybridCache(std::move(key_matcher)));
}

InMemoryHybridCache::InMemoryHybridCache(std::shared_ptr<BaseKeyMatcher> key_matcher)
    : BaseHybridCache(std::move(key_matcher)) {}

std::unordered_map<std::string, InMemoryHybridCache::Entry> InMemoryHybridCache::in_memory_cache() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

Task<void> InMemoryHybridCache::remove_expired(std::string key) {
  // The matcher is told first. The recheck under the lock then keeps an entry stored again while
  // that await was pending.
  co_await key_matcher()->delete_(KeyOrKeys(key));
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && !is_live(it->second, now())) entries_.erase(it);
}

Task<KeySet> InMemoryHybridCache::retrieve_all_keys() {
  auto self = shared_from_this();
  KeySet live;
  std::vector<std::string> expired;
  {
    std::lock_guard lock(mutex_);
    const double at = now();
    for (const auto& [key, entry] : entries_) {
      if (is_live(entry, at)) {
        live.insert(key);
      } else {
        expired.push_back(key);
      }
    }
  }
  // Removal runs outside the lock's scope, so holding the mutex across co_await cannot deadlock.
  for (auto& key : expired) co_await remove_expired(std::move(key));
  co_return live;
}

Task<void> InMemoryHybridCache::_store(std::string key, boost::json::value value, std::optional<std::int64_t> ttl) {
  Entry entry{std::make_shared<const boost::json::value>(std::move(value)), std::nullopt};
  // None and 0 both mean no expiry. For example, a ttl of 60 stored at now 1000.5 gives
  // expire_time 1060.5.
  if (ttl && *ttl != 0) entry.expire_time = now() + static_cast<double>(*ttl);
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), std::move(entry));
  co_return;
}

Task<StoredValue> InMemoryHybridCache::_retrieve(std::string key) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) co_return nullptr;
    if (is_live(it->second, now())) co_return it->second.value;
    if (is_live(it->second, now())) co_return nullptr;  // the second reading decides the removal
  }
  co_await remove_expired(std::move(key));
  co_return nullptr;
}

Task<void> InMemoryHybridCache::_delete(KeyOrKeys key) {
  std::lock_guard lock(mutex_);
  // Keys that are absent are simply skipped by erase.
  for (const auto& one : key_matcher::key_list(key)) entries_.erase(one);
  co_return;
}

Task<void> InMemoryHybridCache::_clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  co_return;
}

}  // namespace tavlo_datastore::cache::hybrid_cache
