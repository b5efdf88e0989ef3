/*
 * Implements the Redis hybrid cache over an asynchronous Redis client. Each public operation runs
 * its commands inside a try block and captures any failure. The failure is then passed to
 * swallow(), outside the catch, which rethrows a cancellation and logs anything else. The caller
 * then gets a neutral result. Reads and listings first ask for each key's TTL and route expired
 * keys through the base cache's delete_(), so the key matcher drops them too. Each coroutine holds
 * a shared_from_this() reference so the cache outlives its suspensions.
 */
#include "tavlo_datastore/cache/hybrid_cache/redis_hybrid_cache.hpp"

#include <vector>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::cache::hybrid_cache {

namespace json = boost::json;
using net::RedisCommand;
using net::RedisReply;

namespace {

// The comma expression registers the "redis" component during static initialisation of this file,
// before any cache is created.
[[maybe_unused]] const bool redis_registered = (tavlo_core::register_component("redis"), true);

// The Redis string of a value: text as it is, numbers as str() writes them.
std::string redis_string(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return std::string(value.get_string());
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return tavlo_datastore::internal::py_str(value);
    // Booleans, null, arrays and objects land here. The TypeError is caught by _store's try block,
    // so the value is logged and skipped rather than propagated.
    default:
      std::string message = "Invalid input of type: '";
      message += tavlo_datastore::internal::py_type_name(value);
      message += "'. Convert to a bytes, string, int or float first.";
      throw tavlo_core::TypeError(message);
  }
}

bool expired_reply(const RedisReply& reply) {
  // Redis answers -2 for a key that no longer exists and 0 for one in its last second; -1 (no
  // expiry) and positive counts keep the key.
  return reply.is_integer() && (reply.integer == 0 || reply.integer == -2);
}

}  // namespace

// The constructor is protected, so make_shared cannot reach it; the cache must live in a
// shared_ptr for the coroutines' shared_from_this().
std::shared_ptr<RedisHybridCache> RedisHybridCache::create(std::string host, int port, std::string password, Args args) {
  return std::shared_ptr<RedisHybridCache>(
      new RedisHybridCache(std::move(host), port, std::move(password), std::move(args)));
}

RedisHybridCache::RedisHybridCache(std::string host, int port, std::string password, Args args)
    : BaseHybridCache(std::move(args.key_matcher)),
      logger_(tavlo_core::LoggerManager().get_logger("RedisHybridCache")) {
  // Checks that the optional package is available before any client is built, so a missing
  // dependency fails at construction.
  tavlo_core::check_optional_packages({"redis"}, "redis");
  net::RedisClientOptions options;
  options.host = std::move(host);
  options.port = port;
  // With an empty password the option stays unset, and the client connects without authenticating.
  if (!password.empty()) options.password = std::move(password);
  options.db = args.db;
  options.tls = args.ssl;
  client_ = net::RedisClient::create(std::move(options));
}

cache::CachedValue RedisHybridCache::decorated_hit(const json::value& value) const {
  // Stored values come back from _retrieve as JSON strings; any other kind is turned into its
  // Python str() text first.
  std::string text = value.is_string() ? std::string(value.get_string()) : tavlo_datastore::internal::py_str(value);
  json::value decoded;
  try {
    decoded = tavlo_datastore::internal::py_json_loads(text);
  } catch (const std::exception&) {
    // Text that does not parse as JSON, such as "abc", is answered as that string, while "5"
    // becomes the integer 5 and "[1]" a list.
    decoded = json::string(text);  // not JSON: the text itself
  }
  return cache::CachedValue(std::move(decoded), std::move(text));
}

void RedisHybridCache::swallow(std::string_view operation, const std::exception_ptr& error) const {
  // The cancellation check comes first so a cancelled task is never reported as a swallowed
  // failure.
  tavlo_core::rethrow_if_cancelled(error);
  logger_->warn("Redis hybrid cache: {} failed, answering a neutral result: {}", operation,
                   tavlo_core::exception_message(error));
}

Task<KeySet> RedisHybridCache::retrieve_all_keys() {
  // Keeps the cache alive across the co_await suspensions below.
  auto self = shared_from_this();
  KeySet keys;
  std::exception_ptr error;
  try {
    RedisCommand list_keys{"KEYS", "*"};
    RedisReply listed = co_await client_->command(std::move(list_keys));
    std::vector<RedisCommand> probes;
    probes.reserve(listed.elements.size());
    // One TTL probe per listed key, in the same order, so reply i belongs to listed key i.
    for (const auto& key : listed.elements) probes.push_back({"TTL", key.str});
    std::vector<RedisReply> ttls;
    // Skipping the pipeline when nothing is listed avoids sending an empty batch.
    if (!probes.empty()) ttls = co_await client_->pipeline(std::move(probes));
    for (std::size_t i = 0; i < ttls.size(); ++i) {
      const std::string& key = listed.elements[i].str;
      if (expired_reply(ttls[i])) {
        // Expired keys are deleted one at a time through the base cache, which also updates the
        // matcher; they are left out of the result.
        co_await delete_(key);
      } else {
        keys.insert(key);
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    swallow("listing the keys", error);
    // Any failure, even after some keys were gathered, answers an empty set rather than a partial
    // one.
    co_return KeySet{};
  }
  co_return keys;
}

Task<void> RedisHybridCache::_store(std::string key, json::value value, std::optional<std::int64_t> ttl) {
  auto self = shared_from_this();
  std::exception_ptr error;
  try {
    RedisCommand command;
    // A missing or zero ttl stores without expiry. For example, ttl 30 sends SETEX key "30" value.
    if (ttl && *ttl != 0) {
      command = {"SETEX", key, std::to_string(*ttl), redis_string(value)};
    } else {
      command = {"SET", key, redis_string(value)};
    }
    co_await client_->command(std::move(command));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) swallow("storing key '" + key + "'", error);
}

Task<StoredValue> RedisHybridCache::_retrieve(std::string key) {
  auto self = shared_from_this();
  std::exception_ptr error;
  StoredValue value;
  try {
    RedisCommand probe{"TTL", key};
    RedisReply ttl = co_await client_->command(std::move(probe));
    if (expired_reply(ttl)) {
      co_await delete_(key);
    } else {
      RedisCommand get{"GET", key};
      RedisReply got = co_await client_->command(std::move(get));
      // A nil reply (no such key) leaves value null, which the caller reads as a miss.
      if (!got.is_nil()) value = std::make_shared<const json::value>(json::string(got.str));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    swallow("reading key '" + key + "'", error);
    co_return nullptr;
  }
  co_return value;
}

Task<void> RedisHybridCache::_delete(KeyOrKeys key) {
  auto self = shared_from_this();
  auto keys = key_matcher::key_list(key);
  // An empty key list returns without a command, since DEL needs at least one key.
  if (keys.empty()) co_return;
  std::exception_ptr error;
  try {
    RedisCommand command{"DEL"};
    command.insert(command.end(), keys.begin(), keys.end());
    co_await client_->command(std::move(command));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) swallow("deleting keys", error);
}

Task<void> RedisHybridCache::_clear() {
  auto self = shared_from_this();
  std::exception_ptr error;
  try {
    // FLUSHDB empties the whole selected database, including keys this cache did not write.
    RedisCommand flush{"FLUSHDB"};
    co_await client_->command(std::move(flush));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) swallow("clearing the database", error);
}

}  // namespace tavlo_datastore::cache::hybrid_cache
