/*
 * Adapts a tavlo_inference language-model invoker to LlamaIndex's chat interface. achat converts
 * the framework messages, takes the optional hyperparameters map from kwargs, awaits one invoker
 * call and converts the result into a chat response. chat runs achat through run_synchronously.
 * metadata reads the invoker afresh on each call. Every completion and streaming entry point
 * throws DatastoreNotImplementedError.
 */
#include "tavlo_datastore/graph_data_store/utils/llama_index_lm_invoker_adapter.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/utils/llama_index_em_invoker_adapter.hpp"

namespace tavlo_datastore::graph_data_store::utils {

namespace json = boost::json;
using tavlo_core::Task;
using tavlo_inference::LMOutput;
using tavlo_inference::LMResult;
using tavlo_inference::Message;

namespace {

constexpr const char* kStreamingChat = "Streaming chat is not supported. Use a datastore or option that supports it.";
constexpr const char* kStreamingCompletion =
    "Streaming completion is not supported. Use a datastore or option that supports it.";

}  // namespace

LlamaIndexLMInvokerAdapter::LlamaIndexLMInvokerAdapter(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker,
                                                       json::object kwargs)
    : lm_invoker_(std::move(lm_invoker)), kwargs_(std::move(kwargs)) {
  // The duplicate-keyword check runs first, so a kwargs map holding "lm_invoker" reports TypeError
  // even when the invoker is null.
  if (kwargs_.contains("lm_invoker")) {
    throw tavlo_core::TypeError("LlamaIndexLMInvokerAdapter() got multiple values for keyword argument 'lm_invoker'");
  }
  if (!lm_invoker_) throw tavlo_core::ValueError("LlamaIndexLMInvokerAdapter needs a language-model invoker");
}

LlamaIndexLLMMetadata LlamaIndexLMInvokerAdapter::metadata() const {
  LlamaIndexLLMMetadata metadata;
  metadata.model_name = lm_invoker_->model_name();
  metadata.is_chat_model = true;
  // The model counts as function-calling exactly when the invoker has at least one tool.
  metadata.is_function_calling_model = !lm_invoker_->tools().empty();
  return metadata;
}

std::vector<Message> LlamaIndexLMInvokerAdapter::_convert_llama_index_messages_to_tavlo_messages(
    const std::vector<LlamaIndexChatMessage>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    tavlo_inference::MessageRole role = tavlo_inference::MessageRole::USER;
    // The loop does not stop at a match, but the names in ROLE_MAPPING are distinct, so at most
    // one entry matches. A role not listed, such as "critic", stays USER.
    for (const auto& [name, mapped] : ROLE_MAPPING) {
      if (name == message.role) role = mapped;
    }
    // Missing content and empty content both become one empty text, so each converted message
    // carries exactly one content entry.
    std::string content = message.content && !message.content->empty() ? *message.content : std::string();
    out.emplace_back(Message::Fields{.role = role, .contents = {std::move(content)}});
  }
  return out;
}

LlamaIndexChatResponse LlamaIndexLMInvokerAdapter::_convert_tavlo_output_to_chat_response(
    const LMResult& output, std::optional<std::string> delta) {
  LlamaIndexChatResponse response;
  response.delta = std::move(delta);
  // A plain string result fills only the message and leaves raw null; raw is built only for an
  // LMOutput.
  if (const auto* text = std::get_if<std::string>(&output)) {
    response.message = LlamaIndexChatMessage{"assistant", *text};
    return response;
  }
  const LMOutput& lm = std::get<LMOutput>(output);
  json::object raw;
  raw["response"] = lm.text;
  // Absent usage and empty usage are both stored as null, so readers of raw cannot tell them
  // apart.
  raw["token_usage"] = lm.token_usage && !lm.token_usage->empty() ? json::value(*lm.token_usage) : json::value(nullptr);
  raw["finish_details"] = lm.finish_details;
  response.message = LlamaIndexChatMessage{"assistant", lm.text};
  response.raw = std::move(raw);
  return response;
}

Task<LlamaIndexChatResponse> LlamaIndexLMInvokerAdapter::achat(std::vector<LlamaIndexChatMessage> messages,
                                                               json::object kwargs) const {
  std::vector<Message> converted = _convert_llama_index_messages_to_tavlo_messages(messages);
  std::optional<json::object> hyperparameters;
  // A null hyperparameters entry counts as absent. Any other non-object value raises TypeError
  // before the invoker is called, and every other kwargs entry is ignored.
  if (const json::value* given = kwargs.if_contains("hyperparameters"); given && !given->is_null()) {
    if (!given->is_object()) throw tavlo_core::TypeError("hyperparameters must be a map");
    hyperparameters = given->get_object();
  }
  // The pointer copy keeps the invoker alive across the co_await.
  auto invoker = lm_invoker_;
  LMResult result = co_await invoker->invoke(std::move(converted), std::move(hyperparameters));
  co_return _convert_tavlo_output_to_chat_response(result);
}

LlamaIndexChatResponse LlamaIndexLMInvokerAdapter::chat(std::vector<LlamaIndexChatMessage> messages,
                                                        json::object kwargs) const {
  // messages and kwargs are captured by reference; this is safe because run_synchronously returns
  // only once achat has completed.
  std::function<Task<LlamaIndexChatResponse>()> make = [this, &messages, &kwargs] { return achat(messages, kwargs); };
  return run_synchronously(std::move(make));
}

void LlamaIndexLMInvokerAdapter::complete(std::string, bool, json::object) const {
  throw DatastoreNotImplementedError("Completion is not supported. Use a datastore or option that supports it.");
}
void LlamaIndexLMInvokerAdapter::stream_chat(std::vector<LlamaIndexChatMessage>, json::object) const {
  throw DatastoreNotImplementedError(kStreamingChat);
}
void LlamaIndexLMInvokerAdapter::stream_complete(std::string, bool, json::object) const {
  throw DatastoreNotImplementedError(kStreamingCompletion);
}
// Because the body is a coroutine (the co_return makes it one), the exception is stored in the
// task. It surfaces when the task is awaited, not when acomplete is called.
Task<void> LlamaIndexLMInvokerAdapter::acomplete(std::string, bool, json::object) const {
  throw DatastoreNotImplementedError(
      "Asynchronous completion is not supported. Use a datastore or option that supports it.");
  co_return;
}
void LlamaIndexLMInvokerAdapter::astream_chat(std::vector<LlamaIndexChatMessage>, json::object) const {
  throw DatastoreNotImplementedError(kStreamingChat);
}
void LlamaIndexLMInvokerAdapter::astream_complete(std::string, bool, json::object) const {
  throw DatastoreNotImplementedError(kStreamingCompletion);
}

}  // namespace tavlo_datastore::graph_data_store::utils
