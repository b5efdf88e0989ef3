#include "tavlo_core/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_test_util.hpp"
#include "tavlo_core/exceptions.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavlo_core::Task;

namespace {

using tavlo_test::Token;

// Runs `task` on a fresh io_context on this thread; returns its error (null on success).
template <class Awaitable>
std::exception_ptr run(Awaitable task) {
  asio::io_context ctx;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, auto&&...) {
    error = e;
    done = true;
  });
  ctx.run();
  EXPECT_TRUE(done);
  return error;
}

using tavlo_test::run_and_cancel;

std::exception_ptr cancellation_error() {
  try {
    tavlo_core::throw_cancelled();
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

TEST(Cancellation, RecognisesOnlyOperationAborted) {
  EXPECT_TRUE(tavlo_core::is_cancellation(cancellation_error()));
  EXPECT_FALSE(tavlo_core::is_cancellation(nullptr));
  EXPECT_FALSE(tavlo_core::is_cancellation(std::make_exception_ptr(tavlo_core::RuntimeError("x"))));
  EXPECT_FALSE(tavlo_core::is_cancellation(std::make_exception_ptr(
      boost::system::system_error(asio::error::make_error_code(asio::error::timed_out)))));

  // rethrow_if_cancelled inside a handler passes a cancellation, keeps other errors.
  auto handle = [](std::exception_ptr e) -> std::string {
    try {
      try {
        std::rethrow_exception(e);
      } catch (...) {
        tavlo_core::rethrow_if_cancelled();
        return "handled";
      }
    } catch (...) {
      return "passed";
    }
  };
  EXPECT_EQ(handle(cancellation_error()), "passed");
  EXPECT_EQ(handle(std::make_exception_ptr(tavlo_core::TimeoutError("t"))), "handled");
}

TEST(Asyncify, RunsOnPoolAndResumesOnCallerExecutor) {
  asio::io_context ctx;
  const auto caller_thread = std::this_thread::get_id();
  std::thread::id worker_thread;
  std::thread::id resumed_thread;
  bool same_executor = false;
  std::optional<int> result;

  auto body = [&]() -> Task<void> {
    auto before = co_await asio::this_coro::executor;
    Token t = co_await tavlo_core::asyncify([&] {
      worker_thread = std::this_thread::get_id();
      return Token(42);
    });
    auto after = co_await asio::this_coro::executor;
    same_executor = (before == after);
    resumed_thread = std::this_thread::get_id();
    result = t.get();
  };
  auto task = body();
  asio::co_spawn(ctx, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();

  EXPECT_EQ(result, 42);
  EXPECT_NE(worker_thread, caller_thread);
  EXPECT_EQ(resumed_thread, caller_thread);
  EXPECT_TRUE(same_executor);
}

TEST(Asyncify, PassesErrorsAndVoidCalls) {
  std::atomic<int> calls{0};
  auto body = [&]() -> Task<void> {
    co_await tavlo_core::asyncify([&] { ++calls; });
    // Move-only callables and results (a by-value capture goes into a named variable).
    auto job = [q = std::make_unique<int>(5)]() mutable { return std::move(q); };
    auto p = co_await tavlo_core::asyncify(std::move(job));
    EXPECT_EQ(*p, 5);
    // Arguments are bound by value and released once.
    auto shared = std::make_shared<int>(6);
    int six = co_await tavlo_core::asyncify([](const std::shared_ptr<int>& s) { return *s; }, shared);
    EXPECT_EQ(six, 6);
    EXPECT_EQ(shared.use_count(), 1);
    co_await tavlo_core::asyncify([]() -> int { throw tavlo_core::ValueError("bad"); });
  };
  auto err = run(body());
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(err);
  EXPECT_THROW(std::rethrow_exception(err), tavlo_core::ValueError);
}

TEST(Syncify, RunsTaskAndReturnsResult) {
  auto make = []() -> Task<Token> {
    co_await tavlo_core::sleep_for(1ms);
    co_return Token(7);
  };
  EXPECT_EQ(tavlo_core::syncify(make()).get(), 7);

  auto failing = []() -> Task<void> {
    co_await tavlo_core::sleep_for(1ms);
    throw tavlo_core::KeyError("k");
  };
  EXPECT_THROW(tavlo_core::syncify(failing()), tavlo_core::KeyError);
}

TEST(Syncify, RefusesToRunOnALoopOrPoolThread) {
  auto inner = []() -> Task<int> { co_return 1; };

  // On a thread running an io_context.
  asio::io_context ctx;
  std::string message;
  asio::post(ctx, [&] {
    try {
      tavlo_core::syncify(inner());
    } catch (const tavlo_core::RuntimeError& e) {
      message = e.what();
    }
  });
  ctx.run();
  EXPECT_NE(message.find("syncify() cannot be called"), std::string::npos) << message;

  // On a worker-pool thread (asyncify'd code calling syncify would deadlock the pool).
  auto body = [&]() -> Task<void> {
    co_await tavlo_core::asyncify([&] { tavlo_core::syncify(inner()); });
  };
  auto err = run(body());
  ASSERT_TRUE(err);
  EXPECT_THROW(std::rethrow_exception(err), tavlo_core::RuntimeError);

  // And still works on a plain thread afterwards.
  EXPECT_EQ(tavlo_core::syncify(inner()), 1);
}

TEST(SleepFor, WaitsAndIsCancellable) {
  auto start = std::chrono::steady_clock::now();
  tavlo_core::syncify(tavlo_core::sleep_for(std::chrono::duration<double>(0.02)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  // A sleep that ran out would end without an error.
  auto err = run_and_cancel(tavlo_core::sleep_for(10s), 10ms);
  EXPECT_TRUE(tavlo_core::is_cancellation(err));
}

TEST(RunOn, HopsToTheLibraryIoContextAndBack) {
  asio::io_context ctx;
  std::thread::id inside;
  std::thread::id after;
  auto on_io = [&]() -> Task<std::string> {
    inside = std::this_thread::get_id();
    co_return "io";
  };
  auto body = [&]() -> Task<void> {
    auto s = co_await tavlo_core::run_on(tavlo_core::io_executor(), on_io());
    EXPECT_EQ(s, "io");
    after = std::this_thread::get_id();
  };
  asio::co_spawn(ctx, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  EXPECT_NE(inside, std::this_thread::get_id());
  EXPECT_EQ(after, std::this_thread::get_id());
}

// At exit, the I/O thread runs what was queued before it was told to stop, and
// also what those handlers queue (a clean-up handed on while the process was
// already exiting): the handler below is running when the stop is queued behind
// it, and queues the clean-up after that. In a child process, which exits.
std::atomic<bool> exiting{false};
std::atomic<bool> cleaned_up{false};

TEST(IoExecutorDeathTest, WorkQueuedByTheLastHandlersStillRunsAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    // Registered before the I/O thread exists: runs after it has been joined.
    std::atexit([] {
      if (!cleaned_up) std::_Exit(3);
    });
    asio::post(tavlo_core::io_executor(), [] {
      while (!exiting) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(200ms);  // the exiting thread queues the stop meanwhile
      asio::post(tavlo_core::io_executor(), [] { cleaned_up = true; });
    });
    // Registered after the I/O thread exists: runs before it is stopped.
    std::atexit([] { exiting = true; });
    std::exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(WorkerPool, SizeIsFixedOnceRunning) {
  tavlo_core::syncify(tavlo_core::asyncify([] { return 0; }));
  EXPECT_GE(tavlo_core::worker_pool_size(), 1u);
  EXPECT_LE(tavlo_core::worker_pool_size(), 32u);
  EXPECT_THROW(tavlo_core::set_worker_pool_size(4), tavlo_core::RuntimeError);
  EXPECT_THROW(tavlo_core::set_worker_pool_size(0), tavlo_core::ValueError);
}
