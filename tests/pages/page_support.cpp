/*
 * Defines the helpers that the page tests declare: a hashing embedder, five sample recipe chunks,
 * and removal of an Elasticsearch-family index over HTTP.
 */
#include "pages/page_support.hpp"

#include <stdexcept>

#include "example_support.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/net/http.hpp"

namespace tavlo_pages {

std::shared_ptr<tavlo_inference::BaseEMInvoker> toy_embedder() {
  // Each call makes a new embedder, so pages share no invoker state.
  return std::make_shared<tavlo_example::HashingEmbedder>();
}

std::vector<tavlo_core::Chunk> recipes() {
  // Ids are strings "1" to "5" in this order, and ids() lists them the same way.
  return {{.id = "1", .content = "Banana bread", .metadata = {{"category", "baking"}, {"year", 2021}}},
          {.id = "2", .content = "Apple pie", .metadata = {{"category", "baking"}, {"year", 2019}}},
          {.id = "3", .content = "Tomato soup", .metadata = {{"category", "soup"}, {"year", 2022}}},
          {.id = "4", .content = "Cherry tart", .metadata = {{"category", "baking"}, {"year", 2023}}},
          {.id = "5", .content = "Carrot and ginger soup", .metadata = {{"category", "soup"}, {"year", 2020}}}};
}

void delete_elastic_index(const std::string& url, const std::string& index) {
  tavlo_datastore::net::HttpSession session;
  tavlo_datastore::net::HttpRequest request{.method = "DELETE", .url = url + "/" + index};
  auto response = session.request(request);
  // A 404 means no earlier run left the index, so only statuses other than 200 and 404 throw (for
  // example "status 401").
  if (response.status_code != 200 && response.status_code != 404) {
    throw std::runtime_error("could not delete the index " + index + ": status " +
                             std::to_string(response.status_code));
  }
}

}  // namespace tavlo_pages
