#pragma once
// The options of the object-storage store: a struct with defaults and one binder from
// named options (the factory's constructor options). An unknown option or a value of
// the wrong kind is the call's tavlo_core::TypeError.

#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace tavlo_datastore::data_store::object_storage {

struct ObjectStorageDataStoreArgs {
  // Endpoint URL with its scheme, http or https (required).
  std::string endpoint_url{};
  // The bucket that holds the objects (required).
  std::string bucket_name{};
  // Access and secret key (required). The secret is never logged.
  std::string access_key{};
  std::string secret_key{};
  // Bucket region; none: the client's default.
  std::optional<std::string> region{};
  // Prefix inside the bucket under which the objects are named.
  std::string object_prefix{};
  // Namespace (version) level of every object name.
  std::string namespace_{"1.0.0"};
  // How values that are neither text nor bytes are stored: "json" or "pickle".
  std::string serialization_format{"json"};
  // Create a missing bucket at the first operation instead of failing.
  bool create_bucket = false;
  // How many times a request is sent again when the server answers "try again" (500,
  // 502, 503, 504, SlowDown, RequestTimeout) or no connection could be made; 0: never.
  int max_retries = 5;

  // "endpoint_url", "bucket_name", "access_key", "secret_key" (required texts;
  // endpoint_url may be null, which the store refuses as empty), "region" (text or
  // null), "object_prefix", "namespace", "serialization_format" (texts),
  // "create_bucket" (any value, by its truth), "max_retries" (an integer; a negative
  // one is refused as the store refuses it); errors name ObjectStorageDataStore.__init__.
  static ObjectStorageDataStoreArgs from_kwargs(boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::object_storage
