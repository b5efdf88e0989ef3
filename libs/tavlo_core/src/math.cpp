/*
 * Scores each vector by its cosine similarity to the query, in input order, after checking that
 * every vector has the query's length.
 */
#include "tavlo_core/math.hpp"

#include <cmath>
#include <string>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_core {

// For query [1,0] and vector [1,1]: dot 1, norms 1 and sqrt 2, giving about 0.7071; the query norm
// is computed once for all vectors.
std::vector<double> cosine(const std::vector<double>& query,
                           const std::vector<std::vector<double>>& vectors) {
  const std::size_t dim = query.size();
  double qq = 0.0;
  for (double x : query) qq += x * x;
  const double qnorm = std::sqrt(qq);

  std::vector<double> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) {
    // One mismatched vector throws, and no scores are returned for the others.
    if (v.size() != dim) {
      throw ValueError("Vectors of different lengths: the query has " + std::to_string(dim) +
                       " values, a vector has " + std::to_string(v.size()));
    }
    double dot = 0.0;
    double vv = 0.0;
    for (std::size_t i = 0; i < dim; ++i) {
      dot += query[i] * v[i];
      vv += v[i] * v[i];
    }
    const double denom = qnorm * std::sqrt(vv);
    // An all-zero query or vector, or zero-length vectors, would divide by zero, so such pairs
    // score 0.
    out.push_back(denom == 0.0 ? 0.0 : dot / denom);
  }
  return out;
}

}  // namespace tavlo_core
