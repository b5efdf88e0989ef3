#pragma once
// A deterministic language-model invoker for tests: records every call's messages and
// hyperparameters and answers with a scripted function (default: the text "ok").
// `failure` is thrown on every call; `as_output` answers an LMOutput instead of text.

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_inference/lm_invoker.hpp"

namespace tavlo_test {

class FakeLMInvoker : public tavlo_inference::BaseLMInvoker {
 public:
  using Answer = std::function<std::string(const std::vector<tavlo_inference::Message>&)>;

  explicit FakeLMInvoker(Answer answer = {}) : answer_(std::move(answer)) {}

  struct Call {
    std::vector<tavlo_inference::Message> messages;
    std::optional<boost::json::object> hyperparameters;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::exception_ptr failure{};
  bool as_output = false;

 protected:
  tavlo_core::Task<tavlo_inference::LMResult> do_invoke(std::vector<tavlo_inference::Message> messages,
                                                        std::optional<boost::json::object> hyperparameters) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({messages, hyperparameters});
    }
    if (failure) std::rethrow_exception(failure);
    std::string text = answer_ ? answer_(messages) : "ok";
    if (as_output) {
      tavlo_inference::LMOutput output;
      output.text = std::move(text);
      co_return tavlo_inference::LMResult(std::move(output));
    }
    co_return tavlo_inference::LMResult(std::move(text));
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace tavlo_test
