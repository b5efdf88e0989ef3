/*
 * Builds nGQL text from names and values, and splits statement text for the read check. Names go
 * through is_plain_name or checked_name before they are written bare. Values go through
 * append_literal, which hands texts to append_quoted and floating-point numbers to append_number;
 * each string-returning form wraps its append form. statements cuts a text into pieces, and
 * first_keyword reads the leading keyword of one piece, so a caller checks every piece separately.
 */
#include "tavlo_datastore/data_store/nebula/ngql.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include <boost/json/array.hpp>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::nebula::ngql {

namespace json = boost::json;

namespace {

// Each byte is passed to isalpha and isalnum through unsigned char, so a byte above 0x7F never
// reaches them as a negative value.
bool is_name_head(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void append_number(std::string& out, double x) {
  if (!std::isfinite(x)) {
    throw DatastoreValueError("nGQL has no literal for the number " + internal::py_float_repr(x) +
                              ". Correct the value and retry.");
  }
  std::string text = internal::py_float_repr(x);
  // "1e-05" -> "1.0e-05": a point before the exponent reads as a float in every
  // form the language's number syntax allows.
  const std::size_t e = text.find('e');
  // Example: "1e-05" has an 'e' and no point, so ".0" goes in before the 'e', giving "1.0e-05";
  // "1.5e-05" already has a point and is kept as it is.
  if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
  out += text;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  // An empty name fails, and so does a leading digit even though digits are allowed later: "_a1"
  // passes, while "1a" and "a-b" do not.
  if (name.empty() || !is_name_head(name.front())) return false;
  for (const char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

const std::string& checked_name(const std::string& name, std::string_view what) {
  if (!is_plain_name(name)) {
    throw DatastoreValueError("Invalid nGQL " + std::string(what) + ": " + internal::py_repr(name) +
                              ". Names must match " + std::string(NAME_PATTERN) + ". Correct the value and retry.");
  }
  return name;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The switch tests the plain char and the octal test uses its unsigned value; bytes from 0x80
    // up fall to the default and are copied unchanged, so UTF-8 text passes through as it is.
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          // Example: byte 0x01 becomes \001 and 0x7F becomes \177; four characters and the
          // terminator fit in buf.
          std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void append_literal(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: out += "NULL"; break;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(value.get_int64()); break;
    case json::kind::uint64: out += std::to_string(value.get_uint64()); break;
    case json::kind::double_: append_number(out, value.get_double()); break;
    case json::kind::string: append_quoted(out, value.get_string()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& item : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_literal(out, item);
      }
      out += ']';
      break;
    }
    case json::kind::object: append_quoted(out, internal::py_str(value)); break;
  }
}

std::string literal(const json::value& value) {
  std::string out;
  append_literal(out, value);
  return out;
}

std::string property_value(const json::value& value) {
  // Unlike literal, a list is not written as an nGQL list here: an array or object becomes a
  // quoted string holding its Python form.
  if (value.is_array() || value.is_object()) return quote(internal::py_str(value));
  return literal(value);
}

std::vector<std::string> statements(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  const std::size_t n = text.size();
  enum class State { NORMAL, LINE_COMMENT, BLOCK_COMMENT };
  State state = State::NORMAL;
  std::size_t i = 0;
  // Example: RETURN "a;b"; DROP SPACE s gives the two pieces RETURN "a;b" and " DROP SPACE s",
  // because the first ';' is inside a literal.
  while (i < n) {
    const char c = text[i];
    const char next = i + 1 < n ? text[i + 1] : '\0';
    // A separator splits wherever it stands but in a literal or a quoted name, also
    // inside a comment (a piece too many is only checked once more).
    if (c == ';' || c == '|') {
      out.push_back(std::move(current));
      current.clear();
      ++i;
      continue;
    }
    current += c;
    ++i;
    if (state == State::LINE_COMMENT) {
      if (c == '\n') state = State::NORMAL;
      continue;
    }
    if (state == State::BLOCK_COMMENT) {
      if (c == '*' && next == '/') {
        current += next;
        ++i;
        state = State::NORMAL;
      }
      continue;
    }
    // Every form that may open a comment is read as one: a quote inside a comment
    // then never hides a separator from this scan.
    if (c == '#' || (c == '/' && next == '/') || (c == '-' && next == '-')) {
      state = State::LINE_COMMENT;
    } else if (c == '/' && next == '*') {
      current += next;
      ++i;
      state = State::BLOCK_COMMENT;
    } else if (c == '"' || c == '\'' || c == '`') {
      // A literal runs to its closing quote, a backslash escaping one character; a
      // quoted name runs to the next backtick (no escapes: reading one there could
      // only hide a separator).
      while (i < n && text[i] != c) {
        // An escaped character is copied together with its backslash, so \" does not close the
        // literal; a backslash that is the last character is copied alone.
        if (c != '`' && text[i] == '\\' && i + 1 < n) current += text[i++];
        current += text[i++];
      }
      if (i < n) current += text[i++];
    }
  }
  // The last piece is always pushed, so an empty text gives one empty piece and "A;" gives "A" and
  // an empty piece.
  out.push_back(std::move(current));
  return out;
}

std::string first_keyword(std::string_view statement) {
  std::size_t i = 0;
  const std::size_t n = statement.size();
  // Blanks, opening brackets and comments before a word.
  auto skip = [&] {
    while (i < n) {
      const char c = statement[i];
      const char next = i + 1 < n ? statement[i + 1] : '\0';
      if (is_blank(c) || c == '(' || c == '{') {
        ++i;
      } else if (c == '#' || (c == '/' && next == '/') || (c == '-' && next == '-')) {
        while (i < n && statement[i] != '\n') ++i;
      } else if (c == '/' && next == '*') {
        const std::size_t end = statement.find("*/", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
      } else {
        break;
      }
    }
  };
  auto word = [&] {
    const std::size_t start = i;
    while (i < n && (std::isalpha(static_cast<unsigned char>(statement[i])) != 0 || statement[i] == '_')) ++i;
    std::string out(statement.substr(start, i - start));
    for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
  };
  skip();
  // An assignment, "$name = <statement>": the statement's keyword counts.
  if (i < n && statement[i] == '$') {
    ++i;
    while (i < n && (std::isalnum(static_cast<unsigned char>(statement[i])) != 0 || statement[i] == '_')) ++i;
    while (i < n && (is_blank(statement[i]) || statement[i] == '=')) ++i;
    skip();
  }
  std::string keyword = word();
  while (keyword == "EXPLAIN" || keyword == "PROFILE") {
    skip();
    const std::size_t mark = i;
    if (word() == "FORMAT") {
      while (i < n && (is_blank(statement[i]) || statement[i] == '=')) ++i;
      if (i < n && (statement[i] == '"' || statement[i] == '\'')) {
        const char q = statement[i++];
        while (i < n && statement[i] != q) i += statement[i] == '\\' ? 2 : 1;
        i = std::min(i + 1, n);
      }
    } else {
      i = mark;
    }
    skip();
    // Example: EXPLAIN FORMAT="row" {DELETE VERTEX 1} passes EXPLAIN, FORMAT, the quoted value and
    // the brace, then returns DELETE; stacked prefixes are looped through the same way.
    keyword = word();
  }
  return keyword;
}

}  // namespace tavlo_datastore::data_store::nebula::ngql
