#pragma once
// The in-process eviction manager: one background task repeats an eviction pass (the
// strategy's evict over the held store) and waits check_interval seconds after each.
//
//   auto manager = AsyncIOEvictionManager::create(store, TTLEvictionStrategy::create("1h"), 30);
//   manager->start();            // from any thread; returns at once
//   ...
//   co_await manager->close();   // ends the task and waits for it
//
// The task runs on a strand of the executor given at construction (the library's I/O
// context, tavlo_core::io_executor(), unless another is given), so start() needs no
// running event loop in the calling thread and never fails for want of one. start,
// stop and close may be called from any thread, in any state, and repeated.
//
// One task at a time: start() while a task lives does nothing (no log line); a task
// that has ended counts as absent and is replaced. Each task logs, at info level on the
// logger named after the manager's class:
//   "Starting asyncio eviction manager"                        (start)
//   "Evicting expired entries ..."                              (each pass)
//   "Waiting for next eviction iteration in 60 seconds"         (after each pass)
//   "Stopping asyncio eviction manager", "Closing asyncio eviction manager"
// The first pass runs as soon as the task starts; each later pass starts
// check_interval seconds after the previous one ended, so passes never overlap. A
// pass that fails logs "Error in eviction manager task: <error>" at warning level and
// the loop goes on after its wait.
//
// stop() requests the task's end and returns at once; close() requests it and waits
// until the task has ended. A task asked to end while it waits ends at once; one asked
// during a pass has that pass cancelled (the store's operation in progress sees the
// cancellation) and ends at once too, without the wait line or a further wait, so a
// cache's close never blocks for an interval. close() never raises the task's outcome:
// a task that had ended with an error logs "Error during eviction manager close:
// <error>" at warning level; only the cancellation of close() itself propagates (the
// task is still asked to end).
//
// A manager exists behind a std::shared_ptr (create): a pass holds the manager; a
// manager destroyed between passes ends its task.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/background_task.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/eviction_manager.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

// How the task waits check_interval seconds between passes; cancellable (a cancelled
// wait throws operation_aborted).
using EvictionSleep = std::function<Task<void>(std::chrono::duration<double>)>;

struct AsyncIOEvictionManagerOptions {
  // The executor on a strand of which the task runs; none: tavlo_core::io_executor().
  boost::asio::any_io_executor executor{};
  // The wait between passes; none: tavlo_core::sleep_for (tests give their own clock).
  EvictionSleep sleep{};
};

class AsyncIOEvictionManager : public BaseEvictionManager {
 public:
  // Refuses a check_interval that is not above 0 (NaN included) with
  // DatastoreValueError "Check interval must be greater than 0.".
  static std::shared_ptr<AsyncIOEvictionManager> create(EvictionStore vector_store,
                                                        std::shared_ptr<BaseEvictionStrategy> eviction_strategy,
                                                        double check_interval = DEFAULT_CHECK_INTERVAL,
                                                        AsyncIOEvictionManagerOptions options = {});
  AsyncIOEvictionManager(EvictionStore vector_store, std::shared_ptr<BaseEvictionStrategy> eviction_strategy,
                         double check_interval = DEFAULT_CHECK_INTERVAL, AsyncIOEvictionManagerOptions options = {});
  ~AsyncIOEvictionManager() override;

  void start() override;
  void stop() override;
  Task<void> close() override;

  // True from start() until stop() or close().
  bool running() const;
  // True while the manager holds a background task (one that lives, or one that has
  // ended and is not yet replaced or cleared).
  bool has_task() const;

 protected:
  // The logger named after the manager's class, made on first use.
  const std::shared_ptr<tavlo_core::Logger>& logger() const;

 private:
  using Run = detail::BackgroundTask;

  static Task<void> _evict(std::weak_ptr<AsyncIOEvictionManager> manager, std::shared_ptr<Run> run);
  static Task<void> closing(std::shared_ptr<AsyncIOEvictionManager> self);

  boost::asio::any_io_executor executor_;
  EvictionSleep sleep_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::shared_ptr<Run> run_;
  // Held for the length of a pass: a run that follows a stopped one (whose pass may
  // still be finishing its store calls) waits for it, so two passes never overlap (a
  // capacity pass counts, then deletes: overlapping passes would evict too much).
  tavlo_core::AsyncMutex pass_lock_;
  mutable std::once_flag logger_once_;
  mutable std::shared_ptr<tavlo_core::Logger> logger_;
};

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
