/*
 * Wraps an embedding invoker as LightRAG's embedding function. Adapters are built only through
 * create, which gives a shared_ptr so coroutines can hold shared_from_this. The first operator()
 * call runs ensure_initialized, which probes the invoker with a fixed text and stores the vector
 * length in the atomic embedding_dim_; later calls skip the probe once that length is nonzero.
 * call_func prefers func_ over the invoker path, and deep_copy carries over the invoker and the
 * known dimension.
 */
#include "tavlo_datastore/graph_data_store/utils/light_rag_em_invoker_adapter.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/utils/constants.hpp"

namespace tavlo_datastore::graph_data_store::utils {

namespace json = boost::json;
using tavlo_core::Task;

namespace {

constexpr const char* kDimensionFailure =
    "Failed to initialize embedding dimension. The embedding invoker returned empty or invalid embeddings during "
    "initialization. Check the embedding model invoker and retry.";

// The dimension a probe answer gives: 0 for an empty answer; the first vector's length
// for a list of vectors; the answer's length for one flat vector.
std::int64_t dimension_of(const json::value& answer) {
  // Examples: [[0.1,0.2,0.3]] gives 3, [0.1,0.2] gives 2, and [] or null gives 0. A text fails
  // with TypeError, which the caller wraps.
  if (answer.is_null()) return 0;
  if (!answer.is_array()) throw tavlo_core::TypeError("The probe answer has no length");
  const auto& rows = answer.get_array();
  if (rows.empty()) return 0;
  if (rows.front().is_array()) return static_cast<std::int64_t>(rows.front().get_array().size());
  return static_cast<std::int64_t>(rows.size());
}

}  // namespace

LightRAGEMInvokerAdapter::LightRAGEMInvokerAdapter(ConstructionKey, Args args)
    : embedding_dim_(args.embedding_dim),
      func_(std::move(args.func)),
      max_token_size_(args.max_token_size),
      send_dimensions_(args.send_dimensions),
      model_name_(std::move(args.model_name)),
      em_invoker_(args._em_invoker ? std::move(args._em_invoker) : std::move(args.em_invoker)) {
  // Without a name of its own the adapter carries the invoker's model identifier (the
  // framework names its vector tables after it).
  if (!model_name_ && em_invoker_) {
    std::string name = em_invoker_->model_name();
    // An empty invoker name leaves model_name_ unset.
    if (!name.empty()) model_name_ = std::move(name);
  }
}

std::shared_ptr<LightRAGEMInvokerAdapter> LightRAGEMInvokerAdapter::create(Args args) {
  return std::make_shared<LightRAGEMInvokerAdapter>(ConstructionKey{}, std::move(args));
}

std::shared_ptr<LightRAGEMInvokerAdapter> LightRAGEMInvokerAdapter::create(
    std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker) {
  Args args;
  args.em_invoker = std::move(em_invoker);
  return create(std::move(args));
}

Task<void> LightRAGEMInvokerAdapter::ensure_initialized() {
  // Holding self keeps the adapter alive while the coroutine is suspended.
  auto self = shared_from_this();
  if (embedding_dim_.load() != 0) co_return;
  co_await _initialize_embedding_dimension();
  // A probe that succeeds but measures 0, for example an empty answer, still fails, with no cause
  // attached.
  if (embedding_dim_.load() == 0) throw DatastoreRuntimeError(kDimensionFailure);
}

Task<void> LightRAGEMInvokerAdapter::_initialize_embedding_dimension() {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    if (!em_invoker_) throw tavlo_core::TypeError("The adapter has no embedding invoker");
    std::vector<std::string> probe{std::string(LightRAGConstants::EMBEDDING_PAYLOAD_TEST)};
    json::value answer = co_await em_invoker_->invoke_raw(std::move(probe));
    std::int64_t dim = dimension_of(answer);
    // A zero length is not stored, so the dimension stays unknown and ensure_initialized reports
    // failure.
    if (dim != 0) embedding_dim_.store(dim);
  } catch (...) {
    // Cancellation propagates unwrapped. Every other error becomes the cause of a
    // DatastoreRuntimeError.
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::ErrorInit init;
    init.message = kDimensionFailure;
    init.cause = failure;
    throw DatastoreRuntimeError(std::move(init));
  }
}

Task<EmbeddingRows> LightRAGEMInvokerAdapter::operator()(std::string input, json::object kwargs) {
  std::vector<std::string> texts{std::move(input)};
  // A single text is sent as a one-element list, so the rows hold one vector.
  co_return co_await (*this)(std::move(texts), std::move(kwargs));
}

Task<EmbeddingRows> LightRAGEMInvokerAdapter::operator()(std::vector<std::string> input, json::object kwargs) {
  (void)kwargs;
  auto self = shared_from_this();
  co_await ensure_initialized();
  if (!em_invoker_) throw tavlo_core::TypeError("The adapter has no embedding invoker");
  co_return co_await em_invoker_->invoke(std::move(input));
}

Task<EmbeddingRows> LightRAGEMInvokerAdapter::call_func(std::vector<std::string> input) {
  auto self = shared_from_this();
  // When func_ is set, it is awaited directly, skipping ensure_initialized and the invoker.
  if (func_) co_return co_await (*func_)(std::move(input));
  co_return co_await (*this)(std::move(input));
}

std::shared_ptr<LightRAGEMInvokerAdapter> LightRAGEMInvokerAdapter::deep_copy() const {
  Args args;
  args._em_invoker = em_invoker_;
  // A nonzero dimension is copied along, so the copy does not probe again. A zero means the copy
  // probes on first use.
  args.embedding_dim = embedding_dim_.load();
  auto copy = create(std::move(args));
  copy->model_name_.reset();  // a copy has the record's default name, not the invoker's
  return copy;
}

}  // namespace tavlo_datastore::graph_data_store::utils
