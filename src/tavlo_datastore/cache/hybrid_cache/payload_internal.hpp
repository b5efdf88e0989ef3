#pragma once
// The stored value of the file-system and object-storage hybrid caches: the value as
// JSON text in UTF-8 (Python's json.dumps form) or as a pickle of plain values, then
// one gzip stream at level 9. Payloads come from shared storage: a pickle is read only
// by the restricted reader (plain values; anything else is a corrupt payload).

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tavlo_datastore::cache::hybrid_cache::internal {

// The payload extension of a format: "json" -> "json.gz", "pickle" -> "pkl.gz";
// nullopt for any other text.
std::optional<std::string_view> compression_extension_of(std::string_view format);

// The gzip-compressed payload of `value` in `format` ("json" or "pickle").
std::string encode_payload(const boost::json::value& value, std::string_view format);

// The value of an uncompressed payload in `format`; raises a tavlo_core::ValueError
// kind for text that is not JSON, a pickle that is malformed or holds more than plain
// values, and a pickled byte string.
boost::json::value decode_uncompressed(std::string_view data, std::string_view format);

}  // namespace tavlo_datastore::cache::hybrid_cache::internal
