#pragma once
// ObjectStorageFileCapability: the file capability over one bucket of an S3-compatible
// object store. Every key is two objects: a payload object
// "<prefix>/<namespace>/<key>_<generation>.<ext>" (a new name for every value written)
// and the metadata object "<prefix>/<namespace>/_metadata/<key>.json", which names its
// payload under "payload_object_name" and is written last. A key exists exactly when its
// metadata object can be read; expiry is lazy.
//
// Soundness beyond the plain steps:
// - Only an S3 reply of status 404 with the code NoSuchKey or NoSuchBucket means "no
//   such object"; every other failure (a time-out, a 500, a 403) is a failure, so a
//   transient error never makes a live entry look absent.
// - The document is built (and the time to live converted) before the payload is put:
//   a bad ttl or metadata leaves nothing behind.
// - A new payload object is removed after a failed document put only when the server
//   refused the put; after a transport failure or a cancellation the put may have
//   landed, and removing the payload could leave a document without its payload.
// - delete removes the document before the payload, so a key is never left with a
//   document whose payload is gone.
// - create puts its document only where none is (If-None-Match: *): of two programs
//   creating one key at once, the one whose put is refused (412) removes its own payload
//   and reports the key as existing. A document in the way that holds no live entry
//   (expired or unreadable) is removed and the put made again. A server that ignores the
//   condition lets the document put last make the entry.
// - update puts its document only over the one it read (If-Match: that one's ETag), and
//   delete and the removal of an expired or unreadable document remove it only as read
//   (If-Match on the DELETE). An update that lost its race to another program reads the
//   document again and is made on it (a key deleted meanwhile is refused as missing, its
//   new payload removed); a delete whose document changed reads it again. So the payload
//   removed is always the one the replaced or removed document named, and no payload is
//   left that no document names. On a server that ignores the conditions, an update
//   racing a delete can leave its new payload, or the one it replaced, unnamed.
//
// - Every request is retried when the server answers "try again" (the client's policy,
//   max_retries). A create whose document put is refused (412) after retries, when its
//   earlier attempt stored the document and another program changed it since, knows the
//   document by the payload it names, and has created the key. An update refused so reads
//   the document again: one that names its payload is its own (made); otherwise it puts
//   its payload again (the program that replaced its document may have removed it) before
//   the next put, and removes the payload of the document it meant to replace when no
//   document names it now. A delete refused so removes the payload of the document it
//   meant to remove when no document names it now. After retries a failed put is no
//   longer known to have stored nothing: its payload stays.
//
// Construction touches no network: the client is made and the bucket tested (or
// created) once, by the first operation, under an AsyncMutex.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/file_capability.hpp"
#include "tavlo_datastore/net/s3/client.hpp"

namespace tavlo_datastore::data_store::object_storage {

namespace caps = core::capabilities;
using tavlo_core::Task;

struct ObjectStorageFileCapabilityArgs {
  std::string endpoint_url{};
  std::string access_key{};
  std::string secret_key{};
  std::string bucket_name{};
  std::optional<std::string> region{};
  std::string object_prefix{};
  std::string namespace_{"1.0.0"};
  std::string serialization_format{"json"};
  bool create_bucket = false;
  // Retries of a request the server answers with "try again" (net/s3/client.hpp); 0: none.
  int max_retries = 5;
};

class ObjectStorageFileCapability : public caps::BaseFileCapability,
                                    public std::enable_shared_from_this<ObjectStorageFileCapability> {
 public:
  using Args = ObjectStorageFileCapabilityArgs;

  // DatastoreValueError for a format other than "json" and "pickle", an empty endpoint,
  // a scheme other than http and https, or a negative max_retries. No network traffic.
  static std::shared_ptr<ObjectStorageFileCapability> create(Args args);

  using caps::BaseFileCapability::delete_;

  Task<void> create(std::string key, caps::FileValue value, caps::CreateFileArgs args = {}) override;
  Task<std::optional<caps::FileValue>> retrieve(std::string key, boost::json::object kwargs = {}) override;
  Task<void> update(std::string key, caps::UpdateFileArgs args = {}) override;
  Task<void> delete_(std::vector<std::string> keys, boost::json::object kwargs = {}) override;
  Task<void> clear(std::optional<std::string> prefix = std::nullopt, boost::json::object kwargs = {}) override;
  Task<std::vector<std::pair<std::string, caps::FileMetadata>>> list(caps::ListFilesArgs args = {}) override;
  Task<bool> exists(std::string key, boost::json::object kwargs = {}) override;
  Task<std::optional<caps::FileMetadata>> retrieve_metadata(std::string key, boost::json::object kwargs = {}) override;

  const std::string& endpoint_url() const noexcept { return endpoint_url_; }
  const std::string& bucket_name() const noexcept { return bucket_name_; }
  const std::optional<std::string>& region() const noexcept { return region_; }
  const std::string& namespace_() const noexcept { return namespace_name_; }
  const std::string& serialization_format() const noexcept { return serialization_format_; }
  bool create_bucket() const noexcept { return create_bucket_; }
  int max_retries() const noexcept { return max_retries_; }
  // The object prefix without leading or trailing "/".
  const std::string& object_prefix() const noexcept { return object_prefix_; }

  // Object names: the payload of a key (with a generation, or without one: the name a
  // document without "payload_object_name" implies) and its metadata object.
  std::string payload_object_name(std::string_view key, std::string_view generation = "") const;
  std::string metadata_object_name(std::string_view key) const;

  // The client's endpoint ("host[:port]") and TLS flag made from endpoint_url, as the
  // first operation makes them; tavlo_core::ValueError for a malformed port.
  std::pair<std::string, bool> client_endpoint() const;

 protected:
  // `transport` null: the library's HTTP transport.
  ObjectStorageFileCapability(Args args, net::s3::Transport transport);

 private:
  Task<void> ensure_initialized();
  // retrieve_metadata without the key check; `remove_unreadable`: a document that cannot
  // be read is removed too (create replaces it).
  Task<std::optional<caps::FileMetadata>> lookup(std::string key, bool remove_unreadable);
  // The key's metadata object as stored: its bytes, its ETag and the document they hold
  // (none when unreadable); nullopt when there is no such object. A failure to read it
  // raises DatastoreRuntimeError.
  struct Stored {
    std::string bytes;
    std::string etag;
    std::optional<caps::FileMetadata> document;
  };
  Task<std::optional<Stored>> read_stored(std::string key);
  // True for a live document; an expired one is removed (if it is still the one read),
  // with the payload it names.
  Task<bool> live_or_removed(std::string key, Stored stored);
  // Removes the key's document if it is still the one of `etag` (any, for an empty
  // one); false only when it was not, because another program changed it (412). Other
  // failures are logged and answer true, as the removals that follow go on regardless.
  // `payload`: the payload that document names (empty: unknown), removed here when the
  // refusal came after retries that may have removed the document, and no document
  // names it now.
  Task<bool> remove_document(std::string key, std::string etag, std::string payload = {});
  // The payload a document names, or the name without a generation that a document
  // without "payload_object_name" implies.
  std::string payload_named_by(std::string_view key, const caps::FileMetadata& document) const;
  // Removes the payload under the key's name without a generation (an entry of an older
  // tree whose document is gone or unreadable), unless that name is the payload another
  // key's document names: key "x_<ms>_<hex8>" shares it with key "x" at that generation.
  Task<void> remove_generationless_payload(std::string key);
  Task<std::optional<caps::FileMetadata>> read_metadata_raw(std::string key);
  Task<void> remove_raw_object(std::string name);
  std::string key_of_listed(const std::string& name) const;

  std::shared_ptr<tavlo_core::Logger> logger_;
  std::string endpoint_url_;
  std::string bucket_name_;
  std::optional<std::string> region_;
  std::string namespace_name_;
  std::string serialization_format_;
  bool create_bucket_;
  int max_retries_;
  std::string object_prefix_;
  std::string payload_prefix_;
  std::string metadata_prefix_;
  std::string access_key_;
  std::string secret_key_;
  net::s3::Transport transport_;
  std::shared_ptr<net::s3::Client> client_;  // made under init_lock_
  std::atomic<bool> initialized_{false};
  tavlo_core::AsyncMutex init_lock_;
};

}  // namespace tavlo_datastore::data_store::object_storage
