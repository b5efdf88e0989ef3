#pragma once
// Runs an asynchronous per-batch function over a list of items in consecutive slices,
// one after the other, with an error strategy and an optional progress callback.
//
//   auto ctx = batching_context<Chunk>(per_batch, {.batch_size = 100});
//   co_await ctx.process_all(std::move(chunks));
//
// batching_context validates the batch size before the context exists; leaving the
// scope of the context does nothing. A context keeps the errors of every process_all
// call made on it (callers run one pass per context).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::utils {

enum class ErrorStrategy : int {
  // The first failing batch ends the run; its error reaches the caller unchanged.
  FAIL_FAST = 1,
  // Every batch runs; the failures are reported together afterwards as a BatchingError.
  BEST_EFFORT = 2,
};

// The per-batch function: takes one batch; its completion value is ignored.
template <class Item>
using AsyncBatchFn = std::function<tavlo_core::Task<void>(std::vector<Item>)>;

// Called after each batch with (items processed so far, total items).
using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

// Refuses a batch size that is given and not positive, with DatastoreValueError.
void validate_batch_size(std::optional<std::int64_t> batch_size);

namespace detail {

// The item-independent part of a context: the strategy, the progress callback and the
// collected errors.
class BatchRunner {
 public:
  BatchRunner(ErrorStrategy strategy, ProgressCallback on_progress)
      : strategy_(strategy), on_progress_(std::move(on_progress)) {}

  // Awaits the batch made by `start` under the error strategy: a cancellation passes
  // unchanged and unrecorded; another error is recorded, then rethrown (FAIL_FAST) or
  // swallowed (BEST_EFFORT).
  tavlo_core::Task<void> run(std::function<tavlo_core::Task<void>()> start);
  void report(std::size_t processed, std::size_t total) const;
  // BatchingError with every recorded error under BEST_EFFORT, if any.
  void finish() const;

  ErrorStrategy strategy() const noexcept { return strategy_; }
  std::vector<std::exception_ptr> errors() const;

 private:
  void record(std::exception_ptr error);

  ErrorStrategy strategy_;
  ProgressCallback on_progress_;
  mutable std::mutex mutex_;
  std::vector<std::exception_ptr> errors_;
};

}  // namespace detail

template <class Item>
class BatchingContextImpl {
 public:
  // Stores its arguments; checks nothing (batching_context validates the size).
  BatchingContextImpl(AsyncBatchFn<Item> per_batch, std::optional<std::int64_t> batch_size,
                      ErrorStrategy error_strategy, ProgressCallback on_progress)
      : per_batch_(std::move(per_batch)), batch_size_(batch_size), runner_(error_strategy, std::move(on_progress)) {}

  // Runs every batch of `items`. Without a batch size the whole list goes to one call
  // (moved, not copied). A context made directly with a batch size below 1 refuses to
  // run (DatastoreValueError) rather than loop without end.
  tavlo_core::Task<void> process_all(std::vector<Item> items) {
    if (items.empty()) co_return;
    validate_batch_size(batch_size_);
    const std::size_t total = items.size();
    if (!batch_size_) {
      std::function<tavlo_core::Task<void>()> start = [this, &items] { return per_batch_(std::move(items)); };
      co_await runner_.run(std::move(start));
      runner_.report(total, total);
    } else {
      const auto size = static_cast<std::size_t>(*batch_size_);
      std::size_t processed = 0;
      for (std::size_t first = 0; first < total; first += size) {
        const std::size_t stop = first + std::min(size, total - first);
        // Each item goes to exactly one batch: moved out of `items`, not copied.
        std::vector<Item> batch(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(first)),
                                std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(stop)));
        std::function<tavlo_core::Task<void>()> start = [this, &batch] { return per_batch_(std::move(batch)); };
        co_await runner_.run(std::move(start));
        processed += stop - first;
        runner_.report(processed, total);
      }
    }
    runner_.finish();
  }

  std::optional<std::int64_t> batch_size() const noexcept { return batch_size_; }
  ErrorStrategy error_strategy() const noexcept { return runner_.strategy(); }
  // The errors of every batch that failed on this context so far, in order.
  std::vector<std::exception_ptr> errors() const { return runner_.errors(); }

 private:
  AsyncBatchFn<Item> per_batch_;
  std::optional<std::int64_t> batch_size_;
  detail::BatchRunner runner_;
};

// Keyword arguments of batching_context.
struct BatchingOptions {
  std::optional<std::int64_t> batch_size{};
  ErrorStrategy error_strategy = ErrorStrategy::FAIL_FAST;
  ProgressCallback on_progress{};
};

// Validates the batch size, then makes the context.
template <class Item>
BatchingContextImpl<Item> batching_context(AsyncBatchFn<Item> per_batch, BatchingOptions options = {}) {
  validate_batch_size(options.batch_size);
  return BatchingContextImpl<Item>(std::move(per_batch), options.batch_size, options.error_strategy,
                                   std::move(options.on_progress));
}

}  // namespace tavlo_datastore::utils
