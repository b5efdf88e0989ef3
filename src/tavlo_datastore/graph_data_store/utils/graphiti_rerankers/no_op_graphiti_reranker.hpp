#pragma once
// NoOpGraphitiReranker: the Graphiti framework's cross-encoder that does not rerank.
// The framework receives it (through its Python proxy on CrossEncoderClient) whenever
// no language-model reranker is chosen.

#include <string>
#include <utility>
#include <vector>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::graph_data_store::utils {

class NoOpGraphitiReranker {
 public:
  // Every passage, in the given order (duplicates kept), paired with the score 0.0;
  // the query is not read.
  tavlo_core::Task<std::vector<std::pair<std::string, double>>> rank(std::string query,
                                                                     std::vector<std::string> passages) const;
};

}  // namespace tavlo_datastore::graph_data_store::utils
