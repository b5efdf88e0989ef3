/*
 * Binds the object-storage store's named constructor options onto ObjectStorageDataStoreArgs,
 * starting from the struct's defaults so that an absent optional option keeps its default.
 */
#include "tavlo_datastore/data_store/object_storage/options.hpp"

#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/data_store/object_storage/endpoint_internal.hpp"

namespace tavlo_datastore::data_store::object_storage {

ObjectStorageDataStoreArgs ObjectStorageDataStoreArgs::from_kwargs(boost::json::object kwargs) {
  ObjectStorageDataStoreArgs args;
  ConstructorOptions in("ObjectStorageDataStore", std::move(kwargs));
  for (const char* name : {"endpoint_url", "bucket_name", "access_key", "secret_key"}) in.required(name);
  // Read as optional so a null endpoint_url passes here and becomes an empty string, which the
  // store later refuses.
  std::optional<std::string> endpoint_url;
  in.read("endpoint_url", endpoint_url);
  args.endpoint_url = endpoint_url.value_or("");
  in.read("bucket_name", args.bucket_name);
  in.read("access_key", args.access_key);
  in.read("secret_key", args.secret_key);
  in.read("region", args.region);
  in.read("object_prefix", args.object_prefix);
  in.read("namespace", args.namespace_);
  in.read("serialization_format", args.serialization_format);
  in.read("create_bucket", args.create_bucket);
  // Read into a 64-bit integer seeded with the default (5), then checked before the narrowing cast
  // to int.
  std::int64_t max_retries = args.max_retries;
  in.read("max_retries", max_retries);
  in.finish();
  check_max_retries(max_retries);
  args.max_retries = static_cast<int>(max_retries);
  return args;
}

}  // namespace tavlo_datastore::data_store::object_storage
