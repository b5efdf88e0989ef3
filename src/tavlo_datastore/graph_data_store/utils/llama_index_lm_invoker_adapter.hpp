#pragma once
// LlamaIndexLMInvokerAdapter: a language-model invoker of tavlo_inference serving as a
// LlamaIndex chat model (through its Python proxy on LLM). Chat only: chat and achat
// turn the framework's messages into Messages, call the invoker once and turn its
// answer into the framework's chat response; completion and streaming fail with
// DatastoreNotImplementedError.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_inference/lm_invoker.hpp"

namespace tavlo_datastore::graph_data_store::utils {

// The framework's message roles (their text values) and the role each becomes.
inline constexpr std::array<std::pair<std::string_view, tavlo_inference::MessageRole>, 8> ROLE_MAPPING{{
    {"system", tavlo_inference::MessageRole::SYSTEM},
    {"developer", tavlo_inference::MessageRole::SYSTEM},
    {"user", tavlo_inference::MessageRole::USER},
    {"assistant", tavlo_inference::MessageRole::ASSISTANT},
    {"tool", tavlo_inference::MessageRole::USER},
    {"function", tavlo_inference::MessageRole::USER},
    {"chatbot", tavlo_inference::MessageRole::ASSISTANT},
    {"model", tavlo_inference::MessageRole::ASSISTANT},
}};

// A framework chat message: its role's text value and its content (none: no content).
struct LlamaIndexChatMessage {
  std::string role{"user"};
  std::optional<std::string> content{};
  friend bool operator==(const LlamaIndexChatMessage&, const LlamaIndexChatMessage&) = default;
};

// A framework chat response.
struct LlamaIndexChatResponse {
  LlamaIndexChatMessage message{};
  std::optional<std::string> delta{};
  // None, or {"response", "token_usage", "finish_details"}.
  boost::json::value raw{};
};

// The framework's model metadata, as the adapter sets it (other fields: the framework's
// defaults).
struct LlamaIndexLLMMetadata {
  std::string model_name{};
  bool is_chat_model{true};
  bool is_function_calling_model{false};
};

class LlamaIndexLMInvokerAdapter {
 public:
  // `kwargs`: further fields of the framework base, handed to it by the proxy.
  explicit LlamaIndexLMInvokerAdapter(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker,
                                      boost::json::object kwargs = {});

  // Built anew at each read from the invoker's current model name and tools.
  LlamaIndexLLMMetadata metadata() const;

  // One invoker call with the converted messages and the "hyperparameters" entry of
  // `kwargs` (none when absent; every other entry is dropped).
  tavlo_core::Task<LlamaIndexChatResponse> achat(std::vector<LlamaIndexChatMessage> messages,
                                                 boost::json::object kwargs = {}) const;
  // achat through run_synchronously (llama_index_em_invoker_adapter.hpp): once.
  LlamaIndexChatResponse chat(std::vector<LlamaIndexChatMessage> messages, boost::json::object kwargs = {}) const;

  // Unsupported: each throws DatastoreNotImplementedError when called (acomplete when
  // awaited).
  [[noreturn]] void complete(std::string prompt, bool formatted = false, boost::json::object kwargs = {}) const;
  [[noreturn]] void stream_chat(std::vector<LlamaIndexChatMessage> messages, boost::json::object kwargs = {}) const;
  [[noreturn]] void stream_complete(std::string prompt, bool formatted = false, boost::json::object kwargs = {}) const;
  tavlo_core::Task<void> acomplete(std::string prompt, bool formatted = false, boost::json::object kwargs = {}) const;
  [[noreturn]] void astream_chat(std::vector<LlamaIndexChatMessage> messages, boost::json::object kwargs = {}) const;
  [[noreturn]] void astream_complete(std::string prompt, bool formatted = false, boost::json::object kwargs = {}) const;

  // "LlamaIndexLMInvokerAdapter".
  static std::string class_name() { return "LlamaIndexLMInvokerAdapter"; }

  // One Message per framework message, in order: the role through ROLE_MAPPING (an
  // unknown role: USER), the content or "" as the only content.
  static std::vector<tavlo_inference::Message> _convert_llama_index_messages_to_tavlo_messages(
      const std::vector<LlamaIndexChatMessage>& messages);
  // An assistant message with the answer's text; raw none for a text answer, else
  // {"response": text, "token_usage": usage or none, "finish_details": as given}.
  static LlamaIndexChatResponse _convert_tavlo_output_to_chat_response(const tavlo_inference::LMResult& output,
                                                                      std::optional<std::string> delta = std::nullopt);

  const std::shared_ptr<tavlo_inference::BaseLMInvoker>& lm_invoker() const noexcept { return lm_invoker_; }
  const boost::json::object& kwargs() const noexcept { return kwargs_; }

 private:
  std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker_;
  boost::json::object kwargs_;
};

}  // namespace tavlo_datastore::graph_data_store::utils
