// One in-process manager started, stopped and closed from several threads at once while
// its passes run on a multi-threaded context; strategies shared by concurrent passes and
// metadata requests.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "cache/eviction_support.hpp"
#include "cache/manager_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"

namespace {

using namespace tavlo_eviction_test;
using tavlo_core::syncify;

// Three runner threads work through the context while four caller threads each run 40 rounds of
// start, stop and close. After that, one final start must still evict down to the LFU limit of 10.
TEST(EvictionManagerConcurrency, StartStopAndCloseFromSeveralThreads) {
  boost::asio::io_context context;
  // Keeps run() from returning while no work is queued. Resetting it below lets the runners return
  // so their joins finish.
  auto work = boost::asio::make_work_guard(context);
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { context.run(); });

  auto store = tavlo_datastore::data_store::InMemoryDataStore::create();
  store->with_fulltext();
  std::vector<Chunk> chunks;
  for (int i = 0; i < 50; ++i) {
    // i % 5 gives access counts 0 to 4, ten chunks each; the last_used_at texts only need to be
    // present.
    chunks.push_back(entry("e" + std::to_string(i), {{"access_count", i % 5}, {"last_used_at", "t" + std::to_string(i)}}));
  }
  syncify(store->fulltext()->create(chunks));
  auto strategy = es::LFUEvictionStrategy::create(10);
  em::AsyncIOEvictionManagerOptions options{.executor = context.get_executor()};
  auto manager = em::AsyncIOEvictionManager::create(store, strategy, 0.001, std::move(options));

  std::atomic<int> metadata_calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        manager->start();
        // The (i + t) offsets make threads stop and close on different rounds; for t = 0, round 0
        // does both and round 1 does neither.
        if ((i + t) % 3 == 0) manager->stop();
        if ((i + t) % 2 == 0) syncify(manager->close());
        (void)manager->running();
        (void)manager->has_task();
        // Counts calls that return an empty object; the expected 160 is 4 threads times 40 rounds,
        // so every call must return empty.
        metadata_calls += syncify(strategy->prepare_metadata()).empty() ? 1 : 0;
      }
    });
  }
  for (auto& c : callers) c.join();
  // A round may have ended with close(), so the manager is started again before waiting for the
  // size to reach 10.
  manager->start();
  EXPECT_TRUE(eventually([&] { return syncify(store->get_size()) == 10; })) << "size " << syncify(store->get_size());
  syncify(manager->close());
  EXPECT_FALSE(manager->has_task());
  EXPECT_FALSE(manager->running());
  EXPECT_EQ(metadata_calls, 160);

  work.reset();
  for (auto& r : runners) r.join();
}

}  // namespace
