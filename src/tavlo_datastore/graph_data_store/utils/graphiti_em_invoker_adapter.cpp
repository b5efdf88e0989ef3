/*
 * Turns Graphiti embedder inputs into texts and forwards them to an embedding invoker. create and
 * create_batch first pass each input through _normalize_input and then make one invoker call;
 * create_embeddings forwards the texts without normalising them. Each coroutine copies the shared
 * invoker pointer into a local before awaiting, so the invoker outlives the suspension.
 */
#include "tavlo_datastore/graph_data_store/utils/graphiti_em_invoker_adapter.hpp"

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::graph_data_store::utils {

namespace json = boost::json;
using tavlo_core::Task;
using tavlo_inference::Vector;

std::string GraphitiEMInvokerAdapter::_normalize_input(const json::value& input_data, std::string_view type_name) {
  // Conversion is tried only for an empty name, "str" or "list". Any other name, such as "tuple",
  // is refused even when the JSON is a text or a list of texts.
  bool plain = type_name.empty() || type_name == "str" || type_name == "list";
  if (plain) {
    if (const auto* text = input_data.if_string()) return std::string(*text);
    if (const auto* list = input_data.if_array()) {
      std::string joined;
      bool all_texts = true;
      // Example: ["a","b"] gives "a b". ["a",1] stops at index 1 and falls through to the error,
      // and [] gives "".
      for (std::size_t i = 0; i < list->size() && all_texts; ++i) {
        const auto* item = (*list)[i].if_string();
        if (!item) {
          all_texts = false;
          break;
        }
        if (i > 0) joined += ' ';
        joined.append(item->data(), item->size());
      }
      if (all_texts) return joined;
    }
  }
  // The error names the caller's type name when one was given; otherwise it names the JSON value's
  // kind.
  std::string name = type_name.empty() ? std::string(tavlo_datastore::internal::py_type_name(input_data))
                                       : std::string(type_name);
  throw DatastoreValueError("Unsupported input type: " + name +
                            ". Only str and list[str] are supported. Pass a str or list[str] and retry.");
}

Task<Vector> GraphitiEMInvokerAdapter::create(json::value input_data, std::string type_name) const {
  std::vector<std::string> texts{_normalize_input(input_data, type_name)};
  auto invoker = em_invoker_;
  std::vector<Vector> vectors = co_await invoker->invoke(std::move(texts));
  if (vectors.empty()) {
    throw DatastoreRuntimeError(
        "EM invoker returned empty embeddings list for input. Check the embedding model invoker and retry.");
  }
  // Only the first vector is answered; any extra vectors are dropped.
  co_return std::move(vectors.front());
}

Task<std::vector<Vector>> GraphitiEMInvokerAdapter::create_batch(json::array input_data_list,
                                                                 std::vector<std::string> type_names) const {
  std::vector<std::string> texts;
  texts.reserve(input_data_list.size());
  for (std::size_t i = 0; i < input_data_list.size(); ++i) {
    // When type_names is shorter than the input list, the later inputs get an empty name, so only
    // their JSON kind decides whether they are accepted.
    std::string_view name = i < type_names.size() ? std::string_view(type_names[i]) : std::string_view();
    texts.push_back(_normalize_input(input_data_list[i], name));
  }
  auto invoker = em_invoker_;
  co_return co_await invoker->invoke(std::move(texts));
}

Task<std::vector<Vector>> GraphitiEMInvokerAdapter::create_embeddings(std::vector<std::string> texts) const {
  auto invoker = em_invoker_;
  co_return co_await invoker->invoke(std::move(texts));
}

}  // namespace tavlo_datastore::graph_data_store::utils
