/*
 * Builds the Redis store and its capabilities: it adopts or makes one client, counts an index's
 * documents, and turns filters into search query text. Each registered capability gets its index
 * name, the shared client, an encryption capability, its batch size, and a KnownIndex record
 * shared by every capability on the same index name. get_size and translate_query_filter both read
 * the index's fields from the server before translating, so the translation knows the field types.
 * get_size lets cancellation through unchanged and sends every other failure to
 * handle_get_size_error.
 */
#include "tavlo_datastore/data_store/redis/data_store.hpp"

#include <exception>
#include <utility>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/data_store/redis/operations_internal.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::redis {

namespace caps = core::capabilities;
using core::filters::FilterInput;

namespace {

// A given client is moved out of args, so whether the store owns its client must be read before
// this call. No client and an absent or empty URL raise DatastoreValueError.
std::shared_ptr<net::RedisClient> client_of(RedisDataStoreArgs& args) {
  if (args.client) return std::move(args.client);
  if (!args.url || args.url->empty()) {
    throw DatastoreValueError("Please provide either `url` or `client` when initializing RedisDataStore.");
  }
  try {
    return net::RedisClient::create(net::RedisClientOptions::from_url(*args.url));
  } catch (const tavlo_core::ValueError&) {
    // Constructed inside the handler, so that std::nested_exception keeps the URL's error.
    throw RedisClientCreationError(
        "Failed to connect to Redis. Check the datastore connection and configuration, then retry.");
  }
}

// Uses the Redis error's own type name when the error is a net::RedisError, otherwise the generic
// exception type name, then appends the message.
std::string describe(const std::exception_ptr& error) {
  std::string type = tavlo_core::exception_type_name(error);
  try {
    std::rethrow_exception(error);
  } catch (const net::RedisError& e) {
    type = std::string(e.type_name());
  } catch (...) {
  }
  return type + ": " + tavlo_core::exception_message(error);
}

}  // namespace

std::shared_ptr<RedisDataStore> RedisDataStore::create(Args args) { return make<RedisDataStore>(std::move(args)); }

RedisDataStore::RedisDataStore(ConstructionKey key, Args args)
    : BaseDataStore(std::move(key)), owns_client_(!args.client) {
  client_ = client_of(args);
  index_name_ = std::move(args.index_name);
  logger_ = tavlo_core::LoggerManager().get_logger("RedisDataStore");
}

std::vector<CapabilityType> RedisDataStore::supported_capabilities() const {
  return {CapabilityType::FULLTEXT, CapabilityType::VECTOR};
}

Task<std::int64_t> RedisDataStore::get_size(std::optional<FilterInput> filters) {
  auto self = std::static_pointer_cast<RedisDataStore>(shared_from_this());
  std::int64_t count = 0;
  std::exception_ptr failure;
  try {
    std::optional<std::string> text;
    bool nothing = false;
    if (filters) {
      // Walked whatever it holds: a filter that constrains nothing may still be refused.
      std::optional<std::vector<IndexField>> index = co_await read_index_fields(client_, index_name_);
      // An index the server lacks gives an empty field list, and the translator is told the index
      // is absent.
      FieldDescriptions fields = index ? filterable_fields_from_index(*index, {}) : FieldDescriptions{};
      RedisQueryTranslator translator([fields] { return fields; }, index.has_value());
      QueryWalk walk = translator.walk(caps::DataStoreCapability::normalize_filters(filters));
      // A filter that can match nothing skips the server call, so the count stays 0.
      nothing = walk.matches_nothing();
      // A filter that constrains nothing leaves text empty, and "*" then counts every document of
      // the index.
      if (walk.constrains()) text = *walk.translation();
    }
    if (!nothing) count = co_await count_documents(client_, index_name_, text.value_or("*"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation is rethrown as it is, so it is never logged or wrapped as a size failure.
    if (tavlo_core::is_cancellation(failure)) std::rethrow_exception(failure);
    handle_get_size_error(failure, "index '" + index_name_ + "'");
  }
  co_return count;
}

std::shared_ptr<RedisFulltextCapability> RedisDataStore::fulltext() const {
  return std::static_pointer_cast<RedisFulltextCapability>(BaseDataStore::fulltext());
}

std::shared_ptr<RedisVectorCapability> RedisDataStore::vector() const {
  return std::static_pointer_cast<RedisVectorCapability>(BaseDataStore::vector());
}

std::optional<std::string> RedisDataStore::translate_query_filter(std::optional<FilterInput> query_filter) const {
  FieldDescriptions fields;
  try {
    // A blocking client with the async client's options, because this method is synchronous. The
    // fields are read even when the filter is absent, so a null filter still costs one round trip.
    net::RedisBlockingClient reader(client_->options());
    net::RedisCommand info{"FT.INFO", index_name_};
    fields = filterable_fields_from_index(parse_index_info(reader.command(std::move(info))), {});
  } catch (const std::exception&) {
    logger_->warn(
        "Failed to retrieve filterable fields from index '{}'. Falling back to empty field list. Error: {}",
        index_name_, describe(std::current_exception()));
  }
  RedisQueryTranslator translator([fields] { return fields; });
  if (!query_filter) return std::nullopt;
  return translator.translate(caps::DataStoreCapability::normalize_filters(query_filter));
}

Task<void> RedisDataStore::close() {
  // A client the caller supplied is left open.
  if (owns_client_ && client_) co_await client_->close();
}

RedisCapabilityArgs RedisDataStore::capability_args(std::string_view registration, Kwargs kwargs) {
  RedisRegistrationOptions options = RedisRegistrationOptions::from_kwargs(registration, std::move(kwargs));
  // An absent or empty "index_name" option falls back to the store's own index.
  std::string index = options.index_name && !options.index_name->empty() ? *options.index_name : index_name_;
  std::shared_ptr<KnownIndex> known;
  {
    std::lock_guard lock(known_indexes_mutex_);
    // operator[] inserts an empty slot for a new name. Under the lock, capabilities registered on
    // one index share a record; with_fulltext and with_vector, both without an index name, share
    // the one for index_name_.
    std::shared_ptr<KnownIndex>& slot = known_indexes_[index];
    if (!slot) slot = std::make_shared<KnownIndex>();
    known = slot;
  }
  return RedisCapabilityArgs{
      .index_name = std::move(index),
      .client = client_,
      .options = caps::CapabilityOptions{.encryption = initialize_encryption_capability(),
                                         .default_batch_size = options.default_batch_size},
      .known_index = std::move(known)};
}

std::shared_ptr<caps::BaseFulltextCapability> RedisDataStore::initialize_fulltext_capabilities(Kwargs kwargs) {
  return RedisFulltextCapability::create(capability_args("with_fulltext", std::move(kwargs)));
}

std::shared_ptr<caps::BaseVectorCapability> RedisDataStore::initialize_vector_capabilities(EMInvokerPtr em_invoker,
                                                                                           Kwargs kwargs) {
  return RedisVectorCapability::create(std::move(em_invoker), capability_args("with_vector", std::move(kwargs)));
}

}  // namespace tavlo_datastore::data_store::redis
