/*
 * Implements the in-memory vector capability over a ChunkMap and an index held by shared pointer.
 * Stores and changes go through the detail helpers (put_chunks, write_chunk, delete_chunks,
 * clear_chunks). Retrieval by vector runs similarity_search under a shared lock on the map's
 * mutex, then logs, once the lock is released, the ids it had to leave out. Updates match their
 * ids once, split them with run_batched, and rewrite each batch under an exclusive lock in a
 * worker, re-reading every chunk as it stands at that moment. Every hook first logs that the map
 * already exists.
 */
#include "tavlo_datastore/data_store/in_memory/vector.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/json/array.hpp>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/in_memory/operations_internal.hpp"
#include "tavlo_datastore/data_store/in_memory/similarity.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace json = boost::json;
using constants::CHUNK_KEYS;
using core::filters::EnumSet;
using core::filters::FilterOperator;
using core::filters::QueryOptionFeature;
using tavlo_core::Chunk;
using tavlo_core::Task;

namespace {

// Returned by query_features: all filter operators, but only limit and offset among the options,
// since similarity_search refuses an order option.
constexpr caps::QueryFeatureSupport VECTOR_FEATURES{
    caps::QueryFeatureSupport::Fields{.filter_operators = EnumSet<FilterOperator>::all(),
                                      .query_options = {QueryOptionFeature::LIMIT, QueryOptionFeature::OFFSET}}};

constexpr std::string_view EMPTY_CONTENT_MESSAGE = "Chunk content cannot be empty. Check the input and retry.";

// The update's vector: the value under "vector" unless absent or none.
std::optional<json::value> update_vector_of(const json::object& values) {
  const json::value* v = values.if_contains(CHUNK_KEYS::VECTOR);
  // A null counts as no vector, so an update carrying "vector": null keeps the stored vector
  // instead of clearing it.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace

std::shared_ptr<InMemoryVectorCapability> InMemoryVectorCapability::create(
    std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker, InMemoryCapabilityArgs args) {
  // The invoker is checked before anything is built, so a null one never reaches the base
  // constructor.
  if (!em_invoker) throw DatastoreValueError(std::string(caps::EM_INVOKER_REQUIRED_MESSAGE));
  return make<InMemoryVectorCapability>(std::move(em_invoker), std::move(args));
}

// When args carry no map, a new empty ChunkMap is made, so store_ is non-null for every hook that
// dereferences it.
InMemoryVectorCapability::InMemoryVectorCapability(ConstructionKey key,
                                                   std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                                   InMemoryCapabilityArgs args)
    : caps::BaseVectorCapability(std::move(key), std::move(em_invoker),
                                 caps::CapabilityOptions{.encryption = args.encryption,
                                                         .default_batch_size = args.default_batch_size}),
      store_(args.store ? std::move(args.store) : std::make_shared<ChunkMap>()),
      index_(std::move(args.index)),
      logger_(tavlo_core::LoggerManager().get_logger("InMemoryVectorCapability")) {}

const caps::QueryFeatureSupport& InMemoryVectorCapability::query_features() const { return VECTOR_FEATURES; }

bool InMemoryVectorCapability::store_empty() const {
  // A shared lock suffices because the map is only read.
  std::shared_lock lock(store_->mutex());
  return store_->empty();
}

std::optional<std::vector<Chunk>> InMemoryVectorCapability::search(tavlo_inference::Vector vector,
                                                                   const caps::NormalizedFilters& filters,
                                                                   const caps::Options& options) const {
  std::vector<std::string> left_out;
  std::optional<std::vector<Chunk>> found;
  {
    // The block scope releases the lock before the warning is built, so formatting the ids never
    // holds the map.
    std::shared_lock lock(store_->mutex());
    // Returning nullopt rather than an empty list lets do_retrieve_by_vector skip its "Retrieved"
    // log for an empty map.
    if (store_->empty()) return std::nullopt;
    found = similarity_search(vector, *store_, filters, options, index_.get(), &left_out);
  }
  if (!left_out.empty()) {
    // Named up to a few, so that a store full of such chunks does not flood the log.
    constexpr std::size_t NAMED = 10;
    // Example: 13 left-out ids give the first ten, comma-separated, followed by " and 3 more".
    std::string ids;
    for (std::size_t i = 0; i < left_out.size() && i < NAMED; ++i) {
      if (i > 0) ids += ", ";
      ids += internal::py_repr(left_out[i]);
    }
    if (left_out.size() > NAMED) ids += " and " + std::to_string(left_out.size() - NAMED) + " more";
    // vector.size() is the query's length, the length a stored vector must have to be scored.
    logger_->warn("Left {} chunk(s) out of the vector retrieval: their stored vector is not a list of {} numbers: {}",
                  left_out.size(), vector.size(), ids);
  }
  return found;
}

void InMemoryVectorCapability::log_index_present() const {
  logger_->info("In-memory vector store already exists. Skipping initialization.");
}

Task<void> InMemoryVectorCapability::ensure_index(caps::Kwargs) {
  log_index_present();
  co_return;
}

Task<void> InMemoryVectorCapability::do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors,
                                                           caps::Kwargs) {
  log_index_present();
  // All contents are checked before anything is written, so one blank content refuses the whole
  // batch.
  bool had_vector = false;
  for (const auto& [chunk, vector] : chunk_vectors) {
    if (internal::py_strip(chunk.content).empty()) throw DatastoreValueError(std::string(EMPTY_CONTENT_MESSAGE));
    had_vector = had_vector || chunk.metadata.contains(CHUNK_KEYS::VECTOR);
  }
  // Every vector of the store has one length, or no query could score them all; the
  // store's own length is checked where the chunks are written.
  for (const auto& [chunk, vector] : chunk_vectors) {
    // front() is only reached inside the loop, so an empty list never calls it.
    const auto& [first, first_vector] = chunk_vectors.front();
    if (vector.size() != first_vector.size()) {
      throw DatastoreValueError("Vector of chunk " + internal::py_repr(chunk.id) + " has " +
                                std::to_string(vector.size()) + " values, the vector of chunk " +
                                internal::py_repr(first.id) + " has " + std::to_string(first_vector.size()) +
                                ". All vectors of a store must have the same length. Correct the value and retry.");
    }
  }
  // A single warning covers the batch, however many chunks already held a vector.
  if (had_vector) logger_->warn("Chunk already has a vector in its metadata. Overwriting it with the new vector.");

  // Counted before chunk_vectors is moved into put_chunks.
  const std::size_t added = chunk_vectors.size();
  // Each chunk is written with its vector as the metadata "vector"; the map keeps the
  // numbers without building the list.
  detail::put_chunks(*store_, index_.get(), std::move(chunk_vectors));
  logger_->info("Added {} vectors to vector store.", added);
  co_return;
}

Task<std::vector<Chunk>> InMemoryVectorCapability::do_retrieve(std::string query, caps::Filters filters,
                                                               caps::Options options, caps::Kwargs kwargs) {
  log_index_present();
  // An empty map returns here, before the base retrieval runs.
  if (store_empty()) co_return std::vector<Chunk>{};
  auto search = caps::BaseVectorCapability::do_retrieve(std::move(query), std::move(filters), std::move(options),
                                                       std::move(kwargs));
  co_return co_await std::move(search);
}

Task<std::vector<Chunk>> InMemoryVectorCapability::do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                         caps::Filters filters, caps::Options options,
                                                                         caps::Kwargs) {
  log_index_present();
  std::optional<std::vector<Chunk>> found = search(std::move(vector), normalize_filters(filters), options);
  if (!found) co_return std::vector<Chunk>{};
  logger_->info("Retrieved {} chunks by vector similarity from vector store.", found->size());
  co_return std::move(*found);
}

Task<void> InMemoryVectorCapability::do_update(json::object update_values, caps::Filters filters,
                                               caps::BatchSize batch_size, caps::Kwargs) {
  log_index_present();
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  if (skip_unfiltered_update(normalized, *logger_)) co_return;
  if (const json::value* content = update_values.if_contains(CHUNK_KEYS::CONTENT)) {
    // py_str turns any JSON value into text first, so a non-string content is judged by that text;
    // the check comes before any id is matched.
    if (internal::py_strip(internal::py_str(*content)).empty()) {
      throw DatastoreValueError(std::string(EMPTY_CONTENT_MESSAGE));
    }
  }
  // Ids are matched once, up front; matched counts every one of them, including ids later skipped
  // because they were deleted.
  std::vector<std::string> ids = detail::matching_ids(*store_, normalized, index_.get());
  const std::size_t matched = ids.size();
  const caps::BatchSize resolved = resolve_batch_size(batch_size);

  // The workers hold self, so the capability, its map and its logger outlive this coroutine while
  // batches run.
  auto self = std::static_pointer_cast<InMemoryVectorCapability>(shared_from_this());
  // The values and the extracted vector are shared read-only by all batches instead of being
  // copied into each one.
  auto values = std::make_shared<const json::object>(std::move(update_values));
  auto update_vector = std::make_shared<const std::optional<json::value>>(update_vector_of(*values));
  utils::AsyncBatchFn<std::string> per_batch = [self, values, update_vector](std::vector<std::string> batch) {
    return tavlo_core::asyncify([self, values, update_vector, batch = std::move(batch)]() {
      try {
        ChunkMap& store = *self->store_;
        // The exclusive lock spans the whole batch, so readers never see a batch half-applied.
        std::unique_lock lock(store.mutex());
        for (const std::string& id : batch) {
          std::optional<Chunk> current = store.find(id);
          if (!current) continue;  // deleted meanwhile
          Chunk updated = caps::create_updated_chunk(*current, *values);
          // A stored none is no vector: the merged metadata keeps what it holds.
          const json::value* old_vector = current->metadata.if_contains(CHUNK_KEYS::VECTOR);
          // The vector is reinstated after the merge, so it never depends on how
          // create_updated_chunk treats "vector": {"vector": [1, 2]} replaces the list,
          // {"content": "x"} keeps the old one.
          if (*update_vector) {
            updated.metadata.insert_or_assign(CHUNK_KEYS::VECTOR, **update_vector);
          } else if (old_vector != nullptr && !old_vector->is_null()) {
            updated.metadata.insert_or_assign(CHUNK_KEYS::VECTOR, *old_vector);
          }
          detail::write_chunk(store, self->index_.get(), std::move(updated));
        }
      } catch (const std::exception& e) {
        // The error is logged here and rethrown so the failure still reaches the await on
        // run_batched.
        self->logger_->error("Failed to update batch in vector store: {}", e.what());
        throw;
      }
    });
  };
  auto batches = run_batched<std::string>(std::move(ids), resolved, std::move(per_batch));
  co_await std::move(batches);
  // The count is that of the ids matched, not of the chunks actually rewritten.
  logger_->info("Updated {} chunks in vector store.", matched);
}

Task<json::value> InMemoryVectorCapability::do_delete(caps::Filters filters, caps::Options options, caps::Kwargs) {
  log_index_present();
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  // When skip_empty_delete decides so, nothing is deleted and the same null result is returned.
  if (skip_empty_delete(normalized, options, *logger_)) co_return json::value(nullptr);
  // The "vector store" label names this store in the helper's log.
  detail::delete_chunks(*store_, index_.get(), normalized, options, *logger_, "vector store");
  co_return json::value(nullptr);
}

Task<void> InMemoryVectorCapability::do_clear(caps::Kwargs) {
  log_index_present();
  detail::clear_chunks(*store_, index_.get());
  logger_->info("Cleared all vectors from vector store.");
  co_return;
}

}  // namespace tavlo_datastore::data_store::in_memory
