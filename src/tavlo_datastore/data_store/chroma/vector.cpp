/*
 * Connects the Chroma vector capability to the shared VectorOperations code. The constructor takes
 * the client, collection name and options from the arguments, fetches the collection handle from
 * the client by name and gives it the embedding invoker. Each create, retrieve, update, delete and
 * clear call passes a shared pointer to this capability, with its arguments, to the matching
 * VectorOperations function, which does the work. query_features reports a fixed set of filter
 * operators and query options.
 */
#include "tavlo_datastore/data_store/chroma/vector.hpp"

#include <utility>

#include "tavlo_datastore/data_store/chroma/client_internal.hpp"
#include "tavlo_datastore/data_store/chroma/operations_internal.hpp"

namespace tavlo_datastore::data_store::chroma {

namespace json = boost::json;
using core::filters::FilterOperator;
using core::filters::QueryOptionFeature;
using tavlo_core::Chunk;
using tavlo_core::Task;

namespace {

// A namespace-level constant, so query_features can return a reference that stays valid after the
// call returns. It lists the comparison and membership operators and the limit, offset and
// include_fields options.
constexpr caps::QueryFeatureSupport VECTOR_FEATURES{caps::QueryFeatureSupport::Fields{
    .filter_operators = {FilterOperator::EQ, FilterOperator::NE, FilterOperator::GT, FilterOperator::LT,
                         FilterOperator::GTE, FilterOperator::LTE, FilterOperator::IN, FilterOperator::NIN},
    .query_options = {QueryOptionFeature::LIMIT, QueryOptionFeature::OFFSET, QueryOptionFeature::INCLUDE_FIELDS}}};

}  // namespace

std::shared_ptr<ChromaVectorCapability> ChromaVectorCapability::create(
    std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker, ChromaCapabilityArgs args) {
  // make supplies the ConstructionKey the public constructor requires. The object therefore always
  // starts out owned by a shared_ptr, which self() depends on.
  return make<ChromaVectorCapability>(std::move(em_invoker), std::move(args));
}

// collection_ is initialised from client_ and collection_name_. This works only because both are
// declared before it in the class, so reordering the fields would read them unset. args is moved
// from piece by piece: encryption and default_batch_size are read before its name and client are
// moved out.
ChromaVectorCapability::ChromaVectorCapability(ConstructionKey key,
                                               std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                               ChromaCapabilityArgs args)
    : caps::BaseVectorCapability(
          std::move(key), std::move(em_invoker),
          caps::CapabilityOptions{.encryption = args.encryption, .default_batch_size = args.default_batch_size}),
      logger_(tavlo_core::LoggerManager().get_logger("ChromaVectorCapability")),
      collection_name_(std::move(args.collection_name)),
      client_(std::move(args.client)),
      collection_(client_->collection(collection_name_)),
      num_candidates_(args.num_candidates) {
  // The invoker is read back through em_invoker() because the constructor parameter has already
  // been moved into the base class.
  collection_->remember_embedder(this->em_invoker());
}

const caps::QueryFeatureSupport& ChromaVectorCapability::query_features() const { return VECTOR_FEATURES; }

// The keyword arguments are not passed on.
Task<void> ChromaVectorCapability::ensure_index(caps::Kwargs) { return VectorOperations::ensure_index(self()); }

Task<void> ChromaVectorCapability::do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors,
                                                         caps::Kwargs kwargs) {
  // Each operation receives ownership of this capability rather than a raw this pointer.
  return VectorOperations::create_from_vector(self(), std::move(chunk_vectors), std::move(kwargs));
}

Task<std::vector<Chunk>> ChromaVectorCapability::do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                       caps::Filters filters, caps::Options options,
                                                                       caps::Kwargs kwargs) {
  return VectorOperations::retrieve_by_vector(self(), std::move(vector), std::move(filters), std::move(options),
                                              std::move(kwargs));
}

Task<void> ChromaVectorCapability::do_update(json::object update_values, caps::Filters filters,
                                             caps::BatchSize batch_size, caps::Kwargs kwargs) {
  return VectorOperations::update(self(), std::move(update_values), std::move(filters), batch_size, std::move(kwargs));
}

Task<json::value> ChromaVectorCapability::do_delete(caps::Filters filters, caps::Options options, caps::Kwargs kwargs) {
  return VectorOperations::delete_(self(), std::move(filters), std::move(options), std::move(kwargs));
}

Task<void> ChromaVectorCapability::do_clear(caps::Kwargs kwargs) {
  return VectorOperations::clear(self(), std::move(kwargs));
}

// shared_from_this works only while a shared_ptr owns this object, which create ensures. The
// static cast holds because the object was created as a ChromaVectorCapability.
std::shared_ptr<ChromaVectorCapability> ChromaVectorCapability::self() {
  return std::static_pointer_cast<ChromaVectorCapability>(shared_from_this());
}

}  // namespace tavlo_datastore::data_store::chroma
