/*
 * Implements the eviction contract and the shared logic of the capacity-based strategies. evict
 * and prepare_metadata forward to virtual do_ methods. The capacity base's do_evict accepts only a
 * BaseDataStore and calls evict_from, which counts the cache entries (records with original_key)
 * and fetches the lowest candidates by the subclass's primary metadata key. It then ranks them
 * with _sort_key and deletes the excess. Subclasses supply primary_metadata_key, primary_default
 * and _sort_key, and the comparison helpers follow Python's tuple ordering, including its
 * TypeError on kinds that cannot be compared.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"

#include <algorithm>
#include <compare>
#include <optional>
#include <utility>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/observability/trace.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_strategy {

namespace json = boost::json;
namespace filters = core::filters;
using constants::METADATA_KEYS;

namespace {

// Records read per page when the entries are picked out here.
constexpr std::int64_t ENTRY_SCAN_PAGE = 1000;

[[noreturn]] void raise_order_error(const json::value& a, const json::value& b) {
  throw tavlo_core::TypeError("'<' not supported between instances of '" + std::string(internal::py_type_name(a)) +
                              "' and '" + std::string(internal::py_type_name(b)) + "'");
}

// Python's a < b for one position of two keys; nullopt when the two are equal.
std::optional<bool> position_less(const json::value& a, const json::value& b) {
  // Two nulls are equal, and Python-equal values of different kinds also tie, so the next position
  // decides.
  if (a.is_null() && b.is_null()) return std::nullopt;
  if (internal::py_equal(a, b)) return std::nullopt;
  // No ordering means the two kinds cannot be compared, which raises Python's TypeError text.
  const std::optional<std::partial_ordering> order = internal::py_compare(a, b);
  if (!order) raise_order_error(a, b);
  return *order == std::partial_ordering::less;
}

// Python's a < b between two keys (tuples).
bool key_less(const std::vector<json::value>& a, const std::vector<json::value>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::optional<bool> less = position_less(a[i], b[i])) return *less;
  }
  // When all shared positions are equal, the shorter key sorts first, as with Python tuples.
  return a.size() < b.size();
}

// Refuses keys whose values at one position are not of one comparable kind (a text
// beside a number, a null beside a text), whichever pairs a sort would compare.
void check_comparable(const std::vector<std::vector<json::value>>& keys) {
  // Checking every key against the first at each shared position refuses mixed kinds before
  // sorting begins, so a failure never interrupts a sort halfway.
  if (keys.size() < 2) return;
  const std::vector<json::value>& first = keys.front();
  for (std::size_t k = 1; k < keys.size(); ++k) {
    const std::size_t n = std::min(first.size(), keys[k].size());
    for (std::size_t i = 0; i < n; ++i) {
      const json::value& a = keys[k][i];
      const json::value& b = first[i];
      if (a.is_null() && b.is_null()) continue;
      if (!internal::py_compare(a, b)) raise_order_error(a, b);
    }
  }
}

}  // namespace

// ---- BaseEvictionStrategy ----

Task<boost::json::object> BaseEvictionStrategy::prepare_metadata(Kwargs kwargs) {
  // weak_from_this().lock() gives a strong reference to this strategy, or null when no shared_ptr
  // owns it, and holding receives it together with the task.
  return vector_data_store::detail::holding<json::object>(weak_from_this().lock(), do_prepare_metadata(std::move(kwargs)));
}

Task<void> BaseEvictionStrategy::evict(EvictionStore vector_store) {
  return vector_data_store::detail::holding<void>(weak_from_this().lock(), do_evict(std::move(vector_store)));
}

std::string BaseEvictionStrategy::class_name() const { return observability::trace::bare_class_name(typeid(*this)); }

Task<boost::json::object> BaseEvictionStrategy::do_prepare_metadata(Kwargs) {
  // The co_return makes this function a coroutine with the same signature as its overriders.
  throw DatastoreNotImplementedError();
  co_return json::object{};
}

Task<void> BaseEvictionStrategy::do_evict(EvictionStore) {
  throw DatastoreNotImplementedError();
  co_return;
}

// ---- CapacityBasedEvictionStrategy ----

json::value metadata_or(const Chunk& chunk, std::string_view key, json::value fallback) {
  if (const json::value* v = chunk.metadata.if_contains(key)) return *v;
  return fallback;
}

CapacityBasedEvictionStrategy::CapacityBasedEvictionStrategy(std::int64_t max_entries) : max_entries_(max_entries) {
  // Zero or a negative capacity is refused when the strategy is built, before any eviction.
  if (max_entries <= 0) {
    throw DatastoreValueError("max_entries must be a positive integer. Correct the value and retry.");
  }
}

// The base versions of these three raise, so each capacity subclass overrides all of them.
std::string CapacityBasedEvictionStrategy::primary_metadata_key() const { throw DatastoreNotImplementedError(); }

boost::json::value CapacityBasedEvictionStrategy::primary_default() const { throw DatastoreNotImplementedError(); }

std::vector<boost::json::value> CapacityBasedEvictionStrategy::_sort_key(const Chunk&) const {
  throw DatastoreNotImplementedError();
}

const std::shared_ptr<tavlo_core::Logger>& CapacityBasedEvictionStrategy::logger() const {
  // The logger is made lazily because class_name() reads the dynamic type, which is not yet the
  // subclass while the base constructor runs; call_once ensures that concurrent first calls create
  // a single logger.
  std::call_once(logger_once_, [this] { logger_ = tavlo_core::LoggerManager().get_logger(class_name()); });
  return logger_;
}

boost::json::value CapacityBasedEvictionStrategy::primary_value(const Chunk& chunk) const {
  // An entry without the primary key ranks as the subclass's default value.
  return metadata_or(chunk, primary_metadata_key(), primary_default());
}

bool CapacityBasedEvictionStrategy::_has_fetched_all_ties(const std::vector<Chunk>& candidates,
                                                          std::int64_t num_to_evict, std::int64_t fetch_limit) const {
  const auto count = static_cast<std::int64_t>(candidates.size());
  // When every fetched candidate is to be evicted, ties beyond them cannot change the choice.
  if (candidates.empty() || count <= num_to_evict) return true;
  // Candidates come in ascending primary order, so index num_to_evict-1 is the last one evicted.
  // If its value differs from the last fetched value, the whole tie group lies inside the fetch;
  // evicting 2 with limit 5 gives false for values 1,1,1,1,1 and true for 1,1,1,1.
  const json::value boundary_val = primary_value(candidates[static_cast<std::size_t>(num_to_evict - 1)]);
  const json::value last_val = primary_value(candidates.back());
  const bool same = (boundary_val.is_null() && last_val.is_null()) || internal::py_equal(boundary_val, last_val);
  if (!same) return true;
  return count < fetch_limit;
}

Task<boost::json::object> CapacityBasedEvictionStrategy::do_prepare_metadata(Kwargs) { co_return json::object{}; }

Task<void> CapacityBasedEvictionStrategy::do_evict(EvictionStore vector_store) {
  auto* store = std::get_if<std::shared_ptr<data_store::BaseDataStore>>(&vector_store);
  // A store of another kind in the variant, or a null store, only gets a warning; nothing is
  // evicted and nothing is raised.
  if (store == nullptr || *store == nullptr) {
    logger()->warn("{} eviction is only supported for BaseDataStore instances.", class_name());
    co_return;
  }
  co_await evict_from(*store);
}

namespace {

// Every cache entry of a store whose capability cannot select them by filter: the
// records are read page by page, and those without "original_key" (the application's
// own) are left out.
Task<std::vector<Chunk>> read_entries(std::shared_ptr<core::capabilities::BaseFulltextCapability> fulltext) {
  std::vector<Chunk> entries;
  // Pages are read until a short page shows the end, so a store of exactly 2000 records costs one
  // more, empty read.
  for (std::int64_t offset = 0;; offset += ENTRY_SCAN_PAGE) {
    core::capabilities::RetrieveArgs args{.options = filters::QueryOptions({.limit = ENTRY_SCAN_PAGE, .offset = offset})};
    std::vector<Chunk> page = co_await fulltext->retrieve(std::move(args));
    const auto read = static_cast<std::int64_t>(page.size());
    for (Chunk& c : page) {
      if (c.metadata.contains(METADATA_KEYS::ORIGINAL_KEY)) entries.push_back(std::move(c));
    }
    if (read < ENTRY_SCAN_PAGE) break;
  }
  co_return entries;
}

}  // namespace

Task<void> CapacityBasedEvictionStrategy::evict_from(std::shared_ptr<data_store::BaseDataStore> store) {
  auto fulltext = store->fulltext();
  std::vector<Chunk> candidates;
  std::int64_t num_to_evict = 0;
  if (fulltext->query_features().filter_operators().contains(filters::FilterOperator::EXISTS)) {
    // Cache entries alone, counted and ranked by the store.
    const filters::FilterInput entries = filters::exists("metadata." + std::string(METADATA_KEYS::ORIGINAL_KEY));
    const std::int64_t current_size = co_await store->get_size(entries);
    // At or under capacity nothing happens; 120 entries with max_entries 100 evict 20.
    if (current_size <= max_entries_) co_return;
    num_to_evict = current_size - max_entries_;
    // The fetch takes one buffer beyond the excess so that ties at the boundary can be seen, and
    // it grows by one more buffer each time ties may run past the fetched records.
    std::int64_t fetch_limit = num_to_evict + EVICTION_FETCH_BUFFER;
    const std::string order_by = "metadata." + primary_metadata_key();
    for (;;) {
      filters::QueryOptions options({.order_by = order_by, .order_desc = false, .limit = fetch_limit});
      core::capabilities::RetrieveArgs args{.filters = entries, .options = std::move(options)};
      candidates = co_await fulltext->retrieve(std::move(args));
      if (_has_fetched_all_ties(candidates, num_to_evict, fetch_limit)) break;
      fetch_limit += EVICTION_FETCH_BUFFER;
    }
  } else {
    // The store cannot tell entries from the application's records: every record is
    // read, and only entries are counted and ranked.
    candidates = co_await read_entries(fulltext);
    const auto current_size = static_cast<std::int64_t>(candidates.size());
    if (current_size <= max_entries_) co_return;
    num_to_evict = current_size - max_entries_;
  }
  if (candidates.empty()) co_return;

  std::vector<std::vector<json::value>> keys;
  keys.reserve(candidates.size());
  // The store's order covers only the primary value, so the full key from _sort_key ranks the
  // candidates, and stable_sort over indices keeps the fetched order among equal keys.
  for (const Chunk& c : candidates) keys.push_back(_sort_key(c));
  check_comparable(keys);
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
  // Never more than were fetched, whatever the count asked for.
  const std::size_t evicted = std::min(order.size(), static_cast<std::size_t>(num_to_evict));
  if (auto access = std::dynamic_pointer_cast<core::capabilities::ChunkIdAccess>(fulltext)) {
    // Removed only while each is still the entry of the key read (an id the
    // application took over since stays).
    std::vector<std::pair<std::string, std::string>> expected;
    expected.reserve(evicted);
    for (std::size_t i = 0; i < evicted; ++i) {
      const Chunk& c = candidates[order[i]];
      const json::value* key = c.metadata.if_contains(METADATA_KEYS::ORIGINAL_KEY);
      // Only entries whose original_key is text are paired for the conditional delete; the others
      // are skipped.
      if (key != nullptr && key->is_string()) expected.emplace_back(c.id, key->get_string());
    }
    co_await access->delete_by_ids_if_metadata(std::move(expected), std::string(METADATA_KEYS::ORIGINAL_KEY));
  } else {
    json::array ids;
    ids.reserve(evicted);
    for (std::size_t i = 0; i < evicted; ++i) ids.emplace_back(json::string(candidates[order[i]].id));
    // Without conditional deletion, the chosen ids are removed by an id IN filter.
    core::capabilities::DeleteArgs remove{.filters = filters::in_("id", json::value(std::move(ids)))};
    co_await fulltext->delete_(std::move(remove));
  }
  // The logged count is the number chosen for removal, not a count returned by the store.
  logger()->info("{} eviction: removed {} entries.", class_name(), evicted);
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_strategy
