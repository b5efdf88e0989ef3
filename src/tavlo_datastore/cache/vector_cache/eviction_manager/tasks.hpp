#pragma once
// The eviction ownership lock: one worker run at a time evicts for one data-store
// configuration on one queue. A Redis key derived from the configuration and the queue
// ("tavlo_evict_lock:" and 16 hexadecimal digits) holds the execution token of the run
// that owns it and expires by itself twice the check interval after it was last set
// or refreshed. The owner refreshes it at every run of its loop and, while a pass runs,
// from a heartbeat; it deletes it when it stops.
//
//   auto [client, supported] = _resolve_redis_client(broker_url, store);
//   EvictionLock lock(client, _derive_lock_key(datastore_config), token, 60);
//   if (co_await lock.acquire_or_refresh()) {
//     auto heartbeat = lock.start_heartbeat();
//     co_await strategy->evict(store);
//     heartbeat->cancel();
//     if (lock.lock_lost()) ...
//   }
//   co_await lock.release();
//
// A key that exists is changed only while it holds the caller's token: by a Lua script
// the server runs as one step, or, where the server runs no scripts (EVAL refused:
// scripting disabled, an ACL, a server without Lua), by WATCH, GET, compare, then
// MULTI, EXPIRE or DEL, EXEC over one held connection, so that a key that expired and
// was taken by another worker in between is left alone (EXEC runs nothing) and the
// caller is told it no longer owns it.
//
// A lock without a client is disabled: acquiring always succeeds, no heartbeat runs,
// releasing does nothing, and nothing is sent. The lock never closes its client.
// Failures are reported by log lines (logger
// "tavlo_datastore.cache.vector_cache.eviction_manager.tasks") and false answers, never
// by raising; a cancellation passes. Log lines carry error texts of the RESP client,
// which never hold a user name, password or command argument.
//
// Everything of one lock runs as the worker's coroutines; the heartbeat runs beside
// the pass on a strand of the executor given to start_heartbeat. Only lock_lost() is
// shared between them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/background_task.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/config_digest.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

using tavlo_core::Task;
using RedisClientPtr = std::shared_ptr<net::RedisClient>;

// The queue a lock key is derived for unless another is named.
inline constexpr std::string_view DEFAULT_EVICTION_QUEUE = "cache_eviction";
inline constexpr std::string_view EVICTION_LOCK_KEY_PREFIX = "tavlo_evict_lock:";
inline constexpr std::string_view TASKS_LOGGER_NAME = "tavlo_datastore.cache.vector_cache.eviction_manager.tasks";

// Deletes KEYS[1] only while it holds ARGV[1] (the token); answers DEL's count or 0.
inline constexpr std::string_view LUA_RELEASE_SCRIPT =
    "\n"
    "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
    "    return redis.call('DEL', KEYS[1])\n"
    "else\n"
    "    return 0\n"
    "end\n";
// Resets KEYS[1]'s expiry to ARGV[2] seconds only while it holds ARGV[1]; answers
// EXPIRE's reply or 0.
inline constexpr std::string_view LUA_REFRESH_SCRIPT =
    "\n"
    "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
    "    return redis.call('EXPIRE', KEYS[1], ARGV[2])\n"
    "else\n"
    "    return 0\n"
    "end\n";

// The module's logger, made on first use.
const std::shared_ptr<tavlo_core::Logger>& tasks_logger();

// "tavlo_evict_lock:" and the digest of the configuration's JSON text (config_json_text),
// ":" and the queue. The strategy, the interval and the token do not enter it.
std::string _derive_lock_key(const boost::json::object& datastore_config,
                             std::string_view queue = DEFAULT_EVICTION_QUEUE);

// The Redis client a worker locks with, and whether there is one: the client of a
// Redis data store (RedisDataStore::client()), else a new client for the task queue's
// broker URL when it is a Redis URL (it begins with "redis"), else none. A broker URL
// the client cannot read logs the warning "Could not connect to Redis broker for
// locking" with the error and answers none. A client made here is the caller's to
// close.
std::pair<RedisClientPtr, bool> _resolve_redis_client(std::optional<std::string> broker_url,
                                                      std::shared_ptr<data_store::BaseDataStore> data_store);

// Whether a value read from Redis (GET's reply) is the token: a nil or empty value never
// is. A value that is not UTF-8 raises tavlo_core::ValueError ("'utf-8' codec can't
// decode byte 0xff in position 0: invalid start byte").
bool _is_token_match(const net::RedisReply& current_val, std::string_view execution_token);

// EVAL of the script with the keys and arguments (`args`: the keys first): true or
// false for an integer reply other than 0 or of 0, none for any other reply, for any
// error (a server that runs no scripts) and for no client. A cancellation passes.
Task<std::optional<bool>> _eval_lua_script(RedisClientPtr client, std::string script, std::int64_t key_count,
                                           std::vector<std::string> args);

// Resets the key's expiry to `ttl` seconds while it holds the token: the refresh
// script, else the held-connection fallback. False when the key holds another token,
// is gone, or changed before the reset. Errors of the fallback's commands pass.
Task<bool> _renew_lock(RedisClientPtr client, std::string key, std::string token, std::int64_t ttl);
// Deletes the key while it holds the token: the release script, else the fallback.
// Errors of the fallback's commands pass.
Task<void> _release_lock(RedisClientPtr client, std::string key, std::string token);

namespace detail {
// Awaited by the fallback between its GET and its MULTI ... EXEC; none: nothing.
using FallbackPause = std::function<Task<void>()>;
Task<bool> renew_lock(RedisClientPtr client, std::string key, std::string token, std::int64_t ttl,
                      FallbackPause pause);
Task<void> release_lock(RedisClientPtr client, std::string key, std::string token, FallbackPause pause);
}  // namespace detail

// The lock of one worker run.
class EvictionLock {
 public:
  // `redis_client` null: the lock is disabled. Sends nothing.
  EvictionLock(RedisClientPtr redis_client, std::string lock_key, std::string execution_token,
               std::int64_t check_interval);
  virtual ~EvictionLock();
  EvictionLock(const EvictionLock&) = delete;
  EvictionLock& operator=(const EvictionLock&) = delete;

  const RedisClientPtr& client() const noexcept { return client_; }
  const std::string& key() const noexcept { return key_; }
  const std::string& token() const noexcept { return token_; }
  // Seconds the key lives after it was set or refreshed: check_interval * 2.
  std::int64_t ttl() const noexcept { return ttl_; }
  std::int64_t interval() const noexcept { return interval_; }
  // Seconds between heartbeat renewals: max(1, interval // 2).
  std::int64_t heartbeat_interval() const noexcept;

  // True when this run owns the lock after the call (SET NX EX, else a refresh of a key
  // that holds its token), or when the lock is disabled. An error of Redis logs the
  // warning "Error managing lock: <error>. Lock operation failed." and answers false.
  Task<bool> acquire_or_refresh();
  // Starts the heartbeat on a strand of `executor` (none: tavlo_core::io_executor()):
  // every heartbeat_interval() seconds, a renewal; a renewal that answers false logs
  // the warning "Lost eviction lock ownership during heartbeat renewal. Stopping
  // heartbeat.", sets lock_lost() and ends the heartbeat; one that fails logs "Error
  // renewing lock heartbeat: <error>" at debug level and the heartbeat goes on. Clears
  // lock_lost() first. Null when the lock is disabled. The caller cancels the task.
  std::shared_ptr<detail::BackgroundTask> start_heartbeat(boost::asio::any_io_executor executor = {});
  // Deletes the key while it holds the token; an error logs the warning "Error
  // releasing lock: <error>". Raises nothing.
  Task<void> release();
  // Set by a heartbeat that found the ownership lost; cleared by start_heartbeat.
  bool lock_lost() const noexcept;

 protected:
  // Awaited by the held-connection fallback between its read and its transaction.
  virtual Task<void> between_read_and_write();

 private:
  struct Shared;
  detail::FallbackPause pause() const;

  RedisClientPtr client_;
  std::string key_;
  std::string token_;
  std::int64_t ttl_;
  std::int64_t interval_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
