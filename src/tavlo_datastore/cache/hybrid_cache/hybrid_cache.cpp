#include "tavlo_datastore/cache/hybrid_cache/hybrid_cache.hpp"

#include <chrono>

#include "tavlo_datastore/cache/hybrid_cache/key_matcher/exact_key_matcher.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/utils/ttl.hpp"

namespace tavlo_datastore::cache::hybrid_cache {

BaseHybridCache::BaseHybridCache(std::shared_ptr<BaseKeyMatcher> key_matcher)
    : key_matcher_(key_matcher ? std::move(key_matcher) : std::make_shared<key_matcher::ExactKeyMatcher>()) {}

double BaseHybridCache::now() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Task<void> BaseHybridCache::store(std::string key, boost::json::value value, std::optional<Ttl> ttl) {
  auto self = shared_from_this();
  std::optional<std::int64_t> seconds;
  if (ttl) {
    seconds = std::visit([](const auto& t) { return utils::convert_ttl_to_seconds(t); }, *ttl);
  }
  co_await key_matcher_->store(key);
  co_await _store(std::move(key), std::move(value), seconds);
}

Task<CachedValue> BaseHybridCache::retrieve(std::string key) {
  auto self = shared_from_this();
  CachedValue value;
  if (!key_matcher_->requires_all_keys()) {
    value = co_await _retrieve(std::move(key));
  } else {
    KeySet all_keys = co_await retrieve_all_keys();
    auto matched = co_await key_matcher_->retrieve(std::move(key), std::move(all_keys));
    if (!matched) co_return nullptr;
    value = co_await _retrieve(std::move(*matched));
  }
  if (value && value->is_null()) value = nullptr;  // a stored null reads as a miss
  co_return value;
}

Task<void> BaseHybridCache::delete_keys(KeyOrKeys key) {
  auto self = shared_from_this();
  co_await key_matcher_->delete_(key);
  co_await _delete(std::move(key));
}

Task<void> BaseHybridCache::delete_(std::string key) { return delete_keys(KeyOrKeys(std::move(key))); }

Task<void> BaseHybridCache::delete_(std::vector<std::string> keys) { return delete_keys(KeyOrKeys(std::move(keys))); }

Task<void> BaseHybridCache::clear() {
  auto self = shared_from_this();
  co_await key_matcher_->clear();
  co_await _clear();
}

Task<KeySet> BaseHybridCache::retrieve_all_keys() { throw DatastoreNotImplementedError(); }
Task<void> BaseHybridCache::_clear() { throw DatastoreNotImplementedError(); }
Task<void> BaseHybridCache::_store(std::string, boost::json::value, std::optional<std::int64_t>) {
  throw DatastoreNotImplementedError();
}
Task<CachedValue> BaseHybridCache::_retrieve(std::string) { throw DatastoreNotImplementedError(); }
Task<void> BaseHybridCache::_delete(KeyOrKeys) { throw DatastoreNotImplementedError(); }

}  // namespace tavlo_datastore::cache::hybrid_cache
