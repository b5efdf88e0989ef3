/*
 * Orders and pages chunks by query options. get_sort_value turns each chunk into one key per sort
 * field; ordered_window sorts positions by those keys with a stable merge sort, one pass per field
 * from the last field to the first, then cuts the offset and limit window. The same window code
 * serves lists of chunk pointers and lists of map slots, which differ only in how item i is read.
 */
#include "tavlo_datastore/data_store/in_memory/ordering.hpp"

#include <algorithm>
#include <compare>
#include <iterator>
#include <string_view>
#include <utility>

#include <boost/json/string.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/in_memory/index.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace json = boost::json;
using constants::CHUNK_KEYS;
using tavlo_core::Chunk;

namespace {

constexpr std::string_view METADATA_PREFIX = "metadata.";

std::string type_name(const json::value& v) { return std::string(internal::py_type_name(v)); }

}  // namespace

json::value get_sort_value(ChunkRef chunk, const std::string& order_by) {
  if (order_by == CHUNK_KEYS::ID) return json::string(chunk.id());
  if (order_by == CHUNK_KEYS::CONTENT) return json::string(chunk.content());
  if (order_by == CHUNK_KEYS::SCORE) {
    // A missing score and a zero score, negative zero included, both give the integer 0, so they
    // sort as equals.
    if (!chunk.score() || *chunk.score() == 0.0) return json::value(0);
    return json::value(*chunk.score());
  }
  // The length test sends "metadata." alone to the null at the end.
  if (order_by.starts_with(METADATA_PREFIX) && order_by.size() > METADATA_PREFIX.size()) {
    if (chunk.metadata_empty()) return json::string();
    Scratch scratch;
    const json::value* v = chunk.find_metadata_path(std::string_view(order_by).substr(METADATA_PREFIX.size()), scratch);
    if (v == nullptr || v->is_null()) return json::string();
    // When the lookup had to build the value in scratch, it is moved out; a value living in the
    // chunk is copied.
    if (scratch && v == &*scratch) return std::move(*scratch);
    return *v;
  }
  return nullptr;
}

namespace {

// a < b as a sort compares keys; keys without an order between them raise TypeError.
bool sort_less(const json::value& a, const json::value& b) {
  // Only a strict less is true; equal keys and keys that py_compare finds unordered both keep
  // their order.
  const std::optional<std::partial_ordering> order = internal::py_compare(a, b);
  if (!order) {
    throw tavlo_core::TypeError("'<' not supported between instances of '" + type_name(a) + "' and '" +
                                type_name(b) + "'");
  }
  return *order == std::partial_ordering::less;
}

// Stable bottom-up merge sort of indices by keys. Written out (rather than
// std::stable_sort) so that keys that order inconsistently, such as NaN, can never
// make it read outside the range.
void stable_sort_indices(std::vector<std::size_t>& order, const std::vector<json::value>& keys, bool descending) {
  // Each pass merges neighbouring runs of width items from order into buffer, then swaps; the last
  // run of a pass may be short or alone and is copied through. Example: n = 5 merges
  // [0,1],[2,3],[4], then [0..3],[4], then [0..4]. Every entry of buffer is written in each pass,
  // so the swap never leaves stale entries.
  const std::size_t n = order.size();
  std::vector<std::size_t> buffer(n);
  // Descending swaps the arguments rather than negating the result, so equal keys still keep the
  // earlier item first.
  auto before = [&](std::size_t right, std::size_t left) {
    // True when `right` must come before `left` (strictly).
    return descending ? sort_less(keys[left], keys[right]) : sort_less(keys[right], keys[left]);
  };
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Taking from the right run only on a strict before keeps equal keys in their input order,
        // which is what makes the sort stable.
        if (before(order[j], order[i])) {
          buffer[k++] = order[j++];
        } else {
          buffer[k++] = order[i++];
        }
      }
      while (i < mid) buffer[k++] = order[i++];
      while (j < hi) buffer[k++] = order[j++];
    }
    // The merged pass becomes the input of the next, wider pass.
    order.swap(buffer);
  }
}

// The indices (into a list of n items) of the window the options select, after the
// sort; ref(i) reads item i.
template <class Ref>
std::vector<std::size_t> ordered_window(std::size_t n, Ref&& ref, const QueryOptions& options) {
  // Paging is checked even when there is nothing to sort or cut.
  check_paging(options);
  std::vector<std::size_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = i;
  const auto& order = options.order();
  // Sorting by the last field first and the first field last works because each pass is stable:
  // with fields a then b, ties on a keep the order b gave them.
  if (order && !order->empty() && n > 1) {
    std::vector<json::value> keys(n);
    for (auto spec = order->rbegin(); spec != order->rend(); ++spec) {
      // keys is indexed by item, not by current position, so the comparator reads keys[order[...]]
      // whatever the order is at that point.
      for (std::size_t i = 0; i < n; ++i) keys[i] = get_sort_value(ref(i), spec->field());
      stable_sort_indices(positions, keys, spec->direction() == "desc");
    }
  }
  // The offset is clamped to the size and the limit to what remains. Example: 10 items, offset 8,
  // limit 5 give start 8 and end 10, two items; offset 12 gives an empty window.
  if (options.limit()) {
    const auto size = static_cast<std::int64_t>(n);
    const std::int64_t start = std::min(options.offset().value_or(0), size);
    const std::int64_t end = start + std::min(*options.limit(), size - start);
    // The tail is cut first so that begin + start still points where it should.
    positions.erase(positions.begin() + end, positions.end());
    positions.erase(positions.begin(), positions.begin() + start);
  }
  return positions;
}

}  // namespace

void check_paging(const QueryOptions& options) {
  auto check = [](std::string_view name, std::optional<std::int64_t> value) {
    if (value && *value < 0) {
      throw DatastoreValueError("Query option " + std::string(name) + " must be 0 or more, got " +
                                std::to_string(*value) + ". Correct the value and retry.");
    }
  };
  check("limit", options.limit());
  check("offset", options.offset());
}

std::vector<ChunkPtr> apply_query_options(std::vector<ChunkPtr> chunks, const QueryOptions& options) {
  // Items outside the window are dropped; those inside are moved out in window order.
  const std::vector<std::size_t> window =
      ordered_window(chunks.size(), [&chunks](std::size_t i) { return ChunkRef(*chunks[i]); }, options);
  std::vector<ChunkPtr> out;
  out.reserve(window.size());
  for (std::size_t i : window) out.push_back(std::move(chunks[i]));
  return out;
}

std::vector<std::size_t> apply_query_options(const ChunkMap& store, std::vector<std::size_t> slots,
                                             const QueryOptions& options) {
  // With no order the slots come back in the order given, cut by the window.
  const std::vector<std::size_t> window =
      ordered_window(slots.size(), [&](std::size_t i) { return store.ref(slots[i]); }, options);
  std::vector<std::size_t> out;
  out.reserve(window.size());
  for (std::size_t i : window) out.push_back(slots[i]);
  return out;
}

}  // namespace tavlo_datastore::data_store::in_memory
