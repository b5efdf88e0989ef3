#pragma once
// Fixtures of the manager tests: a strategy whose passes the test scripts and watches,
// and a clock whose waits the test lets pass.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/asyncio_eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"

namespace tavlo_eviction_test {

namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;

// Polls `done` until it holds; false when it still does not after `patience` (a hang).
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds patience = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A strategy that counts its passes. A pass fails with RuntimeError(fail_with) when that
// is set, and waits (cancellably) for `release` when `block` is set.
class ScriptedStrategy : public es::BaseEvictionStrategy {
 public:
  std::atomic<int> passes{0};
  std::atomic<int> cancelled{0};
  std::atomic<bool> block{false};
  std::atomic<bool> release{false};
  std::atomic<bool> in_pass{false};
  std::string fail_with;  // set before start

 protected:
  tavlo_core::Task<boost::json::object> do_prepare_metadata(es::Kwargs) override { co_return boost::json::object{}; }
  tavlo_core::Task<void> do_evict(es::EvictionStore) override {
    ++passes;
    in_pass = true;
    std::exception_ptr failure;
    try {
      while (block && !release) co_await tavlo_core::sleep_for(std::chrono::milliseconds(1));
    } catch (...) {
      failure = std::current_exception();
    }
    in_pass = false;
    if (failure) {
      if (tavlo_core::is_cancellation(failure)) ++cancelled;
      std::rethrow_exception(failure);
    }
    if (!fail_with.empty()) throw tavlo_core::RuntimeError(fail_with);
  }
};

// The waits of a manager: each is recorded and lasts until the test lets one pass
// (tick), or fails with RuntimeError(fail_with) when that is set. Cancellable.
class TestClock {
 public:
  std::atomic<int> ticks{0};
  std::string fail_with;

  void tick() { ++ticks; }
  std::vector<double> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  em::EvictionSleep sleeper() {
    return [this](std::chrono::duration<double> d) -> tavlo_core::Task<void> { return wait(this, d.count()); };
  }

 private:
  static tavlo_core::Task<void> wait(TestClock* clock, double seconds) {
    {
      std::lock_guard lock(clock->mutex_);
      clock->waits_.push_back(seconds);
    }
    if (!clock->fail_with.empty()) throw tavlo_core::RuntimeError(clock->fail_with);
    for (;;) {
      int t = clock->ticks.load();
      if (t > 0 && clock->ticks.compare_exchange_weak(t, t - 1)) co_return;
      co_await tavlo_core::sleep_for(std::chrono::milliseconds(1));
    }
  }

  mutable std::mutex mutex_;
  std::vector<double> waits_;
};

}  // namespace tavlo_eviction_test
