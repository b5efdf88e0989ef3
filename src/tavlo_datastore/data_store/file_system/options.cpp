/*
 * Binds the named constructor options of the file-system store onto FileSystemDataStoreArgs,
 * starting from its defaults: root_dir is marked required, then each of the three options is read
 * into its field before finish ends the binding.
 */
#include "tavlo_datastore/data_store/file_system/options.hpp"

#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"

namespace tavlo_datastore::data_store::file_system {

FileSystemDataStoreArgs FileSystemDataStoreArgs::from_kwargs(boost::json::object kwargs) {
  FileSystemDataStoreArgs args;
  ConstructorOptions in("FileSystemDataStore", std::move(kwargs));
  in.required("root_dir");
  in.read("root_dir", args.root_dir);
  in.read("namespace", args.namespace_);
  in.read("serialization_format", args.serialization_format);
  in.finish();
  return args;
}

}  // namespace tavlo_datastore::data_store::file_system
