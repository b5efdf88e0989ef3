/*
 * Implements message roles, the message factories, the answer-text accessor and the base invoker's
 * response schema. Role text and parsing share one mapping: parse_message_role tries each role's
 * to_string text in turn. The schema is read and written only under schema_mutex_.
 */
#include "tavlo_inference/lm_invoker.hpp"

#include "tavlo_core/exceptions.hpp"

namespace tavlo_inference {

std::string_view to_string(MessageRole role) noexcept {
  switch (role) {
    case MessageRole::SYSTEM:
      return "system";
    case MessageRole::USER:
      return "user";
    case MessageRole::ASSISTANT:
      return "assistant";
  }
  // Reached only for a value outside the three enumerators, such as a cast integer, so the
  // noexcept function still returns a text.
  return "user";
}

MessageRole parse_message_role(std::string_view text) {
  for (MessageRole role : {MessageRole::SYSTEM, MessageRole::USER, MessageRole::ASSISTANT}) {
    if (to_string(role) == text) return role;
  }
  // The match is exact and case-sensitive, so "System" or "user " throws.
  throw tavlo_core::ValueError("'" + std::string(text) + "' is not a valid MessageRole");
}

Message Message::system(std::string text) {
  return Message({.role = MessageRole::SYSTEM, .contents = {std::move(text)}});
}
Message Message::user(std::string text) { return Message({.role = MessageRole::USER, .contents = {std::move(text)}}); }
Message Message::assistant(std::string text) {
  return Message({.role = MessageRole::ASSISTANT, .contents = {std::move(text)}});
}

const std::string& text_of(const LMResult& result) noexcept {
  if (const auto* text = std::get_if<std::string>(&result)) return *text;
  return std::get<LMOutput>(result).text;
}

BaseLMInvoker::BaseLMInvoker(const BaseLMInvoker& other) : std::enable_shared_from_this<BaseLMInvoker>() {
  // Reads the source through response_schema(), so the source's lock is taken, while this object's
  // mutex is newly made rather than copied.
  response_schema_ = other.response_schema();
}

void BaseLMInvoker::set_response_schema(ResponseSchema schema) {
  std::lock_guard lock(schema_mutex_);
  response_schema_ = std::move(schema);
}

std::optional<ResponseSchema> BaseLMInvoker::response_schema() const {
  std::lock_guard lock(schema_mutex_);
  return response_schema_;
}

std::shared_ptr<BaseLMInvoker> BaseLMInvoker::do_deep_copy() const {
  throw tavlo_core::NotImplementedError("This language-model invoker cannot be deep-copied");
}

}  // namespace tavlo_inference
