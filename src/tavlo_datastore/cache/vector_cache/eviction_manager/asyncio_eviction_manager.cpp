/*
 * Runs vector-cache eviction on a timer as a cancellable Run task on an executor. start() launches
 * _evict, which loops through "wait for pass_lock_, evict through the strategy, sleep
 * check_interval" until the run is cancelled or the manager is gone. stop() cancels without
 * waiting, while close() cancels and awaits the run and logs any non-cancellation failure. mutex_
 * guards running_ and run_. The loop holds only a weak_ptr, so destroying the manager ends it at
 * its next iteration.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_manager/asyncio_eviction_manager.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/observability/trace.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

namespace {

// The interval as Python writes the number: 60, 0.5.
std::string interval_text(double seconds) {
  // A whole number below 1e15 prints as an integer, so 60.0 gives "60". Other values such as 0.5
  // use Python's float repr, giving "0.5".
  if (std::isfinite(seconds) && std::trunc(seconds) == seconds && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  return internal::py_float_repr(seconds);
}

double checked_interval(double check_interval) {
  // The negated comparison also rejects NaN, which fails every ordered comparison.
  if (!(check_interval > 0)) throw DatastoreValueError("Check interval must be greater than 0.");
  return check_interval;
}

}  // namespace

std::shared_ptr<AsyncIOEvictionManager> AsyncIOEvictionManager::create(
    EvictionStore vector_store, std::shared_ptr<BaseEvictionStrategy> eviction_strategy, double check_interval,
    AsyncIOEvictionManagerOptions options) {
  return std::make_shared<AsyncIOEvictionManager>(std::move(vector_store), std::move(eviction_strategy),
                                                  check_interval, std::move(options));
}

AsyncIOEvictionManager::AsyncIOEvictionManager(EvictionStore vector_store,
                                               std::shared_ptr<BaseEvictionStrategy> eviction_strategy,
                                               double check_interval, AsyncIOEvictionManagerOptions options)
    : BaseEvictionManager(std::move(vector_store), std::move(eviction_strategy), checked_interval(check_interval)) {
  // The executor and sleep function can be injected; without them the shared I/O executor and the
  // library's sleep_for are used.
  executor_ = options.executor ? std::move(options.executor) : tavlo_core::io_executor();
  sleep_ = options.sleep ? std::move(options.sleep) : EvictionSleep(&tavlo_core::sleep_for);
}

AsyncIOEvictionManager::~AsyncIOEvictionManager() {
  // Cancels any loop still running; the loop sees the cancellation or a failed weak_ptr lock and
  // stops.
  if (run_) run_->cancel();
}

const std::shared_ptr<tavlo_core::Logger>& AsyncIOEvictionManager::logger() const {
  // The logger is built on first use, when typeid(*this) names the most derived class; inside the
  // constructor it would name this class.
  std::call_once(logger_once_, [this] {
    logger_ = tavlo_core::LoggerManager().get_logger(observability::trace::bare_class_name(typeid(*this)));
  });
  return logger_;
}

bool AsyncIOEvictionManager::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool AsyncIOEvictionManager::has_task() const {
  std::lock_guard lock(mutex_);
  return run_ != nullptr;
}

void AsyncIOEvictionManager::start() {
  // The shared pointer is taken before locking; it becomes the weak_ptr that _evict holds.
  auto self = std::static_pointer_cast<AsyncIOEvictionManager>(shared_from_this());
  std::lock_guard lock(mutex_);
  // A live run makes start() a no-op; a finished run is discarded and replaced.
  if (run_ && !run_->done()) return;
  run_.reset();
  running_ = true;
  logger()->info("Starting asyncio eviction manager");
  auto run = std::make_shared<Run>(executor_);
  run->start(_evict(self, run));
  run_ = std::move(run);
}

void AsyncIOEvictionManager::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    logger()->info("Stopping asyncio eviction manager");
    // The run is detached under the lock, but cancelled outside it so cancellation never runs
    // while mutex_ is held.
    run = std::exchange(run_, nullptr);
  }
  if (run) run->cancel();
}

Task<void> AsyncIOEvictionManager::close() {
  // Passing self into the static coroutine keeps the manager alive until close() completes.
  return closing(std::static_pointer_cast<AsyncIOEvictionManager>(shared_from_this()));
}

Task<void> AsyncIOEvictionManager::closing(std::shared_ptr<AsyncIOEvictionManager> self) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(self->mutex_);
    self->running_ = false;
    self->logger()->info("Closing asyncio eviction manager");
    // run_ is left in place while joining, so start() during close() sees a run that is not done
    // and does not start a second one.
    run = self->run_;
  }
  if (!run) co_return;
  run->cancel();
  std::exception_ptr outcome;
  std::exception_ptr interrupted;
  try {
    outcome = co_await run->join();
  } catch (...) {
    interrupted = std::current_exception();
  }
  {
    std::lock_guard lock(self->mutex_);
    // The slot is cleared only if it still holds this run, so a run started after the join is
    // kept.
    if (self->run_ == run) self->run_.reset();
  }
  // An interruption of the join itself, such as the caller's cancellation, is rethrown; otherwise
  // the run's cancellation is expected and ignored.
  if (interrupted) std::rethrow_exception(interrupted);
  if (outcome && !tavlo_core::is_cancellation(outcome)) {
    try {
      std::rethrow_exception(outcome);
    } catch (const std::exception& e) {
      self->logger()->warn("Error during eviction manager close: {}", e.what());
    } catch (...) {
    }
  }
}

Task<void> AsyncIOEvictionManager::_evict(std::weak_ptr<AsyncIOEvictionManager> manager, std::shared_ptr<Run> run) {
  for (;;) {
    if (run->stop_requested()) co_return;
    std::shared_ptr<tavlo_core::Logger> log;
    EvictionSleep sleep;
    double interval = 0;
    std::exception_ptr failure;
    {
      // The strong reference lives only inside this block, so the manager is not kept alive during
      // the sleep below.
      auto self = manager.lock();
      if (!self) co_return;
      log = self->logger();
      sleep = self->sleep_;
      interval = self->check_interval();
      try {
        auto pass = co_await self->pass_lock_.lock();
        // A stop requested while waiting for the pass lock ends the task before any eviction.
        if (run->stop_requested()) co_return;
        log->info("Evicting expired entries ...");
        std::shared_ptr<BaseEvictionStrategy> strategy = self->eviction_strategy();
        // A missing strategy raises a TypeError with Python's wording; it is logged as an ordinary
        // failure and the loop goes on.
        if (!strategy) throw tavlo_core::TypeError("'NoneType' object has no attribute 'evict'");
        co_await strategy->evict(self->vector_store());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    // A pass cut short by the end of the task ends the task now.
    if (run->stop_requested() || (failure && tavlo_core::is_cancellation(failure))) co_return;
    bool ordinary = true;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log->warn("Error in eviction manager task: {}", e.what());
      } catch (...) {
        // A failure that is not a std::exception is not logged. It is rethrown after the sleep,
        // which ends the task.
        ordinary = false;
      }
    }
    // The interval is read on every iteration, so a changed check_interval applies from the next
    // wait.
    log->info("Waiting for next eviction iteration in {} seconds", interval_text(interval));
    co_await sleep(std::chrono::duration<double>(interval));
    if (!ordinary) std::rethrow_exception(failure);
  }
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
