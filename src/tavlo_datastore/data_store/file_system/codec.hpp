#pragma once
// The stored form of a file, shared by the file-system and object-storage stores: the
// payload (the value encoded by its marker, then one gzip member at level 9) and the
// metadata document (a JSON object written as Python's json.dumps writes it: ASCII,
// ", " and ": ", NaN and Infinity), with the expiry rule and the unique names of
// temporary files and payload generations.
//
// Markers: "bytes" (a byte string, unchanged), "str" (text in UTF-8), "json" (any
// other value as JSON text) and "pickle" (any other value as a pickle, see
// pickle.hpp). The configured format ("json" or "pickle") decides only for values
// that are neither bytes nor text.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/capabilities/file_capability.hpp"

namespace tavlo_datastore::data_store::file_system {

using core::capabilities::FileMetadata;
using core::capabilities::FileTtl;
using core::capabilities::FileValue;

inline constexpr std::string_view FORMAT_JSON = "json";
inline constexpr std::string_view FORMAT_PICKLE = "pickle";

// A payload that is not what its marker says: not gzip data (wrong magic number or
// method, failed CRC or length check), JSON text that does not parse, a pickle that is
// malformed or holds more than plain values. Retrieval answers none for these.
class CorruptPayloadError : public tavlo_core::ValueError {
 public:
  using tavlo_core::ValueError::ValueError;
};

// Any other failure to decode a payload: a gzip stream cut short or whose data cannot
// be inflated, text that is not UTF-8, a pickled value this library cannot hold.
class PayloadDecodeError : public tavlo_core::ValueError {
 public:
  using tavlo_core::ValueError::ValueError;
};

// One gzip member of `data`, compressed at level 9.
std::string gzip_compress(std::string_view data);
// The content of a gzip stream (several members are read one after the other; zero
// bytes after the last are ignored; an empty input gives empty content).
std::string gzip_decompress(std::string_view data);

struct SerializedValue {
  std::string payload;  // gzip-compressed
  std::string marker;   // "bytes", "str", "json" or "pickle"
};

// Encodes and compresses `value` under the configured `format` ("json" or "pickle").
SerializedValue serialize_value(const FileValue& value, std::string_view format);
// Decodes decompressed payload bytes by `marker`; an unknown or missing marker is read
// by the configured format. Throws CorruptPayloadError or PayloadDecodeError.
FileValue deserialize_value(std::string data, const std::optional<std::string>& marker, std::string_view format);

// gzip_decompress, then deserialize_value: the stored value of a payload as read.
FileValue decode_payload(std::string_view compressed, const std::optional<std::string>& marker,
                         std::string_view format);

// A metadata document as JSON text (ASCII, Python's separators, insertion order).
std::string dump_document(const FileMetadata& document);
// The document in `text`, or nullopt when the text is not a JSON object (any parse
// failure included).
std::optional<FileMetadata> parse_document(std::string_view text);

// The wall clock in fractional seconds since the Unix epoch.
double now_seconds();
// A time to live in seconds: an integer as it is, a text read as Python's float()
// reads it ("60", " 1.5 ", "1e3"). Other texts raise tavlo_core::ValueError
// "could not convert string to float: '<ttl>'".
double ttl_seconds(const FileTtl& ttl);
// The expiry time for a time to live given now, or null without one.
boost::json::value expire_time_for(const std::optional<FileTtl>& ttl);

// True when the document's "expire_time" is a number at or before `now`; a missing or
// null member never expires. Another kind of member raises tavlo_core::TypeError.
bool is_expired(const FileMetadata& document, double now);

// The document that create writes: the caller's fields in their order, then
// "expire_time", "serialization_format" and "content_type" (a caller field of one of
// these names keeps its place and takes the computed value).
FileMetadata create_document(const std::optional<boost::json::object>& metadata, boost::json::value expire_time,
                             const std::string& marker, const std::optional<std::string>& content_type);

// "<nanoseconds>_<8 hex digits>.tmp": the suffix of one call's temporary files.
std::string unique_suffix();
// "<milliseconds>_<8 hex digits>": the generation of one payload object.
std::string payload_generation();

// Refuses a configured format other than "json" and "pickle" (case-sensitive) with
// DatastoreValueError "Invalid serialization format: '<format>'. Expected 'json' or
// 'pickle'. Correct the value and retry."
void check_serialization_format(const std::string& format);

}  // namespace tavlo_datastore::data_store::file_system
