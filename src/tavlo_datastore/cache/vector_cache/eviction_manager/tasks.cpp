/*
 * Implements the Redis ownership lock for eviction runs. Each change to an existing key first
 * tries a Lua script through _eval_lua_script; when that gives no answer, change_if_held makes the
 * same token check over one leased connection with WATCH, GET and a transaction. EvictionLock
 * keeps the client, key, token and timings. acquire_or_refresh sets or renews the key,
 * start_heartbeat launches heartbeat_loop to renew it every heartbeat_interval() seconds, and
 * release deletes it. The heartbeat and the lock share only the lock_lost flag, held in Shared,
 * and errors other than cancellation become log lines and false answers.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_manager/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/data_store/redis/data_store.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

using net::RedisCommand;
using net::RedisReply;

namespace {

// Python's UnicodeDecodeError text for the first byte of `text` that is not UTF-8.
[[noreturn]] void raise_decode_error(std::string_view text) {
  // Steps through the text one code point at a time until decode_utf8 reports the first invalid
  // sequence; pos then indexes that sequence's first byte.
  std::size_t pos = 0;
  bool valid = true;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t n = internal::decode_utf8(text, pos, cp, valid);
    if (!valid) break;
    pos += n;
  }
  const auto byte = static_cast<unsigned char>(text[pos]);
  // By the UTF-8 standard, bytes 0x80 to 0xC1 and bytes above 0xF4 can never start a sequence.
  // Otherwise a valid lead byte failed, either because it is the last byte (a lone trailing 0xE2
  // gives unexpected end of data) or because the next byte is not a continuation.
  const char* reason = (byte >= 0x80 && byte < 0xc2) || byte > 0xf4 ? "invalid start byte"
                       : pos + 1 >= text.size()                       ? "unexpected end of data"
                                                                       : "invalid continuation byte";
  char hex[8];
  // Two lower-case hex digits, so byte 255 prints as 0xff, as in the Python message.
  std::snprintf(hex, sizeof hex, "0x%02x", byte);
  throw tavlo_core::ValueError("'utf-8' codec can't decode byte " + std::string(hex) + " in position " +
                               std::to_string(pos) + ": " + reason);
}

// The held-connection path of a refresh (`expire`) or a release: WATCH, GET, compare,
// then the change in MULTI ... EXEC, which runs nothing when the key changed (or
// expired) since the WATCH. True when the change ran.
Task<bool> change_if_held(RedisClientPtr client, std::string key, std::string token, RedisCommand change,
                          detail::FallbackPause pause) {
  // Every command below goes over this one leased connection, because a WATCH holds only for the
  // connection that issued it.
  std::unique_ptr<net::RedisConnectionLease> lease = co_await client->lease();
  // WATCH comes before GET, so any write to the key or expiry of it after the read makes the later
  // EXEC run nothing.
  RedisCommand watch{"WATCH", key};
  co_await lease->command(std::move(watch));
  RedisCommand get{"GET", key};
  const RedisReply current = co_await lease->command(std::move(get));
  // A key that is missing, empty or holding another token is not ours. The watch is dropped so the
  // leased connection carries no leftover watch, and nothing is changed.
  if (!_is_token_match(current, token)) {
    RedisCommand unwatch{"UNWATCH"};
    co_await lease->command(std::move(unwatch));
    co_return false;
  }
  // The optional pause falls between the read and the transaction. EvictionLock passes its
  // between_read_and_write hook here, and the public wrappers pass none.
  if (pause) co_await pause();
  std::vector<RedisCommand> commands;
  commands.push_back(std::move(change));
  const std::optional<std::vector<RedisReply>> done = co_await lease->transaction(std::move(commands));
  // No value back means the EXEC ran nothing, so the change is reported as not done.
  co_return done.has_value();
}

}  // namespace

const std::shared_ptr<tavlo_core::Logger>& tasks_logger() {
  // A function-local static builds the logger once, on the first call, and C++ static
  // initialisation rules make that first call thread-safe.
  static const std::shared_ptr<tavlo_core::Logger> logger =
      tavlo_core::LoggerManager().get_logger(std::string(TASKS_LOGGER_NAME));
  return logger;
}

std::string _derive_lock_key(const boost::json::object& datastore_config, std::string_view queue) {
  // For example, a configuration whose JSON text is T and the default queue give the digest of
  // "T:cache_eviction", so two queues on one configuration get different keys.
  std::string text = config_json_text(datastore_config);
  text += ':';
  text += queue;
  return std::string(EVICTION_LOCK_KEY_PREFIX) + config_digest(text);
}

std::pair<RedisClientPtr, bool> _resolve_redis_client(std::optional<std::string> broker_url,
                                                      std::shared_ptr<data_store::BaseDataStore> data_store) {
  // A Redis data store's own client is preferred; a Redis store whose client() is null falls
  // through to the broker URL.
  if (auto redis = std::dynamic_pointer_cast<data_store::RedisDataStore>(data_store); redis && redis->client()) {
    return {redis->client(), true};
  }
  if (broker_url && broker_url->starts_with("redis")) {
    try {
      // A URL that the options parser or the client refuses is logged and answered as no client
      // rather than raised.
      return {net::RedisClient::create(net::RedisClientOptions::from_url(*broker_url)), true};
    } catch (const std::exception& e) {
      tasks_logger()->warn("Could not connect to Redis broker for locking\n{}", e.what());
    }
  }
  return {nullptr, false};
}

bool _is_token_match(const RedisReply& current_val, std::string_view execution_token) {
  // A non-text reply (GET's nil for a missing key) and empty text never match, so an empty token
  // is never matched either.
  if (!current_val.is_text() || current_val.str.empty()) return false;
  // The UTF-8 check runs before the comparison, so a non-UTF-8 value raises even though it could
  // not equal the token.
  if (!internal::is_valid_utf8(current_val.str)) raise_decode_error(current_val.str);
  return current_val.str == execution_token;
}

Task<std::optional<bool>> _eval_lua_script(RedisClientPtr client, std::string script, std::int64_t key_count,
                                           std::vector<std::string> args) {
  // No client means no answer; EvictionLock checks its own client before it calls in.
  if (!client) co_return std::nullopt;
  // EVAL takes the script, the key count, then one flat list of keys and arguments; with key_count
  // 1, args[0] becomes KEYS[1] and the rest become ARGV.
  RedisCommand command{"EVAL", std::move(script), std::to_string(key_count)};
  for (std::string& a : args) command.push_back(std::move(a));
  std::optional<RedisReply> reply;
  std::exception_ptr failure;
  try {
    reply = co_await client->command(std::move(command));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    co_return std::nullopt;
  }
  // A script reply of 0 means another token held the key, which is a real false answer; only a
  // non-integer reply falls back.
  if (!reply->is_integer()) co_return std::nullopt;
  co_return reply->integer != 0;
}

namespace detail {

Task<bool> renew_lock(RedisClientPtr client, std::string key, std::string token, std::int64_t ttl,
                      FallbackPause pause) {
  const std::string seconds = std::to_string(ttl);
  std::vector<std::string> args{key, token, seconds};
  std::string script(LUA_REFRESH_SCRIPT);
  const std::optional<bool> ran = co_await _eval_lua_script(client, std::move(script), 1, std::move(args));
  // A script answer, true or false, is final; only the absence of an answer takes the
  // held-connection path.
  if (ran) co_return *ran;
  RedisCommand expire{"EXPIRE", key, seconds};
  co_return co_await change_if_held(client, key, token, std::move(expire), std::move(pause));
}

Task<void> release_lock(RedisClientPtr client, std::string key, std::string token, FallbackPause pause) {
  std::vector<std::string> args{key, token};
  std::string script(LUA_RELEASE_SCRIPT);
  const std::optional<bool> ran = co_await _eval_lua_script(client, std::move(script), 1, std::move(args));
  if (ran) co_return;
  RedisCommand del{"DEL", key};
  co_await change_if_held(client, key, token, std::move(del), std::move(pause));
}

}  // namespace detail

Task<bool> _renew_lock(RedisClientPtr client, std::string key, std::string token, std::int64_t ttl) {
  // The public wrappers run the fallback with no pause between its read and its transaction.
  return detail::renew_lock(std::move(client), std::move(key), std::move(token), ttl, nullptr);
}

Task<void> _release_lock(RedisClientPtr client, std::string key, std::string token) {
  return detail::release_lock(std::move(client), std::move(key), std::move(token), nullptr);
}

// ---- EvictionLock ----

// What the heartbeat shares with the lock.
struct EvictionLock::Shared {
  // The flag is atomic because the heartbeat coroutine writes it while the worker reads it through
  // lock_lost().
  std::atomic<bool> lock_lost{false};
};

namespace {

Task<void> heartbeat_loop(RedisClientPtr client, std::string key, std::string token, std::int64_t ttl,
                          std::int64_t every, std::shared_ptr<std::atomic<bool>> lost) {
  for (;;) {
    // The loop sleeps first, so the first renewal comes one heartbeat interval after
    // start_heartbeat.
    co_await tavlo_core::sleep_for(std::chrono::seconds(every));
    std::exception_ptr failure;
    bool renewed = false;
    try {
      renewed = co_await _renew_lock(client, key, token, ttl);
    } catch (...) {
      failure = std::current_exception();
    }
    // A renewal that fails with an error is only logged at debug level and tried again on the next
    // tick; meanwhile the key keeps its earlier expiry.
    if (failure) {
      tavlo_core::rethrow_if_cancelled(failure);
      tasks_logger()->debug("Error renewing lock heartbeat: {}", tavlo_core::exception_message(failure));
      continue;
    }
    // A false answer means the key is gone or holds another token, and a renewal alone cannot win
    // it back, so the flag is raised and the loop ends.
    if (!renewed) {
      tasks_logger()->warn("Lost eviction lock ownership during heartbeat renewal. Stopping heartbeat.");
      *lost = true;
      co_return;
    }
  }
}

}  // namespace

EvictionLock::EvictionLock(RedisClientPtr redis_client, std::string lock_key, std::string execution_token,
                           std::int64_t check_interval)
    : client_(std::move(redis_client)),
      key_(std::move(lock_key)),
      token_(std::move(execution_token)),
      ttl_(check_interval * 2),
      interval_(check_interval),
      shared_(std::make_shared<Shared>()) {}

EvictionLock::~EvictionLock() = default;

std::int64_t EvictionLock::heartbeat_interval() const noexcept {
  // Python's floor division.
  const std::int64_t half = interval_ >= 0 ? interval_ / 2 : -((-interval_ + 1) / 2);
  return std::max<std::int64_t>(1, half);
}

bool EvictionLock::lock_lost() const noexcept { return shared_->lock_lost; }

Task<void> EvictionLock::between_read_and_write() { co_return; }

detail::FallbackPause EvictionLock::pause() const {
  auto* self = const_cast<EvictionLock*>(this);
  // The returned function holds a raw pointer to this lock, so it is used only within the member
  // coroutine that created it.
  return [self]() { return self->between_read_and_write(); };
}

Task<bool> EvictionLock::acquire_or_refresh() {
  // A disabled lock reports ownership, so the worker evicts without coordination.
  if (!client_) co_return true;
  bool owned = false;
  std::exception_ptr failure;
  try {
    // SET NX EX creates the key with the token and ttl only when no key exists; a nil reply means
    // the key already exists, holding our token or another's.
    RedisCommand set_nx{"SET", key_, token_, "NX", "EX", std::to_string(ttl_)};
    RedisReply set = co_await client_->command(std::move(set_nx));
    owned = !set.is_nil();
    if (!owned) {
      detail::FallbackPause between = pause();
      // An existing key is refreshed through the token check, so the same run keeps its ownership
      // and another token's key is refused.
      owned = co_await detail::renew_lock(client_, key_, token_, ttl_, std::move(between));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    tasks_logger()->warn("Error managing lock: {}. Lock operation failed.", tavlo_core::exception_message(failure));
    co_return false;
  }
  co_return owned;
}

std::shared_ptr<detail::BackgroundTask> EvictionLock::start_heartbeat(boost::asio::any_io_executor executor) {
  if (!client_) return nullptr;
  // Cleared before the new heartbeat starts, so a flag from an earlier heartbeat of this lock does
  // not carry over.
  shared_->lock_lost = false;
  auto task = std::make_shared<detail::BackgroundTask>(executor ? std::move(executor) : tavlo_core::io_executor());
  // The aliasing constructor shares ownership of the whole Shared block while pointing at its
  // flag, so the flag stays alive for the heartbeat even if the lock is destroyed first.
  std::shared_ptr<std::atomic<bool>> lost(shared_, &shared_->lock_lost);
  task->start(heartbeat_loop(client_, key_, token_, ttl_, heartbeat_interval(), std::move(lost)));
  return task;
}

Task<void> EvictionLock::release() {
  if (!client_) co_return;
  std::exception_ptr failure;
  try {
    detail::FallbackPause between = pause();
    // Release also goes through the token check, so a key that another worker took after ours
    // expired is left in place.
    co_await detail::release_lock(client_, key_, token_, std::move(between));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    tasks_logger()->warn("Error releasing lock: {}", tavlo_core::exception_message(failure));
  }
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
