/*
 * Implements the fulltext hooks of the in-memory store over a shared ChunkMap and an optional
 * equality index. Create, retrieve, delete and clear pass normalized filters to the shared detail
 * helpers. Fuzzy retrieval scans the slots the filters select and ranks their contents by edit
 * distance under the shared lock. Update collects the matching ids first, then rebuilds and writes
 * those chunks in a worker thread under the exclusive lock.
 */
#include "tavlo_datastore/data_store/in_memory/fulltext.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/in_memory/candidates.hpp"
#include "tavlo_datastore/data_store/in_memory/operations_internal.hpp"
#include "tavlo_datastore/data_store/in_memory/ordering.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace json = boost::json;
using core::filters::EnumSet;
using core::filters::FilterOperator;
using core::filters::QueryOptionFeature;
using tavlo_core::Chunk;
using tavlo_core::Task;

namespace {

// Returned by query_features: every filter operator plus the paging and ordering options; fuzzy
// retrieval honours only the paging ones.
constexpr caps::QueryFeatureSupport FULLTEXT_FEATURES{caps::QueryFeatureSupport::Fields{
    .filter_operators = EnumSet<FilterOperator>::all(),
    .query_options = {QueryOptionFeature::LIMIT, QueryOptionFeature::OFFSET, QueryOptionFeature::ORDER_BY,
                      QueryOptionFeature::ORDER, QueryOptionFeature::ORDER_DESC}}};

}  // namespace

std::shared_ptr<InMemoryFulltextCapability> InMemoryFulltextCapability::create(InMemoryCapabilityArgs args) {
  return make<InMemoryFulltextCapability>(std::move(args));
}

// Without a given map the capability works on a new ChunkMap of its own; without an index, index_
// stays null and the helpers receive nullptr.
InMemoryFulltextCapability::InMemoryFulltextCapability(ConstructionKey key, InMemoryCapabilityArgs args)
    : caps::BaseFulltextCapability(
          std::move(key),
          caps::CapabilityOptions{.encryption = args.encryption, .default_batch_size = args.default_batch_size}),
      store_(args.store ? std::move(args.store) : std::make_shared<ChunkMap>()),
      index_(std::move(args.index)),
      logger_(tavlo_core::LoggerManager().get_logger("InMemoryFulltextCapability")) {}

const caps::QueryFeatureSupport& InMemoryFulltextCapability::query_features() const { return FULLTEXT_FEATURES; }

Task<void> InMemoryFulltextCapability::do_create(std::vector<Chunk> chunks, caps::Kwargs) {
  detail::put_chunks(*store_, index_.get(), std::move(chunks));
  co_return;
}

Task<std::vector<Chunk>> InMemoryFulltextCapability::do_retrieve(caps::Filters filters, caps::Options options,
                                                                 caps::Kwargs) {
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  co_return detail::find_chunks(*store_, normalized, options, index_.get());
}

Task<std::vector<Chunk>> InMemoryFulltextCapability::do_retrieve_fuzzy(std::string query, std::int64_t max_distance,
                                                                       caps::Filters filters, caps::Options options,
                                                                       caps::Kwargs) {
  // Paging is checked and filters are normalized before the distance test, so invalid options or
  // filters are reported even when max_distance is negative.
  if (options) check_paging(*options);
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  if (max_distance < 0) co_return std::vector<Chunk>{};
  // The query is not lowercased, so a change of case counts as an edit.
  const utils::LevenshteinPattern pattern(internal::utf8_to_u32(query));
  const auto max = static_cast<std::size_t>(max_distance);

  // Distances are taken on the stored contents under the shared lock; only the
  // chunks kept are copied.
  std::shared_lock lock(store_->mutex());
  std::vector<std::pair<std::size_t, std::size_t>> kept;  // (distance, slot)
  for (std::size_t slot : select_slots(*store_, normalized, index_.get())) {
    if (std::optional<std::size_t> d = pattern.distance_within(internal::utf8_to_u32(store_->record(slot).content), max)) {
      kept.emplace_back(*d, slot);
    }
  }
  // Sorts by distance alone and keeps the original order on ties, so chunks at equal distance stay
  // in the order select_slots gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::size_t begin = 0;
  std::size_t end = kept.size();
  // Paging applies only with a nonzero limit, and an offset without a limit is ignored. With 10
  // kept, offset 8 and limit 5, begin is 8 and end is min(13, 10) = 10, so two chunks return; an
  // offset past the end returns none.
  if (options && options->limit() && *options->limit() != 0) {
    begin = std::min<std::size_t>(static_cast<std::size_t>(options->offset().value_or(0)), kept.size());
    end = std::min<std::size_t>(begin + static_cast<std::size_t>(*options->limit()), kept.size());
  }
  std::vector<Chunk> out;
  out.reserve(end - begin);
  // Copies are made while the shared lock is still held, so the slots read above still refer to
  // the same records.
  for (std::size_t i = begin; i < end; ++i) out.push_back(store_->chunk(kept[i].second));
  co_return out;
}

Task<void> InMemoryFulltextCapability::do_update(json::object update_values, caps::Filters filters,
                                                 caps::BatchSize batch_size, caps::Kwargs) {
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  // When skip_unfiltered_update returns true, nothing is read or written.
  if (skip_unfiltered_update(normalized, *logger_)) co_return;
  // Ids are collected now, and the worker re-reads each one, so a chunk changed in between is
  // rebuilt from its current state.
  std::vector<std::string> ids = detail::matching_ids(*store_, normalized, index_.get());
  // The resolved batch size is only validated here; the rebuild below writes every id in one pass.
  utils::validate_batch_size(resolve_batch_size(batch_size));

  // The worker holds a shared pointer to the capability, so its store, index and logger stay alive
  // until the work finishes.
  auto self = std::static_pointer_cast<InMemoryFulltextCapability>(shared_from_this());
  // A named callable: g++ 12 destroys the captures of a temporary lambda inside a
  // co_await expression twice.
  auto rebuild = [self, ids = std::move(ids), values = std::move(update_values)]() {
    try {
      ChunkMap& store = *self->store_;
      std::unique_lock lock(store.mutex());
      // Every replacement is built before anything is written: a failure leaves the
      // stored chunks as they were.
      std::vector<Chunk> pending;
      pending.reserve(ids.size());
      for (const std::string& id : ids) {
        std::optional<Chunk> current = store.find(id);
        if (!current) continue;  // deleted meanwhile
        pending.push_back(caps::create_updated_chunk(*current, values));
      }
      for (Chunk& chunk : pending) detail::write_chunk(store, self->index_.get(), std::move(chunk));
    } catch (const std::exception& e) {
      self->logger_->error("Failed to update batch in fulltext store: {}", e.what());
      // Rethrows after logging, so the awaiting caller receives the failure.
      throw;
    }
  };
  co_await tavlo_core::asyncify(std::move(rebuild));
}

Task<json::value> InMemoryFulltextCapability::do_delete(caps::Filters filters, caps::Options options, caps::Kwargs) {
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  // Both paths return a null JSON value.
  if (skip_empty_delete(normalized, options, *logger_)) co_return json::value(nullptr);
  detail::delete_chunks(*store_, index_.get(), normalized, options, *logger_, "fulltext store");
  co_return json::value(nullptr);
}

Task<void> InMemoryFulltextCapability::do_clear(caps::Kwargs) {
  detail::clear_chunks(*store_, index_.get());
  logger_->info("Cleared all records from fulltext store.");
  co_return;
}

}  // namespace tavlo_datastore::data_store::in_memory
