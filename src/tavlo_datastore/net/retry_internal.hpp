#pragma once
// Sending a request again when the server answered "try again" (a status such as 503,
// or a throttling code), or when no connection could be made: the policy of the
// clients that retry (S3, Elasticsearch and OpenSearch over HTTP, Milvus over gRPC), and
// the bound that keeps all attempts of one call within that call's time-out.
//
//   RetryBudget budget(policy, request.timeout);
//   for (;;) {
//     request.timeout = budget.attempt_timeout();
//     ... send; decide whether the answer or failure asks for another attempt ...
//     if (wanted) if (auto wait = budget.next_delay()) { co_await tavlo_core::sleep_for(*wait); continue; }
//     ... the last answer or failure stands ...
//   }
//
// The waits are cancellable like any await: cancelling the caller stops the attempts.

#include <chrono>
#include <exception>
#include <optional>

namespace tavlo_datastore::net {

struct RetryPolicy {
  // Attempts after the first (0: the first answer stands).
  int max_retries = 3;
  // The wait before the first retry, doubled before each further one up to max_delay;
  // each wait is drawn between half of that and the whole (jitter), so that programs
  // refused together do not come back together.
  std::chrono::milliseconds base_delay{200};
  std::chrono::milliseconds max_delay{std::chrono::seconds(5)};
};

// The attempts of one call. The call's time-out bounds them together: each attempt has
// what is left of it, and no retry starts that would begin after it ran out.
class RetryBudget {
 public:
  RetryBudget(const RetryPolicy& policy, std::chrono::milliseconds timeout);

  // The time-out of the next attempt: what is left of the call's (at least 1 ms).
  std::chrono::milliseconds attempt_timeout() const;
  // The wait before another attempt, counting it; nullopt when the retries are spent
  // or the attempt would start after the call's time-out.
  std::optional<std::chrono::milliseconds> next_delay();
  // The attempts made or started so far (1 before any retry).
  int attempts() const noexcept { return retries_ + 1; }

 private:
  RetryPolicy policy_;
  std::chrono::steady_clock::time_point deadline_;
  int retries_ = 0;
};

// True for a failure whose request cannot have reached the server: an
// HttpConnectionError raised before anything was sent (the host was not found, or no
// connection could be made).
bool failed_before_sending(const std::exception_ptr& error);

// True for a time-out of the transport (tavlo_core::TimeoutError).
bool is_transport_timeout(const std::exception_ptr& error);

}  // namespace tavlo_datastore::net
