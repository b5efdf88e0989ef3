/*
 * The shared capability template. Construction checks the default batch size, and the encryption
 * capability is read and swapped under a mutex. Each public operation wraps a body in
 * run_observed_core, which opens one span, runs the body, then records the batch size and either
 * success or the error. update and delete_ validate filters inside that body, and all three hand
 * off to the back end's do_ hooks, whose base bodies raise DatastoreNotImplementedError. The free
 * helpers tell hooks when an update or delete must be skipped and build the replacement chunk of a
 * whole-chunk update.
 */
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"

#include <exception>
#include <typeinfo>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::core::capabilities {

namespace {
using constants::CHUNK_KEYS;
}  // namespace

DataStoreCapability::DataStoreCapability(ConstructionKey, CapabilityOptions options)
    : encryption_(std::move(options.encryption)), default_batch_size_(options.default_batch_size) {
  // A default of 0 or below is refused here, once; none is allowed and means no capability-level
  // default.
  if (default_batch_size_ && *default_batch_size_ <= 0) {
    throw DatastoreValueError(std::string(DEFAULT_BATCH_SIZE_MESSAGE));
  }
}

const std::string& DataStoreCapability::backend_name() const {
  // The name comes from the dynamic type on first use, not in the constructor, where typeid(*this)
  // would still see the class under construction; call_once lets concurrent first callers share
  // one computation.
  std::call_once(backend_name_once_,
                 [this] { backend_name_ = observability::trace::bare_class_name(typeid(*this)); });
  return backend_name_;
}

std::shared_ptr<EncryptionCapability> DataStoreCapability::encryption() const {
  // A copy of the shared_ptr is handed out under the lock, so a concurrent update_encryption
  // cannot release the capability a caller still holds.
  std::lock_guard lock(encryption_mutex_);
  return encryption_;
}

void DataStoreCapability::update_encryption(std::shared_ptr<EncryptionCapability> encryption) {
  // Null is refused here, so only the constructor can leave encryption null.
  if (!encryption) throw DatastoreTypeError(std::string(ENCRYPTION_TYPE_MESSAGE));
  std::lock_guard lock(encryption_mutex_);
  encryption_ = std::move(encryption);
}

// ---- the traced operation runner ----

Task<void> DataStoreCapability::run_observed_core(SpanOperation operation, std::function<Task<void>()> body,
                                                  std::function<void(observability::trace::Span&)> on_success,
                                                  ObservedArgs args) {
  // With a getter the batch size is known only after the body runs, so the start attribute is left
  // empty and the value is recorded at the end instead.
  const bool has_getter = static_cast<bool>(args.batch_size_getter);
  const SpanCapability capability = observability_capability();
  observability::SpanAttributeArgs attribute_args{
      .filter_present = args.filters.has_value(),
      .options = observability::span_options_facts(args.options),
      .input_count = args.input_count,
      .batch_size = has_getter ? std::nullopt : args.batch_size,
      .extra = std::move(args.extra)};
  auto span = observability::get_tracer()->start_span(
      observability::datastore_span_name(capability, operation),
      {.attributes = observability::datastore_span_attributes(backend_name(), capability, operation, attribute_args),
       .parent = {},
       .record_exception = false,
       .set_status_on_exception = false});

  // Called only after the body has finished, when the getter's target (such as update's
  // effective_batch_size) has been set.
  auto record_batch_size = [&] {
    if (!has_getter) return;
    if (auto resolved = args.batch_size_getter()) {
      span->set_attribute(std::string(observability::SpanAttributes::BATCH_SIZE), *resolved);
    }
  };

  // The error is kept in an exception_ptr so the span can be finished outside the handler and the
  // same exception then rethrown unchanged.
  std::exception_ptr error;
  try {
    co_await body();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // A cancellation is no error of the operation: the span ends without records.
    if (!tavlo_core::is_cancellation(error)) {
      record_batch_size();
      observability::set_span_error(*span, error);
    }
    span->end();
    std::rethrow_exception(error);
  }
  // On success the batch size is recorded before on_success sets the status and any result count,
  // then the span ends.
  record_batch_size();
  on_success(*span);
  span->end();
}

// ---- batch size ----

BatchSize DataStoreCapability::resolve_batch_size(BatchSize request_batch_size,
                                                  BatchSize operation_default_batch_size) const {
  // Example: request none, capability default 50, operation default 100 gives 50; without a
  // capability default it gives 100; all none gives none, meaning no batching.
  BatchSize effective = request_batch_size    ? request_batch_size
                        : default_batch_size_ ? default_batch_size_
                                              : operation_default_batch_size;
  // The capability default was already checked in the constructor, so only a request or operation
  // default can fail here; batch_size=0 raises "Invalid batch_size=0.".
  if (effective && *effective <= 0) {
    throw DatastoreValueError("Invalid batch_size=" + std::to_string(*effective) +
                              ". Use batch_size=None to disable batching or provide a positive integer.");
  }
  return effective;
}

// ---- encryption delegates ----

std::vector<Chunk> DataStoreCapability::decrypt_chunks(std::vector<Chunk> chunks) const {
  return decrypt_chunks_if_enabled(encryption(), std::move(chunks));
}

std::vector<Chunk> DataStoreCapability::encrypt_chunks(std::vector<Chunk> chunks) const {
  return encrypt_chunks_if_enabled(encryption(), std::move(chunks));
}

boost::json::object DataStoreCapability::encrypt_update_values(boost::json::object update_values) const {
  return encrypt_update_values_if_enabled(encryption(), std::move(update_values));
}

// ---- operations ----

Task<boost::json::object> DataStoreCapability::prepare_update_values(boost::json::object update_values) {
  // Identity by default; a back end overrides it to rewrite the already encrypted values before
  // do_update sees them.
  co_return update_values;
}

Task<void> DataStoreCapability::update(boost::json::object update_values, UpdateArgs args) {
  // Keeps the capability alive for the whole coroutine; body and the getter capture locals by
  // reference, which holds because run_observed_operation is awaited before those locals go out of
  // scope.
  auto self = shared_from_this();
  // Counts the top-level keys before the values are moved into body.
  const auto input_count = static_cast<std::int64_t>(update_values.size());
  BatchSize effective_batch_size;
  std::function<Task<void>()> body = [&]() -> Task<void> {
    // Validation runs inside the body, so a refused filter is recorded as the span's error.
    query_features().validate_filters(args.filters, "update");
    auto encrypted = encrypt_update_values(std::move(update_values));
    auto prepared = co_await prepare_update_values(std::move(encrypted));
    // Resolved after encryption and preparation, so an invalid size is raised only after
    // prepare_update_values has run; the getter reads this value when the span ends.
    effective_batch_size = resolve_batch_size(args.batch_size, constants::DefaultBatchSize::UPDATE);
    co_await do_update(std::move(prepared), args.filters, effective_batch_size, std::move(args.kwargs));
  };
  ObservedArgs observed{.filters = args.filters,
                        .input_count = input_count,
                        .batch_size_getter = [&effective_batch_size] { return effective_batch_size; }};
  co_await run_observed_operation<void>(SpanOperation::UPDATE, std::move(body), std::move(observed));
}

Task<boost::json::value> DataStoreCapability::delete_(DeleteArgs args) {
  auto self = shared_from_this();
  std::function<Task<boost::json::value>()> body = [&]() -> Task<boost::json::value> {
    query_features().validate_filters(args.filters, "delete");
    co_return co_await do_delete(args.filters, args.options, std::move(args.kwargs));
  };
  // Only the presence of filters and a few option facts reach the span; delete records no input
  // count or batch size.
  ObservedArgs observed{.filters = args.filters, .options = args.options};
  co_return co_await run_observed_operation<boost::json::value>(SpanOperation::DELETE, std::move(body),
                                                                std::move(observed));
}

Task<void> DataStoreCapability::clear(Kwargs kwargs) {
  auto self = shared_from_this();
  // clear validates nothing and has no batch size; its span records only success or the error.
  std::function<Task<void>()> body = [&]() -> Task<void> { co_await do_clear(std::move(kwargs)); };
  co_await run_observed_operation<void>(SpanOperation::CLEAR, std::move(body));
}

// The declared bodies of the hooks: reached only when a back end defers to them.
Task<void> DataStoreCapability::do_update(boost::json::object, Filters, BatchSize, Kwargs) {
  // The co_return makes this a coroutine, so the throw is handed to the Task's promise rather than
  // escaping the call itself.
  throw DatastoreNotImplementedError();
  co_return;
}
Task<boost::json::value> DataStoreCapability::do_delete(Filters, Options, Kwargs) {
  throw DatastoreNotImplementedError();
  co_return boost::json::value{};
}
Task<void> DataStoreCapability::do_clear(Kwargs) {
  throw DatastoreNotImplementedError();
  co_return;
}

// ---- filters and the helpers of the update and delete hooks ----

NormalizedFilters DataStoreCapability::normalize_filters(const Filters& filters) {
  // None stays none; has_empty_filters later treats it as constraining nothing.
  if (!filters) return std::nullopt;
  // A single clause becomes a one-clause tree, so hooks see only trees or none.
  if (const auto* clause = std::get_if<FilterClause>(&*filters)) return clause->to_query_filter();
  return std::get<QueryFilter>(*filters);
}

bool DataStoreCapability::requires_options_based_delete(const Options& options) {
  return capabilities::requires_options_based_delete(options);
}

bool DataStoreCapability::should_skip_update(const NormalizedFilters& filters) { return has_empty_filters(filters); }

BatchSize default_batch_size_option(const boost::json::value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) return static_cast<std::int64_t>(value.get_uint64());
  // Strings, booleans and floats are refused, even 10.0, since it is stored as a double.
  throw DatastoreValueError(std::string(DEFAULT_BATCH_SIZE_MESSAGE));
}

bool DataStoreCapability::skip_unfiltered_update(const NormalizedFilters& filters, tavlo_core::Logger& logger,
                                                 std::string_view message) {
  if (!should_skip_update(filters)) return false;
  logger.warn("{}", message);
  return true;
}

bool DataStoreCapability::skip_empty_delete(const NormalizedFilters& filters, const Options& options,
                                            tavlo_core::Logger& logger, std::string_view message) {
  // Example: no filters but a limit of 5 is not empty, since the delete must select those 5 first;
  // no filters and no options is skipped after the warning.
  if (!is_empty_delete_request(filters, options)) return false;
  logger.warn("{}", message);
  return true;
}

bool has_empty_filters(const NormalizedFilters& filters) { return filters::constrains_nothing(filters); }

bool requires_options_based_delete(const Options& options) {
  if (!options) return false;
  // An order list counts only when non-empty, while limit, offset and order_by count whenever
  // present, 0 included.
  return options->limit().has_value() || options->offset().has_value() || options->order_by().has_value() ||
         (options->order() && !options->order()->empty());
}

bool is_empty_delete_request(const NormalizedFilters& filters, const Options& options) {
  return has_empty_filters(filters) && !requires_options_based_delete(options);
}

Chunk create_updated_chunk(const Chunk& existing_chunk, const boost::json::object& update_values,
                           CreateUpdatedChunkArgs args) {
  // Starts from a copy of the existing metadata, so keys the update does not mention survive.
  boost::json::object metadata = existing_chunk.metadata;
  if (const auto* updates = update_values.if_contains(CHUNK_KEYS::METADATA)) {
    if (const auto* map = updates->if_object()) {
      // Keys in the update's "metadata" map overwrite same-named keys; a "metadata" entry that is
      // not an object is ignored.
      for (const auto& entry : *map) metadata.insert_or_assign(entry.key(), entry.value());
    }
  }
  // Direct entries are applied after the map, so {"metadata": {"a": 1}, "a": 2} leaves a = 2.
  if (args.include_direct_metadata_updates) {
    for (const auto& entry : update_values) {
      const auto key = entry.key();
      if (key == CHUNK_KEYS::CONTENT || key == CHUNK_KEYS::METADATA || key == CHUNK_KEYS::VECTOR) continue;
      metadata.insert_or_assign(key, entry.value());
    }
  }
  std::string content = existing_chunk.content;
  // A null or absent content keeps the old text; any other value, such as the number 5, becomes
  // its text through py_str.
  if (const auto* value = update_values.if_contains(CHUNK_KEYS::CONTENT); value && !value->is_null()) {
    content = internal::py_str(*value);
  }
  // The score is left empty, and no value from the update's "vector" entry is applied.
  return Chunk{.id = existing_chunk.id, .content = std::move(content), .metadata = std::move(metadata), .score = {}};
}

}  // namespace tavlo_datastore::core::capabilities
