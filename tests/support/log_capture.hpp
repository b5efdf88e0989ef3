#pragma once
// Collects the log records of every library logger while alive.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "tavlo_core/logging.hpp"

namespace tavlo_test {

class LogCapture {
 public:
  struct Record {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
  };

  LogCapture() : sink_(std::make_shared<Sink>()) { tavlo_core::LoggerManager::add_sink(sink_); }
  // Also lets the loggers write from `level` on while alive; afterwards they are back
  // at their default, warning.
  explicit LogCapture(spdlog::level::level_enum level) : LogCapture() {
    tavlo_core::LoggerManager::set_level(level);
    level_changed_ = true;
  }
  ~LogCapture() {
    tavlo_core::LoggerManager::remove_sink(sink_);
    if (level_changed_) tavlo_core::LoggerManager::set_level(spdlog::level::warn);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const { return sink_->records(); }

  // The messages logged at `level`, in order.
  std::vector<std::string> texts(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (auto& r : records()) {
      if (r.level == level) out.push_back(std::move(r.message));
    }
    return out;
  }

  // True when a record reads `line` in its "<level> <message>" form, e.g.
  // "warning No filters provided ..." (a part of it suffices).
  bool has(std::string_view line) const {
    for (const auto& r : records()) {
      const auto level = spdlog::level::to_string_view(r.level);
      const std::string text = std::string(level.data(), level.size()) + " " + r.message;
      if (text.find(line) != std::string::npos) return true;
    }
    return false;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Record> records() {
      std::lock_guard lock(mutex_);
      return records_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

   private:
    std::vector<Record> records_;
  };

  std::shared_ptr<Sink> sink_;
  bool level_changed_ = false;
};

}  // namespace tavlo_test
