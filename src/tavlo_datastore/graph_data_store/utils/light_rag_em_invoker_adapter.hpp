#pragma once
// LightRAGEMInvokerAdapter: an embedding invoker of tavlo_inference serving as the
// LightRAG framework's embedding function. It carries the framework record's fields
// (embedding_dim, func, max_token_size, send_dimensions, model_name), learns the
// embedding dimension by embedding one probe text when none was given, and answers
// one row of numbers per input text.

#include <atomic>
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

// One row per embedded text, in input order.
using EmbeddingRows = std::vector<tavlo_inference::Vector>;

class LightRAGEMInvokerAdapter : public std::enable_shared_from_this<LightRAGEMInvokerAdapter> {
 public:
  // A replacement embedding function (the record's `func`).
  using EmbedFunction = std::function<tavlo_core::Task<EmbeddingRows>(std::vector<std::string>)>;

  struct Args {
    std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker{};
    std::int64_t embedding_dim{0};
    // None: the adapter's own call operation.
    std::optional<EmbedFunction> func{};
    std::optional<std::int64_t> max_token_size{};
    bool send_dimensions{false};
    // None: the invoker's model_name(), when that is not empty.
    std::optional<std::string> model_name{};
    // The record's own field, taken in preference to em_invoker (a copy with replaced
    // fields passes it back).
    std::shared_ptr<tavlo_inference::BaseEMInvoker> _em_invoker{};
    // Further named arguments: accepted and ignored.
    boost::json::object kwargs{};
  };

  static std::shared_ptr<LightRAGEMInvokerAdapter> create(Args args);
  static std::shared_ptr<LightRAGEMInvokerAdapter> create(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker);

  // Makes sure embedding_dim is known: probes the invoker while it is 0. Fails with
  // DatastoreRuntimeError when it cannot be learned.
  tavlo_core::Task<void> ensure_initialized();
  // The probe: embeds "Hello, world!" once and sets embedding_dim from the answer's shape.
  tavlo_core::Task<void> _initialize_embedding_dimension();

  // The rows of `input` (one text, or a list), after ensure_initialized. Further named
  // options are accepted for the framework's sake and ignored; the invoker is called
  // directly, never through func.
  tavlo_core::Task<EmbeddingRows> operator()(std::string input, boost::json::object kwargs = {});
  tavlo_core::Task<EmbeddingRows> operator()(std::vector<std::string> input, boost::json::object kwargs = {});

  // Embeds through `func` when one was given, else through the call operation.
  tavlo_core::Task<EmbeddingRows> call_func(std::vector<std::string> input);

  // A new adapter sharing the invoker, with this one's dimension, its own call operation
  // as func, and the record's defaults for the other fields.
  std::shared_ptr<LightRAGEMInvokerAdapter> deep_copy() const;

  std::int64_t embedding_dim() const noexcept { return embedding_dim_.load(); }
  void set_embedding_dim(std::int64_t dim) noexcept { embedding_dim_.store(dim); }
  const std::optional<EmbedFunction>& func() const noexcept { return func_; }
  const std::optional<std::int64_t>& max_token_size() const noexcept { return max_token_size_; }
  bool send_dimensions() const noexcept { return send_dimensions_; }
  const std::optional<std::string>& model_name() const noexcept { return model_name_; }
  const std::shared_ptr<tavlo_inference::BaseEMInvoker>& _em_invoker() const noexcept { return em_invoker_; }

  struct ConstructionKey {
   private:
    friend class LightRAGEMInvokerAdapter;
    ConstructionKey() = default;
  };
  LightRAGEMInvokerAdapter(ConstructionKey, Args args);

 private:
  std::atomic<std::int64_t> embedding_dim_{0};
  std::optional<EmbedFunction> func_;
  std::optional<std::int64_t> max_token_size_;
  bool send_dimensions_{false};
  std::optional<std::string> model_name_;
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker_;
};

}  // namespace tavlo_datastore::graph_data_store::utils
