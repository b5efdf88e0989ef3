/*
 * Adapts a vector store that also has cache operations into a BaseCache: retrieve picks the
 * store's exact, fuzzy or semantic match, store adds eviction metadata before store_cache, and
 * delete and clear pass straight through. Decorated functions go through cached_calls, which fixes
 * a strategy and both configs into a Calls object. Calls::lookup uses the private match, and
 * Calls::save splits its saving config into entry metadata and eviction options before calling
 * store. match accepts only a string answer and decodes it as JSON, keeping the raw text beside
 * the value. Coroutines that use members hold shared_from_this so the cache outlives each await.
 */
#include "tavlo_datastore/cache/vector_cache/vector_cache.hpp"

#include <utility>

#include "tavlo_datastore/cache/utils.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::cache::vector_cache {

namespace json = boost::json;

namespace {
// A missing object and an empty one both become an empty object, so members hold a single form for
// "no parameters".
json::object non_empty_or_empty(std::optional<json::object> given) {
  if (given && !given->empty()) return std::move(*given);
  return {};
}
}  // namespace

// ---- the decorator's side ---------------------------------------------------------------

class VectorCache::Calls : public CachedCalls {
 public:
  Calls(std::shared_ptr<VectorCache> cache, MatchingStrategy strategy, json::object matching_config,
        json::object saving_config)
      : cache_(std::move(cache)),
        strategy_(strategy),
        matching_config_(std::move(matching_config)),
        saving_config_(std::move(saving_config)) {}

  std::string default_key(const std::string& name, const CallArguments& call) const override {
    return generate_key_from_func(name, call);
  }

  Task<std::optional<CachedValue>> lookup(std::string key) override {
    std::optional<Hit> hit = co_await cache_->match(std::move(key), strategy_, matching_config_);
    // A miss is either no match or a match whose decoded value tests false, so such values are
    // never served from the cache.
    if (!hit || !internal::py_truthy(hit->value)) co_return std::nullopt;
    co_return CachedValue(std::move(hit->value), std::move(hit->text));
  }

  Task<void> save(std::string key, json::value result) override {
    // "metadata" is the entry's metadata; every other saving parameter goes to the
    // eviction strategy.
    VectorCacheStoreArgs args;
    // Example: {"metadata": {"a": 1}, "ttl": "1h"} gives args.metadata = {"a": 1} and args.options
    // = {"ttl": "1h"}. A null "metadata" is skipped; any other non-object throws TypeError before
    // anything is stored.
    for (const auto& [name, value] : saving_config_) {
      if (name == "metadata") {
        if (const auto* m = value.if_object()) {
          args.metadata = *m;
        } else if (!value.is_null()) {
          throw tavlo_core::TypeError("'" + std::string(internal::py_type_name(value)) + "' object is not a mapping");
        }
      } else {
        args.options.insert_or_assign(name, value);
      }
    }
    // The result is stored as encoded text, which match later decodes back to a value.
    json::value text(encode_value(result));
    // Goes through the cache's own store, so decorated saves get the same eviction metadata as
    // direct stores.
    co_await cache_->store(std::move(key), std::move(text), std::move(args));
  }

 private:
  std::shared_ptr<VectorCache> cache_;
  MatchingStrategy strategy_;
  json::object matching_config_;
  json::object saving_config_;
};

// ---- construction ----------------------------------------------------------------------

std::shared_ptr<VectorCache> VectorCache::create_over(std::shared_ptr<Store> vector_store, std::shared_ptr<Mixin> mixin,
                                                      VectorCacheOptions options) {
  // Key is private, so only these factories can build the object; make_shared is what lets match
  // and store call shared_from_this.
  return std::make_shared<VectorCache>(Key(), std::move(vector_store), std::move(mixin), std::move(options));
}

VectorCache::VectorCache(Key, std::shared_ptr<Store> vector_store, std::shared_ptr<Mixin> mixin,
                         VectorCacheOptions options)
    : vector_store_(std::move(vector_store)),
      mixin_(std::move(mixin)),
      eviction_manager_(std::move(options.eviction_manager)),
      matching_strategy_(options.matching_strategy),
      matching_config_(non_empty_or_empty(std::move(options.matching_config))),
      saving_config_(non_empty_or_empty(std::move(options.saving_config))) {
  // Only the manager's strategy is kept; with no manager eviction_strategy_ stays null and store
  // passes metadata through unchanged.
  if (eviction_manager_) eviction_strategy_ = eviction_manager_->eviction_strategy();
}

// ---- decorator -----------------------------------------------------------------------

std::shared_ptr<CachedCalls> VectorCache::cached_calls(CacheArgs args) {
  // Arguments other than the listed ones are refused, reported under the "VectorCache.cache" name.
  refuse_unexpected(args, "VectorCache.cache",
                    CacheArg::matching_strategy | CacheArg::matching_config | CacheArg::saving_config);
  const MatchingStrategy strategy = args.matching_strategy.value_or(matching_strategy_);
  // An empty per-call config falls back to the cache's own rather than meaning "none", so passing
  // {} cannot clear the cache-level config.
  json::object matching = (args.matching_config && !args.matching_config->empty()) ? std::move(*args.matching_config)
                                                                                   : matching_config_;
  json::object saving =
      (args.saving_config && !args.saving_config->empty()) ? std::move(*args.saving_config) : saving_config_;
  return std::make_shared<Calls>(shared_from_this(), strategy, std::move(matching), std::move(saving));
}

Decorator<PlainCalls::on_loop> VectorCache::cache(CacheArgs args) {
  // The name is copied first because args is moved into cached_calls.
  std::string name = args.name;
  return Decorator<PlainCalls::on_loop>(cached_calls(std::move(args)), std::move(name));
}

// ---- retrieve --------------------------------------------------------------------------

Task<std::optional<VectorCache::Hit>> VectorCache::match(std::string key, MatchingStrategy strategy,
                                                         json::object matching_config) {
  // Holds a reference so the cache stays alive while the store's match is awaited.
  auto self = shared_from_this();
  json::value result;
  switch (strategy) {
    case MatchingStrategy::EXACT:
      result = co_await mixin_->exact_match(std::move(key), std::move(matching_config));
      break;
    case MatchingStrategy::FUZZY:
      result = co_await mixin_->fuzzy_match(std::move(key), std::move(matching_config));
      break;
    case MatchingStrategy::SEMANTIC:
      result = co_await mixin_->semantic_match(std::move(key), std::move(matching_config));
      break;
  }
  // A falsy answer is a miss; a truthy answer that is not a string throws TypeError rather than
  // being decoded.
  if (!internal::py_truthy(result)) co_return std::nullopt;
  const auto* text = result.if_string();
  if (text == nullptr) {
    throw tavlo_core::TypeError("the JSON object must be str, bytes or bytearray, not " +
                                std::string(internal::py_type_name(result)));
  }
  co_return Hit{decode_value(*text), std::string(*text)};
}

Task<std::optional<json::value>> VectorCache::retrieve(std::string key, MatchingStrategy matching_strategy,
                                                       std::optional<json::object> matching_config) {
  std::optional<Hit> hit =
      co_await match(std::move(key), matching_strategy, non_empty_or_empty(std::move(matching_config)));
  // Unlike Calls::lookup, only a decoded null counts as a miss here, so other values that test
  // false are returned.
  if (!hit || hit->value.is_null()) co_return std::nullopt;
  co_return std::move(hit->value);
}

Task<std::optional<json::value>> VectorCache::retrieve(std::string key, std::string matching_strategy,
                                                       std::optional<json::object> matching_config) {
  // An unparsable strategy name throws DatastoreValueError before the store is queried.
  auto strategy = internal::try_parse_enum<MatchingStrategy>(matching_strategy);
  if (!strategy) {
    throw DatastoreValueError("Unknown matching strategy: " + matching_strategy + ". Check the name or id and retry.");
  }
  co_return co_await retrieve(std::move(key), *strategy, std::move(matching_config));
}

Task<std::optional<json::value>> VectorCache::retrieve(std::string key) {
  // Uses the cache's default strategy and passes no matching parameters.
  co_return co_await retrieve(std::move(key), matching_strategy_, std::nullopt);
}

// ---- store, delete, clear -----------------------------------------------------------------

Task<void> VectorCache::store(std::string key, json::value value) {
  VectorCacheStoreArgs args;
  co_await store(std::move(key), std::move(value), std::move(args));
}

Task<void> VectorCache::store(std::string key, json::value value, VectorCacheStoreArgs args) {
  auto self = shared_from_this();
  std::optional<json::object> metadata = std::move(args.metadata);
  if (eviction_strategy_) {
    // The eviction options are consumed only here; without a strategy they are ignored and the
    // caller's metadata goes through as given.
    json::object eviction = co_await eviction_strategy_->prepare_metadata(std::move(args.options));
    if (metadata && !metadata->empty()) {
      // The caller's keys overwrite the eviction ones: eviction {"a": 1, "b": 2} with caller {"b":
      // 3} gives {"a": 1, "b": 3}.
      for (auto& [k, v] : *metadata) eviction.insert_or_assign(k, std::move(v));
    }
    metadata = std::move(eviction);
  }
  co_await mixin_->store_cache(std::move(key), std::move(value), std::move(metadata));
}

Task<void> VectorCache::delete_(std::string key, std::optional<json::object> metadata) {
  auto self = shared_from_this();
  co_await mixin_->delete_entries_by_key(std::move(key), std::move(metadata));
}

Task<void> VectorCache::delete_(std::vector<std::string> keys, std::optional<json::object> metadata) {
  auto self = shared_from_this();
  co_await mixin_->delete_entries_by_key(std::move(keys), std::move(metadata));
}

Task<void> VectorCache::delete_(std::string key) { co_await delete_(std::move(key), std::nullopt); }

Task<void> VectorCache::delete_(std::vector<std::string> keys) { co_await delete_(std::move(keys), std::nullopt); }

Task<void> VectorCache::clear() {
  auto self = shared_from_this();
  // Clearing goes through the vector store interface rather than the mixin.
  co_await vector_store_->clear();
}

}  // namespace tavlo_datastore::cache::vector_cache
