/*
 * Turns a KeyOrKeys into a plain list, and gives the base matcher's four operations bodies that
 * throw, so a matcher calling up to one of them gets an error rather than a silent success.
 */
#include "tavlo_datastore/cache/hybrid_cache/key_matcher/key_matcher.hpp"

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::cache::hybrid_cache::key_matcher {

std::vector<std::string> key_list(const KeyOrKeys& key) {
  // A single key becomes a list of one; otherwise the vector alternative is copied out, and an
  // empty list stays empty.
  if (const auto* one = std::get_if<std::string>(&key)) return {*one};
  return std::get<std::vector<std::string>>(key);
}

Task<void> BaseKeyMatcher::store(std::string) { throw DatastoreNotImplementedError(); }

Task<std::optional<std::string>> BaseKeyMatcher::retrieve(std::string, KeySet) {
  throw DatastoreNotImplementedError();
}

Task<void> BaseKeyMatcher::delete_(KeyOrKeys) { throw DatastoreNotImplementedError(); }

Task<void> BaseKeyMatcher::clear() { throw DatastoreNotImplementedError(); }

}  // namespace tavlo_datastore::cache::hybrid_cache::key_matcher
