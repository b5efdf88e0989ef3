#pragma once
// The eviction task of the task queue, "tavlo_datastore.cache.evict_loop": a
// long-running run on a worker that rebuilds the data store and the strategy from
// plain configuration maps and evicts every check_interval seconds under the eviction
// ownership lock (tasks.hpp), until max_runs passes have run, another run owns the
// lock, or the task is revoked with terminate (the run is cancelled; its clean-up
// still releases the lock and closes what the run opened).
//
//   app->register_task(evict_loop_task());            // what EvictionWorker runs
//   evict_loop({.request_id = id, .broker_url = url}, args);   // or a run of its own
//
// Log lines go to the logger of the tasks module (TASKS_LOGGER_NAME).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_app.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/tasks.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"
#include "tavlo_datastore/data_store/base.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

// The name under which the eviction task is registered and sent.
inline constexpr std::string_view EVICT_LOOP_TASK_NAME = "tavlo_datastore.cache.evict_loop";

// The keyword arguments of the task.
struct EvictLoopArgs {
  // "data_store_id", "credentials", "config": the arguments of build_data_store.
  boost::json::object datastore_config{};
  // The keyword arguments of build_eviction_strategy.
  boost::json::object eviction_strategy_config{};
  // Seconds between passes; the lock expires after twice as long.
  std::int64_t check_interval = 0;
  // Passes after which the run ends; none: no limit.
  std::optional<std::int64_t> max_runs{};
  // Enters the lock key only.
  std::string queue = std::string(DEFAULT_EVICTION_QUEUE);

  // Reads a task's keyword arguments; a missing or mistyped entry raises
  // DatastoreValueError naming it.
  static EvictLoopArgs from_kwargs(const boost::json::object& kwargs);
};

// What a run knows of the task that carries it.
struct EvictLoopContext {
  // The task id chosen by the sender: the run's token in the lock key.
  std::optional<std::string> request_id{};
  // The application's broker URL: the lock's client when the store has none.
  std::optional<std::string> broker_url{};
  // Where the heartbeat runs; none: the executor of the awaiting coroutine.
  boost::asio::any_io_executor executor{};
};

// One run, awaited on the caller's executor. Steps: max_runs <= 0 ends at once
// ("max_runs is non-positive. Exiting eviction task."); the store, the strategy, the
// lock key, the lock's client, the token and the lock are made, an error there ending
// the run unchanged; then acquire (another owner: "Eviction lock already held by
// another worker. Exiting task."), one pass (a failed one logs "Eviction cycle
// failed" and counts), "Reached maximum iteration limit (<n>). Exiting eviction
// task.", sleep, again. However the loop ends, a cancellation included, the lock is
// released and the client and the store are closed before the run returns or raises.
Task<void> evict_loop_main(EvictLoopContext self, EvictLoopArgs args);

namespace detail {
// The run once its store and strategy are built: from the lock key on.
Task<void> evict_loop_with(EvictLoopContext self, EvictLoopArgs args,
                           std::shared_ptr<data_store::BaseDataStore> store,
                           std::shared_ptr<eviction_strategy::BaseEvictionStrategy> strategy);
}  // namespace detail

// The task itself: the optional-package check for "celery", then evict_loop_main on
// an io_context made for this run and ended with it.
void evict_loop(EvictLoopContext self, EvictLoopArgs args);

// The task as a worker runs it: its kwargs read by EvictLoopArgs::from_kwargs, its
// request id as the token, its application's broker URL.
CeleryTask evict_loop_task();

// build_data_store with "data_store_id", "credentials" and "config" (absent: none);
// other keys are passed over. A map without "data_store_id" raises
// DatastoreValueError "datastore_config must contain 'data_store_id'. Check the input
// and retry.".
std::shared_ptr<data_store::BaseDataStore> _instantiate_data_store(const boost::json::object& datastore_config);

// One pass under the lock's heartbeat (started on `executor`): the strategy's evict,
// then DatastoreRuntimeError "Eviction pass cancelled: lost lock ownership during
// execution." when the heartbeat lost the lock meanwhile. The heartbeat is cancelled
// and waited for however the pass ends.
Task<void> _evict_pass(std::shared_ptr<eviction_strategy::BaseEvictionStrategy> strategy,
                       std::shared_ptr<data_store::BaseDataStore> data_store, std::shared_ptr<EvictionLock> lock,
                       boost::asio::any_io_executor executor);

// Awaits `close` when there is one; a failure logs the warning
// "Error closing <name>: <error>" and is not raised (a cancellation passes).
Task<void> _close_client_or_store(std::function<Task<void>()> close, std::string name);
// The closer of a store: close() of the stores that have one, else none.
std::function<Task<void>()> store_closer(std::shared_ptr<data_store::BaseDataStore> data_store);

// Releases the lock, closes the client ("redis client"), then the store ("datastore").
Task<void> _cleanup_resources(std::shared_ptr<data_store::BaseDataStore> data_store, RedisClientPtr redis_client,
                              std::shared_ptr<EvictionLock> lock);

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
