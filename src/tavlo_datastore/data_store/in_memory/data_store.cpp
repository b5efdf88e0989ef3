/*
 * Implements the in-memory store. The constructor builds the equality index, when the store is
 * indexed, and hands it to the chunk map, so every write through the map keeps the index in step.
 * The map and the index are then shared with each capability through capability_args. Counting
 * holds the map's mutex shared, then reads size() or runs the normalised filter through
 * select_slots. get_size runs that count on a worker through asyncify and sends any failure to
 * handle_count_error, which never returns.
 */
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/data_store/in_memory/candidates.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::data_store::in_memory {

using core::filters::FilterInput;
using core::filters::QueryFilter;

std::shared_ptr<InMemoryDataStore> InMemoryDataStore::create(Args args) {
  return make<InMemoryDataStore>(std::move(args));
}

// Members are initialised in declaration order, so index_ is built before store_, and the map
// receives the same index pointer the store keeps.
InMemoryDataStore::InMemoryDataStore(ConstructionKey key, Args args)
    : BaseDataStore(std::move(key)),
      indexed_(args.indexed),
      index_(args.indexed ? std::make_shared<InMemoryIndex>(std::move(args.indexed_fields)) : nullptr),
      store_(std::make_shared<ChunkMap>(index_)) {}

void InMemoryDataStore::rebuild_indexes() {
  if (!index_) return;
  // The lock is exclusive because the rebuild rewrites the index that readers consult under the
  // shared lock.
  std::unique_lock lock(store_->mutex());
  index_->rebuild(*store_);
}

std::vector<CapabilityType> InMemoryDataStore::supported_capabilities() const {
  return {CapabilityType::FULLTEXT, CapabilityType::VECTOR};
}

std::int64_t InMemoryDataStore::count(const std::optional<FilterInput>& filters) const {
  std::shared_lock lock(store_->mutex());
  // With no filters the count is the map's live chunk count, with no scan of the slots.
  if (!filters) return static_cast<std::int64_t>(store_->size());
  return static_cast<std::int64_t>(
      select_slots(*store_, caps::DataStoreCapability::normalize_filters(filters), index_.get()).size());
}

Task<std::int64_t> InMemoryDataStore::get_size(std::optional<FilterInput> filters) {
  auto self = std::static_pointer_cast<InMemoryDataStore>(shared_from_this());
  // A named callable: g++ 12 destroys the captures of a temporary lambda inside a
  // co_await expression twice.
  auto count = [self, filters = std::move(filters)]() -> std::int64_t {
    // The catch ends in handle_count_error, which is [[noreturn]], so the lambda never falls off
    // its end without a value.
    try {
      return self->count(filters);
    } catch (...) {
      self->handle_count_error(std::current_exception());
    }
  };
  const std::int64_t size = co_await tavlo_core::asyncify(std::move(count));
  co_return size;
}

void InMemoryDataStore::handle_count_error(std::exception_ptr error) const {
  // A count over the map fails only on its filter (a refused tree, a clause that
  // cannot be evaluated): the base's error keeps its message, followed by what is
  // wrong with the filter, and the filter's error stays its cause.
  std::optional<std::string> filter_problem;
  // Rethrowing is how the exception's type is inspected: a ValueError or TypeError supplies the
  // filter problem, and any other exception leaves filter_problem empty.
  try {
    std::rethrow_exception(error);
  } catch (const tavlo_core::ValueError& e) {
    filter_problem = e.what();
  } catch (const tavlo_core::TypeError& e) {
    filter_problem = e.what();
  } catch (...) {
  }
  try {
    handle_get_size_error(error);
  } catch (const DatastoreRuntimeError& failure) {
    // Only a DatastoreRuntimeError is reworded. When no filter problem was found, it is rethrown
    // as the base produced it; any other exception passes through untouched.
    if (!filter_problem) throw;
    throw DatastoreRuntimeError(tavlo_core::ErrorInit{
        .message = std::string(failure.what()) + " The filter cannot be applied: " + *filter_problem, .cause = error});
  }
}

std::shared_ptr<InMemoryFulltextCapability> InMemoryDataStore::fulltext() const {
  return std::static_pointer_cast<InMemoryFulltextCapability>(BaseDataStore::fulltext());
}

std::shared_ptr<InMemoryVectorCapability> InMemoryDataStore::vector() const {
  return std::static_pointer_cast<InMemoryVectorCapability>(BaseDataStore::vector());
}

std::optional<FilterInput> InMemoryDataStore::translate_query_filter(std::optional<FilterInput> query_filter) {
  if (!query_filter) return std::nullopt;
  // A tree with no member filters is treated the same as having no filter at all.
  if (const auto* tree = std::get_if<QueryFilter>(&*query_filter); tree != nullptr && tree->filters().empty()) {
    return std::nullopt;
  }
  return query_filter;
}

InMemoryCapabilityArgs InMemoryDataStore::capability_args(const InMemoryRegistrationOptions& options) {
  // Each call shares the same store_ and index_ pointers, so every capability reads and writes the
  // one map and index.
  return InMemoryCapabilityArgs{.store = store_,
                                .encryption = initialize_encryption_capability(),
                                .default_batch_size = options.default_batch_size,
                                .index = index_};
}

std::shared_ptr<core::capabilities::BaseFulltextCapability> InMemoryDataStore::initialize_fulltext_capabilities(
    Kwargs kwargs) {
  // The option name passed here is the one named when an unknown keyword is refused.
  auto options = InMemoryRegistrationOptions::from_kwargs("with_fulltext", std::move(kwargs));
  return InMemoryFulltextCapability::create(capability_args(options));
}

std::shared_ptr<core::capabilities::BaseVectorCapability> InMemoryDataStore::initialize_vector_capabilities(
    EMInvokerPtr em_invoker, Kwargs kwargs) {
  auto options = InMemoryRegistrationOptions::from_kwargs("with_vector", std::move(kwargs));
  return InMemoryVectorCapability::create(std::move(em_invoker), capability_args(options));
}

}  // namespace tavlo_datastore::data_store::in_memory
