/*
 * Checks a cache key: a value that is not a JSON string raises DatastoreTypeError, and a string
 * left empty after py_strip raises DatastoreValueError.
 */
#include "tavlo_datastore/data_store/in_memory/utils.hpp"

#include <string_view>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::in_memory {

void validate_cache_key(const boost::json::value& key) {
  const boost::json::string* text = key.if_string();
  if (text == nullptr) {
    throw DatastoreTypeError("Cache key must be a string. Pass a value of the supported type and retry.");
  }
  // Stripping first means text made only of what py_strip removes counts as empty too.
  if (internal::py_strip(std::string_view(*text)).empty()) {
    throw DatastoreValueError("Cache key cannot be empty. Check the input and retry.");
  }
}

}  // namespace tavlo_datastore::data_store::in_memory
