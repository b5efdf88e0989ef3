#include "pages/page_support.hpp"

#include "example_support.hpp"

namespace tavlo_pages {

std::shared_ptr<tavlo_inference::BaseEMInvoker> toy_embedder() {
  return std::make_shared<tavlo_example::HashingEmbedder>();
}

}  // namespace tavlo_pages
