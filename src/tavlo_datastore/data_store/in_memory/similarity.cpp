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
#include "tavlo_datastore/data_store/in_memory/ordering.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace json = boost::json;
using constants::CHUNK_KEYS;
using tavlo_core::Chunk;

namespace {

// One scored candidate: its similarity, its position in store order and its slot.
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

// Dot product of two float rows in sixteen independent partial sums (the order of
// the float sums is free: the screening bound holds for any order). Built twice, for
// the baseline instruction set and for AVX2, which a processor that has it runs.
#define TAVLO_UNIT_DOT_BODY                                            \
  float acc[16] = {};                                                  \
  std::size_t i = 0;                                                   \
  for (; i + 16 <= n; i += 16) {                                       \
    for (std::size_t l = 0; l < 16; ++l) acc[l] += a[i + l] * b[i + l]; \
  }                                                                    \
  for (; i < n; ++i) acc[0] += a[i] * b[i];                            \
  float sum = 0.0f;                                                    \
  for (float x : acc) sum += x;                                        \
  return sum;

float unit_dot_baseline(const float* a, const float* b, std::size_t n) { TAVLO_UNIT_DOT_BODY }

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) float unit_dot_avx2(const float* a, const float* b, std::size_t n) {
  TAVLO_UNIT_DOT_BODY
}
#endif
#undef TAVLO_UNIT_DOT_BODY

using UnitDot = float (*)(const float*, const float*, std::size_t);

// How many candidates ahead the first pass asks for rows.
constexpr std::size_t PREFETCH_AHEAD = 4;

UnitDot pick_unit_dot() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return unit_dot_avx2;
#endif
  return unit_dot_baseline;
}

// The k best (similarity, then earlier position) of the candidates (in any order),
// best first, with exact similarities.
//
// A first pass scores every screenable row in float from the normalised copies; its
// error against the exact (double) cosine is below `bound` (the rounding of the
// inputs and of at most n float additions in any order, under n + 2 units of 2^-24
// for rows and query of norm 1, taken with a margin, plus the far smaller error of
// the double computation). If T is the k-th best float score, every row of the exact
// top k has a float score of at least T - 2 * bound; those rows, and every row that
// is not screenable, are then scored exactly and ranked. The result is that of
// scoring every row exactly. T is not known before the pass ends, but the k-th best
// score so far only grows towards it, so a row below the running mark can be
// dropped at once and one pass suffices.
std::vector<Scored> screened_top_k(const std::vector<double>& query, double qnorm, const ChunkMap& store,
                                   const std::vector<std::size_t>& slots, std::size_t k) {
  const std::size_t n = store.dimension();
  std::vector<float> unit_query(n);
  for (std::size_t i = 0; i < n; ++i) unit_query[i] = static_cast<float>(query[i] / qnorm);
  const double bound = static_cast<double>(n + 16) * std::ldexp(1.0, -24) + 1e-9;

  std::vector<float> best;  // min-heap of the k best float scores so far
  best.reserve(k);
  double mark = -std::numeric_limits<double>::infinity();  // (k-th best so far) - 2 * bound
  struct Screened {
    float approx;
    std::size_t slot;
  };
  std::vector<Screened> passed;
  std::vector<std::size_t> exact_only;
  static const UnitDot unit_dot = pick_unit_dot();
  const std::size_t row_bytes = n * sizeof(float);
  for (std::size_t p = 0; p < slots.size(); ++p) {
    // Rows of sparse candidates lie apart in memory: ask for a later one ahead of use
    // (consecutive rows are streamed by the processor itself).
    if (p + PREFETCH_AHEAD < slots.size() && slots[p + PREFETCH_AHEAD] != slots[p] + PREFETCH_AHEAD) {
      const char* ahead = reinterpret_cast<const char*>(store.unit_row(slots[p + PREFETCH_AHEAD]));
      for (std::size_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(ahead + b);
    }
    const std::size_t slot = slots[p];
    if (!store.screenable(slot)) {
      exact_only.push_back(slot);
      continue;
    }
    const float approx = unit_dot(unit_query.data(), store.unit_row(slot), n);
    if (static_cast<double>(approx) < mark) continue;
    passed.push_back({approx, slot});
    if (best.size() < k) {
      best.push_back(approx);
      std::push_heap(best.begin(), best.end(), std::greater<>());
    } else if (approx > best.front()) {
      std::pop_heap(best.begin(), best.end(), std::greater<>());
      best.back() = approx;
      std::push_heap(best.begin(), best.end(), std::greater<>());
    }
    if (best.size() == k) mark = static_cast<double>(best.front()) - 2 * bound;
  }

  std::vector<Scored> kept;
  for (const Screened& s : passed) {
    if (static_cast<double>(s.approx) >= mark) {
      kept.push_back({exact_similarity(query.data(), qnorm, store, s.slot), store.position(s.slot), s.slot});
    }
  }
  for (std::size_t slot : exact_only) {
    kept.push_back({exact_similarity(query.data(), qnorm, store, slot), store.position(slot), slot});
  }
  const std::size_t take = std::min(k, kept.size());
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), kept.end(), ranks_before);
  kept.resize(take);
  return kept;
}

// The numbers of a stored vector entry (booleans count as 1 and 0), or nullopt when
// an element is not a number.
std::optional<std::vector<double>> vector_of(const json::value& value) {
  std::vector<double> out;
  for (const json::value& item : value.get_array()) {
    switch (item.kind()) {
      case json::kind::int64: out.push_back(static_cast<double>(item.get_int64())); break;
      case json::kind::uint64: out.push_back(static_cast<double>(item.get_uint64())); break;
      case json::kind::double_: out.push_back(item.get_double()); break;
      case json::kind::bool_: out.push_back(item.get_bool() ? 1.0 : 0.0); break;
      default: return std::nullopt;
    }
  }
  return out;
}

// The vector of a slot as the core cosine reads it: the row, or the metadata list
// (nullopt when that is not numbers).
std::optional<std::vector<double>> vector_of_slot(const ChunkMap& store, std::size_t slot) {
  if (store.vector_apart(slot)) {
    const double* row = store.row(slot);
    return std::vector<double>(row, row + store.dimension());
  }
  Scratch scratch;
  return vector_of(*store.ref(slot).metadata_entry(CHUNK_KEYS::VECTOR, scratch));
}

}  // namespace

std::vector<Chunk> similarity_search(const std::vector<double>& query_vector, const ChunkMap& store,
                                     const std::optional<QueryFilter>& filters,
                                     const std::optional<QueryOptions>& options, const InMemoryIndex* index,
                                     std::vector<std::string>* left_out) {
  std::vector<std::size_t> slots;
  if (filters) {
    slots = select_slots(store, filters, index);
    std::erase_if(slots, [&store](std::size_t s) { return store.vector_state(s) == ChunkMap::VectorState::NONE; });
  } else {
    // Every chunk with a vector, in slot order (the order of the rows in memory);
    // ties are broken by store position all the same.
    slots.reserve(store.size());
    for (std::size_t s = 0; s < store.slot_limit(); ++s) {
      if (store.live(s) && store.vector_state(s) != ChunkMap::VectorState::NONE) slots.push_back(s);
    }
  }
  // A stored vector is scored when it is numbers of the query's length; any other
  // leaves its chunk out (one bad chunk must not fail every query of the store).
  std::vector<std::size_t> unscorable;
  std::erase_if(slots, [&](std::size_t s) {
    bool scorable = false;
    if (store.vector_state(s) == ChunkMap::VectorState::DENSE) {
      scorable = store.dimension() == query_vector.size();
    } else {
      const std::optional<std::vector<double>> numbers = vector_of_slot(store, s);
      scorable = numbers && numbers->size() == query_vector.size();
    }
    if (!scorable) unscorable.push_back(s);
    return !scorable;
  });
  if (left_out != nullptr && !unscorable.empty()) {
    // Named in store order (the slots of an unfiltered search are in memory order).
    std::sort(unscorable.begin(), unscorable.end(),
              [&store](std::size_t a, std::size_t b) { return store.position(a) < store.position(b); });
    for (std::size_t s : unscorable) left_out->push_back(store.record(s).id);
  }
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
    // Irregular vectors of the query's length (booleans among the numbers, or a
    // length other than the rows'): the core cosine scores them all.
    std::vector<std::vector<double>> vectors;
    vectors.reserve(slots.size());
    for (std::size_t s : slots) vectors.push_back(*vector_of_slot(store, s));
    similarities = tavlo_core::cosine(query_vector, vectors);
    if (similarities.size() != slots.size()) {
      throw tavlo_core::ValueError("zip() argument 2 is shorter than argument 1");
    }
  }

  if (options && options->order() && !options->order()->empty()) {
    throw DatastoreValueError(
        "order is not supported for vector similarity retrieval. Use a datastore or option that supports it.");
  }
  if (options) check_paging(*options);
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
    for (std::size_t p = 0; p < slots.size(); ++p) {
      ranked.push_back({similarities[p], store.position(slots[p]), slots[p]});
    }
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
    Chunk copy = store.chunk(s.slot);
    copy.score = s.similarity;
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace tavlo_datastore::data_store::in_memory
