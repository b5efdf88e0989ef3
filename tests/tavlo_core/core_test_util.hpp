#pragma once
// Shared helpers of the tavlo_core tests.

#include <chrono>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"

namespace tavlo_test {

// A result type without a default constructor.
class Token {
 public:
  explicit Token(int v) : v_(v) {}
  int get() const { return v_; }

 private:
  int v_;
};

// Runs `task` on a fresh io_context on this thread and cancels it (terminal) after
// `after`; returns the task's error (null when it finished first and succeeded).
inline std::exception_ptr run_and_cancel(tavlo_core::Task<void> task, std::chrono::milliseconds after) {
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(task),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                          error = e;
                          done = true;
                        }));
  boost::asio::steady_timer timer(ctx, after);
  timer.async_wait([&](auto) {
    if (!done) signal.emit(boost::asio::cancellation_type::terminal);
  });
  ctx.run();
  EXPECT_TRUE(done);
  return error;
}

}  // namespace tavlo_test
