/*
 * Wires a ChromaDataStore to one ChromaClient made at construction and gives that client, with a
 * collection name and options, to each capability it registers. Size queries go through
 * StoreOperations, and filters become Chroma where-objects through ChromaQueryTranslator.
 */
#include "tavlo_datastore/data_store/chroma/data_store.hpp"

#include <utility>

#include "tavlo_datastore/data_store/chroma/client_internal.hpp"
#include "tavlo_datastore/data_store/chroma/operations_internal.hpp"

namespace tavlo_datastore::data_store::chroma {

namespace json = boost::json;
using core::filters::FilterInput;

std::shared_ptr<ChromaDataStore> ChromaDataStore::create(Args args) { return make<ChromaDataStore>(std::move(args)); }

// The client is made in the initializer, so argument checks and, for MEMORY and PERSISTENT, the
// server start happen here, and any failure makes construction throw.
ChromaDataStore::ChromaDataStore(ConstructionKey key, Args args)
    : BaseDataStore(std::move(key)), collection_name_(args.collection_name), client_(ChromaClient::create(args)) {}

std::shared_ptr<ChromaDataStore> ChromaDataStore::from_kwargs(Kwargs kwargs) {
  return create(ChromaDataStoreArgs::from_kwargs(std::move(kwargs)));
}

std::vector<CapabilityType> ChromaDataStore::supported_capabilities() const {
  // Only these two kinds can be registered on this store.
  return {CapabilityType::FULLTEXT, CapabilityType::VECTOR};
}

Task<std::int64_t> ChromaDataStore::get_size(std::optional<FilterInput> filters) {
  // The base's shared_from_this is cast down so StoreOperations gets an owning pointer to this
  // store.
  return StoreOperations::get_size(std::static_pointer_cast<ChromaDataStore>(shared_from_this()), std::move(filters));
}

std::shared_ptr<ChromaFulltextCapability> ChromaDataStore::fulltext() const {
  // The downcast relies on the fulltext capability having been made by
  // initialize_fulltext_capabilities below.
  return std::static_pointer_cast<ChromaFulltextCapability>(BaseDataStore::fulltext());
}

std::shared_ptr<ChromaVectorCapability> ChromaDataStore::vector() const {
  return std::static_pointer_cast<ChromaVectorCapability>(BaseDataStore::vector());
}

std::optional<json::object> ChromaDataStore::translate_query_filter(const FilterInput& query_filter) {
  core::filters::FilterWalk<ChromaQueryComponents> walk = ChromaQueryTranslator().translate(query_filter);
  // A filter that can match nothing becomes a filter on an empty id list. One that constrains
  // nothing gives nullopt, meaning no filter at all.
  if (walk.matches_nothing()) return json::object{{"ids", json::array{}}};
  if (walk.constrains_nothing()) return std::nullopt;
  return walk.translation()->to_dict();
}

ChromaCapabilityArgs ChromaDataStore::capability_args(std::string_view registration, Kwargs kwargs) {
  ChromaRegistrationOptions options = ChromaRegistrationOptions::from_kwargs(registration, std::move(kwargs));
  // A missing or empty collection_name falls back to the store's. For example, "" with store
  // collection "docs" gives "docs".
  std::string name = options.collection_name && !options.collection_name->empty() ? *options.collection_name
                                                                                  : collection_name_;
  // Every capability gets the same client_, so all of them talk to one server and one REST client.
  return ChromaCapabilityArgs{.collection_name = std::move(name),
                              .client = client_,
                              .num_candidates = options.num_candidates,
                              .encryption = initialize_encryption_capability()};
}

std::shared_ptr<core::capabilities::BaseFulltextCapability> ChromaDataStore::initialize_fulltext_capabilities(
    Kwargs kwargs) {
  // The registration name is passed along with the options it parses.
  return ChromaFulltextCapability::create(capability_args("with_fulltext", std::move(kwargs)));
}

std::shared_ptr<core::capabilities::BaseVectorCapability> ChromaDataStore::initialize_vector_capabilities(
    EMInvokerPtr em_invoker, Kwargs kwargs) {
  return ChromaVectorCapability::create(std::move(em_invoker), capability_args("with_vector", std::move(kwargs)));
}

}  // namespace tavlo_datastore::data_store::chroma
