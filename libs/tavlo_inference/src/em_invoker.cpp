/*
 * Gives the embedding invoker's default raw answer and the invoker factory. invoke_raw converts
 * the typed vectors of invoke(texts) into a JSON array of arrays, and build_em_invoker always
 * throws, ignoring its credentials and configuration.
 */
#include "tavlo_inference/em_invoker.hpp"

#include <boost/json/array.hpp>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_inference {

tavlo_core::Task<boost::json::value> BaseEMInvoker::invoke_raw(std::vector<std::string> texts) {
  // Keep the invoker alive across the await when it is shared-owned (as it should be).
  auto keep = weak_from_this().lock();
  std::vector<Vector> vectors = co_await invoke(std::move(texts));
  boost::json::array out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) {
    boost::json::array row;
    row.reserve(v.size());
    // Each double becomes one JSON number, for example vectors {1.0, 2.0} and {3.0} give [[1.0,
    // 2.0], [3.0]], one row per text in the order invoke answered.
    for (double x : v) row.emplace_back(x);
    out.emplace_back(std::move(row));
  }
  co_return boost::json::value(std::move(out));
}

std::shared_ptr<BaseEMInvoker> build_em_invoker(std::string model_id,
                                                std::optional<boost::json::value> credentials,
                                                boost::json::object config) {
  (void)credentials;
  (void)config;
  throw tavlo_core::NotImplementedError("No built-in embedding invoker for model '" + model_id +
                                        "'. Pass an em_invoker object instead.");
}

}  // namespace tavlo_inference
