// The Chroma metadata codec (tagged JSON texts for values Chroma cannot hold) and the
// conversion of ISO date-times into epoch seconds.

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavlo_datastore/data_store/chroma/query.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace {

namespace json = boost::json;
using tavlo_datastore::data_store::chroma::convert_datetime_value_for_chromadb;
using tavlo_datastore::data_store::chroma::deserialize_metadata;
using tavlo_datastore::data_store::chroma::serialize_metadata;

// Tests serialize_metadata and deserialize_metadata, which keep strings, numbers and booleans as
// they are. Any other value, null included, is stored as a text prefixed __chroma_json: that holds
// a JSON object with a truthy __tag__ and the value under data. Also tests
// convert_datetime_value_for_chromadb, which turns a naive ISO date-time into epoch seconds in the
// local zone. Each CodecRow gives one key with its given, stored and read-back values. On reading,
// a text is left alone if its payload is malformed, untagged, nested too deeply or followed by
// more text. LocalZone pins TZ for a scope, so date-time results can be checked in a known zone.
struct CodecRow {
  const char* key;
  json::value given;
  json::value stored;
  json::value read_back;
};

TEST(ChromaMetadataCodec, WorkedExample) {
  const std::vector<CodecRow> rows = {
      {"status", "active", "active", "active"},
      {"n", 42, 42, 42},
      {"f", 2.5, 2.5, 2.5},
      {"b", true, true, true},
      {"tags", json::array{"a", "b"}, R"(__chroma_json:{"__tag__": true, "data": ["a", "b"]})", json::array{"a", "b"}},
      {"cfg", json::object{{"k", 1}}, R"(__chroma_json:{"__tag__": true, "data": {"k": 1}})", json::object{{"k", 1}}},
      {"gone", nullptr, R"(__chroma_json:{"__tag__": true, "data": null})", nullptr},
      {"pair", json::array{1, 2.5}, R"(__chroma_json:{"__tag__": true, "data": [1, 2.5]})", json::array{1, 2.5}},
      {"note", "__chroma_json:hello", "__chroma_json:hello", "__chroma_json:hello"},
      {"caps", "__CHROMA_JSON:{}", "__CHROMA_JSON:{}", "__CHROMA_JSON:{}"},
      // Non-ASCII as lower-case \u escapes, beyond the BMP as a surrogate pair.
      {"intl", json::array{"é😀", 1e-05, 1e16}, R"(__chroma_json:{"__tag__": true, "data": ["\u00e9\ud83d\ude00", 1e-05, 1e+16]})",
       json::array{"é😀", 1e-05, 1e16}},
  };
  // The rows are merged into three objects with the same key order, so one comparison checks every
  // key as well as the order of serialize's output.
  json::object given, stored, read_back;
  for (const CodecRow& row : rows) {
    given[row.key] = row.given;
    stored[row.key] = row.stored;
    read_back[row.key] = row.read_back;
  }
  const json::object written = serialize_metadata(given);
  EXPECT_EQ(written, stored);
  // Keys keep their order.
  std::vector<std::string> order;
  for (const auto& entry : written) order.emplace_back(entry.key());
  EXPECT_EQ(order.front(), "status");
  EXPECT_EQ(order.back(), "intl");
  const json::object read = deserialize_metadata(written);
  EXPECT_EQ(read, read_back);
  // Reading back keeps the kinds of values: 42 stays an int64 rather than becoming a double, and
  // the items of a tagged array stay strings.
  EXPECT_TRUE(read.at("n").is_int64());
  EXPECT_TRUE(read.at("tags").as_array()[0].is_string());
}

TEST(ChromaMetadataCodec, NestedValuesRoundTripWithTheirKeyOrder) {
  // py_json_loads accepts Python's NaN literal, which standard JSON does not, so a non-finite
  // double can be passed through the codec.
  const json::object metadata = tavlo_datastore::internal::py_json_loads(
      R"({"m": {"z": [1, {"y": null, "a": [true, 2.0, "x"]}], "a": {}}, "l": [[], [[1]]], "nan": [NaN]})").as_object();
  const json::object read = deserialize_metadata(serialize_metadata(metadata));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read.at("m"), metadata.at("m"));
  // Key order inside nested objects survives: m was written with z before a, and z must still come
  // first after the round trip.
  EXPECT_EQ(read.at("m").as_object().begin()->key(), "z");
  // The 2.0 must come back as a double, not be narrowed to the integer 2.
  EXPECT_TRUE(read.at("m").as_object().at("z").as_array()[1].as_object().at("a").as_array()[1].is_double());
  EXPECT_EQ(read.at("l"), metadata.at("l"));
  // NaN never compares equal to itself, so this value is checked with isnan instead of an
  // equality.
  EXPECT_TRUE(std::isnan(read.at("nan").as_array()[0].as_double()));
}

TEST(ChromaMetadataCodec, ReadingLeavesForeignTextsAlone) {
  const std::vector<std::string> unchanged = {
      "__chroma_json:",                                       // no JSON
      "__chroma_json:{\"__tag__\": true, \"data\": 1",         // damaged
      "__chroma_json:[1, 2]",                                 // not an object
      "__chroma_json:{\"data\": 5}",                          // no marker
      "__chroma_json:{\"__tag__\": false, \"data\": 5}",      // marker not truthy
      "__chroma_json:{\"__tag__\": 0, \"data\": 5}",
      "__chroma_json:{\"__tag__\": \"\", \"data\": 5}",
      "__chroma_json:{\"__tag__\": true}",                    // no data
      "__chroma_json:{\"__tag__\": true, \"data\": 5} x",     // text after the value
  };
  // Each of these texts must come back byte for byte as the string it was, without raising.
  for (const std::string& text : unchanged) {
    const json::object read = deserialize_metadata(json::object{{"k", text}});
    EXPECT_EQ(read.at("k"), json::value(text)) << text;
  }
  // A stored text that happens to be a tagged object reads as its data; white space
  // around the JSON is allowed, and any truthy marker counts.
  EXPECT_EQ(deserialize_metadata(json::object{{"k", "__chroma_json:{\"__tag__\": true, \"data\": 5}"}}).at("k"), 5);
  // Here the marker is [0], a non-empty array and so truthy, and the JSON has a space before it
  // and a newline after it.
  EXPECT_EQ(deserialize_metadata(json::object{{"k", "__chroma_json: {\"__tag__\": [0], \"data\": \"x\"} \n"}}).at("k"), "x");
  // A metadata argument of nullopt reads and writes as an empty object.
  EXPECT_EQ(deserialize_metadata(std::nullopt), json::object{});
  EXPECT_EQ(serialize_metadata(std::nullopt), json::object{});
  // Nesting deeper than the reader allows stays text.
  const std::string deep = "__chroma_json:{\"__tag__\": true, \"data\": " + std::string(2000, '[') + std::string(2000, ']') + "}";
  EXPECT_EQ(deserialize_metadata(json::object{{"k", deep}}).at("k"), json::value(deep));
}

// Sets TZ and calls tzset for the life of the object, so conversions that use the local zone see
// it. The destructor puts back the earlier TZ, or removes TZ when the saved value is empty.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }
  // Copying is deleted, so only one object can restore the saved zone.
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::string saved_;
};

TEST(ChromaDateTimes, LocalTimeToEpochSeconds) {
  {
    LocalZone utc("UTC");
    // In UTC the start of the epoch converts to 0.0, and the result is a double even for whole
    // seconds.
    EXPECT_EQ(convert_datetime_value_for_chromadb("1970-01-01T00:00:00"), json::value(0.0));
    const double whole = convert_datetime_value_for_chromadb("2025-11-18T12:23:58").as_double();
    const double fraction = convert_datetime_value_for_chromadb("2025-11-18T12:23:58.090519").as_double();
    // The two texts differ only in their fraction, so the difference isolates it: 0.090519, within
    // 1e-6.
    EXPECT_NEAR(fraction - whole, 0.090519, 1e-6);
    // A seventh fraction digit is dropped; a short fraction counts from the tenths.
    EXPECT_EQ(convert_datetime_value_for_chromadb("2025-11-18T12:23:58.0905195"), json::value(fraction));
    EXPECT_EQ(convert_datetime_value_for_chromadb("1970-01-01T00:00:00.5"), json::value(0.5));
    // The leap day 2024-02-29 is accepted; 1709251199 is one second before 2024-03-01T00:00:00
    // UTC.
    EXPECT_EQ(convert_datetime_value_for_chromadb("2024-02-29T23:59:59"), json::value(1709251199.0));
  }
  {
    LocalZone east("UTC-1");  // POSIX sign: one hour east of UTC
    // Local midnight one hour east of UTC is 23:00 UTC on the day before, so the result is -3600
    // seconds.
    EXPECT_EQ(convert_datetime_value_for_chromadb("1970-01-01T00:00:00"), json::value(-3600.0));
  }
  LocalZone utc("UTC");
  // Only a text of the exact form YYYY-MM-DDTHH:MM:SS, with an optional fraction of ASCII digits,
  // is converted. Non-strings, zone suffixes, a space separator, missing seconds or time,
  // impossible dates and times, year 0000, an empty or bad fraction, and full-width digits all
  // come back unchanged.
  const std::vector<json::value> unchanged = {42,
                                              1.5,
                                              true,
                                              nullptr,
                                              "1970-01-01T00:00:00Z",
                                              "1970-01-01T00:00:00+00:00",
                                              "1970-01-01 00:00:00",
                                              "1970-01-01T00:00",
                                              "1970-01-01",
                                              "1970-13-01T00:00:00",
                                              "2025-02-29T00:00:00",
                                              "2025-01-01T00:00:60",
                                              "2025-01-01T24:00:00",
                                              "0000-01-01T00:00:00",
                                              "2025-01-01T00:00:00.",
                                              "2025-01-01T00:00:00.1x",
                                              "２０25-01-01T00:00:00"};
  for (const json::value& v : unchanged) EXPECT_EQ(convert_datetime_value_for_chromadb(v), v) << v;
}

}  // namespace
