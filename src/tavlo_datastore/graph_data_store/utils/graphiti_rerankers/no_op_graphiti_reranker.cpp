/*
 * Lets Graphiti call a cross-encoder that leaves order alone. Each passage is moved into the
 * result with a score of 0.0, keeping its given position; the passages vector, taken by value, is
 * consumed.
 */
#include "tavlo_datastore/graph_data_store/utils/graphiti_rerankers/no_op_graphiti_reranker.hpp"

namespace tavlo_datastore::graph_data_store::utils {

tavlo_core::Task<std::vector<std::pair<std::string, double>>> NoOpGraphitiReranker::rank(
    std::string, std::vector<std::string> passages) const {
  std::vector<std::pair<std::string, double>> ranked;
  ranked.reserve(passages.size());
  for (auto& passage : passages) ranked.emplace_back(std::move(passage), 0.0);
  co_return ranked;
}

}  // namespace tavlo_datastore::graph_data_store::utils
