#pragma once
// Helpers shared by the filter model tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace filters_test {

// Runs `fn`, expects a ValidationError and returns its issues.
inline std::vector<tavlo_core::ValidationIssue> validation_issues(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const tavlo_core::ValidationError& e) {
    return e.errors();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected a ValidationError, got: " << e.what();
    return {};
  }
  ADD_FAILURE() << "expected a ValidationError, nothing was raised";
  return {};
}

// Expects a ValidationError with exactly one issue at `loc` whose message is `msg`.
inline void expect_single_issue(const std::function<void()>& fn, const std::string& loc,
                                const std::string& msg) {
  auto issues = validation_issues(fn);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].loc, loc);
  EXPECT_EQ(issues[0].msg, msg);
}

// Runs `fn` and returns the message of the DatastoreValueError it raises.
inline std::string datastore_value_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected a DatastoreValueError, got: " << e.what();
    return {};
  }
  ADD_FAILURE() << "expected a DatastoreValueError, nothing was raised";
  return {};
}

// Collects the log records of every library logger while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    tavlo_core::LoggerManager::add_sink(sink_);
  }
  ~LogCapture() { tavlo_core::LoggerManager::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Record {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
  };
  std::vector<Record> records() const {
    std::vector<Record> out;
    for (const auto& m : sink_->last_raw()) {
      out.push_back({std::string(m.logger_name.begin(), m.logger_name.end()), m.level,
                     std::string(m.payload.begin(), m.payload.end())});
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace filters_test
