#pragma once
// What the Milvus capabilities share besides query.hpp: reading their own named
// options, the encryption of metadata given as top-level update keys, and the
// wrapping of collection-creation failures.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/encryption_capability.hpp"

namespace tavlo_datastore::data_store::milvus {
class MilvusClient;
}

namespace tavlo_datastore::data_store::milvus::detail {

// Removes the option `name` from `kwargs` and gives its integer value (null or
// absent: `fallback`); another kind raises tavlo_core::TypeError naming `call`.
std::optional<std::int64_t> take_int_option(boost::json::object& kwargs, std::string_view name,
                                            std::optional<std::int64_t> fallback, std::string_view call);

// The update values with the configured metadata values among their top-level
// entries encrypted (entries other than "content", "metadata", the `reserved` keys
// and `also_excluded`): the capability template encrypts only "content" and the
// "metadata" map, and such entries become metadata of the stored rows. Unchanged
// when encryption is absent or not enabled.
boost::json::object encrypt_direct_metadata_updates(
    const std::shared_ptr<core::capabilities::EncryptionCapability>& encryption, boost::json::object update_values,
    const std::vector<std::string>& reserved, const std::vector<std::string>& also_excluded = {});

// Logs `log_message` at error with the cause's text (and the collection when given),
// then raises DatastoreRuntimeError `message` caused by `cause`. A cancellation is
// rethrown unchanged.
[[noreturn]] void raise_creation_failure(std::exception_ptr cause, tavlo_core::Logger& logger,
                                         std::string_view log_message, std::string message,
                                         std::optional<std::string> collection = std::nullopt);

// "<text>. Check the datastore connection and configuration, then retry."
std::string connection_message(std::string_view text);

// Whether the collection, whose creation by this program just failed, exists now:
// another program made it meanwhile, and the failure was for that alone. A failure to
// ask answers false.
tavlo_core::Task<bool> made_meanwhile(MilvusClient& client, std::string collection);

}  // namespace tavlo_datastore::data_store::milvus::detail
