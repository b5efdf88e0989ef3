#pragma once
// A deterministic embedding invoker for tests.
//
// embed(text) is a pure function of the text, so a test can predict every vector.
// Each call is recorded (its texts, in order) and appended to an optional shared
// event log as "invoke:<text>|<text>...". Failures are scripted: `failures` are thrown
// one per call, in order, before the answer; `always_fail` is thrown on every call.
// `raw_answer` replaces the answer of invoke_raw, `batch_answer` that of invoke(list).
// With `hang` set, a call waits (cancellably) for an hour before answering.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_test {

// An ordered log of observable steps shared by the fakes of one test.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class FakeEMInvoker : public tavlo_inference::BaseEMInvoker {
 public:
  explicit FakeEMInvoker(std::shared_ptr<EventLog> log = nullptr) : log_(std::move(log)) {}

  // The vector of a text: {number of bytes, sum of the bytes, first byte or 0}.
  static tavlo_inference::Vector embed(std::string_view text) {
    double sum = 0;
    for (unsigned char c : text) sum += c;
    return {static_cast<double>(text.size()), sum, text.empty() ? 0.0 : static_cast<double>(
                                                                           static_cast<unsigned char>(text[0]))};
  }

  tavlo_core::Task<tavlo_inference::Vector> invoke(std::string text) override {
    std::vector<std::string> texts{text};
    co_await begin_call(std::move(texts));
    co_return embed(text);
  }

  tavlo_core::Task<std::vector<tavlo_inference::Vector>> invoke(std::vector<std::string> texts) override {
    co_await begin_call(texts);
    if (batch_answer) co_return *batch_answer;
    std::vector<tavlo_inference::Vector> out;
    for (const auto& t : texts) out.push_back(embed(t));
    co_return out;
  }

  tavlo_core::Task<boost::json::value> invoke_raw(std::vector<std::string> texts) override {
    co_await begin_call(texts);
    if (raw_answer) co_return *raw_answer;
    boost::json::array out;
    for (const auto& t : texts) {
      boost::json::array v;
      for (double x : embed(t)) v.emplace_back(x);
      out.emplace_back(std::move(v));
    }
    co_return boost::json::value(std::move(out));
  }

  // Every call's texts, in call order.
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  std::string model_name() const override { return name; }

  std::string name{};
  std::deque<std::exception_ptr> failures{};
  std::exception_ptr always_fail{};
  std::optional<boost::json::value> raw_answer{};
  std::optional<std::vector<tavlo_inference::Vector>> batch_answer{};
  bool hang = false;

 private:
  tavlo_core::Task<void> begin_call(std::vector<std::string> texts) {
    std::exception_ptr failure;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(texts);
      if (!failures.empty()) {
        failure = failures.front();
        failures.pop_front();
      } else if (always_fail) {
        failure = always_fail;
      }
    }
    if (log_) {
      std::string event = "invoke:";
      for (std::size_t i = 0; i < texts.size(); ++i) event += (i ? "|" : "") + texts[i];
      log_->add(std::move(event));
    }
    if (hang) co_await tavlo_core::sleep_for(std::chrono::hours(1));
    if (failure) std::rethrow_exception(failure);
  }

  std::shared_ptr<EventLog> log_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace tavlo_test
