// Loggers of LoggerManager: shared by name, writing to the sinks in effect, while sinks
// are added and removed on other threads.
#include "tavlo_core/logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace {

class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    messages_.emplace_back(msg.payload.begin(), msg.payload.end());
  }
  void flush_() override {}

 private:
  std::vector<std::string> messages_;
};

}  // namespace

TEST(LoggerManager, NamedLoggersWriteToAddedSinksAtTheirLevel) {
  tavlo_core::LoggerManager manager;
  auto logger = manager.get_logger("tavlo_core.test.levels");
  EXPECT_EQ(logger, tavlo_core::LoggerManager().get_logger("tavlo_core.test.levels"));
  EXPECT_EQ(logger->name(), "tavlo_core.test.levels");

  auto sink = std::make_shared<CountingSink>();
  tavlo_core::LoggerManager::add_sink(sink);
  logger->debug("hidden at the default level");
  logger->warn("text with {braces} kept as is");
  tavlo_core::LoggerManager::set_level(spdlog::level::debug);
  logger->debug("shown");
  manager.get_logger("tavlo_core.test.later")->debug("new loggers get the level too");
  tavlo_core::LoggerManager::set_level(spdlog::level::warn);
  tavlo_core::LoggerManager::remove_sink(sink);
  logger->error("after removal");
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{"text with {braces} kept as is", "shown",
                                                         "new loggers get the level too"}));
}

TEST(LoggerManager, SinksChangeWhileOtherThreadsLog) {
  tavlo_core::LoggerManager manager;
  auto keep = std::make_shared<CountingSink>();
  tavlo_core::LoggerManager::add_sink(keep);
  constexpr int kWriters = 4;
  constexpr int kMessages = 2000;
  std::atomic<int> finished{0};
  testing::internal::CaptureStderr();  // the console sink gets every message too
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      auto logger = manager.get_logger("tavlo_core.test.writer" + std::to_string(t));
      for (int i = 0; i < kMessages; ++i) logger->error("message");
      ++finished;
    });
  }
  // Sinks added and dropped while the writers log: a removed sink is destroyed right
  // away, so it must never be written to after remove_sink returns.
  while (finished.load() < kWriters) {
    auto temporary = std::make_shared<CountingSink>();
    tavlo_core::LoggerManager::add_sink(temporary);
    std::this_thread::yield();
    tavlo_core::LoggerManager::remove_sink(temporary);
  }
  for (auto& w : writers) w.join();
  testing::internal::GetCapturedStderr();
  tavlo_core::LoggerManager::remove_sink(keep);
  EXPECT_EQ(keep->messages().size(), static_cast<std::size_t>(kWriters * kMessages));
}
