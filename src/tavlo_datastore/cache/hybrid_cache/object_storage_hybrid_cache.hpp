#pragma once
// ObjectStorageHybridCache: entries as two objects in one bucket of an S3-compatible
// store, below the payload prefix "<object_prefix>/<cache_version>" (the version alone
// without a prefix):
//
//   <payload prefix>/<key>.<ext>                  the value, gzip ("json.gz"/"pkl.gz")
//   <payload prefix>/_metadata/<key>.json         {"expire_time": <seconds> | null,
//                                                  "serialization_format": "json"}
//
// Requests the server answers with "try again" are retried (net/s3/client.hpp,
// `max_retries`); a store's two puts and a delete's two removals repeat nothing when
// retried.
// Nothing is sent at construction: the first operation makes the client and checks the
// bucket (creating it when `create_bucket`; one another program made meanwhile is used),
// once, under a lock; a failure raises
// DatastoreRuntimeError "Failed to initialize object storage cache bucket '<bucket>'.
// Check the datastore connection and configuration, then retry." and the next
// operation tries again. Reads, listings, deletes and clears answer failures with a
// miss, the keys found, or nothing (logged); serialisation and write errors raise, a
// failed write removing both objects of the key. Expired and damaged entries are
// removed when met; a document whose "expire_time" is not a number is damaged (the
// listing skips it, removes its metadata object and goes on). Pickles are read by the
// restricted reader. The version and the prefix may not hold "." or ".." path
// segments. Keys are refused (DatastoreValueError "Invalid cache key: <key>. <reason>
// Correct the value and retry.") before any request when they hold a NUL character,
// are not UTF-8, hold an empty, "." or ".." path segment (servers fold "//", so "/"
// would name the object of "" and "a//b" that of "a/b"; "" alone is a key) or a
// backslash (servers that keep objects as files read it as "/"), and when an object
// name would pass 1,024 bytes or one of its segments 255 bytes; store, retrieve and
// delete refuse alike.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/cache/hybrid_cache/hybrid_cache.hpp"

namespace tavlo_datastore::net::s3 {
class Client;
}

namespace tavlo_datastore::cache::hybrid_cache {

struct ObjectStorageHybridCacheArgs {
  std::string endpoint_url{};  // http:// or https://
  std::string access_key{};
  std::string secret_key{};
  std::string bucket_name{};
  std::optional<std::string> region{};
  std::string object_prefix{};
  std::string cache_version{"1.0.0"};
  std::string serialization_format{"json"};  // or "pickle"
  std::shared_ptr<BaseKeyMatcher> key_matcher{};
  bool create_bucket = false;
  // Retries of a request the server answers with "try again" (500, 502, 503, 504,
  // SlowDown, RequestTimeout) or that could not connect; 0: none.
  int max_retries = 5;
};

class ObjectStorageHybridCache : public BaseHybridCache {
 public:
  using Args = ObjectStorageHybridCacheArgs;

  // DatastoreValueError, in this order: "Invalid serialization format: <format>.
  // Correct the value and retry.", "Invalid endpoint_url: endpoint_url cannot be empty.
  // Check the input and retry.", "Invalid endpoint_url: <url>. Correct the value and
  // retry." (a scheme other than http and https), then a refused version or prefix,
  // then "max_retries must be a non-negative integer. Correct the value and retry.".
  static std::shared_ptr<ObjectStorageHybridCache> create(Args args);

  const std::string& endpoint_url() const noexcept { return endpoint_url_; }
  const std::string& bucket_name() const noexcept { return bucket_name_; }
  const std::optional<std::string>& region() const noexcept { return region_; }
  const std::string& cache_version() const noexcept { return cache_version_; }
  const std::string& serialization_format() const noexcept { return serialization_format_; }
  const std::string& compression_extension() const noexcept { return compression_extension_; }
  const std::string& object_prefix() const noexcept { return object_prefix_; }
  bool create_bucket() const noexcept { return create_bucket_; }
  int max_retries() const noexcept { return max_retries_; }
  bool initialized() const noexcept { return initialized_.load(); }

  std::string payload_object_name(const std::string& key) const;
  std::string metadata_object_name(const std::string& key) const;

  Task<KeySet> retrieve_all_keys() override;
  Task<void> _clear() override;
  Task<void> _store(std::string key, boost::json::value value, std::optional<std::int64_t> ttl) override;
  Task<StoredValue> _retrieve(std::string key) override;
  Task<void> _delete(KeyOrKeys key) override;

  ~ObjectStorageHybridCache() override;

 protected:
  explicit ObjectStorageHybridCache(Args args);

  // A new client for the endpoint (tests give one over a stand-in transport).
  virtual std::shared_ptr<net::s3::Client> create_storage_client();

 private:
  Task<void> ensure_initialized();
  Task<void> initialize_bucket();
  Task<void> safe_remove_object(std::string name);
  Task<StoredValue> read_object(std::string key, std::string metadata_name, std::string payload_name);
  void validate_key(const std::string& key) const;

  std::shared_ptr<tavlo_core::Logger> logger_;
  std::string endpoint_url_;
  std::string bucket_name_;
  std::optional<std::string> region_;
  std::string cache_version_;
  std::string serialization_format_;
  std::string compression_extension_;
  bool create_bucket_;
  int max_retries_;
  std::string object_prefix_;
  std::string payload_prefix_;
  std::string metadata_prefix_;
  std::string access_key_;
  std::string secret_key_;
  std::shared_ptr<net::s3::Client> client_;  // made under init_lock_, read-only after
  std::atomic<bool> initialized_{false};
  tavlo_core::AsyncMutex init_lock_;
};

}  // namespace tavlo_datastore::cache::hybrid_cache
