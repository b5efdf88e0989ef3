/*
 * Reproduces Python's text behaviour over boost::json values. It covers repr of strings, floats
 * and nested values; truthiness and type names; equality, ordering and a hash that agrees with
 * equality; json.dumps and json.loads with Python's layout and error messages; int() parsing; and
 * a local-time isoformat. Number unifies bool, int64, uint64 and double, so that comparison,
 * equality and hashing treat 1, 1u, 1.0 and True alike. Dumper and Loader are single-use objects
 * holding the output or input text and their nesting state, and the public functions at the end
 * wrap them.
 */
#include "tavlo_datastore/internal/python_text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::internal {
namespace json = boost::json;

namespace {

// Python's repr of a finite or other float; without an exponent for large ones when
// `exponent_allowed` is false (see JsonDumpsOptions::exponent_floats).
void append_float(std::string& out, double value, bool exponent_allowed);

constexpr char kHex[] = "0123456789abcdef";

// Writes `digits` lowercase hex digits, most significant nibble first; bits above those digits are
// dropped. Value 0x1F with 4 digits gives "001f".
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

template <typename Int>
void append_int(std::string& out, Int value) {
  // 24 characters hold any 64-bit integer with its sign (at most 20 digits), so to_chars cannot
  // run out of room here.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// ---- numbers across bool / int64 / uint64 / double --------------------------------

// A number in one of three exact forms (bool counts as int64).
struct Number {
  // Only the field matching kind is meaningful; the other two keep their zero defaults.
  enum Kind { kInt, kUInt, kDouble } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// Returns false only for null, string, array and object. A uint64 no larger than INT64_MAX becomes
// kInt, so each integer value has a single form: uint64 5 and int64 5 both become kInt 5. As a
// result, kUInt always means a value above INT64_MAX.
inline bool as_number(const json::value& v, Number& n) {
  switch (v.kind()) {
    case json::kind::bool_:
      n.kind = Number::kInt;
      n.i = v.get_bool() ? 1 : 0;
      return true;
    case json::kind::int64:
      n.kind = Number::kInt;
      n.i = v.get_int64();
      return true;
    case json::kind::uint64:
      if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        n.kind = Number::kInt;
        n.i = static_cast<std::int64_t>(v.get_uint64());
      } else {
        n.kind = Number::kUInt;
        n.u = v.get_uint64();
      }
      return true;
    case json::kind::double_:
      n.kind = Number::kDouble;
      n.d = v.get_double();
      return true;
    default:
      return false;
  }
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Compares exactly without converting i to double, which would round above 2^53. Doubles outside
// int64's range decide at once. Otherwise the truncated integer part decides, and when it equals i
// the fraction does. For i=3 and d=3.5, trunc gives 3, and 0.0 <=> 0.5 gives less.
std::partial_ordering compare_int_double(std::int64_t i, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= kTwo63) return std::partial_ordering::less;
  if (d < -kTwo63) return std::partial_ordering::greater;
  const double t = std::trunc(d);
  const auto ti = static_cast<std::int64_t>(t);
  if (i != ti) return i < ti ? std::partial_ordering::less : std::partial_ordering::greater;
  return 0.0 <=> (d - t);
}

// Same scheme for unsigned values: any negative double lies below every uint64. For u=0 and
// d=-0.5, d<0 gives greater.
std::partial_ordering compare_uint_double(std::uint64_t u, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= kTwo64) return std::partial_ordering::less;
  if (d < 0) return std::partial_ordering::greater;
  const double t = std::trunc(d);
  const auto tu = static_cast<std::uint64_t>(t);
  if (u != tu) return u < tu ? std::partial_ordering::less : std::partial_ordering::greater;
  return 0.0 <=> (d - t);
}

// The helpers always take the integer first. When a is the double, their answer is for (b, a), and
// 0 <=> r flips it back.
std::partial_ordering compare_numbers(const Number& a, const Number& b) {
  using K = Number::Kind;
  if (a.kind == K::kDouble && b.kind == K::kDouble) return a.d <=> b.d;
  if (a.kind == K::kDouble) {
    const auto r = b.kind == K::kInt ? compare_int_double(b.i, a.d) : compare_uint_double(b.u, a.d);
    return 0 <=> r;  // reverse
  }
  if (b.kind == K::kDouble) {
    return a.kind == K::kInt ? compare_int_double(a.i, b.d) : compare_uint_double(a.u, b.d);
  }
  // Both integers; a kUInt value is above every kInt value.
  if (a.kind == K::kInt && b.kind == K::kInt) return a.i <=> b.i;
  if (a.kind == K::kUInt && b.kind == K::kUInt) return a.u <=> b.u;
  // Mixed integer kinds never need a value comparison, since a kUInt always exceeds INT64_MAX (see
  // as_number).
  return a.kind == K::kInt ? std::partial_ordering::less : std::partial_ordering::greater;
}

// ---- hashing ----------------------------------------------------------------------

inline std::uint64_t mix(std::uint64_t x) {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Distinct seeds keep null, strings, lists and dicts with similar contents apart.
constexpr std::uint64_t kNullHash = 0x6E756C6CULL;
constexpr std::uint64_t kStringTag = 0x7374720000000001ULL;
constexpr std::uint64_t kListTag = 0x6C69737400000002ULL;
constexpr std::uint64_t kDictTag = 0x6469637400000003ULL;

inline std::uint64_t hash_string(std::string_view s) {
  return mix(std::hash<std::string_view>{}(s) ^ kStringTag);
}

// Equal numbers feed mix the same input: int64 its two's-complement bits, a large uint64 itself,
// and an integral double the integer it equals. So 2, 2u, 2.0 and True-plus-one style values hash
// alike, as py_equal needs, and -0.0 hashes as 0.
std::uint64_t hash_number(const Number& n) {
  switch (n.kind) {
    case Number::kInt:
      return mix(static_cast<std::uint64_t>(n.i));
    case Number::kUInt:
      return mix(n.u);
    case Number::kDouble: {
      const double d = n.d;
      // An integral double hashes as the integer it equals.
      if (d == std::trunc(d) && d >= -kTwo63 && d < kTwo64) {
        if (d < kTwo63) return mix(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
        return mix(static_cast<std::uint64_t>(d));
      }
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return mix(bits ^ 0xF10A7ULL);
    }
  }
  // Every Kind returns inside the switch; this line only satisfies the compiler.
  return 0;
}

// Arrays fold their elements in order, so [1,2] and [2,1] differ. Objects add up independent
// per-item hashes, so key order does not matter, matching py_equal.
std::uint64_t hash_value(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return kNullHash;
    case json::kind::string:
      return hash_string(v.get_string());
    case json::kind::array: {
      std::uint64_t h = kListTag;
      for (const auto& e : v.get_array()) h = mix(h * 31 + hash_value(e));
      return h;
    }
    case json::kind::object: {
      // Order-independent: dicts with the same items in another order are equal.
      std::uint64_t sum = 0;
      for (const auto& kv : v.get_object()) {
        // Key and value are combined before mixing so that swapping values between keys changes
        // the item hashes. Addition keeps the total independent of order.
        sum += mix(hash_string(kv.key()) ^ (hash_value(kv.value()) * 0x9E3779B97F4A7C15ULL));
      }
      return mix(sum ^ kDictTag);
    }
    default: {
      // Only bool and the numeric kinds reach here, so as_number always succeeds.
      Number n{};
      as_number(v, n);
      return hash_number(n);
    }
  }
}

// ---- repr -------------------------------------------------------------------------

void append_repr_value(std::string& out, const json::value& v) {
  // Writes Python's repr, recursing into children: None, True and False; integers in decimal;
  // floats through the float repr; strings quoted by append_py_repr; lists as [a, b]; dicts as
  // {'k': v}. {"a": [1, null]} gives {'a': [1, None]}.
  switch (v.kind()) {
    case json::kind::null:
      out += "None";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "True" : "False";
      return;
    case json::kind::int64:
      append_int(out, v.get_int64());
      return;
    case json::kind::uint64:
      append_int(out, v.get_uint64());
      return;
    case json::kind::double_:
      append_py_float_repr(out, v.get_double());
      return;
    case json::kind::string:
      append_py_repr(out, std::string_view(v.get_string()));
      return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_repr_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        append_py_repr(out, std::string_view(kv.key()));
        out += ": ";
        append_repr_value(out, kv.value());
      }
      out.push_back('}');
      return;
    }
  }
}

// ---- json.dumps -------------------------------------------------------------------

class Dumper {
 public:
  // An explicit item separator wins. Otherwise it is "," when indenting, so no space trails each
  // line, and ", " when compact. A negative indent is clamped to 0, meaning newlines without
  // spaces. No indent stores -1, meaning a single line.
  Dumper(std::string& out, const JsonDumpsOptions& options)
      : out_(out),
        options_(options),
        item_separator_(options.item_separator ? std::string_view(*options.item_separator)
                        : options.indent        ? std::string_view(",")
                                                : std::string_view(", ")),
        key_separator_(options.key_separator),
        indent_(options.indent ? std::max(*options.indent, 0) : -1) {}

  void write(const json::object& o) { write_object(o); }

  void write(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        out_ += "null";
        return;
      case json::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        return;
      case json::kind::int64:
        append_int(out_, v.get_int64());
        return;
      case json::kind::uint64:
        append_int(out_, v.get_uint64());
        return;
      case json::kind::double_:
        write_float(v.get_double());
        return;
      case json::kind::string:
        write_string(v.get_string());
        return;
      case json::kind::array:
        write_array(v.get_array());
        return;
      case json::kind::object:
        write_object(v.get_object());
        return;
    }
  }

 private:
  // Finite values use the Python float layout, with exponents only if exponent_floats allows them.
  // Non-finite values either raise ValueError or are written as NaN, Infinity or -Infinity.
  void write_float(double d) {
    if (std::isfinite(d)) {
      append_float(out_, d, options_.exponent_floats);
      return;
    }
    if (!options_.allow_nan) {
      throw tavlo_core::ValueError("Out of range float values are not JSON compliant");
    }
    out_ += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
  }

  // Printable ASCII runs are copied in one go. Control characters, the quote, the backslash, DEL
  // and every non-ASCII byte end a run and are handled one character at a time.
  void write_string(std::string_view s) {
    out_.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
      // Copy the run of characters that need no escape in one go.
      std::size_t j = i;
      while (j < s.size()) {
        const auto c = static_cast<unsigned char>(s[j]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
        ++j;
      }
      out_.append(s.data() + i, j - i);
      i = j;
      if (i == s.size()) break;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        ++i;
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          default:
            if (c == 0x7F && !options_.ensure_ascii) {
              out_.push_back(static_cast<char>(c));
            } else {
              out_ += "\\u00";
              append_hex(out_, c, 2);
            }
        }
        continue;
      }
      char32_t cp;
      bool valid;
      const std::size_t n = decode_utf8(s, i, cp, valid);
      if (options_.ensure_ascii) {
        if (cp >= 0x10000) {
          const char32_t v = cp - 0x10000;
          out_ += "\\u";
          append_hex(out_, 0xD800 + (v >> 10), 4);
          out_ += "\\u";
          append_hex(out_, 0xDC00 + (v & 0x3FF), 4);
        } else {
          out_ += "\\u";
          append_hex(out_, cp, 4);
        }
      } else if (!valid) {
        // The code point decode_utf8 reported is written re-encoded, not the original bytes, so
        // the output stays well-formed UTF-8.
        append_utf8(out_, cp);  // invalid input bytes
      } else {
        out_.append(s.data() + i, n);
      }
      i += n;
    }
    out_.push_back('"');
  }

  // Indentation is indent_ times level_ spaces; with indent 0 only the newline is written.
  void newline() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent_) * static_cast<std::size_t>(level_), ' ');
  }

  // Empty arrays print [] even when indenting. level_ is raised before the first newline and
  // lowered before the last, so items sit one level deeper than the bracket. With indent 2, [1,2]
  // gives "[\n  1,\n  2\n]".
  void write_array(const json::array& a) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    ++level_;
    if (indent_ >= 0) newline();
    bool first = true;
    for (const auto& e : a) {
      if (!first) {
        out_ += item_separator_;
        if (indent_ >= 0) newline();
      }
      first = false;
      write(e);
    }
    --level_;
    if (indent_ >= 0) newline();
    out_.push_back(']');
  }

  void write_object(const json::object& o) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    ++level_;
    if (indent_ >= 0) newline();
    bool first = true;
    auto item = [&](const json::key_value_pair& kv) {
      if (!first) {
        out_ += item_separator_;
        if (indent_ >= 0) newline();
      }
      first = false;
      write_string(kv.key());
      out_ += key_separator_;
      write(kv.value());
    };
    // Sorting works on pointers, leaving the object's own order intact. A single key needs no
    // sort.
    if (options_.sort_keys && o.size() > 1) {
      std::vector<const json::key_value_pair*> items;
      items.reserve(o.size());
      for (const auto& kv : o) items.push_back(&kv);
      // Byte order of UTF-8 is code point order, as Python sorts str.
      std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      for (const auto* kv : items) item(*kv);
    } else {
      for (const auto& kv : o) item(kv);
    }
    --level_;
    if (indent_ >= 0) newline();
    out_.push_back('}');
  }

  std::string& out_;
  // Both references point at the caller's objects, so a Dumper must not outlive the call that
  // built it; the public functions use it as a temporary.
  const JsonDumpsOptions& options_;
  std::string_view item_separator_;
  std::string_view key_separator_;
  int indent_;
  int level_ = 0;
};

// ---- json.loads -------------------------------------------------------------------

constexpr int kMaxDepth = 1000;

// A recursive-descent parser over one text. Each parse step takes the index by reference and
// leaves it just past what it consumed. scratch_ is a reused buffer for string values, and depth_
// counts the open arrays and objects.
class Loader {
 public:
  explicit Loader(std::string_view text) : s_(text) {}

  json::value run() {
    // A leading byte-order mark is refused with Python's message instead of being skipped.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t i = skip_ws(0);
    json::value v = parse_value(i);
    i = skip_ws(i);
    // Anything but whitespace after the first value fails here, including "1 2" or the ".e5" left
    // over from "1.e5".
    if (i != s_.size()) fail("Extra data", i);
    return v;
  }

 private:
  [[noreturn]] void fail(std::string_view message, std::size_t pos) const {
    // Python reports positions in characters: line, column and offset.
    const std::string_view before = s_.substr(0, pos);
    const std::size_t char_pos = code_point_count(before);
    std::size_t line = 1;
    for (const char c : before) line += c == '\n' ? 1 : 0;
    const std::size_t nl = before.rfind('\n');
    const std::size_t column =
        nl == std::string_view::npos ? char_pos + 1 : char_pos - code_point_count(before.substr(0, nl));
    std::string text(message);
    text += ": line ";
    append_int(text, line);
    text += " column ";
    append_int(text, column);
    text += " (char ";
    append_int(text, char_pos);
    text += ')';
    throw tavlo_core::ValueError(text);
  }

  // Only JSON's four whitespace characters are skipped; other Unicode spaces cause errors.
  std::size_t skip_ws(std::size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }

  bool starts_with(std::size_t i, std::string_view word) const {
    return s_.substr(i, word.size()) == word;
  }

  // Dispatches on the first character. Python's NaN, Infinity and -Infinity are accepted. Anything
  // unmatched, including a '-' not followed by "Infinity", goes to parse_number, which reports
  // "Expecting value" when no digit starts there.
  json::value parse_value(std::size_t& i) {
    if (i >= s_.size()) fail("Expecting value", i);
    switch (s_[i]) {
      case '"': {
        scratch_.clear();
        i = parse_string(i + 1, scratch_);
        // Building the json::value copies the characters, so scratch_ can be reused by the next
        // string.
        return json::value(json::string_view(scratch_));
      }
      case '{':
        return parse_object(i);
      case '[':
        return parse_array(i);
      case 'n':
        if (starts_with(i, "null")) {
          i += 4;
          return nullptr;
        }
        break;
      case 't':
        if (starts_with(i, "true")) {
          i += 4;
          return true;
        }
        break;
      case 'f':
        if (starts_with(i, "false")) {
          i += 5;
          return false;
        }
        break;
      case 'N':
        if (starts_with(i, "NaN")) {
          i += 3;
          return std::numeric_limits<double>::quiet_NaN();
        }
        break;
      case 'I':
        if (starts_with(i, "Infinity")) {
          i += 8;
          return std::numeric_limits<double>::infinity();
        }
        break;
      case '-':
        if (starts_with(i, "-Infinity")) {
          i += 9;
          return -std::numeric_limits<double>::infinity();
        }
        break;
      default:
        break;
    }
    return parse_number(i);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Follows JSON's grammar strictly: an optional minus, then 0 or a digit run starting 1-9. A
  // fraction is taken only when a digit follows '.', and an exponent only when digits follow it.
  // Otherwise parsing stops and the rest is left to the caller, so "01" reads 0 and then fails
  // with Extra data.
  json::value parse_number(std::size_t& i) {
    const std::size_t start = i;
    std::size_t j = i;
    const std::size_t n = s_.size();
    if (j < n && s_[j] == '-') ++j;
    if (j < n && s_[j] >= '1' && s_[j] <= '9') {
      ++j;
      while (j < n && is_digit(s_[j])) ++j;
    } else if (j < n && s_[j] == '0') {
      ++j;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    if (j + 1 < n && s_[j] == '.' && is_digit(s_[j + 1])) {
      is_float = true;
      j += 2;
      while (j < n && is_digit(s_[j])) ++j;
    }
    if (j < n && (s_[j] == 'e' || s_[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < n && (s_[k] == '+' || s_[k] == '-')) ++k;
      const std::size_t digits = k;
      while (k < n && is_digit(s_[k])) ++k;
      if (k > digits) {
        is_float = true;
        j = k;
      }
    }
    i = j;
    const char* first = s_.data() + start;
    const char* last = s_.data() + j;
    // Integers try int64 first, then uint64 for non-negative text, then double. So
    // "18446744073709551615" stays an exact uint64, while "18446744073709551616" and
    // "-9223372036854775809" become doubles.
    if (!is_float) {
      std::int64_t iv;
      if (auto r = std::from_chars(first, last, iv); r.ec == std::errc{} && r.ptr == last) return iv;
      if (*first != '-') {
        std::uint64_t uv;
        if (auto r = std::from_chars(first, last, uv); r.ec == std::errc{} && r.ptr == last) return uv;
      }
    }
    return to_double(first, last);
  }

  // Exact conversion of a JSON number; out of range gives +-inf or +-0.0 as
  // Python's float() does.
  static double to_double(const char* first, const char* last) {
    // When from_chars gives no value, only whether the number is above or below 1 matters. It then
    // becomes infinity or zero with the input's sign.
    double d = 0;
    const auto r = std::from_chars(first, last, d, std::chars_format::general);
    if (r.ec == std::errc{}) return d;
    const bool negative = *first == '-';
    if (negative) ++first;
    // The value is about D.DDD * 10**magnitude; only the sign of magnitude matters.
    long int_digits = 0;
    long index = 0;
    long first_nonzero = -1;
    bool in_fraction = false;
    const char* p = first;
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (first_nonzero < 0 && *p != '0') first_nonzero = index;
      if (!in_fraction) ++int_digits;
      ++index;
    }
    long exponent = 0;
    if (p < last) {
      ++p;
      const bool neg_exp = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // Capping the exponent at one million keeps the long from overflowing and is still far past
      // double's range.
      for (; p < last; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1000000L);
      if (neg_exp) exponent = -exponent;
    }
    // int_digits - first_nonzero - 1 + exponent is the decimal exponent of the leading nonzero
    // digit. "1e400" gives 1-0-1+400 = 400, so infinity; "0.001e-400" gives 1-3-1-400, which is
    // negative, so 0.0. All-zero digits always give zero.
    const bool overflow = first_nonzero >= 0 && int_digits - first_nonzero - 1 + exponent >= 0;
    const double value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
  }

  // Reads a string body starting after the opening quote at i - 1; returns the
  // index after the closing quote.
  std::size_t parse_string(std::size_t i, std::string& out) {
    // begin is the opening quote, the position reported for unterminated strings.
    const std::size_t begin = i - 1;
    const std::size_t n = s_.size();
    while (true) {
      std::size_t j = i;
      while (j < n) {
        const auto c = static_cast<unsigned char>(s_[j]);
        if (c == '"' || c == '\\') break;
        // Raw control characters inside strings are rejected, as Python's strict decoding does.
        if (c < 0x20) fail("Invalid control character at", j);
        ++j;
      }
      out.append(s_.data() + i, j - i);
      if (j >= n) fail("Unterminated string starting at", begin);
      if (s_[j] == '"') return j + 1;
      // Backslash escape.
      ++j;
      if (j >= n) fail("Unterminated string starting at", begin);
      const char e = s_[j];
      if (e != 'u') {
        char decoded;
        switch (e) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          // Unknown escapes are reported at the backslash.
          default: fail("Invalid \\escape", j - 1);
        }
        out.push_back(decoded);
        i = j + 1;
        continue;
      }
      // \uXXXX at j (the 'u').
      const std::size_t u_pos = j;
      char32_t cp = read_hex4(u_pos);
      i = u_pos + 5;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < n && s_[i] == '\\' && s_[i + 1] == 'u') {
        const char32_t low = read_hex4(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
      append_utf8(out, cp);  // a lone surrogate becomes U+FFFD
    }
  }

  // Four hex digits after the 'u' at u_pos.
  char32_t read_hex4(std::size_t u_pos) const {
    // A short tail and a non-hex digit both fail with the position of the 'u'.
    if (u_pos + 5 >= s_.size()) fail("Invalid \\uXXXX escape", u_pos);
    char32_t value = 0;
    for (std::size_t k = u_pos + 1; k <= u_pos + 4; ++k) {
      const char c = s_[k];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else fail("Invalid \\uXXXX escape", u_pos);
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    return value;
  }

  // Raises the depth on entry and lowers it in the destructor, so the count stays right when
  // parsing throws. Nesting past kMaxDepth arrays or objects fails with Python's recursion
  // message, before the stack can grow further.
  struct DepthGuard {
    explicit DepthGuard(int& depth, const char* what) : depth_(depth) {
      if (++depth_ > kMaxDepth) {
        --depth_;
        throw tavlo_core::ValueError(std::string("maximum recursion depth exceeded while decoding a JSON ") +
                                     what + " from a unicode string");
      }
    }
    ~DepthGuard() { --depth_; }
    int& depth_;
  };

  // Entered with i on '['; on return i is past ']'. A trailing comma, as in "[1,]", sends ']' to
  // parse_value, which fails with "Expecting value".
  json::value parse_array(std::size_t& i) {
    DepthGuard guard(depth_, "array");
    json::array arr;
    std::size_t j = skip_ws(i + 1);
    if (j < s_.size() && s_[j] == ']') {
      i = j + 1;
      return arr;
    }
    while (true) {
      arr.push_back(parse_value(j));
      j = skip_ws(j);
      if (j < s_.size() && s_[j] == ']') break;
      if (j >= s_.size() || s_[j] != ',') fail("Expecting ',' delimiter", j);
      j = skip_ws(j + 1);
    }
    i = j + 1;
    return arr;
  }

  json::value parse_object(std::size_t& i) {
    DepthGuard guard(depth_, "object");
    json::object obj;
    std::size_t j = skip_ws(i + 1);
    if (j < s_.size() && s_[j] == '}') {
      i = j + 1;
      return obj;
    }
    // One key buffer is reused for every member of this object.
    std::string key;
    while (true) {
      if (j >= s_.size() || s_[j] != '"') fail("Expecting property name enclosed in double quotes", j);
      key.clear();
      j = parse_string(j + 1, key);
      j = skip_ws(j);
      if (j >= s_.size() || s_[j] != ':') fail("Expecting ':' delimiter", j);
      j = skip_ws(j + 1);
      json::value v = parse_value(j);
      // Repeated keys keep the last value, as a Python dict built from the pairs does.
      obj.insert_or_assign(key, std::move(v));
      j = skip_ws(j);
      if (j < s_.size() && s_[j] == '}') break;
      if (j >= s_.size() || s_[j] != ',') fail("Expecting ',' delimiter", j);
      j = skip_ws(j + 1);
    }
    i = j + 1;
    return obj;
  }

  std::string_view s_;
  std::string scratch_;
  int depth_ = 0;
};

}  // namespace

// ---- public functions -------------------------------------------------------------

void append_py_float_repr(std::string& out, double value) { append_float(out, value, true); }

namespace {

// to_chars gives the shortest round-trip digits in scientific form; these are then laid out as
// Python's repr does. 1e16 has decpt 17 and becomes "1e+16", 123.5 becomes "123.5", 0.0001 (decpt
// -3) becomes "0.0001", and 1e-05 (decpt -4) stays exponential.
void append_float(std::string& out, double value, bool exponent_allowed) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  // Zero is handled apart so that the sign of -0.0 survives.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, then Python's layout of them.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e_pos = sci.find('e');
  char digits[24];
  std::size_t ndigits = 0;
  for (std::size_t k = pos; k < e_pos; ++k) {
    if (sci[k] != '.') digits[ndigits++] = sci[k];
  }
  int exponent = 0;
  {
    const char* first = sci.data() + e_pos + 1;
    if (*first == '+') ++first;
    std::from_chars(first, sci.data() + sci.size(), exponent);
  }
  // decpt is the number of digits before the decimal point; zero or less means the value is below
  // 1.
  const int decpt = exponent + 1;  // value = 0.DIGITS * 10**decpt
  if (decpt <= -4 || (decpt > 16 && exponent_allowed)) {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits + 1, ndigits - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int abs_exp = exponent < 0 ? -exponent : exponent;
    // Python writes at least two exponent digits, as in "1e-05".
    if (abs_exp < 10) out.push_back('0');
    append_int(out, abs_exp);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out.append(digits, ndigits);
  } else if (static_cast<std::size_t>(decpt) >= ndigits) {
    out.append(digits, ndigits);
    out.append(static_cast<std::size_t>(decpt) - ndigits, '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits + decpt, ndigits - static_cast<std::size_t>(decpt));
  }
}

}  // namespace

std::string py_float_repr(double value) {
  std::string out;
  append_py_float_repr(out, value);
  return out;
}

// Single quotes are used unless the text contains ' but no ". "it's" becomes "it's" in double
// quotes; with both kinds present, single quotes are used and each ' is escaped.
void append_py_repr(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out.reserve(out.size() + text.size() + 2);
  out.push_back(quote);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      // Only the chosen quote character and the backslash are escaped; the other quote passes
      // through.
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        append_hex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t cp;
    bool valid;
    const std::size_t n = decode_utf8(text, i, cp, valid);
    if (is_printable(cp)) {
      if (!valid) append_utf8(out, cp);  // invalid input bytes
      else out.append(text.data() + i, n);
    } else if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
    i += n;
  }
  out.push_back(quote);
}

std::string py_repr(std::string_view text) {
  std::string out;
  append_py_repr(out, text);
  return out;
}

void append_py_repr(std::string& out, const json::value& value) { append_repr_value(out, value); }

std::string py_repr(const json::value& value) {
  std::string out;
  append_repr_value(out, value);
  return out;
}

// Like Python's str(): a string comes back without quotes, and every other value as its repr.
std::string py_str(const json::value& value) {
  if (const auto* s = value.if_string()) return std::string(*s);
  return py_repr(value);
}

// Python truthiness: null, false, zero and empty containers are false. NaN is unequal to 0.0, so
// it is true, as in Python.
bool py_truthy(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return value.get_bool();
    case json::kind::int64: return value.get_int64() != 0;
    case json::kind::uint64: return value.get_uint64() != 0;
    case json::kind::double_: return value.get_double() != 0.0;
    case json::kind::string: return !value.get_string().empty();
    case json::kind::array: return !value.get_array().empty();
    case json::kind::object: return !value.get_object().empty();
  }
  return false;
}

std::string_view py_type_name(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "NoneType";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64: return "int";
    case json::kind::double_: return "float";
    case json::kind::string: return "str";
    case json::kind::array: return "list";
    case json::kind::object: return "dict";
  }
  return "object";
}

// Strings equal only strings, arrays compare element by element, objects match by key lookup
// regardless of order, and null equals only null. Same-kind numbers compare directly. Mixed
// numbers go through compare_numbers, so True == 1 and 1 == 1.0 hold, while a NaN is never equal
// to anything.
bool py_equal(const json::value& a, const json::value& b) {
  const auto ka = a.kind();
  const auto kb = b.kind();
  if (ka == json::kind::string || kb == json::kind::string) {
    return ka == kb && a.get_string() == b.get_string();
  }
  if (ka == json::kind::array || kb == json::kind::array) {
    if (ka != kb) return false;
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k) {
      if (!py_equal(x[k], y[k])) return false;
    }
    return true;
  }
  if (ka == json::kind::object || kb == json::kind::object) {
    if (ka != kb) return false;
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      const auto* other = y.if_contains(kv.key());
      if (other == nullptr || !py_equal(kv.value(), *other)) return false;
    }
    return true;
  }
  if (ka == json::kind::null || kb == json::kind::null) return ka == kb;
  if (ka == kb) {
    switch (ka) {
      case json::kind::bool_: return a.get_bool() == b.get_bool();
      case json::kind::int64: return a.get_int64() == b.get_int64();
      case json::kind::uint64: return a.get_uint64() == b.get_uint64();
      case json::kind::double_: return a.get_double() == b.get_double();
      default: break;
    }
  }
  Number x{}, y{};
  as_number(a, x);
  as_number(b, y);
  return compare_numbers(x, y) == std::partial_ordering::equivalent;
}

// Agrees with py_equal: equal values, such as 1, 1.0 and True, or dicts in any key order, always
// give equal hashes.
std::size_t py_hash_key(const json::value& value) {
  return static_cast<std::size_t>(hash_value(value));
}

// Orders number with number, string with string by bytes, and list with list lexicographically.
// Every other pairing, including null and dicts, gives nullopt, where Python would raise
// TypeError. [1,2] vs [1,3] is decided by 2 < 3; [1] vs [1,0] is decided by length.
std::optional<std::partial_ordering> py_compare(const json::value& a, const json::value& b) {
  Number x{}, y{};
  if (as_number(a, x)) {
    if (!as_number(b, y)) return std::nullopt;
    return compare_numbers(x, y);
  }
  if (const auto* sa = a.if_string()) {
    const auto* sb = b.if_string();
    if (sb == nullptr) return std::nullopt;
    // char_traits<char> compares bytes as unsigned: UTF-8 code point order.
    return std::string_view(*sa).compare(std::string_view(*sb)) <=> 0;
  }
  if (const auto* la = a.if_array()) {
    const auto* lb = b.if_array();
    if (lb == nullptr) return std::nullopt;
    const std::size_t n = std::min(la->size(), lb->size());
    for (std::size_t k = 0; k < n; ++k) {
      // As Python: the first pair that is not equal decides.
      if (!py_equal((*la)[k], (*lb)[k])) return py_compare((*la)[k], (*lb)[k]);
    }
    return la->size() <=> lb->size();
  }
  return std::nullopt;
}

void py_json_dumps_to(std::string& out, const json::value& value, const JsonDumpsOptions& options) {
  Dumper(out, options).write(value);
}

void py_json_dumps_to(std::string& out, const json::object& object, const JsonDumpsOptions& options) {
  Dumper(out, options).write(object);
}

std::string py_json_dumps(const json::value& value, const JsonDumpsOptions& options) {
  std::string out;
  py_json_dumps_to(out, value, options);
  return out;
}

// Invalid UTF-8 is first re-encoded through the u32 round trip and parsed from that copy. Valid
// text is parsed in place, without a copy.
json::value py_json_loads(std::string_view text) {
  if (!is_valid_utf8(text)) {
    const std::string clean = u32_to_utf8(utf8_to_u32(text));
    return Loader(clean).run();
  }
  return Loader(text).run();
}

// Mirrors Python's int() on decimal text. Whitespace is stripped except code points 0x1C to 0x1F,
// and any Unicode decimal digit counts. Underscores are allowed only between digits, so "1_000"
// parses while "_1", "1__0" and "1_" give nullopt.
std::optional<PyInt> py_parse_int(std::string_view text) {
  const auto is_int_space = [](char32_t c) { return is_space(c) && !(c >= 0x1C && c <= 0x1F); };
  const std::u32string chars = utf8_to_u32(text);
  std::size_t i = 0;
  std::size_t end = chars.size();
  while (i < end && is_int_space(chars[i])) ++i;
  while (end > i && is_int_space(chars[end - 1])) --end;
  bool negative = false;
  if (i < end && (chars[i] == U'+' || chars[i] == U'-')) {
    negative = chars[i] == U'-';
    ++i;
  }
  // The magnitude is accumulated as a negative number: INT64_MIN has no positive twin.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  PyInt result;
  bool last_was_digit = false;
  for (; i < end; ++i) {
    const char32_t c = chars[i];
    if (c == U'_') {
      if (!last_was_digit || i + 1 == end) return std::nullopt;
      last_was_digit = false;
      continue;
    }
    const int digit = is_decimal(c) ? decimal_value(c) : -1;
    if (digit < 0) return std::nullopt;
    // The check keeps value * 10 - digit at or above INT64_MIN, since C++ division truncates
    // toward zero. After an overflow the scan continues, so a bad character still gives nullopt
    // rather than an overflowed result.
    if (result.value < (kMin + digit) / 10) result.overflow = true;
    if (!result.overflow) result.value = result.value * 10 - digit;
    last_was_digit = true;
  }
  // No digits at all, as in "", "+" or "-", gives nullopt.
  if (!last_was_digit) return std::nullopt;
  if (!negative) {
    // "9223372036854775808" accumulates exactly to INT64_MIN. With '-' that is a valid result;
    // without it the negation cannot be represented, so it overflows.
    if (result.value == kMin) result.overflow = true;
    if (!result.overflow) result.value = -result.value;
  }
  return result;
}


// Converts the instant to local wall-clock fields with localtime_r, adds shift to those fields as
// a naive datetime plus a timedelta would, and formats YYYY-MM-DDTHH:MM:SS. The .ffffff part is
// added only when the microseconds are nonzero, and years outside 1 to 9999 raise ValueError.
std::string py_local_isoformat(std::chrono::system_clock::time_point time, std::chrono::microseconds shift) {
  namespace chrono = std::chrono;
  const chrono::microseconds since_epoch = chrono::floor<chrono::microseconds>(time.time_since_epoch());
  const chrono::seconds whole = chrono::floor<chrono::seconds>(since_epoch);
  const std::time_t seconds = static_cast<std::time_t>(whole.count());
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) {
    throw tavlo_core::ValueError("timestamp out of range for platform localtime() function");
  }
  // The wall-clock fields as microseconds since 1970-01-01T00:00 of a calendar without
  // time zones: a timedelta moves these fields, not the instant.
  const chrono::year_month_day date{chrono::year{local.tm_year + 1900},
                                    chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                    chrono::day{static_cast<unsigned>(local.tm_mday)}};
  // tm_sec is 60 during a leap second; clamping keeps the field in datetime's range. since_epoch -
  // whole is always 0 to 999999 microseconds, because both were floored.
  const chrono::microseconds wall = chrono::sys_days(date).time_since_epoch() + chrono::hours(local.tm_hour) +
                                    chrono::minutes(local.tm_min) + chrono::seconds(std::min(local.tm_sec, 59)) +
                                    (since_epoch - whole);
  // Years 1 to 9999 lie within 2^59 microseconds of 1970: a shift beyond that leaves
  // the range whatever the start (and the sum stays far from overflowing).
  constexpr std::int64_t SPAN = std::int64_t{1} << 59;
  if (shift.count() > SPAN || shift.count() < -SPAN) throw tavlo_core::ValueError("date value out of range");
  const chrono::microseconds shifted = wall + shift;
  // Flooring to days also works before 1970, so of_day is never negative. A shifted value of -1 µs
  // gives 1969-12-31 at 23:59:59.999999.
  const chrono::sys_days day = chrono::floor<chrono::days>(chrono::sys_time<chrono::microseconds>(shifted));
  const chrono::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  if (year < 1 || year > 9999) throw tavlo_core::ValueError("date value out of range");
  const std::int64_t of_day = (shifted - day.time_since_epoch()).count();
  const std::int64_t micros = of_day % 1000000;
  const std::int64_t secs = of_day / 1000000;
  char text[40];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", year,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  // Like Python's isoformat, a whole second prints with no fraction.
  if (micros != 0) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06d", static_cast<int>(micros));
  }
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace tavlo_datastore::internal
