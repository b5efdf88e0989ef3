// The pure part of the SQL layer: URLs, quoting, literals, the lexical scan, and
// expression and statement rendering. Nothing here touches a database.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/sql/sql.hpp"

namespace tavlo_datastore::net::sql {

namespace json = boost::json;

// Maps each dialect to the lower-case name used in URLs and messages; a value outside the
// enumeration falls through the switch and also gives "sqlite".
std::string_view dialect_name(Dialect dialect) {
  switch (dialect) {
    case Dialect::POSTGRESQL: return "postgresql";
    case Dialect::MYSQL: return "mysql";
    case Dialect::SQLITE: return "sqlite";
  }
  return "sqlite";
}

// ---- URLs ---------------------------------------------------------------------------

namespace {

// Gives the value of one hexadecimal digit in either case, or -1, which tells percent_decode to
// keep the "%" and the characters after it as they are.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" sequences only when both characters after the "%" are hex digits, so "a%41b" gives
// "aAb" while "50%" and "%zz" are copied unchanged. Bytes above 0x7f may come out, since no check
// is made on the decoded byte.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Percent-encodes the characters that would end or confuse a URL part.
std::string percent_encode(std::string_view text) {
  // "%" is in the set so that an encoded text decodes back to itself; bytes of 0x80 and above are
  // copied as they are.
  static constexpr std::string_view special = "@:/%?#&=+[] ";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (special.find(c) != std::string_view::npos || u < 0x20 || u == 0x7f) {
      static constexpr char digits[] = "0123456789ABCDEF";
      // Upper-case hex, high nibble first: ":" (0x3A) becomes "%3A".
      out.push_back('%');
      out.push_back(digits[u >> 4]);
      out.push_back(digits[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

[[noreturn]] void refuse_url(std::string_view text) {
  // The refused text is masked before it goes into the message, so a URL that fails to parse never
  // shows its password in an error.
  throw SqlError("Could not parse SQL URL from string '" + mask_url_passwords(text) + "'");
}

bool valid_scheme_part(std::string_view part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
  });
}

// Builds the URL back in the order parse reads it, encoding the user, password and query parts. A
// host holding ":" is bracketed, so that parse can tell it from a port. With `mask`, a present
// password becomes "***", and no password at all leaves just "user@".
std::string render_url(const SqlUrl& url, bool mask) {
  std::string out = url.scheme() + "://";
  if (url.username) {
    out += percent_encode(*url.username);
    if (url.password) {
      out += ':';
      out += mask ? std::string("***") : percent_encode(*url.password);
    }
    out += '@';
  }
  if (url.host) {
    if (url.host->find(':') != std::string::npos) {
      out += '[' + *url.host + ']';
    } else {
      out += *url.host;
    }
  }
  if (url.port) out += ':' + std::to_string(*url.port);
  if (url.database) out += '/' + *url.database;
  if (!url.query.empty()) {
    char sep = '?';
    for (const auto& [key, value] : url.query) {
      out += sep;
      out += percent_encode(key) + '=' + percent_encode(value);
      sep = '&';
    }
  }
  return out;
}

}  // namespace

SqlUrl SqlUrl::parse(std::string_view text) {
  SqlUrl url;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) refuse_url(text);
  std::string_view scheme = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);
  if (const std::size_t plus = scheme.find('+'); plus != std::string_view::npos) {
    if (!valid_scheme_part(scheme.substr(0, plus)) || !valid_scheme_part(scheme.substr(plus + 1))) {
      refuse_url(text);
    }
    url.dialect = std::string(scheme.substr(0, plus));
    url.driver = std::string(scheme.substr(plus + 1));
  } else {
    if (!valid_scheme_part(scheme)) refuse_url(text);
    url.dialect = std::string(scheme);
  }
  // Query options.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    // Empty items ("a=1&&b=2") are skipped. A key without "=" gets an empty value. Keys may
    // repeat; option() returns the first.
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (item.empty()) continue;
      std::size_t eq = item.find('=');
      std::string key = percent_decode(item.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
      url.query.emplace_back(std::move(key), std::move(value));
    }
  }
  // Database: everything after the first "/" that follows the authority.
  std::string_view authority = rest;
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    url.database = percent_decode(rest.substr(slash + 1));
  }
  // Credentials: up to the last "@" of the authority.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (const std::size_t colon = credentials.find(':'); colon != std::string_view::npos) {
      url.username = percent_decode(credentials.substr(0, colon));
      url.password = percent_decode(credentials.substr(colon + 1));
    } else {
      url.username = percent_decode(credentials);
    }
  }
  // Host and port ("[v6]:port" or "host:port").
  std::string_view host = authority;
  std::string_view port;
  // "[::1]:5432" gives the host "::1" and the port "5432"; anything after "]" other than ":port"
  // is refused.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) refuse_url(text);
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') refuse_url(text);
      port = after.substr(1);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!host.empty()) url.host = percent_decode(host);
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The port must be all digits and fit 0..65535; "54a2" stops from_chars early and "70000" is
    // out of range, so both are refused.
    if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) refuse_url(text);
    url.port = value;
  }
  return url;
}

std::string SqlUrl::scheme() const { return driver ? dialect + "+" + *driver : dialect; }
std::string SqlUrl::render() const { return render_url(*this, false); }
std::string SqlUrl::render_masked() const { return render_url(*this, true); }

// Linear search of the query options in URL order; the first option with that exact name wins.
std::optional<std::string> SqlUrl::option(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string mask_url_passwords(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    std::size_t start = scheme_end + 3;
    // The authority ends at the first '/', '?', '#', blank or quote.
    std::size_t end = start;
    while (end < text.size() && std::string_view("/?# '\"\n\t").find(text[end]) == std::string_view::npos) ++end;
    std::string_view authority = text.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    std::size_t colon = authority.find(':');
    // Everything from the end of the previous authority up to this one, scheme included, is copied
    // unchanged.
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
      out.append(authority.substr(0, colon + 1));
      out.append("***");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// ---- quoting and literals -----------------------------------------------------------

std::string quote_identifier(std::string_view name, Dialect dialect) {
  // Inner quote characters are doubled, so a"b becomes "a""b" on PostgreSQL and SQLite, and a`b
  // becomes `a``b` on MySQL. An empty name and a name holding NUL are refused rather than quoted.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    throw SqlError("Invalid SQL identifier " + internal::py_repr(name));
  }
  const char quote = dialect == Dialect::MYSQL ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(quote);
  for (char c : name) {
    out.push_back(c);
    if (c == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return out;
}

namespace {

// Quotes one text for one dialect. Each branch returns its own literal; the return after the
// switch only serves a value outside the enumeration.
std::string text_literal(std::string_view text, Dialect dialect) {
  std::string out;
  out.reserve(text.size() + 3);
  switch (dialect) {
    case Dialect::POSTGRESQL: {
      if (text.find('\0') != std::string_view::npos) {
        throw tavlo_core::ValueError("A PostgreSQL text cannot hold the character NUL");
      }
      // E'...' with backslashes doubled reads the same whatever
      // standard_conforming_strings says.
      const bool escaped = text.find('\\') != std::string_view::npos;
      // With a backslash present, "a\b" is written E'a\\b'; without one the plain form 'a''b' is
      // used, with only quotes doubled.
      if (escaped) out.push_back('E');
      out.push_back('\'');
      for (char c : text) {
        if (c == '\'') out.push_back('\'');
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('\'');
      return out;
    }
    case Dialect::MYSQL: {
      // Quotes are doubled; backslash, NUL and the byte 0x1a are written as backslash escapes, so
      // the literal reads back the same under MySQL's backslash rules.
      out.push_back('\'');
      for (char c : text) {
        switch (c) {
          case '\'': out += "''"; break;
          case '\\': out += "\\\\"; break;
          case '\0': out += "\\0"; break;
          case '\x1a': out += "\\Z"; break;
          default: out.push_back(c);
        }
      }
      out.push_back('\'');
      return out;
    }
    case Dialect::SQLITE: {
      // SQLite reads a statement only up to a NUL: a NUL becomes char(0).
      std::size_t start = 0;
      bool first = true;
      // Splits the text at each NUL and joins the quoted parts with char(0). Traced on "a", NUL,
      // "b": "'a'", then " || char(0)", then " || 'b'", parenthesised as ('a' || char(0) || 'b').
      // A text without NUL stays a single unparenthesised literal.
      while (true) {
        std::size_t nul = text.find('\0', start);
        std::string_view part = text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
        if (!first) out += " || ";
        out.push_back('\'');
        for (char c : part) {
          if (c == '\'') out.push_back('\'');
          out.push_back(c);
        }
        out.push_back('\'');
        first = false;
        if (nul == std::string_view::npos) break;
        out += " || char(0)";
        start = nul + 1;
      }
      if (out.find("||") != std::string::npos) out = "(" + out + ")";
      return out;
    }
  }
  return out;
}

}  // namespace

// Refuses NaN and infinities (allow_nan off) and otherwise writes the default form of
// py_json_dumps.
std::string json_text(const SqlValue& value) {
  internal::JsonDumpsOptions options;
  options.allow_nan = false;
  return internal::py_json_dumps(value, options);
}

std::string json_text(const SqlValue& value, Dialect dialect) {
  internal::JsonDumpsOptions options;
  options.allow_nan = false;
  // Only PostgreSQL turns exponent floats off, so a float of 1e16 is written there in full digits
  // rather than as 1e+16.
  options.exponent_floats = dialect != Dialect::POSTGRESQL;
  return internal::py_json_dumps(value, options);
}

// Picks the literal by the JSON kind of the value. Integers of either sign use their decimal
// digits; strings, arrays and objects all end in text_literal, the last two through their JSON
// text, so the same dialect escaping applies.
std::string sql_literal(const SqlValue& value, Dialect dialect) {
  switch (value.kind()) {
    case json::kind::null: return "NULL";
    case json::kind::bool_:
      if (dialect == Dialect::SQLITE) return value.get_bool() ? "1" : "0";
      return value.get_bool() ? "TRUE" : "FALSE";
    case json::kind::int64: return std::to_string(value.get_int64());
    case json::kind::uint64: return std::to_string(value.get_uint64());
    case json::kind::double_: {
      double d = value.get_double();
      if (!std::isfinite(d)) {
        if (dialect == Dialect::POSTGRESQL) {
          // PostgreSQL reads these spellings as float8 only when cast, hence the quoted text with
          // ::float8; the other dialects refuse non-finite values.
          return std::string("'") + (std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity")) + "'::float8";
        }
        throw tavlo_core::ValueError("The value " + internal::py_float_repr(d) + " has no SQL literal in " +
                                     std::string(dialect_name(dialect)));
      }
      std::string text = internal::py_float_repr(d);
      // A float literal that reads back as a float ("1.0", "1e+16").
      return text;
    }
    case json::kind::string: return text_literal(value.get_string(), dialect);
    case json::kind::array:
    case json::kind::object: return text_literal(json_text(value), dialect);
  }
  return "NULL";
}

// ---- lexical scan ---------------------------------------------------------------------

namespace {

// Bytes of 0x80 and above count as word characters, so a non-ASCII letter before a quote, "$" or
// ":" is treated like an ASCII letter.
bool is_word_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || u >= 0x80;
}

// The end (one past) of a quoted stretch opened at `i` by `quote`, or npos when it is
// not closed. A doubled quote stays inside; with `backslash`, a backslash escapes the
// next character.
std::size_t quoted_end(std::string_view text, std::size_t i, char quote, bool backslash) {
  // Traced on 'it''s': the doubled quote at positions 3–4 is skipped, and the end is one past the
  // last quote. With `backslash`, a backslash skips the character after it, even when that is the
  // closing quote.
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    if (backslash && text[j] == '\\') {
      ++j;
      continue;
    }
    if (text[j] == quote) {
      if (j + 1 < text.size() && text[j + 1] == quote) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// A dollar-quote tag at `i` ("$$" or "$tag$"), or nothing.
std::optional<std::string_view> dollar_tag(std::string_view text, std::size_t i) {
  // Accepts "$$", or "$" followed by a letter or "_", then letters, digits or "_", then "$". "$1"
  // is not a tag, so PostgreSQL positional parameters stay code.
  if (text[i] != '$') return std::nullopt;
  std::size_t j = i + 1;
  if (j < text.size() && text[j] == '$') return text.substr(i, 2);
  if (j >= text.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(text[j]);
  if (!(std::isalpha(first) != 0 || text[j] == '_')) return std::nullopt;
  while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) != 0 || text[j] == '_')) ++j;
  if (j < text.size() && text[j] == '$') return text.substr(i, j + 1 - i);
  return std::nullopt;
}

}  // namespace

std::vector<SqlSegment> scan_sql(std::string_view text, std::optional<Dialect> dialect) {
  std::vector<SqlSegment> out;
  const bool pg = dialect == Dialect::POSTGRESQL;
  const bool my = dialect == Dialect::MYSQL;
  const bool lite = dialect == Dialect::SQLITE;
  const bool dollar = pg || !dialect;
  std::size_t code_start = 0;
  // Flushes the code since the last segment before each comment or quoted stretch, so the segments
  // cover the text in order without gaps.
  auto push = [&](SqlSegment::Kind kind, std::size_t begin, std::size_t end) {
    if (code_start < begin) out.push_back({SqlSegment::CODE, code_start, begin});
    out.push_back({kind, begin, end});
    code_start = end;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    // Line comments.
    bool line_comment = c == '-' && next == '-';
    if (line_comment && my) {
      // MySQL reads "--" as a comment only before a blank or control character.
      const char after = i + 2 < text.size() ? text[i + 2] : ' ';
      // The end of the text counts as a blank, so a final "--" is still a comment.
      line_comment = static_cast<unsigned char>(after) <= 0x20;
    }
    if (c == '#' && my) line_comment = true;
    if (line_comment) {
      std::size_t end = text.find('\n', i);
      // A line comment takes its newline with it, or runs to the end of the text.
      end = end == std::string_view::npos ? text.size() : end + 1;
      push(SqlSegment::COMMENT, i, end);
      i = end;
      continue;
    }
    if (c == '/' && next == '*') {
      if (my && i + 2 < text.size() && (text[i + 2] == '!' || (text[i + 2] == 'M' && i + 3 < text.size() && text[i + 3] == '!'))) {
        // MySQL runs the body of /*! ... */: it is code.
        i += 2;
        continue;
      }
      std::size_t end = std::string_view::npos;
      if (pg) {
        // PostgreSQL nests block comments.
        int depth = 0;
        for (std::size_t j = i; j + 1 < text.size(); ++j) {
          if (text[j] == '/' && text[j + 1] == '*') {
            ++depth;
            ++j;
          } else if (text[j] == '*' && text[j + 1] == '/') {
            --depth;
            ++j;
            if (depth == 0) {
              end = j + 1;
              break;
            }
          }
        }
      } else {
        std::size_t close = text.find("*/", i + 2);
        if (close != std::string_view::npos) end = close + 2;
      }
      if (end == std::string_view::npos) {
        // Only the "/" becomes code, and scanning resumes at the "*".
        i += 1;  // unterminated: code
        continue;
      }
      push(SqlSegment::COMMENT, i, end);
      i = end;
      continue;
    }
    if (c == '\'' || c == '"' || (c == '`' && (my || lite)) || (c == '[' && lite)) {
      bool backslash = my;
      // An E or e just before the quote opens an escape string only when the letter starts a word:
      // in "E'x'" it does, while in "TABLE'x'" the E belongs to TABLE.
      if (pg && c == '\'' && i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e') &&
          (i < 2 || !is_word_char(text[i - 2]))) {
        backslash = true;  // E'...' escape string
      }
      std::size_t end;
      if (c == '[') {
        std::size_t close = text.find(']', i + 1);
        end = close == std::string_view::npos ? close : close + 1;
      } else {
        // Backticks never take backslash escapes, even on MySQL; [...] on SQLite has no escape at
        // all and ends at the first "]".
        end = quoted_end(text, i, c, backslash && c != '`');
      }
      if (end == std::string_view::npos) {
        i += 1;
        continue;
      }
      push(SqlSegment::QUOTED, i, end);
      i = end;
      continue;
    }
    // A "$" right after a word character, as in "a$b$", never opens a dollar quote; an opening tag
    // with no matching closing tag leaves the "$" as code.
    if (dollar && c == '$' && !(i > 0 && is_word_char(text[i - 1]))) {
      if (auto tag = dollar_tag(text, i)) {
        std::size_t close = text.find(*tag, i + tag->size());
        if (close != std::string_view::npos) {
          std::size_t end = close + tag->size();
          push(SqlSegment::QUOTED, i, end);
          i = end;
          continue;
        }
      }
    }
    ++i;
  }
  // The code after the last comment or quoted stretch, or the whole text when there is none.
  if (code_start < text.size()) out.push_back({SqlSegment::CODE, code_start, text.size()});
  return out;
}

// Each non-code segment shrinks to a single blank, so offsets in the result do not match those in
// the input.
std::string sql_code_only(std::string_view text, std::optional<Dialect> dialect) {
  std::string out;
  out.reserve(text.size());
  for (const SqlSegment& segment : scan_sql(text, dialect)) {
    if (segment.kind == SqlSegment::CODE) {
      out.append(text.substr(segment.begin, segment.end - segment.begin));
    } else {
      out.push_back(' ');
    }
  }
  return out;
}

// ---- expressions ------------------------------------------------------------------------

SqlExpr SqlExpr::raw(std::string text) {
  // Builds an expression from a single text piece.
  SqlExpr e;
  e.pieces_.emplace_back(std::move(text));
  return e;
}

SqlExpr SqlExpr::value(SqlValue value) {
  SqlExpr e;
  // in_place_type stores the value as a value piece, so render binds it as a parameter and never
  // pastes it into the text.
  e.pieces_.emplace_back(std::in_place_type<SqlValue>, std::move(value));
  return e;
}

// Text is merged into a trailing text piece, so runs of text stay one piece and pieces alternate
// between text and values.
SqlExpr& SqlExpr::append(std::string_view text) {
  if (!pieces_.empty()) {
    if (auto* last = std::get_if<std::string>(&pieces_.back())) {
      last->append(text);
      return *this;
    }
  }
  pieces_.emplace_back(std::string(text));
  return *this;
}

// Copies the other expression piece by piece, merging its text with the current tail through
// append(text).
SqlExpr& SqlExpr::append(const SqlExpr& other) {
  for (const Piece& piece : other.pieces_) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      append(*text);
    } else {
      pieces_.push_back(piece);
    }
  }
  return *this;
}

SqlExpr& SqlExpr::append_value(SqlValue value) {
  pieces_.emplace_back(std::in_place_type<SqlValue>, std::move(value));
  return *this;
}

// `a` is taken by value and extended, so the left operand is not changed.
SqlExpr operator+(SqlExpr a, const SqlExpr& b) {
  a.append(b);
  return a;
}

namespace {
SqlExpr join_parts(std::vector<SqlExpr> parts, std::string_view glue) {
  // A single part is returned bare, without parentheses. Several are joined in parentheses: two
  // parts with " AND " give "(p1 AND p2)". No parts give the text "()".
  if (parts.size() == 1) return std::move(parts.front());
  SqlExpr out = SqlExpr::raw("(");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(glue);
    out.append(parts[i]);
  }
  out.append(")");
  return out;
}
}  // namespace

SqlExpr sql_and(std::vector<SqlExpr> parts) { return join_parts(std::move(parts), " AND "); }
SqlExpr sql_or(std::vector<SqlExpr> parts) { return join_parts(std::move(parts), " OR "); }
// The whole negation is parenthesised, giving "(NOT <part>)", so it can be combined without
// precedence surprises.
SqlExpr sql_not(const SqlExpr& part) { return SqlExpr::raw("(NOT ").append(part).append(")"); }
SqlExpr sql_true() { return SqlExpr::raw("1 = 1"); }
SqlExpr sql_false() { return SqlExpr::raw("1 = 0"); }

SqlExpr column_ref(std::string_view table, std::string_view column, Dialect dialect) {
  return SqlExpr::raw(quote_identifier(table, dialect) + "." + quote_identifier(column, dialect));
}

// Values become placeholders in piece order: on PostgreSQL the number is the count of values so
// far, so two values give "$1" then "$2"; elsewhere each is "?". The params follow the same order.
SqlText render(const SqlExpr& expr, Dialect dialect) {
  SqlText out;
  for (const SqlExpr::Piece& piece : expr.pieces()) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      out.sql += *text;
    } else {
      out.params.push_back(std::get<SqlValue>(piece));
      if (dialect == Dialect::POSTGRESQL) {
        out.sql += '$' + std::to_string(out.params.size());
      } else {
        out.sql += '?';
      }
    }
  }
  return out;
}

// Text pieces are copied; each value goes through sql_literal, so a value with no literal in the
// dialect raises tavlo_core::ValueError here.
std::string render_inline(const SqlExpr& expr, Dialect dialect) {
  std::string out;
  for (const SqlExpr::Piece& piece : expr.pieces()) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      out += *text;
    } else {
      out += sql_literal(std::get<SqlValue>(piece), dialect);
    }
  }
  return out;
}

SqlText text_statement(std::string_view text, const json::object& params, Dialect dialect) {
  SqlExpr expr;
  // Only code segments are searched for placeholders; comments and quoted text, ":x" inside them
  // included, are copied as they are.
  for (const SqlSegment& segment : scan_sql(text, dialect)) {
    std::string_view part = text.substr(segment.begin, segment.end - segment.begin);
    if (segment.kind != SqlSegment::CODE) {
      expr.append(part);
      continue;
    }
    std::size_t i = 0;
    while (i < part.size()) {
      const std::size_t colon = part.find(':', i);
      if (colon == std::string_view::npos) {
        expr.append(part.substr(i));
        break;
      }
      // ":name", not "::" and not after a word character or a colon.
      const std::size_t global = segment.begin + colon;
      // The character before the colon is read from the whole text, since it may be the last
      // character of the previous segment.
      const bool after_word = global > 0 && (is_word_char(text[global - 1]) || text[global - 1] == ':');
      std::size_t j = colon + 1;
      while (j < part.size() && (std::isalnum(static_cast<unsigned char>(part[j])) != 0 || part[j] == '_')) ++j;
      const bool followed_by_colon = j < part.size() && part[j] == ':';
      // Traced on "x::int = :id": the first colon follows "x" and the second follows ":", so both
      // stay text, while ":id" follows a blank, has a name and no colon after it, and becomes a
      // bound value ("$1" on PostgreSQL).
      if (after_word || j == colon + 1 || followed_by_colon || part[colon + 1] == ':') {
        expr.append(part.substr(i, colon + 1 - i));
        i = colon + 1;
        continue;
      }
      expr.append(part.substr(i, colon - i));
      std::string name(part.substr(colon + 1, j - colon - 1));
      const json::value* value = params.if_contains(name);
      // Only names used in the text are looked up; unused entries of `params` are never read.
      if (value == nullptr) throw SqlError("A value is required for bind parameter '" + name + "'");
      expr.append_value(*value);
      i = j;
    }
  }
  return render(expr, dialect);
}

// ---- statements -------------------------------------------------------------------------

SqlExpr to_expr(const Select& s, Dialect dialect) {
  const std::string table = quote_identifier(s.table, dialect);
  SqlExpr out = SqlExpr::raw("SELECT ");
  // count(*) takes precedence over any listed columns.
  if (s.count) {
    out.append("count(*)");
  } else if (s.columns.empty()) {
    out.append(table + ".*");
  } else {
    for (std::size_t i = 0; i < s.columns.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append(table + "." + quote_identifier(s.columns[i], dialect));
    }
  }
  out.append(" FROM " + table);
  if (s.where) out.append(" WHERE ").append(*s.where);
  if (!s.order_by.empty()) {
    out.append(" ORDER BY ");
    for (std::size_t i = 0; i < s.order_by.size(); ++i) {
      const OrderTerm& term = s.order_by[i];
      if (i > 0) out.append(", ");
      // Traced with nulls_first true: the term becomes "(e) IS NULL DESC, e ASC"; IS NULL gives 1
      // for a null, so sorting it descending places nulls first.
      if (term.nulls_first && dialect == Dialect::MYSQL) {
        // MySQL has no NULLS FIRST/LAST: sort on "is null" first.
        out.append("(").append(term.expr).append(*term.nulls_first ? ") IS NULL DESC, " : ") IS NULL ASC, ");
      }
      out.append(term.expr);
      out.append(term.descending ? " DESC" : " ASC");
      if (term.nulls_first && dialect != Dialect::MYSQL) out.append(*term.nulls_first ? " NULLS FIRST" : " NULLS LAST");
    }
  }
  if (s.limit) {
    // The limit and offset travel as bound values, not as text.
    out.append(" LIMIT ").append_value(SqlValue(*s.limit));
  } else if (s.offset && dialect != Dialect::POSTGRESQL) {
    // MySQL and SQLite need a LIMIT before an OFFSET.
    out.append(dialect == Dialect::MYSQL ? " LIMIT 18446744073709551615" : " LIMIT -1");
  }
  if (s.offset) out.append(" OFFSET ").append_value(SqlValue(*s.offset));
  return out;
}

SqlExpr to_expr(const Update& s, Dialect dialect) {
  SqlExpr out = SqlExpr::raw("UPDATE " + quote_identifier(s.table, dialect) + " SET ");
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(quote_identifier(s.values[i].first, dialect) + " = ");
    const SqlValue& value = s.values[i].second;
    // Objects and arrays are bound as their JSON text for the dialect; other values are bound as
    // they are.
    if (value.is_object() || value.is_array()) {
      out.append_value(SqlValue(json_text(value, dialect)));
    } else {
      out.append_value(value);
    }
  }
  if (s.where) out.append(" WHERE ").append(*s.where);
  return out;
}

SqlExpr to_expr(const Delete& s, Dialect dialect) {
  SqlExpr out = SqlExpr::raw("DELETE FROM " + quote_identifier(s.table, dialect));
  // Without `where`, the statement has no condition and applies to every row.
  if (s.where) out.append(" WHERE ").append(*s.where);
  return out;
}

std::string insert_sql(const Insert& s, Dialect dialect) { return insert_sql(s, 1, dialect); }

// Placeholder numbers run on across rows on PostgreSQL: two columns over two rows give ($1, $2),
// ($3, $4), matching parameters passed row after row.
std::string insert_sql(const Insert& s, std::size_t rows, Dialect dialect) {
  std::string out = "INSERT INTO " + quote_identifier(s.table, dialect) + " (";
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_identifier(s.columns[i], dialect);
  }
  out += ") VALUES ";
  std::size_t n = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    out += row > 0 ? ", (" : "(";
    for (std::size_t i = 0; i < s.columns.size(); ++i) {
      if (i > 0) out += ", ";
      if (dialect == Dialect::POSTGRESQL) {
        out += '$';
        out += std::to_string(++n);
      } else {
        out += '?';
      }
    }
    out += ')';
  }
  return out;
}

// Linear search with an exact, case-sensitive match on the name; gives the first match, or nullptr
// when no column has that name.
const ColumnDesc* TableDesc::find(std::string_view column) const {
  for (const ColumnDesc& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

}  // namespace tavlo_datastore::net::sql
