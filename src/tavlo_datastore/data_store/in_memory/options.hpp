#pragma once
// The options of the in-memory store, each a struct with defaults and one binder from
// named options (the factory's constructor options, the named options of a
// registration). Every binder reads through KeywordArguments, so an unknown option
// or a value of the wrong kind is the call's tavlo_core::TypeError.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"

namespace tavlo_datastore::data_store::in_memory {

// Construction options of InMemoryDataStore (the "connection" options of a
// configuration).
struct InMemoryDataStoreArgs {
  // Switches the equality index on.
  bool indexed = false;
  // The paths to index ("metadata.category", "id", ...); read only when indexed.
  std::optional<std::vector<std::string>> indexed_fields{};

  // "indexed" (any value, read for its truth) and "indexed_fields" (a list of texts,
  // or null); errors name InMemoryDataStore.__init__.
  static InMemoryDataStoreArgs from_kwargs(boost::json::object kwargs);
};

// The named options of the store's with_fulltext and with_vector.
struct InMemoryRegistrationOptions {
  // The capability's default batch size (none: the operation's own default).
  core::capabilities::BatchSize default_batch_size{};

  // "default_batch_size" (see core::capabilities::default_batch_size_option);
  // `registration` ("with_fulltext", "with_vector") names the call in errors.
  static InMemoryRegistrationOptions from_kwargs(std::string_view registration, boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::in_memory
