#pragma once
// GraphitiEMInvokerAdapter: an embedding invoker of tavlo_inference serving as the
// Graphiti framework's embedder (through its Python proxy on EmbedderClient). It only
// reshapes values: a framework input (a text, or a list of texts embedded as one text)
// becomes one text for the invoker, and the invoker's vectors come back unchanged. The
// invoker's errors pass unchanged.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::graph_data_store::utils {

class GraphitiEMInvokerAdapter {
 public:
  // Keeps the invoker (shared, never closed or copied); no check is made on it.
  explicit GraphitiEMInvokerAdapter(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker)
      : em_invoker_(std::move(em_invoker)) {}

  // The framework's tracer hook: any value is accepted and dropped.
  void set_tracer(const boost::json::value& tracer) const noexcept { (void)tracer; }

  // One text from one framework input: a text unchanged; a list of texts joined with
  // single spaces (empty list: ""). Anything else, a list holding a non-text included,
  // is refused with DatastoreValueError "Unsupported input type: <type>. Only str and
  // list[str] are supported. Pass a str or list[str] and retry.". `type_name` is the
  // caller's own name of the input's type where JSON cannot tell it (a Python tuple
  // arrives as an array: "tuple"); empty: the name of the JSON value's kind.
  static std::string _normalize_input(const boost::json::value& input_data, std::string_view type_name = {});

  // The vector of one input: the invoker is awaited with a one-text list and its first
  // vector answered. DatastoreRuntimeError when it answers no vector.
  tavlo_core::Task<tavlo_inference::Vector> create(boost::json::value input_data, std::string type_name = {}) const;
  // One vector per input, in one invoker call (inputs normalised first; the first
  // refused input stops the call before the invoker is reached). `type_names` as for
  // _normalize_input, by position (missing entries: empty).
  tavlo_core::Task<std::vector<tavlo_inference::Vector>> create_batch(boost::json::array input_data_list,
                                                                      std::vector<std::string> type_names = {}) const;
  // The invoker's answer for `texts`, in one call, unchanged.
  tavlo_core::Task<std::vector<tavlo_inference::Vector>> create_embeddings(std::vector<std::string> texts) const;

  const std::shared_ptr<tavlo_inference::BaseEMInvoker>& _em_invoker() const noexcept { return em_invoker_; }

 private:
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker_;
};

}  // namespace tavlo_datastore::graph_data_store::utils
