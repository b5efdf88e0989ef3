#pragma once
// The text forms of Python values that appear in messages, stored documents and
// hashed keys. Callers are Python applications, so these must equal Python 3.11's
// output byte for byte. Nothing else in the library formats these by hand.
//
// Values are boost::json values: null is None, bool is bool, int64/uint64 are int,
// double is float, string is str, array is list, object is dict (insertion order).

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tavlo_datastore::internal {

// repr(float): the shortest text that round-trips ("1.0", "1e-05", "1e+16", "inf",
// "-inf", "nan", "-0.0").
std::string py_float_repr(double value);
void append_py_float_repr(std::string& out, double value);

// repr(str): quote choice and escapes as Python (printable characters kept, others
// escaped as \xhh, \uhhhh or \Uhhhhhhhh in lower-case hex; \n, \r, \t, \\ and the
// quote escaped). Invalid UTF-8 shows as U+FFFD.
std::string py_repr(std::string_view text);
// repr(x) of a value: None, True, False, ints, floats, 'text', [..], {'k': v}.
std::string py_repr(const boost::json::value& value);
// Text arguments pick the str form (not a conversion to a JSON value).
inline std::string py_repr(const char* text) { return py_repr(std::string_view(text)); }
inline std::string py_repr(const std::string& text) { return py_repr(std::string_view(text)); }
void append_py_repr(std::string& out, std::string_view text);
void append_py_repr(std::string& out, const boost::json::value& value);
// str(x): the text itself for strings, repr(x) for everything else.
std::string py_str(const boost::json::value& value);

// bool(x): None, False, 0, 0.0, "", [] and {} are false.
bool py_truthy(const boost::json::value& value);

// type(x).__name__: "NoneType", "bool", "int", "float", "str", "list", "dict".
std::string_view py_type_name(const boost::json::value& value);

// Python ==: 1 == 1.0 == True, containers element-wise, dict order ignored.
// Integers and floats compare exactly (2**53 + 1 != 2.0**53). NaN equals nothing,
// itself included, also inside containers.
bool py_equal(const boost::json::value& a, const boost::json::value& b);
// A hash consistent with py_equal (py_equal(a, b) implies equal hashes).
std::size_t py_hash_key(const boost::json::value& value);
// Python's <, == and > between numbers (bool counts as int), between strings (by
// code point), and between lists (lexicographic); nullopt where Python raises
// TypeError (e.g. str against int, None against anything, dicts). NaN compares
// unordered (std::partial_ordering::unordered).
std::optional<std::partial_ordering> py_compare(const boost::json::value& a,
                                                const boost::json::value& b);

// Functors for unordered containers keyed by Python equality.
struct PyHash {
  std::size_t operator()(const boost::json::value& v) const { return py_hash_key(v); }
};
struct PyEqual {
  bool operator()(const boost::json::value& a, const boost::json::value& b) const {
    return py_equal(a, b);
  }
};

// json.dumps options; the defaults are Python's defaults.
struct JsonDumpsOptions {
  bool ensure_ascii = true;
  bool sort_keys = false;
  bool allow_nan = true;            // false: NaN/Infinity raise ValueError
  std::optional<int> indent{};      // like indent=N (items on their own lines)
  // Like separators=(item, key). Unset item separator: ", ", or "," when an
  // indent is given (as Python).
  std::optional<std::string> item_separator{};
  std::string key_separator = ": ";
  // false: floats of magnitude 1e16 and beyond are written in full, their shortest
  // digits then zeros and ".0" ("10000000000000000.0" for 1e+16), which a reader that
  // keeps decimal text (PostgreSQL's jsonb) still takes for a float. Not Python's form.
  bool exponent_floats = true;
};

// json.dumps(value, ...). Floats use repr(float); NaN and infinities are written
// NaN, Infinity, -Infinity (or refused when allow_nan is false with a
// tavlo_core::ValueError "Out of range float values are not JSON compliant").
// With ensure_ascii, non-ASCII characters become \uxxxx escapes (surrogate pairs
// beyond the BMP, lower-case hex). Invalid UTF-8 in strings is written as U+FFFD.
std::string py_json_dumps(const boost::json::value& value, const JsonDumpsOptions& options = {});
// Appends json.dumps(value, ...) to `out` (no temporary string).
void py_json_dumps_to(std::string& out, const boost::json::value& value,
                      const JsonDumpsOptions& options = {});
// The same for an object (no copy of it into a value first).
void py_json_dumps_to(std::string& out, const boost::json::object& object,
                      const JsonDumpsOptions& options = {});

// json.loads(text): accepts NaN, Infinity and -Infinity; integers beyond 64 bits
// become doubles (beyond the double range: +-inf, as float(text)); numbers are read
// exactly. A duplicated key keeps its first place and its last value. On malformed
// input throws tavlo_core::ValueError with Python's JSONDecodeError text, e.g.
// "Expecting value: line 1 column 1 (char 0)" (positions count code points).
// Nesting deeper than 1000 levels is refused with Python's RecursionError text.
// Differences from Python, where UTF-8 cannot hold the result: a lone surrogate
// escape (\ud800) and invalid UTF-8 in the input become U+FFFD.
boost::json::value py_json_loads(std::string_view text);

// int(text) in base 10: white space around (every str.isspace() character but the
// ASCII separators U+001C..U+001F, which int() refuses), one sign, then decimal digits
// of any script with single underscores between them. nullopt when the text is not
// such a number. A number outside the int64 range comes back with `overflow` set
// (and `value` meaningless), so each caller can word that case itself.
struct PyInt {
  std::int64_t value = 0;
  bool overflow = false;
};
std::optional<PyInt> py_parse_int(std::string_view text);

// isoformat() of a naive local date and time (the machine's time zone), as Python
// 3.11 writes it: "YYYY-MM-DDTHH:MM:SS", followed by ".ffffff" only when the
// microseconds are not 0. `time` is read as datetime.now() reads the clock (parts
// below a microsecond dropped toward the past; a leap second reads as :59); `shift`
// is then added to the wall-clock fields as a timedelta is added to a naive datetime
// (so a shift across a change of the clock adds exactly that much wall-clock time).
//   py_local_isoformat(std::chrono::system_clock::now())          // datetime.now().isoformat()
//   py_local_isoformat(now, std::chrono::seconds(ttl))             // (now + timedelta(seconds=ttl)).isoformat()
// A date outside the years 1 to 9999 raises tavlo_core::ValueError "date value out of
// range".
std::string py_local_isoformat(std::chrono::system_clock::time_point time,
                               std::chrono::microseconds shift = std::chrono::microseconds::zero());

}  // namespace tavlo_datastore::internal
