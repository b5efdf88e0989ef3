// EMInvokerEmbeddings: the embeddings interface over an invoker makes exactly one
// invoker call per operation, with the texts as given, and hands back the invoker's
// answers and errors unchanged.
#include "tavlo_inference/embeddings.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"

namespace {

using tavlo_core::syncify;
using tavlo_inference::EMInvokerEmbeddings;
using tavlo_inference::Vector;
using tavlo_test::FakeEMInvoker;

TEST(EMInvokerEmbeddings, OneInvokerCallPerOperation) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  std::shared_ptr<tavlo_inference::Embeddings> embeddings = std::make_shared<EMInvokerEmbeddings>(invoker);

  std::vector<std::string> texts{"alpha", "", "beta"};
  const std::vector<Vector> documents = syncify(embeddings->embed_documents(texts));
  EXPECT_EQ(documents, (std::vector<Vector>{FakeEMInvoker::embed("alpha"), FakeEMInvoker::embed(""),
                                            FakeEMInvoker::embed("beta")}));
  EXPECT_EQ(syncify(embeddings->embed_query("gamma")), FakeEMInvoker::embed("gamma"));
  EXPECT_EQ(invoker->calls(), (std::vector<std::vector<std::string>>{texts, {"gamma"}}));

  // The invoker's own answer, even one of another length, is not reshaped.
  invoker->batch_answer = std::vector<Vector>{{1.0}};
  EXPECT_EQ(syncify(embeddings->embed_documents({"a", "b"})), (std::vector<Vector>{{1.0}}));
}

TEST(EMInvokerEmbeddings, InvokerErrorsPassAndNullIsRefused) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  invoker->always_fail = std::make_exception_ptr(tavlo_core::TimeoutError("slow model"));
  EMInvokerEmbeddings embeddings(invoker);
  EXPECT_EQ(embeddings.em_invoker(), invoker);
  EXPECT_THROW(syncify(embeddings.embed_query("x")), tavlo_core::TimeoutError);
  EXPECT_THROW(syncify(embeddings.embed_documents({"x"})), tavlo_core::TimeoutError);
  EXPECT_THROW(EMInvokerEmbeddings(nullptr), tavlo_core::ValueError);
}

}  // namespace
