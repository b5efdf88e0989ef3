#pragma once
// What a vector store offers so that a vector cache can keep its entries in it and
// the eviction strategies can clean them: store_cache, three matchings and four
// deletions.
//
// One cache entry is one stored record: the cache key is its searchable content (what
// the store embeds and measures edit distances on), and its metadata begins with
// "original_key" (the key), "cache_value" (the value) and "cache_created" (the local
// time of storing, ISO 8601 without zone), followed by the caller's entries.
// store_cache builds that map and hands the entry to the store's _store_cache.
//
// A store mixes this class in beside BaseVectorDataStore and overrides its eight
// hooks (a class missing one is abstract); the hooks' own bodies raise
// DatastoreNotImplementedError with its default message. The matching operations take
// their named options as a typed struct, or as a JSON object of named arguments, as a
// vector cache passes its matching configuration (an unknown name is refused).
//
//   FuzzyMatchOptions options{.max_distance = 1};
//   boost::json::value value = co_await store->fuzzy_match("kitten", std::move(options));
//   if (!value.is_null()) ...   // the stored value of the nearest key

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::cache {
enum class MatchingStrategy;
namespace vector_cache {
class VectorCache;
namespace eviction_manager {
class BaseEvictionManager;
}
}  // namespace vector_cache
}  // namespace tavlo_datastore::cache

namespace tavlo_datastore::vector_data_store::mixin {

using tavlo_core::Task;

// The default most edits of fuzzy_match, and the default number of entries one
// delete_expired_entries call handles.
inline constexpr std::int64_t DEFAULT_FUZZY_MAX_DISTANCE = 2;
inline constexpr std::int64_t DEFAULT_EXPIRED_ENTRIES_MAX_SIZE = 10000;

// Named options of exact_match.
struct ExactMatchOptions {
  // A filter over the entries' metadata: metadata key -> required value.
  std::optional<boost::json::object> metadata{};

  // Reads "metadata" (a map or None); any other name is refused with the host
  // language's tavlo_core::TypeError naming `function` ("<Store>.exact_match").
  static ExactMatchOptions from_kwargs(std::string function, boost::json::object kwargs);
};

// Named options of fuzzy_match.
struct FuzzyMatchOptions {
  // The most edits between the asked key and a stored one.
  std::int64_t max_distance = DEFAULT_FUZZY_MAX_DISTANCE;
  std::optional<boost::json::object> metadata{};

  // Reads "max_distance" (an int) and "metadata"; refuses any other name.
  static FuzzyMatchOptions from_kwargs(std::string function, boost::json::object kwargs);
};

// Named options of semantic_match.
struct SemanticMatchOptions {
  // The least similarity (0 to 1) of the nearest entry; unset: the store's default.
  std::optional<double> min_similarity{};
  std::optional<boost::json::object> metadata{};

  // Reads "min_similarity" (a number) and "metadata"; refuses any other name.
  static SemanticMatchOptions from_kwargs(std::string function, boost::json::object kwargs);
};

class CacheCompatibleMixin {
 public:
  virtual ~CacheCompatibleMixin() = default;
  CacheCompatibleMixin(const CacheCompatibleMixin&) = delete;
  CacheCompatibleMixin& operator=(const CacheCompatibleMixin&) = delete;

  // Stores one cache entry. The metadata given (none and an empty map alike) must not
  // hold a reserved key ("original_key", "cache_value", "cache_created", compared
  // exactly): DatastoreValueError "Metadata keys ['cache_value'] are reserved for
  // default metadata. Correct the value and retry." names every one found, in that
  // order, before anything is stored. The caller's map is not changed.
  Task<void> store_cache(std::string key, boost::json::value value,
                         std::optional<boost::json::object> metadata = std::nullopt);

  // The stored value of an entry whose "original_key" is exactly `key`, or null.
  Task<boost::json::value> exact_match(std::string key, ExactMatchOptions options = {});
  Task<boost::json::value> exact_match(std::string key, boost::json::object kwargs);
  // The stored value of the entry whose key is nearest `key` by edit distance, within
  // max_distance edits, or null.
  Task<boost::json::value> fuzzy_match(std::string key, FuzzyMatchOptions options = {});
  Task<boost::json::value> fuzzy_match(std::string key, boost::json::object kwargs);
  // The stored value of the entry whose key is most similar to `key` by vector
  // similarity, at least min_similarity, or null.
  Task<boost::json::value> semantic_match(std::string key, SemanticMatchOptions options = {});
  Task<boost::json::value> semantic_match(std::string key, boost::json::object kwargs);

  // Deletes the entries whose "expire_at" lies before `now` (read as the machine's
  // local wall-clock time); max_size bounds the entries one call handles.
  Task<void> delete_expired_entries(std::chrono::system_clock::time_point now,
                                    std::int64_t max_size = DEFAULT_EXPIRED_ENTRIES_MAX_SIZE);
  // Deletes the num_entries entries used least often / longest ago.
  Task<void> delete_least_frequently_used_entries(std::int64_t num_entries);
  Task<void> delete_least_recently_used_entries(std::int64_t num_entries);
  // Deletes the entries stored under the key or keys, optionally only those whose
  // metadata matches `metadata` (metadata key -> required value).
  Task<void> delete_entries_by_key(std::string key, std::optional<boost::json::object> metadata = std::nullopt);
  Task<void> delete_entries_by_key(std::vector<std::string> keys,
                                   std::optional<boost::json::object> metadata = std::nullopt);

  // A new cache over this store (tavlo_datastore/cache/vector_cache/vector_cache.hpp)
  // with the given eviction manager, matching strategy (nullopt: EXACT), matching and
  // saving parameters. The store must be owned by a shared_ptr. Defined with the
  // caches, which every consumer of the core links.
  std::shared_ptr<cache::vector_cache::VectorCache> as_cache(
      std::shared_ptr<cache::vector_cache::eviction_manager::BaseEvictionManager> eviction_manager = nullptr,
      std::optional<cache::MatchingStrategy> matching_strategy = std::nullopt,
      std::optional<boost::json::object> matching_config = std::nullopt,
      std::optional<boost::json::object> saving_config = std::nullopt);

  // The metadata of a new entry: the three reserved entries (the time taken now),
  // then the caller's entries in their order; refuses reserved caller keys as
  // store_cache says.
  static boost::json::object cache_entry_metadata(const std::string& key, const boost::json::value& value,
                                                  const std::optional<boost::json::object>& metadata);

  // The record id of the key's one entry in stores that keep each key under an id of
  // its own: "cache_" and the hex SHA-256 of the key (70 characters, whatever the
  // key's length), so that a second store of the key, from this program or another,
  // writes over the first.
  static std::string cache_entry_id(std::string_view key);

 protected:
  CacheCompatibleMixin() = default;

  // The name that argument errors give the store ("<name>.exact_match() got an
  // unexpected keyword argument ..."): the bare name of the most-derived class.
  virtual std::string cache_class_name() const;

  // ---- hooks ----
  // Persists one entry: `key` as its searchable content, `metadata` (already holding
  // `value` under "cache_value") as its metadata.
  virtual Task<void> _store_cache(std::string key, boost::json::value value, boost::json::object metadata) = 0;
  virtual Task<boost::json::value> do_exact_match(std::string key, ExactMatchOptions options) = 0;
  virtual Task<boost::json::value> do_fuzzy_match(std::string key, FuzzyMatchOptions options) = 0;
  virtual Task<boost::json::value> do_semantic_match(std::string key, SemanticMatchOptions options) = 0;
  virtual Task<void> do_delete_expired_entries(std::chrono::system_clock::time_point now, std::int64_t max_size) = 0;
  virtual Task<void> do_delete_least_frequently_used_entries(std::int64_t num_entries) = 0;
  virtual Task<void> do_delete_least_recently_used_entries(std::int64_t num_entries) = 0;
  // Gets the list also for a single key.
  virtual Task<void> do_delete_entries_by_key(std::vector<std::string> keys,
                                              std::optional<boost::json::object> metadata) = 0;

 private:
  // The store that mixes this class in (a BaseVectorDataStore) while a shared_ptr owns
  // it, null otherwise: every operation's task holds it from the call on.
  std::shared_ptr<const void> owner() const;
  Task<void> store_cache_held(std::shared_ptr<const void> owner, std::string key, boost::json::value value,
                              std::optional<boost::json::object> metadata);
};

}  // namespace tavlo_datastore::vector_data_store::mixin
