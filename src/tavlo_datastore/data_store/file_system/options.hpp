#pragma once
// The options of the file-system store: a struct with defaults and one binder from
// named options (the factory's constructor options). An unknown option or a value of
// the wrong kind is the call's tavlo_core::TypeError.

#include <string>

#include <boost/json/object.hpp>

namespace tavlo_datastore::data_store::file_system {

struct FileSystemDataStoreArgs {
  // Root directory of the file tree (required).
  std::string root_dir{};
  // Namespace (version) folder below the root; must be a relative path inside it.
  std::string namespace_{"1.0.0"};
  // How values that are neither text nor bytes are stored: "json" or "pickle".
  std::string serialization_format{"json"};

  // "root_dir" (required), "namespace" and "serialization_format" (texts); errors name
  // FileSystemDataStore.__init__.
  static FileSystemDataStoreArgs from_kwargs(boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::file_system
