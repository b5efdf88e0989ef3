/*
 * A matcher that keeps no state: only retrieve does any work.
 */
#include "tavlo_datastore/cache/hybrid_cache/key_matcher/exact_key_matcher.hpp"

namespace tavlo_datastore::cache::hybrid_cache::key_matcher {

Task<void> ExactKeyMatcher::store(std::string) { co_return; }

Task<std::optional<std::string>> ExactKeyMatcher::retrieve(std::string key, KeySet cached_keys) {
  // The key is answered only when it is held exactly.
  if (cached_keys.contains(key)) co_return key;
  co_return std::nullopt;
}

Task<void> ExactKeyMatcher::delete_(KeyOrKeys) { co_return; }

Task<void> ExactKeyMatcher::clear() { co_return; }

}  // namespace tavlo_datastore::cache::hybrid_cache::key_matcher
