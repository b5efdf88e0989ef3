#include "tavlo_core/async.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tavlo_core/exceptions.hpp"

namespace asio = boost::asio;

namespace tavlo_core {

// ---- cancellation -------------------------------------------------------------------

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void rethrow_if_cancelled() {
  auto e = std::current_exception();
  if (is_cancellation(e)) std::rethrow_exception(e);
}

void rethrow_if_cancelled(const std::exception_ptr& e) {
  if (is_cancellation(e)) std::rethrow_exception(e);
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::make_error_code(asio::error::operation_aborted));
}

namespace {

bool caller_cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// ---- executors owned by the library ----------------------------------------------------

std::size_t default_pool_size() {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(32, cores + 4);
}

struct PoolHolder {
  std::mutex mu;
  std::size_t size = 0;  // 0 until set or created
  std::unique_ptr<asio::thread_pool> pool;
  std::atomic<asio::thread_pool*> ready{nullptr};

  ~PoolHolder() {
    if (pool) {
      pool->stop();
      pool->join();
    }
  }
};

PoolHolder& pool_holder() {
  static PoolHolder holder;
  return holder;
}

asio::thread_pool& the_pool() {
  auto& h = pool_holder();
  if (auto* p = h.ready.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(h.mu);
  if (!h.pool) {
    if (h.size == 0) h.size = default_pool_size();
    h.pool = std::make_unique<asio::thread_pool>(h.size);
    h.ready.store(h.pool.get(), std::memory_order_release);
  }
  return *h.pool;
}

struct IoThread {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] {
    ctx.run();
    // Stopped: what the last handlers queued (a clean-up they handed on, a wait
    // they cancelled) still runs, on this thread; nothing is waited for.
    ctx.restart();
    ctx.poll();
  }};

  // Runs what is already queued (a client's deferred clean-up, say), and what that
  // queues, then stops: waits on sockets and timers that would never end are
  // abandoned. Anything still queued once the thread has ended runs on the exiting one.
  ~IoThread() {
    asio::post(ctx, [this] { ctx.stop(); });
    guard.reset();
    if (thread.joinable()) thread.join();
    do {
      ctx.restart();
    } while (ctx.poll() > 0);
  }
};

IoThread& io_thread() {
  static IoThread t;
  return t;
}

// The private io_contexts of syncify are kept for reuse instead of being destroyed when
// the call returns: a thread that posts a completion to one (AsyncMutex::unlock, say) may
// still be inside the post, signalling the context's condition variable, after the
// completion has run and syncify has returned. Reuse keeps the context alive; the number
// kept is the largest number of syncify calls that ever ran at once.
class PrivateContext {
 public:
  PrivateContext() {
    std::lock_guard lock(mu());
    auto& free = free_list();
    if (!free.empty()) {
      ctx_ = free.back();
      free.pop_back();
      ctx_->restart();
    } else {
      all().push_back(std::make_unique<asio::io_context>(1));
      ctx_ = all().back().get();
    }
  }
  ~PrivateContext() {
    std::lock_guard lock(mu());
    free_list().push_back(ctx_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  asio::io_context& get() { return *ctx_; }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::unique_ptr<asio::io_context>>& all() {
    static std::vector<std::unique_ptr<asio::io_context>> v;
    return v;
  }
  static std::vector<asio::io_context*>& free_list() {
    static std::vector<asio::io_context*> v;
    return v;
  }
  asio::io_context* ctx_;
};

// Runs `task` inside a coroutine spawned onto another executor. Asio's spawning frame
// still awaits a post of its own after the task when the task never suspended; if a
// cancellation reached the spawned coroutine meanwhile, that await throws where nothing
// catches it (std::terminate on the other executor's thread). Past the task, nothing of
// the spawned coroutine reacts to cancellation any more.
Task<void> finish_uncancellable(Task<void> task) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
}

// What a call awaiting work on another executor shares with that work: the signal that
// carries the caller's cancellation over (emitted on the other executor only, and never
// after the work has finished) and whether a cancellation was asked for.
struct CrossingState {
  std::mutex mu;
  asio::cancellation_signal signal;  // emitted under `mu`
  bool finished = false;             // guarded by `mu`
  std::atomic<bool> cancelled{false};
};

// Clears the caller's cancellation slot (on the caller's executor, where its
// cancellations are emitted) and completes the caller.
template <class Handler>
void complete_crossing(Handler& handler, std::exception_ptr error) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  std::move(handler)(std::move(error));
}

}  // namespace

void set_worker_pool_size(std::size_t threads) {
  if (threads == 0) throw ValueError("The worker pool needs at least one thread");
  auto& h = pool_holder();
  std::lock_guard lock(h.mu);
  if (h.pool) throw RuntimeError("The worker pool is already running; set its size before first use");
  h.size = threads;
}

std::size_t worker_pool_size() {
  auto& h = pool_holder();
  std::lock_guard lock(h.mu);
  return h.size == 0 ? default_pool_size() : h.size;
}

asio::any_io_executor worker_executor() { return the_pool().get_executor(); }

asio::any_io_executor io_executor() { return io_thread().ctx.get_executor(); }

namespace detail {

// The task runs on `ex` as a coroutine of its own; the caller's cancellation is carried
// over to it (posted to `ex`, dropped once the task has finished), and the caller resumes
// on its own executor with the task's outcome once the task has finished.
Task<void> hop(asio::any_io_executor ex, Task<void> task) {
  auto caller = co_await asio::this_coro::executor;
  auto initiation = [ex = std::move(ex), caller = std::move(caller), task = std::move(task)](auto handler) mutable {
    auto state = std::make_shared<CrossingState>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([state, ex](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        state->cancelled.store(true);
        asio::post(ex, [state, type] {
          std::lock_guard lock(state->mu);
          if (!state->finished) state->signal.emit(type);
        });
      });
    }
    auto work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    auto done = [state, work = std::move(work), handler = std::move(handler)](std::exception_ptr error) mutable {
      {
        std::lock_guard lock(state->mu);
        state->finished = true;
      }
      asio::post(work, [handler = std::move(handler), error = std::move(error)]() mutable {
        complete_crossing(handler, std::move(error));
      });
    };
    asio::co_spawn(ex, finish_uncancellable(std::move(task)),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                       asio::use_awaitable);
}

// The blocking call runs to its end on `ex` whatever happens meanwhile (the awaiting
// coroutine's locals it refers to stay alive until then); the caller resumes on its own
// executor afterwards, with operation_aborted when it was cancelled meanwhile.
Task<void> run_blocking_on(asio::any_io_executor ex, std::function<void()> fn) {
  auto caller = co_await asio::this_coro::executor;
  auto initiation = [ex = std::move(ex), caller = std::move(caller), fn = std::move(fn)](auto handler) mutable {
    auto state = std::make_shared<CrossingState>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([state](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) state->cancelled.store(true);
      });
    }
    auto work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    asio::post(ex, [state, fn = std::move(fn), work = std::move(work), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
      fn = nullptr;  // what the call owns is released here, on the pool
      asio::post(work, [state, handler = std::move(handler), error = std::move(error)]() mutable {
        if (state->cancelled.load()) {
          error = std::make_exception_ptr(
              boost::system::system_error(asio::error::make_error_code(asio::error::operation_aborted)));
        }
        complete_crossing(handler, std::move(error));
      });
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                       asio::use_awaitable);
}

Task<void> run_blocking(std::function<void()> fn) { return run_blocking_on(worker_executor(), std::move(fn)); }

void run_sync(Task<void> task) {
  if (asio::detail::thread_context::top_of_thread_call_stack() != nullptr) {
    throw RuntimeError(
        "syncify() cannot be called from a thread that is running an event loop or a worker "
        "pool; await the task instead");
  }
  PrivateContext ctx;
  std::exception_ptr error;
  asio::co_spawn(ctx.get(), std::move(task), [&error](std::exception_ptr e) { error = std::move(e); });
  ctx.get().run();
  if (error) std::rethrow_exception(error);
}

// ---- gather -------------------------------------------------------------------------

Task<std::vector<std::exception_ptr>> gather_core(std::vector<Task<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::exception_ptr> errors(tasks.size());
  if (!tasks.empty()) {
    using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, finish_uncancellable(std::move(t)), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto result = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    errors = std::move(std::get<1>(result));
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (caller_cancelled(cs)) throw_cancelled();
  co_return errors;
}

// ---- retry --------------------------------------------------------------------------

Task<void> retry_core(std::function<Task<void>()> attempt, RetryConfig config) {
  for (int n = 0;; ++n) {
    std::exception_ptr error;
    try {
      co_await attempt();
      co_return;
    } catch (...) {
      error = std::current_exception();
    }
    rethrow_if_cancelled(error);
    // The caller's cancellation wins over an error that an attempt made of it.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (caller_cancelled(cs)) throw_cancelled();
    if (n >= config.max_retries || !config.should_retry(error)) std::rethrow_exception(error);
    co_await sleep_for(config.delay_for(n));
  }
}

}  // namespace detail

Task<void> sleep_for(std::chrono::duration<double> delay) {
  using Clock = std::chrono::steady_clock;
  // Clamp to a range that converts to the clock's integer ticks without overflow.
  const double max_seconds = 1e9;  // about 31 years
  double seconds = std::clamp(delay.count(), 0.0, max_seconds);
  if (std::isnan(seconds)) seconds = 0.0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

ErrorMatcher any_error() {
  return [](const std::exception_ptr& e) { return static_cast<bool>(e); };
}

std::chrono::duration<double> RetryConfig::delay_for(int retry_index) const {
  const double base = std::max(0.0, base_delay.count());
  const double cap = std::max(0.0, max_delay.count());
  const int exponent = std::clamp(retry_index, 0, 1000);
  const double d = base * std::pow(2.0, exponent);
  return std::chrono::duration<double>(std::isfinite(d) ? std::min(d, cap) : cap);
}

bool RetryConfig::should_retry(const std::exception_ptr& e) const {
  if (!e || is_cancellation(e)) return false;
  return std::any_of(retry_on_exceptions.begin(), retry_on_exceptions.end(),
                     [&](const ErrorMatcher& m) { return m && m(e); });
}

// ---- AsyncMutex ---------------------------------------------------------------------

namespace {
enum class WaiterState { waiting, granted, aborted };

struct Waiter {
  // Never move-assigned (Boost 1.81's any_completion_handler recurses forever on it).
  asio::any_completion_handler<void(boost::system::error_code)> handler;
  asio::any_io_executor executor;
  WaiterState state = WaiterState::waiting;  // guarded by the mutex's std::mutex
  std::list<std::shared_ptr<Waiter>>::iterator pos;

  Waiter(asio::any_completion_handler<void(boost::system::error_code)> h, asio::any_io_executor ex)
      : handler(std::move(h)), executor(std::move(ex)) {}
};

// Resumes a waiter on its own executor (the captured one, not the handler's).
void complete_waiter(const std::shared_ptr<Waiter>& w, boost::system::error_code ec) {
  // The cancellation handler stays installed: clearing it here could destroy it while
  // another thread runs it. Once the state is no longer `waiting` it does nothing.
  asio::post(w->executor, [w, ec]() { std::move(w->handler)(ec); });
}
}  // namespace

struct AsyncMutex::Impl {
  std::mutex mu;
  bool locked = false;
  std::list<std::shared_ptr<Waiter>> waiters;
};

AsyncMutex::AsyncMutex() : impl_(std::make_shared<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::locked() const {
  std::lock_guard lock(impl_->mu);
  return impl_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiters.size();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(impl_->mu);
  if (impl_->locked) return std::nullopt;
  impl_->locked = true;
  return Guard(this);
}

void AsyncMutex::unlock() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->waiters.empty()) {
      impl_->locked = false;
    } else {
      next = std::move(impl_->waiters.front());
      impl_->waiters.pop_front();
      next->state = WaiterState::granted;  // ownership passes to it; `locked` stays set
    }
  }
  if (next) complete_waiter(next, {});
}

Task<void> AsyncMutex::acquire() {
  auto ex = co_await asio::this_coro::executor;
  bool taken = false;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->locked) {
      impl_->locked = true;
      taken = true;
    }
  }
  if (taken) co_return;

  auto initiation = [impl = impl_, ex](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Waiter>(
        asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)), ex);
    bool granted_now = false;
    {
      std::lock_guard lock(impl->mu);
      if (!impl->locked) {
        impl->locked = true;
        w->state = WaiterState::granted;
        granted_now = true;
      } else {
        impl->waiters.push_back(w);
        w->pos = std::prev(impl->waiters.end());
        if (slot.is_connected()) {
          // Weak references: the waiter owns the coroutine that owns this handler.
          slot.assign([weak_impl = std::weak_ptr<Impl>(impl),
                       weak_w = std::weak_ptr<Waiter>(w)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto impl = weak_impl.lock();
            auto w = weak_w.lock();
            if (!impl || !w) return;
            bool aborted = false;
            {
              std::lock_guard inner(impl->mu);
              if (w->state == WaiterState::waiting) {
                w->state = WaiterState::aborted;
                impl->waiters.erase(w->pos);
                aborted = true;
              }
            }
            if (aborted) complete_waiter(w, asio::error::operation_aborted);
          });
        }
      }
    }
    if (granted_now) complete_waiter(w, {});
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await acquire();
  co_return Guard(this);
}

}  // namespace tavlo_core
