// The manager contract and the in-process manager: its loop, its log lines, and how it
// ends.

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "cache/eviction_support.hpp"
#include "cache/manager_support.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

using namespace tavlo_eviction_test;
using em::AsyncIOEvictionManager;
using tavlo_core::syncify;

// These are the exact log messages the tests expect from the manager, compared in order.
constexpr const char* STARTING = "Starting asyncio eviction manager";
constexpr const char* EVICTING = "Evicting expired entries ...";
constexpr const char* WAITING_60 = "Waiting for next eviction iteration in 60 seconds";

// A manager over a fake store with a scripted strategy and a test clock.
struct Rig {
  // The strategy records how many passes ran. It can also be made to fail, or to block inside a
  // pass.
  std::shared_ptr<ScriptedStrategy> strategy = std::make_shared<ScriptedStrategy>();
  TestClock clock;
  std::shared_ptr<AsyncIOEvictionManager> manager;

  // The manager sleeps through the test clock. Each wait is recorded and ends only when the test
  // calls tick, so passes advance one at a time.
  explicit Rig(double interval = 60) {
    em::AsyncIOEvictionManagerOptions options{.sleep = clock.sleeper()};
    manager = AsyncIOEvictionManager::create(FakeEntryStore::create({}), strategy, interval, std::move(options));
  }
  // Closing here ends the background task before the clock it waits on is destroyed with the rest
  // of the rig.
  ~Rig() {
    if (manager) syncify(manager->close());
  }
};

// The manager's own lines, in order.
std::vector<std::string> manager_lines(const tavlo_test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    // Other loggers may write into the same capture, so only this manager's records are kept.
    if (r.logger == "AsyncIOEvictionManager") out.push_back(r.message);
  }
  return out;
}

// A manager that implements only start.
class StartOnly : public em::BaseEvictionManager {
 public:
  // Overrides only start. The static_assert below shows that the class is still abstract.
  void start() override {}
};
// A manager whose stop delegates to the contract, built through the contract.
class Delegating : public em::BaseEvictionManager {
 public:
  // The base accepts an interval of 0 and a null strategy. AsyncIOEvictionManager rejects such an
  // interval.
  Delegating(double interval) : BaseEvictionManager(FakeEntryStore::create({}), nullptr, interval) {}
  void start() override { BaseEvictionManager::start(); }
  void stop() override { BaseEvictionManager::stop(); }
};

TEST(EvictionManagerContract, StoresItsArgumentsAndRaisesFromItsBodies) {
  static_assert(std::is_abstract_v<StartOnly>);
  auto manager = std::make_shared<Delegating>(0);
  EXPECT_EQ(manager->check_interval(), 0);
  // start, stop and close on the base all throw the same not-implemented error.
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { manager->stop(); }, [&] { manager->start(); }, [&] { syncify(manager->close()); }}) {
    EXPECT_EQ(tavlo_test::error_text(call),
              "This datastore operation is not implemented. Use a datastore that supports it.");
    EXPECT_THROW(call(), tavlo_datastore::DatastoreNotImplementedError);
  }
}

TEST(AsyncIOEvictionManager, CheckInterval) {
  auto strategy = std::make_shared<ScriptedStrategy>();
  // NaN fails the greater-than-zero check as well, because every comparison with NaN is false.
  for (double bad : {0.0, -5.0, std::nan("")}) {
    EXPECT_EQ(tavlo_test::error_text([&] { AsyncIOEvictionManager::create(FakeEntryStore::create({}), strategy, bad); }),
              "Check interval must be greater than 0.");
    EXPECT_THROW(AsyncIOEvictionManager::create(FakeEntryStore::create({}), strategy, bad),
                 tavlo_datastore::DatastoreValueError);
  }
  EXPECT_EQ(AsyncIOEvictionManager::create(FakeEntryStore::create({}), strategy, 0.5)->check_interval(), 0.5);
  // Without an interval the manager uses 60.
  auto manager = AsyncIOEvictionManager::create(FakeEntryStore::create({}), strategy);
  EXPECT_EQ(manager->check_interval(), 60);
  EXPECT_EQ(manager->eviction_strategy(), strategy);
  EXPECT_FALSE(manager->running());
  EXPECT_FALSE(manager->has_task());
}

TEST(AsyncIOEvictionManager, PassThenWaitThenPass) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  Rig rig;
  rig.manager->start();
  // The second start finds a live task and must not start another pass.
  rig.manager->start();  // a task lives: nothing happens
  EXPECT_TRUE(rig.manager->running());
  // One recorded wait means the first pass ran and the loop is now sleeping.
  ASSERT_TRUE(eventually([&] { return rig.clock.waits().size() == 1; }));
  EXPECT_EQ(rig.strategy->passes, 1);
  // Releases the sleep, so the loop runs its second pass and then waits again.
  rig.clock.tick();
  ASSERT_TRUE(eventually([&] { return rig.clock.waits().size() == 2; }));
  EXPECT_EQ(rig.strategy->passes, 2);
  EXPECT_EQ(rig.clock.waits(), (std::vector<double>{60, 60}));
  syncify(rig.manager->close());
  EXPECT_FALSE(rig.manager->running());
  EXPECT_FALSE(rig.manager->has_task());
  EXPECT_EQ(manager_lines(logs), (std::vector<std::string>{STARTING, EVICTING, WAITING_60, EVICTING, WAITING_60,
                                                           "Closing asyncio eviction manager"}));
}

TEST(AsyncIOEvictionManager, AFailedPassIsLoggedAndTheLoopGoesOn) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  Rig rig(0.5);
  // Every pass throws. The loop logs a warning and still waits its 0.5-second interval.
  rig.strategy->fail_with = "boom";
  rig.manager->start();
  ASSERT_TRUE(eventually([&] { return rig.clock.waits().size() == 1; }));
  rig.clock.tick();
  ASSERT_TRUE(eventually([&] { return rig.clock.waits().size() == 2; }));
  EXPECT_EQ(rig.strategy->passes, 2);
  const std::vector<std::string> lines = manager_lines(logs);
  // Only the first four lines are compared; later lines depend on how far the loop has got.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{STARTING, EVICTING, "Error in eviction manager task: boom",
                                      "Waiting for next eviction iteration in 0.5 seconds"}));
  EXPECT_EQ(logs.texts(spdlog::level::warn).front(), "Error in eviction manager task: boom");
}

TEST(AsyncIOEvictionManager, StopWhileWaitingEndsTheTask) {
  Rig rig;
  rig.manager->start();
  ASSERT_TRUE(eventually([&] { return rig.clock.waits().size() == 1; }));
  // Stop ends the task at once: running and has_task are already false when it returns.
  rig.manager->stop();
  EXPECT_FALSE(rig.manager->running());
  EXPECT_FALSE(rig.manager->has_task());
  rig.clock.tick();
  syncify(rig.manager->close());  // nothing to wait for
  // Gives any surviving task time to run another pass. The counts must stay at one pass and one
  // wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.strategy->passes, 1);
  EXPECT_EQ(rig.clock.waits().size(), 1u);
}

// A close during a pass cancels the pass and ends the task without waiting an interval.
TEST(AsyncIOEvictionManager, CloseDuringAPassEndsTheTaskAtOnce) {
  for (bool by_stop : {false, true}) {
    tavlo_test::LogCapture logs(spdlog::level::info);
    Rig rig;
    // block keeps the strategy inside its pass until the pass is cancelled.
    rig.strategy->block = true;
    rig.manager->start();
    ASSERT_TRUE(eventually([&] { return rig.strategy->in_pass.load(); }));
    if (by_stop) {
      rig.manager->stop();
      // After stop the cancellation is observed by polling, while close is checked straight after
      // it returns.
      ASSERT_TRUE(eventually([&] { return rig.strategy->cancelled == 1; }));
    } else {
      syncify(rig.manager->close());
      EXPECT_EQ(rig.strategy->cancelled, 1);
    }
    EXPECT_TRUE(rig.clock.waits().empty());
    for (const std::string& line : manager_lines(logs)) EXPECT_EQ(line.find("Waiting"), std::string::npos) << line;
    EXPECT_TRUE(logs.texts(spdlog::level::warn).empty());
  }
}

TEST(AsyncIOEvictionManager, CloseReportsATaskThatEndedWithAnError) {
  tavlo_test::LogCapture logs;
  Rig rig;
  // The failing sleep ends the task with an error, and close reports that error as a warning.
  rig.clock.fail_with = "clock broke";
  rig.manager->start();
  ASSERT_TRUE(eventually([&] { return rig.clock.waits().size() == 1; }));
  syncify(rig.manager->close());
  EXPECT_EQ(logs.texts(spdlog::level::warn),
            (std::vector<std::string>{"Error during eviction manager close: clock broke"}));
}

TEST(AsyncIOEvictionManager, AnEndedTaskIsReplacedAndStartAfterCloseResumes) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  Rig rig;
  rig.clock.fail_with = "clock broke";
  rig.manager->start();
  ASSERT_TRUE(eventually([&] { return rig.clock.waits().size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Later sleeps succeed again, so the replacement task keeps running.
  rig.clock.fail_with.clear();
  // The held task has ended: start makes a new one, whose pass runs at once.
  ASSERT_TRUE(eventually([&] {
    // start is retried inside the poll, because the failed task may not have ended on the first
    // attempt.
    rig.manager->start();
    return rig.strategy->passes == 2;
  }));
  syncify(rig.manager->close());
  rig.manager->start();
  ASSERT_TRUE(eventually([&] { return rig.strategy->passes == 3; }));
  int starts = 0;
  for (const std::string& line : manager_lines(logs)) starts += line == STARTING ? 1 : 0;
  // Three starts are logged: the first task, its replacement, and the one after close.
  EXPECT_EQ(starts, 3);
}

TEST(AsyncIOEvictionManager, CloseOnANeverStartedManagerOnlyLogs) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  Rig rig;
  syncify(rig.manager->close());
  // close and then stop on a manager that never started only write their log lines.
  rig.manager->stop();
  EXPECT_EQ(manager_lines(logs),
            (std::vector<std::string>{"Closing asyncio eviction manager", "Stopping asyncio eviction manager"}));
  EXPECT_EQ(rig.strategy->passes, 0);
}

TEST(AsyncIOEvictionManager, ADroppedManagerEndsItsTask) {
  auto strategy = std::make_shared<ScriptedStrategy>();
  TestClock clock;
  {
    em::AsyncIOEvictionManagerOptions options{.sleep = clock.sleeper()};
    auto manager = AsyncIOEvictionManager::create(FakeEntryStore::create({}), strategy, 60, std::move(options));
    manager->start();
    ASSERT_TRUE(eventually([&] { return clock.waits().size() == 1; }));
  }
  // The manager was dropped while sleeping. After the tick, no second pass may run.
  clock.tick();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(strategy->passes, 1);
}

}  // namespace
