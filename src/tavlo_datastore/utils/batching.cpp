/*
 * Validates batch sizes and runs each batch for a batching context under its error strategy. run
 * awaits one batch and decides whether its error propagates, record keeps failures under a mutex,
 * report forwards progress to the optional callback, and finish raises the collected failures once
 * the context has run all batches.
 */
#include "tavlo_datastore/utils/batching.hpp"

#include <cxxabi.h>

#include <string>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::utils {

void validate_batch_size(std::optional<std::int64_t> batch_size) {
  // A missing size means one batch holding every item; 0 or -5 are refused.
  if (batch_size && *batch_size <= 0) {
    throw DatastoreValueError("Batch size must be a positive integer, got " + std::to_string(*batch_size) +
                              ". Correct the value and retry.");
  }
}

namespace detail {

tavlo_core::Task<void> BatchRunner::run(std::function<tavlo_core::Task<void>()> start) {
  std::exception_ptr error;
  try {
    co_await start();
  } catch (abi::__forced_unwind&) {
    throw;  // thread termination: never an ordinary error
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  // Checked before record, so a cancellation is neither recorded nor swallowed under BEST_EFFORT.
  tavlo_core::rethrow_if_cancelled(error);
  record(error);
  // Under BEST_EFFORT the error stays only in errors_ and the caller moves on to the next batch.
  if (strategy_ == ErrorStrategy::FAIL_FAST) std::rethrow_exception(error);
}

void BatchRunner::record(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(error));
}

void BatchRunner::report(std::size_t processed, std::size_t total) const {
  if (on_progress_) on_progress_(static_cast<std::int64_t>(processed), static_cast<std::int64_t>(total));
}

std::vector<std::exception_ptr> BatchRunner::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

void BatchRunner::finish() const {
  // Under FAIL_FAST the first error already left through run, so there is nothing to gather.
  if (strategy_ != ErrorStrategy::BEST_EFFORT) return;
  auto collected = errors();
  if (!collected.empty()) throw BatchingError(std::move(collected));
}

}  // namespace detail

}  // namespace tavlo_datastore::utils
