#include "tavlo_inference/embeddings.hpp"

#include <utility>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_inference {

EMInvokerEmbeddings::EMInvokerEmbeddings(std::shared_ptr<BaseEMInvoker> em_invoker)
    : em_invoker_(std::move(em_invoker)) {
  if (!em_invoker_) throw tavlo_core::ValueError("EMInvokerEmbeddings needs an em_invoker, got None");
}

tavlo_core::Task<std::vector<Vector>> EMInvokerEmbeddings::embed_documents(std::vector<std::string> texts) {
  // The invoker is held by the frame: the call outlives a caller that drops this object.
  std::shared_ptr<BaseEMInvoker> invoker = em_invoker_;
  co_return co_await invoker->invoke(std::move(texts));
}

tavlo_core::Task<Vector> EMInvokerEmbeddings::embed_query(std::string text) {
  std::shared_ptr<BaseEMInvoker> invoker = em_invoker_;
  co_return co_await invoker->invoke(std::move(text));
}

}  // namespace tavlo_inference
