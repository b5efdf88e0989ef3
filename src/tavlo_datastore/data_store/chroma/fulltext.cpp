/*
 * Implements the Chroma fulltext capability. It holds a fixed table of supported filter operators
 * and query options, an in-memory sort and page of chunks, and methods that hand each operation to
 * FulltextOperations with a shared pointer to the capability, so the object stays alive while the
 * returned task runs. Sorting first builds a three-part key (null bucket, type bucket, value) for
 * every chunk and sort spec, computed once. It then stably sorts a permutation of indices by
 * comparing those keys spec by spec. The capability takes its collection handle from the shared
 * client while it is being constructed.
 */
#include "tavlo_datastore/data_store/chroma/fulltext.hpp"

#include <algorithm>
#include <compare>
#include <numeric>
#include <string_view>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/chroma/client_internal.hpp"
#include "tavlo_datastore/data_store/chroma/operations_internal.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::chroma {

namespace json = boost::json;
using core::filters::FilterOperator;
using core::filters::OrderSpec;
using core::filters::QueryOptionFeature;
using tavlo_core::Chunk;
using tavlo_core::Task;

namespace {

// Returned by reference from query_features. A namespace-scope constant keeps that reference valid
// for the whole run of the program.
constexpr caps::QueryFeatureSupport FULLTEXT_FEATURES{caps::QueryFeatureSupport::Fields{
    .filter_operators = {FilterOperator::EQ, FilterOperator::NE, FilterOperator::GT, FilterOperator::LT,
                         FilterOperator::GTE, FilterOperator::LTE, FilterOperator::IN, FilterOperator::NIN,
                         FilterOperator::ARRAY_CONTAINS},
    .query_options = {QueryOptionFeature::LIMIT, QueryOptionFeature::OFFSET, QueryOptionFeature::ORDER_BY,
                      QueryOptionFeature::ORDER, QueryOptionFeature::ORDER_DESC}}};

// ---- in-memory ordering ----
//
// Each chunk gets, per sort key, a key of three parts: a null bucket (-1 or 1 for a
// missing value, by the spec's `nulls` and direction; 0 for a present one), a type
// bucket (booleans 1, numbers 2, texts 3, everything else 4; 0 when missing) and the
// value itself.

enum class TypePriority { BOOLEAN = 1, NUMBER = 2, STRING = 3, OTHER = 4 };
// Present values take null bucket 0. LOWER therefore places a missing value before every present
// one in an ascending sort, and HIGHER places it after.
enum class NullBucket { LOWER = -1, HIGHER = 1 };

// A missing value has a nonzero null bucket and a present one has 0, so the two never reach the
// type or value comparison against each other. type_bucket 0 is only ever compared with another
// missing value.
struct SortKey {
  int null_bucket = 0;
  int type_bucket = 0;
  json::value value{};  // null when missing
};

// The value at a dotted path of a map (empty segments are keys too), or null.
json::value nested_value(const json::object& object, std::string_view path) {
  // Walks one segment at a time. For "a.b" over {"a":{"b":3}} the result is 3. Over {"a":5} the
  // result is null, because 5 is not a map. "a." looks up the key "" inside a.
  const json::object* current = &object;
  while (true) {
    const std::size_t dot = path.find('.');
    const json::value* found = current->if_contains(path.substr(0, dot));
    if (found == nullptr) return nullptr;
    if (dot == std::string_view::npos) return *found;
    current = found->if_object();
    if (current == nullptr) return nullptr;
    path.remove_prefix(dot + 1);
  }
}

// Maps a sort field to a chunk value: id, content and score directly, metadata.<path> through
// nested_value, and any other field as missing. A chunk without a score sorts as 0 among the
// numbers, not as a missing value.
json::value sort_field_value(const Chunk& chunk, const std::string& field) {
  if (field == constants::CHUNK_KEYS::ID) return json::value(chunk.id);
  if (field == constants::CHUNK_KEYS::CONTENT) return json::value(chunk.content);
  if (field == constants::CHUNK_KEYS::SCORE) return chunk.score ? json::value(*chunk.score) : json::value(0);
  constexpr std::string_view prefix = "metadata.";
  if (field.starts_with(prefix)) {
    const std::string_view path = std::string_view(field).substr(prefix.size());
    // The field "metadata." on its own, or a chunk with no metadata, gives a missing value.
    if (path.empty() || chunk.metadata.empty()) return nullptr;
    return nested_value(chunk.metadata, path);
  }
  return nullptr;
}

// The direction is folded in here because the comparator reverses whole comparisons for "desc".
// Ascending with nulls "first" gives -1, before present values; descending with "first" gives 1,
// which the reversed comparison also puts first. With no nulls setting the bucket is 1: missing
// values come last when ascending and first when descending.
int null_bucket(const OrderSpec& spec) {
  const bool asc = spec.direction() != "desc";
  if (spec.nulls() == "first") return static_cast<int>(asc ? NullBucket::LOWER : NullBucket::HIGHER);
  if (spec.nulls() == "last") return static_cast<int>(asc ? NullBucket::HIGHER : NullBucket::LOWER);
  return static_cast<int>(NullBucket::HIGHER);
}

// Integers and doubles alike land in NUMBER, so 2 and 2.5 compare by value rather than by JSON
// kind.
int type_bucket(const json::value& v) {
  if (v.is_bool()) return static_cast<int>(TypePriority::BOOLEAN);
  if (v.is_number()) return static_cast<int>(TypePriority::NUMBER);
  if (v.is_string()) return static_cast<int>(TypePriority::STRING);
  return static_cast<int>(TypePriority::OTHER);
}

SortKey sort_key(const Chunk& chunk, const OrderSpec& spec) {
  json::value value = sort_field_value(chunk, spec.field());
  // A missing value sets only the null bucket; its type bucket stays 0 and its value stays null.
  if (value.is_null()) return SortKey{.null_bucket = null_bucket(spec)};
  const int bucket = type_bucket(value);
  return SortKey{.null_bucket = 0, .type_bucket = bucket, .value = std::move(value)};
}

// Python's comparison of two sort keys: the first unequal part decides; values of one
// bucket compare naturally, and two values without an order between them (two
// different maps, a map and a list) raise TypeError.
std::weak_ordering compare_keys(const SortKey& a, const SortKey& b) {
  // Null buckets decide first, so a missing value never reaches the value comparison against a
  // present one.
  if (a.null_bucket != b.null_bucket) return a.null_bucket <=> b.null_bucket;
  if (a.type_bucket != b.type_bucket) return a.type_bucket <=> b.type_bucket;
  // Equal buckets with a null value on one side mean both values are missing, so they tie. Equal
  // present values also tie without calling py_compare.
  if (a.value.is_null() || internal::py_equal(a.value, b.value)) return std::weak_ordering::equivalent;
  const std::optional<std::partial_ordering> order = internal::py_compare(a.value, b.value);
  // There is no order between the two values, so the error names both Python type names, as
  // Python's own '<' would.
  if (!order) {
    throw tavlo_core::TypeError("'<' not supported between instances of '" +
                                std::string(internal::py_type_name(a.value)) + "' and '" +
                                std::string(internal::py_type_name(b.value)) + "'");
  }
  if (*order == std::partial_ordering::less) return std::weak_ordering::less;
  if (*order == std::partial_ordering::greater) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // NaN: neither before nor after
}

}  // namespace

std::vector<Chunk> ChromaFulltextCapability::apply_options(std::vector<Chunk> chunks, const caps::QueryOptions& options) {
  if (options.order() && !options.order()->empty()) {
    const std::vector<OrderSpec>& specs = *options.order();
    // One key per chunk and spec, computed once.
    std::vector<std::vector<SortKey>> keys(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      keys[i].reserve(specs.size());
      for (const OrderSpec& spec : specs) keys[i].push_back(sort_key(chunks[i], spec));
    }
    // Sorting a permutation of indices leaves the keys in place, and leaves chunks untouched if
    // compare_keys throws TypeError partway through the sort.
    std::vector<std::size_t> order(chunks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The sort is stable, so chunks whose keys tie on every spec keep their input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      for (std::size_t s = 0; s < specs.size(); ++s) {
        const std::weak_ordering c = compare_keys(keys[x][s], keys[y][s]);
        if (c == 0) continue;
        // A "desc" spec reverses the comparison for that spec alone. Later specs are reached only
        // on a tie, and each uses its own direction.
        return specs[s].direction() == "desc" ? c > 0 : c < 0;
      }
      return false;
    });
    std::vector<Chunk> sorted;
    sorted.reserve(chunks.size());
    // Each chunk is moved exactly once, since order is a permutation of all indices.
    for (std::size_t i : order) sorted.push_back(std::move(chunks[i]));
    chunks = std::move(sorted);
  }
  // Paging happens only when a limit is given, and a negative offset or limit counts as 0.
  // Example: 5 chunks with offset 3 and limit 10 give end = min(5, 13) = 5, so chunks 3 and 4 are
  // returned. Offset 5 returns nothing, and so does limit 0.
  if (options.limit()) {
    const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(options.offset().value_or(0), 0));
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(*options.limit(), 0));
    if (offset >= chunks.size()) return {};
    const std::size_t end = std::min(chunks.size(), offset + limit);
    return std::vector<Chunk>(std::make_move_iterator(chunks.begin() + static_cast<std::ptrdiff_t>(offset)),
                              std::make_move_iterator(chunks.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return chunks;
}

std::shared_ptr<ChromaFulltextCapability> ChromaFulltextCapability::create(ChromaCapabilityArgs args) {
  return make<ChromaFulltextCapability>(std::move(args));
}

// collection_ is initialized from client_. This depends on client_ being declared before
// collection_ in the class, because members are initialized in declaration order.
ChromaFulltextCapability::ChromaFulltextCapability(ConstructionKey key, ChromaCapabilityArgs args)
    : caps::BaseFulltextCapability(
          std::move(key),
          caps::CapabilityOptions{.encryption = args.encryption, .default_batch_size = args.default_batch_size}),
      collection_name_(std::move(args.collection_name)),
      client_(std::move(args.client)),
      collection_(client_->collection(collection_name_)),
      num_candidates_(args.num_candidates),
      logger_(tavlo_core::LoggerManager().get_logger("ChromaFulltextCapability")) {}

const caps::QueryFeatureSupport& ChromaFulltextCapability::query_features() const { return FULLTEXT_FEATURES; }

// Counts by the collection id held since construction, through a blocking REST call. Filters play
// no part.
std::int64_t ChromaFulltextCapability::get_size() const { return client_->rest().count_blocking(collection_->id()); }

// Each do_ method passes the shared pointer from self() to the operation, so the capability
// outlives the coroutine even if the caller drops its own reference.
Task<void> ChromaFulltextCapability::do_create(std::vector<Chunk> chunks, caps::Kwargs kwargs) {
  return FulltextOperations::create(self(), std::move(chunks), std::move(kwargs));
}

Task<std::vector<Chunk>> ChromaFulltextCapability::do_retrieve(caps::Filters filters, caps::Options options,
                                                               caps::Kwargs kwargs) {
  return FulltextOperations::retrieve(self(), std::move(filters), std::move(options), std::move(kwargs));
}

Task<std::vector<Chunk>> ChromaFulltextCapability::do_retrieve_fuzzy(std::string query, std::int64_t max_distance,
                                                                     caps::Filters filters, caps::Options options,
                                                                     caps::Kwargs kwargs) {
  return FulltextOperations::retrieve_fuzzy(self(), std::move(query), max_distance, std::move(filters),
                                            std::move(options), std::move(kwargs));
}

Task<void> ChromaFulltextCapability::do_update(json::object update_values, caps::Filters filters,
                                               caps::BatchSize batch_size, caps::Kwargs kwargs) {
  return FulltextOperations::update(self(), std::move(update_values), std::move(filters), batch_size,
                                    std::move(kwargs));
}

Task<json::value> ChromaFulltextCapability::do_delete(caps::Filters filters, caps::Options options,
                                                      caps::Kwargs kwargs) {
  return FulltextOperations::delete_(self(), std::move(filters), std::move(options), std::move(kwargs));
}

Task<void> ChromaFulltextCapability::do_clear(caps::Kwargs kwargs) {
  return FulltextOperations::clear(self(), std::move(kwargs));
}

Task<std::optional<Chunk>> ChromaFulltextCapability::get_by_id(std::string id) {
  return FulltextOperations::get_by_id(self(), std::move(id));
}

Task<bool> ChromaFulltextCapability::set_metadata_fields(std::string id, json::object metadata,
                                                         std::vector<std::string> changed) {
  return FulltextOperations::set_metadata_fields(self(), std::move(id), std::move(metadata), std::move(changed));
}

Task<void> ChromaFulltextCapability::delete_by_ids(std::vector<std::string> ids) {
  return FulltextOperations::delete_by_ids(self(), std::move(ids));
}

Task<std::int64_t> ChromaFulltextCapability::delete_by_ids_if_metadata(
    std::vector<std::pair<std::string, std::string>> expected, std::string metadata_key) {
  // keep holds the capability alive across whichever co_await below runs. The local-comparison
  // branch also runs on this object.
  auto keep = self();
  // The server would compare with the stored ciphertext: an encrypted value is read,
  // decrypted and compared here.
  const std::shared_ptr<caps::EncryptionCapability> encryption = this->encryption();
  // The key is looked up in the encryption configuration with the "metadata." prefix, the form
  // that configuration uses for metadata entries.
  if (encryption && encryption->encryption_config().contains("metadata." + metadata_key)) {
    co_return co_await ChunkIdAccess::delete_by_ids_if_metadata(std::move(expected), std::move(metadata_key));
  }
  co_return co_await FulltextOperations::delete_by_ids_if_metadata(keep, std::move(expected), std::move(metadata_key));
}

std::optional<std::string> ChromaFulltextCapability::id_refusal(const std::string& id) const {
  // This text is the reason given back for the refusal. Every non-empty id passes.
  if (id.empty()) return std::string("Chroma refuses an empty id");
  return std::nullopt;
}

// shared_from_this requires that the capability is already owned by a shared_ptr, which create
// provides through make. The static downcast is sound because this object is a
// ChromaFulltextCapability.
std::shared_ptr<ChromaFulltextCapability> ChromaFulltextCapability::self() {
  return std::static_pointer_cast<ChromaFulltextCapability>(shared_from_this());
}

}  // namespace tavlo_datastore::data_store::chroma
