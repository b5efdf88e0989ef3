/*
 * Implements the retry budget and failure tests declared in retry_internal.hpp. RetryBudget fixes
 * one deadline when it is built. It gives each attempt the time left before that deadline, and it
 * grants doubling, jittered waits until the retries are spent or the deadline is reached. The two
 * helpers classify a captured exception by rethrowing it.
 */
#include "tavlo_datastore/net/retry_internal.hpp"

#include <algorithm>
#include <random>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/net/http.hpp"

namespace tavlo_datastore::net {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Draws uniformly from [delay/2, delay], both ends included, so 400 ms gives 200 to 400 ms. A
// delay of 0 or 1 ms is returned unchanged. The engine is per thread, so threads share no
// generator state.
milliseconds jittered(milliseconds delay) {
  if (delay.count() <= 1) return delay;
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<milliseconds::rep> pick(delay.count() / 2, delay.count());
  return milliseconds(pick(engine));
}

// now + timeout, saturating: a time-out of many years must not wrap the clock round
// into a deadline already past.
steady_clock::time_point deadline_after(milliseconds timeout) {
  const steady_clock::time_point now = steady_clock::now();
  if (timeout >= std::chrono::duration_cast<milliseconds>(steady_clock::time_point::max() - now)) {
    return steady_clock::time_point::max();
  }
  return now + timeout;
}

}  // namespace

RetryBudget::RetryBudget(const RetryPolicy& policy, milliseconds timeout)
    : policy_(policy), deadline_(deadline_after(timeout)) {}

milliseconds RetryBudget::attempt_timeout() const {
  // This is negative once the deadline has passed. The 1 ms floor keeps an attempt started after
  // the deadline from getting a zero or negative time-out.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - steady_clock::now());
  return std::max(left, milliseconds(1));
}

std::optional<milliseconds> RetryBudget::next_delay() {
  if (retries_ >= policy_.max_retries) return std::nullopt;
  milliseconds delay = policy_.base_delay;
  // Doubling stops once delay reaches max_delay, so a large retries_ cannot overflow it. For
  // example, with base 200 ms, retries_ = 2 goes 200, 400, 800, and jitter then gives 400 to 800
  // ms.
  for (int i = 0; i < retries_ && delay < policy_.max_delay; ++i) delay *= 2;
  delay = jittered(std::min(delay, policy_.max_delay));
  // A wait that would end at or after the deadline is refused without being counted, so attempts()
  // stays the number actually made.
  if (steady_clock::now() + delay >= deadline_) return std::nullopt;
  ++retries_;
  return delay;
}

// Any other exception type, a time-out included, answers false.
bool failed_before_sending(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const HttpConnectionError& e) {
    return e.unsent();
  } catch (...) {
    return false;
  }
}

bool is_transport_timeout(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const tavlo_core::TimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tavlo_datastore::net
