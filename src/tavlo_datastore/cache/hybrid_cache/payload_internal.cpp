/*
 * Builds and reads the hybrid caches' stored payloads. It maps a format to its compressed
 * extension and gzips a value's JSON text or pickle bytes. It also reads a payload that has
 * already been decompressed back into a value. Only an exact match of the JSON format constant
 * selects JSON; every other format is treated as pickle.
 */
#include "tavlo_datastore/cache/hybrid_cache/payload_internal.hpp"

#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/file_system/pickle.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::cache::hybrid_cache::internal {

namespace fsys = data_store::file_system;

std::optional<std::string_view> compression_extension_of(std::string_view format) {
  if (format == fsys::FORMAT_JSON) return "json.gz";
  if (format == fsys::FORMAT_PICKLE) return "pkl.gz";
  return std::nullopt;
}

std::string encode_payload(const boost::json::value& value, std::string_view format) {
  if (format == fsys::FORMAT_JSON) return fsys::gzip_compress(tavlo_datastore::internal::py_json_dumps(value));
  // Any format other than JSON reaches this line, so an unrecognised format is pickled rather than
  // refused.
  return fsys::gzip_compress(fsys::pickle_dumps(fsys::FileValue(value)));
}

boost::json::value decode_uncompressed(std::string_view data, std::string_view format) {
  if (format == fsys::FORMAT_JSON) return tavlo_datastore::internal::py_json_loads(data);
  auto value = fsys::pickle_loads(data);
  // A top-level byte string is refused even when the pickle reader accepts it, because a cached
  // value has to be a JSON value.
  if (value.is_bytes()) throw fsys::PickleUnsupportedError("a byte string is not a cached value");
  return std::move(value.as_json());
}

}  // namespace tavlo_datastore::cache::hybrid_cache::internal
