/*
 * Builds the Milvus store over one client and gives that client, the store's URI, its length
 * limits and an encryption object to each capability it registers. Each registration parses its
 * Kwargs into options, picks the capability's collection (its own name, else the store's) and
 * creates the capability. Vector registration without a dimension blocks until the existing
 * collection has been described. get_size and infer_dimension_from_collection hold a shared
 * pointer to the store across their awaits, so the store outlives a pending call.
 */
#include "tavlo_datastore/data_store/milvus/data_store.hpp"

#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/data_store/milvus/query.hpp"
#include "tavlo_datastore/data_store/milvus/query_translator.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace json = boost::json;
namespace asio = boost::asio;
using core::filters::FilterInput;

namespace {

// Runs `task` to completion on the library's I/O context and waits for it here: the
// calling thread may itself be running an io_context (an application's), which
// syncify refuses. Only the library's own I/O thread cannot wait for itself.
template <class T>
T run_to_completion(Task<T> task) {
  // The thread check applies only when the library's executor is an io_context's; for any other
  // executor `target` gives null and the task is spawned without the check.
  asio::any_io_executor io = tavlo_core::io_executor();
  const auto* executor = io.target<asio::io_context::executor_type>();
  // Waiting on the future from the very thread that must run the task would never return, hence
  // the refusal.
  if (executor != nullptr && executor->running_in_this_thread()) {
    throw tavlo_core::RuntimeError(
        "The vector dimension cannot be read from the library's own I/O thread: pass `dimension`.");
  }
  // use_future makes get() return the task's value, or rethrow what the task threw, on the calling
  // thread.
  std::future<T> result = asio::co_spawn(io, std::move(task), asio::use_future);
  return result.get();
}

}  // namespace

std::shared_ptr<MilvusDataStore> MilvusDataStore::create(Args args) {
  // Only the URI, token and time-out reach the client; a malformed URI raises here, before any
  // store exists.
  MilvusClientOptions options{.uri = args.uri, .token = args.token, .timeout = args.timeout};
  std::shared_ptr<MilvusClient> client = make_milvus_client(std::move(options));
  return make<MilvusDataStore>(std::move(args), std::move(client));
}

std::shared_ptr<MilvusDataStore> MilvusDataStore::create(Args args, std::shared_ptr<MilvusClient> client) {
  return make<MilvusDataStore>(std::move(args), std::move(client));
}

MilvusDataStore::MilvusDataStore(ConstructionKey key, Args args, std::shared_ptr<MilvusClient> client)
    : BaseDataStore(std::move(key)), args_(std::move(args)), client_(std::move(client)) {
  logger_ = tavlo_core::LoggerManager().get_logger("MilvusDataStore");
}

std::vector<CapabilityType> MilvusDataStore::supported_capabilities() const {
  return {CapabilityType::FULLTEXT, CapabilityType::HYBRID, CapabilityType::VECTOR};
}

Task<std::int64_t> MilvusDataStore::get_size(std::optional<FilterInput> filters) {
  // Held across the await so the store stays alive while the count is pending.
  auto self = std::static_pointer_cast<MilvusDataStore>(shared_from_this());
  std::exception_ptr failure;
  std::int64_t size = 0;
  try {
    core::capabilities::NormalizedFilters normalized = core::capabilities::DataStoreCapability::normalize_filters(filters);
    size = co_await count_rows(client_, args_.collection_name, std::move(normalized));
  } catch (...) {
    // A cancellation passes through unchanged; any other failure is kept and handed to the store's
    // get_size error handling below, outside the handler.
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) handle_get_size_error(failure, "collection '" + args_.collection_name + "'");
  co_return size;
}

std::shared_ptr<MilvusFulltextCapability> MilvusDataStore::fulltext() const {
  // The cast holds because initialize_fulltext_capabilities below creates a
  // MilvusFulltextCapability; the vector and hybrid accessors rely on the same for their kinds.
  return std::static_pointer_cast<MilvusFulltextCapability>(BaseDataStore::fulltext());
}

std::shared_ptr<MilvusVectorCapability> MilvusDataStore::vector() const {
  return std::static_pointer_cast<MilvusVectorCapability>(BaseDataStore::vector());
}

std::shared_ptr<MilvusHybridCapability> MilvusDataStore::hybrid() const {
  return std::static_pointer_cast<MilvusHybridCapability>(BaseDataStore::hybrid());
}

std::optional<std::string> MilvusDataStore::translate_query_filter(std::optional<FilterInput> query_filter) {
  return MilvusQueryTranslator().translate(query_filter);
}

Task<std::int64_t> MilvusDataStore::infer_dimension_from_collection(std::string collection_name,
                                                                    std::string vector_field) {
  auto self = shared_from_this();
  // A collection that does not exist has no dimension to read, so the caller must give one.
  const bool exists = co_await client_->has_collection(collection_name);
  if (!exists) {
    throw DatastoreValueError("Vector dimension is required when creating a new collection. Provide the missing value "
                              "and retry.");
  }
  json::object description = co_await client_->describe_collection(collection_name);
  // Scans the described fields for the one named `vector_field`, passing over entries that are not
  // objects or have no string name. The first match whose params hold an integer dim gives the
  // result: {"name": "dense_vector", "params": {"dim": 384}} gives 384. A match without one lets
  // the scan go on.
  if (const json::value* fields = description.if_contains("fields"); fields != nullptr && fields->is_array()) {
    for (const json::value& field : fields->get_array()) {
      const json::object* f = field.if_object();
      if (f == nullptr) continue;
      const json::value* name = f->if_contains("name");
      if (name == nullptr || !name->is_string() || name->get_string() != vector_field) continue;
      const json::value* params = f->if_contains("params");
      const json::value* dim = params != nullptr && params->is_object() ? params->get_object().if_contains("dim") : nullptr;
      if (dim != nullptr && dim->is_int64()) co_return dim->get_int64();
    }
  }
  // Reached when no field matched, or when no match held an integer dim.
  throw DatastoreValueError("Vector dimension not found for field '" + vector_field + "'. Please specify dimension.");
}

std::string MilvusDataStore::resolve_collection(const std::optional<std::string>& name) const {
  // An empty name counts as absent: {"collection_name": ""} uses the store's collection.
  return name && !name->empty() ? *name : args_.collection_name;
}

std::shared_ptr<core::capabilities::BaseFulltextCapability> MilvusDataStore::initialize_fulltext_capabilities(
    Kwargs kwargs) {
  MilvusFulltextOptions options = MilvusFulltextOptions::from_kwargs(std::move(kwargs));
  // Every capability shares client_, but each receives its own object from
  // initialize_encryption_capability.
  MilvusFulltextArgs args{.collection_name = resolve_collection(options.collection_name),
                          .client = client_,
                          .uri = args_.uri,
                          .query_field = std::move(options.query_field),
                          .id_max_length = args_.id_max_length,
                          .content_max_length = args_.content_max_length,
                          .encryption = initialize_encryption_capability(),
                          .default_batch_size = options.default_batch_size};
  return MilvusFulltextCapability::create(std::move(args));
}

std::shared_ptr<core::capabilities::BaseVectorCapability> MilvusDataStore::initialize_vector_capabilities(
    EMInvokerPtr em_invoker, Kwargs kwargs) {
  MilvusVectorOptions options = MilvusVectorOptions::from_kwargs(std::move(kwargs));
  const std::string collection = resolve_collection(options.collection_name);
  std::int64_t dimension = 0;
  // A given dimension is used as it is. Without one, the collection is described and this thread
  // waits for the answer; run_to_completion raises on the library's own I/O thread.
  if (options.dimension) {
    dimension = *options.dimension;
  } else {
    dimension = run_to_completion(infer_dimension_from_collection(collection, options.vector_field));
  }
  MilvusVectorArgs args{.collection_name = collection,
                        .client = client_,
                        .uri = args_.uri,
                        .dimension = dimension,
                        .distance_metric = std::move(options.distance_metric),
                        .vector_field = std::move(options.vector_field),
                        .id_max_length = args_.id_max_length,
                        .content_max_length = args_.content_max_length,
                        .encryption = initialize_encryption_capability(),
                        .default_batch_size = options.default_batch_size,
                        .query_field = std::move(options.query_field),
                        .index_type = std::move(options.index_type),
                        .index_params = std::move(options.index_params)};
  return MilvusVectorCapability::create(std::move(em_invoker), std::move(args));
}

std::shared_ptr<core::capabilities::BaseHybridCapability> MilvusDataStore::initialize_hybrid_capabilities(
    std::vector<core::capabilities::SearchConfig> config, Kwargs kwargs) {
  MilvusHybridOptions options = MilvusHybridOptions::from_kwargs(std::move(kwargs));
  // The hybrid search configuration passes through unchanged; distance metric and index settings
  // come from the options.
  MilvusHybridArgs args{.collection_name = resolve_collection(options.collection_name),
                        .client = client_,
                        .uri = args_.uri,
                        .config = std::move(config),
                        .query_field = std::move(options.query_field),
                        .index_type = std::move(options.index_type),
                        .index_params = std::move(options.index_params),
                        .distance_metric = std::move(options.distance_metric),
                        .id_max_length = args_.id_max_length,
                        .content_max_length = args_.content_max_length,
                        .encryption = initialize_encryption_capability(),
                        .default_batch_size = options.default_batch_size};
  return MilvusHybridCapability::create(std::move(args));
}

}  // namespace tavlo_datastore::data_store::milvus
