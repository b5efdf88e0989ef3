// Cancelling a coroutine while the work it awaits runs on another executor: the blocking
// call of asyncify on the worker pool (or a thread of the caller's), a task hopped onto
// the library's I/O thread with run_on, a task of gather. Whatever the other side is
// doing when the cancellation arrives, nothing may escape there (an escaped exception on
// a pool thread ends the process), the caller must resume on its own executor, and
// never before the work it awaits has finished with the caller's locals.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tavlo_core/async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavlo_core::Task;

TEST(CancelCrossing, CancellingAnAsyncifiedCallWaitsForItAndAbortsTheCaller) {
  // The shortest form: a blocking call whose caller is cancelled while it sleeps.
  asio::io_context io;
  asio::cancellation_signal signal;
  std::atomic<bool> call_finished{false};
  std::function<void()> fn = [&] {
    asio::post(io, [&] { signal.emit(asio::cancellation_type::all); });
    std::this_thread::sleep_for(100ms);
    call_finished = true;
  };
  bool handler_ran = false;
  bool finished_before_handler = false;
  std::thread::id handler_thread;
  std::exception_ptr error;
  asio::co_spawn(io, tavlo_core::asyncify(fn), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   handler_ran = true;
                   finished_before_handler = call_finished.load();
                   handler_thread = std::this_thread::get_id();
                   error = e;
                 }));
  io.run();
  ASSERT_TRUE(handler_ran);
  EXPECT_TRUE(finished_before_handler);
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  EXPECT_TRUE(tavlo_core::is_cancellation(error));
}

namespace {

// How the awaited work is reached from the cancelled coroutine.
struct Crossing {
  const char* name;
  // Awaits work that runs `during` (which cancels the caller, from wherever the work
  // runs) and then writes `*out`, a local of the awaiting coroutine.
  std::function<Task<void>(std::function<void()> during, std::string* out)> await_work;
  // Whether the caller ends with operation_aborted (else with the work's own outcome).
  bool aborts;
};

Task<void> synchronous_work(std::function<void()> during, std::string* out) {
  during();
  std::this_thread::sleep_for(20ms);
  *out = "written";
  co_return;
}

asio::thread_pool& own_thread() {
  static asio::thread_pool pool(1);
  return pool;
}

}  // namespace

TEST(CancelCrossing, EveryCrossingSurvivesACancellationWhileTheWorkRuns) {
  const Crossing crossings[] = {
      {"asyncify on the worker pool",
       [](std::function<void()> during, std::string* out) -> Task<void> {
         auto job = [during, out] {
           during();
           std::this_thread::sleep_for(50ms);
           *out = "written";
         };
         co_await tavlo_core::asyncify(std::move(job));
       },
       true},
      {"asyncify_on a thread of the caller's",
       [](std::function<void()> during, std::string* out) -> Task<void> {
         auto job = [during, out] {
           during();
           std::this_thread::sleep_for(50ms);
           *out = "written";
         };
         co_await tavlo_core::asyncify_on(own_thread().get_executor(), std::move(job));
       },
       true},
      {"run_on the I/O thread, a task that never suspends",
       [](std::function<void()> during, std::string* out) -> Task<void> {
         co_await tavlo_core::run_on(tavlo_core::io_executor(), synchronous_work(during, out));
       },
       false},
      {"gather, a task that never suspends",
       [](std::function<void()> during, std::string* out) -> Task<void> {
         std::vector<Task<void>> tasks;
         tasks.push_back(synchronous_work(during, out));
         auto outcomes = co_await tavlo_core::gather(std::move(tasks));
         outcomes[0].value();
       },
       true},
  };
  for (const Crossing& crossing : crossings) {
    SCOPED_TRACE(crossing.name);
    for (bool from_other_thread : {false, true}) {
      SCOPED_TRACE(from_other_thread ? "cancelled from the caller's context" : "cancelled from where the work runs");
      asio::io_context io;
      asio::cancellation_signal signal;
      // The cancellation comes either straight from the work's thread, or is posted to
      // the caller's context (where its own cancellations normally come from).
      std::function<void()> during = [&, from_other_thread] {
        if (from_other_thread) {
          asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
          std::this_thread::sleep_for(20ms);
        } else {
          signal.emit(asio::cancellation_type::terminal);
        }
      };
      std::string seen_after;
      auto body = [&]() -> Task<void> {
        std::string local;
        std::exception_ptr error;
        try {
          co_await crossing.await_work(during, &local);
        } catch (...) {
          error = std::current_exception();
        }
        seen_after = local;  // the work has finished with `local` by now
        if (error) std::rethrow_exception(error);
      };
      bool handler_ran = false;
      std::thread::id handler_thread;
      std::exception_ptr error;
      asio::co_spawn(io, body(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       handler_ran = true;
                       handler_thread = std::this_thread::get_id();
                       error = e;
                     }));
      io.run();
      ASSERT_TRUE(handler_ran);
      EXPECT_EQ(handler_thread, std::this_thread::get_id());
      EXPECT_EQ(seen_after, "written");
      if (crossing.aborts) {
        EXPECT_TRUE(tavlo_core::is_cancellation(error));
      } else {
        EXPECT_FALSE(error);
      }
    }
  }
}

TEST(CancelCrossing, RunOnPassesTheCancellationToASuspendedTask) {
  asio::io_context io;
  asio::cancellation_signal signal;
  std::atomic<bool> task_aborted{false};
  auto on_io = [&]() -> Task<void> {
    std::exception_ptr error;
    try {
      co_await tavlo_core::sleep_for(30s);
    } catch (...) {
      error = std::current_exception();
    }
    task_aborted = tavlo_core::is_cancellation(error);
    if (error) std::rethrow_exception(error);
  };
  std::exception_ptr error;
  bool handler_ran = false;
  asio::co_spawn(io, tavlo_core::run_on(tavlo_core::io_executor(), on_io()),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   handler_ran = true;
                   error = e;
                 }));
  asio::steady_timer timer(io, 20ms);
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(handler_ran);
  EXPECT_TRUE(task_aborted.load());
  EXPECT_TRUE(tavlo_core::is_cancellation(error));
}
