#pragma once
// InMemoryDataStore: a process-local store for development, tests and prototypes. It
// keeps every chunk in one insertion-ordered map (optionally with an equality index
// over chosen field paths) and offers the fulltext and vector capabilities over it.
// Nothing is persisted: the chunks live as long as the store.
//
//   auto store = InMemoryDataStore::create(InMemoryDataStore::Args{
//       .indexed = true, .indexed_fields = std::vector<std::string>{"metadata.category"}});
//   store->with_fulltext().with_vector(invoker);
//   co_await store->fulltext()->create(chunks);
//
// The map and the index are shared, never copied, with every capability the store
// builds; the map's mutex guards both (see chunk_map.hpp).

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"
#include "tavlo_datastore/data_store/in_memory/fulltext.hpp"
#include "tavlo_datastore/data_store/in_memory/index.hpp"
#include "tavlo_datastore/data_store/in_memory/options.hpp"
#include "tavlo_datastore/data_store/in_memory/vector.hpp"

namespace tavlo_datastore::data_store::in_memory {

class InMemoryDataStore : public BaseDataStore {
 public:
  using Args = InMemoryDataStoreArgs;

  // A new empty store; stores are made only this way (see BaseDataStore).
  static std::shared_ptr<InMemoryDataStore> create(Args args = {});
  InMemoryDataStore(ConstructionKey key, Args args);

  bool indexed() const noexcept { return indexed_; }
  // The chunk map shared with the capabilities. Lock its mutex() to reach it.
  const std::shared_ptr<ChunkMap>& store() const noexcept { return store_; }
  // The equality index, or null when the store is not indexed.
  const std::shared_ptr<InMemoryIndex>& index() const noexcept { return index_; }

  // Recomputes the index from the map (after direct changes to the map); does
  // nothing without an index.
  void rebuild_indexes();

  // FULLTEXT, then VECTOR.
  std::vector<CapabilityType> supported_capabilities() const override;

  // The number of chunks matching the filters (all without filters), counted in a
  // worker thread. Any failure becomes DatastoreRuntimeError with it as the cause;
  // the message names what is wrong with the filter.
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

  // The registered capabilities as their in-memory types (same checks as the base).
  std::shared_ptr<InMemoryFulltextCapability> fulltext() const;
  std::shared_ptr<InMemoryVectorCapability> vector() const;

  // Filters are evaluated in memory: none and a tree without members give none, any
  // other filter comes back unchanged.
  static std::optional<core::filters::FilterInput> translate_query_filter(
      std::optional<core::filters::FilterInput> query_filter);

 protected:
  // The named options are InMemoryRegistrationOptions ("default_batch_size"); any
  // other is refused with tavlo_core::TypeError naming with_fulltext or with_vector.
  std::shared_ptr<core::capabilities::BaseFulltextCapability> initialize_fulltext_capabilities(
      Kwargs kwargs) override;
  std::shared_ptr<core::capabilities::BaseVectorCapability> initialize_vector_capabilities(
      EMInvokerPtr em_invoker, Kwargs kwargs) override;

 private:
  std::int64_t count(const std::optional<core::filters::FilterInput>& filters) const;
  // handle_get_size_error, with the filter's own problem added to the message.
  [[noreturn]] void handle_count_error(std::exception_ptr error) const;
  InMemoryCapabilityArgs capability_args(const InMemoryRegistrationOptions& options);

  bool indexed_;
  std::shared_ptr<InMemoryIndex> index_;  // kept in step by store_
  std::shared_ptr<ChunkMap> store_;
};

}  // namespace tavlo_datastore::data_store::in_memory

namespace tavlo_datastore::data_store {
// Published by the data store package (tavlo_datastore/data_store.hpp).
using in_memory::InMemoryDataStore;
}  // namespace tavlo_datastore::data_store
