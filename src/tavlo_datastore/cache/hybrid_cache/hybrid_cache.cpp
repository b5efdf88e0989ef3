/*
 * Implements the operations shared by the hybrid caches. Each public call converts its time to
 * live, consults the key matcher first and only then the back end's hook. Reads go through
 * retrieve_stored, which either reads the key directly or matches it against every held key, and
 * turns a stored null into a miss. The Calls class adapts these operations to the caching
 * decorator. Coroutines that use members across an await first take a shared_ptr to the cache,
 * which keeps it alive until they finish.
 */
#include "tavlo_datastore/cache/hybrid_cache/hybrid_cache.hpp"

#include <chrono>

#include "tavlo_datastore/cache/hybrid_cache/key_matcher/exact_key_matcher.hpp"
#include "tavlo_datastore/cache/hybrid_cache/utils.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/utils/ttl.hpp"

namespace tavlo_datastore::cache::hybrid_cache {

BaseHybridCache::BaseHybridCache(std::shared_ptr<BaseKeyMatcher> key_matcher)
    : key_matcher_(key_matcher ? std::move(key_matcher) : std::make_shared<key_matcher::ExactKeyMatcher>()) {}

double BaseHybridCache::now() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The decorator's side of the calls: keys from the name and the arguments' texts,
// lookups through retrieve, results stored with the decoration's ttl.
class BaseHybridCache::Calls : public CachedCalls {
 public:
  Calls(std::shared_ptr<BaseHybridCache> cache, std::optional<boost::json::value> ttl)
      : cache_(std::move(cache)), ttl_(std::move(ttl)) {}

  // Each argument contributes only its text(), so two arguments with equal texts give the same
  // key.
  std::string default_key(const std::string& name, const CallArguments& call) const override {
    std::vector<std::string> args;
    args.reserve(call.positional().size());
    for (const auto& a : call.positional()) args.push_back(a.text());
    std::vector<std::pair<std::string, std::string>> kwargs;
    kwargs.reserve(call.named().size());
    for (const auto& [n, a] : call.named()) kwargs.emplace_back(n, a.text());
    return generate_key_from_func(name, args, std::move(kwargs));
  }

  // Going through retrieve_stored means a stored null is a miss here too, and the function runs
  // again.
  Task<std::optional<cache::CachedValue>> lookup(std::string key) override {
    StoredValue value = co_await cache_->retrieve_stored(std::move(key));
    if (!value) co_return std::nullopt;
    co_return cache_->decorated_hit(*value);
  }

  Task<void> save(std::string key, boost::json::value result) override {
    std::optional<std::int64_t> seconds;
    // The conversion runs at every save, after the function has produced its result, so a bad ttl
    // raises only then.
    if (ttl_) seconds = utils::convert_ttl_to_seconds(*ttl_);
    co_await cache_->store_seconds(std::move(key), std::move(result), seconds);
  }

 private:
  std::shared_ptr<BaseHybridCache> cache_;
  std::optional<boost::json::value> ttl_;
};

std::shared_ptr<CachedCalls> BaseHybridCache::cached_calls(CacheArgs args) {
  // The mask allows only ttl, so any other member that is set is refused before a Calls object is
  // built.
  refuse_unexpected(args, "BaseHybridCache.cache", static_cast<unsigned>(CacheArg::ttl));
  return std::make_shared<Calls>(shared_from_this(), std::move(args.ttl));
}

Decorator<PlainCalls::on_loop> BaseHybridCache::cache(CacheArgs args) {
  // The name is copied first because cached_calls consumes args by move, which leaves args.name
  // unusable afterwards.
  std::string name = args.name;
  return Decorator<PlainCalls::on_loop>(cached_calls(std::move(args)), std::move(name));
}

cache::CachedValue BaseHybridCache::decorated_hit(const boost::json::value& value) const {
  return cache::CachedValue(value);
}

Task<void> BaseHybridCache::store(std::string key, boost::json::value value, std::optional<Ttl> ttl) {
  auto self = shared_from_this();
  std::optional<std::int64_t> seconds;
  if (ttl) {
    // Either alternative, integer seconds or text, is converted before the matcher or the storage
    // is touched, so a bad ttl leaves both unchanged.
    seconds = std::visit([](const auto& t) { return utils::convert_ttl_to_seconds(t); }, *ttl);
  }
  co_await store_seconds(std::move(key), std::move(value), seconds);
}

Task<void> BaseHybridCache::store(std::string key, boost::json::value value) {
  return store_seconds(std::move(key), std::move(value), std::nullopt);
}

Task<void> BaseHybridCache::store_seconds(std::string key, boost::json::value value, std::optional<std::int64_t> ttl) {
  auto self = shared_from_this();
  // The matcher records the key before the hook writes the value, so if the matcher throws,
  // nothing is stored.
  co_await key_matcher_->store(key);
  co_await _store(std::move(key), std::move(value), ttl);
}

Task<std::optional<boost::json::value>> BaseHybridCache::retrieve(std::string key) {
  StoredValue value = co_await retrieve_stored(std::move(key));
  if (!value) co_return std::nullopt;
  // This copies the shared value into the optional, which retrieve_stored avoids.
  co_return *value;
}

Task<StoredValue> BaseHybridCache::retrieve_stored(std::string key) {
  auto self = shared_from_this();
  StoredValue value;
  // Without requires_all_keys the requested key goes straight to the hook. Otherwise every held
  // key is listed, and the matcher picks one or none.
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
  // The matcher gets the argument before it is moved into _delete, so both see the same key or
  // keys.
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

// The base bodies only raise, so a back end that leaves a hook unfilled fails at its first use.
Task<KeySet> BaseHybridCache::retrieve_all_keys() { throw DatastoreNotImplementedError(); }
Task<void> BaseHybridCache::_clear() { throw DatastoreNotImplementedError(); }
Task<void> BaseHybridCache::_store(std::string, boost::json::value, std::optional<std::int64_t>) {
  throw DatastoreNotImplementedError();
}
Task<StoredValue> BaseHybridCache::_retrieve(std::string) { throw DatastoreNotImplementedError(); }
Task<void> BaseHybridCache::_delete(KeyOrKeys) { throw DatastoreNotImplementedError(); }

}  // namespace tavlo_datastore::cache::hybrid_cache
