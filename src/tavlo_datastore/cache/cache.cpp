#include "tavlo_datastore/cache/cache.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <utility>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/cache/utils.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/observability/trace.hpp"
#include "tavlo_datastore/observability/tracing.hpp"

namespace tavlo_datastore::cache {

namespace json = boost::json;
namespace caps = core::capabilities;
namespace filters = core::filters;
using data_store::CapabilityType;
using observability::SpanAttributes;
using observability::SpanCapability;
using observability::SpanOperation;
using tavlo_core::Chunk;
using METADATA_KEYS = constants::METADATA_KEYS;

namespace {

constexpr std::string_view FULLTEXT_REQUIRED =
    "Datastore must have fulltext capability registered. Register a fulltext capability and retry.";
constexpr std::string_view SEMANTIC_REQUIRES_VECTOR =
    "Semantic matching requires vector capability. Register a vector capability and retry.";
constexpr std::string_view MAX_LOCKS_POSITIVE = "max_locks must be a positive integer. Correct the value and retry.";
constexpr std::string_view START_FAILED =
    "Failed to start cache eviction manager. Check the datastore connection and configuration, then retry.";
constexpr std::string_view KEY_NOT_UTF8 =
    "Cache key is not valid UTF-8 text: the cache keeps its keys as text and could not find this one again. "
    "Pass the key as UTF-8 text and retry.";
constexpr std::string_view CLOSE_FAILED =
    "Failed to close cache eviction manager. Check the datastore connection and configuration, then retry.";

// Records read in one page when clearing through a capability that cannot select the
// cache's entries by filter, and ids deleted per request.
constexpr std::int64_t CLEAR_PAGE_SIZE = 1000;
constexpr std::size_t CLEAR_DELETE_BATCH = 500;

const std::string& key_path() {
  static const std::string path = [] {
    std::string joined = "metadata.";
    joined += METADATA_KEYS::ORIGINAL_KEY;
    return joined;
  }();
  return path;
}

// Candidates read when a filtered search only narrows down to the entry of one id.
constexpr std::int64_t ID_CANDIDATES = 100;

// Conditional writes a hit tries, each after reading the entry again, before it gives
// up counting (other programs' hits kept changing the entry in between).
constexpr int HIT_WRITE_ATTEMPTS = 3;

// True when the entry was stored under exactly `key`.
bool is_entry_of(const Chunk& chunk, const std::string& key) {
  const json::value* stored = chunk.metadata.if_contains(METADATA_KEYS::ORIGINAL_KEY);
  return stored != nullptr && stored->is_string() && std::string_view(stored->get_string()) == key;
}

// The refusal of a store whose entry id names a record that is not this key's entry.
std::string foreign_record_message(const std::string& key, const std::string& id) {
  return "Cache key " + internal::py_repr(json::value(json::string(key))) + " cannot be stored: the store holds a record " +
         internal::py_repr(json::value(json::string(id))) +
         " that is not this key's cache entry, and the cache writes only its own entries. Use another key or "
         "another store and retry.";
}

bool has_capability(const data_store::BaseDataStore& store, CapabilityType kind) {
  const auto registered = store.registered_capabilities();
  return std::find(registered.begin(), registered.end(), kind) != registered.end();
}

std::string now_iso() { return internal::py_local_isoformat(std::chrono::system_clock::now()); }

// `clause`, and `filters` after it when given.
filters::FilterInput with_filters(filters::FilterClause clause, const caps::Filters& extra) {
  if (!extra) return clause;
  return filters::and_(std::vector<filters::FilterInput>{std::move(clause), *extra});
}

// Python's `count + 1` for a stored access count.
json::value incremented(const json::value* count) {
  if (count == nullptr) return 1;
  switch (count->kind()) {
    case json::kind::int64:
      return count->get_int64() + 1;
    case json::kind::uint64:
      return count->get_uint64() + 1;
    case json::kind::double_:
      return count->get_double() + 1;
    case json::kind::bool_:
      return count->get_bool() ? 2 : 1;
    case json::kind::string:
      throw tavlo_core::TypeError("can only concatenate str (not \"int\") to str");
    default:
      throw tavlo_core::TypeError("unsupported operand type(s) for +: '" +
                                  std::string(internal::py_type_name(*count)) + "' and 'int'");
  }
}

// The entry's metadata after one more hit on the entry as `metadata` holds it.
json::object after_hit(json::object metadata) {
  json::value count = incremented(metadata.if_contains(METADATA_KEYS::ACCESS_COUNT));
  metadata.insert_or_assign(METADATA_KEYS::ACCESS_COUNT, std::move(count));
  metadata.insert_or_assign(METADATA_KEYS::LAST_USED_AT, now_iso());
  return metadata;
}

// The metadata keys a hit writes.
std::vector<std::string> bookkeeping_keys() {
  return {std::string(METADATA_KEYS::ACCESS_COUNT), std::string(METADATA_KEYS::LAST_USED_AT)};
}

// The entry's metadata without what hits change: equal for two reads of one stored
// entry, whatever hits came between them.
json::object without_bookkeeping(json::object metadata) {
  metadata.erase(METADATA_KEYS::ACCESS_COUNT);
  metadata.erase(METADATA_KEYS::LAST_USED_AT);
  return metadata;
}

// The error of a failed manager start or close, chaining the caught one.
template <class Error>
[[noreturn]] void raise_lifecycle_error(std::string_view message, const std::exception_ptr& caught) {
  tavlo_core::DebugInfo info{.class_name = std::string(Error::CLASS_NAME),
                             .error_type = observability::trace::exception_class_name(caught),
                             .original_message = tavlo_core::exception_message(caught)};
  throw Error(tavlo_core::ErrorInit{.message = std::string(message), .debug_info = info.to_object(), .cause = caught});
}

using SpanBody = std::function<Task<void>(observability::trace::Span&)>;

// Runs `body` in a span of the cache; the body ends a success with set_span_success,
// an error is recorded and raised again, a cancellation passes unrecorded.
Task<void> in_span(std::shared_ptr<const Cache> cache, SpanOperation operation, MatchingStrategy strategy, bool filter_present,
                   std::optional<std::int64_t> input_count, SpanBody body) {
  observability::SpanAttributeArgs attribute_args{
      .filter_present = filter_present,
      .options = std::nullopt,
      .input_count = input_count,
      .batch_size = std::nullopt,
      .extra = observability::AttributeMap{
          {std::string(SpanAttributes::CACHE_MATCHING_STRATEGY), std::string(to_string(strategy))}}};
  auto span = observability::get_tracer()->start_span(
      observability::datastore_span_name(SpanCapability::CACHE, operation),
      {.attributes = observability::datastore_span_attributes(*cache, SpanCapability::CACHE, operation, attribute_args),
       .parent = {},
       .record_exception = false,
       .set_status_on_exception = false});
  std::exception_ptr error;
  try {
    co_await body(*span);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (!tavlo_core::is_cancellation(error)) observability::set_span_error(*span, error);
    span->end();
    std::rethrow_exception(error);
  }
  span->end();
}

}  // namespace

// ---- the decorator's side ---------------------------------------------------------------

class Cache::Calls : public CachedCalls {
 public:
  Calls(std::shared_ptr<Cache> cache, MatchingStrategy strategy, json::object eviction_options)
      : cache_(std::move(cache)), strategy_(strategy), eviction_options_(std::move(eviction_options)) {}

  std::string default_key(const std::string& name, const CallArguments& call) const override {
    return generate_key_from_func(name, call);
  }

  Task<std::optional<CachedValue>> lookup(std::string key) override {
    CacheRetrieveArgs args{.matching_strategy = strategy_};
    std::optional<Hit> hit = co_await cache_->retrieve_hit(std::move(key), std::move(args));
    if (!hit || !internal::py_truthy(hit->value)) co_return std::nullopt;
    co_return CachedValue(std::move(hit->value), std::move(hit->text));
  }

  Task<void> save(std::string key, json::value result) override {
    json::value text(encode_value(result));
    CacheStoreArgs args{.metadata = std::nullopt, .options = eviction_options_};
    co_await cache_->store(std::move(key), std::move(text), std::move(args));
  }

 private:
  std::shared_ptr<Cache> cache_;
  MatchingStrategy strategy_;
  json::object eviction_options_;
};

// ---- construction and lifecycle ------------------------------------------------------

std::shared_ptr<Cache> Cache::create(std::shared_ptr<data_store::BaseDataStore> data_store, CacheOptions options) {
  return std::make_shared<Cache>(Key(), std::move(data_store), std::move(options));
}

Cache::Cache(Key, std::shared_ptr<data_store::BaseDataStore> data_store, CacheOptions options)
    : logger_(tavlo_core::LoggerManager().get_logger("tavlo_datastore.cache.cache")),
      data_store_(std::move(data_store)),
      chunk_locks_(options.max_locks > 0 ? static_cast<std::size_t>(options.max_locks) : 1) {
  if (!data_store_ || !has_capability(*data_store_, CapabilityType::FULLTEXT)) {
    throw DatastoreValueError(std::string(FULLTEXT_REQUIRED));
  }
  const bool has_vector = has_capability(*data_store_, CapabilityType::VECTOR);
  if (options.matching_strategy == MatchingStrategy::SEMANTIC && !has_vector) {
    throw DatastoreValueError(std::string(SEMANTIC_REQUIRES_VECTOR));
  }
  if (options.max_locks < 1) throw DatastoreValueError(std::string(MAX_LOCKS_POSITIVE));
  eviction_manager_ = std::move(options.eviction_manager);
  if (eviction_manager_) eviction_strategy_ = eviction_manager_->eviction_strategy();
  matching_strategy_ = options.matching_strategy;
  if (options.eviction_config) eviction_config_ = std::move(*options.eviction_config);
}

Cache::~Cache() = default;

bool Cache::is_started() const {
  std::lock_guard lock(started_mutex_);
  return is_started_;
}

Task<void> Cache::start() {
  auto self = shared_from_this();
  if (!eviction_manager_ || is_started()) co_return;
  auto guard = co_await lifecycle_lock_.lock();
  if (is_started()) co_return;
  std::exception_ptr failure;
  try {
    eviction_manager_->start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    raise_lifecycle_error<CacheEvictionStartError>(START_FAILED, failure);
  }
  std::lock_guard lock(started_mutex_);
  is_started_ = true;
}

Task<void> Cache::close() {
  auto self = shared_from_this();
  if (!eviction_manager_) co_return;
  auto guard = co_await lifecycle_lock_.lock();
  if (!is_started()) co_return;
  std::exception_ptr failure;
  try {
    co_await eviction_manager_->close();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    raise_lifecycle_error<CacheEvictionCloseError>(CLOSE_FAILED, failure);
  }
  std::lock_guard lock(started_mutex_);
  is_started_ = false;
}

Task<std::shared_ptr<Cache>> Cache::enter() {
  auto self = shared_from_this();
  co_await start();
  co_return self;
}

Task<void> Cache::exit(std::exception_ptr scope_error) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_await close();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!scope_error || tavlo_core::is_cancellation(failure)) std::rethrow_exception(failure);
  logger_->warn("Error during cache close while handling another exception\n{}", tavlo_core::exception_message(failure));
}

// ---- decorator -----------------------------------------------------------------------

std::shared_ptr<CachedCalls> Cache::cached_calls(CacheArgs args) {
  refuse_unexpected(args, "Cache.cache", CacheArg::matching_strategy | CacheArg::eviction_config);
  const MatchingStrategy strategy = args.matching_strategy.value_or(matching_strategy_);
  json::object options = (args.eviction_config && !args.eviction_config->empty()) ? std::move(*args.eviction_config)
                                                                                    : eviction_config_;
  return std::make_shared<Calls>(shared_from_this(), strategy, std::move(options));
}

Decorator<PlainCalls::blocking> Cache::cache(CacheArgs args) {
  std::string name = args.name;
  return Decorator<PlainCalls::blocking>(cached_calls(std::move(args)), std::move(name));
}

// ---- store -----------------------------------------------------------------------------

Task<void> Cache::store(std::string key, json::value value) {
  CacheStoreArgs args;
  co_await store(std::move(key), std::move(value), std::move(args));
}

Task<void> Cache::store(std::string key, json::value value, CacheStoreArgs args) {
  auto self = shared_from_this();
  SpanBody body = [&](observability::trace::Span& span) -> Task<void> {
    if (std::optional<std::string> refusal = key_refusal(key)) throw DatastoreValueError(std::move(*refusal));
    // A value that is not text is kept as its JSON text, which a lookup reads back.
    if (!value.is_string()) value = json::string(encode_value(value));
    std::optional<json::object> metadata = std::move(args.metadata);
    if (eviction_strategy_) {
      json::object eviction = co_await eviction_strategy_->prepare_metadata(args.options);
      if (metadata && !metadata->empty()) {
        for (auto& [k, v] : eviction) metadata->insert_or_assign(k, std::move(v));
      } else {
        metadata = std::move(eviction);
      }
    }
    json::object entry;
    entry[METADATA_KEYS::ORIGINAL_KEY] = key;
    entry[METADATA_KEYS::CACHE_VALUE] = std::move(value);
    entry[METADATA_KEYS::CACHE_CREATED] = now_iso();
    entry[METADATA_KEYS::ACCESS_COUNT] = 0;
    entry[METADATA_KEYS::LAST_USED_AT] = now_iso();
    if (metadata) {
      for (auto& [k, v] : *metadata) entry.insert_or_assign(k, std::move(v));
    }
    Chunk chunk{.id = generate_cache_id(key), .content = key, .metadata = std::move(entry)};

    // A second store of one key replaces the entry; a record of the application's that
    // has the entry's id is never written over (DatastoreValueError). A store whose
    // create refuses an id it holds (SQL tables, pgvector) says so recognisably
    // (ExistingIdRefusal); then, under the entry's lock, the record of that id is
    // rewritten in place when it is this key's entry. A store whose create replaces is
    // asked first what the id holds (one read). Any other failure is raised as it came,
    // and the entry stored before stays as it was.
    auto lock = chunk_locks_.get(chunk.id);
    auto guard = co_await lock->lock();
    const std::shared_ptr<caps::ExistingIdRefusal> refusals = existing_id_refusals();
    // Where the store reaches a record by its id, the id is read first also when its
    // create refuses a known id: an entry stored before is then rewritten in place,
    // and the create is not sent to be refused (and logged as failed) by the server.
    if (!refusals || id_access()) {
      std::optional<Chunk> existing = co_await find_by_id(chunk.id);
      if (existing && !is_entry_of(*existing, key)) throw DatastoreValueError(foreign_record_message(key, chunk.id));
      if (existing && refusals) {
        co_await replace_entry(std::move(chunk));
        observability::set_span_success(span);
        co_return;
      }
    }
    std::exception_ptr refused;
    try {
      co_await create_entry(chunk);
    } catch (...) {
      refused = std::current_exception();
    }
    if (refused) {
      tavlo_core::rethrow_if_cancelled(refused);
      if (!refusals || !refusals->is_existing_id_refusal(refused)) {
        std::rethrow_exception(refused);
      }
      std::optional<Chunk> existing = co_await find_by_id(chunk.id);
      if (!existing) std::rethrow_exception(refused);
      if (!is_entry_of(*existing, key)) throw DatastoreValueError(foreign_record_message(key, chunk.id));
      co_await replace_entry(std::move(chunk));
    }
    observability::set_span_success(span);
  };
  co_await in_span(self, SpanOperation::STORE, matching_strategy_, false, std::nullopt, std::move(body));
}

// Where the create refuses an id the store holds, that refusal is expected (another
// program may store the key between this one's read and its create) and handled by
// store(): the store is told so, and logs it as no failure.
Task<void> Cache::create_entry(Chunk chunk) {
  caps::CreateArgs args;
  if (existing_id_refusals()) args.kwargs[caps::ExistingIdRefusal::EXPECTED_KWARG] = true;
  if (has_capability(*data_store_, CapabilityType::VECTOR)) {
    co_await data_store_->vector()->create(std::move(chunk), std::move(args));
  } else {
    co_await data_store_->fulltext()->create(std::move(chunk), std::move(args));
  }
}

std::shared_ptr<caps::ExistingIdRefusal> Cache::existing_id_refusals() const {
  return has_capability(*data_store_, CapabilityType::VECTOR)
             ? std::dynamic_pointer_cast<caps::ExistingIdRefusal>(data_store_->vector())
             : std::dynamic_pointer_cast<caps::ExistingIdRefusal>(data_store_->fulltext());
}

// One update of the record's content and whole metadata: the store checks it as it
// checks any write, and when it refuses, nothing of the entry has changed. The vector
// stays: it embeds the content, which is the key as before.
Task<void> Cache::replace_entry(Chunk chunk) {
  json::object values{{std::string(constants::CHUNK_KEYS::CONTENT), json::string(chunk.content)},
                      {std::string(METADATA_KEYS::METADATA), std::move(chunk.metadata)}};
  caps::UpdateArgs update{.filters = filters::eq("id", json::string(chunk.id))};
  co_await data_store_->fulltext()->update(std::move(values), std::move(update));
}

std::optional<std::string> Cache::key_refusal(const std::string& key) const {
  if (!internal::is_valid_utf8(key)) return std::string(KEY_NOT_UTF8);
  if (auto access = id_access()) {
    if (std::optional<std::string> why = access->id_refusal(generate_cache_id(key))) {
      return "Cache key " + internal::py_repr(json::value(json::string(key))) + " cannot be kept by this store: " +
             *why + ". Use another key and retry.";
    }
  }
  return std::nullopt;
}

// ---- access tracking -------------------------------------------------------------------

std::shared_ptr<caps::ChunkIdAccess> Cache::id_access() const {
  return std::dynamic_pointer_cast<caps::ChunkIdAccess>(data_store_->fulltext());
}

Task<std::optional<Chunk>> Cache::find_by_id(std::string id) {
  if (auto access = id_access()) co_return co_await access->get_by_id(std::move(id));
  caps::RetrieveArgs args{.filters = filters::eq("id", json::string(id)),
                          .options = filters::QueryOptions({.limit = ID_CANDIDATES})};
  std::vector<Chunk> found = co_await data_store_->fulltext()->retrieve(std::move(args));
  for (Chunk& c : found) {
    if (c.id == id) co_return std::move(c);
  }
  co_return std::nullopt;
}

Task<void> Cache::delete_ids(std::vector<std::string> ids, bool as_list) {
  if (ids.empty()) co_return;
  if (auto access = id_access()) {
    co_await access->delete_by_ids(std::move(ids));
    co_return;
  }
  auto fulltext = data_store_->fulltext();
  const bool can_in =
      as_list && fulltext->query_features().filter_operators().contains(filters::FilterOperator::IN);
  for (std::size_t begin = 0; begin < ids.size();) {
    const std::size_t end = can_in ? std::min(ids.size(), begin + CLEAR_DELETE_BATCH) : begin + 1;
    caps::DeleteArgs remove;
    if (can_in) {
      json::array batch;
      for (std::size_t i = begin; i < end; ++i) batch.emplace_back(json::string(ids[i]));
      remove.filters = filters::in_("id", json::value(std::move(batch)));
    } else {
      remove.filters = filters::eq("id", json::string(ids[begin]));
    }
    co_await fulltext->delete_(std::move(remove));
    begin = end;
  }
}

// Under the entry's lock: one more hit on the entry as `found` read it. Where the store
// compares and writes at once, the two bookkeeping fields are written only while the
// entry is still as it was read: when another hit (of any program) came between, the
// entry is read again and the hit counted on that; when the entry was stored again or
// removed, the hit is not counted on it (a store in between always wins). Where it
// reaches the record by id but cannot compare, the two fields alone are written (the
// store merges them where it can); else the whole metadata, by a filtered update.
Task<void> Cache::record_hit(Chunk found) {
  if (found.metadata.empty()) co_return;
  auto access = id_access();
  if (access && !access->writes_if_unchanged()) {
    // `found` was read right before, under the entry's lock: only the two fields are
    // written, merged into the stored metadata where the store can, so that a store of
    // another program in between keeps its value.
    json::object metadata = after_hit(std::move(found.metadata));
    co_await access->set_metadata_fields(found.id, std::move(metadata), bookkeeping_keys());
    co_return;
  }
  if (access) {
    for (int attempt = 0; attempt < HIT_WRITE_ATTEMPTS; ++attempt) {
      json::object next = after_hit(found.metadata);
      std::vector<std::string> changed = bookkeeping_keys();
      if (co_await access->set_metadata_fields_if_unchanged(found.id, found.metadata, std::move(next),
                                                            std::move(changed))) {
        co_return;
      }
      std::optional<Chunk> current = co_await access->get_by_id(found.id);
      if (!current || without_bookkeeping(current->metadata) != without_bookkeeping(found.metadata)) co_return;
      found = std::move(*current);
    }
    logger_->warn("A hit on the cache entry '{}' was not counted: the entry kept changing while it was written.",
                  found.id);
    co_return;
  }
  json::object metadata = after_hit(found.metadata);
  json::object values{{std::string(METADATA_KEYS::METADATA), std::move(metadata)}};
  caps::UpdateArgs update{.filters = filters::eq("id", json::string(found.id))};
  co_await data_store_->fulltext()->update(std::move(values), std::move(update));
}

// A hit found by a search, which ran before the entry's lock was held: by then another
// hit (of this cache or of another program) or a store may have changed the entry.
// Where the store compares and writes at once, record_hit writes only on the entry as
// the search read it; else the entry is read again under the lock and the hit counted
// on that.
Task<void> Cache::update_cache_metadata(Chunk chunk) {
  if (chunk.metadata.empty()) co_return;
  auto lock = chunk_locks_.get(chunk.id);
  auto guard = co_await lock->lock();
  if (auto access = id_access(); access && access->writes_if_unchanged()) {
    co_await record_hit(std::move(chunk));
    co_return;
  }
  // Read again right before the write; an entry stored again (or removed) since the
  // search read it is not counted on.
  std::optional<Chunk> current = co_await find_by_id(chunk.id);
  if (!current || current->metadata.empty()) co_return;
  if (without_bookkeeping(current->metadata) != without_bookkeeping(chunk.metadata)) co_return;
  co_await record_hit(std::move(*current));
}

// ---- lookups -----------------------------------------------------------------------------

void Cache::validate_capability_for_strategy(MatchingStrategy strategy) const {
  if (strategy == MatchingStrategy::SEMANTIC) {
    if (!has_capability(*data_store_, CapabilityType::VECTOR)) throw DatastoreValueError(std::string(SEMANTIC_REQUIRES_VECTOR));
    return;
  }
  if (!has_capability(*data_store_, CapabilityType::FULLTEXT)) {
    throw DatastoreValueError(std::string(to_string(strategy)) +
                              " matching requires fulltext capability. Register a fulltext capability and retry.");
  }
}

// The entry is reached by its identifier, which holds the key byte for byte: a
// search on the key itself may match words or tags of it, not the key. Whatever the
// store answers, only an entry stored under exactly this key is a hit.
Task<std::optional<Chunk>> Cache::find_exact(std::string key, caps::Filters extra) {
  const std::string id = generate_cache_id(key);
  if (!extra) {
    std::optional<Chunk> found = co_await find_by_id(id);
    if (found && is_entry_of(*found, key)) co_return found;
    co_return std::nullopt;
  }
  std::vector<Chunk> found = co_await find_candidates(key, std::move(extra));
  if (found.empty()) co_return std::nullopt;
  co_return std::move(found.front());
}

// The entries of exactly `key` that also match `extra`.
Task<std::vector<Chunk>> Cache::find_candidates(std::string key, caps::Filters extra) {
  const std::string id = generate_cache_id(key);
  caps::RetrieveArgs args{.filters = with_filters(filters::eq("id", json::string(id)), extra),
                          .options = filters::QueryOptions({.limit = ID_CANDIDATES})};
  std::vector<Chunk> found = co_await data_store_->fulltext()->retrieve(std::move(args));
  std::vector<Chunk> out;
  for (Chunk& c : found) {
    if (is_entry_of(c, key)) out.push_back(std::move(c));
  }
  co_return out;
}

Task<std::optional<Chunk>> Cache::find_fuzzy(std::string key, caps::Filters extra, std::int64_t max_distance) {
  caps::RetrieveFuzzyArgs args{.max_distance = max_distance, .filters = std::move(extra)};
  std::vector<Chunk> found = co_await data_store_->fulltext()->retrieve_fuzzy(std::move(key), std::move(args));
  if (found.empty()) co_return std::nullopt;
  co_return std::move(found.front());
}

Task<std::optional<Chunk>> Cache::find_semantic(std::string key, caps::Filters extra, double min_similarity) {
  caps::RetrieveArgs args{.filters = std::move(extra), .options = filters::QueryOptions({.limit = 1})};
  std::vector<Chunk> found = co_await data_store_->vector()->retrieve(std::move(key), std::move(args));
  if (found.empty()) co_return std::nullopt;
  const auto& score = found.front().score;
  if (!score || *score == 0 || *score < min_similarity) co_return std::nullopt;
  co_return std::move(found.front());
}

Task<std::optional<Cache::Hit>> Cache::retrieve_hit(std::string key, CacheRetrieveArgs args) {
  auto self = shared_from_this();
  const MatchingStrategy strategy = args.matching_strategy.value_or(matching_strategy_);
  const bool filter_present = args.filters.has_value();
  std::optional<Hit> answer;
  SpanBody body = [&](observability::trace::Span& span) -> Task<void> {
    validate_capability_for_strategy(strategy);
    std::optional<Chunk> chunk;
    switch (strategy) {
      case MatchingStrategy::EXACT: {
        // No entry is stored under a key that store refuses.
        if (key_refusal(key)) break;
        // The entry's identifier is known before the lookup: the lookup runs under its
        // lock, and the hit is counted on what it read, with no second read.
        auto lock = chunk_locks_.get(generate_cache_id(key));
        auto guard = co_await lock->lock();
        chunk = co_await find_exact(key, std::move(args.filters));
        if (chunk) co_await record_hit(*chunk);
        break;
      }
      case MatchingStrategy::FUZZY:
        chunk = co_await find_fuzzy(key, std::move(args.filters), args.max_distance);
        if (chunk) co_await update_cache_metadata(*chunk);
        break;
      case MatchingStrategy::SEMANTIC:
        chunk = co_await find_semantic(key, std::move(args.filters), args.min_similarity);
        if (chunk) co_await update_cache_metadata(*chunk);
        break;
    }
    std::optional<json::value> stored;
    if (chunk) {
      if (const json::value* v = chunk->metadata.if_contains(METADATA_KEYS::CACHE_VALUE)) stored = *v;
    }
    const bool hit = stored && !stored->is_null() && !(stored->is_string() && stored->get_string().empty());
    span.set_attribute(std::string(SpanAttributes::CACHE_HIT), hit);
    observability::set_span_success(span);
    if (!hit) co_return;
    const auto* text = stored->if_string();
    if (text == nullptr) {
      throw tavlo_core::TypeError("the JSON object must be str, bytes or bytearray, not " +
                                  std::string(internal::py_type_name(*stored)));
    }
    answer.emplace(Hit{decode_value(*text), std::string(*text)});
  };
  co_await in_span(self, SpanOperation::RETRIEVE, strategy, filter_present, std::nullopt, std::move(body));
  co_return answer;
}

Task<std::optional<json::value>> Cache::retrieve(std::string key, CacheRetrieveArgs args) {
  std::optional<Hit> hit = co_await retrieve_hit(std::move(key), std::move(args));
  if (!hit || hit->value.is_null()) co_return std::nullopt;
  co_return std::move(hit->value);
}

Task<std::optional<json::value>> Cache::retrieve(std::string key) {
  CacheRetrieveArgs args;
  co_return co_await retrieve(std::move(key), std::move(args));
}

// ---- delete and clear ------------------------------------------------------------------------

Task<void> Cache::delete_(std::string key) {
  std::vector<std::string> keys;
  keys.push_back(std::move(key));
  co_await delete_keys(std::move(keys), std::nullopt);
}

Task<void> Cache::delete_(std::vector<std::string> keys) { co_await delete_keys(std::move(keys), std::nullopt); }

Task<void> Cache::delete_(std::string key, CacheDeleteArgs args) {
  std::vector<std::string> keys;
  keys.push_back(std::move(key));
  co_await delete_keys(std::move(keys), std::move(args.filters));
}

Task<void> Cache::delete_(std::vector<std::string> keys, CacheDeleteArgs args) {
  co_await delete_keys(std::move(keys), std::move(args.filters));
}

Task<void> Cache::delete_keys(std::vector<std::string> keys, caps::Filters extra) {
  auto self = shared_from_this();
  const bool filter_present = extra.has_value();
  const auto count = static_cast<std::int64_t>(keys.size());
  SpanBody body = [&](observability::trace::Span& span) -> Task<void> {
    for (const std::string& key : keys) {
      // Only the entry stored under exactly this key goes (no entry has a key that
      // store refuses): the record of its id, while its "original_key" is the key,
      // compared in the same step as the delete where the store can; with filters,
      // those of the store's candidates that are this key's entry.
      const std::string id = generate_cache_id(key);
      if (!key_refusal(key)) {
        auto access = id_access();
        std::vector<std::string> ids;
        if (access && !extra) {
          ids.push_back(id);
        } else {
          std::vector<Chunk> found = co_await find_candidates(key, extra);
          for (const Chunk& c : found) ids.push_back(c.id);
        }
        if (access && !ids.empty()) {
          std::vector<std::pair<std::string, std::string>> expected;
          for (std::string& i : ids) expected.emplace_back(std::move(i), key);
          co_await access->delete_by_ids_if_metadata(std::move(expected), std::string(METADATA_KEYS::ORIGINAL_KEY));
        } else {
          co_await delete_ids(std::move(ids));
        }
      }
      chunk_locks_.erase(id);
    }
    observability::set_span_success(span);
  };
  co_await in_span(self, SpanOperation::DELETE, matching_strategy_, filter_present, count, std::move(body));
}

Task<void> Cache::clear() {
  auto self = shared_from_this();
  SpanBody body = [&](observability::trace::Span& span) -> Task<void> {
    co_await clear_entries();
    chunk_locks_.clear();
    observability::set_span_success(span);
  };
  co_await in_span(self, SpanOperation::CLEAR, matching_strategy_, false, std::nullopt, std::move(body));
}

// The cache's entries are the records that carry "original_key"; the store may hold
// the application's own records beside them (as_cache puts the cache in the
// application's store), which stay.
Task<void> Cache::clear_entries() {
  auto fulltext = data_store_->fulltext();
  const auto& features = fulltext->query_features();
  if (features.filter_operators().contains(filters::FilterOperator::EXISTS)) {
    caps::DeleteArgs args{.filters = filters::exists(key_path())};
    co_await fulltext->delete_(std::move(args));
    co_return;
  }
  // Page through the records; the entries of each page are deleted before the next
  // one is read, so the offset only skips the records that stay (the application's)
  // and never grows with the number of entries. An entry read again after its delete
  // (a store that shows deletes late) counts as staying, so the pages move on.
  const bool can_page = features.query_options().contains(filters::QueryOptionFeature::LIMIT) &&
                        features.query_options().contains(filters::QueryOptionFeature::OFFSET);
  std::int64_t kept = 0;
  std::set<std::string> deleted;
  for (;;) {
    caps::RetrieveArgs args;
    if (can_page) args.options = filters::QueryOptions({.limit = CLEAR_PAGE_SIZE, .offset = kept});
    std::vector<Chunk> page = co_await fulltext->retrieve(std::move(args));
    std::vector<std::string> ids;
    for (const Chunk& c : page) {
      if (c.metadata.contains(METADATA_KEYS::ORIGINAL_KEY) && deleted.insert(c.id).second) {
        ids.push_back(c.id);
      } else {
        ++kept;
      }
    }
    co_await delete_ids(std::move(ids), true);
    if (!can_page || static_cast<std::int64_t>(page.size()) < CLEAR_PAGE_SIZE) break;
  }
}

// ---- locks ---------------------------------------------------------------------------------

std::shared_ptr<tavlo_core::AsyncMutex> Cache::chunk_lock(const std::string& chunk_id) {
  return chunk_locks_.get(chunk_id);
}

std::vector<std::string> Cache::chunk_lock_ids() const { return chunk_locks_.ids(); }

}  // namespace tavlo_datastore::cache
