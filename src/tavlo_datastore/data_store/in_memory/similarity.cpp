#include "tavlo_datastore/data_store/in_memory/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/math.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/in_memory/candidates.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace json = boost::json;
using constants::CHUNK_KEYS;
using tavlo_core::Chunk;

namespace {

std::string type_name(const json::value& v) { return std::string(internal::py_type_name(v)); }

// One scored candidate: its similarity and its position among the scored candidates.
struct Scored {
  double similarity;
  std::size_t position;
  std::size_t slot;
};

// The ranking: larger similarity first, then the earlier position. A similarity that
// is not a number ranks after every number.
bool ranks_before(const Scored& a, const Scored& b) {
  const bool a_nan = std::isnan(a.similarity);
  const bool b_nan = std::isnan(b.similarity);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.similarity != b.similarity) return a.similarity > b.similarity;
  return a.position < b.position;
}

// The exact cosine of a DENSE row: identical to tavlo_core::cosine, which sums the
// products in element order and divides by the product of the two norms.
double exact_similarity(const double* query, double qnorm, const ChunkMap& store, std::size_t slot) {
  const double* row = store.row(slot);
  double dot = 0.0;
  for (std::size_t i = 0, n = store.dimension(); i < n; ++i) dot += query[i] * row[i];
  const double denom = qnorm * store.norm(slot);
  return denom == 0.0 ? 0.0 : dot / denom;
}

// Exact similarities of many rows, four at a time: four independent sums, each still
// in element order.
void exact_similarities(const std::vector<double>& query, double qnorm, const ChunkMap& store,
                        const std::vector<std::size_t>& slots, std::vector<double>& out) {
  const std::size_t n = store.dimension();
  const double* q = query.data();
  std::size_t j = 0;
  for (; j + 4 <= slots.size(); j += 4) {
    const double* r0 = store.row(slots[j]);
    const double* r1 = store.row(slots[j + 1]);
    const double* r2 = store.row(slots[j + 2]);
    const double* r3 = store.row(slots[j + 3]);
    double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      d0 += q[i] * r0[i];
      d1 += q[i] * r1[i];
      d2 += q[i] * r2[i];
      d3 += q[i] * r3[i];
    }
    const double dots[4] = {d0, d1, d2, d3};
    for (std::size_t l = 0; l < 4; ++l) {
      const double denom = qnorm * store.norm(slots[j + l]);
      out[j + l] = denom == 0.0 ? 0.0 : dots[l] / denom;
    }
  }
  for (; j < slots.size(); ++j) out[j] = exact_similarity(q, qnorm, store, slots[j]);
}

// Dot product of two float rows in eight independent partial sums.
float unit_dot(const float* a, const float* b, std::size_t n) {
  float acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) acc[l] += a[i + l] * b[i + l];
  }
  for (; i < n; ++i) acc[0] += a[i] * b[i];
  float sum = 0.0f;
  for (float x : acc) sum += x;
  return sum;
}

// The k best (similarity, then earlier position) of the candidates, best first,
// with exact similarities.
//
// A first pass scores every screenable row in float from the normalised copies; its
// error against the exact (double) cosine is below `bound` (the rounding of the
// inputs and of at most n float additions, about (n/8 + 10) units of 2^-24, taken
// with a wide margin, plus the far smaller error of the double computation). If T is
// the k-th best float score, every row of the exact top k has a float score of at
// least T - 2 * bound; those rows, and every row that is not screenable, are then
// scored exactly and ranked. The result is that of scoring every row exactly.
std::vector<Scored> screened_top_k(const std::vector<double>& query, double qnorm, const ChunkMap& store,
                                   const std::vector<std::size_t>& slots, std::size_t k) {
  const std::size_t n = store.dimension();
  std::vector<float> unit_query(n);
  for (std::size_t i = 0; i < n; ++i) unit_query[i] = static_cast<float>(query[i] / qnorm);
  const double bound = static_cast<double>(n + 16) * std::ldexp(1.0, -24) + 1e-9;

  std::vector<float> approx(slots.size());
  std::vector<float> screened;
  screened.reserve(slots.size());
  for (std::size_t p = 0; p < slots.size(); ++p) {
    if (store.screenable(slots[p])) {
      approx[p] = unit_dot(unit_query.data(), store.unit_row(slots[p]), n);
      screened.push_back(approx[p]);
    } else {
      approx[p] = std::numeric_limits<float>::infinity();  // always scored exactly
    }
  }
  double threshold = -std::numeric_limits<double>::infinity();
  if (screened.size() > k) {
    std::nth_element(screened.begin(), screened.begin() + static_cast<std::ptrdiff_t>(k - 1), screened.end(),
                     std::greater<>());
    threshold = static_cast<double>(screened[k - 1]) - 2 * bound;
  }

  std::vector<Scored> kept;
  for (std::size_t p = 0; p < slots.size(); ++p) {
    if (static_cast<double>(approx[p]) >= threshold) {
      kept.push_back({exact_similarity(query.data(), qnorm, store, slots[p]), p, slots[p]});
    }
  }
  const std::size_t take = std::min(k, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), kept.end(), ranks_before);
  kept.resize(take);
  return kept;
}

std::vector<double> vector_of(const json::value& value) {
  std::vector<double> out;
  for (const json::value& item : value.get_array()) {
    switch (item.kind()) {
      case json::kind::int64: out.push_back(static_cast<double>(item.get_int64())); break;
      case json::kind::uint64: out.push_back(static_cast<double>(item.get_uint64())); break;
      case json::kind::double_: out.push_back(item.get_double()); break;
      case json::kind::bool_: out.push_back(item.get_bool() ? 1.0 : 0.0); break;
      default:
        throw tavlo_core::TypeError("could not convert " + type_name(item) + " to float: " + internal::py_repr(item));
    }
  }
  return out;
}

}  // namespace

std::vector<Chunk> similarity_search(const std::vector<double>& query_vector, const ChunkMap& store,
                                     const std::optional<QueryFilter>& filters,
                                     const std::optional<QueryOptions>& options, const InMemoryIndex* index) {
  std::vector<std::size_t> slots = select_slots(store, filters, index);
  std::erase_if(slots, [&store](std::size_t s) { return store.vector_state(s) == ChunkMap::VectorState::NONE; });
  if (slots.empty()) return {};

  const bool dense = query_vector.size() == store.dimension() &&
                     std::all_of(slots.begin(), slots.end(), [&store](std::size_t s) {
                       return store.vector_state(s) == ChunkMap::VectorState::DENSE;
                     });
  std::vector<double> similarities;
  double qnorm = 0.0;
  if (dense) {
    double qq = 0.0;
    for (double x : query_vector) qq += x * x;
    qnorm = std::sqrt(qq);
  } else {
    // Vectors of other lengths or kinds: the core cosine decides (and raises).
    std::vector<std::vector<double>> vectors;
    vectors.reserve(slots.size());
    for (std::size_t s : slots) {
      vectors.push_back(vector_of(*store.at_slot(s)->metadata.if_contains(CHUNK_KEYS::VECTOR)));
    }
    similarities = tavlo_core::cosine(query_vector, vectors);
    if (similarities.size() != slots.size()) {
      throw tavlo_core::ValueError("zip() argument 2 is shorter than argument 1");
    }
  }

  if (options && options->order() && !options->order()->empty()) {
    throw DatastoreValueError(
        "order is not supported for vector similarity retrieval. Use a datastore or option that supports it.");
  }
  const std::optional<std::int64_t> limit = options ? options->limit() : std::nullopt;
  const std::size_t offset = options ? static_cast<std::size_t>(options->offset().value_or(0)) : 0;
  const std::size_t k = limit ? offset + static_cast<std::size_t>(*limit) : slots.size();

  std::vector<Scored> ranked;
  const bool query_screenable = dense && std::isfinite(qnorm) && qnorm >= 1e-100 && qnorm <= 1e100 &&
                                std::all_of(query_vector.begin(), query_vector.end(),
                                            [](double x) { return std::isfinite(x); });
  if (k == 0) {
    // Nothing to return.
  } else if (query_screenable && k < slots.size()) {
    ranked = screened_top_k(query_vector, qnorm, store, slots, k);
  } else {
    if (dense) {
      similarities.resize(slots.size());
      exact_similarities(query_vector, qnorm, store, slots, similarities);
    }
    ranked.reserve(slots.size());
    for (std::size_t p = 0; p < slots.size(); ++p) ranked.push_back({similarities[p], p, slots[p]});
    const std::size_t take = std::min(k, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take), ranked.end(),
                      ranks_before);
    ranked.resize(take);
  }
  if (offset >= ranked.size()) {
    ranked.clear();
  } else {
    ranked.erase(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  std::vector<Chunk> out;
  out.reserve(ranked.size());
  for (const Scored& s : ranked) {
    Chunk copy = *store.at_slot(s.slot);
    copy.score = s.similarity;
    out.push_back(std::move(copy));
  }
  return out;
}
}  // namespace tavlo_datastore::data_store::in_memory
