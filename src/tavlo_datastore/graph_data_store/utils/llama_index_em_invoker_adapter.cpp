/*
 * Serves LlamaIndex's embedding hooks from a tavlo_inference embedding invoker. The asynchronous
 * hooks await one invoker call each and return its vectors unchanged. The synchronous hooks wrap
 * those coroutines in run_synchronously, which drives them to completion either on the calling
 * thread or on a helper thread. The constructor validates the keyword arguments and reads the
 * model name once.
 */
#include "tavlo_datastore/graph_data_store/utils/llama_index_em_invoker_adapter.hpp"

#include <thread>

#include <boost/asio/detail/thread_context.hpp>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::graph_data_store::utils {

namespace json = boost::json;
using tavlo_core::Task;
using tavlo_inference::Vector;

// When this thread has no asio call stack, no io_context is being run here, so syncify can drive
// the task in place.
void run_synchronously_core(std::function<Task<void>()> make) {
  if (boost::asio::detail::thread_context::top_of_thread_call_stack() == nullptr) {
    tavlo_core::syncify(make());
    return;
  }
  // An event loop runs in this thread and cannot be entered again: the call runs on a
  // private loop of its own thread while this one waits for it.
  std::exception_ptr error;
  // The lambda captures make and error by reference; the join below keeps both alive until the
  // thread ends. An exception thrown there is carried back in the exception_ptr and rethrown on
  // the caller's thread.
  std::thread runner([&make, &error] {
    try {
      tavlo_core::syncify(make());
    } catch (...) {
      error = std::current_exception();
    }
  });
  runner.join();
  if (error) std::rethrow_exception(error);
}

LlamaIndexEMInvokerAdapter::LlamaIndexEMInvokerAdapter(Args args)
    : em_invoker_(std::move(args.em_invoker)), embed_batch_size_(args.embed_batch_size), kwargs_(std::move(args.kwargs)) {
  // Names already bound by the named fields are refused in kwargs. This mirrors Python's
  // duplicate-keyword TypeError, and the check runs before the null check on the invoker.
  for (const char* taken : {"em_invoker", "model_name", "embed_batch_size"}) {
    if (kwargs_.contains(taken)) {
      throw tavlo_core::TypeError(std::string("LlamaIndexEMInvokerAdapter() got multiple values for keyword argument '") +
                                  taken + "'");
    }
  }
  // The invoker must be checked before model_name() dereferences it.
  if (!em_invoker_) throw tavlo_core::ValueError("LlamaIndexEMInvokerAdapter needs an embedding invoker");
  model_name_ = em_invoker_->model_name();
}

LlamaIndexEMInvokerAdapter::LlamaIndexEMInvokerAdapter(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker)
    : LlamaIndexEMInvokerAdapter(Args{.em_invoker = std::move(em_invoker)}) {}

Vector LlamaIndexEMInvokerAdapter::_get_query_embedding(std::string query) const {
  return _get_text_embedding(std::move(query));
}

Vector LlamaIndexEMInvokerAdapter::_get_text_embedding(std::string text) const {
  // text is captured by reference. run_synchronously returns only after the task has finished, so
  // the reference outlives every use of it.
  std::function<Task<Vector>()> make = [this, &text] { return _aget_text_embedding(text); };
  return run_synchronously(std::move(make));
}

std::vector<Vector> LlamaIndexEMInvokerAdapter::_get_text_embeddings(std::vector<std::string> texts) const {
  std::function<Task<std::vector<Vector>>()> make = [this, &texts] { return _aget_text_embeddings(texts); };
  return run_synchronously(std::move(make));
}

Task<Vector> LlamaIndexEMInvokerAdapter::_aget_query_embedding(std::string query) const {
  auto invoker = em_invoker_;
  // The local copy of the pointer keeps the invoker alive for the whole await.
  co_return co_await invoker->invoke(std::move(query));
}

Task<Vector> LlamaIndexEMInvokerAdapter::_aget_text_embedding(std::string text) const {
  auto invoker = em_invoker_;
  co_return co_await invoker->invoke(std::move(text));
}

Task<std::vector<Vector>> LlamaIndexEMInvokerAdapter::_aget_text_embeddings(std::vector<std::string> texts) const {
  auto invoker = em_invoker_;
  co_return co_await invoker->invoke(std::move(texts));
}

}  // namespace tavlo_datastore::graph_data_store::utils
