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
  return "user";
}

MessageRole parse_message_role(std::string_view text) {
  for (MessageRole role : {MessageRole::SYSTEM, MessageRole::USER, MessageRole::ASSISTANT}) {
    if (to_string(role) == text) return role;
  }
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

}  // namespace tavlo_inference
