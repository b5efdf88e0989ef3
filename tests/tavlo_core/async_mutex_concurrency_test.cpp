/*
 * Tests AsyncMutex under concurrency: waiters queued from coroutines on two multi-threaded
 * io_contexts are served in arrival order, a cancelled waiter leaves the queue without taking the
 * lock, and exclusion holds while coroutines on two contexts and plain threads using syncify
 * contend, some abandoning lock requests through a timed race. Loop keeps a context running on its
 * threads until stop joins them; spawn_checked puts each coroutine on its own strand and counts
 * the ones that end in an error; wait_until polls a condition so a test can order its steps
 * without fixed sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo_core/async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavlo_core::AsyncMutex;
using tavlo_core::Task;

namespace {

// An io_context run by `threads` threads until stop().
class Loop {
 public:
  // guard_ is built after ctx_ and before the threads start, so run() finds outstanding work and
  // does not return at once.
  explicit Loop(int threads) : guard_(ctx_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Loop() { stop(); }
  // Dropping the guard lets run() return once queued work drains; stop may run twice (explicitly,
  // then from the destructor), and the second call finds no joinable thread.
  void stop() {
    guard_.reset();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Each coroutine gets its own strand: on a context run by several threads, cancellation
// (here: the losing side of `||`) is only safe when the coroutine is serialised.
void spawn_checked(asio::io_context& ctx, Task<void> task, std::atomic<int>* failures) {
  asio::co_spawn(asio::make_strand(ctx), std::move(task), [failures](std::exception_ptr e) {
    if (e) ++*failures;
  });
}

// `limit` only stops a test that would otherwise hang; it bounds no expected time.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

}  // namespace

TEST(AsyncMutex, ServesWaitersInFifoOrderAcrossTwoContexts) {
  AsyncMutex m;
  Loop a(2);
  Loop b(2);
  std::atomic<int> failures{0};
  std::mutex order_mu;
  std::vector<int> order;

  auto first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(m.try_lock().has_value());

  auto waiter = [&](int id) -> Task<void> {
    auto guard = co_await m.lock();
    {
      std::lock_guard lk(order_mu);
      order.push_back(id);
    }
    co_await tavlo_core::sleep_for(1ms);  // hold it across a suspension
  };
  const int n = 10;
  for (int i = 0; i < n; ++i) {
    // Alternate contexts; wait until each waiter is queued so the arrival order is known.
    spawn_checked(i % 2 ? b.ctx() : a.ctx(), waiter(i), &failures);
    // Waiting for the queue to reach i + 1 fixes the arrival order as 0..n-1; without it two
    // spawns on different contexts could reach lock() in either order.
    ASSERT_TRUE(wait_until([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // Each waiter holds the lock across a sleep, so if the handoff were not FIFO, `order` would come
  // out of sequence.
  first->unlock();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(order_mu);
    return order.size() == static_cast<std::size_t>(n);
  }));
  // Joining both loops first ensures every coroutine and completion handler has finished before
  // `failures` and `order` are read.
  a.stop();
  b.stop();
  EXPECT_EQ(failures.load(), 0);
  std::vector<int> expected;
  for (int i = 0; i < n; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  AsyncMutex m;
  asio::io_context ctx;
  auto held = m.try_lock();
  ASSERT_TRUE(held);

  std::vector<int> acquired;
  std::exception_ptr cancelled_error;
  asio::cancellation_signal signal;
  auto waiter = [&](int id) -> Task<void> {
    auto guard = co_await m.lock();
    acquired.push_back(id);
  };
  asio::co_spawn(ctx, waiter(1), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   cancelled_error = e;
                 }));
  asio::co_spawn(ctx, waiter(2), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // poll runs both coroutines up to their suspension in lock() without blocking, leaving two
  // queued waiters.
  ctx.poll();
  EXPECT_EQ(m.waiting(), 2u);
  // Terminal cancellation must make waiter 1's lock() end with a cancellation error and drop it
  // from the queue, leaving waiter 2.
  signal.emit(asio::cancellation_type::terminal);
  ctx.poll();
  EXPECT_TRUE(tavlo_core::is_cancellation(cancelled_error));
  EXPECT_EQ(m.waiting(), 1u);
  held->unlock();
  ctx.run();
  EXPECT_EQ(acquired, std::vector<int>{2});
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, ExcludesUnderContentionFromThreadsAndContexts) {
  using namespace asio::experimental::awaitable_operators;
  AsyncMutex m;
  long counter = 0;  // plain: the mutex alone protects it (ThreadSanitizer checks)
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::atomic<int> timed_out{0};
  std::atomic<int> workers_done{0};

  auto critical = [&]() {
    // exchange returns true only if another caller is already inside, which counts an overlap.
    if (inside.exchange(true)) ++overlaps;
    ++counter;
    inside.store(false);
  };
  const int rounds = 150;
  // Coroutines on two multi-threaded contexts; some lock attempts give up after a
  // short time-out (the losing lock request is cancelled).
  auto worker = [&](unsigned seed) -> Task<void> {
    std::minstd_rand rng(seed);
    for (int i = 0; i < rounds; ++i) {
      if (rng() % 4 == 0) {
        // Races lock() against a 0 to 199 µs sleep; when the sleep wins (index 1) the lock request
        // is cancelled and --i repeats the iteration, so every iteration still ends with one
        // locked pass.
        auto r = co_await (m.lock() || tavlo_core::sleep_for(std::chrono::microseconds(rng() % 200)));
        if (r.index() == 1) {
          ++timed_out;
          --i;
          continue;
        }
        auto guard = std::move(std::get<0>(r));
        critical();
      } else {
        // Two entries add 2 and the decrement removes 1, a net of 1 per iteration; the optional
        // suspension checks that the lock stays held across it.
        auto guard = co_await m.lock();
        critical();
        if (rng() % 3 == 0) co_await tavlo_core::sleep_for(0ms);
        critical();
        --counter;
      }
    }
    ++workers_done;
  };

  std::atomic<int> plain_done{0};
  {
    Loop a(3);
    Loop b(2);
    for (unsigned i = 0; i < 4; ++i) {
      spawn_checked(a.ctx(), worker(i), &failures);
      spawn_checked(b.ctx(), worker(100 + i), &failures);
    }
    // Plain threads using the same mutex through syncify (their own private contexts).
    std::vector<std::thread> plain;
    for (int t = 0; t < 3; ++t) {
      plain.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
          auto guard = tavlo_core::syncify(m.lock());
          critical();
        }
        ++plain_done;
      });
    }
    for (auto& t : plain) t.join();
    // Eight workers were spawned; each ends either counted as done or counted as a failure.
    ASSERT_TRUE(wait_until([&] { return workers_done.load() + failures.load() == 8; }, 60s));
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(plain_done.load(), 3);
  // Each of the 8 workers and 3 plain threads adds exactly 1 per round: 11 * 150 = 1650.
  EXPECT_EQ(counter, 11 * rounds);
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(m.waiting(), 0u);
}
