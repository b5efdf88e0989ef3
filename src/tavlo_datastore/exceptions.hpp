#pragma once
// The library's error family: one abstract root, the concrete errors with their
// stable codes and default messages, and the debug-information map.
//
// Every concrete error derives from BaseDatastoreError (a tavlo_core::BaseError
// mixin) and from exactly one standard-rooted generic kind, so it is caught by its
// class, by BaseDatastoreError, by its generic kind and by std::exception.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore {

using tavlo_core::DebugInfo;
using tavlo_core::ErrorInit;

// Abstract root of the library's errors; never raised itself.
class BaseDatastoreError : public tavlo_core::BaseError {
 protected:
  using tavlo_core::BaseError::BaseError;
};

// Debug information of library errors: the core keys plus five optional ones.
struct DatastoreDebugInfo : tavlo_core::DebugInfo {
  std::optional<std::string> chunk_id{};
  std::optional<std::string> stage{};
  std::optional<std::vector<std::string>> fields{};
  std::optional<std::string> capability{};
  std::optional<std::string> datastore_class{};

  boost::json::object to_object() const;
};

#define TAVLO_DS_ERROR(Name, Kind, Code, Message)                                  \
  class Name : public tavlo_core::Error<Name, BaseDatastoreError, Kind> {           \
   public:                                                                         \
    static constexpr std::string_view CLASS_NAME = #Name;                          \
    static constexpr std::string_view CODE = Code;                                 \
    static constexpr std::string_view DEFAULT_MESSAGE = Message;                   \
    using tavlo_core::Error<Name, BaseDatastoreError, Kind>::Error;                \
    Name(std::string message, const DatastoreDebugInfo& info)                      \
        : Name(ErrorInit{.message = std::move(message), .debug_info = info.to_object()}) {} \
  }

TAVLO_DS_ERROR(CacheEvictionCloseError, tavlo_core::RuntimeError, "TAVLO-DS-CACHE-EVICTION-CLOSE",
               "Failed to close cache eviction manager. Check the eviction manager state, then retry.");
TAVLO_DS_ERROR(CacheEvictionStartError, tavlo_core::RuntimeError, "TAVLO-DS-CACHE-EVICTION-START",
               "Failed to start cache eviction manager. Check the eviction manager configuration, then "
               "retry.");
TAVLO_DS_ERROR(DatastoreNotImplementedError, tavlo_core::NotImplementedError, "TAVLO-DS-NOT-IMPLEMENTED",
               "This datastore operation is not implemented. Use a datastore that supports it.");
TAVLO_DS_ERROR(DatastoreRuntimeError, tavlo_core::RuntimeError, "TAVLO-DS-RUNTIME",
               "Datastore operation failed. Check the datastore state and connection, then retry.");
TAVLO_DS_ERROR(DatastoreTypeError, tavlo_core::TypeError, "TAVLO-DS-TYPE",
               "Unsupported value type. Check the type of the value passed to the datastore, then retry.");
TAVLO_DS_ERROR(DatastoreValueError, tavlo_core::ValueError, "TAVLO-DS-VALIDATION",
               "Invalid datastore configuration. Check the datastore id, credentials, and config, then "
               "retry.");
TAVLO_DS_ERROR(DecryptionError, tavlo_core::RuntimeError, "TAVLO-DS-DECRYPTION",
               "Failed to decrypt chunk data. Check that the encryption configuration and key match the "
               "ones used to encrypt the data, then retry.");
TAVLO_DS_ERROR(EmbeddingInvocationError, tavlo_core::RuntimeError, "TAVLO-DS-EMBEDDING-INVOCATION",
               "Embedding invocation failed after retries. Check the embedding model availability and "
               "input, then retry.");
TAVLO_DS_ERROR(EncryptionError, tavlo_core::RuntimeError, "TAVLO-DS-ENCRYPTION",
               "Failed to encrypt chunk data. Check the encryption configuration and key, then retry.");
TAVLO_DS_ERROR(OpenBaoAuthenticationError, tavlo_core::ValueError, "TAVLO-DS-OPENBAO-AUTH",
               "Failed to authenticate with OpenBao. Check the OpenBao URL and token, then retry.");

#undef TAVLO_DS_ERROR

// One or more batches failed under the best-effort strategy. Counts as no generic
// kind (its standard root is std::exception).
class BatchingError : public tavlo_core::Error<BatchingError, BaseDatastoreError, std::exception> {
 public:
  static constexpr std::string_view CLASS_NAME = "BatchingError";
  static constexpr std::string_view CODE = "TAVLO-DS-BATCHING";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "Errors occurred during batch processing. Inspect the collected errors, then retry.";

  explicit BatchingError(std::vector<std::exception_ptr> errors);

  // The errors handed to the constructor, unchanged and in order.
  const std::vector<std::exception_ptr>& errors() const noexcept { return *errors_; }

 private:
  std::shared_ptr<const std::vector<std::exception_ptr>> errors_;
};

}  // namespace tavlo_datastore
