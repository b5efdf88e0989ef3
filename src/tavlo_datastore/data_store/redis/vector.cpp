/*
 * Keeps chunks with their vectors as hashes under a Redis search index and answers KNN searches,
 * filtered updates, deletes and clears through that index. The methods share `index_`, the index
 * state whose fields feed both the translator and `filterable_fields`, and the embedding dimension
 * cached in `vector_dim_`. The index is ensured lazily: `ensure_index_exists` builds a fixed
 * schema around the probed dimension and hands it to `ensure_search_index`. Each operation then
 * runs its query through `with_index` or `indexed_matching_keys`, passing `ensurer()` as the way
 * to make the index again.
 */
#include "tavlo_datastore/data_store/redis/vector.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/redis/operations_internal.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/utils/converter.hpp"

namespace tavlo_datastore::data_store::redis {

namespace caps = core::capabilities;
namespace json = boost::json;
using core::filters::QueryFeatureSupport;

// When a known index is shared, this installs a maker on it so that another writer can have the
// index created from its chunks. The maker holds only a weak pointer, so the shared index state
// never keeps the capability alive.
std::shared_ptr<RedisVectorCapability> RedisVectorCapability::create(
    std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker, RedisCapabilityArgs args) {
  std::shared_ptr<KnownIndex> known = args.known_index;
  auto capability = make<RedisVectorCapability>(std::move(em_invoker), std::move(args));
  if (known) {
    // Only a missing index is made here: one that exists is the other capability's
    // to find (and to refuse, for the vector capability, when it lacks the field).
    std::weak_ptr<RedisVectorCapability> weak = capability;
    known->set_maker([weak](std::vector<Chunk> chunks) -> Task<void> {
      auto vector = weak.lock();
      // The capability is gone, so there is no one left to make the index.
      if (!vector) co_return;
      // An index that already exists is left alone, and its check falls to whoever ensures it
      // next.
      if (co_await read_index_info(vector->client_, vector->index_name_)) co_return;
      std::optional<FieldDescriptions> inferred;
      // With no chunks there is nothing to infer from, so `inferred` stays empty and the default
      // schema decides.
      if (!chunks.empty()) inferred = infer_filterable_fields_from_chunks(chunks);
      co_await vector->ensure_index_exists(std::move(inferred));
    });
  }
  return capability;
}

// The translator's getter captures the shared `index_` rather than `this`, so each clause reads
// the index's current field list. `true` marks that list as complete, so clauses on unknown fields
// are refused.
RedisVectorCapability::RedisVectorCapability(ConstructionKey key,
                                             std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                             RedisCapabilityArgs args)
    : BaseVectorCapability(std::move(key), std::move(em_invoker), std::move(args.options)),
      index_name_(std::move(args.index_name)),
      client_(std::move(args.client)),
      logger_(tavlo_core::LoggerManager().get_logger("RedisVectorCapability")),
      index_(std::make_shared<IndexState>(std::move(args.known_index))),
      translator_([index = index_] { return index->fields(); }, true) {}

// The dimension is the length of the embedding of "test", probed at most once per capability. A
// cheap check under the state mutex comes first. The async `dimension_mutex_` then serialises
// probes, and the value is checked again after taking it because another caller may have filled it
// while this one waited.
Task<std::int64_t> RedisVectorCapability::get_vector_dimensions() {
  auto keep = self();
  {
    std::lock_guard lock(dimension_state_mutex_);
    if (vector_dim_) co_return *vector_dim_;
  }
  auto guard = co_await dimension_mutex_.lock();
  {
    std::lock_guard lock(dimension_state_mutex_);
    if (vector_dim_) co_return *vector_dim_;
  }
  tavlo_inference::Vector probe = co_await em_invoker()->invoke(std::string("test"));
  const auto dim = static_cast<std::int64_t>(probe.size());
  std::lock_guard lock(dimension_state_mutex_);
  vector_dim_ = dim;
  co_return dim;
}

// This does nothing until the dimension is known. With a dimension of 768, a vector of 512 values
// raises DatastoreValueError naming the chunk id.
void RedisVectorCapability::check_dimension(const std::string& id, std::size_t size) const {
  std::optional<std::int64_t> dim;
  {
    std::lock_guard lock(dimension_state_mutex_);
    dim = vector_dim_;
  }
  if (!dim || static_cast<std::int64_t>(size) == *dim) return;
  throw DatastoreValueError("Vector of chunk " + internal::py_repr(id) + " has " + std::to_string(size) +
                            " values, the vector index '" + index_name_ + "' has dimension " + std::to_string(*dim) +
                            ". All vectors of a store must have the same length. Correct the value and retry.");
}

const QueryFeatureSupport& RedisVectorCapability::query_features() const { return redis_query_features(); }

FieldDescriptions RedisVectorCapability::filterable_fields() const { return index_->fields(); }

namespace {

// The vector field an existing index must have: "vector", FLOAT32, COSINE, `dim`.
bool has_vector_field(const std::vector<IndexField>& fields, std::int64_t dim) {
  for (const IndexField& f : fields) {
    if (f.name != constants::CHUNK_KEYS::VECTOR) continue;
    std::string type = f.type;
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return type == "VECTOR" && f.data_type == "FLOAT32" && f.distance_metric == "COSINE" && f.dim == dim;
  }
  return false;
}

}  // namespace

// The plan is handed over as a function, so the dimension probe and the check of an existing index
// happen inside `ensure_search_index`. `chunks` are passed on for field inference when `inferred`
// is empty.
Task<FieldDescriptions> RedisVectorCapability::ensure_index_exists(std::optional<FieldDescriptions> inferred,
                                                                   std::vector<Chunk> chunks) {
  auto keep = self();
  // An index made by another capability (or program) serves only with the vector field
  // this capability searches: else every KNN query would fail later.
  std::function<Task<IndexPlan>()> plan = [this]() -> Task<IndexPlan> {
    const std::int64_t dim = co_await get_vector_dimensions();
    auto check = [index = index_name_, dim](const std::vector<IndexField>& existing) {
      if (has_vector_field(existing, dim)) return;
      throw DatastoreRuntimeError("Redis index '" + index +
                                  "' has no FLOAT32 COSINE vector field \"vector\" of dimension " +
                                  std::to_string(dim) +
                                  ". Ensure the vector index before other capabilities create it, or use another index "
                                  "name, then retry.");
    };
    // The fixed schema makes "id" a case-sensitive TAG split on commas, "content" a TEXT field and
    // "vector" a FLAT vector. The "6" counts the attribute tokens that follow it: TYPE, FLOAT32,
    // DIM, the dimension, DISTANCE_METRIC and COSINE.
    co_return IndexPlan{.fixed = {"id", "TAG", "SEPARATOR", ",", "CASESENSITIVE", "content", "TEXT", "vector",
                                  "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", std::to_string(dim),
                                  "DISTANCE_METRIC", "COSINE"},
                        .kind = "vector index",
                        .default_schema = "content, metadata, and vector",
                        .check_existing = std::move(check)};
  };
  co_return co_await ensure_search_index(index_, client_, index_name_, logger_, std::move(plan),
                                         std::move(inferred), std::move(chunks));
}

// The returned function holds a strong reference, so it can ensure the index even after the
// caller's own reference is dropped.
std::function<Task<FieldDescriptions>()> RedisVectorCapability::ensurer() {
  return [keep = self()] { return keep->ensure_index_exists(); };
}

// Only `this` is captured. The walk is meant to run inside methods that already hold `keep`, and
// it is rebuilt on each call, so it reads the index's fields as they stand at that moment.
std::function<QueryWalk()> RedisVectorCapability::walker(caps::NormalizedFilters filters) const {
  return [this, filters = std::move(filters)] {
    return walk_logged(translator_, filters, "Failed to build filter expression",
                       "Unexpected error while building filter expression");
  };
}

// A "filterable_fields" keyword that is absent or null leaves the fields to be inferred. Every
// failure is captured first: a cancellation is rethrown unchanged, and any other error is logged
// and wrapped in DatastoreRuntimeError, keeping the original as its cause.
Task<void> RedisVectorCapability::ensure_index(caps::Kwargs kwargs) {
  auto keep = self();
  std::exception_ptr failure;
  try {
    std::optional<FieldDescriptions> fields;
    if (const json::value* given = kwargs.if_contains("filterable_fields"); given != nullptr && !given->is_null()) {
      fields = field_descriptions_from_json(*given);
    }
    co_await ensure_index_exists(std::move(fields));
    logger_->info("Index '{}' is available.", index_name_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (tavlo_core::is_cancellation(failure)) std::rethrow_exception(failure);
  logger_->error("Failed to ensure index '{}': {}", index_name_, error_text(failure));
  throw DatastoreRuntimeError(tavlo_core::ErrorInit{
      .message = "Failed to ensure Redis vector index '" + index_name_ +
                 "'. Check the datastore connection and configuration, then retry.",
      .cause = failure});
}

// The chunk/vector pairs are split into two parallel vectors that share the same order, and this
// order is what lets `check_dimension` match `chunks[i]` with `vectors[i]`.
Task<void> RedisVectorCapability::do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors, caps::Kwargs) {
  auto keep = self();
  std::vector<Chunk> chunks;
  std::vector<std::optional<tavlo_inference::Vector>> vectors;
  chunks.reserve(chunk_vectors.size());
  for (auto& [chunk, vector] : chunk_vectors) {
    chunks.push_back(std::move(chunk));
    vectors.emplace_back(std::move(vector));
  }
  validate_chunk_content(chunks);
  validate_utf8_chunks(chunks);
  // If the index was not yet ensured, ensuring it here with these chunks lets their metadata
  // decide the indexed fields.
  std::optional<FieldDescriptions> known = index_->ensured();  // else the chunks decide the fields
  FieldDescriptions fields = known ? std::move(*known) : FieldDescriptions{};
  if (!known) fields = co_await ensure_index_exists(std::nullopt, chunks);
  validate_metadata_fields(chunks, fields);
  // Every vector is checked before any write, so one vector of the wrong length rejects the whole
  // batch.
  for (std::size_t i = 0; i < chunks.size(); ++i) check_dimension(chunks[i].id, vectors[i]->size());
  const std::size_t count = chunks.size();
  // Keys are formed from the index name and the "::" separator.
  KeyForm form{.index_name = index_name_, .separator = "::"};
  co_await write_indexed_chunks(index_, ensurer(), client_, std::move(form), std::move(chunks), std::move(vectors),
                                std::move(fields), logger_);
  logger_->info("Added {} chunks with pre-computed vectors to vector store.", count);
}

// For example, with limit 5 and offset 3, k is 8: the server returns the 8 nearest hits, the first
// 3 after ranking are dropped, and at most 5 chunks remain.
Task<std::vector<Chunk>> RedisVectorCapability::do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                      caps::Filters filters, caps::Options options,
                                                                      caps::Kwargs) {
  auto keep = self();
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  // No limit, or 0, is the default 10; the offset skips the first hits of k = limit +
  // offset neighbours.
  const std::int64_t limit =
      options && options->limit() && *options->limit() != 0 ? *options->limit() : constants::DEFAULT_TOP_K;
  const std::int64_t offset = options && options->offset() ? *options->offset() : 0;
  SearchResult result;
  // `run` fills `result` by reference. If the walk matches nothing, it returns early and `result`
  // stays empty, so the method returns no chunks without querying.
  std::function<Task<void>(FieldDescriptions)> run = [&](FieldDescriptions) -> Task<void> {
    QueryWalk walk = walk_logged(translator_, normalized, "Failed to build filter expression",
                                 "Unexpected error while building filter expression");
    if (walk.matches_nothing()) co_return;
    check_dimension("query", vector.size());
    const std::int64_t k = limit + offset;
    // Wrapping the filter in parentheses keeps an OR tree from binding to the KNN clause, and "*"
    // is used when there is no constraint at all.
    const std::string filter = walk.constrains() ? "(" + *walk.translation() + ")" : std::string("*");
    // The hits are sorted by ascending distance and limited to the first k. The vector is packed
    // into the "vector" parameter that `$vector` refers to.
    SearchQuery query{.text = filter + "=>[KNN " + std::to_string(k) + " @vector $vector AS vector_distance]",
                      .return_fields = {"id", "content", "metadata", "vector_distance"},
                      .sort_by = std::pair<std::string, bool>("vector_distance", false),
                      .limit = std::pair<std::int64_t, std::int64_t>(0, k),
                      .params = {{"vector", pack_vector(vector)}}};
    result = co_await search(client_, index_name_, std::move(query));
  };
  co_await with_index(index_, ensurer(), std::move(run), logger_, index_name_);
  // A zero vector has no direction: the server reports no number for its distance; it
  // counts as orthogonal (distance 1), and the hits are ranked by the distances read.
  std::vector<std::pair<double, Chunk>> ranked;
  ranked.reserve(result.docs.size());
  for (SearchDocument& hit : result.docs) {
    std::optional<Chunk> chunk = read_document_chunk(hit, index_name_, query_logger());
    if (!chunk) continue;
    double distance = 1.0;
    if (const std::string* d = hit.field("vector_distance")) {
      double parsed = 0.0;
      const auto [end, ec] = std::from_chars(d->data(), d->data() + d->size(), parsed);
      // A distance is accepted only when the whole text parses as a finite number. Otherwise it
      // stays at the orthogonal 1.0.
      if (ec == std::errc() && end == d->data() + d->size() && std::isfinite(parsed)) distance = parsed;
    }
    ranked.emplace_back(distance, std::move(*chunk));
  }
  // A stable sort keeps the server's order for hits at equal distance, so the offset skips the
  // same hits each time.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Chunk> chunks;
  // An offset at least as large as the number of hits leaves the result empty.
  for (std::size_t i = static_cast<std::size_t>(offset); i < ranked.size(); ++i) {
    // Distances are turned into similarity scores here, so only the returned chunks get a score.
    ranked[i].second.score = utils::cosine_distance_to_similarity_score(ranked[i].first);
    chunks.push_back(std::move(ranked[i].second));
  }
  co_return chunks;
}

Task<void> RedisVectorCapability::do_update(json::object update_values, caps::Filters filters,
                                            caps::BatchSize batch_size, caps::Kwargs) {
  auto keep = self();
  // The index is ensured before the unfiltered check, so even an update that is skipped still
  // creates a missing index.
  co_await ensure_index_exists();
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  if (skip_unfiltered_update(normalized, *logger_, UNFILTERED_UPDATE_SKIPPED)) co_return;
  auto encrypt = [this](json::object values) { return encrypt_update_values(std::move(values)); };
  // Encryption runs before the UTF-8 check, so the check applies to the values that will actually
  // be stored.
  update_values = encrypt_direct_entries(std::move(update_values), encrypt);
  validate_utf8_update(update_values);
  const caps::BatchSize size = resolve_batch_size(batch_size);
  // By default the stored vectors are kept. A "vector" entry that is absent or null changes
  // nothing.
  UpdateVectors vectors{.keep_stored = true};
  if (const json::value* v = update_values.if_contains(constants::CHUNK_KEYS::VECTOR); v != nullptr && !v->is_null()) {
    const json::array* list = v->if_array();
    // The list is accepted only if it is non-empty and made entirely of numbers. [0.1, 2] passes,
    // while [] and ["a"] are refused.
    if (list == nullptr || list->empty() || !std::all_of(list->begin(), list->end(), [](const json::value& x) {
          return x.is_number();
        })) {
      throw DatastoreValueError("The update vector must be a list of numbers. Correct the value and retry.");
    }
    tavlo_inference::Vector replacement;
    for (const json::value& x : *list) replacement.push_back(x.to_number<double>());
    check_dimension("update", replacement.size());
    vectors.replacement = std::move(replacement);
  }
  // At most DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS matching keys are fetched, and the updates then
  // run in batches of the resolved size.
  std::vector<std::string> keys =
      co_await indexed_matching_keys(index_, ensurer(), logger_, client_, index_name_, walker(normalized),
                                     std::nullopt, constants::DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS);
  FieldDescriptions fields = filterable_fields();
  if (keys.empty()) {
    logger_->info("No records found matching the filters.");
    co_return;
  }
  utils::AsyncBatchFn<std::string> per_batch =
      update_batches(client_, index_name_, std::move(update_values), std::move(fields), logger_, std::move(vectors));
  co_await run_batched<std::string>(std::move(keys), size, std::move(per_batch));
  logger_->info("Updated chunks in vector store.");
}

Task<json::value> RedisVectorCapability::do_delete(caps::Filters filters, caps::Options options,
                                                   caps::Kwargs kwargs) {
  auto keep = self();
  // A call without filters returns null and never touches the index.
  if (!filters) {
    logger_->info("No filters provided, delete is a no-op.");
    co_return json::value(nullptr);
  }
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  if (skip_empty_delete(normalized, options, *logger_, "No filters provided, delete is a no-op.")) {
    co_return json::value(nullptr);
  }
  co_await ensure_index_exists();
  // Unless the keyword gives a batch size, deletes run in batches of the DELETE default.
  const caps::BatchSize size = resolve_batch_size(batch_size_option(kwargs), constants::DefaultBatchSize::DELETE);
  // Sorted by every sort key of the options; every key known before the first delete.
  std::vector<std::string> keys =
      co_await indexed_matching_keys(index_, ensurer(), logger_, client_, index_name_, walker(normalized), options,
                                     constants::DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS);
  // `total` counts only the keys actually removed, so zero is logged as "no match".
  const std::int64_t total = co_await delete_in_slices(client_, std::move(keys), size);
  if (total == 0) {
    logger_->info("No chunks matched for deletion.");
  } else {
    logger_->info("Deleted chunks from vector store.");
  }
  co_return json::value(nullptr);
}

Task<void> RedisVectorCapability::do_clear(caps::Kwargs) {
  auto keep = self();
  // An unconstrained walk selects every document in the index, so the clear removes only keys the
  // index covers.
  std::function<QueryWalk()> everything = [] { return QueryWalk::everything(); };
  std::vector<std::string> keys =
      co_await indexed_matching_keys(index_, ensurer(), logger_, client_, index_name_, std::move(everything),
                                     std::nullopt, constants::DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS);
  std::int64_t total = 0;
  // The keys are deleted slice by slice with the DELETE batch size, and each slice's count is
  // added to the logged total.
  for (std::vector<std::string>& slice : slices(keys, static_cast<std::size_t>(constants::DefaultBatchSize::DELETE))) {
    total += co_await delete_keys_batched(client_, std::move(slice));
  }
  logger_->info("Cleared {} records from vector store.", total);
}

}  // namespace tavlo_datastore::data_store::redis
