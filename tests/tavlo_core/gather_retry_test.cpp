/*
 * Tests the library's gather and retry coroutines, each driven to completion with syncify or
 * through run_and_cancel. The gather tests check that tasks run at the same time, that outcomes
 * keep their input order with errors held in place, and that an empty list, void tasks and the
 * variadic tuple form all work. The retry tests check attempt counts and exponential back-off
 * spacing, which error kinds are retried, and that a cancellation is never retried or replaced by
 * another error. Small helpers build tasks that succeed or fail after a given sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo_core/async.hpp"
#include "core_test_util.hpp"
#include "tavlo_core/exceptions.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavlo_core::Outcome;
using tavlo_core::RetryConfig;
using tavlo_core::Task;

namespace {

using tavlo_test::Token;

// A kind derived from RuntimeError: error_kinds<RuntimeError> must match it as a sub-kind, and its
// own type lets a test catch exactly the error the attempt raised.
struct LibraryRuntimeError : tavlo_core::RuntimeError {
  using RuntimeError::RuntimeError;
};

// Finishes with `v` after sleeping `d`; a zero duration still goes through the awaited sleep.
Task<int> value_after(int v, std::chrono::milliseconds d) {
  co_await tavlo_core::sleep_for(d);
  co_return v;
}

// Always fails with ValueError after sleeping `d`, so its outcome holds an error and no value.
Task<int> fail_after(std::chrono::milliseconds d) {
  co_await tavlo_core::sleep_for(d);
  throw tavlo_core::ValueError("boom");
}

using tavlo_test::run_and_cancel;

// Short back-off (2ms base, capped at 5ms) keeps tests that retry several times fast. Only the
// listed matchers decide which errors are retried.
RetryConfig quick(int max_retries, std::vector<tavlo_core::ErrorMatcher> on) {
  return RetryConfig{.max_retries = max_retries,
                     .base_delay = 2ms,
                     .max_delay = 5ms,
                     .retry_on_exceptions = std::move(on)};
}

}  // namespace

// ---- gather -------------------------------------------------------------------------

// Waits until `*flag` is set by another task; gives up (ValueError) after about a
// minute, which only a gather that runs its tasks one after the other would reach.
Task<int> value_once_set(int v, const std::atomic<bool>* flag) {
  for (int i = 0; i < 60000 && !flag->load(); ++i) co_await tavlo_core::sleep_for(1ms);
  if (!flag->load()) throw tavlo_core::ValueError("the other task never ran");
  co_return v;
}

Task<int> set_then_value(int v, std::atomic<bool>* flag) {
  // The flag is stored only after an await, so value_once_set sees it only if both tasks are
  // running at the same time.
  co_await tavlo_core::sleep_for(0ms);
  flag->store(true);
  co_return v;
}

TEST(Gather, KeepsTaskOrderAndCollectsErrors) {
  std::atomic<bool> flag{false};
  auto body = [&]() -> Task<std::vector<Outcome<int>>> {
    std::vector<Task<int>> tasks;
    // Concurrent: the first task finishes only once the fourth has run.
    tasks.push_back(value_once_set(1, &flag));
    tasks.push_back(fail_after(1ms));
    tasks.push_back(value_after(3, 0ms));
    tasks.push_back(set_then_value(4, &flag));
    co_return co_await tavlo_core::gather(std::move(tasks));
  };
  auto out = tavlo_core::syncify(body());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].value(), 1);
  EXPECT_FALSE(out[1].has_value());
  EXPECT_THROW(out[1].value(), tavlo_core::ValueError);
  EXPECT_EQ(out[2].value(), 3);
  EXPECT_EQ(out[3].value(), 4);
  // A successful outcome reports no error.
  EXPECT_FALSE(out[0].error());
}

TEST(Gather, EmptyListVoidTasksAndVariadicForm) {
  auto body = []() -> Task<void> {
    // An empty input list yields an empty result and does not hang.
    auto none = co_await tavlo_core::gather(std::vector<Task<int>>{});
    EXPECT_TRUE(none.empty());

    std::atomic<int> ran{0};
    auto bump = [](std::atomic<int>* r) -> Task<void> {
      co_await tavlo_core::sleep_for(1ms);
      ++*r;
    };
    std::vector<Task<void>> voids;
    for (int i = 0; i < 5; ++i) voids.push_back(bump(&ran));
    // By the time gather returns, every void task has run its increment.
    auto vo = co_await tavlo_core::gather(std::move(voids));
    EXPECT_EQ(ran.load(), 5);
    for (auto& o : vo) EXPECT_TRUE(o.has_value());

    auto make_token = []() -> Task<Token> { co_return Token(9); };
    // Token has no default constructor, so its outcome must hold a built Token; the failing third
    // task leaves only an error in `c`.
    auto [a, b, c] = co_await tavlo_core::gather(value_after(1, 1ms), make_token(), fail_after(0ms));
    EXPECT_EQ(a.value(), 1);
    EXPECT_EQ(b.value().get(), 9);
    EXPECT_TRUE(c.error());
  };
  tavlo_core::syncify(body());
}

TEST(Gather, CallerCancellationCancelsTasksAndThrows) {
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
  auto slow = [&]() -> Task<int> {
    // Counts the sleeps ended by cancellation, then rethrows so gather sees the cancellation
    // rather than a value.
    try {
      co_await tavlo_core::sleep_for(10s);
    } catch (...) {
      if (tavlo_core::is_cancellation(std::current_exception())) ++cancelled;
      throw;
    }
    ++finished;
    co_return 1;
  };
  auto body = [&]() -> Task<void> {
    std::vector<Task<int>> tasks;
    tasks.push_back(slow());
    tasks.push_back(slow());
    // This task finishes before the cancellation arrives, yet gather must still throw once its
    // caller is cancelled.
    tasks.push_back(value_after(5, 0ms));
    (void)co_await tavlo_core::gather(std::move(tasks));
    // Reached only if gather swallowed the cancellation and returned normally.
    ADD_FAILURE() << "gather returned after cancellation";
  };
  auto err = run_and_cancel(body(), 20ms);
  // Both ten-second sleeps ended by cancellation, none by running out.
  EXPECT_TRUE(tavlo_core::is_cancellation(err));
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_EQ(finished.load(), 0);
}

// ---- retry --------------------------------------------------------------------------

TEST(Retry, CountsAttemptsAndSpacesThemExponentially) {
  // Each case gives an attempt limit and the number of leading attempts that fail. For example,
  // with 3 retries and 3 failures, attempts 1 to 3 fail, attempt 4 succeeds and returns Token(4).
  struct Case {
    const char* name;
    int max_retries;
    int failures;  // the first `failures` attempts fail
    int expected_calls;
    bool expect_success;
  };
  const Case cases[] = {
      {"succeeds at once", 3, 0, 1, true},
      {"succeeds on the last retry", 3, 3, 4, true},
      {"gives up after max_retries", 3, 10, 4, false},
      {"no retries", 0, 10, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::chrono::steady_clock::time_point> calls;
    auto factory = [&]() -> Task<Token> {
      calls.push_back(std::chrono::steady_clock::now());
      // The 1-based number of this attempt, taken before the await, so it also becomes the success
      // value and the failure message.
      int n = static_cast<int>(calls.size());
      auto failures = c.failures;
      // Each attempt suspends once, so retry handles an attempt that fails after an await, not
      // only a synchronous throw.
      co_await tavlo_core::sleep_for(0ms);
      if (n <= failures) throw LibraryRuntimeError("attempt " + std::to_string(n));
      co_return Token(n);
    };
    // The back-off is base 10ms times 2 to the number of earlier retries, capped at 25ms: 10ms,
    // then 20ms, then 40ms capped to 25ms.
    auto config = RetryConfig{.max_retries = c.max_retries,
                              .base_delay = 10ms,
                              .max_delay = 25ms,
                              .retry_on_exceptions = tavlo_core::error_kinds<tavlo_core::RuntimeError>()};
    if (c.expect_success) {
      EXPECT_EQ(tavlo_core::syncify(tavlo_core::retry(factory, config)).get(), c.expected_calls);
    } else {
      try {
        tavlo_core::syncify(tavlo_core::retry(factory, config));
        ADD_FAILURE() << "no error";
      } catch (const LibraryRuntimeError& e) {
        // The last error is re-raised.
        EXPECT_EQ(std::string(e.what()), "attempt " + std::to_string(c.expected_calls));
      }
    }
    // Checked for the failing cases too, to show that retry stops exactly after max_retries plus
    // one attempt.
    ASSERT_EQ(static_cast<int>(calls.size()), c.expected_calls);
    // Delays 10ms, 20ms, then capped at 25ms (DelayFormula pins the formula). Only
    // lower bounds: a loaded machine may stretch any gap.
    const std::chrono::milliseconds expected_gap[] = {10ms, 20ms, 25ms};
    for (std::size_t i = 1; i < calls.size(); ++i) {
      // The timestamps are taken at the start of each attempt, so each gap covers the whole
      // back-off sleep before it.
      EXPECT_GE(calls[i] - calls[i - 1], expected_gap[i - 1]) << "gap " << i;
    }
  }
}

TEST(Retry, DelayFormula) {
  RetryConfig cfg{.max_retries = 100, .base_delay = std::chrono::duration<double>(0.5),
                  .max_delay = std::chrono::duration<double>(5.0)};
  // delay_for(n) is base_delay times 2 to the n, capped at max_delay: 0.5 times 2 to the 3 gives
  // 4.0, and 0.5 times 2 to the 4 gives 8.0, which is capped to 5.0.
  EXPECT_DOUBLE_EQ(cfg.delay_for(0).count(), 0.5);
  EXPECT_DOUBLE_EQ(cfg.delay_for(1).count(), 1.0);
  EXPECT_DOUBLE_EQ(cfg.delay_for(3).count(), 4.0);
  EXPECT_DOUBLE_EQ(cfg.delay_for(4).count(), 5.0);
  // A huge retry index must still give the cap, not overflow or infinity.
  EXPECT_DOUBLE_EQ(cfg.delay_for(5000).count(), 5.0);
}

TEST(Retry, RetriesOnlyListedKindsWithTheirSubKinds) {
  const auto kinds = tavlo_core::error_kinds<tavlo_core::TimeoutError, tavlo_core::ConnectionError,
                                             tavlo_core::RuntimeError>();
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool retried;
  };
  const Case cases[] = {
      {"timeout", std::make_exception_ptr(tavlo_core::TimeoutError("t")), true},
      {"connection", std::make_exception_ptr(tavlo_core::ConnectionError("c")), true},
      {"runtime", std::make_exception_ptr(tavlo_core::RuntimeError("r")), true},
      {"runtime sub-kind", std::make_exception_ptr(tavlo_core::NotImplementedError("n")), true},
      {"library runtime error", std::make_exception_ptr(LibraryRuntimeError("l")), true},
      {"value error", std::make_exception_ptr(tavlo_core::ValueError("v")), false},
      {"plain OS error", std::make_exception_ptr(tavlo_core::OSError("o")), false},
      {"foreign", std::make_exception_ptr(42), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto error = c.error;
    auto factory = [&]() -> Task<void> {
      ++calls;
      co_await tavlo_core::sleep_for(0ms);
      std::rethrow_exception(error);
    };
    EXPECT_ANY_THROW(tavlo_core::syncify(tavlo_core::retry(factory, quick(2, kinds))));
    // quick(2, ...) allows three attempts when the error matches, and only one when it does not.
    EXPECT_EQ(calls, c.retried ? 3 : 1);
  }

  // A predicate works as a matcher too; the default config retries every error.
  int calls = 0;
  auto factory = [&]() -> Task<int> {
    co_await tavlo_core::sleep_for(0ms);
    if (++calls < 3) throw tavlo_core::ValueError("again");
    co_return calls;
  };
  // No retry_on_exceptions given, so the default applies: the two ValueErrors are retried and the
  // third attempt returns 3.
  auto cfg = RetryConfig{.max_retries = 5, .base_delay = 1ms, .max_delay = 1ms};
  EXPECT_EQ(tavlo_core::syncify(tavlo_core::retry(factory, cfg)), 3);
  calls = 0;
  // A predicate over the exception_ptr serves as a matcher. It accepts the error only when its
  // message is "again".
  auto only_again = [](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return std::string(ex.what()) == "again";
    }
  };
  EXPECT_EQ(tavlo_core::syncify(tavlo_core::retry(factory, quick(5, {only_again}))), 3);
}

TEST(Retry, NeverRetriesACancellation) {
  // An attempt that raises a cancellation itself: not retried even with "every error".
  int calls = 0;
  auto aborting = [&]() -> Task<void> {
    ++calls;
    co_await tavlo_core::sleep_for(0ms);
    tavlo_core::throw_cancelled();
  };
  try {
    // Even any_error(), which matches every error, does not make retry attempt again after a
    // cancellation.
    tavlo_core::syncify(tavlo_core::retry(aborting, quick(5, {tavlo_core::any_error()})));
    ADD_FAILURE() << "no error";
  } catch (...) {
    EXPECT_TRUE(tavlo_core::is_cancellation(std::current_exception()));
  }
  EXPECT_EQ(calls, 1);

  // The caller cancelled during an attempt: passes through unchanged.
  calls = 0;
  auto slow = [&]() -> Task<void> {
    ++calls;
    co_await tavlo_core::sleep_for(10s);
  };
  // Cancelled 10ms into the first attempt's ten-second sleep: the cancellation comes out and no
  // second attempt starts.
  auto err = run_and_cancel(tavlo_core::retry(slow, quick(5, {tavlo_core::any_error()})), 10ms);
  EXPECT_TRUE(tavlo_core::is_cancellation(err));
  EXPECT_EQ(calls, 1);

  // The caller cancelled during the back-off sleep: no further attempt.
  calls = 0;
  auto failing = [&]() -> Task<void> {
    ++calls;
    co_await tavlo_core::sleep_for(0ms);
    throw tavlo_core::TimeoutError("t");
  };
  // The 10s back-off makes the cancellation at 20ms land in the sleep after the first
  // TimeoutError, not in an attempt.
  auto long_backoff = RetryConfig{.max_retries = 5, .base_delay = 10s, .max_delay = 10s};
  err = run_and_cancel(tavlo_core::retry(failing, long_backoff), 20ms);
  EXPECT_TRUE(tavlo_core::is_cancellation(err));
  EXPECT_EQ(calls, 1);

  // The attempt turned the caller's cancellation into another error: the cancellation wins.
  calls = 0;
  auto converting = [&]() -> Task<void> {
    ++calls;
    std::exception_ptr caught;
    try {
      co_await tavlo_core::sleep_for(10s);
    } catch (...) {
      caught = std::current_exception();
    }
    // Replaces the caller's cancellation with a RuntimeError that any_error would retry. retry
    // must still report the cancellation and not attempt again.
    if (caught) throw tavlo_core::RuntimeError("wrapped");
  };
  err = run_and_cancel(tavlo_core::retry(converting, quick(5, {tavlo_core::any_error()})), 10ms);
  EXPECT_TRUE(tavlo_core::is_cancellation(err));
  EXPECT_EQ(calls, 1);
}
