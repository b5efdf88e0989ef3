#pragma once
// Vector similarity.

#include <vector>

namespace tavlo_core {

// Cosine similarity of `query` with each of `vectors`, in order: dot(q, v) / (|q| |v|).
// A zero vector (query or candidate) has similarity 0.0 with everything.
// Throws ValueError when a vector's length differs from the query's.
// Results are not clipped to [-1, 1].
std::vector<double> cosine(const std::vector<double>& query,
                           const std::vector<std::vector<double>>& vectors);

}  // namespace tavlo_core
