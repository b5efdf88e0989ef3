#pragma once
// LightRAGLMInvokerAdapter: a language-model invoker of tavlo_inference serving as the
// LightRAG framework's language-model function. It turns the framework's prompt,
// system prompt and chat history (maps with "role" and "content") into Messages,
// awaits the invoker once and answers the generated text.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_inference/lm_invoker.hpp"

namespace tavlo_datastore::graph_data_store::utils {

class LightRAGLMInvokerAdapter {
 public:
  explicit LightRAGLMInvokerAdapter(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker)
      : lm_invoker_(std::move(lm_invoker)) {}

  // The generated text for `prompt`: one invoker call with the system message (when
  // `system_prompt` is a non-empty text), the history messages, then the user prompt.
  // Further named options are ignored: no hyperparameters reach the invoker.
  tavlo_core::Task<std::string> operator()(std::string prompt, std::optional<std::string> system_prompt = std::nullopt,
                                           std::optional<boost::json::array> history_messages = std::nullopt,
                                           boost::json::object kwargs = {}) const;

  // The message list sent to the invoker. A "developer" role in `history_messages` is
  // rewritten to "system" in the maps themselves.
  std::vector<tavlo_inference::Message> _format_lm_invoker_prompt(
      const std::string& prompt, const std::optional<std::string>& system_prompt = std::nullopt,
      boost::json::array* history_messages = nullptr) const;
  // One Message per history map, in order: first every "developer" role is rewritten
  // to "system" in place, then each map becomes a message of its "role" with its
  // "content" (a list of texts, or one text). KeyError for a map without either key,
  // ValueError for a role Message does not know.
  std::vector<tavlo_inference::Message> _format_lm_invoker_history_messages(
      boost::json::array* history_messages = nullptr) const;

  // A new adapter sharing the invoker.
  LightRAGLMInvokerAdapter deep_copy() const { return LightRAGLMInvokerAdapter(lm_invoker_); }

  const std::shared_ptr<tavlo_inference::BaseLMInvoker>& _lm_invoker() const noexcept { return lm_invoker_; }

 private:
  std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker_;
};

}  // namespace tavlo_datastore::graph_data_store::utils
