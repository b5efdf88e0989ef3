#pragma once
// ObjectStorageDataStore: the "object-storage" data store, one bucket of an
// S3-compatible object store offering only the file capability. The store holds the
// connection settings and builds an ObjectStorageFileCapability from them at each
// with_file; it opens no connection itself (the capability does, at its first
// operation).
//
//   auto store = ObjectStorageDataStore::create({.endpoint_url = "http://127.0.0.1:8333",
//       .bucket_name = "files", .access_key = "...", .secret_key = "...", .create_bucket = true});
//   store->with_file();
//   co_await store->file()->create("reports/q1", FileValue("text"));

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/data_store/base.hpp"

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
};

class ObjectStorageDataStore : public BaseDataStore {
 public:
  using Args = ObjectStorageDataStoreArgs;

  // DatastoreValueError for an empty endpoint ("endpoint_url cannot be empty. Check the
  // input and retry.", tested first) and for a format other than "json" and "pickle".
  static std::shared_ptr<ObjectStorageDataStore> create(Args args);
  ObjectStorageDataStore(ConstructionKey key, Args args);

  // The factory's constructor: the named options of Args ("namespace" for namespace_);
  // texts, "region" also null, "create_bucket" a truth value. Another option, a missing
  // required one or a wrong kind of value raises tavlo_core::TypeError.
  static std::shared_ptr<ObjectStorageDataStore> from_kwargs(Kwargs kwargs);

  // The settings, read again at each with_file.
  Args settings() const;
  void set_settings(Args settings);

  // FILE.
  std::vector<CapabilityType> supported_capabilities() const override;

  // The number of live files. Any filter is refused with DatastoreValueError; a failed
  // listing (also before with_file) is logged and raised as DatastoreRuntimeError.
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

 protected:
  std::shared_ptr<core::capabilities::BaseFileCapability> initialize_file_capabilities(Kwargs kwargs) override;

 private:
  mutable std::mutex settings_mutex_;
  Args settings_;
};

}  // namespace tavlo_datastore::data_store::object_storage
