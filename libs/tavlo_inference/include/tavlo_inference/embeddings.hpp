#pragma once
// The retrieval framework's embeddings interface (what vector-store adapters embed
// documents and queries through), and its form over an embedding invoker.
//
//   auto embeddings = std::make_shared<EMInvokerEmbeddings>(invoker);
//   std::vector<Vector> docs = co_await embeddings->embed_documents({"a", "b"});
//   Vector query = co_await embeddings->embed_query("question");

#include <memory>
#include <string>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_inference {

// Embeds texts. Owned through std::shared_ptr and supplied by the caller (or made over
// an invoker, below).
class Embeddings : public std::enable_shared_from_this<Embeddings> {
 public:
  virtual ~Embeddings() = default;

  // One vector per text, in the order of the texts.
  virtual tavlo_core::Task<std::vector<Vector>> embed_documents(std::vector<std::string> texts) = 0;
  // The vector of one query text.
  virtual tavlo_core::Task<Vector> embed_query(std::string text) = 0;

 protected:
  Embeddings() = default;
  Embeddings(const Embeddings&) = default;
  Embeddings& operator=(const Embeddings&) = default;
};

// The embeddings interface over an embedding invoker: embed_documents is one
// invoke(texts) of the whole list, embed_query one invoke(text). The invoker's answers
// and errors pass unchanged.
class EMInvokerEmbeddings : public Embeddings {
 public:
  // Refuses a null invoker (tavlo_core::ValueError).
  explicit EMInvokerEmbeddings(std::shared_ptr<BaseEMInvoker> em_invoker);

  const std::shared_ptr<BaseEMInvoker>& em_invoker() const noexcept { return em_invoker_; }

  tavlo_core::Task<std::vector<Vector>> embed_documents(std::vector<std::string> texts) override;
  tavlo_core::Task<Vector> embed_query(std::string text) override;

 private:
  std::shared_ptr<BaseEMInvoker> em_invoker_;
};

}  // namespace tavlo_inference
