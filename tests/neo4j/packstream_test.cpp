// PackStream: the bytes of each value kind, round trips, the structures a server sends
// and malformed input.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "tavlo_datastore/net/packstream.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::net::packstream;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[(static_cast<unsigned char>(c) >> 4) & 0xF];
    out += digits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

std::string packed(const json::value& v) {
  std::string out;
  Packer(out).value(v);
  return out;
}

json::value unpacked(const std::string& bytes) {
  Unpacker u(bytes.data(), bytes.size());
  json::value v = u.value();
  EXPECT_TRUE(u.at_end());
  return v;
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(PackStream, EncodingOfEachKind) {
  auto check = [](const json::value& value, const std::string& expected) {
    EXPECT_EQ(hex(packed(value)), expected) << json::serialize(value);
    EXPECT_EQ(unpacked(packed(value)), value) << json::serialize(value);
  };
  check(nullptr, "C0");
  check(true, "C3");
  check(false, "C2");
  check(0, "00");
  check(127, "7F");
  check(-16, "F0");
  check(-17, "C8 EF");
  check(-128, "C8 80");
  check(128, "C9 00 80");
  check(-129, "C9 FF 7F");
  check(32768, "CA 00 00 80 00");
  check(std::int64_t{1} << 31, "CB 00 00 00 00 80 00 00 00");
  check(std::numeric_limits<std::int64_t>::min(), "CB 80 00 00 00 00 00 00 00");
  check(1.5, "C1 3F F8 00 00 00 00 00 00");
  check("", "80");
  check("a", "81 61");
  check(json::string(std::string(16, 'x')), "D0 10 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78");
  check(json::array{1, "a"}, "92 01 81 61");
  check(json::object{{"k", 1}}, "A1 81 6B 01");
  // Large sizes switch to the wider headers.
  EXPECT_EQ(hex(packed(json::string(std::string(256, 'x')))).substr(0, 8), "D1 01 00");
  EXPECT_EQ(hex(packed(json::value(json::array(70000, 0)))).substr(0, 14), "D6 00 01 11 70");
  EXPECT_EQ(unpacked(packed(json::array(70000, 1))).as_array().size(), 70000u);
  // Unsigned values above the signed range cannot be sent.
  EXPECT_THROW(packed(json::value(std::uint64_t{1} << 63)), PackStreamError);
  EXPECT_EQ(hex(packed(json::value(std::uint64_t{5}))), "05");
}

TEST(PackStream, ServerStructuresBecomePlainValues) {
  // Node (id, labels, properties, element id) -> its properties.
  EXPECT_EQ(unpacked(bytes({0xB4, 'N', 0x01, 0x91, 0x81, 'L', 0xA1, 0x81, 'k', 0x02, 0x81, '1'})),
            (json::object{{"k", 2}}));
  // Relationship (id, start, end, type, properties, element ids) -> its properties.
  EXPECT_EQ(unpacked(bytes({0xB8, 'R', 1, 2, 3, 0x81, 'T', 0xA1, 0x81, 'w', 0x05, 0x80, 0x80, 0x80})),
            (json::object{{"w", 5}}));
  // Path: nodes and relationships in path order (a)-[r]->(b)<-[r]-(a).
  EXPECT_EQ(unpacked(bytes({0xB3, 'P', 0x92, 0xB4, 'N', 1, 0x90, 0xA1, 0x81, 'n', 1, 0x80, 0xB4, 'N', 2, 0x90, 0xA1,
                            0x81, 'n', 2, 0x80, 0x91, 0xB4, 'r', 9, 0x81, 'T', 0xA1, 0x81, 'r', 7, 0x80, 0x94, 0x01,
                            0x01, 0xFF, 0x00})),
            (json::array{json::object{{"n", 1}}, json::object{{"r", 7}}, json::object{{"n", 2}}, json::object{{"r", 7}},
                         json::object{{"n", 1}}}));
  // Temporal values in the server's own text forms.
  EXPECT_EQ(unpacked(bytes({0xB1, 'D', 0xC9, 0x4D, 0x47})), json::value("2024-03-01"));  // 19783 days
  EXPECT_EQ(unpacked(bytes({0xB1, 'D', 0xCA, 0xFF, 0xF4, 0xC6, 0xDB})), json::value("-0044-03-15"));
  EXPECT_EQ(unpacked(bytes({0xB1, 't', 0x00})), json::value("00:00:00"));
  EXPECT_EQ(unpacked(bytes({0xB2, 'T', 0x01, 0xC9, 0x0E, 0x10})), json::value("00:00:00.000000001+01:00"));
  // 2024-03-01T12:30:00Z, 100 ms, offset +05:30 (local 18:00).
  EXPECT_EQ(unpacked(bytes({0xB3, 'I', 0xCA, 0x65, 0xE1, 0xCA, 0x48, 0xCA, 0x05, 0xF5, 0xE1, 0x00, 0xC9, 0x4D, 0x58})),
            json::value("2024-03-01T18:00:00.1+05:30"));
  EXPECT_EQ(unpacked(bytes({0xB2, 'd', 0x00, 0x00})), json::value("1970-01-01T00:00:00"));
  // A named zone: 2024-03-01T11:30:00Z is 12:30 in Berlin (winter time).
  std::string zoned = bytes({0xB3, 'i', 0xCA, 0x65, 0xE1, 0xBC, 0x38, 0x00, 0x8D});
  zoned += "Europe/Berlin";
  EXPECT_EQ(unpacked(zoned), json::value("2024-03-01T12:30:00+01:00[Europe/Berlin]"));
  EXPECT_EQ(unpacked(bytes({0xB4, 'E', 14, 3, 0xCA, 0x00, 0x00, 0x38, 0x41, 0xCA, 0x1D, 0xCD, 0x65, 0x00})),
            json::value("P1Y2M3DT4H1.5S"));  // 14 months, 3 days, 14401 s, 0.5 s
  EXPECT_EQ(unpacked(bytes({0xB3, 'X', 0xC9, 0x1C, 0x23, 0xC1, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xC1, 0x40, 0, 0, 0, 0,
                            0, 0, 0})),
            json::value("point({x: 1.0, y: 2.0, crs: 'cartesian'})"));
  // Every well-formed value converts: byte arrays and unknown structures keep their data.
  EXPECT_EQ(unpacked(bytes({0xCC, 0x02, 0x00, 0xFF})), (json::array{0, 255}));
  EXPECT_EQ(unpacked(bytes({0xB1, 'Z', 0x01})), (json::object{{"signature", "Z"}, {"fields", json::array{1}}}));
}

TEST(PackStream, DurationsAndDatesAsTheServerWritesThem) {
  EXPECT_EQ(iso_duration(0, 0, 0, 0), "PT0S");
  EXPECT_EQ(iso_duration(-14, 0, 0, 0), "P-1Y-2M");
  EXPECT_EQ(iso_duration(0, -3, 7200, 0), "P-3DT2H");
  EXPECT_EQ(iso_duration(0, 0, -2, 500'000'000), "PT-1.5S");
  EXPECT_EQ(iso_duration(0, 0, -1, 500'000'000), "PT-0.5S");
  EXPECT_EQ(iso_duration(0, 0, 90 * 60, 0), "PT1H30M");
  EXPECT_EQ(iso_duration(0, 0, 25 * 3600, 0), "PT25H");
  EXPECT_EQ(iso_date(0), "1970-01-01");
  EXPECT_EQ(iso_date(3'789'756), "+12346-01-01");
  EXPECT_EQ(iso_local_time(43'200'500'000'000), "12:00:00.5");
  EXPECT_EQ(iso_offset(-1800), "-00:30");
  EXPECT_EQ(zone_offset_seconds("Europe/Berlin", 1'719'835'200), 7200);  // summer
  EXPECT_EQ(zone_offset_seconds("No/Such_Zone", 0), 0);
}

TEST(PackStream, MalformedInputIsRefused) {
  const std::vector<std::string> bad = {
      bytes({}),                          // nothing
      bytes({0xC1, 0x00}),                // truncated float
      bytes({0xD1, 0x00}),                // truncated size
      bytes({0xD0, 0x05, 'a'}),           // string shorter than its size
      bytes({0xD6, 0x7F, 0xFF, 0xFF, 0xFF}),  // list far longer than the data
      bytes({0xA1, 0x01, 0x01}),          // map key not a string
      bytes({0xCC, 0x02, 0x00}),          // bytes shorter than their size
      bytes({0xE0}),                      // unknown marker
      bytes({0xB4, 'N', 0x01, 0x90, 0x01, 0x80}),  // node properties not a map
  };
  for (const std::string& b : bad) EXPECT_THROW(unpacked(b), PackStreamError) << hex(b);
  // Nesting beyond the bound is refused rather than followed.
  std::string deep(10000, static_cast<char>(0x91));
  deep.push_back(0x00);
  EXPECT_THROW(unpacked(deep), PackStreamError);
}

}  // namespace
