#pragma once
// A deterministic language-model invoker for tests: records every call's messages and
// hyperparameters and answers with a scripted function (default: the text "ok").
// `failure` is thrown on every call; `as_output` answers an LMOutput instead of text.
// Once a response schema is set, `structured` (when given) supplies the structured
// output of the LMOutput it then answers. Deep copies share the call log and count
// themselves in `copies`.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_inference/lm_invoker.hpp"

namespace tavlo_test {

class FakeLMInvoker : public tavlo_inference::BaseLMInvoker {
 public:
  using Answer = std::function<std::string(const std::vector<tavlo_inference::Message>&)>;
  using Structured = std::function<std::optional<boost::json::value>(const tavlo_inference::ResponseSchema&,
                                                                     const std::vector<tavlo_inference::Message>&)>;

  explicit FakeLMInvoker(Answer answer = {}) : answer_(std::move(answer)) {}
  FakeLMInvoker(const FakeLMInvoker& other)
      : BaseLMInvoker(other),
        failure(other.failure),
        as_output(other.as_output),
        structured(other.structured),
        name(other.name),
        tool_list(other.tool_list),
        copies(other.copies),
        answer_(other.answer_),
        shared_(other.shared_) {}

  struct Call {
    std::vector<tavlo_inference::Message> messages;
    std::optional<boost::json::object> hyperparameters;
    // The schema the answering invoker had, if any.
    std::optional<tavlo_inference::ResponseSchema> schema;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
  }

  std::string model_name() const override { return name; }
  std::vector<boost::json::object> tools() const override { return tool_list; }

  std::exception_ptr failure{};
  bool as_output = false;
  Structured structured{};
  std::string name{};
  std::vector<boost::json::object> tool_list{};
  std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);

 protected:
  std::shared_ptr<tavlo_inference::BaseLMInvoker> do_deep_copy() const override {
    copies->fetch_add(1);
    return std::make_shared<FakeLMInvoker>(*this);
  }

  tavlo_core::Task<tavlo_inference::LMResult> do_invoke(std::vector<tavlo_inference::Message> messages,
                                                        std::optional<boost::json::object> hyperparameters) override {
    auto schema = response_schema();
    {
      std::lock_guard lock(shared_->mutex);
      shared_->calls.push_back({messages, hyperparameters, schema});
    }
    if (failure) std::rethrow_exception(failure);
    std::string text = answer_ ? answer_(messages) : "ok";
    if (schema && structured) {
      tavlo_inference::LMOutput output;
      output.text = std::move(text);
      output.structured_output = structured(*schema, messages);
      co_return tavlo_inference::LMResult(std::move(output));
    }
    if (as_output) {
      tavlo_inference::LMOutput output;
      output.text = std::move(text);
      co_return tavlo_inference::LMResult(std::move(output));
    }
    co_return tavlo_inference::LMResult(std::move(text));
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<Call> calls;
  };
  Answer answer_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tavlo_test
