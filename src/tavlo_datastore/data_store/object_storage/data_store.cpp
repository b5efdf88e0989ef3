/*
 * Checks the object-storage store's settings at construction, keeps them behind a mutex, and turns
 * a copy of them into the file capability's arguments each time the file capability is
 * initialized. The store only validates and stores settings. The capability built from them makes
 * the client and checks the bucket at its first operation, and it checks the endpoint's scheme,
 * which this file does not.
 */
#include "tavlo_datastore/data_store/object_storage/data_store.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/object_storage/endpoint_internal.hpp"
#include "tavlo_datastore/data_store/object_storage/file.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::object_storage {

std::shared_ptr<ObjectStorageDataStore> ObjectStorageDataStore::create(Args args) {
  return make<ObjectStorageDataStore>(std::move(args));
}

ObjectStorageDataStore::ObjectStorageDataStore(ConstructionKey key, Args args)
    : FileOnlyDataStore(key, "ObjectStorageDataStore") {
  // The empty endpoint is rejected before the format and retry checks, so an input with several
  // faults reports this one.
  if (args.endpoint_url.empty()) throw DatastoreValueError("endpoint_url cannot be empty. Check the input and retry.");
  file_system::check_serialization_format(args.serialization_format);
  check_max_retries(args.max_retries);
  // Stored only after every check passed, so a store that was constructed never holds settings
  // that failed them.
  settings_ = std::move(args);
}

ObjectStorageDataStore::Args ObjectStorageDataStore::settings() const {
  // Returns a copy made under the lock, so a caller never sees settings half replaced by a
  // concurrent set_settings.
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void ObjectStorageDataStore::set_settings(Args settings) {
  std::lock_guard lock(settings_mutex_);
  settings_ = std::move(settings);
}

std::shared_ptr<core::capabilities::BaseFileCapability> ObjectStorageDataStore::initialize_file_capabilities(Kwargs) {
  // One snapshot feeds the whole capability; moving out of it leaves the stored settings untouched
  // for the next initialization.
  auto s = settings();
  ObjectStorageFileCapability::Args args{.endpoint_url = std::move(s.endpoint_url),
                                         .access_key = std::move(s.access_key),
                                         .secret_key = std::move(s.secret_key),
                                         .bucket_name = std::move(s.bucket_name),
                                         .region = std::move(s.region),
                                         .object_prefix = std::move(s.object_prefix),
                                         .namespace_ = std::move(s.namespace_),
                                         .serialization_format = std::move(s.serialization_format),
                                         .create_bucket = s.create_bucket,
                                         .max_retries = s.max_retries};
  return ObjectStorageFileCapability::create(std::move(args));
}

}  // namespace tavlo_datastore::data_store::object_storage
