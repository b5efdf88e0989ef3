/*
 * Bridges Graphiti's model-client calls to a tavlo_inference language-model invoker.
 * _generate_response and generate convert their input, pick an invoker through
 * _get_or_create_invoker, await one call and turn the result into a field map. When structured
 * output is missing, both fall back to _get_empty_model_dict. The pool, shared by all calls and
 * guarded by pool_mutex_, maps each response model object to a deep copy of the base invoker with
 * that model's schema set.
 */
#include "tavlo_datastore/graph_data_store/utils/graphiti_lm_invoker_adapter.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::graph_data_store::utils {

namespace json = boost::json;
using tavlo_core::Task;
using tavlo_inference::LMOutput;
using tavlo_inference::LMResult;
using tavlo_inference::Message;

namespace {

constexpr const char* kLoggerName = "tavlo_datastore.graph_data_store.utils.graphiti_lm_invoker_adapter";

void warn(const std::string& text) { tavlo_core::LoggerManager().get_logger(kLoggerName)->warn(text); }

// Roles are matched exactly and case-sensitively: "System" fails with a KeyError carrying the
// role's Python repr.
Message to_message(const GraphitiMessage& message) {
  if (message.role == "system") return Message::system(message.content);
  if (message.role == "user") return Message::user(message.content);
  if (message.role == "assistant") return Message::assistant(message.content);
  throw tavlo_core::KeyError(tavlo_datastore::internal::py_repr(message.role));
}

// The structured output of a result when it is set (not none, not empty).
const json::value* structured_output(const LMResult& result) {
  // A result that is not an LMOutput, or whose structured output is unset, counts as having no
  // structured output.
  const auto* output = std::get_if<LMOutput>(&result);
  if (!output || !output->structured_output) return nullptr;
  const json::value& value = *output->structured_output;
  if (value.is_null()) return nullptr;
  // Only null and {} count as absent. A non-empty non-object, such as "" or [], is passed on and
  // then rejected by field_map.
  if (const auto* object = value.if_object(); object && object->empty()) return nullptr;
  return &value;
}

json::object field_map(const json::value& structured, const std::string& model) {
  // Returns a copy of the object. A non-object fails with TypeError instead of using the
  // empty-model fallback.
  if (const auto* object = structured.if_object()) return *object;
  throw tavlo_core::TypeError("The structured output for " + model + " is not a record");
}

}  // namespace

GraphitiLMInvokerAdapter::GraphitiLMInvokerAdapter(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker)
    : base_lm_invoker_(std::move(lm_invoker)) {}

std::size_t GraphitiLMInvokerAdapter::pool_size() const {
  std::lock_guard lock(pool_mutex_);
  return invoker_pool_.size();
}

std::shared_ptr<tavlo_inference::BaseLMInvoker> GraphitiLMInvokerAdapter::_get_or_create_invoker(
    GraphitiResponseModelPtr response_model) {
  // Without a model, the shared base invoker is used unconfigured, and nothing is pooled.
  if (!response_model) return base_lm_invoker_;
  // The lock is held across the copy and its configuration, so concurrent first uses of one model
  // build a single pooled copy.
  std::lock_guard lock(pool_mutex_);
  auto found = invoker_pool_.find(response_model.get());
  if (found != invoker_pool_.end()) return found->second.second;
  // If deep_copy or set_response_schema throws, the emplace is never reached and the pool stays
  // unchanged.
  std::shared_ptr<tavlo_inference::BaseLMInvoker> copy = base_lm_invoker_->deep_copy();
  copy->set_response_schema(tavlo_inference::ResponseSchema{response_model->name, response_model->json_schema});
  auto* key = response_model.get();
  // Two distinct model objects with equal contents get two separate pooled copies.
  invoker_pool_.emplace(key, std::make_pair(std::move(response_model), copy));
  return copy;
}

Task<json::object> GraphitiLMInvokerAdapter::_generate_response(std::vector<GraphitiMessage> messages,
                                                               GraphitiResponseModelPtr response_model, std::int64_t,
                                                               std::string) {
  std::vector<Message> converted;
  converted.reserve(messages.size());
  for (const auto& message : messages) converted.push_back(to_message(message));
  auto invoker = _get_or_create_invoker(response_model);
  LMResult result = co_await invoker->invoke(std::move(converted));
  if (response_model) {
    if (const json::value* structured = structured_output(result)) co_return field_map(*structured, response_model->name);
    warn("No structured output for " + response_model->name);
    co_return _get_empty_model_dict(*response_model);
  }
  json::object answer;
  // Without a model, the answer is only the result's text under "content".
  answer["content"] = tavlo_inference::text_of(result);
  co_return answer;
}

json::object GraphitiLMInvokerAdapter::_get_empty_model_dict(const GraphitiResponseModel& response_model) {
  try {
    // A missing constructor is thrown so that it goes down the same warning-and-empty-map path as
    // a failing one.
    if (!response_model.construct_empty) throw tavlo_core::TypeError("no constructor");
    return response_model.construct_empty();
  } catch (const std::exception&) {
    warn("Failed to construct empty dict for " + response_model.name);
    return {};
  }
}

Task<json::object> GraphitiLMInvokerAdapter::generate(std::string prompt, GraphitiResponseModelPtr response_model) {
  // A null model is refused before any invoker is chosen, unlike in _generate_response.
  if (!response_model) throw tavlo_core::TypeError("generate() needs a response model");
  std::vector<Message> messages{Message::user(std::move(prompt))};
  auto invoker = _get_or_create_invoker(response_model);
  LMResult result = co_await invoker->invoke(std::move(messages));
  // The structured map is answered as is, without going through validate.
  if (const json::value* structured = structured_output(result)) co_return field_map(*structured, response_model->name);
  warn("No structured output received for " + response_model->name);
  json::object empty = _get_empty_model_dict(*response_model);
  // The check for validate comes after the empty map is built, so a model without validate still
  // logs both warnings before failing.
  if (!response_model->validate) throw tavlo_core::TypeError(response_model->name + " cannot be validated");
  co_return response_model->validate(empty);
}

}  // namespace tavlo_datastore::graph_data_store::utils
