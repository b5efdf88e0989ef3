#pragma once
// LlamaIndexEMInvokerAdapter: an embedding invoker of tavlo_inference serving as the
// LlamaIndex framework's embedding model (through its Python proxy on BaseEmbedding).
// Its hooks hand the text, or the list of texts, straight to the invoker in one call
// and answer its vectors unchanged.
//
// The synchronous hooks run their asynchronous counterparts through
// run_synchronously: on a private event loop on the calling thread when none runs
// there; when one runs there, on a private loop of a thread of its own while the
// calling thread waits. Either way the call runs once: an error of the invoker reaches
// the caller after one call, never after a second.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::graph_data_store::utils {

// Runs the task `make` gives to completion from synchronous code (see above).
void run_synchronously_core(std::function<tavlo_core::Task<void>()> make);
template <class T>
T run_synchronously(std::function<tavlo_core::Task<T>()> make) {
  std::optional<T> out;
  std::function<tavlo_core::Task<void>()> wrapped = [&out, &make]() -> tavlo_core::Task<void> {
    return tavlo_core::detail::store_into(make(), &out);
  };
  run_synchronously_core(std::move(wrapped));
  return std::move(*out);
}

// The framework's default embedding batch size.
inline constexpr std::int64_t DEFAULT_EMBED_BATCH_SIZE = 10;

struct LlamaIndexEMInvokerAdapterArgs {
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker{};
  std::int64_t embed_batch_size{DEFAULT_EMBED_BATCH_SIZE};
  // Further named arguments of the framework base (its callback manager, say), handed
  // to it by the proxy. "em_invoker", "model_name" and "embed_batch_size" are refused
  // (TypeError: a keyword given twice).
  boost::json::object kwargs{};
};

class LlamaIndexEMInvokerAdapter {
 public:
  using Args = LlamaIndexEMInvokerAdapterArgs;

  // Reads the invoker's model name once. ValueError without an invoker.
  explicit LlamaIndexEMInvokerAdapter(Args args);
  explicit LlamaIndexEMInvokerAdapter(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker);

  // Synchronous hooks (through run_synchronously). The query hook goes through the
  // text hook.
  tavlo_inference::Vector _get_query_embedding(std::string query) const;
  tavlo_inference::Vector _get_text_embedding(std::string text) const;
  std::vector<tavlo_inference::Vector> _get_text_embeddings(std::vector<std::string> texts) const;
  // Asynchronous hooks: one invoker call each, the answer unchanged.
  tavlo_core::Task<tavlo_inference::Vector> _aget_query_embedding(std::string query) const;
  tavlo_core::Task<tavlo_inference::Vector> _aget_text_embedding(std::string text) const;
  tavlo_core::Task<std::vector<tavlo_inference::Vector>> _aget_text_embeddings(std::vector<std::string> texts) const;

  // "LlamaIndexEMInvokerAdapter".
  static std::string class_name() { return "LlamaIndexEMInvokerAdapter"; }

  const std::shared_ptr<tavlo_inference::BaseEMInvoker>& em_invoker() const noexcept { return em_invoker_; }
  const std::string& model_name() const noexcept { return model_name_; }
  std::int64_t embed_batch_size() const noexcept { return embed_batch_size_; }
  const boost::json::object& kwargs() const noexcept { return kwargs_; }

 private:
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker_;
  std::string model_name_;
  std::int64_t embed_batch_size_;
  boost::json::object kwargs_;
};

}  // namespace tavlo_datastore::graph_data_store::utils
