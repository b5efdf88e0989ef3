/*
 * Parses JSON text into a boost::json::value with a basic_parser whose handler pushes each event
 * onto a value_stack and pops finished arrays and objects. Integers come straight from the parser,
 * but doubles are reconverted from their full source text with std::from_chars, so the stored
 * double is the correctly rounded value of the digits. parse_json feeds the whole text as one
 * final buffer, rejects trailing data and reports failures as ValueError with the byte position
 * reached.
 */
#include "tavlo_core/json.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "tavlo_core/exceptions.hpp"

namespace json = boost::json;

namespace tavlo_core {
namespace {

// basic_parser handler building the value with a value_stack, like boost::json's own
// parser, except that doubles are converted from their text.
struct ExactHandler {
  // basic_parser requires these limits on its handler; taking them from boost::json's own
  // containers makes them match the value being built.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number;  // earlier fragments of a number split across input buffers

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  // push_object consumes the n key/value pairs pushed since the matching begin, so begin needs no
  // action.
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  // A key split across buffers arrives as parts pushed as characters; on_key then adds the final
  // piece and finishes the key.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  // Kept only so on_double sees the full number text; integers discard it.
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  // s holds only the last fragment, so it is appended to the earlier ones to give the complete
  // literal.
  bool on_double(double d, json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    double exact = 0.0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range: keep the parser's value (+-infinity on overflow, +-0 on underflow).
    if (ec == std::errc() && ptr == number.data() + number.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

json::value parse_json(std::string_view text, JsonParseOptions options) {
  json::parse_options opt;
  opt.max_depth = options.max_depth;
  json::basic_parser<ExactHandler> parser(opt);
  // The value_stack must be reset before anything is pushed onto it.
  parser.handler().st.reset();
  json::error_code ec;
  // more=false marks this as the whole input, so the parser must finish the document or report an
  // error; used is the number of bytes it consumed.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // A complete value followed by more text, such as "{} x", leaves unconsumed bytes and is
  // rejected as extra data.
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) {
    throw ValueError("Invalid JSON: " + ec.message() + " (char " + std::to_string(used) + ")");
  }
  return parser.handler().st.release();
}

}  // namespace tavlo_core
