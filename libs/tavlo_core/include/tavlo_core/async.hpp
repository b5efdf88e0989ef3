#pragma once
// Asynchronous building blocks: tasks, running blocking calls on the worker pool,
// running a task from synchronous code, sleeping, gathering, retrying, and an
// asynchronous mutex usable from several executors.
//
// The templates here are thin: every co_spawn, parallel group and asynchronous
// initiation lives in src/async.cpp and is compiled once.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavlo_core {

// Every asynchronous operation of the tavlo libraries returns a Task.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// ---- cancellation -------------------------------------------------------------------

// True when `e` holds the cancellation of an asynchronous operation
// (a boost::system::system_error with boost::asio::error::operation_aborted).
// A cancellation is never an ordinary error: handlers that turn "any other error"
// into a library error let it pass unchanged.
bool is_cancellation(const std::exception_ptr& e) noexcept;

// Inside a catch handler: rethrows the current exception when it is a cancellation.
// Call it first in every `catch (...)` / `catch (const std::exception&)` that converts errors.
void rethrow_if_cancelled();
// Rethrows `e` when it is a cancellation.
void rethrow_if_cancelled(const std::exception_ptr& e);

// Throws the cancellation error (system_error with operation_aborted).
[[noreturn]] void throw_cancelled();

// ---- executors owned by the library ----------------------------------------------------

// Sets the number of threads of the worker pool. Only before the pool's first use;
// throws RuntimeError afterwards, ValueError for 0.
void set_worker_pool_size(std::size_t threads);
// The pool size in effect (the default is min(32, cores + 4)).
std::size_t worker_pool_size();
// Executor of the worker pool that runs blocking calls (created on first use).
boost::asio::any_io_executor worker_executor();
// Executor of the library's own I/O context, a single thread started on first use.
// Persistent connections live there: they must outlive the private contexts of syncify.
boost::asio::any_io_executor io_executor();

namespace detail {
// Runs `task` on `ex` and resumes the awaiting coroutine on its own executor.
Task<void> hop(boost::asio::any_io_executor ex, Task<void> task);
// Runs `fn` on the worker pool and resumes on the caller's executor.
Task<void> run_blocking(std::function<void()> fn);
// The same on executor `ex`.
Task<void> run_blocking_on(boost::asio::any_io_executor ex, std::function<void()> fn);
// Runs `task` to completion on a private io_context on this thread.
void run_sync(Task<void> task);

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on executor `ex` (e.g. io_executor()) and resumes on the caller's executor
// once the task has finished. A cancellation of the caller is passed on to the task (on
// `ex`, which is serialised for that: a single-threaded context or a strand); the caller
// gets the task's own outcome.
template <class T>
Task<T> run_on(boost::asio::any_io_executor ex, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::hop(std::move(ex), std::move(task));
  } else {
    std::optional<T> out;
    co_await detail::hop(std::move(ex), detail::store_into(std::move(task), &out));
    co_return std::move(*out);
  }
}

// ---- asyncify / syncify / sleep ------------------------------------------------------

// Runs the blocking call `f(args...)` on the worker pool; the awaiting coroutine resumes
// on its own executor. `f` and `args` are moved into the task (call a member function as
// asyncify(&Store::get_blocking, self, key)); exceptions of `f` reach the awaiter.
// Results need not be default-constructible.
//
// A blocking call cannot be interrupted: when the awaiting coroutine is cancelled, the
// call still runs to its end, and the coroutine then resumes (on its own executor) with
// operation_aborted instead of the call's outcome. What the call did meanwhile stays
// done; callers that need all or nothing clean up after the cancellation.
//
// g++ 12 trap: a lambda-expression written inside a co_await expression is destroyed twice
// (a captured shared_ptr loses a reference, a captured string is freed twice). Lambdas that
// capture by value go into a named variable first, or pass the values as `args`:
//   auto job = [self, key] { return self->get_blocking(key); };
//   auto value = co_await tavlo_core::asyncify(std::move(job));
//
// asyncify_on(ex, f, args...) runs the call on executor `ex` instead of the worker pool
// (a thread of the caller's own, say, where a blocking client must not share the pool).
template <class F, class... Args>
Task<std::invoke_result_t<F&, Args&...>> asyncify_on(boost::asio::any_io_executor ex, F f, Args... args) {
  using R = std::invoke_result_t<F&, Args&...>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job = [&] { std::invoke(f, args...); };
    co_await detail::run_blocking_on(std::move(ex), std::move(job));
  } else {
    std::optional<R> out;
    std::function<void()> job = [&] { out.emplace(std::invoke(f, args...)); };
    co_await detail::run_blocking_on(std::move(ex), std::move(job));
    co_return std::move(*out);
  }
}

template <class F, class... Args>
Task<std::invoke_result_t<F&, Args&...>> asyncify(F f, Args... args) {
  return asyncify_on(worker_executor(), std::move(f), std::move(args)...);
}

// Runs `task` to completion from synchronous code, on a private io_context on the calling
// thread, and returns its result (or throws its error). Throws RuntimeError when the
// calling thread is already running an io_context or is a worker-pool thread (waiting
// there would deadlock).
template <class T>
T syncify(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::run_sync(std::move(task));
  } else {
    std::optional<T> out;
    detail::run_sync(detail::store_into(std::move(task), &out));
    return std::move(*out);
  }
}

// Suspends the calling coroutine for `delay` (any std::chrono duration; seconds when a
// floating-point count is given: sleep_for(std::chrono::duration<double>(0.5))).
// Cancellable: throws operation_aborted when the caller is cancelled.
Task<void> sleep_for(std::chrono::duration<double> delay);

// ---- gather -------------------------------------------------------------------------

// Result of one gathered task: its value or its error.
template <class T>
class Outcome {
 public:
  Outcome() = default;
  bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  // The value; rethrows the task's error when it failed.
  T& value() & {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  const T& value() const& {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  T&& value() && {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }
  // The task's error (null when it succeeded).
  const std::exception_ptr& error() const noexcept { return error_; }

  std::optional<T>& storage() noexcept { return value_; }
  void set_error(std::exception_ptr e) noexcept { error_ = std::move(e); }

 private:
  std::optional<T> value_{};
  std::exception_ptr error_{};
};

template <>
class Outcome<void> {
 public:
  Outcome() = default;
  bool has_value() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (error_) std::rethrow_exception(error_);
  }
  const std::exception_ptr& error() const noexcept { return error_; }
  void set_error(std::exception_ptr e) noexcept { error_ = std::move(e); }

 private:
  std::exception_ptr error_{};
};

namespace detail {
// Runs every task concurrently on the caller's executor and waits for all of them.
// Returns one exception_ptr per task (null on success). Throws operation_aborted when
// the caller was cancelled meanwhile.
Task<std::vector<std::exception_ptr>> gather_core(std::vector<Task<void>> tasks);

template <class T>
Task<void> gather_slot(Task<T> task, Outcome<T>* out) {
  if constexpr (std::is_void_v<T>) {
    (void)out;
    co_await std::move(task);
  } else {
    out->storage().emplace(co_await std::move(task));
  }
}
}  // namespace detail

// Runs the tasks concurrently on the caller's executor and waits for all of them.
// Gives one Outcome per task, in the order of the tasks: a failing task does not stop
// the others. When the caller is cancelled, the tasks are cancelled and gather throws
// operation_aborted after they have finished.
// On an io_context run by several threads the tasks may run in parallel; a caller that
// can be cancelled there runs on a strand (Asio forwards cancellation safely only within
// one serialised executor).
template <class T>
Task<std::vector<Outcome<T>>> gather(std::vector<Task<T>> tasks) {
  std::vector<Outcome<T>> outcomes(tasks.size());
  std::vector<Task<void>> slots;
  slots.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    slots.push_back(detail::gather_slot<T>(std::move(tasks[i]), &outcomes[i]));
  }
  tasks.clear();
  auto errors = co_await detail::gather_core(std::move(slots));
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (errors[i]) outcomes[i].set_error(std::move(errors[i]));
  }
  co_return outcomes;
}

// Variadic form: gather(task_a, task_b) gives std::tuple<Outcome<A>, Outcome<B>>.
template <class... Ts>
Task<std::tuple<Outcome<Ts>...>> gather(Task<Ts>... tasks) {
  std::tuple<Outcome<Ts>...> outcomes;
  std::vector<Task<void>> slots;
  slots.reserve(sizeof...(Ts));
  std::apply(
      [&](auto&... out) {
        (slots.push_back(detail::gather_slot<Ts>(std::move(tasks), &out)), ...);
      },
      outcomes);
  auto errors = co_await detail::gather_core(std::move(slots));
  std::size_t i = 0;
  auto take = [&](auto& out) {
    if (errors[i]) out.set_error(std::move(errors[i]));
    ++i;
  };
  std::apply([&](auto&... out) { (take(out), ...); }, outcomes);
  co_return outcomes;
}

// ---- retry --------------------------------------------------------------------------

// Decides whether an error is retried.
using ErrorMatcher = std::function<bool(const std::exception_ptr&)>;

// Matches errors of kind E and of its sub-kinds (e.g. error_kind<RuntimeError>() also
// matches NotImplementedError and every library error whose kind is RuntimeError).
template <class E>
ErrorMatcher error_kind() {
  return [](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  };
}
// Matchers for several kinds: error_kinds<TimeoutError, ConnectionError, RuntimeError>().
template <class... Es>
std::vector<ErrorMatcher> error_kinds() {
  return {error_kind<Es>()...};
}
// Matches every error (cancellations are never retried whatever the matchers say).
ErrorMatcher any_error();

// Retry settings. Attempts: the first call plus at most `max_retries` retries.
// The delay before retry n (n = 0, 1, ...) is min(base_delay * 2^n, max_delay).
// An error is retried when one of `retry_on_exceptions` matches it.
struct RetryConfig {
  int max_retries{3};
  std::chrono::duration<double> base_delay{1.0};
  std::chrono::duration<double> max_delay{10.0};
  std::vector<ErrorMatcher> retry_on_exceptions{any_error()};

  // Delay before retry number `retry_index` (0-based).
  std::chrono::duration<double> delay_for(int retry_index) const;
  // True when `e` is retried under this policy (never for a cancellation).
  bool should_retry(const std::exception_ptr& e) const;
};

namespace detail {
Task<void> retry_core(std::function<Task<void>()> attempt, RetryConfig config);

template <class F>
using retry_result_t = typename std::invoke_result_t<F&>::value_type;

template <class F, class R>
Task<void> retry_attempt(F* factory, std::optional<R>* out) {
  out->reset();
  out->emplace(co_await (*factory)());
}
template <class F>
Task<void> retry_attempt_void(F* factory) {
  co_await (*factory)();
}
}  // namespace detail

// Calls `factory()` for a fresh task per attempt and awaits it; retries the errors that
// `config` lists, waiting between attempts; gives the result of the first attempt that
// succeeds, or rethrows the last error once it gives up. A cancellation is never retried.
// A factory lambda that captures by value goes into a named variable first (see asyncify).
template <class F>
Task<detail::retry_result_t<F>> retry(F factory, RetryConfig config) {
  using R = detail::retry_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    F* fp = &factory;
    std::function<Task<void>()> attempt = [fp] { return detail::retry_attempt_void(fp); };
    co_await detail::retry_core(std::move(attempt), std::move(config));
  } else {
    std::optional<R> out;
    F* fp = &factory;
    std::optional<R>* op = &out;
    std::function<Task<void>()> attempt = [fp, op] { return detail::retry_attempt<F, R>(fp, op); };
    co_await detail::retry_core(std::move(attempt), std::move(config));
    co_return std::move(*out);
  }
}

// ---- AsyncMutex ---------------------------------------------------------------------

// A mutex for coroutines, usable from several executors and threads at once.
// Waiters are served in FIFO order; unlock hands ownership to the first waiter and
// resumes it on its own executor. A waiter that is cancelled leaves the queue and gets
// operation_aborted. Not re-entrant. The mutex must outlive its guards and waiters.
// Lock waits are cancelled safely when the waiting coroutine's executor is serialised
// (a single-threaded io_context or a strand).
//
//   auto guard = co_await mutex.lock();   // released when guard dies
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    // Releases early.
    void unlock() noexcept {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) noexcept : mutex_(m) {}
    AsyncMutex* mutex_{nullptr};
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex and gives a guard owning it.
  Task<Guard> lock();
  // Takes the mutex when it is free, without waiting.
  std::optional<Guard> try_lock();
  // True while someone holds the mutex.
  bool locked() const;
  // Number of coroutines waiting for the mutex (diagnostics and tests).
  std::size_t waiting() const;

 private:
  void unlock() noexcept;
  Task<void> acquire();

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo_core
