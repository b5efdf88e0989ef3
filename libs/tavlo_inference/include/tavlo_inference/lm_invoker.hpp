#pragma once
// Language-model invokers: turn a list of messages into generated text.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_inference {

// The speaker of a message; its text values are "system", "user" and "assistant".
enum class MessageRole { SYSTEM, USER, ASSISTANT };

// "system", "user" or "assistant".
std::string_view to_string(MessageRole role) noexcept;
// The role of a text value; ValueError "'<text>' is not a valid MessageRole" otherwise.
MessageRole parse_message_role(std::string_view text);

// One message of a conversation: a role and its contents (texts).
class Message {
 public:
  struct Fields {
    MessageRole role{MessageRole::USER};
    std::vector<std::string> contents{};
  };

  explicit Message(Fields fields) : role_(fields.role), contents_(std::move(fields.contents)) {}

  // A message of that role whose only content is `text`.
  static Message system(std::string text);
  static Message user(std::string text);
  static Message assistant(std::string text);

  MessageRole role() const noexcept { return role_; }
  const std::vector<std::string>& contents() const noexcept { return contents_; }

  friend bool operator==(const Message&, const Message&) = default;

 private:
  MessageRole role_;
  std::vector<std::string> contents_;
};

// The full answer of an invoker: the text and what else the model reported.
struct LMOutput {
  std::string text{};
  // A structured answer (a record dumped as JSON), when one was asked for.
  std::optional<boost::json::value> structured_output{};
  // Token counts by name, when the model reported them.
  std::optional<boost::json::object> token_usage{};
  // How the generation ended, as the model reported it.
  boost::json::value finish_details{};
};

// The record type an invoker is asked to answer with: its class name and its JSON
// schema.
struct ResponseSchema {
  std::string name{};
  boost::json::object json_schema{};

  friend bool operator==(const ResponseSchema&, const ResponseSchema&) = default;
};

// What an invoker answers: the text alone, or an LMOutput.
using LMResult = std::variant<std::string, LMOutput>;

// The text of an answer.
const std::string& text_of(const LMResult& result) noexcept;

// A language-model invoker, owned through std::shared_ptr and supplied by the caller.
class BaseLMInvoker : public std::enable_shared_from_this<BaseLMInvoker> {
 public:
  virtual ~BaseLMInvoker() = default;

  // The answer to `messages` (in conversation order). `hyperparameters`: the caller's
  // generation settings, none when absent.
  tavlo_core::Task<LMResult> invoke(std::vector<Message> messages,
                                    std::optional<boost::json::object> hyperparameters = std::nullopt) {
    return do_invoke(std::move(messages), std::move(hyperparameters));
  }

  // The model's name ("" when the invoker does not say).
  virtual std::string model_name() const { return {}; }
  // The tools the model may call (their definitions); empty when none.
  virtual std::vector<boost::json::object> tools() const { return {}; }

  // Configures this invoker, in place, to answer with structured output of `schema`:
  // afterwards invoke gives an LMOutput whose structured_output is a JSON object of
  // that record type (or unset when the model gave none).
  void set_response_schema(ResponseSchema schema);
  // The schema set by set_response_schema; none before.
  std::optional<ResponseSchema> response_schema() const;

  // An independent copy: its configuration (the response schema included) is copied,
  // and configuring or invoking either one leaves the other unchanged.
  // NotImplementedError when the invoker cannot be copied.
  std::shared_ptr<BaseLMInvoker> deep_copy() const { return do_deep_copy(); }

 protected:
  BaseLMInvoker() = default;
  BaseLMInvoker(const BaseLMInvoker& other);
  BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;

  // A new invoker equal to this one (typically std::make_shared<Derived>(*this), which
  // copies the base's configuration). Here: NotImplementedError.
  virtual std::shared_ptr<BaseLMInvoker> do_deep_copy() const;

  virtual tavlo_core::Task<LMResult> do_invoke(std::vector<Message> messages,
                                               std::optional<boost::json::object> hyperparameters) = 0;

 private:
  mutable std::mutex schema_mutex_;
  std::optional<ResponseSchema> response_schema_;
};

}  // namespace tavlo_inference
