/*
 * Turns stored values into gzip-compressed payloads and back, and builds and checks the JSON
 * metadata documents kept beside them. serialize_value picks a marker from the value's kind and
 * the configured format, then compresses once at level 9. decode_payload inflates through
 * inflate_into: text goes straight into a JSON string, and everything else goes to
 * deserialize_value, which dispatches on the marker. Text is checked as strict UTF-8 on every
 * read. Time-to-live texts are read by a parser that follows Python's float(), and expiry times,
 * temporary-file suffixes and payload generations come from the wall clock plus a per-thread
 * random engine.
 */
#include "tavlo_datastore/data_store/file_system/codec.hpp"

#include <zlib.h>

#include <charconv>
#include <type_traits>
#include <cstring>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <algorithm>

#include <boost/json/value.hpp>

#include "tavlo_datastore/data_store/file_system/pickle.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::file_system {
namespace {

namespace json = boost::json;

// Owns one z_stream and ends it with the matching deflateEnd or inflateEnd, but only after
// mark_initialised, so a stream whose init call failed is never ended.
class ZStream {
 public:
  explicit ZStream(bool deflating) : deflating_(deflating) {}
  ~ZStream() {
    if (!initialised_) return;
    if (deflating_) {
      deflateEnd(&s_);
    } else {
      inflateEnd(&s_);
    }
  }
  // Not copyable, because two owners would end the same stream twice.
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  z_stream* get() { return &s_; }
  void mark_initialised() { initialised_ = true; }

 private:
  z_stream s_{};
  bool deflating_;
  bool initialised_ = false;
};

// zlib takes a non-const input pointer but only reads through it, hence the const_cast.
void set_input(z_stream* s, std::string_view data) {
  s->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s->avail_in = static_cast<uInt>(data.size());
}


std::string strip_py_space(std::string_view text) { return internal::py_strip(text); }

// Only the left side is lowercased, so b must already be lowercase; every caller passes a
// lowercase literal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Python's float(text), for ASCII numbers; nullopt when it would raise.
std::optional<double> py_float(std::string_view original) {
  // Python whitespace is stripped first, so " 1.5 " parses, while an empty or all-space text is
  // refused.
  std::string text = strip_py_space(original);
  std::string_view t = text;
  if (t.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = t;
  // A sign applies to inf and infinity as well; a minus before nan is dropped, because NaN is
  // returned unsigned.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], single underscores only between digits.
  std::string clean;
  clean.reserve(t.size());
  if (negative) clean.push_back('-');
  std::size_t i = 0;
  // Copies digits into clean and skips an underscore only when a digit came before it in this run
  // and a digit follows. So "1_000" gives 1000, while "1__0", "_1" and "1_" stop early and then
  // fail a later check.
  auto digits = [&](bool required) {
    std::size_t count = 0;
    while (i < body.size()) {
      char c = body[i];
      if (c >= '0' && c <= '9') {
        clean.push_back(c);
        ++count;
        ++i;
      } else if (c == '_' && count > 0 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '9') {
        ++i;
      } else {
        break;
      }
    }
    return !required || count > 0 ? count : std::size_t{0};
  };
  std::size_t int_digits = digits(false);
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    clean.push_back('.');
    ++i;
    frac_digits = digits(false);
  }
  // At least one digit is needed on one side of the point: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
    // An exponent needs its own digits, so "1e" and "1e+" are refused.
    if (digits(true) == 0) return std::nullopt;
  }
  // Anything left over, such as a second point or a letter, makes the whole text invalid.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  // from_chars reports both overflow and underflow as out_of_range, and the exponent's sign tells
  // them apart: "1e400" gives infinity, and "-1e-400" gives -0.0.
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity and underflow zero, as Python's float() does.
    bool exp_negative = clean.find("e-") != std::string::npos;
    if (exp_negative) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc() || ptr != clean.data() + clean.size()) return std::nullopt;
  return value;
}

// Strict UTF-8, with ASCII runs skipped 32 bytes at a time (payloads are mostly
// ASCII, and this check is on every read of a text payload).
bool valid_utf8(std::string_view data) {
  const char* p = data.data();
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    if (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      // The mask tests the top bit of every byte in four 64-bit words, so a zero result means all
      // 32 bytes are ASCII. memcpy avoids an unaligned load.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) == 0) {
        i += 32;
        continue;
      }
    }
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    bool valid;
    // decode_utf8 returns the number of bytes it consumed, so i moves past the whole sequence.
    i += internal::decode_utf8(data, i, cp, valid);
    if (!valid) return false;
  }
  return true;
}

// Eight lowercase hex digits from a per-thread engine seeded once per thread, so threads share no
// engine state.
std::string random_hex8() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char HEX[] = "0123456789abcdef";
  // The shift and cast keep bits 16 to 47 of the 64-bit draw.
  auto bits = static_cast<std::uint32_t>(engine() >> 16);
  std::string out(8, '0');
  // Filled from the last character backwards, so the lowest nibble lands at the end.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = HEX[bits & 15];
    bits >>= 4;
  }
  return out;
}

}  // namespace

// Compresses in a single deflate call. The output is sized up front from deflateBound plus slack,
// so Z_FINISH is expected to reach Z_STREAM_END, and any other result is raised as RuntimeError.
std::string gzip_compress(std::string_view data) {
  ZStream z(true);
  // Window bits 15 + 16 ask zlib for a gzip wrapper rather than a zlib one. Level 9 is the
  // strongest compression, and memLevel 8 is zlib's default.
  if (deflateInit2(z.get(), 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw tavlo_core::RuntimeError("zlib could not start a gzip stream");
  }
  z.mark_initialised();
  std::string out;
  out.resize(deflateBound(z.get(), static_cast<uLong>(data.size())) + 32);
  set_input(z.get(), data);
  z.get()->next_out = reinterpret_cast<Bytef*>(out.data());
  z.get()->avail_out = static_cast<uInt>(out.size());
  int rc = deflate(z.get(), Z_FINISH);
  if (rc != Z_STREAM_END) throw tavlo_core::RuntimeError("zlib could not compress the payload");
  // total_out is the compressed length, so the unused slack is trimmed off.
  out.resize(z.get()->total_out);
  return out;
}

namespace {

// The smallest step, in bytes, by which an output grows once inflate has filled it.
constexpr std::size_t GROWTH = 65536;

// Room at the end of an output text that inflate writes into directly: std::string
// (sized up front, trimmed by finish) or boost::json::string (grown into its capacity).
class StdOutput {
 public:
  // used_ starts at the current size, so any existing content is kept and appended to.
  explicit StdOutput(std::string& out) : out_(out), used_(out.size()) {}
  void reserve(std::size_t n) { out_.reserve(n); }
  // Some room after the content: what is reserved, else more (doubling).
  std::pair<char*, std::size_t> room() {
    // Grows only once the written part has reached the string's size. It first grows into capacity
    // already reserved, and otherwise to the larger of 64 KiB more and double: with 100000 bytes
    // used and no spare capacity, the new size is 200000.
    if (out_.size() == used_) {
      out_.resize(out_.capacity() > used_ ? out_.capacity() : std::max(used_ + GROWTH, used_ * 2));
    }
    return {out_.data() + used_, out_.size() - used_};
  }
  void commit(std::size_t n) { used_ += n; }
  // Drops the unwritten tail that room's resizing left behind.
  void finish() { out_.resize(used_); }

 private:
  std::string& out_;
  std::size_t used_;
};

// Writes into a json::string's spare capacity, and grow(n) then counts n more characters as
// content, so no trim is needed at the end.
class JsonOutput {
 public:
  explicit JsonOutput(json::string& out) : out_(out) {}
  void reserve(std::size_t n) { out_.reserve(n); }
  std::pair<char*, std::size_t> room() {
    // Grows only when the capacity is full, by the same rule as StdOutput.
    if (out_.capacity() == out_.size()) out_.reserve(std::max(out_.size() + GROWTH, out_.size() * 2));
    return {out_.data() + out_.size(), out_.capacity() - out_.size()};
  }
  void commit(std::size_t n) { out_.grow(n); }
  void finish() {}

 private:
  json::string& out_;
};

// The content of the gzip stream `data`, appended to `out`, room reserved from the
// last member's size field. Inflated straight into the output: no staging buffer.
template <class Out>
void inflate_into(std::string_view data, Out& out) {
  // 18 bytes is the smallest gzip member (a 10-byte header and an 8-byte trailer); below that
  // there is no size field to read.
  if (data.size() >= 18) {
    std::uint32_t isize = 0;
    // The last four bytes are the little-endian ISIZE field, so the final byte ends up highest. It
    // describes only the last member, so it is just a hint. A 1000-byte input claiming 2,000,000
    // bytes gives 2000000 / 1032 = 1937, which exceeds 1000, so nothing is reserved.
    for (int i = 3; i >= 0; --i) isize = (isize << 8) | static_cast<unsigned char>(data[data.size() - 4 + static_cast<std::size_t>(i)]);
    // Deflate expands at most about 1032 times: a larger size field is not trusted, and
    // no more than 256 MiB is set aside ahead.
    if (isize / 1032 <= data.size() && isize <= (256u << 20)) out.reserve(isize);
  }
  std::size_t pos = 0;
  bool first = true;
  // One pass per gzip member; an empty input skips the loop and gives empty content.
  while (pos < data.size()) {
    if (!first) {
      // Zero bytes after a member are padding.
      while (pos < data.size() && data[pos] == '\0') ++pos;
      // Trailing zero bytes on their own end the stream without error.
      if (pos == data.size()) break;
    }
    std::string_view member = data.substr(pos);
    // The magic bytes 1f 8b and method byte 8 (deflate) are checked here, so these inputs raise
    // CorruptPayloadError instead of a zlib error.
    if (member.size() < 2 || static_cast<unsigned char>(member[0]) != 0x1f ||
        static_cast<unsigned char>(member[1]) != 0x8b) {
      throw CorruptPayloadError("Not a gzipped file");
    }
    if (member.size() >= 3 && static_cast<unsigned char>(member[2]) != 8) {
      throw CorruptPayloadError("Unknown compression method");
    }
    // Each member gets a fresh stream, which ZStream ends at the close of the pass.
    ZStream z(false);
    if (inflateInit2(z.get(), 15 + 16) != Z_OK) throw tavlo_core::RuntimeError("zlib could not start a gzip stream");
    z.mark_initialised();
    // The input is the rest of the data. zlib stops at this member's end, and total_in then tells
    // how far it read.
    set_input(z.get(), member);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      auto [at, size] = out.room();
      // Room beyond uInt's range is capped, so a very large buffer is filled over several calls.
      const auto avail = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
      z.get()->next_out = reinterpret_cast<Bytef*>(at);
      z.get()->avail_out = avail;
      rc = inflate(z.get(), Z_NO_FLUSH);
      // avail minus what remains is the number of bytes inflate wrote in this call.
      out.commit(avail - z.get()->avail_out);
      if (rc == Z_STREAM_END) break;
      // Running out of input before the end marker means the data was cut short. That shows as
      // Z_BUF_ERROR, or as Z_OK with all input consumed and output room still free.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && z.get()->avail_in == 0 && z.get()->avail_out != 0)) {
        throw PayloadDecodeError("Compressed file ended before the end-of-stream marker was reached");
      }
      if (rc != Z_OK) {
        // zlib's msg text is mapped onto the error kinds. Header, method, flag, CRC and length
        // faults count as corruption; any other error is a decode failure that carries the return
        // code and the message.
        std::string message = z.get()->msg != nullptr ? z.get()->msg : "invalid compressed data";
        if (message == "incorrect data check") throw CorruptPayloadError("CRC check failed");
        if (message == "incorrect length check") throw CorruptPayloadError("Incorrect length of data produced");
        if (message == "incorrect header check" || message == "unknown compression method" ||
            message == "unknown header flags set") {
          throw CorruptPayloadError("Not a gzipped file (" + message + ")");
        }
        throw PayloadDecodeError("Error " + std::to_string(rc) + " while decompressing data: " + message);
      }
    }
    // Advances past this member, so the next pass starts at the following member or at padding.
    pos += static_cast<std::size_t>(z.get()->total_in);
    first = false;
  }
  out.finish();
}

}  // namespace

// Appends into a new std::string, which StdOutput::finish trims to the inflated length.
std::string gzip_decompress(std::string_view data) {
  std::string out;
  StdOutput sink(out);
  inflate_into(data, sink);
  return out;
}

// Bytes and text keep their own markers whatever the format; only other JSON values go through
// json or pickle. Every payload is a single gzip member.
SerializedValue serialize_value(const FileValue& value, std::string_view format) {
  if (value.is_bytes()) return {gzip_compress(value.as_bytes()), "bytes"};
  const auto& v = value.as_json();
  if (v.is_string()) {
    const auto& s = v.get_string();
    return {gzip_compress(std::string_view(s.data(), s.size())), "str"};
  }
  if (format == FORMAT_JSON) return {gzip_compress(internal::py_json_dumps(v)), "json"};
  return {gzip_compress(pickle_dumps(value)), "pickle"};
}

// data is taken by value so that bytes can be moved into the result without a copy.
FileValue deserialize_value(std::string data, const std::optional<std::string>& marker, std::string_view format) {
  std::string m = marker.value_or("");
  if (m == "bytes") return FileValue::bytes(std::move(data));
  auto check_utf8 = [&] {
    if (!valid_utf8(data)) throw PayloadDecodeError("'utf-8' codec can't decode the payload");
  };
  if (m == "str") {
    check_utf8();
    // The text is copied into a JSON string here; decode_payload avoids this copy for compressed
    // text.
    return FileValue(json::value(json::string_view(data.data(), data.size())));
  }
  // A missing marker (empty after value_or) or an unknown one falls back to the configured format.
  if (m != "json" && m != "pickle") m = format == FORMAT_JSON ? "json" : "pickle";
  if (m == "json") {
    check_utf8();
    // A JSON ValueError becomes CorruptPayloadError, while other exceptions pass through
    // unchanged.
    try {
      return FileValue(internal::py_json_loads(data));
    } catch (const tavlo_core::ValueError& e) {
      throw CorruptPayloadError(e.what());
    }
  }
  // A malformed pickle counts as corruption, and an unsupported one as a decode error.
  try {
    return pickle_loads(data);
  } catch (const PickleCorruptError& e) {
    throw CorruptPayloadError(e.what());
  } catch (const PickleUnsupportedError& e) {
    throw PayloadDecodeError(e.what());
  }
}

FileValue decode_payload(std::string_view compressed, const std::optional<std::string>& marker,
                         std::string_view format) {
  if (marker && *marker == "str") {
    // Inflated straight into the value's own text: no second copy of a large payload.
    json::string text;
    JsonOutput sink(text);
    inflate_into(compressed, sink);
    if (!valid_utf8(std::string_view(text.data(), text.size()))) {
      throw PayloadDecodeError("'utf-8' codec can't decode the payload");
    }
    return FileValue(json::value(std::move(text)));
  }
  // Every other marker, and no marker at all, inflates to a std::string first.
  return deserialize_value(gzip_decompress(compressed), marker, format);
}

std::string dump_document(const FileMetadata& document) { return internal::py_json_dumps(json::value(document)); }

// Any exception during parsing yields nullopt, not only a JSON error, and so does valid JSON that
// is not an object, such as [] or 3.
std::optional<FileMetadata> parse_document(std::string_view text) {
  try {
    auto v = internal::py_json_loads(text);
    if (!v.is_object()) return std::nullopt;
    return std::move(v.get_object());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double ttl_seconds(const FileTtl& ttl) {
  // The variant holds either an integer or a text. A text that py_float refuses raises ValueError,
  // quoting the text with py_repr.
  if (const auto* i = std::get_if<std::int64_t>(&ttl)) return static_cast<double>(*i);
  const auto& text = std::get<std::string>(ttl);
  if (auto v = py_float(text)) return *v;
  throw tavlo_core::ValueError("could not convert string to float: " + internal::py_repr(text));
}

// The expiry is absolute, now plus ttl: ttl "60" at now 1000.5 gives 1060.5. A ttl of 0 gives a
// time that is_expired already treats as passed.
boost::json::value expire_time_for(const std::optional<FileTtl>& ttl) {
  if (!ttl) return nullptr;
  double seconds = ttl_seconds(*ttl);
  return now_seconds() + seconds;
}

// Numbers compare with <=, so a document counts as expired at its exact expiry time. A boolean
// counts as 1 or 0, so both are expired for any now of 1 or more; strings, arrays and objects
// raise TypeError naming their type.
bool is_expired(const FileMetadata& document, double now) {
  const auto* e = document.if_contains("expire_time");
  if (e == nullptr || e->is_null()) return false;
  if (e->is_number() && !e->is_bool()) return e->to_number<double>() <= now;
  if (e->is_bool()) return (e->get_bool() ? 1.0 : 0.0) <= now;
  throw tavlo_core::TypeError("'<=' not supported between instances of '" +
                              std::string(internal::py_type_name(*e)) + "' and 'float'");
}

FileMetadata create_document(const std::optional<boost::json::object>& metadata, boost::json::value expire_time,
                             const std::string& marker, const std::optional<std::string>& content_type) {
  // insert_or_assign keeps a caller field's position while replacing its value, and appends new
  // keys at the end.
  FileMetadata document = metadata.value_or(FileMetadata{});
  document.insert_or_assign("expire_time", std::move(expire_time));
  document.insert_or_assign("serialization_format", marker);
  document.insert_or_assign("content_type", content_type ? json::value(*content_type) : json::value(nullptr));
  return document;
}

// Nanoseconds plus 32 random bits, so two calls in the same nanosecond still differ unless the
// random parts collide.
std::string unique_suffix() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return std::to_string(ns) + "_" + random_hex8() + ".tmp";
}

std::string payload_generation() {
  using namespace std::chrono;
  // Milliseconds computed through a double and truncated toward zero by the cast.
  auto ms = static_cast<std::int64_t>(duration<double>(system_clock::now().time_since_epoch()).count() * 1000.0);
  return std::to_string(ms) + "_" + random_hex8();
}

void check_serialization_format(const std::string& format) {
  // The comparison is exact, so "JSON" or " json" is refused.
  if (format != FORMAT_JSON && format != FORMAT_PICKLE) {
    throw DatastoreValueError("Invalid serialization format: '" + format +
                              "'. Expected 'json' or 'pickle'. Correct the value and retry.");
  }
}

}  // namespace tavlo_datastore::data_store::file_system
