// The stored form shared by the file stores: gzip, pickle (checked against Python's own
// pickle module both ways), the markers, documents, time to live and expiry.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/python_runner.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/file_system/pickle.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
using namespace tavlo_datastore::data_store::file_system;

// Packs each item behind a four-byte little-endian length, the framing the Python scripts read and
// write with struct format '<I'. For example, a 300-byte item is preceded by the bytes 0x2C, 0x01,
// 0, 0.
std::string length_prefixed(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    std::uint32_t n = static_cast<std::uint32_t>(item.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out += item;
  }
  return out;
}

// Reverses length_prefixed. A trailing fragment shorter than four bytes is dropped, and a length
// running past the end gives a shortened item, because substr clamps.
std::vector<std::string> split_length_prefixed(const std::string& data) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (pos + 4 <= data.size()) {
    std::uint32_t n = 0;
    // Reads the four bytes from the highest down, so each shift builds the little-endian value
    // back.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(data[pos + static_cast<std::size_t>(i)]);
    items.push_back(data.substr(pos + 4, n));
    pos += 4 + n;
  }
  return items;
}

// Values sit on either side of the widths of pickle's integer and length fields (255/256,
// 65535/65536, ±2^31, the int64 limits, uint64 max, 300-character text, 70000 bytes). Both plain
// and bytes text appear, as do nested containers.
std::vector<FileValue> plain_values() {
  json::array big_list;
  // Both containers hold more than a thousand items, the batch size Python's pickler uses for
  // appends and set-items, so they are written back in several batches.
  for (int i = 0; i < 2500; ++i) big_list.push_back(i);
  json::object big_map;
  for (int i = 0; i < 1500; ++i) big_map["k" + std::to_string(i)] = i;
  return {
      FileValue(nullptr),
      FileValue(true),
      FileValue(false),
      FileValue(0),
      FileValue(255),
      FileValue(256),
      FileValue(65535),
      FileValue(65536),
      FileValue(-1),
      FileValue(std::int64_t{-2147483648LL}),
      FileValue(std::int64_t{2147483648LL}),
      FileValue(std::numeric_limits<std::int64_t>::min()),
      FileValue(std::numeric_limits<std::int64_t>::max()),
      FileValue(std::numeric_limits<std::uint64_t>::max()),
      FileValue(1.5),
      FileValue(-0.0),
      FileValue(1e300),
      FileValue(std::numeric_limits<double>::infinity()),
      FileValue(""),
      FileValue("h\xc3\xa9llo \xf0\x9f\x98\x80"),
      FileValue(std::string(300, 'x')),
      FileValue(json::array{}),
      FileValue(json::object{}),
      FileValue(json::value{1, "two", nullptr, json::array{3.25, json::object{{"k", false}}}}),
      FileValue(json::object{{"a", 1}, {"b", json::array{1, 2}}, {"\xc3\xa9", json::object{{"x", nullptr}}}}),
      FileValue(big_list),
      FileValue(big_map),
      FileValue::bytes(""),
      FileValue::bytes(std::string("\x00\xff\x80 bytes", 9)),
      FileValue::bytes(std::string(70000, '\x01')),
  };
}

TEST(PickleTest, PythonReadsOurPicklesAndWeReadPythonsAtEveryProtocol) {
  if (!python3_available()) GTEST_SKIP() << "python3 is not installed";
  auto values = plain_values();
  std::vector<std::string> ours;
  // Every value is first pickled by our encoder, so the script starts from our bytes only.
  for (const auto& v : values) ours.push_back(pickle_dumps(v));
  // Python loads each of our pickles and writes it back at protocols 2 to 5.
  const std::string script = R"(
import pickle, struct, sys
data = open(sys.argv[1], 'rb').read()
out = []
pos = 0
while pos < len(data):
    n = struct.unpack('<I', data[pos:pos+4])[0]
    obj = pickle.loads(data[pos+4:pos+4+n])
    pos += 4 + n
    for proto in (2, 3, 4, 5):
        out.append(pickle.dumps(obj, protocol=proto))
open(sys.argv[2], 'wb').write(b''.join(struct.pack('<I', len(p)) + p for p in out))
)";
  // The script reads the input file named by its first argument and writes its second. It returns
  // four pickles per value, in protocol order.
  auto back = split_length_prefixed(run_python_on_input(script, length_prefixed(ours)));
  // Checked first, because the loop indexes back[i * 4 + p] without bounds checks.
  ASSERT_EQ(back.size(), values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t p = 0; p < 4; ++p) {
      EXPECT_EQ(pickle_loads(back[i * 4 + p]), values[i]) << "value " << i << ", protocol " << p + 2;
    }
  }
}

TEST(PickleTest, PythonOnlyShapesAndRefusals) {
  if (!python3_available()) GTEST_SKIP() << "python3 is not installed";
  // Tuples, shared (memoised) containers and big integers as Python writes them; then
  // pickles we cannot hold and pickles that are more than plain values.
  const std::string script = R"(
import pickle, struct, sys, datetime, collections
shared = [1, 'x']
loop = []
loop.append(loop)
cases = [(1, (2, 'three')), [shared, shared, {'k': shared}], 2**70, -2**70, 2**64 - 1, -2**63 - 1,
         {1: 'a'}, [b'x'], loop,
         datetime.date(2020, 1, 1), collections.OrderedDict(a=1), {1, 2}]
out = []
for c in cases:
    for proto in (2, 5):
        out.append(pickle.dumps(c, protocol=proto))
out.append(pickle.dumps([1], protocol=0))
open(sys.argv[2], 'wb').write(b''.join(struct.pack('<I', len(p)) + p for p in out))
)";
  // Nothing is sent in. The 25 pickles are the 12 cases at protocols 2 and 5 plus one protocol-0
  // list.
  auto pickles = split_length_prefixed(run_python_on_input(script, ""));
  ASSERT_EQ(pickles.size(), 25u);
  json::value shared = json::array{1, "x"};
  // Only the first six cases are holdable. Integers beyond both 64-bit ranges come back as
  // doubles: 2**70 is 1180591620717411303424.0, and -2**63 - 1 is too low for int64. 2**64 - 1
  // still fits uint64, so it stays an integer.
  const std::vector<FileValue> expected = {
      FileValue(json::array{1, json::array{2, "three"}}),
      FileValue(json::array{shared, shared, json::object{{"k", shared}}}),
      FileValue(1180591620717411303424.0),
      FileValue(-1180591620717411303424.0),
      FileValue(std::numeric_limits<std::uint64_t>::max()),
      FileValue(-9223372036854775809.0),
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (std::size_t p = 0; p < 2; ++p) EXPECT_EQ(pickle_loads(pickles[i * 2 + p]), expected[i]) << i;
  }
  // A non-text key, nested bytes, a self-containing list: well-formed, not holdable.
  for (std::size_t i = 6 * 2; i < 9 * 2; ++i) EXPECT_THROW(pickle_loads(pickles[i]), PickleUnsupportedError) << i;
  // A class instance (a global and a reduce), an OrderedDict, a set, protocol 0.
  for (std::size_t i = 9 * 2; i < pickles.size(); ++i) EXPECT_THROW(pickle_loads(pickles[i]), PickleCorruptError) << i;
}

TEST(PickleTest, MalformedInputIsCorrupt) {
  auto good = pickle_dumps(FileValue(json::array{1, "abc", json::object{{"k", 2}}}));
  // Every strict prefix of a good pickle, the empty one included, must be refused as corrupt,
  // never read as a shorter value.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_THROW(pickle_loads(good.substr(0, cut)), PickleCorruptError) << cut;
  }
  // Short hand-built streams, each of which must be refused as corrupt rather than partly read.
  for (const std::string& bad : {std::string("\x80\x04" "a.", 4), std::string("\x80\x04" "N" "u.", 5),
                                 std::string("\x80\x04" "h\x05.", 5), std::string("\x80\x09N.", 4),
                                 std::string("\x80\x04" "c" "os\nsystem\n.", 14)}) {
    EXPECT_THROW(pickle_loads(bad), PickleCorruptError);
  }
  // A memo bomb: each list holds the one before twice; expanded it would be 2^64 items.
  std::string bomb = "\x80\x04]\x94";
  for (int i = 0; i < 64; ++i) {
    bomb += "](h";
    bomb.push_back(static_cast<char>(i));
    bomb += "h";
    bomb.push_back(static_cast<char>(i));
    bomb += "e\x94";
  }
  bomb += ".";
  // The stream itself is well formed, so the refusal is the unsupported kind, not the corrupt
  // kind.
  EXPECT_THROW(pickle_loads(bomb), PickleUnsupportedError);
}

TEST(GzipTest, RoundTripsAndPythonReadsIt) {
  std::string text(100000, 'a');
  // Every seventh character is overwritten with i % 251. The text is then not one repeated byte,
  // and it includes NUL bytes.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>(i % 251);
  auto packed = gzip_compress(text);
  EXPECT_EQ(gzip_decompress(packed), text);
  EXPECT_EQ(gzip_decompress(gzip_compress("")), "");
  // An empty input decodes to empty text rather than failing.
  EXPECT_EQ(gzip_decompress(""), "");
  // Two members and zero padding read as one content.
  EXPECT_EQ(gzip_decompress(gzip_compress("ab") + gzip_compress("cd") + std::string(3, '\0')), "abcd");
  if (python3_available()) {
    const std::string script = R"(
import gzip, sys
data = gzip.decompress(open(sys.argv[1], 'rb').read())
# Level 9: the header's extra-flags byte says "maximum compression".
open(sys.argv[2], 'wb').write(str(len(data)).encode() + b' ' + str(open(sys.argv[1], 'rb').read()[8]).encode())
)";
    // 100000 characters inflated, and an extra-flags byte of 2.
    EXPECT_EQ(run_python_on_input(script, packed), std::to_string(text.size()) + " 2");
  }
}

TEST(GzipTest, CorruptAndBrokenStreamsAreToldApart) {
  auto packed = gzip_compress("some payload text");
  auto crc_flipped = packed;
  // The gzip trailer is a CRC-32 followed by the content size, both little-endian in the last
  // eight bytes. Size minus 6 falls inside the CRC, and size minus 2 falls inside the size field.
  crc_flipped[crc_flipped.size() - 6] ^= 0x55;
  auto length_flipped = packed;
  length_flipped[length_flipped.size() - 2] ^= 0x01;
  auto method = packed;
  // Byte 2 of a gzip header names the compression method; 7 is not deflate.
  method[2] = 7;
  EXPECT_THROW(gzip_decompress("plain text"), CorruptPayloadError);
  EXPECT_THROW(gzip_decompress(crc_flipped), CorruptPayloadError);
  EXPECT_THROW(gzip_decompress(length_flipped), CorruptPayloadError);
  EXPECT_THROW(gzip_decompress(method), CorruptPayloadError);
  EXPECT_THROW(gzip_decompress(packed + "junk"), CorruptPayloadError);
  // A stream cut inside its trailer is a decode failure, while the mismatches above count as
  // corrupt.
  EXPECT_THROW(gzip_decompress(packed.substr(0, packed.size() - 4)), PayloadDecodeError);
  // Overwrites bytes 10 to 13 with 0xff, which garbles the compressed data while the header and
  // trailer stay intact.
  auto inflated_garbage = packed.substr(0, 10) + std::string("\xff\xff\xff\xff", 4) + packed.substr(14);
  EXPECT_THROW(gzip_decompress(inflated_garbage), PayloadDecodeError);
}

// The output is sized from the last member's size field: a stream whose last member
// is small (or whose field lies) still inflates whole, into either kind of text.
TEST(GzipTest, OutputOutgrowsTheSizeFieldOfTheLastMember) {
  std::string big(300000, 'x');
  // The letters every 13 characters keep the 300000-byte text from collapsing to a single repeated
  // byte.
  for (std::size_t i = 0; i < big.size(); i += 13) big[i] = static_cast<char>('a' + i % 26);
  const std::string stream = gzip_compress(big) + gzip_compress("tail");
  EXPECT_EQ(gzip_decompress(stream), big + "tail");
  // The "str" marker makes the payload come back as one JSON string of the whole joined content.
  EXPECT_EQ(decode_payload(stream, std::string("str"), FORMAT_JSON).as_json(), json::value(big + "tail"));
  auto lying = gzip_compress(big);
  // 300000 is 0x000493E0, stored as E0 93 04 00. Zeroing the middle two bytes leaves a recorded
  // size of 224.
  lying[lying.size() - 3] = 0;  // size field now far below the content
  lying[lying.size() - 2] = 0;
  EXPECT_THROW(gzip_decompress(lying), CorruptPayloadError);
  EXPECT_THROW(decode_payload(lying, std::string("str"), FORMAT_JSON), CorruptPayloadError);
}

// Text payloads are checked as UTF-8 wherever a bad byte falls, also inside long ASCII runs.
TEST(CodecTest, TextPayloadsAreCheckedAsUtf8Everywhere) {
  const std::string run(100, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {run + "\xc3\xa9" + run, true},                 // two-byte character after a long run
      {std::string(31, 'a') + "\xe2\x82\xac" + run, true},  // straddles a 32-byte block
      {run + "\xf0\x9f\x98\x80", true},               // four bytes at the very end
      {run + "\xff" + run, false},
      {std::string(31, 'a') + "\xe2\x82" + run, false},  // cut short across a block
      {run + "\xed\xa0\x80", false},                   // an encoded surrogate
      {run + "\xc3", false},                             // cut short at the end
  };
  for (const auto& c : cases) {
    const std::string packed = gzip_compress(c.text);
    if (c.valid) {
      EXPECT_EQ(decode_payload(packed, std::string("str"), FORMAT_JSON).as_json(), json::value(c.text));
    } else {
      // The size is streamed so a failing case can be told apart from the others.
      EXPECT_THROW(decode_payload(packed, std::string("str"), FORMAT_JSON), PayloadDecodeError) << c.text.size();
    }
  }
}

TEST(CodecTest, MarkersFollowTheValueAndTheFormat) {
  struct Case {
    FileValue value;
    std::string format;
    std::string marker;
  };
  // Bytes and text values get their own markers whatever the format. Every other value is marked
  // with the configured format's name.
  const std::vector<Case> cases = {
      {FileValue::bytes(""), "json", "bytes"},
      {FileValue::bytes("x"), "pickle", "bytes"},
      {FileValue(""), "json", "str"},
      {FileValue("text"), "pickle", "str"},
      {FileValue(nullptr), "json", "json"},
      {FileValue(json::object{{"1", 2}}), "json", "json"},
      {FileValue(json::object{{"a", 2}}), "pickle", "pickle"},
      {FileValue(3), "pickle", "pickle"},
  };
  for (const auto& c : cases) {
    auto s = serialize_value(c.value, c.format);
    EXPECT_EQ(s.marker, c.marker);
    // The payload is gzip-compressed, so it is inflated before the marker decides how to read it.
    EXPECT_EQ(deserialize_value(gzip_decompress(s.payload), s.marker, c.format), c.value) << c.marker;
  }
  // JSON text is Python's json.dumps form.
  auto s = serialize_value(FileValue(json::object{{"\xc3\xa9", json::array{1.0, std::nan("")}}}), "json");
  EXPECT_EQ(gzip_decompress(s.payload), R"({"\u00e9": [1.0, NaN]})");
  // Unknown and missing markers are read by the configured format.
  auto pickled = pickle_dumps(FileValue(json::array{1}));
  EXPECT_EQ(deserialize_value(pickled, std::string("xml"), "pickle"), FileValue(json::array{1}));
  EXPECT_EQ(deserialize_value("[1]", std::nullopt, "json"), FileValue(json::array{1}));
  // Corrupt (answered as none by retrieval) against other decoding failures.
  EXPECT_THROW(deserialize_value("{not json", std::string("json"), "json"), CorruptPayloadError);
  // A pickle cut short after its opcode is corrupt, like broken JSON.
  EXPECT_THROW(deserialize_value("\x80\x04X", std::string("pickle"), "json"), CorruptPayloadError);
  EXPECT_THROW(deserialize_value("\xff", std::string("str"), "json"), PayloadDecodeError);
  // Bad UTF-8 inside otherwise valid JSON is a decode failure, not corruption.
  EXPECT_THROW(deserialize_value("\"\xff\"", std::string("json"), "json"), PayloadDecodeError);
}

TEST(CodecTest, DocumentsTtlAndExpiry) {
  json::object caller{{"content_type", "mine"}, {"author", "\xc3\xa9"}, {"expire_time", 1}};
  // The arguments replace the caller's content_type and expire_time in place, keeping the caller's
  // key order. serialization_format is appended after them.
  auto document = create_document(caller, 12.5, "str", std::string("text/plain"));
  EXPECT_EQ(dump_document(document),
            R"({"content_type": "text/plain", "author": "\u00e9", "expire_time": 12.5, "serialization_format": "str"})");
  // Without caller metadata, the keys come out as expire_time, serialization_format and
  // content_type, with null for each missing value.
  EXPECT_EQ(dump_document(create_document(std::nullopt, nullptr, "json", std::nullopt)),
            R"({"expire_time": null, "serialization_format": "json", "content_type": null})");
  EXPECT_FALSE(parse_document("[1]"));
  EXPECT_FALSE(parse_document("{"));
  // NaN is accepted when a document is read back, matching what the writer emits.
  EXPECT_TRUE(parse_document(R"({"a": NaN})"));

  EXPECT_EQ(ttl_seconds(std::int64_t{60}), 60.0);
  // Strings follow Python's float(): surrounding spaces, exponents, signs and single underscores
  // between digits are all accepted.
  EXPECT_EQ(ttl_seconds(std::string("60")), 60.0);
  EXPECT_EQ(ttl_seconds(std::string(" 1.5 ")), 1.5);
  EXPECT_EQ(ttl_seconds(std::string("1e3")), 1000.0);
  EXPECT_EQ(ttl_seconds(std::string("-2")), -2.0);
  EXPECT_EQ(ttl_seconds(std::string("1_000")), 1000.0);
  for (const std::string bad : {"1h", "", "1__0", "_1", "e3", "1e", "0x10"}) {
    // The catch order matters. A DatastoreValueError must not be thrown, and the plain ValueError
    // must carry Python's exact message.
    try {
      ttl_seconds(bad);
      ADD_FAILURE() << bad;
    } catch (const tavlo_datastore::DatastoreValueError&) {
      ADD_FAILURE() << "a plain value error is expected";
    } catch (const tavlo_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "could not convert string to float: '" + bad + "'");
    }
  }

  const double now = 1000.0;
  // expire_time at or below now counts as expired. A null or missing expire_time never expires,
  // and a string value raises TypeError.
  EXPECT_TRUE(is_expired(json::object{{"expire_time", 1000.0}}, now));  // equality is expired
  EXPECT_TRUE(is_expired(json::object{{"expire_time", 999}}, now));
  EXPECT_FALSE(is_expired(json::object{{"expire_time", 1000.5}}, now));
  EXPECT_FALSE(is_expired(json::object{{"expire_time", nullptr}}, now));
  EXPECT_FALSE(is_expired(json::object{}, now));
  EXPECT_THROW(is_expired(json::object{{"expire_time", "soon"}}, now), tavlo_core::TypeError);

  // The format name is checked case-sensitively.
  EXPECT_THROW(check_serialization_format("JSON"), tavlo_datastore::DatastoreValueError);
  auto suffix = unique_suffix();
  EXPECT_TRUE(suffix.ends_with(".tmp"));
  // The first underscore sits 13 characters from the end: the underscore, eight more characters,
  // then ".tmp".
  EXPECT_EQ(suffix.find('_'), suffix.size() - 13);
  // The generation is 22 characters long: 13, a separator, then 8.
  EXPECT_EQ(payload_generation().size(), 13u + 1 + 8);
}

}  // namespace
}  // namespace tavlo_test
