/*
 * Turns LightRAG's prompt, optional system prompt and history maps into tavlo_inference Messages,
 * then awaits the language-model invoker once for the generated text. operator() builds the
 * message list through _format_lm_invoker_prompt, which puts the system message first, the
 * converted history next and the user prompt last. _format_lm_invoker_history_messages rewrites
 * developer roles in the maps and converts each map. The helpers in the anonymous namespace turn
 * malformed maps into Python-style KeyError, TypeError and ValueError.
 */
#include "tavlo_datastore/graph_data_store/utils/light_rag_lm_invoker_adapter.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/utils/constants.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::graph_data_store::utils {

namespace json = boost::json;
using tavlo_core::Task;
using tavlo_inference::Message;

namespace {

// Looks up `key` in one history map. An entry that is not an object, or an object without the key,
// raises KeyError carrying the key's quoted Python repr.
const json::value& entry(const json::value& map, std::string_view key) {
  const json::object* object = map.if_object();
  const json::value* found = object ? object->if_contains(key) : nullptr;
  if (!found) throw tavlo_core::KeyError(tavlo_datastore::internal::py_repr(key));
  return *found;
}

// Only string items count as content. Any other kind raises TypeError naming its Python type; an
// integer item gives "Message contents must be str, not int".
std::string content_text(const json::value& item) {
  if (const auto* text = item.if_string()) return std::string(*text);
  throw tavlo_core::TypeError("Message contents must be str, not " + std::string(tavlo_datastore::internal::py_type_name(item)));
}

// A role that is not a string fails here with its repr. A string role is handed to
// parse_message_role.
tavlo_inference::MessageRole role_of(const json::value& role) {
  if (const auto* text = role.if_string()) return tavlo_inference::parse_message_role(*text);
  throw tavlo_core::ValueError(tavlo_datastore::internal::py_repr(role) + " is not a valid MessageRole");
}

}  // namespace

Task<std::string> LightRAGLMInvokerAdapter::operator()(std::string prompt, std::optional<std::string> system_prompt,
                                                       std::optional<json::array> history_messages,
                                                       json::object kwargs) const {
  (void)kwargs;
  // The shared pointer is copied into the coroutine frame, so the invoker stays alive across the
  // suspension even if the adapter goes away first.
  auto invoker = lm_invoker_;
  // history_messages was taken by value, so the in-place role rewrite touches only this
  // coroutine's copy, never the caller's array.
  std::vector<Message> messages =
      _format_lm_invoker_prompt(prompt, system_prompt, history_messages ? &*history_messages : nullptr);
  tavlo_inference::LMResult result = co_await invoker->invoke(std::move(messages));
  co_return tavlo_inference::text_of(result);
}

std::vector<Message> LightRAGLMInvokerAdapter::_format_lm_invoker_prompt(const std::string& prompt,
                                                                         const std::optional<std::string>& system_prompt,
                                                                         json::array* history_messages) const {
  std::vector<Message> messages;
  // An absent or empty system prompt adds no message. With system_prompt "" and prompt "hi", the
  // list is just [user "hi"].
  if (system_prompt && !system_prompt->empty()) messages.push_back(Message::system(*system_prompt));
  if (history_messages && !history_messages->empty()) {
    for (auto& m : _format_lm_invoker_history_messages(history_messages)) messages.push_back(std::move(m));
  }
  messages.push_back(Message::user(prompt));
  return messages;
}

std::vector<Message> LightRAGLMInvokerAdapter::_format_lm_invoker_history_messages(
    json::array* history_messages) const {
  std::vector<Message> messages;
  if (!history_messages || history_messages->empty()) return messages;
  // The first pass mutates the maps so that the second pass parses a developer role as SYSTEM. It
  // must run over every map before any map is converted.
  for (auto& map : *history_messages) {
    const json::value& role = entry(map, LightRAGKeys::ROLE);
    if (role == json::value(LightRAGConstants::DEVELOPER_ROLE)) {
      map.as_object()[LightRAGKeys::ROLE] = tavlo_inference::to_string(tavlo_inference::MessageRole::SYSTEM);
    }
  }
  for (const auto& map : *history_messages) {
    tavlo_inference::MessageRole role = role_of(entry(map, LightRAGKeys::ROLE));
    const json::value& content = entry(map, LightRAGKeys::CONTENT);
    std::vector<std::string> contents;
    // A list content yields one text per item, in order, and a single string yields one text. A
    // non-string item anywhere raises TypeError, and the whole call fails.
    if (const auto* items = content.if_array()) {
      for (const auto& item : *items) contents.push_back(content_text(item));
    } else {
      contents.push_back(content_text(content));
    }
    messages.emplace_back(Message::Fields{.role = role, .contents = std::move(contents)});
  }
  return messages;
}

}  // namespace tavlo_datastore::graph_data_store::utils
