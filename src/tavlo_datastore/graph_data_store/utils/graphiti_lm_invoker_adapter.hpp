#pragma once
// GraphitiLMInvokerAdapter: a language-model invoker of tavlo_inference serving as the
// Graphiti framework's model client (through its Python proxy on LLMClient). It turns
// Graphiti's chat messages into Messages, asks for structured output through one
// configured copy of the invoker per response model, and answers maps that the
// framework unpacks into its response models.
//
// A response model (a record type of the framework) reaches C++ as its class name, its
// JSON schema and two operations: its field map when built empty without validation,
// and the field map of an instance validated from a map.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_inference/lm_invoker.hpp"

namespace tavlo_datastore::graph_data_store::utils {

// One of Graphiti's chat messages.
struct GraphitiMessage {
  std::string role{};
  std::string content{};
};

// A response model. The adapter keys its pool by the object's identity: one object per
// record type.
struct GraphitiResponseModel {
  // The record type's class name.
  std::string name{};
  boost::json::object json_schema{};
  // The field map of an instance built without validation and without field values.
  std::function<boost::json::object()> construct_empty{};
  // The field map of an instance validated from `fields` (ValidationError otherwise).
  std::function<boost::json::object(const boost::json::object& fields)> validate{};
};
using GraphitiResponseModelPtr = std::shared_ptr<const GraphitiResponseModel>;

class GraphitiLMInvokerAdapter {
 public:
  // Keeps the invoker; nothing is called on it. The pool starts empty.
  explicit GraphitiLMInvokerAdapter(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker);

  // The framework's tracer hook: any value is accepted and dropped.
  void set_tracer(const boost::json::value& tracer) const noexcept { (void)tracer; }

  // The invoker for a response model: the base invoker without one; else the pooled
  // deep copy configured with the model as its response schema, made (copy, then
  // set_response_schema, then stored) on first use. A failed copy or configuration
  // stores nothing.
  std::shared_ptr<tavlo_inference::BaseLMInvoker> _get_or_create_invoker(GraphitiResponseModelPtr response_model = nullptr);

  // The framework's model call: messages by role ("system", "user", "assistant"; any
  // other role fails with KeyError before the invoker is reached), one invoker call.
  // With a response model: the structured output's field map, or (warning "No
  // structured output for <name>") the empty-instance map. Without one: {"content":
  // answer text}. `max_tokens` and `model_size` are accepted and not used.
  tavlo_core::Task<boost::json::object> _generate_response(std::vector<GraphitiMessage> messages,
                                                           GraphitiResponseModelPtr response_model = nullptr,
                                                           std::int64_t max_tokens = 16384,
                                                           std::string model_size = "medium");
  // The field map of an empty instance of the model; on any failure the warning
  // "Failed to construct empty dict for <name>" and an empty map. Never fails.
  static boost::json::object _get_empty_model_dict(const GraphitiResponseModel& response_model);
  // Prompt-based generation: the structured output itself (not validated again), or
  // (warning "No structured output received for <name>") the instance validated from
  // the empty-instance map, whose validation error reaches the caller.
  tavlo_core::Task<boost::json::object> generate(std::string prompt, GraphitiResponseModelPtr response_model);

  const std::shared_ptr<tavlo_inference::BaseLMInvoker>& _base_lm_invoker() const noexcept { return base_lm_invoker_; }
  // The number of pooled invokers.
  std::size_t pool_size() const;

 private:
  std::shared_ptr<tavlo_inference::BaseLMInvoker> base_lm_invoker_;
  mutable std::mutex pool_mutex_;
  // Keyed by the response model's identity; holds the model so the key stays valid.
  std::map<const GraphitiResponseModel*,
           std::pair<GraphitiResponseModelPtr, std::shared_ptr<tavlo_inference::BaseLMInvoker>>>
      invoker_pool_;
};

}  // namespace tavlo_datastore::graph_data_store::utils
