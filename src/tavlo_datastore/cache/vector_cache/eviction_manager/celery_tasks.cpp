/*
 * Runs the eviction loop on the worker side. The manager's keyword arguments are read into
 * EvictLoopArgs, and the data store and strategy are built from their configs. evict_loop_with
 * then repeats a cycle: take or refresh the lock, run one eviction pass while a heartbeat keeps
 * the lock alive, and sleep check_interval seconds. The loop ends when another worker holds the
 * lock, when max_runs is reached, or when an error escapes. After that it releases the lock and
 * closes the client and store. evict_loop_task exposes the loop to the application through
 * run_evict_loop, which takes the arguments, id and broker URL from the request.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_tasks.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "tavlo_core/logging.hpp"
#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/build_eviction_strategy.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/data_store/redis/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

namespace json = boost::json;

namespace {

// Every argument error gives one message shape, e.g. "evict_loop argument queue must be a string.
// Check the input and retry."
[[noreturn]] void bad_argument(const std::string& name, const std::string& what) {
  throw DatastoreValueError("evict_loop argument " + name + " must be " + what + ". Check the input and retry.");
}

// Only JSON integers are accepted. An unsigned value above INT64_MAX, such as 2^63, yields none,
// and so does a double like 5.0.
std::optional<std::int64_t> read_integer(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

}  // namespace

// datastore_config and eviction_strategy_config must be objects and check_interval a positive
// integer. max_runs is only type-checked here, so 0 or -1 passes and evict_loop_main ends the run
// on it. A missing queue keeps the field's default.
EvictLoopArgs EvictLoopArgs::from_kwargs(const json::object& kwargs) {
  EvictLoopArgs args;
  const json::value* store = kwargs.if_contains("datastore_config");
  if (!store || !store->is_object()) bad_argument("datastore_config", "a dictionary");
  args.datastore_config = store->get_object();
  const json::value* strategy = kwargs.if_contains("eviction_strategy_config");
  if (!strategy || !strategy->is_object()) bad_argument("eviction_strategy_config", "a dictionary");
  args.eviction_strategy_config = strategy->get_object();
  const json::value* interval = kwargs.if_contains("check_interval");
  // A missing check_interval fails with the same message as a non-integer or non-positive one.
  std::optional<std::int64_t> seconds = interval ? read_integer(*interval) : std::nullopt;
  if (!seconds || *seconds <= 0) bad_argument("check_interval", "a positive integer");
  args.check_interval = *seconds;
  // An absent or null max_runs leaves no limit on the number of passes.
  if (const json::value* runs = kwargs.if_contains("max_runs"); runs && !runs->is_null()) {
    args.max_runs = read_integer(*runs);
    if (!args.max_runs) bad_argument("max_runs", "an integer or None");
  }
  if (const json::value* queue = kwargs.if_contains("queue")) {
    if (!queue->is_string()) bad_argument("queue", "a string");
    args.queue = std::string(queue->get_string());
  }
  return args;
}

// data_store_id must be a string. Credentials are passed on whatever their JSON type, including
// null, while a null config is treated as absent.
std::shared_ptr<data_store::BaseDataStore> _instantiate_data_store(const json::object& datastore_config) {
  const json::value* id = datastore_config.if_contains("data_store_id");
  if (!id || !id->is_string()) {
    throw DatastoreValueError("datastore_config must contain 'data_store_id'. Check the input and retry.");
  }
  data_store::BuildDataStoreArgs args;
  if (const json::value* credentials = datastore_config.if_contains("credentials")) args.credentials = *credentials;
  if (const json::value* config = datastore_config.if_contains("config"); config && !config->is_null()) {
    args.config = *config;
  }
  return data_store::build_data_store(std::string(id->get_string()), std::move(args));
}

// The outcome is held in `failure` rather than thrown at once, so that the heartbeat is always
// stopped and joined before the error leaves. If the lock was lost during a pass that otherwise
// succeeded, the pass is reported as an error.
Task<void> _evict_pass(std::shared_ptr<eviction_strategy::BaseEvictionStrategy> strategy,
                       std::shared_ptr<data_store::BaseDataStore> data_store, std::shared_ptr<EvictionLock> lock,
                       boost::asio::any_io_executor executor) {
  std::shared_ptr<detail::BackgroundTask> heartbeat = lock->start_heartbeat(std::move(executor));
  std::exception_ptr failure;
  try {
    eviction_strategy::EvictionStore store(data_store);
    co_await strategy->evict(std::move(store));
    if (lock->lock_lost()) {
      throw DatastoreRuntimeError("Eviction pass cancelled: lost lock ownership during execution.");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (heartbeat && !heartbeat->done()) {
    // When the pass was cancelled, the cancellation state is reset first; otherwise the join below
    // would be cancelled too and the heartbeat left running.
    if (failure && tavlo_core::is_cancellation(failure)) co_await boost::asio::this_coro::reset_cancellation_state();
    heartbeat->cancel();
    co_await heartbeat->join();  // its outcome (a cancellation) stays here
  }
  if (failure) std::rethrow_exception(failure);
}

// A failed close is logged and swallowed so that the other resources still get closed; only a
// cancellation propagates.
Task<void> _close_client_or_store(std::function<Task<void>()> close, std::string name) {
  if (!close) co_return;
  std::exception_ptr failure;
  try {
    co_await close();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    tasks_logger()->warn("Error closing {}: {}", name, tavlo_core::exception_message(failure));
  }
}

// Only a RedisDataStore has a closer; for any other store this yields null and
// _close_client_or_store returns at once.
std::function<Task<void>()> store_closer(std::shared_ptr<data_store::BaseDataStore> data_store) {
  if (auto redis = std::dynamic_pointer_cast<data_store::RedisDataStore>(data_store)) {
    return [redis]() { return redis->close(); };
  }
  return nullptr;
}

// The lock is released before the client is closed, because the release goes through that client.
// The store is closed last.
Task<void> _cleanup_resources(std::shared_ptr<data_store::BaseDataStore> data_store, RedisClientPtr redis_client,
                              std::shared_ptr<EvictionLock> lock) {
  co_await lock->release();
  if (redis_client) {
    std::function<Task<void>()> close_client = [redis_client]() { return redis_client->close(); };
    co_await _close_client_or_store(std::move(close_client), "redis client");
  }
  co_await _close_client_or_store(store_closer(data_store), "datastore");
}

Task<void> evict_loop_main(EvictLoopContext self, EvictLoopArgs args) {
  const auto& log = tasks_logger();
  // Returns before any store or strategy is built, so a non-positive limit opens nothing that
  // would need cleanup.
  if (args.max_runs && *args.max_runs <= 0) {
    log->info("max_runs is non-positive. Exiting eviction task.");
    co_return;
  }
  std::shared_ptr<data_store::BaseDataStore> store = _instantiate_data_store(args.datastore_config);
  eviction_strategy::Kwargs strategy_kwargs = args.eviction_strategy_config;
  std::shared_ptr<eviction_strategy::BaseEvictionStrategy> strategy =
      eviction_strategy::build_eviction_strategy(std::move(strategy_kwargs));
  co_await detail::evict_loop_with(std::move(self), std::move(args), std::move(store), std::move(strategy));
}

namespace detail {

Task<void> evict_loop_with(EvictLoopContext self, EvictLoopArgs args,
                           std::shared_ptr<data_store::BaseDataStore> store,
                           std::shared_ptr<eviction_strategy::BaseEvictionStrategy> strategy) {
  const auto& log = tasks_logger();
  // The key depends only on the datastore config and the queue, so the strategy and the interval
  // do not separate two loops' locks.
  const std::string lock_key = _derive_lock_key(args.datastore_config, args.queue);
  auto [redis_client, lock_supported] = _resolve_redis_client(self.broker_url, store);
  if (!lock_supported) {
    log->warn(
        "No Redis client or Celery Redis broker available for locking. Running eviction without distributed mutual "
        "exclusion.");
  }
  std::string token;
  // With the request id as token, a task re-sent under the same id presents the same token as its
  // crashed run. Without an id, the token is the digest of "<lock key>:<interval>".
  if (self.request_id && !self.request_id->empty()) {
    token = *self.request_id;
  } else {
    token = config_digest(lock_key + ":" + std::to_string(args.check_interval), 64);
  }
  auto lock = std::make_shared<EvictionLock>(redis_client, lock_key, std::move(token), args.check_interval);
  boost::asio::any_io_executor executor = self.executor;
  // With no executor in the context, the heartbeat runs on the executor of this coroutine.
  if (!executor) executor = co_await boost::asio::this_coro::executor;

  std::int64_t run_count = 0;
  std::exception_ptr escaped;
  try {
    for (;;) {
      // The lock is checked before every pass, so a worker that lost it between passes stops here.
      if (!co_await lock->acquire_or_refresh()) {
        log->info("Eviction lock already held by another worker. Exiting task.");
        break;
      }
      std::exception_ptr pass_error;
      try {
        co_await _evict_pass(strategy, store, lock, executor);
      } catch (...) {
        pass_error = std::current_exception();
      }
      // A failed pass other than a cancellation is logged and still counts as a run. With max_runs
      // 3 and every pass failing, the loop makes three passes and exits.
      if (pass_error) {
        tavlo_core::rethrow_if_cancelled(pass_error);
        log->warn("Eviction cycle failed\n{}", tavlo_core::exception_message(pass_error));
      }
      ++run_count;
      if (args.max_runs && run_count >= *args.max_runs) {
        log->info("Reached maximum iteration limit ({}). Exiting eviction task.", *args.max_runs);
        break;
      }
      // Reached only when another pass follows, so the last pass is not followed by a sleep.
      co_await tavlo_core::sleep_for(std::chrono::seconds(args.check_interval));
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  // A revoked run (cancelled) still gives its lock back at once and closes what it
  // opened: its clean-up must not be cancelled with it.
  if (escaped) co_await boost::asio::this_coro::reset_cancellation_state();
  co_await _cleanup_resources(store, redis_client, lock);
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace detail

// Blocks the calling thread until the loop ends.
void evict_loop(EvictLoopContext self, EvictLoopArgs args) {
  tavlo_core::register_component("celery");
  tavlo_core::check_optional_packages({"celery"}, "celery");
  tavlo_core::syncify(evict_loop_main(std::move(self), std::move(args)));
}

namespace {

Task<void> run_evict_loop(CeleryTaskRequest request) {
  tavlo_core::check_optional_packages({"celery"}, "celery");
  EvictLoopArgs args = EvictLoopArgs::from_kwargs(request.kwargs);
  EvictLoopContext self;
  // An empty request id leaves request_id unset, so the token falls back to the digest.
  if (!request.id.empty()) self.request_id = request.id;
  if (request.app) self.broker_url = request.app->broker_url();
  co_await evict_loop_main(std::move(self), std::move(args));
}

}  // namespace

// start() registers this descriptor under EVICT_LOOP_TASK_NAME, and workers call run_evict_loop
// with the request.
CeleryTask evict_loop_task() {
  tavlo_core::register_component("celery");
  CeleryTask task;
  task.name = std::string(EVICT_LOOP_TASK_NAME);
  task.run = &run_evict_loop;
  return task;
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
