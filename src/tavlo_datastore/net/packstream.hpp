#pragma once
// PackStream version 1, the value encoding of the Bolt protocol: a writer that
// appends values and structure headers to a byte string, and a reader that turns
// bytes back into JSON values.
//
// Values map onto boost::json as the library's dynamic values do: null, booleans,
// 64-bit integers, doubles, UTF-8 text, lists and maps.
//
// The reader turns the structures a server sends inside records into plain values:
//   - a node becomes the map of its properties; a relationship (bound or unbound)
//     too; a path becomes the list of its nodes and relationships in path order;
//   - dates, times, date-times and durations become ISO-8601 text in the form the
//     server's own toString() gives ("2024-03-01", "12:30:05.250+01:00",
//     "2024-03-01T12:30Z", "2024-03-01T12:30+01:00[Europe/Berlin]", "P1Y2M3DT4H");
//   - points become the server's text too ("point({x: 1.0, y: 2.0, crs: 'cartesian'})",
//     numbers as Python writes them);
//   - byte arrays become lists of integers 0 to 255, and a structure of another kind
//     the map {"signature": <its tag as a one-character text>, "fields": [...]}.
// So every well-formed value converts; truncated data, a map key that is not a text,
// an unknown marker or nesting deeper than 512 raise PackStreamError.
// Byte arrays are never written (no library value holds them).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tavlo_datastore::net::packstream {

// Malformed or unsupported PackStream data.
class PackStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends PackStream values to a byte string.
class Packer {
 public:
  explicit Packer(std::string& out) : out_(out) {}

  // Any JSON value. An unsigned integer above the signed 64-bit range raises
  // PackStreamError (PackStream integers are signed).
  void value(const boost::json::value& v);
  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void floating(double v);
  void text(std::string_view v);
  void list_header(std::size_t size);
  void map_header(std::size_t size);
  // A structure of `fields` values (at most 15) tagged `tag`; the fields follow.
  void struct_header(std::uint8_t tag, std::size_t fields);
  void map(const boost::json::object& v);

 private:
  void sized(std::size_t size, std::uint8_t tiny, std::uint8_t m8, std::uint8_t m16, std::uint8_t m32,
             bool has8);
  std::string& out_;
};

// Reads PackStream values from a byte range (not owned; it must outlive the reader).
class Unpacker {
 public:
  Unpacker(const void* data, std::size_t size)
      : p_(static_cast<const std::uint8_t*>(data)), end_(p_ + size) {}

  // The next value, with the structures described above turned into plain values.
  boost::json::value value();
  // The header of the structure that comes next: its tag; `fields` receives the
  // number of fields. PackStreamError when the next value is not a structure.
  std::uint8_t struct_header(std::size_t& fields);
  // The size of the list that comes next; PackStreamError when the next value is not a
  // list. Its items follow (read them with value()).
  std::size_t list_header();
  bool at_end() const noexcept { return p_ == end_; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

 private:
  std::uint8_t byte();
  std::uint64_t be(std::size_t n);
  std::string_view bytes(std::size_t n);
  boost::json::value structure(std::uint8_t tag, std::size_t fields);
  boost::json::value list_of(std::size_t size);
  boost::json::value bytes_of(std::size_t size);
  boost::json::value map_of(std::size_t size);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  int depth_ = 0;
};

// Structure tags of the values a server sends.
namespace tag {
inline constexpr std::uint8_t NODE = 0x4E;                  // 'N'
inline constexpr std::uint8_t RELATIONSHIP = 0x52;          // 'R'
inline constexpr std::uint8_t UNBOUND_RELATIONSHIP = 0x72;  // 'r'
inline constexpr std::uint8_t PATH = 0x50;                  // 'P'
inline constexpr std::uint8_t DATE = 0x44;                  // 'D'
inline constexpr std::uint8_t TIME = 0x54;                  // 'T'
inline constexpr std::uint8_t LOCAL_TIME = 0x74;            // 't'
inline constexpr std::uint8_t DATE_TIME = 0x49;             // 'I'
inline constexpr std::uint8_t DATE_TIME_ZONE_ID = 0x69;     // 'i'
inline constexpr std::uint8_t LOCAL_DATE_TIME = 0x64;       // 'd'
inline constexpr std::uint8_t DURATION = 0x45;              // 'E'
inline constexpr std::uint8_t POINT_2D = 0x58;              // 'X'
inline constexpr std::uint8_t POINT_3D = 0x59;              // 'Y'
}  // namespace tag

// The ISO-8601 forms used for temporal values (exposed for tests).
std::string iso_date(std::int64_t epoch_days);
std::string iso_local_time(std::int64_t nanos_of_day);
std::string iso_offset(std::int64_t offset_seconds);
std::string iso_duration(std::int64_t months, std::int64_t days, std::int64_t seconds, std::int64_t nanos);
// UTC offset in seconds of the named time zone at the instant (UTC seconds); 0 for an
// unknown zone.
std::int64_t zone_offset_seconds(std::string_view zone_id, std::int64_t utc_seconds);

}  // namespace tavlo_datastore::net::packstream
