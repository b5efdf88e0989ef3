/*
 * Implements the store's capability registry and encryption wiring. Each with_... snapshots the
 * encryption capability, runs a virtual hook without the lock, and store_handler records the
 * handler in handlers_ under mutex_. The accessors check supported_capabilities, then
 * registration, and then return the handler. with_encryption records the encryptor and fields,
 * builds a capability through a hook, and hands it to every slot that accepts encryption.
 * store_handler reconciles handlers whose hooks ran while a configuration completed. mutex_ guards
 * handlers_ and the encryption state. The hooks and supported_capabilities always run outside it,
 * so they may call the locking getters.
 */
#include "tavlo_datastore/data_store/base.hpp"

#include <algorithm>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store {

namespace caps = core::capabilities;

namespace {

bool is_null(const CapabilityHandler& handler) {
  // Tests whichever alternative the variant holds, since each kind has its own pointer type.
  return std::visit([](const auto& pointer) { return pointer == nullptr; }, handler);
}

// The handler as a DataStoreCapability, or null when it is not one.
std::shared_ptr<caps::DataStoreCapability> as_data_store_capability(const CapabilityHandler& handler) {
  return std::visit(
      [](const auto& pointer) -> std::shared_ptr<caps::DataStoreCapability> {
        using Handler = typename std::decay_t<decltype(pointer)>::element_type;
        // Handler types derived from DataStoreCapability convert statically. Others (graph, file)
        // become a DataStoreCapability only when their concrete class also derives from it;
        // otherwise the cast gives null and the slot gets no encryption.
        if constexpr (std::is_base_of_v<caps::DataStoreCapability, Handler>) {
          return pointer;
        } else {
          return std::dynamic_pointer_cast<caps::DataStoreCapability>(pointer);
        }
      },
      handler);
}

}  // namespace

BaseDataStore::BaseDataStore(ConstructionKey)
    : logger_(tavlo_core::LoggerManager().get_logger("tavlo_datastore.data_store.base")) {}

std::vector<CapabilityType> BaseDataStore::supported_capabilities() const {
  throw DatastoreNotImplementedError();
}

Task<std::int64_t> BaseDataStore::get_size(std::optional<core::filters::FilterInput>) {
  throw DatastoreNotImplementedError();
  // co_return makes the body a coroutine, so it returns Task<std::int64_t>. The line itself is
  // never reached.
  co_return 0;
}

boost::json::value BaseDataStore::translate_query_filter(const core::filters::FilterInput&, Kwargs) {
  throw DatastoreNotImplementedError();
}

// ---- registry ---------------------------------------------------------------------

std::vector<CapabilityType> BaseDataStore::registered_capabilities() const {
  // The kinds are copied under the lock so that callers iterate without holding it.
  std::lock_guard lock(mutex_);
  std::vector<CapabilityType> out;
  out.reserve(handlers_.size());
  for (const auto& slot : handlers_) out.push_back(slot.kind);
  return out;
}

CapabilityHandler BaseDataStore::get_capability_property(CapabilityType capability) const {
  return get_capability_property(to_string(capability));
}

CapabilityHandler BaseDataStore::get_capability_property(std::string_view capability) const {
  // supported_capabilities is virtual and is read before the lock is taken. Support is checked
  // first: a store supporting only fulltext gets NotSupportedException for "graph". If it supports
  // "graph" but never registered it, NotRegisteredException follows.
  const auto supported = supported_capabilities();
  auto named = [&](CapabilityType kind) { return kind == capability; };
  if (std::none_of(supported.begin(), supported.end(), named)) {
    throw NotSupportedException(std::string(capability), data_store_class());
  }
  const auto registered = registered_capabilities();
  auto kind = std::find_if(registered.begin(), registered.end(), named);
  if (kind == registered.end()) throw NotRegisteredException(std::string(capability), data_store_class());
  // The matched CapabilityType is passed on, so the text form ends in the same lookup as the enum
  // overload.
  return get_capability_handler(*kind);
}

CapabilityHandler BaseDataStore::get_capability_handler(CapabilityType capability) const {
  std::optional<CapabilityHandler> handler;
  {
    std::lock_guard lock(mutex_);
    // Kinds are unique because store_handler replaces in place, so at most one slot matches.
    for (const auto& slot : handlers_) {
      if (slot.kind == capability) handler = slot.handler;
    }
  }
  // A registered kind whose hook gave a null pointer counts as not supported.
  if (!handler || is_null(*handler)) throw NotSupportedException(capability, data_store_class());
  return *handler;
}

std::shared_ptr<caps::BaseFulltextCapability> BaseDataStore::fulltext() const {
  // std::get matches because each with_... stores its own hook's pointer type under its kind.
  return typed_property<caps::BaseFulltextCapability>(CapabilityType::FULLTEXT);
}
std::shared_ptr<caps::BaseVectorCapability> BaseDataStore::vector() const {
  return typed_property<caps::BaseVectorCapability>(CapabilityType::VECTOR);
}
std::shared_ptr<caps::BaseGraphCapability> BaseDataStore::graph() const {
  return typed_property<caps::BaseGraphCapability>(CapabilityType::GRAPH);
}
std::shared_ptr<caps::BaseHybridCapability> BaseDataStore::hybrid() const {
  return typed_property<caps::BaseHybridCapability>(CapabilityType::HYBRID);
}
std::shared_ptr<caps::BaseFileCapability> BaseDataStore::file() const {
  return typed_property<caps::BaseFileCapability>(CapabilityType::FILE);
}

void BaseDataStore::store_handler(CapabilityType kind, CapabilityHandler handler,
                                  const std::shared_ptr<caps::EncryptionCapability>& encryption_before_hook) {
  // The cast runs before the lock, so the dynamic_pointer_cast does not hold mutex_.
  auto capability = as_data_store_capability(handler);
  std::lock_guard lock(mutex_);
  // A with_encryption that completed while the hook ran did not see this handler, and
  // the hook may have built it from the settings before: hand it the current
  // encryption, as that call would have.
  if (capability && encryption_capability_ && encryption_capability_ != encryption_before_hook) {
    capability->update_encryption(encryption_capability_);
  }
  // Replacing in place keeps the order of first registration. The cached capability is refreshed
  // as well, so encryption updates reach the new handler.
  for (auto& slot : handlers_) {
    if (slot.kind == kind) {
      slot.handler = std::move(handler);
      slot.capability = std::move(capability);
      return;
    }
  }
  handlers_.push_back({kind, std::move(handler), std::move(capability)});
}

// ---- registration -----------------------------------------------------------------

BaseDataStore& BaseDataStore::with_fulltext(Kwargs kwargs) {
  // Snapshot before the hook. Example: the snapshot is null, the hook runs, and a concurrent
  // with_encryption sets E1 and updates the existing slots. store_handler then sees E1 differ from
  // null and hands E1 to this handler.
  auto encryption = encryption_capability();
  store_handler(CapabilityType::FULLTEXT, initialize_fulltext_capabilities(std::move(kwargs)), encryption);
  return *this;
}

BaseDataStore& BaseDataStore::with_vector(EMInvokerPtr em_invoker, Kwargs kwargs) {
  // A vector handler embeds every text with this invoker: refuse a missing one now
  // rather than at the handler's first use.
  if (!em_invoker) throw DatastoreValueError(std::string(caps::EM_INVOKER_REQUIRED_MESSAGE));
  auto encryption = encryption_capability();
  store_handler(CapabilityType::VECTOR, initialize_vector_capabilities(std::move(em_invoker), std::move(kwargs)),
                encryption);
  return *this;
}

BaseDataStore& BaseDataStore::with_graph(Kwargs kwargs) {
  auto encryption = encryption_capability();
  // A graph handler takes no encryption unless its class is also a DataStoreCapability.
  store_handler(CapabilityType::GRAPH, initialize_graph_capabilities(std::move(kwargs)), encryption);
  return *this;
}

BaseDataStore& BaseDataStore::with_hybrid(std::vector<caps::SearchConfig> config, Kwargs kwargs) {
  auto encryption = encryption_capability();
  store_handler(CapabilityType::HYBRID, initialize_hybrid_capabilities(std::move(config), std::move(kwargs)),
                encryption);
  return *this;
}

BaseDataStore& BaseDataStore::with_file(Kwargs kwargs) {
  auto encryption = encryption_capability();
  store_handler(CapabilityType::FILE, initialize_file_capabilities(std::move(kwargs)), encryption);
  return *this;
}

std::shared_ptr<caps::BaseFulltextCapability> BaseDataStore::initialize_fulltext_capabilities(Kwargs) {
  throw DatastoreNotImplementedError();
}
std::shared_ptr<caps::BaseVectorCapability> BaseDataStore::initialize_vector_capabilities(EMInvokerPtr, Kwargs) {
  throw DatastoreNotImplementedError();
}
std::shared_ptr<caps::BaseGraphCapability> BaseDataStore::initialize_graph_capabilities(Kwargs) {
  throw DatastoreNotImplementedError();
}
std::shared_ptr<caps::BaseHybridCapability> BaseDataStore::initialize_hybrid_capabilities(
    std::vector<caps::SearchConfig>, Kwargs) {
  throw DatastoreNotImplementedError();
}
std::shared_ptr<caps::BaseFileCapability> BaseDataStore::initialize_file_capabilities(Kwargs) {
  throw DatastoreNotImplementedError();
}

// ---- encryption -------------------------------------------------------------------

BaseDataStore& BaseDataStore::with_encryption(EncryptorPtr encryptor, std::vector<std::string> fields) {
  // Every check runs before any state changes. A rejected field name from validate_field_names
  // leaves the old configuration intact.
  if (!encryptor) throw DatastoreValueError("Encryptor cannot be None. Correct the value and retry.");
  if (fields.empty()) {
    throw DatastoreValueError("At least one field must be specified for encryption. Correct the value and retry.");
  }
  caps::EncryptionCapability::validate_field_names(fields);
  {
    // Encryptor and fields are replaced together under the lock, so the getters never see a mixed
    // pair.
    std::lock_guard lock(mutex_);
    if (encryptor_ || !encrypted_fields_.empty()) {
      logger_->warn("Overwriting existing encryption configuration. Previous encryptor and fields will be replaced.");
    }
    encryptor_ = std::move(encryptor);
    encrypted_fields_ = std::set<std::string>(fields.begin(), fields.end());
  }

  // Runs with the lock released: the base hook reads the settings through
  // build_encryption_capability, which locks mutex_, and std::mutex is not recursive.
  auto capability = initialize_encryption_capability();
  // A null result is refused before encryption_capability_ changes, but the encryptor and fields
  // stay replaced.
  if (!capability) {
    throw DatastoreTypeError(
        "Expected encryption capability after encryption is configured. Pass a value of the supported type and "
        "retry.");
  }
  // Under the lock, so that concurrent configurations leave every handler with the
  // capability recorded last, and registrations see either this update or the new
  // capability (store_handler).
  std::lock_guard lock(mutex_);
  encryption_capability_ = capability;
  for (const auto& slot : handlers_) {
    // Graph or file handlers that are also DataStoreCapability receive the update too.
    if (slot.capability) slot.capability->update_encryption(capability);
  }
  return *this;
}

std::shared_ptr<caps::EncryptionCapability> BaseDataStore::initialize_encryption_capability(Kwargs) {
  const auto supported = supported_capabilities();
  // Only these kinds carry encryptable content. A store supporting only graph or file gets
  // DatastoreNotImplementedError.
  auto encryptable = [](CapabilityType kind) {
    return kind == CapabilityType::FULLTEXT || kind == CapabilityType::VECTOR || kind == CapabilityType::HYBRID;
  };
  if (std::none_of(supported.begin(), supported.end(), encryptable)) throw DatastoreNotImplementedError();
  return build_encryption_capability();
}

std::shared_ptr<caps::EncryptionCapability> BaseDataStore::build_encryption_capability() const {
  EncryptorPtr encryptor;
  std::set<std::string> fields;
  {
    // The settings are copied under the lock, and the capability is built after the lock is
    // released.
    std::lock_guard lock(mutex_);
    encryptor = encryptor_;
    fields = encrypted_fields_;
  }
  // Null before any with_encryption, so hooks can pass the result to handlers unconditionally.
  if (!encryptor || fields.empty()) return nullptr;
  return std::make_shared<caps::EncryptionCapability>(std::move(encryptor), std::move(fields));
}

EncryptorPtr BaseDataStore::encryptor() const {
  std::lock_guard lock(mutex_);
  return encryptor_;
}

std::set<std::string> BaseDataStore::encrypted_fields() const {
  std::lock_guard lock(mutex_);
  return encrypted_fields_;
}

std::shared_ptr<caps::EncryptionCapability> BaseDataStore::encryption_capability() const {
  std::lock_guard lock(mutex_);
  return encryption_capability_;
}

// ---- size errors ------------------------------------------------------------------

void BaseDataStore::handle_get_size_error(std::exception_ptr error, std::string_view context) const {
  std::string location;
  // Example: with context "for index articles" the log reads "Failed to get size from datastore
  // for index articles: <message>". An empty context adds nothing, not even the space.
  if (!context.empty()) {
    location.push_back(' ');
    location.append(context);
  }
  logger_->error("Failed to get size from {}{}: {}", size_error_source(), location,
                 tavlo_core::exception_message(error));
  // The caught error is kept as the cause, so its detail survives behind the generic message.
  throw DatastoreRuntimeError(tavlo_core::ErrorInit{
      .message = "Failed to get size. Check the datastore connection and configuration, then retry.",
      .cause = error});
}

}  // namespace tavlo_datastore::data_store
