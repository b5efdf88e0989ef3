/*
 * Holds the helpers the Milvus capabilities share. One takes an integer option out of the named
 * options. Another encrypts metadata given as top-level update keys by wrapping them in a
 * "metadata" map for the encryption capability and writing the encrypted values back over the
 * plain ones. A third turns a collection-creation failure into a logged DatastoreRuntimeError, and
 * a last one asks the server a few times whether another program made a collection meanwhile. The
 * functions keep no state; each works only on the client, logger or encryption object it is given.
 */
#include <algorithm>
#include <chrono>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/data_store/milvus/operations_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::milvus::detail {

namespace json = boost::json;

std::optional<std::int64_t> take_int_option(json::object& kwargs, std::string_view name,
                                            std::optional<std::int64_t> fallback, std::string_view call) {
  auto it = kwargs.find(name);
  if (it == kwargs.end()) return fallback;
  // The value is copied before the erase, which would invalidate the iterator and the reference it
  // holds. The option is removed even when it then turns out null or of the wrong kind.
  const json::value value = it->value();
  kwargs.erase(it);
  if (value.is_null()) return fallback;
  if (value.is_int64()) return value.get_int64();
  // An unsigned value counts only up to INT64_MAX: 2^63 falls through to the TypeError. So does a
  // boolean, a text or a double such as 5.0.
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  throw tavlo_core::TypeError(std::string(call) + "() argument '" + std::string(name) + "' must be int, not " +
                              std::string(internal::py_type_name(value)));
}

json::object encrypt_direct_metadata_updates(const std::shared_ptr<core::capabilities::EncryptionCapability>& encryption,
                                             json::object update_values, const std::vector<std::string>& reserved,
                                             const std::vector<std::string>& also_excluded) {
  if (!encryption || !encryption->is_enabled()) return update_values;
  auto skipped = [&](std::string_view key) {
    return std::find(reserved.begin(), reserved.end(), key) != reserved.end() ||
           std::find(also_excluded.begin(), also_excluded.end(), key) != also_excluded.end();
  };
  json::object direct;
  // Only the entries outside both lists are collected. If none remain, the values go back
  // untouched and the encryption capability is never called.
  for (const auto& [key, value] : update_values) {
    if (!skipped(key)) direct.insert_or_assign(key, value);
  }
  if (direct.empty()) return update_values;
  json::object wrapped;
  wrapped[constants::CHUNK_KEYS::METADATA] = std::move(direct);
  json::object encrypted = encryption->encrypt_update_values(wrapped);
  const json::value* metadata = encrypted.if_contains(constants::CHUNK_KEYS::METADATA);
  // When the encryption answer has no "metadata" object, the plain values are returned as they
  // were.
  if (metadata == nullptr || !metadata->is_object()) return update_values;
  // Each encrypted value replaces the plain entry under the same top-level key. Keys that were
  // skipped keep their values.
  for (const auto& [key, value] : metadata->get_object()) update_values.insert_or_assign(key, value);
  return update_values;
}

std::string connection_message(std::string_view text) {
  return std::string(text) + ". Check the datastore connection and configuration, then retry.";
}

void raise_creation_failure(std::exception_ptr cause, tavlo_core::Logger& logger, std::string_view log_message,
                            std::string message, std::optional<std::string> collection) {
  // A cancellation leaves before anything is logged, so it is never reported as a failed creation.
  tavlo_core::rethrow_if_cancelled(cause);
  std::string text;
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  if (collection) {
    logger.error("{} (collection={}, error={})", log_message, *collection, text);
  } else {
    logger.error("{} (error={})", log_message, text);
  }
  throw DatastoreRuntimeError(tavlo_core::ErrorInit{.message = std::move(message), .cause = cause});
}

Task<bool> made_meanwhile(MilvusClient& client, std::string collection) {
  // The other program's creation may still be under way (milvus-lite answers a second
  // creation "File exists" before the first is listed): asked a few times, 0.7 s at
  // most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The waits before attempts 1, 2 and 3 are 0.05·2, 0.05·4 and 0.05·8 s, that is 0.1 + 0.2 +
    // 0.4 = 0.7 s in all. The first question is asked at once.
    if (attempt > 0) co_await tavlo_core::sleep_for(std::chrono::duration<double>(0.05 * (1 << attempt)));
    bool exists = false;
    try {
      exists = co_await client.has_collection(collection);
    } catch (...) {
      // A cancellation still propagates. Any other failure to ask answers false, so the caller
      // keeps the creation failure as its own.
      tavlo_core::rethrow_if_cancelled();
      co_return false;
    }
    if (exists) co_return true;
  }
  co_return false;
}

}  // namespace tavlo_datastore::data_store::milvus::detail
