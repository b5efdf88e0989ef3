#pragma once
// The capability template: the base of every fulltext, vector and hybrid capability.
//
// Public operations are templates: each opens one tracing span, validates its filters
// and options against the capability's declared feature support, resolves the batch
// size, encrypts or decrypts the configured chunk fields, and calls a hook that the
// back end fills. Hooks are protected virtual functions named `do_<operation>`:
//
//   do_create, do_create_from_vector   store chunks (already encrypted when enabled)
//   do_retrieve, do_retrieve_fuzzy,    find chunks; give them as stored (still
//   do_retrieve_by_vector              encrypted): the template decrypts them
//   do_update, do_delete, do_clear     change or remove stored chunks
//
// This base declares do_update, do_delete and do_clear; each contract (fulltext,
// vector, hybrid) declares its own retrieval and creation hooks with its own
// arguments, and its own traced `retrieve`. Hooks left to their declared bodies raise
// DatastoreNotImplementedError with its default message.
//
// Keyword arguments are arguments structs filled with designated initializers; the
// open set of back-end options travels as `kwargs` (a boost::json::object) to the hook
// unchanged (to every hook call of a batched operation).
//
//   UpdateArgs args{.filters = eq("id", "c1"), .batch_size = 10};
//   co_await cap->update(std::move(values), std::move(args));
//
// (Inside a coroutine, build arguments structs in named variables: g++ 12 mishandles a
// braced list or a lambda written inside a co_await expression.)
//
// Capabilities exist only behind std::shared_ptr: the operations hold
// shared_from_this() while they run. Every capability constructor takes a
// ConstructionKey, which only DataStoreCapability::make hands out; each capability
// class offers a static `create` that calls make. Operations take no lock; batches of
// one call run strictly one after another.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/capabilities/encryption_capability.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/observability/tracing.hpp"
#include "tavlo_datastore/utils/batching.hpp"

namespace tavlo_datastore::core::capabilities {

using filters::FilterClause;
using filters::FilterInput;
using filters::FilterOperator;
using filters::QueryFeatureSupport;
using filters::QueryFilter;
using filters::QueryOptionFeature;
using filters::QueryOptions;
using observability::SpanCapability;
using observability::SpanOperation;
using tavlo_core::Chunk;
using tavlo_core::Task;

// Filters as a caller gives them: a clause, a tree, or none.
using Filters = std::optional<FilterInput>;
// Filters after normalize_filters: a tree or none.
using NormalizedFilters = std::optional<QueryFilter>;
// Query options or none.
using Options = std::optional<QueryOptions>;
// The open set of back-end-specific named arguments.
using Kwargs = boost::json::object;
// A batch size; none disables batching.
using BatchSize = std::optional<std::int64_t>;

// Every filter operator and every query option: the declared support of the base.
inline constexpr QueryFeatureSupport ALL_QUERY_FEATURES{
    QueryFeatureSupport::Fields{.filter_operators = filters::EnumSet<FilterOperator>::all(),
                                .query_options = filters::EnumSet<QueryOptionFeature>::all()}};

// Construction arguments of every capability derived from the template.
struct CapabilityOptions {
  // Shared with the store's other capabilities; replaced only by update_encryption.
  std::shared_ptr<EncryptionCapability> encryption{};
  // The capability-level default batch size; positive when given.
  BatchSize default_batch_size{};
};

// Keyword arguments of the contracts' create and create_from_vector.
struct CreateArgs {
  BatchSize batch_size{};
  Kwargs kwargs{};
};

// Keyword arguments of the contracts' retrievals.
struct RetrieveArgs {
  Filters filters{};
  Options options{};
  Kwargs kwargs{};
};

struct UpdateArgs {
  Filters filters{};
  BatchSize batch_size{};
  Kwargs kwargs{};
};

struct DeleteArgs {
  Filters filters{};
  Options options{};
  Kwargs kwargs{};
};

// Arguments of the traced operation runner.
struct ObservedArgs {
  // Only their presence reaches the span.
  Filters filters{};
  // Only a few numeric and boolean facts reach the span.
  Options options{};
  std::optional<std::int64_t> input_count{};
  // A batch size known before the operation (a start attribute)...
  BatchSize batch_size{};
  // ...or a getter read after the operation has ended; when set, `batch_size` is
  // ignored and the value it gives (if any) is recorded at the end.
  std::function<BatchSize()> batch_size_getter{};
  std::optional<observability::AttributeMap> extra{};
};

struct CreateUpdatedChunkArgs {
  // Also merge the top-level update entries other than "content", "metadata" and
  // "vector" into the metadata, over the entries of the "metadata" map.
  bool include_direct_metadata_updates = false;
};

// The warnings of the update and delete guards (skip_unfiltered_update,
// skip_empty_delete); a back end whose own wording differs passes it instead.
inline constexpr std::string_view UNFILTERED_UPDATE_WARNING =
    "No filters provided for update operation. No operation will be performed.";
inline constexpr std::string_view EMPTY_DELETE_WARNING =
    "No filters or pagination options provided for delete operation. Skipping delete (no-op).";

inline constexpr std::string_view DEFAULT_BATCH_SIZE_MESSAGE =
    "Default batch size must be a positive integer. Correct the value and retry.";
inline constexpr std::string_view ENCRYPTION_TYPE_MESSAGE =
    "Expected encryption to be an instance of EncryptionCapability. Pass a value of the supported type "
    "and retry.";

class DataStoreCapability : public std::enable_shared_from_this<DataStoreCapability> {
 protected:
  // The proof that a capability is being made by make(): only this class creates one.
  class ConstructionKey {
    ConstructionKey() = default;
    friend class DataStoreCapability;
  };

 public:
  // Public so that derived classes can inherit it, yet callable only with a key.
  // Refuses a default batch size that is given and not above 0 (DatastoreValueError).
  explicit DataStoreCapability(ConstructionKey key, CapabilityOptions options = {});
  virtual ~DataStoreCapability() = default;
  DataStoreCapability(const DataStoreCapability&) = delete;
  DataStoreCapability& operator=(const DataStoreCapability&) = delete;

  // The declared feature support. The base accepts every filter operator and query
  // option; a back end narrows it by overriding this accessor.
  virtual const QueryFeatureSupport& query_features() const { return ALL_QUERY_FEATURES; }

  // Updates the chunks matching the filters. Inside one span: validate the filters
  // ("update"), encrypt the values, prepare them (prepare_update_values), resolve the
  // batch size (the request's, else the capability's default, else 100), and hand
  // values, filters (as given) and batch size to do_update.
  Task<void> update(boost::json::object update_values, UpdateArgs args = {});
  // Deletes the chunks matching the filters: validates the filters ("delete"; options
  // are each back end's to check) and gives back do_delete's result unchanged.
  Task<boost::json::value> delete_(DeleteArgs args = {});
  // Removes every chunk through do_clear; validates nothing.
  Task<void> clear(Kwargs kwargs = {});

  // Replaces the encryption capability; refuses a null one with DatastoreTypeError.
  void update_encryption(std::shared_ptr<EncryptionCapability> encryption);

  // The current encryption capability (may be null).
  std::shared_ptr<EncryptionCapability> encryption() const;
  BatchSize default_batch_size() const noexcept { return default_batch_size_; }

  // Normalised filters: a clause becomes its one-clause tree; a tree or none stays.
  static NormalizedFilters normalize_filters(const Filters& filters);
  // requires_options_based_delete for these options.
  static bool requires_options_based_delete(const Options& options);
  // has_empty_filters for these (normalised) filters: the update constrains nothing.
  static bool should_skip_update(const NormalizedFilters& filters);

 protected:
  // A new Capability, owned by a shared_ptr, made with its constructor
  // (ConstructionKey, args...). A capability class's static `create` calls it.
  template <class Capability, class... Args>
  static std::shared_ptr<Capability> make(Args&&... args) {
    static_assert(std::is_base_of_v<DataStoreCapability, Capability>);
    return std::make_shared<Capability>(ConstructionKey(), std::forward<Args>(args)...);
  }

  // The capability part of span names; the contracts redefine it.
  virtual SpanCapability observability_capability() const { return SpanCapability::DATASTORE; }
  // The back-end class name recorded on spans: the most-derived class's bare name.
  const std::string& backend_name() const;

  // ---- hooks ----
  // Gets the encrypted and prepared values, the filters as the caller gave them and
  // the effective batch size; any batching is the hook's.
  virtual Task<void> do_update(boost::json::object update_values, Filters filters, BatchSize batch_size,
                               Kwargs kwargs) = 0;
  // Gives back-end specific delete information, or null.
  virtual Task<boost::json::value> do_delete(Filters filters, Options options, Kwargs kwargs) = 0;
  virtual Task<void> do_clear(Kwargs kwargs) = 0;
  // The values handed to do_update; the base gives its argument back.
  virtual Task<boost::json::object> prepare_update_values(boost::json::object update_values);

  // ---- policies of the update and delete hooks ----
  //
  // The template never skips an operation itself; a hook asks these first.

  // The update guard: true, after a warning with `message`, when the (normalised)
  // filters constrain nothing (has_empty_filters); the update must then do nothing.
  static bool skip_unfiltered_update(const NormalizedFilters& filters, tavlo_core::Logger& logger,
                                     std::string_view message = UNFILTERED_UPDATE_WARNING);
  // The delete guard: true, after a warning with `message`, when the delete
  // constrains nothing (is_empty_delete_request); the delete must then do nothing.
  static bool skip_empty_delete(const NormalizedFilters& filters, const Options& options, tavlo_core::Logger& logger,
                                std::string_view message = EMPTY_DELETE_WARNING);

  // ---- building blocks ----

  // Runs `operation_fn` inside one span named after observability_capability() and
  // `operation`. On success: the batch size from the getter (if any), then the result
  // count (for a list result) and status OK. On an error: the batch size, the error
  // event and status ERROR, then the same error is rethrown. A cancellation ends the
  // span with neither record.
  template <class T>
  Task<T> run_observed_operation(SpanOperation operation, std::function<Task<T>()> operation_fn,
                                 ObservedArgs args = {});

  // Awaits `per_batch_fn` once per consecutive slice of at most `batch_size` items, in
  // order, each after the previous one finished (once with every item when none;
  // never for an empty list). The first error stops the run unchanged.
  template <class Item>
  Task<void> run_batched(std::vector<Item> items, BatchSize batch_size, utils::AsyncBatchFn<Item> per_batch_fn);

  // The traced, batched creation of the contracts: nothing for an empty list; else,
  // inside one span that records the input count, resolves the batch size (the
  // request's, else the capability's default) and awaits `per_batch_fn` once per batch
  // (see run_batched); the effective batch size is recorded when the span ends.
  template <class Item>
  Task<void> run_batched_create(SpanOperation operation, std::vector<Item> items, BatchSize request_batch_size,
                                utils::AsyncBatchFn<Item> per_batch_fn);

  // The traced retrieval of the contracts: inside one span, validates the filters and
  // options (refusals name the operation, e.g. "retrieve_fuzzy"), awaits
  // `fetch(filters, options)` (a Task<std::vector<Chunk>>) and gives the chunks it found
  // decrypted. `fetch` may refer to the caller's arguments: the caller awaits at once.
  template <class Fetch>
  Task<std::vector<Chunk>> run_observed_retrieval(SpanOperation operation, Filters filters, Options options,
                                                  Fetch fetch);

  // The request's batch size, else the capability's default, else the operation
  // default; refuses an effective value that is not above 0 (DatastoreValueError).
  BatchSize resolve_batch_size(BatchSize request_batch_size,
                               BatchSize operation_default_batch_size = std::nullopt) const;

  // The encryption delegates: the input unchanged when encryption is absent or not
  // enabled; they read the current encryption capability at each call.
  std::vector<Chunk> decrypt_chunks(std::vector<Chunk> chunks) const;
  std::vector<Chunk> encrypt_chunks(std::vector<Chunk> chunks) const;
  boost::json::object encrypt_update_values(boost::json::object update_values) const;

  // The span name and start attributes of an operation (also used by the runner).
  Task<void> run_observed_core(SpanOperation operation, std::function<Task<void>()> body,
                               std::function<void(observability::trace::Span&)> on_success, ObservedArgs args);

 private:
  mutable std::mutex encryption_mutex_;
  std::shared_ptr<EncryptionCapability> encryption_;
  BatchSize default_batch_size_;
  mutable std::once_flag backend_name_once_;
  mutable std::string backend_name_;
};

// The named option "default_batch_size" of a store's capability registration
// (with_fulltext, with_vector, ...), for the store to pass to its capability's
// constructor: none (null) gives none, an integer gives itself (the constructor
// refuses one that is not above 0), any other value is refused with
// DatastoreValueError (DEFAULT_BATCH_SIZE_MESSAGE).
BatchSize default_batch_size_option(const boost::json::value& value);

// ---- free functions for the update and delete hooks of back ends ----

// True when the (normalised) filters constrain nothing: none, a tree without members,
// or a tree whose members the filter walker drops (core/filters/walker.hpp), such as
// or_(and_()) or not_(and_()).
bool has_empty_filters(const NormalizedFilters& filters);
// True when options are given and set a limit, an offset or order_by (whatever the
// value, 0 included) or hold at least one sort key: the delete must select first.
bool requires_options_based_delete(const Options& options);
// True when the delete constrains nothing: empty filters and no scoping options.
bool is_empty_delete_request(const NormalizedFilters& filters, const Options& options);
// The replacement chunk of an update that rewrites whole chunks: the existing id, the
// new content (a null or absent "content" keeps the old one; another value becomes its
// text), the metadata merged from the "metadata" map (and, when asked, from the other
// top-level entries). No score; "vector" is never applied.
Chunk create_updated_chunk(const Chunk& existing_chunk, const boost::json::object& update_values,
                           CreateUpdatedChunkArgs args = {});

// ---- template definitions ----

template <class T>
Task<T> DataStoreCapability::run_observed_operation(SpanOperation operation, std::function<Task<T>()> operation_fn,
                                                    ObservedArgs args) {
  // Callables go into named variables: g++ 12 destroys a lambda written inside a
  // co_await expression twice.
  if constexpr (std::is_void_v<T>) {
    std::function<void(observability::trace::Span&)> on_success = [](observability::trace::Span& span) {
      observability::set_span_success(span);
    };
    co_await run_observed_core(operation, std::move(operation_fn), std::move(on_success), std::move(args));
  } else {
    std::optional<T> result;
    std::function<Task<void>()> body = [&]() -> Task<void> { result.emplace(co_await operation_fn()); };
    std::function<void(observability::trace::Span&)> on_success = [&result](observability::trace::Span& span) {
      observability::set_span_success(span, *result);
    };
    co_await run_observed_core(operation, std::move(body), std::move(on_success), std::move(args));
    co_return std::move(*result);
  }
}

template <class Item>
Task<void> DataStoreCapability::run_batched(std::vector<Item> items, BatchSize batch_size,
                                            utils::AsyncBatchFn<Item> per_batch_fn) {
  utils::validate_batch_size(batch_size);
  auto context = utils::batching_context<Item>(std::move(per_batch_fn), {.batch_size = batch_size});
  co_await context.process_all(std::move(items));
}

// Not a coroutine itself (one frame less on every retrieval): the span's body owns
// the arguments and the capability.
template <class Fetch>
Task<std::vector<Chunk>> DataStoreCapability::run_observed_retrieval(SpanOperation operation, Filters filters,
                                                                     Options options, Fetch fetch) {
  ObservedArgs observed{.filters = filters, .options = options};
  std::function<Task<std::vector<Chunk>>()> body =
      [this, self = shared_from_this(), operation, filters = std::move(filters), options = std::move(options),
       fetch = std::move(fetch)]() -> Task<std::vector<Chunk>> {
    query_features().validate_query_inputs(filters, options, observability::to_string(operation));
    auto chunks = co_await fetch(filters, options);
    co_return decrypt_chunks(std::move(chunks));
  };
  return run_observed_operation<std::vector<Chunk>>(operation, std::move(body), std::move(observed));
}

template <class Item>
Task<void> DataStoreCapability::run_batched_create(SpanOperation operation, std::vector<Item> items,
                                                   BatchSize request_batch_size,
                                                   utils::AsyncBatchFn<Item> per_batch_fn) {
  if (items.empty()) co_return;
  auto self = shared_from_this();
  BatchSize effective_batch_size;
  const auto input_count = static_cast<std::int64_t>(items.size());
  std::function<Task<void>()> body = [&]() -> Task<void> {
    effective_batch_size = resolve_batch_size(request_batch_size);
    co_await run_batched<Item>(std::move(items), effective_batch_size, std::move(per_batch_fn));
  };
  ObservedArgs observed{.input_count = input_count,
                        .batch_size_getter = [&effective_batch_size] { return effective_batch_size; }};
  co_await run_observed_operation<void>(operation, std::move(body), std::move(observed));
}

}  // namespace tavlo_datastore::core::capabilities
