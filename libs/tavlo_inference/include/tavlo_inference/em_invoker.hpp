#pragma once
// Embedding invokers: turn texts into vectors.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_inference {

// One embedding: a list of numbers.
using Vector = std::vector<double>;

// An embedding invoker, owned through std::shared_ptr and supplied by the caller.
//
// A derived class implements both `invoke` overloads (and adds
// `using BaseEMInvoker::invoke;` if it overrides only one, to keep the other visible).
class BaseEMInvoker : public std::enable_shared_from_this<BaseEMInvoker> {
 public:
  virtual ~BaseEMInvoker() = default;

  // The vector of one text.
  virtual tavlo_core::Task<Vector> invoke(std::string text) = 0;
  // One vector per text, in the order of the texts.
  virtual tavlo_core::Task<std::vector<Vector>> invoke(std::vector<std::string> texts) = 0;

  // The answer for a list of texts as a dynamic value, for callers that check its shape
  // themselves: normally an array of arrays of numbers, one per text; some invokers answer
  // a list of one text with one flat array of numbers. The default gives the result of
  // invoke(texts) as an array of arrays. An invoker whose native answer has another
  // shape overrides this.
  virtual tavlo_core::Task<boost::json::value> invoke_raw(std::vector<std::string> texts);

  // The model's name ("" when the invoker does not say).
  virtual std::string model_name() const { return {}; }

 protected:
  BaseEMInvoker() = default;
  BaseEMInvoker(const BaseEMInvoker&) = default;
  BaseEMInvoker& operator=(const BaseEMInvoker&) = default;
};

// Builds an invoker from a model id ("<provider>/<model>"), credentials (a text such as
// an API key, or a map; none when absent) and a configuration map.
// This build has no built-in invoker: it throws tavlo_core::NotImplementedError naming the
// model id. Applications pass their own BaseEMInvoker instead.
std::shared_ptr<BaseEMInvoker> build_em_invoker(std::string model_id,
                                                std::optional<boost::json::value> credentials = {},
                                                boost::json::object config = {});

}  // namespace tavlo_inference
