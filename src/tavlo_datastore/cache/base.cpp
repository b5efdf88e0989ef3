/*
 * Gives the cache contract's default bodies, each raising DatastoreNotImplementedError, so an
 * override that calls up to the base gets a defined error.
 */
#include "tavlo_datastore/cache/base.hpp"

#include "tavlo_datastore/cache/decorator.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::cache {

// The contract's own bodies, for overrides that call up to them.

std::shared_ptr<CachedCalls> BaseCache::cached_calls(CacheArgs) { throw DatastoreNotImplementedError(); }

Task<std::optional<boost::json::value>> BaseCache::retrieve(std::string) {
  throw DatastoreNotImplementedError();
  // The unreachable co_return only makes the body a coroutine, which the Task return type needs;
  // the throw above decides the outcome.
  co_return std::nullopt;
}

Task<void> BaseCache::store(std::string, boost::json::value) {
  throw DatastoreNotImplementedError();
  co_return;
}

Task<void> BaseCache::delete_(std::string) {
  throw DatastoreNotImplementedError();
  co_return;
}

Task<void> BaseCache::delete_(std::vector<std::string>) {
  throw DatastoreNotImplementedError();
  co_return;
}

Task<void> BaseCache::clear() {
  throw DatastoreNotImplementedError();
  co_return;
}

}  // namespace tavlo_datastore::cache
