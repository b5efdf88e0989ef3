/*
 * Converts between JSON values and PackStream bytes in both directions. Packer appends each
 * json::value to out_, always choosing the shortest marker for the value's size. Unpacker reads
 * from a byte range, and value() dispatches on each marker to list_of, map_of and structure, which
 * recurse back into value() under a depth limit. Known structures come out as plain JSON: nodes
 * and relationships become their property maps, paths become arrays that alternate nodes and
 * relationships, and temporal and point values become text built by the iso_* helpers, with zone
 * offsets looked up through ICU. Structures it does not know keep their tag and raw fields.
 */
#include "tavlo_datastore/net/packstream.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::net::packstream {

namespace json = boost::json;

namespace {

// Deeper nesting than this is refused rather than followed (a hostile reply could
// otherwise exhaust the stack).
constexpr int MAX_DEPTH = 512;
constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;

// Writes the low `bytes` bytes of v, most significant first: 0x1234 with 2 gives 0x12 0x34. A
// negative integer cast to uint64 yields its two's-complement bytes.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Floor division and modulo for negative epoch values.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The result takes the sign of b: floor_div(-1, 86400) is -1 and floor_mod(-1, 86400) is 86399.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count so years start in March, which puts the leap day at the end of the year. era
  // counts 400-year cycles of 146097 days, and doe is the day within the cycle.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year after the March-based one.
  y += (m <= 2);
}

// Left-pads with zeros to width and never truncates: (12345, 4) gives "12345".
void append_padded(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

// ".5", ".000000001": the fraction of a second without trailing zeros (nothing for 0).
void append_fraction(std::string& out, std::int64_t nanos) {
  // 500000000 pads to "500000000" and trims to ".5"; 1 gives ".000000001".
  if (nanos == 0) return;
  std::string digits;
  append_padded(digits, nanos, 9);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

std::string iso_date_time(std::int64_t local_seconds, std::int64_t nanos) {
  // Floor division keeps the time of day non-negative before the epoch: -1 gives day -1 and 86399
  // s, which is "T23:59:59".
  const std::int64_t days = floor_div(local_seconds, SECONDS_PER_DAY);
  const std::int64_t second_of_day = floor_mod(local_seconds, SECONDS_PER_DAY);
  return iso_date(days) + "T" + iso_local_time(second_of_day * NANOS_PER_SECOND + nanos);
}

// Accepts either integer kind JSON may produce.
std::int64_t as_int(const json::value& v) {
  if (const auto* i = v.if_int64()) return *i;
  if (const auto* u = v.if_uint64()) return static_cast<std::int64_t>(*u);
  throw PackStreamError("PackStream structure field is not an integer");
}

// Also accepts an integer, since a whole-number coordinate may arrive as an int.
double as_double(const json::value& v) {
  if (const auto* d = v.if_double()) return *d;
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  throw PackStreamError("PackStream structure field is not a float");
}

// Each coordinate is followed by ", ", so the crs or srid entry comes straight after the last one.
// The four known SRIDs get crs names, and any other is printed as a number.
std::string point_text(std::int64_t srid, const double* coords, std::size_t n) {
  static constexpr const char* AXES[] = {"x", "y", "z"};
  std::string out = "point({";
  for (std::size_t i = 0; i < n; ++i) {
    out += AXES[i];
    out += ": ";
    internal::append_py_float_repr(out, coords[i]);
    out += ", ";
  }
  switch (srid) {
    case 7203: out += "crs: 'cartesian'"; break;
    case 9157: out += "crs: 'cartesian-3d'"; break;
    case 4326: out += "crs: 'wgs-84'"; break;
    case 4979: out += "crs: 'wgs-84-3d'"; break;
    default: out += "srid: " + std::to_string(srid); break;
  }
  out += "})";
  return out;
}

}  // namespace

// ---- temporal text -------------------------------------------------------------------

std::string iso_date(std::int64_t epoch_days) {
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(epoch_days, y, m, d);
  std::string out;
  // Negative years get '-' and years past 9999 get '+', both with at least four digits: -5 gives
  // "-0005".
  if (y < 0) {
    out += '-';
    append_padded(out, -y, 4);
  } else {
    if (y > 9999) out += '+';
    append_padded(out, y, 4);
  }
  out += '-';
  append_padded(out, m, 2);
  out += '-';
  append_padded(out, d, 2);
  return out;
}

std::string iso_local_time(std::int64_t nanos_of_day) {
  // Wraps into a single day, so negative or overlong values still print a valid clock time.
  // 3661500000000 gives "01:01:01.5".
  const std::int64_t nanos = floor_mod(nanos_of_day, SECONDS_PER_DAY * NANOS_PER_SECOND);
  const std::int64_t seconds = nanos / NANOS_PER_SECOND;
  std::string out;
  append_padded(out, seconds / 3600, 2);
  out += ':';
  append_padded(out, seconds / 60 % 60, 2);
  out += ':';
  append_padded(out, seconds % 60, 2);
  append_fraction(out, nanos % NANOS_PER_SECOND);
  return out;
}

// Seconds are printed only when non-zero: -19800 gives "-05:30", 0 gives "Z".
std::string iso_offset(std::int64_t offset_seconds) {
  if (offset_seconds == 0) return "Z";
  std::string out(1, offset_seconds < 0 ? '-' : '+');
  const std::int64_t a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  append_padded(out, a / 3600, 2);
  out += ':';
  append_padded(out, a / 60 % 60, 2);
  if (a % 60 != 0) {
    out += ':';
    append_padded(out, a % 60, 2);
  }
  return out;
}

std::string iso_duration(std::int64_t months, std::int64_t days, std::int64_t seconds, std::int64_t nanos) {
  // The server's form: every component carries its own sign ("P-1Y-2M", "PT-1.5S").
  seconds += floor_div(nanos, NANOS_PER_SECOND);
  nanos = floor_mod(nanos, NANOS_PER_SECOND);
  bool negative_fraction = false;
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos = NANOS_PER_SECOND - nanos;
    negative_fraction = true;
  }
  std::string out = "P";
  // Truncating division keeps the sign on both parts: -14 months gives "-1Y-2M".
  if (months / 12 != 0) out += std::to_string(months / 12) + "Y";
  if (months % 12 != 0) out += std::to_string(months % 12) + "M";
  if (days != 0) out += std::to_string(days) + "D";
  const std::int64_t h = seconds / 3600;
  const std::int64_t m = seconds % 3600 / 60;
  const std::int64_t s = seconds % 60;
  std::string time;
  if (h != 0) time += std::to_string(h) + "H";
  if (m != 0) time += std::to_string(m) + "M";
  if (s != 0 || nanos != 0) {
    // Needed when the whole seconds are 0, so that -0.5 s prints as "PT-0.5S" rather than a
    // positive value.
    if (s == 0 && negative_fraction) time += '-';
    time += std::to_string(s);
    append_fraction(time, nanos);
    time += 'S';
  }
  if (!time.empty()) out += "T" + time;
  // An all-zero duration prints as "PT0S".
  if (out == "P") out = "PT0S";
  return out;
}

// An unknown zone id or a failed lookup gives offset 0. The instant is read as UTC (local is
// false), and the raw and daylight offsets in ms are summed and turned into seconds.
std::int64_t zone_offset_seconds(std::string_view zone_id, std::int64_t utc_seconds) {
  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(icu::StringPiece(zone_id.data(), static_cast<int32_t>(zone_id.size())));
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
  if (!zone || *zone == icu::TimeZone::getUnknown()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0;
  int32_t dst = 0;
  zone->getOffset(static_cast<UDate>(utc_seconds) * 1000.0, false, raw, dst, status);
  if (U_FAILURE(status)) return 0;
  return (static_cast<std::int64_t>(raw) + dst) / 1000;
}

// ---- Packer ---------------------------------------------------------------------------

void Packer::null() { out_.push_back(static_cast<char>(0xC0)); }

void Packer::boolean(bool v) { out_.push_back(static_cast<char>(v ? 0xC3 : 0xC2)); }

// Picks the smallest encoding. -16 to 127 fit in the marker byte itself; 200 becomes 0xC9 0x00
// 0xC8, and -17 becomes 0xC8 0xEF.
void Packer::integer(std::int64_t v) {
  if (v >= -16 && v < 128) {
    out_.push_back(static_cast<char>(static_cast<std::uint8_t>(v)));
  } else if (v >= -128 && v < 128) {
    out_.push_back(static_cast<char>(0xC8));
    put_be(out_, static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768 && v < 32768) {
    out_.push_back(static_cast<char>(0xC9));
    put_be(out_, static_cast<std::uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
    out_.push_back(static_cast<char>(0xCA));
    put_be(out_, static_cast<std::uint64_t>(v), 4);
  } else {
    out_.push_back(static_cast<char>(0xCB));
    put_be(out_, static_cast<std::uint64_t>(v), 8);
  }
}

// Writes the IEEE 754 bits big-endian after the marker.
void Packer::floating(double v) {
  out_.push_back(static_cast<char>(0xC1));
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  put_be(out_, bits, 8);
}

// Sizes under 16 go into the low nibble of the tiny marker. Otherwise the 8-, 16- or 32-bit length
// form is used: a 20-byte text gives 0xD0 0x14. Larger sizes throw.
void Packer::sized(std::size_t size, std::uint8_t tiny, std::uint8_t m8, std::uint8_t m16, std::uint8_t m32,
                   bool has8) {
  if (size < 16) {
    out_.push_back(static_cast<char>(tiny | size));
  } else if (has8 && size < 0x100) {
    out_.push_back(static_cast<char>(m8));
    put_be(out_, size, 1);
  } else if (size < 0x10000) {
    out_.push_back(static_cast<char>(m16));
    put_be(out_, size, 2);
  } else if (size <= 0xFFFFFFFFu) {
    out_.push_back(static_cast<char>(m32));
    put_be(out_, size, 4);
  } else {
    throw PackStreamError("PackStream value too large");
  }
}

void Packer::text(std::string_view v) {
  sized(v.size(), 0x80, 0xD0, 0xD1, 0xD2, true);
  out_.append(v);
}

void Packer::list_header(std::size_t size) { sized(size, 0x90, 0xD4, 0xD5, 0xD6, true); }

void Packer::map_header(std::size_t size) { sized(size, 0xA0, 0xD8, 0xD9, 0xDA, true); }

// The field count lives in the low nibble, which caps it at 15.
void Packer::struct_header(std::uint8_t tag, std::size_t fields) {
  if (fields > 15) throw PackStreamError("PackStream structure with more than 15 fields");
  out_.push_back(static_cast<char>(0xB0 | fields));
  out_.push_back(static_cast<char>(tag));
}

void Packer::map(const json::object& v) {
  map_header(v.size());
  for (const auto& entry : v) {
    text(std::string_view(entry.key()));
    value(entry.value());
  }
}

void Packer::value(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: null(); return;
    case json::kind::bool_: boolean(v.get_bool()); return;
    case json::kind::int64: integer(v.get_int64()); return;
    case json::kind::uint64:
      // PackStream integers are signed 64-bit, so larger unsigned values are refused.
      if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw PackStreamError("Integer " + std::to_string(v.get_uint64()) + " out of range");
      }
      integer(static_cast<std::int64_t>(v.get_uint64()));
      return;
    case json::kind::double_: floating(v.get_double()); return;
    case json::kind::string: text(std::string_view(v.get_string())); return;
    case json::kind::array:
      list_header(v.get_array().size());
      for (const auto& item : v.get_array()) value(item);
      return;
    case json::kind::object: map(v.get_object()); return;
  }
}

// ---- Unpacker -------------------------------------------------------------------------

std::uint8_t Unpacker::byte() {
  if (p_ == end_) throw PackStreamError("Truncated PackStream data");
  return *p_++;
}

// Checks the remaining length first, so a short buffer throws instead of reading past end_.
std::uint64_t Unpacker::be(std::size_t n) {
  if (remaining() < n) throw PackStreamError("Truncated PackStream data");
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | *p_++;
  return v;
}

// The view points into the input buffer and is valid only while that buffer is.
std::string_view Unpacker::bytes(std::size_t n) {
  if (remaining() < n) throw PackStreamError("Truncated PackStream data");
  std::string_view out(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return out;
}

// Returns the tag byte and reports the field count through fields.
std::uint8_t Unpacker::struct_header(std::size_t& fields) {
  const std::uint8_t marker = byte();
  if ((marker & 0xF0) != 0xB0) throw PackStreamError("Expected a PackStream structure");
  fields = marker & 0x0F;
  return byte();
}

std::size_t Unpacker::list_header() {
  const std::uint8_t marker = byte();
  if ((marker & 0xF0) == 0x90) return marker & 0x0F;
  if (marker == 0xD4) return be(1);
  if (marker == 0xD5) return be(2);
  if (marker == 0xD6) return be(4);
  throw PackStreamError("Expected a PackStream list");
}

// Byte arrays become JSON arrays of integers from 0 to 255.
json::value Unpacker::bytes_of(std::size_t size) {
  const std::string_view raw = bytes(size);
  json::array out;
  out.reserve(raw.size());
  for (const char c : raw) out.push_back(static_cast<std::int64_t>(static_cast<unsigned char>(c)));
  return out;
}

json::value Unpacker::list_of(std::size_t size) {
  // Every element needs at least one byte, so a claimed size larger than the remaining input is
  // refused before reserve allocates for it.
  if (size > remaining()) throw PackStreamError("Truncated PackStream data");
  json::array out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out.push_back(value());
  return out;
}

// Keys must be strings. A repeated key keeps the last value.
json::value Unpacker::map_of(std::size_t size) {
  if (size > remaining()) throw PackStreamError("Truncated PackStream data");
  json::object out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    json::value key = value();
    if (!key.is_string()) throw PackStreamError("PackStream map key is not a string");
    json::value item = value();
    out.insert_or_assign(key.get_string(), std::move(item));
  }
  return out;
}

json::value Unpacker::value() {
  // The Leave guard lowers depth_ on every exit, including exceptions, so the count matches the
  // current nesting.
  if (++depth_ > MAX_DEPTH) throw PackStreamError("PackStream value nested too deeply");
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{depth_};
  const std::uint8_t marker = byte();
  // Markers below 0x80 are positive tiny integers, and 0xF0 to 0xFF are -16 to -1.
  if (marker < 0x80) return static_cast<std::int64_t>(marker);
  if (marker >= 0xF0) return static_cast<std::int64_t>(static_cast<std::int8_t>(marker));
  switch (marker & 0xF0) {
    case 0x80: return json::string(bytes(marker & 0x0F));
    case 0x90: return list_of(marker & 0x0F);
    case 0xA0: return map_of(marker & 0x0F);
    case 0xB0: return structure(byte(), marker & 0x0F);
    default: break;
  }
  switch (marker) {
    case 0xC0: return nullptr;
    case 0xC1: {
      const std::uint64_t bits = be(8);
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 0xC2: return false;
    case 0xC3: return true;
    case 0xC8: return static_cast<std::int64_t>(static_cast<std::int8_t>(be(1)));
    case 0xC9: return static_cast<std::int64_t>(static_cast<std::int16_t>(be(2)));
    case 0xCA: return static_cast<std::int64_t>(static_cast<std::int32_t>(be(4)));
    case 0xCB: return static_cast<std::int64_t>(be(8));
    case 0xCC: return bytes_of(be(1));
    case 0xCD: return bytes_of(be(2));
    case 0xCE: return bytes_of(be(4));
    case 0xD0: return json::string(bytes(be(1)));
    case 0xD1: return json::string(bytes(be(2)));
    case 0xD2: return json::string(bytes(be(4)));
    case 0xD4: return list_of(be(1));
    case 0xD5: return list_of(be(2));
    case 0xD6: return list_of(be(4));
    case 0xD8: return map_of(be(1));
    case 0xD9: return map_of(be(2));
    case 0xDA: return map_of(be(4));
    default: break;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X", marker);
  throw PackStreamError(std::string("Unknown PackStream marker ") + hex);
}

// Every field is decoded before the tag is checked, so unknown tags keep them. Nodes and
// relationships are reduced to their property maps, and their ids and labels are dropped.
json::value Unpacker::structure(std::uint8_t tag, std::size_t fields) {
  json::array f;
  f.reserve(fields);
  for (std::size_t i = 0; i < fields; ++i) f.push_back(value());
  auto need = [&](std::size_t n) {
    if (fields < n) throw PackStreamError("PackStream structure with too few fields");
  };
  auto props = [](json::value& v) -> json::value {
    if (!v.is_object()) throw PackStreamError("PackStream entity properties are not a map");
    return std::move(v);
  };
  switch (tag) {
    case tag::NODE: need(3); return props(f[2]);
    case tag::RELATIONSHIP: need(5); return props(f[4]);
    case tag::UNBOUND_RELATIONSHIP: need(3); return props(f[2]);
    case tag::PATH: {
      need(3);
      if (!f[0].is_array() || !f[1].is_array() || !f[2].is_array()) {
        throw PackStreamError("Malformed PackStream path");
      }
      const json::array& nodes = f[0].get_array();
      const json::array& rels = f[1].get_array();
      const json::array& indices = f[2].get_array();
      // indices alternate a relationship number, 1-based with a sign for direction, and a node
      // index. [1, 1, -2, 2] gives nodes[0], rels[0], nodes[1], rels[1], nodes[2]. The sign is
      // dropped.
      if (nodes.empty() || indices.size() % 2 != 0) throw PackStreamError("Malformed PackStream path");
      json::array out;
      out.push_back(nodes[0]);
      for (std::size_t i = 0; i < indices.size(); i += 2) {
        const std::int64_t r = as_int(indices[i]);
        const std::int64_t n = as_int(indices[i + 1]);
        const std::int64_t ri = (r < 0 ? -r : r) - 1;
        if (ri < 0 || static_cast<std::size_t>(ri) >= rels.size() || n < 0 ||
            static_cast<std::size_t>(n) >= nodes.size()) {
          throw PackStreamError("Malformed PackStream path");
        }
        out.push_back(rels[static_cast<std::size_t>(ri)]);
        out.push_back(nodes[static_cast<std::size_t>(n)]);
      }
      return out;
    }
    case tag::DATE: need(1); return json::string(iso_date(as_int(f[0])));
    case tag::TIME: need(2); return json::string(iso_local_time(as_int(f[0])) + iso_offset(as_int(f[1])));
    case tag::LOCAL_TIME: need(1); return json::string(iso_local_time(as_int(f[0])));
    case tag::DATE_TIME: {
      need(3);
      // Adds the offset to field 0 to get local wall time: an offset of 3600 prints one hour
      // later, with "+01:00".
      const std::int64_t offset = as_int(f[2]);
      return json::string(iso_date_time(as_int(f[0]) + offset, as_int(f[1])) + iso_offset(offset));
    }
    case tag::DATE_TIME_ZONE_ID: {
      need(3);
      if (!f[2].is_string()) throw PackStreamError("PackStream time zone is not a text");
      const std::string zone(f[2].get_string());
      const std::int64_t utc = as_int(f[0]);
      // The offset is looked up at the UTC instant. An unknown zone therefore prints as UTC with
      // "Z", followed by the zone in brackets.
      const std::int64_t offset = zone_offset_seconds(zone, utc);
      return json::string(iso_date_time(utc + offset, as_int(f[1])) + iso_offset(offset) + "[" + zone + "]");
    }
    case tag::LOCAL_DATE_TIME: need(2); return json::string(iso_date_time(as_int(f[0]), as_int(f[1])));
    case tag::DURATION:
      need(4);
      return json::string(iso_duration(as_int(f[0]), as_int(f[1]), as_int(f[2]), as_int(f[3])));
    case tag::POINT_2D: {
      need(3);
      const double c[2] = {as_double(f[1]), as_double(f[2])};
      return json::string(point_text(as_int(f[0]), c, 2));
    }
    case tag::POINT_3D: {
      need(4);
      const double c[3] = {as_double(f[1]), as_double(f[2]), as_double(f[3])};
      return json::string(point_text(as_int(f[0]), c, 3));
    }
    default: break;
  }
  // A structure this reader does not know (a newer server's type) keeps its data.
  return json::object{{"signature", json::string(1, static_cast<char>(tag))}, {"fields", std::move(f)}};
}

}  // namespace tavlo_datastore::net::packstream
