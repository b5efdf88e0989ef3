// EvictionWorker under load: tasks sent from several threads through one application
// while other threads inspect and revoke; the worker never runs more than its bound
// at once, accounts for every task, and stops cleanly.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "integration/celery/celery_support.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_worker.hpp"

namespace {

namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace json = boost::json;
using namespace tavlo_celery_test;

std::atomic<int> running{0}, peak{0}, ended{0}, cancelled{0};

tavlo_core::Task<void> counted_sleep(em::CeleryTaskRequest request) {
  const int now = ++running;
  int seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  std::exception_ptr failure;
  try {
    co_await tavlo_core::sleep_for(std::chrono::milliseconds(request.kwargs.at("ms").as_int64()));
  } catch (...) {
    failure = std::current_exception();
  }
  --running;
  if (failure) {
    ++cancelled;
    std::rethrow_exception(failure);
  }
  ++ended;
}

TEST(CeleryWorkerConcurrency, ParallelSendsInspectionsAndRevocations) {
  const auto broker = env("TAVLO_TEST_CELERY_BROKER_URL");
  if (!broker) GTEST_SKIP() << "TAVLO_TEST_CELERY_BROKER_URL is not set";
  tavlo_test::LogCapture logs(spdlog::level::info);
  const std::string name = unique("tavlo.test.counted_sleep");
  const std::string queue = unique("conc_q");
  auto app = em::CeleryApp::create(*broker, {.inspect_timeout = std::chrono::milliseconds(300)});
  app->register_task(em::CeleryTask{.name = name, .run = &counted_sleep});
  auto worker = em::EvictionWorker::create(app, {.queues = {queue}, .concurrency = 3,
                                                 .poll_interval = std::chrono::milliseconds(200)});
  worker->start();

  constexpr int SENDERS = 4, PER_SENDER = 3;
  std::vector<std::thread> threads;
  for (int s = 0; s < SENDERS; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < PER_SENDER; ++i) {
        em::SendTaskArgs args{.task_id = "t" + std::to_string(s) + "_" + std::to_string(i) + "_" + queue,
                              .kwargs = json::object{{"ms", 300}},
                              .queue = queue};
        app->send_task(name, args);
      }
    });
  }
  std::atomic<bool> inspecting{true};
  std::atomic<int> inspections{0};
  threads.emplace_back([&] {
    while (inspecting) {
      std::optional<json::object> reply = app->inspect()->active();
      if (reply) {
        EXPECT_LE(listed_ids(json::value(*reply), worker->hostname()).size(), 3U);
      }
      ++inspections;
    }
  });
  threads.emplace_back([&] {
    for (const char* id : {"t0_2_", "t3_2_"}) app->async_result(id + queue)->revoke(true);
  });
  for (std::size_t i = 0; i + 1 < threads.size(); ++i) {
    if (i != SENDERS) threads[i].join();
  }
  threads[SENDERS + 1].join();

  const auto discarded = [&] {
    int n = 0;
    for (const auto& r : logs.records()) n += r.message.rfind("Discarding revoked task", 0) == 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return ended + cancelled + discarded() == SENDERS * PER_SENDER; }));
  EXPECT_GE(ended.load(), SENDERS * PER_SENDER - 2);
  EXPECT_LE(peak.load(), 3);
  inspecting = false;
  threads[SENDERS].join();
  EXPECT_GT(inspections.load(), 0);
  worker->stop();
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
