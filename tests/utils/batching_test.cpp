/*
 * Tests the batching utility, which cuts a list of items into batches, awaits a per-batch
 * coroutine for each batch, reports progress as (done, total) item counts, and handles failures
 * under one of two strategies. Recorder supplies the batch function and the progress callback, and
 * records what each one saw. Each test drives a context to completion through syncify, then checks
 * the batches, the progress calls, the thrown error and errors(). Fail-fast rethrows the first
 * batch error as it is. Best-effort runs every batch and then throws one BatchingError that holds
 * every error gathered so far. Cancellation passes through under both strategies.
 */
#include "tavlo_datastore/utils/batching.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <set>
#include <string>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

using namespace tavlo_datastore::utils;
using tavlo_core::Task;
using tavlo_datastore::BatchingError;
using tavlo_datastore::DatastoreValueError;

using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A per-batch function that records its batches and fails on the batches (1-based)
// listed in `failing`, each with its own error.
struct Recorder {
  // Every batch as received, in call order. After each push its size is the 1-based number of the
  // current batch, counted across all process_all calls on the context.
  std::vector<std::vector<int>> batches;
  // 1-based batch numbers whose call throws after being recorded.
  std::set<std::size_t> failing;
  Progress progress;

  AsyncBatchFn<int> fn() {
    return [this](std::vector<int> batch) -> Task<void> {
      batches.push_back(batch);
      // The message names the batch number, so the tests can tell which failure a stored error
      // came from.
      if (failing.count(batches.size())) throw tavlo_core::RuntimeError("batch " + std::to_string(batches.size()));
      co_return;
    };
  }
  ProgressCallback on_progress() {
    return [this](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
  }
};

// Rethrows a stored exception to read its message. Every error stored in these tests derives from
// std::exception.
std::string message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

// An absent size is accepted; the "no size" case below shows it gives one batch of all items. Zero
// and negative sizes are refused with a message that quotes the value.
TEST(ValidateBatchSize, RefusesGivenSizesNotAboveZero) {
  EXPECT_NO_THROW(validate_batch_size(std::nullopt));
  EXPECT_NO_THROW(validate_batch_size(1));
  EXPECT_NO_THROW(validate_batch_size(1000));
  for (std::int64_t bad : {0, -3}) {
    try {
      validate_batch_size(bad);
      FAIL() << bad;
    } catch (const DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Batch size must be a positive integer, got " + std::to_string(bad) + ". Correct the value and retry.");
    }
  }
}

// batching_context checks the size as it builds, so a size of 0 throws before any context is
// returned.
TEST(Batching, InvalidSizeFailsBeforeAContextExists) {
  Recorder r;
  EXPECT_THROW(batching_context<int>(r.fn(), {.batch_size = 0}), DatastoreValueError);
}

// Building the impl directly skips that check. process_all still refuses the size, but only after
// its empty-input return: an empty list passes, while a non-empty one throws before any batch,
// progress call or recorded error.
TEST(Batching, ADirectlyMadeContextWithASizeBelowOneRefusesToRun) {
  for (std::int64_t bad : {0, -2}) {
    Recorder r;
    BatchingContextImpl<int> ctx(r.fn(), bad, ErrorStrategy::BEST_EFFORT, r.on_progress());
    EXPECT_NO_THROW(tavlo_core::syncify(ctx.process_all({})));
    EXPECT_THROW(tavlo_core::syncify(ctx.process_all({1, 2})), DatastoreValueError) << bad;
    EXPECT_TRUE(r.batches.empty());
    EXPECT_TRUE(r.progress.empty());
    EXPECT_TRUE(ctx.errors().empty());
  }
}

TEST(Batching, SlicesAndProgress) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> batch_size;
    std::vector<int> items;
    std::vector<std::vector<int>> batches;
    Progress progress;
  };
  // Progress counts the items done so far, not batches. For "five by two", slices [1,2], [3,4],
  // [5] report 2, 4, then 5 of 5. An empty list makes no batch and no progress call.
  const std::vector<Case> cases{
      {"five by two", 2, {1, 2, 3, 4, 5}, {{1, 2}, {3, 4}, {5}}, {{2, 5}, {4, 5}, {5, 5}}},
      {"size equals count", 3, {1, 2, 3}, {{1, 2, 3}}, {{3, 3}}},
      {"size above count", 10, {1, 2, 3}, {{1, 2, 3}}, {{3, 3}}},
      {"no size", std::nullopt, {1, 2, 3}, {{1, 2, 3}}, {{3, 3}}},
      {"empty", 2, {}, {}, {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto ctx = batching_context<int>(r.fn(), {.batch_size = c.batch_size, .on_progress = r.on_progress()});
    tavlo_core::syncify(ctx.process_all(c.items));
    EXPECT_EQ(r.batches, c.batches) << c.name;
    EXPECT_EQ(r.progress, c.progress) << c.name;
  }
}

// With no size the whole list is moved into the single batch, so the batch owns the caller's own
// buffer and its data pointer is unchanged.
TEST(Batching, WithoutSizeTheCallersListIsHandedOverUncopied) {
  std::vector<std::string> items{"a", "b"};
  const std::string* data = items.data();
  const std::string* seen = nullptr;
  auto ctx = batching_context<std::string>([&](std::vector<std::string> batch) -> Task<void> {
    seen = batch.data();
    co_return;
  });
  tavlo_core::syncify(ctx.process_all(std::move(items)));
  EXPECT_EQ(seen, data);
}

// Batch 2 of 3 fails, so batch 3 never runs and progress was reported only after batch 1. The
// escaping exception is the batch's own RuntimeError, and it is also kept in errors().
TEST(Batching, FailFastStopsAtTheFirstFailureWithItsOwnError) {
  Recorder r;
  r.failing = {2};
  auto ctx = batching_context<int>(r.fn(), {.batch_size = 1, .on_progress = r.on_progress()});
  try {
    tavlo_core::syncify(ctx.process_all({1, 2, 3}));
    FAIL();
  } catch (const tavlo_core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "batch 2");
  }
  EXPECT_EQ(r.batches.size(), 2u);
  EXPECT_EQ(r.progress, (Progress{{1, 3}}));
  ASSERT_EQ(ctx.errors().size(), 1u);
  EXPECT_EQ(message_of(ctx.errors()[0]), "batch 2");
}

// Batches 1 and 3 fail, but all three run, and progress is reported after each one, the failed
// ones included. The error count in the message and the order of errors() both follow batch order.
TEST(Batching, BestEffortRunsEveryBatchThenReportsAllFailures) {
  Recorder r;
  r.failing = {1, 3};
  auto ctx = batching_context<int>(
      r.fn(), {.batch_size = 1, .error_strategy = ErrorStrategy::BEST_EFFORT, .on_progress = r.on_progress()});
  try {
    tavlo_core::syncify(ctx.process_all({1, 2, 3}));
    FAIL();
  } catch (const BatchingError& e) {
    EXPECT_STREQ(e.what(), "Encountered 2 errors during batch processing. Inspect the 'errors' attribute and retry.");
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(message_of(e.errors()[0]), "batch 1");
    EXPECT_EQ(message_of(e.errors()[1]), "batch 3");
  }
  EXPECT_EQ(r.batches.size(), 3u);
  EXPECT_EQ(r.progress, (Progress{{1, 3}, {2, 3}, {3, 3}}));
}

// The one batch of two items fails, yet progress (2, 2) is recorded: progress for a batch comes
// before the final error check. A best-effort run with no failure throws nothing.
TEST(Batching, BestEffortWithoutSizeReportsProgressBeforeTheError) {
  Recorder r;
  r.failing = {1};
  auto ctx = batching_context<int>(r.fn(), {.error_strategy = ErrorStrategy::BEST_EFFORT, .on_progress = r.on_progress()});
  EXPECT_THROW(tavlo_core::syncify(ctx.process_all({1, 2})), BatchingError);
  EXPECT_EQ(r.progress, (Progress{{2, 2}}));

  Recorder ok;
  auto clean = batching_context<int>(ok.fn(), {.batch_size = 1, .error_strategy = ErrorStrategy::BEST_EFFORT});
  EXPECT_NO_THROW(tavlo_core::syncify(clean.process_all({1, 2})));
}

// Errors stay on the context between calls, and every non-empty call throws if any error is held,
// earlier ones included. Since Recorder counts batches across calls, the fourth batch overall is
// the one that fails.
TEST(Batching, ErrorsCollectAcrossCallsOnOneContextWithoutLossOrDuplicates) {
  Recorder r;
  r.failing = {1, 4};
  auto ctx = batching_context<int>(r.fn(), {.error_strategy = ErrorStrategy::BEST_EFFORT});
  auto count_of = [&](std::vector<int> items) -> std::size_t {
    try {
      tavlo_core::syncify(ctx.process_all(std::move(items)));
    } catch (const BatchingError& e) {
      return e.errors().size();
    }
    return 0;
  };
  EXPECT_EQ(count_of({1}), 1u);  // batch 1 fails
  EXPECT_EQ(count_of({2}), 1u);  // batch 2 succeeds; the earlier error is still held
  EXPECT_EQ(count_of({}), 0u);   // empty: returns before the error check
  EXPECT_EQ(count_of({3}), 1u);
  EXPECT_EQ(count_of({4}), 2u);  // batch 4 fails
  ASSERT_EQ(ctx.errors().size(), 2u);
  EXPECT_EQ(message_of(ctx.errors()[0]), "batch 1");
  EXPECT_EQ(message_of(ctx.errors()[1]), "batch 4");
}

// Batch 1 fails and its error is stored, yet the progress callback's ValueError is what escapes.
// It is not gathered by best-effort, so only one batch runs.
TEST(Batching, ProgressCallbackErrorsEndTheRunAtOnce) {
  Recorder r;
  r.failing = {1};
  auto ctx = batching_context<int>(r.fn(), {.batch_size = 1,
                                            .error_strategy = ErrorStrategy::BEST_EFFORT,
                                            .on_progress = [](std::int64_t, std::int64_t) {
                                              throw tavlo_core::ValueError("progress broke");
                                            }});
  EXPECT_THROW(tavlo_core::syncify(ctx.process_all({1, 2, 3})), tavlo_core::ValueError);
  EXPECT_EQ(r.batches.size(), 1u);
}

// A batch that signals cancellation ends the run after its first call under both strategies. The
// operation_aborted system_error escapes unwrapped, and it is never added to errors().
TEST(Batching, CancellationIsNeitherRecordedNorSwallowed) {
  for (auto strategy : {ErrorStrategy::FAIL_FAST, ErrorStrategy::BEST_EFFORT}) {
    int calls = 0;
    auto ctx = batching_context<int>(
        [&](std::vector<int>) -> Task<void> {
          ++calls;
          tavlo_core::throw_cancelled();
          co_return;
        },
        {.batch_size = 1, .error_strategy = strategy});
    try {
      tavlo_core::syncify(ctx.process_all({1, 2, 3}));
      FAIL();
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ctx.errors().empty());
  }
}

}  // namespace
