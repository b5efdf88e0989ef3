#pragma once
// RedisHybridCache: one Redis string per entry in one Redis database, under the key
// exactly as given (no prefix), expiring by the key's own Redis time to live. The
// database is the cache: listing covers every key in it and clear is FLUSHDB.
//
//   store     SET key value, or SETEX key seconds value for a time to live other than 0
//   retrieve  TTL key; then GET key, or on a reply of 0 or -2 the cache's delete of the
//             key (the matcher told too) and a miss
//   listing   KEYS *, the TTL of each listed key (pipelined, in order), then the
//             cache's delete of each key whose reply is 0 or -2
//   delete    DEL key...        clear  FLUSHDB
//
// Values go as Redis strings: a text as it is, a number as Python's str() writes it;
// any other value (null, a boolean, a list, a map) is refused and not stored. Values
// read back as text; a decorated function whose result is not a text reads the text
// as JSON ("5" answers an int 5). Every failure of the server or of the client is answered with a
// neutral result (a miss, an empty set, nothing stored) and a warning line that names
// the operation and the client's error (never a credential); a cancellation passes
// through.

#include <cstdint>
#include <memory>
#include <string>

#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/cache/hybrid_cache/hybrid_cache.hpp"

namespace tavlo_datastore::net {
class RedisClient;
}

namespace tavlo_datastore::cache::hybrid_cache {

struct RedisHybridCacheArgs {
  std::int64_t db = 0;
  bool ssl = false;
  std::shared_ptr<BaseKeyMatcher> key_matcher{};
};

class RedisHybridCache : public BaseHybridCache {
 public:
  using Args = RedisHybridCacheArgs;

  // Sends nothing to the server; an empty password logs in without AUTH.
  static std::shared_ptr<RedisHybridCache> create(std::string host, int port, std::string password, Args args = {});

  const std::shared_ptr<net::RedisClient>& client() const noexcept { return client_; }

  Task<KeySet> retrieve_all_keys() override;
  Task<void> _clear() override;
  Task<void> _store(std::string key, boost::json::value value, std::optional<std::int64_t> ttl) override;
  Task<StoredValue> _retrieve(std::string key) override;
  Task<void> _delete(KeyOrKeys key) override;

 protected:
  RedisHybridCache(std::string host, int port, std::string password, Args args);

  cache::CachedValue decorated_hit(const boost::json::value& value) const override;

 private:
  // Logs a swallowed failure; a cancellation is thrown again.
  void swallow(std::string_view operation, const std::exception_ptr& error) const;

  std::shared_ptr<net::RedisClient> client_;
  std::shared_ptr<tavlo_core::Logger> logger_;
};

}  // namespace tavlo_datastore::cache::hybrid_cache
