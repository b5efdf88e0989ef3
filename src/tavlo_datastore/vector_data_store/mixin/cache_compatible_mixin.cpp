/*
 * Provides a cache layer on top of vector stores. Each public operation turns named arguments into
 * an options struct, then passes a do_* hook's task, together with owner(), to detail::holding.
 * The default hook bodies throw DatastoreNotImplementedError, so a store must override every
 * operation it supports. store_cache checks the caller's metadata against reserved keys, adds the
 * key, the value and a creation time, and hands the entry to the _store_cache hook. cache_entry_id
 * turns a key into "cache_" followed by its SHA-256 digest in hex.
 */
#include "tavlo_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"

#include <array>
#include <typeinfo>
#include <utility>

#include <boost/json/array.hpp>
#include <openssl/evp.h>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/observability/trace.hpp"
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

namespace tavlo_datastore::vector_data_store::mixin {

namespace json = boost::json;
using constants::METADATA_KEYS;
using data_store::KeywordArguments;

// ---- named options ---------------------------------------------------------------------------

ExactMatchOptions ExactMatchOptions::from_kwargs(std::string function, json::object kwargs) {
  // Options start at their defaults. Only keys that are present are read, and finish runs after
  // every read.
  ExactMatchOptions options;
  KeywordArguments in(std::move(function), std::move(kwargs));
  in.read("metadata", options.metadata);
  in.finish();
  return options;
}

FuzzyMatchOptions FuzzyMatchOptions::from_kwargs(std::string function, json::object kwargs) {
  FuzzyMatchOptions options;
  KeywordArguments in(std::move(function), std::move(kwargs));
  // Reads max_distance and metadata; the other option structs differ only in which fields they
  // read.
  in.read("max_distance", options.max_distance);
  in.read("metadata", options.metadata);
  in.finish();
  return options;
}

SemanticMatchOptions SemanticMatchOptions::from_kwargs(std::string function, json::object kwargs) {
  SemanticMatchOptions options;
  KeywordArguments in(std::move(function), std::move(kwargs));
  in.read("min_similarity", options.min_similarity);
  in.read("metadata", options.metadata);
  in.finish();
  return options;
}

// ---- store_cache ---------------------------------------------------------------------------

json::object CacheCompatibleMixin::cache_entry_metadata(const std::string& key, const json::value& value,
                                                        const std::optional<json::object>& metadata) {
  // These three keys are written by the entry itself, so caller metadata may not use them.
  static constexpr std::array<std::string_view, 3> RESERVED = {METADATA_KEYS::ORIGINAL_KEY, METADATA_KEYS::CACHE_VALUE,
                                                               METADATA_KEYS::CACHE_CREATED};
  json::array duplicated;
  if (metadata) {
    // Every reserved key found is collected, in RESERVED order, so a single error names all of
    // them as a Python-style list.
    for (std::string_view reserved : RESERVED) {
      if (metadata->contains(reserved)) duplicated.emplace_back(reserved);
    }
  }
  if (!duplicated.empty()) {
    throw DatastoreValueError("Metadata keys " + internal::py_repr(json::value(std::move(duplicated))) +
                              " are reserved for default metadata. Correct the value and retry.");
  }
  json::object entry;
  // Room for the three fixed entries plus every caller entry.
  entry.reserve(3 + (metadata ? metadata->size() : 0));
  entry.emplace(METADATA_KEYS::ORIGINAL_KEY, key);
  entry.emplace(METADATA_KEYS::CACHE_VALUE, value);
  // The creation time is the local time when the entry is built, in ISO format.
  entry.emplace(METADATA_KEYS::CACHE_CREATED, internal::py_local_isoformat(std::chrono::system_clock::now()));
  if (metadata) {
    // Caller keys follow the fixed ones. After the check above they cannot collide with them.
    for (const auto& [k, v] : *metadata) entry.emplace(k, v);
  }
  return entry;
}

std::string CacheCompatibleMixin::cache_entry_id(std::string_view key) {
  // The buffer fits the largest digest OpenSSL can produce; size receives the actual length, 32
  // bytes for SHA-256.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // EVP_Digest returns 1 on success; any other result is raised as RuntimeError.
  if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw tavlo_core::RuntimeError("SHA-256 failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id = "cache_";
  id.reserve(id.size() + 2 * size);
  // Each byte becomes two lowercase hex digits, high nibble first; 0x3f gives "3f". A 32-byte
  // digest therefore gives "cache_" plus 64 characters, and equal keys always give equal ids.
  for (unsigned int i = 0; i < size; ++i) {
    id += HEX[digest[i] >> 4];
    id += HEX[digest[i] & 0x0F];
  }
  return id;
}

Task<void> CacheCompatibleMixin::store_cache(std::string key, json::value value, std::optional<json::object> metadata) {
  // owner() is passed as a parameter of the coroutine, so the coroutine frame keeps it until the
  // coroutine ends.
  return store_cache_held(owner(), std::move(key), std::move(value), std::move(metadata));
}

Task<void> CacheCompatibleMixin::store_cache_held(std::shared_ptr<const void>, std::string key, json::value value,
                                                  std::optional<json::object> metadata) {
  // The metadata is checked and built before _store_cache is awaited, so a reserved-key error
  // comes before the hook runs.
  json::object entry = cache_entry_metadata(key, value, metadata);
  co_await _store_cache(std::move(key), std::move(value), std::move(entry));
}

std::shared_ptr<const void> CacheCompatibleMixin::owner() const {
  // A cross-cast to BaseVectorDataStore. The result is null when this object is not one, or when
  // no shared_ptr owns it and lock() returns empty.
  const auto* store = dynamic_cast<const BaseVectorDataStore*>(this);
  return store != nullptr ? std::shared_ptr<const void>(store->weak_from_this().lock()) : nullptr;
}

std::string CacheCompatibleMixin::cache_class_name() const {
  // Takes the name from the dynamic type, so argument errors name the concrete store.
  return observability::trace::bare_class_name(typeid(*this));
}

// ---- operations: one hook each, the store held from the call on ----------------------------

Task<json::value> CacheCompatibleMixin::exact_match(std::string key, ExactMatchOptions options) {
  return detail::holding(owner(), do_exact_match(std::move(key), std::move(options)));
}

Task<json::value> CacheCompatibleMixin::exact_match(std::string key, json::object kwargs) {
  // The function is named in the form "<Class>.exact_match" for error messages, and the options
  // then go through the typed overload.
  ExactMatchOptions options = ExactMatchOptions::from_kwargs(cache_class_name() + ".exact_match", std::move(kwargs));
  return exact_match(std::move(key), std::move(options));
}

Task<json::value> CacheCompatibleMixin::fuzzy_match(std::string key, FuzzyMatchOptions options) {
  return detail::holding(owner(), do_fuzzy_match(std::move(key), std::move(options)));
}

Task<json::value> CacheCompatibleMixin::fuzzy_match(std::string key, json::object kwargs) {
  // The same path as exact_match: named arguments are parsed first, then the typed overload holds
  // the owner.
  FuzzyMatchOptions options = FuzzyMatchOptions::from_kwargs(cache_class_name() + ".fuzzy_match", std::move(kwargs));
  return fuzzy_match(std::move(key), std::move(options));
}

Task<json::value> CacheCompatibleMixin::semantic_match(std::string key, SemanticMatchOptions options) {
  return detail::holding(owner(), do_semantic_match(std::move(key), std::move(options)));
}

Task<json::value> CacheCompatibleMixin::semantic_match(std::string key, json::object kwargs) {
  // Any error from parsing the named arguments is thrown here, before do_semantic_match runs.
  SemanticMatchOptions options =
      SemanticMatchOptions::from_kwargs(cache_class_name() + ".semantic_match", std::move(kwargs));
  return semantic_match(std::move(key), std::move(options));
}

Task<void> CacheCompatibleMixin::delete_expired_entries(std::chrono::system_clock::time_point now,
                                                        std::int64_t max_size) {
  // now and max_size go to the hook unchanged; this layer does no checking.
  return detail::holding(owner(), do_delete_expired_entries(now, max_size));
}

Task<void> CacheCompatibleMixin::delete_least_frequently_used_entries(std::int64_t num_entries) {
  return detail::holding(owner(), do_delete_least_frequently_used_entries(num_entries));
}

Task<void> CacheCompatibleMixin::delete_least_recently_used_entries(std::int64_t num_entries) {
  return detail::holding(owner(), do_delete_least_recently_used_entries(num_entries));
}

Task<void> CacheCompatibleMixin::delete_entries_by_key(std::string key, std::optional<json::object> metadata) {
  std::vector<std::string> keys;
  // A single key becomes a one-element list so both overloads share one hook.
  keys.push_back(std::move(key));
  return delete_entries_by_key(std::move(keys), std::move(metadata));
}

Task<void> CacheCompatibleMixin::delete_entries_by_key(std::vector<std::string> keys,
                                                       std::optional<json::object> metadata) {
  return detail::holding(owner(), do_delete_entries_by_key(std::move(keys), std::move(metadata)));
}

// ---- the mixin's own hook bodies -------------------------------------------------------------

Task<void> CacheCompatibleMixin::_store_cache(std::string, json::value, json::object) {
  // Default body for a store that does not override the hook. The unreachable co_return only makes
  // this function a coroutine.
  throw DatastoreNotImplementedError();
  co_return;
}

Task<json::value> CacheCompatibleMixin::do_exact_match(std::string, ExactMatchOptions) {
  // Match hooks also fail by default, so a lookup works only where a store supplies its own hook.
  throw DatastoreNotImplementedError();
  co_return json::value();
}

Task<json::value> CacheCompatibleMixin::do_fuzzy_match(std::string, FuzzyMatchOptions) {
  throw DatastoreNotImplementedError();
  co_return json::value();
}

Task<json::value> CacheCompatibleMixin::do_semantic_match(std::string, SemanticMatchOptions) {
  throw DatastoreNotImplementedError();
  co_return json::value();
}

Task<void> CacheCompatibleMixin::do_delete_expired_entries(std::chrono::system_clock::time_point, std::int64_t) {
  // Eviction hooks fail in the same way unless the store overrides them.
  throw DatastoreNotImplementedError();
  co_return;
}

Task<void> CacheCompatibleMixin::do_delete_least_frequently_used_entries(std::int64_t) {
  throw DatastoreNotImplementedError();
  co_return;
}

Task<void> CacheCompatibleMixin::do_delete_least_recently_used_entries(std::int64_t) {
  throw DatastoreNotImplementedError();
  co_return;
}

Task<void> CacheCompatibleMixin::do_delete_entries_by_key(std::vector<std::string>, std::optional<json::object>) {
  // Deleting by key also needs its own override.
  throw DatastoreNotImplementedError();
  co_return;
}

}  // namespace tavlo_datastore::vector_data_store::mixin
