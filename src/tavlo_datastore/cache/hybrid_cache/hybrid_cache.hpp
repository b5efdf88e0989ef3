#pragma once
// BaseHybridCache: a key-value cache with expiry over a pluggable key matcher. It owns
// the public operations and leaves five storage hooks to each back end:
//
//   cache(args)              the caching decorator (CacheArgs: name, ttl; see
//                            cache/decorator.hpp): every decorated function gives a
//                            Task<R> wrapper keyed by generate_key_from_func of the name
//                            and the call's positional and named() arguments
//   store(key, value, ttl)   ttl converted (integer seconds or text such as "1h"), then
//                            the matcher's store, then _store(key, value, seconds)
//   retrieve(key)            matcher without requires_all_keys(): _retrieve(key);
//                            otherwise retrieve_all_keys(), the matcher's choice among
//                            them, then _retrieve(chosen key) (none: a miss)
//   delete_(key or keys)     the matcher's delete_, then _delete (the argument unchanged)
//   clear()                  the matcher's clear, then _clear
//
// Values are JSON values; a stored null and a miss read alike. Every
// operation catches nothing: errors of the matcher, the conversion and the hooks reach
// the caller. Caches live behind shared_ptr.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/base.hpp"
#include "tavlo_datastore/cache/decorator.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher/key_matcher.hpp"

namespace tavlo_datastore::cache::hybrid_cache {

using key_matcher::BaseKeyMatcher;
using key_matcher::KeyOrKeys;
using key_matcher::KeySet;
using tavlo_core::Task;

// A time to live as the caller gives it: whole seconds or a text with a unit suffix.
using Ttl = std::variant<std::int64_t, std::string>;
// A value as a hook reads it: shared and immutable; nullptr is a miss.
using StoredValue = std::shared_ptr<const boost::json::value>;

class BaseHybridCache : public BaseCache, public std::enable_shared_from_this<BaseHybridCache> {
 public:
  virtual ~BaseHybridCache() = default;
  BaseHybridCache(const BaseHybridCache&) = delete;
  BaseHybridCache& operator=(const BaseHybridCache&) = delete;

  const std::shared_ptr<BaseKeyMatcher>& key_matcher() const noexcept { return key_matcher_; }

  // The decorator of `args.name` and `args.ttl` (any other member set is refused with
  // the TypeError of an unexpected argument). The ttl is converted at every store, so
  // a bad one surfaces on the first miss, after the function has run.
  Decorator<PlainCalls::on_loop> cache(CacheArgs args);
  std::shared_ptr<CachedCalls> cached_calls(CacheArgs args) override;

  // A bad ttl raises DatastoreValueError before the matcher or the storage is touched;
  // 0 stays 0 (no expiry).
  Task<void> store(std::string key, boost::json::value value, std::optional<Ttl> ttl);
  Task<void> store(std::string key, boost::json::value value) override;
  // The value, or nullopt for a miss (a stored null included).
  Task<std::optional<boost::json::value>> retrieve(std::string key) override;
  Task<void> delete_(std::string key) override;
  Task<void> delete_(std::vector<std::string> keys) override;
  Task<void> clear() override;

  // ---- hooks: every back end fills all five; the bodies here raise
  // DatastoreNotImplementedError with its default message. ----
  // The keys the cache holds (live ones; expired ones are removed on the way).
  virtual Task<KeySet> retrieve_all_keys() = 0;
  virtual Task<void> _clear() = 0;
  // `ttl`: whole seconds, none or 0 for no expiry.
  virtual Task<void> _store(std::string key, boost::json::value value, std::optional<std::int64_t> ttl) = 0;
  virtual Task<StoredValue> _retrieve(std::string key) = 0;
  virtual Task<void> _delete(KeyOrKeys key) = 0;

 protected:
  // `key_matcher` null: a new ExactKeyMatcher.
  explicit BaseHybridCache(std::shared_ptr<BaseKeyMatcher> key_matcher = nullptr);

  Task<void> delete_keys(KeyOrKeys key);
  // retrieve without a copy of the value.
  Task<StoredValue> retrieve_stored(std::string key);
  // store with the time to live already in seconds.
  Task<void> store_seconds(std::string key, boost::json::value value, std::optional<std::int64_t> ttl);
  // What a decorated call gets from a hit (the Redis cache adds the stored text).
  virtual cache::CachedValue decorated_hit(const boost::json::value& value) const;

  // The wall clock in fractional seconds since the Unix epoch (tests replace it).
  virtual double now() const;

 private:
  class Calls;

  std::shared_ptr<BaseKeyMatcher> key_matcher_;
};

}  // namespace tavlo_datastore::cache::hybrid_cache
