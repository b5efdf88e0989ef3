#pragma once
// ChromaDataStore: chunks as the records of one Chroma collection, reached through one
// Chroma client that the store makes itself (see options.hpp for the kinds). On it the
// caller registers the fulltext and the vector capability; both work on the store's
// collection unless given another name, and share the store's client.
//
//   auto store = ChromaDataStore::create(ChromaDataStore::Args{
//       .collection_name = "chunks", .client_type = ChromaClientType::HTTP, .host = "localhost", .port = 8000});
//   store->with_fulltext().with_vector(invoker);
//   co_await store->vector()->create(chunks);
//
// Registration gets or creates the capability's collection on the server at once (a
// blocking request on the caller's thread). Filters are never encrypted: a filter on
// an encrypted field compares with the stored ciphertext.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/chroma/fulltext.hpp"
#include "tavlo_datastore/data_store/chroma/options.hpp"
#include "tavlo_datastore/data_store/chroma/vector.hpp"

namespace tavlo_datastore::data_store::chroma {

class ChromaDataStore : public BaseDataStore {
 public:
  using Args = ChromaDataStoreArgs;

  // A new store and its client (for MEMORY and PERSISTENT, a private server that runs
  // until the store and its capabilities are gone). Refuses what the client kind
  // lacks (DatastoreValueError); DatastoreRuntimeError when the private server cannot
  // be started. The collection is not touched yet.
  static std::shared_ptr<ChromaDataStore> create(Args args);
  ChromaDataStore(ConstructionKey key, Args args);

  // The factory's constructor: the named options of ChromaDataStoreArgs.
  static std::shared_ptr<ChromaDataStore> from_kwargs(Kwargs kwargs);

  const std::string& collection_name() const noexcept { return collection_name_; }
  // The client shared by the store and its capabilities.
  const std::shared_ptr<ChromaClient>& client() const noexcept { return client_; }

  // FULLTEXT, then VECTOR.
  std::vector<CapabilityType> supported_capabilities() const override;

  // The number of records in the store's collection (got or created first), or of
  // those matching `filters` (their ids are fetched and counted). Any failure but a
  // cancellation becomes DatastoreRuntimeError with it as the cause.
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

  // The registered capabilities as their Chroma types (same checks as the base).
  std::shared_ptr<ChromaFulltextCapability> fulltext() const;
  std::shared_ptr<ChromaVectorCapability> vector() const;

  // The request arguments of a filter: "where", "where_document" and "ids" as far as
  // the filter has them; none when it constrains nothing; {"ids": []} when it can
  // match no record (a `get` with it finds nothing).
  static std::optional<boost::json::object> translate_query_filter(const core::filters::FilterInput& query_filter);

 protected:
  // Named options "collection_name" (none or empty: the store's) and
  // "num_candidates"; any other is refused with tavlo_core::TypeError.
  std::shared_ptr<core::capabilities::BaseFulltextCapability> initialize_fulltext_capabilities(
      Kwargs kwargs) override;
  std::shared_ptr<core::capabilities::BaseVectorCapability> initialize_vector_capabilities(
      EMInvokerPtr em_invoker, Kwargs kwargs) override;

 private:
  friend struct StoreOperations;

  ChromaCapabilityArgs capability_args(std::string_view registration, Kwargs kwargs);

  std::string collection_name_;
  std::shared_ptr<ChromaClient> client_;
};

}  // namespace tavlo_datastore::data_store::chroma

namespace tavlo_datastore::data_store {
using chroma::ChromaDataStore;
}  // namespace tavlo_datastore::data_store
