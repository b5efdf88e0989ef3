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

#include "tavlo_datastore/data_store/file_system/data_store.hpp"
#include "tavlo_datastore/data_store/object_storage/options.hpp"

namespace tavlo_datastore::data_store::object_storage {

class ObjectStorageDataStore : public file_system::FileOnlyDataStore {
 public:
  using Args = ObjectStorageDataStoreArgs;

  // DatastoreValueError for an empty endpoint ("endpoint_url cannot be empty. Check the
  // input and retry.", tested first), for a format other than "json" and "pickle" and
  // for a negative max_retries.
  static std::shared_ptr<ObjectStorageDataStore> create(Args args);
  ObjectStorageDataStore(ConstructionKey key, Args args);

  // The settings, read again at each with_file.
  Args settings() const;
  void set_settings(Args settings);

 protected:
  std::shared_ptr<core::capabilities::BaseFileCapability> initialize_file_capabilities(Kwargs kwargs) override;

 private:
  mutable std::mutex settings_mutex_;
  Args settings_;
};

}  // namespace tavlo_datastore::data_store::object_storage
