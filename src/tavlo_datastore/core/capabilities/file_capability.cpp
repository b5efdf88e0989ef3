/*
 * Defines the file-store capability base: a FileValue holds either a byte string or a JSON value,
 * and each typed accessor throws TypeError when asked for the other alternative. Every storage
 * operation of the base throws DatastoreNotImplementedError. The exception is the single-key
 * delete_, which wraps its key in a one-element vector and awaits the vector overload, so an
 * implementation that provides the batch delete handles both forms.
 */
#include "tavlo_datastore/core/capabilities/file_capability.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::core::capabilities {

const std::string& FileValue::as_bytes() const {
  // get_if returns null for the other alternative, so the code falls through to the throw.
  if (const auto* b = std::get_if<Bytes>(&content_)) return b->data;
  throw tavlo_core::TypeError("The file content is not a byte string.");
}
const boost::json::value& FileValue::as_json() const {
  if (const auto* v = std::get_if<boost::json::value>(&content_)) return *v;
  throw tavlo_core::TypeError("The file content is a byte string, not a value.");
}
// Non-const overload so callers can modify the stored JSON in place.
boost::json::value& FileValue::as_json() {
  if (auto* v = std::get_if<boost::json::value>(&content_)) return *v;
  throw tavlo_core::TypeError("The file content is a byte string, not a value.");
}

Task<void> BaseFileCapability::delete_(std::string key, boost::json::object kwargs) {
  std::vector<std::string> keys{std::move(key)};
  co_await delete_(std::move(keys), std::move(kwargs));
}

// The declared bodies: reached only when an implementation defers to them.
Task<void> BaseFileCapability::create(std::string, FileValue, CreateFileArgs) {
  // The co_return after the throw is never reached; its presence is what makes each of these
  // bodies a coroutine returning Task.
  throw DatastoreNotImplementedError();
  co_return;
}
Task<std::optional<FileValue>> BaseFileCapability::retrieve(std::string, boost::json::object) {
  throw DatastoreNotImplementedError();
  co_return std::nullopt;
}
Task<void> BaseFileCapability::update(std::string, UpdateFileArgs) {
  throw DatastoreNotImplementedError();
  co_return;
}
Task<void> BaseFileCapability::delete_(std::vector<std::string>, boost::json::object) {
  throw DatastoreNotImplementedError();
  co_return;
}
Task<void> BaseFileCapability::clear(std::optional<std::string>, boost::json::object) {
  throw DatastoreNotImplementedError();
  co_return;
}
Task<std::vector<std::pair<std::string, FileMetadata>>> BaseFileCapability::list(ListFilesArgs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<std::pair<std::string, FileMetadata>>{};
}
Task<bool> BaseFileCapability::exists(std::string, boost::json::object) {
  throw DatastoreNotImplementedError();
  co_return false;
}
Task<std::optional<FileMetadata>> BaseFileCapability::retrieve_metadata(std::string, boost::json::object) {
  throw DatastoreNotImplementedError();
  co_return std::nullopt;
}

}  // namespace tavlo_datastore::core::capabilities
