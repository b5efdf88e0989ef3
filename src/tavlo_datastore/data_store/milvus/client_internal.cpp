// The gRPC Milvus client: the calls of client.hpp over Milvus's protocol
// (protocol/milvus.proto), on the asynchronous calls of net/grpc/.
//
// Rows go to the server as columns (one FieldData per field, typed by the
// collection's schema, which the client reads once per collection and keeps) and
// come back the same way. JSON values travel as JSON text; float vectors as float32.

#include "tavlo_datastore/data_store/milvus/client_internal.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/json/serialize.hpp>

#include "milvus.grpc.pb.h"
#include "milvus.pb.h"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/data_store/milvus/query_translator.hpp"
#include "tavlo_datastore/encryptor/codec.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/grpc/call_internal.hpp"

namespace pb = ::milvus::proto::milvus;

namespace tavlo_datastore::data_store::milvus {

namespace json = boost::json;

namespace {

constexpr int DEFAULT_PORT = 19530;

// Never returns, so a caller can test a condition and call it with no else branch. The message
// quotes the whole URI as Python would write it, then the reason.
[[noreturn]] void bad_uri(std::string_view uri, std::string_view why) {
  throw DatastoreValueError("Invalid Milvus URI " + internal::py_repr(json::value(std::string(uri))) + ": " +
                            std::string(why) + ". Correct the value and retry.");
}

}  // namespace

MilvusTarget parse_milvus_uri(std::string_view uri) {
  MilvusTarget out;
  std::string_view rest = uri;
  if (rest.empty()) bad_uri(uri, "it is empty");
  if (rest.starts_with("unix:")) {
    std::string_view path = rest.substr(5);
    while (path.starts_with("//")) path.remove_prefix(1);
    if (path.empty() || path.front() != '/') bad_uri(uri, "a unix socket needs an absolute path");
    out.target = "unix:" + std::string(path);
    return out;
  }
  // A scheme counts only when "://" is present. Then https and grpcs turn TLS on, and http, tcp
  // and grpc leave it off. A text without "://" is read as host, port and path, plain.
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, scheme_end);
    if (scheme == "https" || scheme == "grpcs") {
      out.tls = true;
    } else if (scheme != "http" && scheme != "tcp" && scheme != "grpc") {
      bad_uri(uri, "the scheme must be http, https, tcp or unix");
    }
    rest.remove_prefix(scheme_end + 3);
  }
  // The authority ends at the first slash. The path is everything after that slash, or empty when
  // there is none, so "h:1/" and "h:1" both give an empty path.
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = authority.size() < rest.size() ? rest.substr(authority.size() + 1) : std::string_view{};
  // A "user@" part is refused outright rather than turned into credentials; credentials come only
  // from the token option.
  if (authority.find('@') != std::string_view::npos) bad_uri(uri, "user information is not accepted (pass a token)");
  if (authority.find_first_of("?#") != std::string_view::npos || path.find_first_of("?#") != std::string_view::npos) {
    bad_uri(uri, "a query or fragment is not accepted");
  }
  std::string_view host = authority;
  int port = DEFAULT_PORT;
  // A bracketed IPv6 host keeps its brackets in the target. Its port colon is looked for only
  // right after the closing bracket: "[::1]:5" gives port 5, and "[::1]" gives the default port.
  const bool bracketed = host.starts_with('[');
  const auto close = bracketed ? host.find(']') : std::string_view::npos;
  if (bracketed && close == std::string_view::npos) bad_uri(uri, "an IPv6 address lacks its closing bracket");
  // An unbracketed host takes its last colon as the start of the port.
  const auto colon = bracketed ? (close + 1 < host.size() && host[close + 1] == ':' ? close + 1 : std::string_view::npos)
                               : host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view digits = host.substr(colon + 1);
    int value = 0;
    // The whole text after the colon must parse as a decimal number. "h:" (empty), "h:+5", "h:5x"
    // and "h:0" are all refused, while "h:65535" is accepted.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535) {
      bad_uri(uri, "the port must be a number from 1 to 65535");
    }
    port = value;
    host = host.substr(0, colon);
  }
  // "[]" is an empty bracketed host and is refused like an empty one.
  if (host.empty() || host == "[]") bad_uri(uri, "the host is empty");
  out.target = std::string(host) + ":" + std::to_string(port);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.find('/') != std::string_view::npos) bad_uri(uri, "the path names one database");
  // An empty db_name means the constructor sends no "dbname" metadata and requests carry an empty
  // database name.
  out.db_name = std::string(path);
  return out;
}

// Each number is narrowed to float32 and written as four little-endian bytes, whatever the host's
// byte order. Example: [1.0] has the bits 0x3F800000 and becomes the bytes 00 00 80 3F. An empty
// vector gives an empty text.
std::string float_vector_bytes(const tavlo_inference::Vector& vector) {
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(vector[i]));
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

// Encodes one sparse vector as 8-byte records: the index as a little-endian uint32, then the
// weight's float32 bits. Records are sorted by index. `dim` is only ever raised, to the largest
// index plus one, so one counter can span every row of a column. Example: {"7": 0.5, "2": 1} gives
// the records (2, 1.0) and (7, 0.5), 16 bytes, and raises dim to at least 8.
std::string sparse_vector_bytes(const json::object& vector, std::int64_t& dim) {
  std::vector<std::pair<std::uint32_t, float>> pairs;
  pairs.reserve(vector.size());
  for (const auto& [key, value] : vector) {
    std::uint64_t index = 0;
    // Keys are decimal text. Parsing into uint64 and requiring the whole key to be consumed
    // refuses "", "-1", " 3" and "3a". The bound keeps 4294967295 out.
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
    if (key.empty() || ec != std::errc() || end != key.data() + key.size() || index >= 0xFFFFFFFFull) {
      throw DatastoreValueError("A sparse vector index must be an integer from 0 to 4294967294, got " +
                                internal::py_repr(json::value(key)) + ". Correct the value and retry.");
    }
    // Booleans and texts fail is_number. Infinite weights are refused before the narrowing to
    // float.
    if (!value.is_number() || !std::isfinite(value.to_number<double>())) {
      throw DatastoreValueError("A sparse vector weight must be a finite number. Correct the value and retry.");
    }
    pairs.emplace_back(static_cast<std::uint32_t>(index), static_cast<float>(value.to_number<double>()));
    dim = std::max<std::int64_t>(dim, static_cast<std::int64_t>(index) + 1);
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(pairs.size() * 8, '\0');
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::uint32_t words[2] = {pairs[i].first, std::bit_cast<std::uint32_t>(pairs[i].second)};
    for (int w = 0; w < 2; ++w) {
      for (int b = 0; b < 4; ++b) out[i * 8 + w * 4 + b] = static_cast<char>((words[w] >> (8 * b)) & 0xFF);
    }
  }
  return out;
}

// Reverses sparse_vector_bytes: every whole 8-byte record becomes a decimal-index key with its
// float weight as a double. A trailing record shorter than 8 bytes is ignored, and empty bytes
// give an empty map.
json::object sparse_vector_from_bytes(std::string_view bytes) {
  json::object out;
  auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + b])) << (8 * b);
    return v;
  };
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    out[std::to_string(word(at))] = static_cast<double>(std::bit_cast<float>(word(at + 4)));
  }
  return out;
}

// Chooses how expressions are rewritten for the server. No version at all (the server lacks
// GetVersion) turns on the line-continuation rules. A "milvus_lite-" version turns on the
// partial-LIKE-escape rule. Any other text, including the empty one a failed GetVersion status
// leaves, sets neither rule, so adapt_expression returns expressions unchanged.
ExpressionDialect expression_dialect(const std::optional<std::string>& version) {
  ExpressionDialect out;
  if (!version) {
    out.server = "milvus-lite 2.5 (a server without GetVersion)";
    out.line_continuation = true;
  } else if (version->starts_with("milvus_lite-")) {
    out.server = *version;
    out.like_escapes_partial = true;
  } else {
    out.server = "Milvus " + *version;
  }
  return out;
}

namespace {

// ASCII letters, digits and underscore only. adapt_expression uses it to read whole identifiers
// and keywords, and to tell a "<name>[" key bracket from a list bracket.
bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// True when a LIKE pattern's text (string escapes read) escapes a backslash.
bool escapes_a_backslash(std::string_view pattern) {
  // Each backslash consumes the character after it. So in the text `a\%\\` the pair `\%` is
  // skipped and the following `\\` answers true, while `a\%b` answers false.
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == '\\') return true;
    ++i;
  }
  return false;
}

}  // namespace

// Rewrites an expression for the server's dialect in one scan with three states: inside a quoted
// literal, inside a word, or any other character. Everything outside literals is copied unchanged.
// Literal text is copied too, except for three rewrites: control characters in JSON keys, `\n`
// under line continuation, and `\r`, which is refused. Example: with line continuation on, the two
// characters `\n` in `t == "a\nb"` are written as a backslash followed by a real newline.
std::string adapt_expression(std::string_view expression, const ExpressionDialect& dialect) {
  if (!dialect.line_continuation && !dialect.like_escapes_partial) return std::string(expression);
  std::string out;
  out.reserve(expression.size() + 8);
  // Whitespace never updates this value. So in `meta["k"] like "x"` it is ']' when "like" is read,
  // which marks the pattern as one on a JSON path.
  char last = '\0';       // the last character outside literals that is not a space
  bool like = false;      // the next literal is a LIKE pattern ...
  bool like_on_json = false;  // ... on a JSON path
  bool key = false;       // the next literal is a JSON path's key (after "<name>[" or "][")
  std::size_t i = 0;
  while (i < expression.size()) {
    const char c = expression[i];
    // The flags belong to the next literal only, so they are taken here and cleared. A literal
    // after `like` is the pattern, and the literal after it is not.
    if (c == '"' || c == '\'') {
      const bool in_key = key;
      const bool pattern = like;
      key = like = false;
      std::string text;  // the literal's text, string escapes read
      out += c;
      ++i;
      // An escaped quote is consumed by the escape branch below, so `'it\'s'` stays one literal. A
      // literal with no closing quote runs to the end of the text.
      while (i < expression.size() && expression[i] != c) {
        const char ch = expression[i];
        // A lone backslash as the very last character is copied as a plain character.
        if (ch != '\\' || i + 1 == expression.size()) {
          if (dialect.line_continuation && in_key && static_cast<unsigned char>(ch) < 0x20) {
            // Keys are read as JSON text there, which takes no raw control character
            // (and matches a character JSON has a short escape for only by that one).
            static constexpr char HEX[] = "0123456789abcdef";
            switch (ch) {
              case '\b': out += "\\b"; break;
              case '\t': out += "\\t"; break;
              case '\f': out += "\\f"; break;
              default:
                out += "\\u00";
                out += HEX[(ch >> 4) & 0xF];
                out += HEX[ch & 0xF];
            }
          } else {
            out += ch;
          }
          // `text` holds the literal as the server will read it. It is used only for the LIKE
          // check below.
          text += ch;
          ++i;
          continue;
        }
        // An escape always takes two characters, and the second is written back after its
        // backslash unchanged unless a dialect rule applies.
        const char escaped = expression[i + 1];
        i += 2;
        if (dialect.line_continuation && !in_key && escaped == 'r') {
          throw DatastoreValueError("A Milvus filter value cannot hold a carriage return on " + dialect.server +
                                    ": its expressions have no way to write one. Correct the value and retry.");
        }
        // Inside keys a `\n` escape is left as written. Only value literals get the
        // backslash-newline form.
        if (dialect.line_continuation && !in_key && escaped == 'n') {
          out += "\\\n";
        } else {
          out += '\\';
          out += escaped;
        }
        // `\\` adds one backslash and `\"` adds one quote. Only n and r are turned into control
        // characters.
        text += escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped;
      }
      // On a JSON path, any backslash in the pattern's text is refused. Elsewhere only an escaped
      // backslash is refused, so a pattern like `50\%` on a plain field passes.
      if (pattern && dialect.like_escapes_partial &&
          (like_on_json ? text.find('\\') != std::string::npos : escapes_a_backslash(text))) {
        throw DatastoreValueError(
            "A TEXT_CONTAINS value cannot hold a backslash, nor % or _ on a metadata key, on " + dialect.server +
            ": its LIKE patterns would match other text there. Correct the value and retry.");
      }
      // Copies the closing quote when there is one.
      if (i < expression.size()) out += expression[i++];
      last = c;
    } else if (word_char(c)) {
      const std::size_t start = i;
      while (i < expression.size() && word_char(expression[i])) ++i;
      const std::string_view word = expression.substr(start, i - start);
      key = false;
      // Only the all-lower and all-upper spellings are recognised. Any following word or literal
      // clears `like` again.
      if (word == "like" || word == "LIKE") {
        like = true;
        like_on_json = last == ']';
      }
      out += word;
      last = word.back();
    } else {
      // A key needs its quote right after the bracket. `id in ["a"]` has a space before '[', so
      // its values are not keys, while both literals of `m["a"]["b"]` are keys. A space after '['
      // also clears the flag, because this branch runs again for the space.
      key = c == '[' && i > 0 && (word_char(expression[i - 1]) || expression[i - 1] == ']');
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') last = c;
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

using tavlo_core::TypeError;

// The fields of a collection the client needs to write rows.
struct FieldInfo {
  // The field's name as rows carry it and columns are labelled.
  std::string name;
  // The protocol type that decides how encode_column lays out the column.
  pb::DataType type = pb::None;
  // Fields a schema function fills. upsert never sends a column for them.
  bool function_output = false;
  // Set only for float-vector fields whose "dim" parameter is a positive whole number. Empty means
  // the length is not checked against the schema.
  std::optional<std::size_t> dim;  // of a dense vector field
};
using SchemaInfo = std::vector<FieldInfo>;

// The extra options of one call, read and checked (see client.hpp).
struct Extras {
  // The deadline the attempts of the call share, always set by read_extras.
  std::chrono::milliseconds timeout{};
  // Empty when not given, and sent as such.
  std::string partition_name{};
  std::vector<std::string> partition_names{};
  // Empty leaves the server's default consistency.
  std::optional<pb::ConsistencyLevel> consistency{};
  std::optional<std::int64_t> round_decimal{};
  std::optional<bool> ignore_growing{};
};

// Bit flags. Each call passes read_extras the set it accepts, and a known option outside that set
// is refused like an unknown one.
enum Allowed : unsigned {
  TIMEOUT = 1,
  PARTITION_NAME = 2,
  PARTITION_NAMES = 4,
  CONSISTENCY = 8,
  ROUND_DECIMAL = 16,
  IGNORE_GROWING = 32,
};

// The extra options of both searches.
constexpr unsigned SEARCH_EXTRAS = TIMEOUT | PARTITION_NAMES | CONSISTENCY | ROUND_DECIMAL | IGNORE_GROWING;

// Builds a Python-style type error. Example: "MilvusClient.search() argument 'timeout' must be a
// number, not str".
[[noreturn]] void refuse_kind(std::string_view call, std::string_view name, std::string_view kind,
                              const json::value& value) {
  throw TypeError("MilvusClient." + std::string(call) + "() argument '" + std::string(name) + "' must be " +
                  std::string(kind) + ", not " + std::string(internal::py_type_name(value)));
}

// Reads the options in their stored order, so the first bad one raises. A null value counts as
// absent. The default timeout is truncated to whole milliseconds, while a "timeout" option is
// rounded up: 0.0004 s becomes 1 ms. Example: "partition_name" given to query is not in its mask
// and raises "query() got an unexpected keyword argument 'partition_name'".
Extras read_extras(const Kwargs& options, std::string_view call, unsigned allowed, double default_timeout) {
  Extras out;
  out.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(default_timeout * 1000.0));
  for (const auto& [key, value] : options) {
    if (key == "timeout" && (allowed & TIMEOUT)) {
      if (value.is_null()) continue;
      if (!value.is_number() || value.is_bool()) refuse_kind(call, key, "a number", value);
      const double seconds = value.to_number<double>();
      // `!(seconds > 0)` also catches NaN. Zero, negative and infinite values all fail.
      if (!(seconds > 0) || !std::isfinite(seconds)) {
        throw DatastoreValueError("A call timeout must be a positive number of seconds. Correct the value and retry.");
      }
      out.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
    } else if (key == "partition_name" && (allowed & PARTITION_NAME)) {
      if (value.is_null()) continue;
      if (!value.is_string()) refuse_kind(call, key, "str", value);
      out.partition_name = std::string(value.get_string());
    } else if (key == "partition_names" && (allowed & PARTITION_NAMES)) {
      if (value.is_null()) continue;
      if (!value.is_array()) refuse_kind(call, key, "a list of str", value);
      // One non-text item refuses the whole list, and the error names the list's own type.
      for (const json::value& item : value.get_array()) {
        if (!item.is_string()) refuse_kind(call, key, "a list of str", value);
        out.partition_names.emplace_back(item.get_string());
      }
    } else if (key == "consistency_level" && (allowed & CONSISTENCY)) {
      if (value.is_null()) continue;
      // Built once. "Customized" is accepted by name although the error text lists four names.
      static const std::map<std::string, pb::ConsistencyLevel, std::less<>> names{
          {"Strong", pb::Strong}, {"Session", pb::Session}, {"Bounded", pb::Bounded},
          {"Eventually", pb::Eventually}, {"Customized", pb::Customized}};
      if (value.is_string()) {
        auto it = names.find(std::string_view(value.get_string()));
        if (it == names.end()) {
          throw DatastoreValueError("Unknown consistency level " + internal::py_repr(value) +
                                    ". Use Strong, Session, Bounded or Eventually.");
        }
        out.consistency = it->second;
      } else if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= 4) {
        out.consistency = static_cast<pb::ConsistencyLevel>(value.get_int64());
      } else {
        refuse_kind(call, key, "str", value);
      }
    } else if (key == "round_decimal" && (allowed & ROUND_DECIMAL)) {
      if (value.is_null()) continue;
      // Only signed 64-bit integers pass; 2.0 and unsigned values above INT64_MAX are refused.
      if (!value.is_int64()) refuse_kind(call, key, "int", value);
      out.round_decimal = value.get_int64();
    } else if (key == "ignore_growing" && (allowed & IGNORE_GROWING)) {
      if (value.is_null()) continue;
      // Any non-null kind is accepted and read by internal::py_truthy.
      out.ignore_growing = internal::py_truthy(value);
    } else {
      throw TypeError("MilvusClient." + std::string(call) + "() got an unexpected keyword argument '" +
                      std::string(key) + "'");
    }
  }
  return out;
}

// The status of a reply: its own for the calls whose reply is a status alone.
const pb::Status& status_of(const pb::Status& status) { return status; }
// Lets send look at the status of any reply type. A reply that is a bare Status uses the
// non-template overload instead.
template <class Response>
const pb::Status& status_of(const Response& response) {
  return response.status();
}

// The server refused the call for its request rate (Milvus's code 8; RateLimit, 49, in
// the legacy codes): it did nothing and asks for the call later.
bool rate_limited(const pb::Status& status) { return status.code() == 8 || status.error_code() == 49; }

// The UNAVAILABLE failure of the last of several attempts, saying how many there were.
std::exception_ptr after_attempts(const std::exception_ptr& error, int attempts) {
  // Rethrowing is how the stored error's type is tested. A GrpcConnectionError is rebuilt with its
  // status code and "(N attempts)" added to the text. Any other error is returned as it was.
  try {
    std::rethrow_exception(error);
  } catch (const net::GrpcConnectionError& e) {
    return std::make_exception_ptr(net::GrpcConnectionError(
        std::string(e.what()) + " (" + std::to_string(attempts) + " attempts)", e.status_code()));
  } catch (...) {
    return error;
  }
}

// The current code wins over the legacy error code. Either one non-zero raises. Example: code 5
// with the reason "internal error" on "upsert" gives "Milvus upsert failed (code=5): internal
// error".
void check(const pb::Status& status, const std::string& call) {
  if (status.code() != 0 || status.error_code() != 0) {
    throw MilvusError(status.code() != 0 ? status.code() : status.error_code(), status.reason(), call);
  }
}

// The server refused the call because the collection is not loaded (Milvus's
// "collection not loaded", code 101): milvus-lite 3 comes back from a restart with every
// collection released, and an operator can release one on any server.
bool not_loaded(const pb::Status& status) { return status.code() == 101; }

// How many times a call runs when each time the server answers that its collection is
// not loaded (loading it in between). More than twice: milvus-lite 3.2.2 can lose a
// load while several calls are the first to reach a collection after a restart.
constexpr int LOAD_ATTEMPTS = 4;

// milvus-lite 2.5 fails ("internal error") every write and delete that reaches a row
// whose primary key holds a single quote: such a row cannot be written, replaced or
// deleted there. An upsert of such ids that fails so is refused with this text.
constexpr std::string_view QUOTED_ID_REFUSED =
    "The Milvus server failed to write records whose ids hold a single quote (\"internal error\"): milvus-lite 2.5 "
    "cannot write, replace or delete a record whose id holds one. Use ids without a single quote on this server, "
    "or another server, and retry.";

// Matches only code 5 with the reason text exactly "internal error", and only when some row's "id"
// is a text holding a single quote. Non-text ids never match.
bool fails_quoted_ids(const pb::Status& status, const std::vector<Row>& rows) {
  const int code = status.code() != 0 ? status.code() : status.error_code();
  if (code != 5 || status.reason() != "internal error") return false;
  return std::any_of(rows.begin(), rows.end(), [](const Row& row) {
    const json::value* id = row.if_contains("id");
    return id != nullptr && id->is_string() && std::string_view(id->get_string()).find('\'') != std::string_view::npos;
  });
}

// Appends one key/value entry; the call order is the order the server receives them in.
void add_kv(google::protobuf::RepeatedPtrField<pb::KeyValuePair>* out, std::string key, std::string value) {
  pb::KeyValuePair* kv = out->Add();
  kv->set_key(std::move(key));
  kv->set_value(std::move(value));
}

// Compact JSON text, UTF-8 as it is, NaN and infinities refused.
const internal::JsonDumpsOptions& compact_json() {
  // Built once on first use and shared afterwards. The separators carry no spaces, so {"a": [1,
  // 2]} is written {"a":[1,2]}.
  static const internal::JsonDumpsOptions options = [] {
    internal::JsonDumpsOptions o;
    o.ensure_ascii = false;
    o.allow_nan = false;
    o.item_separator.emplace(1, ',');
    o.key_separator.assign(1, ':');
    return o;
  }();
  return options;
}

// Raises through py_json_dumps on values it refuses, such as NaN, since allow_nan is off.
std::string json_text(const json::value& value) { return internal::py_json_dumps(value, compact_json()); }

// A parameter value as Milvus reads type and index parameters: texts as they are,
// anything else as JSON.
std::string param_text(const json::value& value) {
  // Texts go unquoted ("HNSW" stays HNSW), booleans go as true/false, and other values go as
  // compact JSON: 16 becomes "16" and {"M":8} becomes {"M":8}.
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_bool()) return value.get_bool() ? "true" : "false";
  return json_text(value);
}

// A parameter text read back: integers and booleans as such, the rest as text.
json::value param_value(const std::string& text) {
  // Only "true" and "false" become booleans, and only whole signed integers become numbers. "1.5",
  // "" and " 3" stay text. A text parameter that looks like an integer, such as "16", comes back
  // as the number 16.
  if (text == "true") return true;
  if (text == "false") return false;
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return number;
  return json::value(text);
}

// The row errors all share this closing advice.
[[noreturn]] void bad_row(std::string_view why) {
  throw DatastoreValueError(std::string(why) + " Correct the value and retry.");
}

// Whether every dense vector the rows carry has its field's length.
bool vector_lengths_fit(const SchemaInfo& schema, const std::vector<Row>& rows) {
  // Checks only fields with a known length, and only values that are lists. Missing or mistyped
  // values are left for encode_column to refuse. upsert uses a false answer as the sign to re-read
  // the schema.
  for (const FieldInfo& field : schema) {
    if (!field.dim) continue;
    for (const Row& row : rows) {
      const json::value* v = row.if_contains(field.name);
      if (v != nullptr && v->is_array() && v->get_array().size() != *field.dim) return false;
    }
  }
  return true;
}

// One column of `rows` for `field`, typed by the schema.
void encode_column(const FieldInfo& field, const std::vector<Row>& rows, pb::FieldData& out) {
  // Name and type are set before any value is read. So a failing row leaves a half-built column,
  // which upsert never sends because the error propagates.
  out.set_type(field.type);
  out.set_field_name(field.name);
  // Every row must hold the field, even a null value. A missing key is refused here.
  auto value_of = [&](const Row& row) -> const json::value& {
    const json::value* v = row.if_contains(field.name);
    if (v == nullptr) bad_row("A row has no value for the field '" + field.name + "'.");
    return *v;
  };
  switch (field.type) {
    case pb::VarChar:
    case pb::String: {
      auto* data = out.mutable_scalars()->mutable_string_data()->mutable_data();
      data->Reserve(static_cast<int>(rows.size()));
      for (const Row& row : rows) {
        const json::value& v = value_of(row);
        if (!v.is_string()) {
          bad_row("The field '" + field.name + "' takes text, got " + std::string(internal::py_type_name(v)) + ".");
        }
        data->Add(std::string(v.get_string()));
      }
      break;
    }
    case pb::JSON: {
      auto* data = out.mutable_scalars()->mutable_json_data()->mutable_data();
      data->Reserve(static_cast<int>(rows.size()));
      // Any JSON value is accepted, and null is written as the text "null". The server receives
      // one JSON text per row.
      for (const Row& row : rows) data->Add(json_text(value_of(row)));
      break;
    }
    case pb::Int64: {
      auto* data = out.mutable_scalars()->mutable_long_data()->mutable_data();
      for (const Row& row : rows) {
        const json::value& v = value_of(row);
        // A double such as 1.0 and an unsigned value above INT64_MAX are both refused.
        if (!v.is_int64()) bad_row("The field '" + field.name + "' takes an integer.");
        data->Add(v.get_int64());
      }
      break;
    }
    case pb::Bool: {
      auto* data = out.mutable_scalars()->mutable_bool_data()->mutable_data();
      for (const Row& row : rows) {
        const json::value& v = value_of(row);
        if (!v.is_bool()) bad_row("The field '" + field.name + "' takes a boolean.");
        data->Add(v.get_bool());
      }
      break;
    }
    case pb::Double:
    case pb::Float: {
      for (const Row& row : rows) {
        const json::value& v = value_of(row);
        // Integers are accepted here and converted to double. Float columns are narrowed further,
        // to float32.
        if (!v.is_number() || v.is_bool()) bad_row("The field '" + field.name + "' takes a number.");
        if (field.type == pb::Double) {
          out.mutable_scalars()->mutable_double_data()->add_data(v.to_number<double>());
        } else {
          out.mutable_scalars()->mutable_float_data()->add_data(static_cast<float>(v.to_number<double>()));
        }
      }
      break;
    }
    case pb::FloatVector: {
      auto* vectors = out.mutable_vectors();
      auto* data = vectors->mutable_float_vector()->mutable_data();
      std::optional<std::size_t> dim;
      for (const Row& row : rows) {
        const json::value& v = value_of(row);
        if (!v.is_array()) bad_row("The vector field '" + field.name + "' takes a list of numbers.");
        const json::array& list = v.get_array();
        // The server is told the length once for the whole column: a vector of
        // another length than the field's would shift every number after it.
        if (field.dim && *field.dim != list.size()) {
          bad_row("The vector field '" + field.name + "' takes vectors of " + std::to_string(*field.dim) +
                  " numbers, got " + std::to_string(list.size()) + ".");
        }
        // Without a length known from the schema, the rows must still agree among themselves. The
        // first row's length becomes the column's length.
        if (dim && *dim != list.size()) {
          bad_row("The vectors of the field '" + field.name + "' differ in length (" + std::to_string(*dim) + " and " +
                  std::to_string(list.size()) + ").");
        }
        dim = list.size();
        for (const json::value& x : list) {
          if (!x.is_number() || x.is_bool()) bad_row("The vector field '" + field.name + "' takes a list of numbers.");
          data->Add(static_cast<float>(x.to_number<double>()));
        }
      }
      // Zero only when there are no rows.
      vectors->set_dim(static_cast<std::int64_t>(dim.value_or(0)));
      break;
    }
    case pb::SparseFloatVector: {
      auto* vectors = out.mutable_vectors();
      auto* sparse = vectors->mutable_sparse_float_vector();
      // One counter for the whole column: after the loop it holds the largest index of any row
      // plus one.
      std::int64_t dim = 0;
      for (const Row& row : rows) {
        const json::value& v = value_of(row);
        if (!v.is_object()) bad_row("The sparse vector field '" + field.name + "' takes a map from index to weight.");
        sparse->add_contents(sparse_vector_bytes(v.get_object(), dim));
      }
      sparse->set_dim(dim);
      vectors->set_dim(dim);
      break;
    }
    // Types outside this switch, such as binary vectors, are refused. No column is written for
    // them.
    default:
      bad_row("The field '" + field.name + "' has a data type this client does not write.");
  }
}

// The value at `row` of a column, as a row map holds it.
json::value decode_cell(const pb::FieldData& column, int row) {
  // A nullable column marks missing cells in valid_data, and those become null. A valid_data list
  // shorter than `row` counts the cell as valid. Callers keep `row` below column_rows, because the
  // accessors below are not bounds-checked here.
  if (column.valid_data_size() > row && !column.valid_data(row)) return nullptr;
  if (column.has_scalars()) {
    const pb::ScalarField& s = column.scalars();
    switch (s.data_case()) {
      case pb::ScalarField::kStringData: return json::value(s.string_data().data(row));
      case pb::ScalarField::kJsonData: {
        const std::string& text = s.json_data().data(row);
        // An empty JSON text is read as null rather than as a parse error.
        if (text.empty()) return nullptr;
        return tavlo_core::parse_json(text, tavlo_core::JsonParseOptions{.max_depth = 1000});
      }
      case pb::ScalarField::kLongData: return s.long_data().data(row);
      case pb::ScalarField::kIntData: return s.int_data().data(row);
      case pb::ScalarField::kBoolData: return s.bool_data().data(row);
      case pb::ScalarField::kDoubleData: return s.double_data().data(row);
      case pb::ScalarField::kFloatData: return static_cast<double>(s.float_data().data(row));
      case pb::ScalarField::kBytesData: return json::value(s.bytes_data().data(row));
      default: return nullptr;
    }
  }
  if (column.has_vectors()) {
    const pb::VectorField& v = column.vectors();
    if (v.has_float_vector()) {
      const auto dim = static_cast<int>(v.dim());
      json::array out;
      out.reserve(static_cast<std::size_t>(dim));
      // Cell `row` is the slice that begins at row times dim: with dim 4, row 2 reads entries 8 to
      // 11.
      for (int i = 0; i < dim; ++i) out.push_back(static_cast<double>(v.float_vector().data(row * dim + i)));
      return out;
    }
    if (v.has_sparse_float_vector()) return sparse_vector_from_bytes(v.sparse_float_vector().contents(row));
  }
  return nullptr;
}

// Counts the cells of a column by its payload kind. A float-vector column counts its entries
// divided by dim, and a dim of zero counts none.
int column_rows(const pb::FieldData& column) {
  if (column.has_scalars()) {
    const pb::ScalarField& s = column.scalars();
    switch (s.data_case()) {
      case pb::ScalarField::kStringData: return s.string_data().data_size();
      case pb::ScalarField::kJsonData: return s.json_data().data_size();
      case pb::ScalarField::kLongData: return s.long_data().data_size();
      case pb::ScalarField::kIntData: return s.int_data().data_size();
      case pb::ScalarField::kBoolData: return s.bool_data().data_size();
      case pb::ScalarField::kDoubleData: return s.double_data().data_size();
      case pb::ScalarField::kFloatData: return s.float_data().data_size();
      case pb::ScalarField::kBytesData: return s.bytes_data().data_size();
      default: return 0;
    }
  }
  if (column.has_vectors()) {
    const pb::VectorField& v = column.vectors();
    if (v.has_float_vector()) return v.dim() > 0 ? static_cast<int>(v.float_vector().data_size() / v.dim()) : 0;
    if (v.has_sparse_float_vector()) return v.sparse_float_vector().contents_size();
  }
  return 0;
}

// The columns as rows, fields in the order the caller asked for them (`order`),
// then any others; the dynamic-field column is left out.
std::vector<Row> decode_rows(const google::protobuf::RepeatedPtrField<pb::FieldData>& columns,
                             const std::vector<std::string>& order, int first = 0, int count = -1) {
  // Requested fields come first, in the caller's order; the other non-dynamic columns follow in
  // the server's order. Since each row map is filled in that column order, its keys come out the
  // same way. Example: order ["text","id"] with columns id, text and metadata gives rows keyed
  // text, id, metadata.
  std::vector<const pb::FieldData*> sorted;
  for (const std::string& name : order) {
    for (const pb::FieldData& c : columns) {
      if (c.field_name() == name && !c.is_dynamic()) sorted.push_back(&c);
    }
  }
  for (const pb::FieldData& c : columns) {
    if (c.is_dynamic() || std::find(sorted.begin(), sorted.end(), &c) != sorted.end()) continue;
    sorted.push_back(&c);
  }
  int rows = 0;
  // The longest column sets the row count. A shorter column leaves its key out of the later rows
  // instead of writing nulls.
  for (const pb::FieldData* c : sorted) rows = std::max(rows, column_rows(*c));
  if (count < 0) count = rows - first;
  std::vector<Row> out(static_cast<std::size_t>(std::max(count, 0)));
  for (const pb::FieldData* c : sorted) {
    const int available = column_rows(*c);
    for (int i = 0; i < count && first + i < available; ++i) {
      out[static_cast<std::size_t>(i)][c->field_name()] = decode_cell(*c, first + i);
    }
  }
  return out;
}

// The server returns every query's hits as one flat list; topks gives how many belong to each
// query. Example: num_queries 2 with topks [3, 2] gives query 0 the positions 0 to 2 and query 1
// the positions 3 and 4.
SearchResult decode_search(const pb::SearchResultData& data, const std::vector<std::string>& output_fields) {
  SearchResult out;
  const auto queries = static_cast<int>(data.num_queries());
  int offset = 0;
  // Ids are either all text or all integers. The total is also the number of entity rows decoded.
  const int total = data.ids().has_str_id() ? data.ids().str_id().data_size() : data.ids().int_id().data_size();
  std::vector<Row> entities = decode_rows(data.fields_data(), output_fields, 0, total);
  for (int q = 0; q < queries; ++q) {
    // A query with no topks entry gets no hits.
    const int hits = q < data.topks_size() ? static_cast<int>(data.topks(q)) : 0;
    std::vector<SearchHit> list;
    list.reserve(static_cast<std::size_t>(std::max(hits, 0)));
    for (int i = 0; i < hits && offset + i < total; ++i) {
      const int at = offset + i;
      SearchHit hit;
      hit.id = data.ids().has_str_id() ? json::value(data.ids().str_id().data(at))
                                       : json::value(data.ids().int_id().data(at));
      // A position with no score leaves the distance empty.
      if (at < data.scores_size()) hit.distance = static_cast<double>(data.scores(at));
      // Each position belongs to exactly one hit, so its entity is moved rather than copied.
      if (static_cast<std::size_t>(at) < entities.size()) hit.entity = std::move(entities[static_cast<std::size_t>(at)]);
      list.push_back(std::move(hit));
    }
    offset += std::max(hits, 0);
    out.push_back(std::move(list));
  }
  return out;
}

// The search parameters of one request, as Milvus reads them (KeyValuePairs).
void add_search_params(google::protobuf::RepeatedPtrField<pb::KeyValuePair>* out, const std::string& anns_field,
                       const json::object& param, std::int64_t limit, const Extras& extras) {
  // The limit goes as "topk". A non-null "metric_type" is sent on its own and also stays inside
  // "params". Top-level keys override nested ones of the same name. Example:
  // {"metric_type":"COSINE","params":{"ef":64}} sends the metric COSINE and the params
  // {"ef":64,"metric_type":"COSINE"}.
  add_kv(out, "anns_field", anns_field);
  add_kv(out, "topk", std::to_string(limit));
  if (const json::value* metric = param.if_contains("metric_type"); metric != nullptr && !metric->is_null()) {
    add_kv(out, "metric_type", param_text(*metric));
  }
  // Every parameter goes into "params" (those given in a nested "params" map and the
  // others), as current servers read them.
  json::object params;
  if (const json::value* nested = param.if_contains("params"); nested != nullptr && nested->is_object()) {
    params = nested->get_object();
  }
  for (const auto& [key, value] : param) {
    if (key != "params") params.insert_or_assign(key, value);
  }
  add_kv(out, "params", json_text(params));
  // -1 when no round_decimal option was given.
  add_kv(out, "round_decimal", std::to_string(extras.round_decimal.value_or(-1)));
  if (extras.ignore_growing) add_kv(out, "ignore_growing", *extras.ignore_growing ? "True" : "False");
}

// One placeholder tagged "$0" carries every query. Dense vectors travel as float32 bytes and texts
// travel as they are. `nq` is set to the number of queries, which fill_search copies into the
// request.
std::string placeholder_group(const SearchData& data, std::int64_t& nq) {
  pb::PlaceholderGroup group;
  pb::PlaceholderValue* value = group.add_placeholders();
  value->set_tag("$0");
  if (const auto* vectors = std::get_if<std::vector<tavlo_inference::Vector>>(&data)) {
    value->set_type(pb::PlaceholderFloatVector);
    for (const auto& v : *vectors) value->add_values(float_vector_bytes(v));
    nq = static_cast<std::int64_t>(vectors->size());
  } else {
    const auto& texts = std::get<std::vector<std::string>>(data);
    value->set_type(pb::PlaceholderVarChar);
    for (const auto& t : texts) value->add_values(t);
    nq = static_cast<std::int64_t>(texts.size());
  }
  return group.SerializeAsString();
}

// Held through a shared_ptr. The gRPC start callback captures it, so the request and response stay
// alive while the call is in flight, and the same request can be sent again.
template <class Request, class Response>
struct Exchange {
  Request request;
  Response response;
  // An attempt before the one answered in `response` failed UNAVAILABLE: the server may
  // have carried it out all the same (its answer lost on the way).
  bool resent_after_unavailable = false;
};

// The server's refusal to make what exists already: milvus-lite 3 answers a collection
// made again with code 1 and an index made again with code 35 (Milvus accepts both when
// the parameters are the same).
bool already_exists(const pb::Status& status) {
  // Code 35 counts as "already exists" with any reason. Code 1 counts only when its reason says
  // "already exists".
  return status.code() == 35 || status.error_code() == 35 ||
         ((status.code() == 1 || status.error_code() == 1) &&
          status.reason().find("already exists") != std::string::npos);
}

// send captures shared_from_this(), so an instance must be owned by a shared_ptr, as
// make_milvus_client does. That capture keeps the stub alive until every call in flight finishes.
class GrpcMilvusClient final : public MilvusClient, public std::enable_shared_from_this<GrpcMilvusClient> {
 public:
  // target_ is declared after options_, so it is parsed from the options already moved in. A bad
  // URI or timeout raises here, before any channel exists.
  GrpcMilvusClient(MilvusClientOptions options, net::RetryPolicy retry)
      : options_(std::move(options)), retry_(retry), target_(parse_milvus_uri(options_.uri)) {
    if (!(options_.timeout > 0) || !std::isfinite(options_.timeout)) {
      throw DatastoreValueError("The Milvus timeout must be a positive number of seconds. Correct the value and retry.");
    }
    net::grpc_call::ChannelOptions channel{.target = target_.target, .tls = target_.tls, .ca_file = options_.ca_file};
    stub_ = pb::MilvusService::NewStub(net::grpc_call::make_channel(channel));
    // The token is base64-encoded before it is stored, and the same metadata list goes with every
    // call.
    if (options_.token) {
      metadata_.emplace_back("authorization", encryptor::codec::base64_encode(std::string_view(*options_.token)));
    }
    if (!target_.db_name.empty()) metadata_.emplace_back("dbname", target_.db_name);
  }

  // Uses the client's default timeout; an error status raises MilvusError.
  Task<bool> has_collection(std::string collection_name) override {
    pb::HasCollectionRequest request;
    address(request, collection_name);
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->HasCollection(c, q, r, std::move(done)); };
    pb::BoolResponse response =
        co_await call<pb::HasCollectionRequest, pb::BoolResponse>("HasCollection", std::move(request), std::nullopt, invoke);
    check(response.status(), "has_collection");
    co_return response.value();
  }

  // describe() also refreshes the field cache upsert uses. The response's own name is preferred,
  // and the requested name fills in when the response's is empty.
  Task<json::object> describe_collection(std::string collection_name) override {
    pb::DescribeCollectionResponse response = co_await describe(collection_name);
    json::object out;
    out["collection_name"] = response.collection_name().empty() ? collection_name : response.collection_name();
    json::array fields;
    for (const pb::FieldSchema& f : response.schema().fields()) {
      json::object params;
      // Type parameters come back typed through param_value: "dim" "4" becomes 4, and
      // "enable_analyzer" "true" becomes true.
      for (const pb::KeyValuePair& kv : f.type_params()) params[kv.key()] = param_value(kv.value());
      json::object field{{"name", f.name()},
                         {"type", static_cast<int>(f.data_type())},
                         {"params", std::move(params)},
                         {"is_primary", f.is_primary_key()},
                         {"auto_id", f.autoid()},
                         {"is_function_output", f.is_function_output()}};
      fields.push_back(std::move(field));
    }
    out["fields"] = std::move(fields);
    json::array functions;
    for (const pb::FunctionSchema& fn : response.schema().functions()) {
      json::array inputs(fn.input_field_names().begin(), fn.input_field_names().end());
      json::array outputs(fn.output_field_names().begin(), fn.output_field_names().end());
      functions.push_back(json::object{{"name", fn.name()},
                                       {"type", static_cast<int>(fn.type())},
                                       {"input_field_names", std::move(inputs)},
                                       {"output_field_names", std::move(outputs)}});
    }
    out["functions"] = std::move(functions);
    out["created_utc_timestamp"] = response.created_utc_timestamp();
    co_return out;
  }

  // Each statistic text is typed through param_value, so "row_count" "12" becomes the integer 12.
  Task<json::object> get_collection_stats(std::string collection_name) override {
    pb::GetCollectionStatisticsRequest request;
    address(request, collection_name);
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) {
      a->GetCollectionStatistics(c, q, r, std::move(done));
    };
    pb::GetCollectionStatisticsResponse response =
        co_await call<pb::GetCollectionStatisticsRequest, pb::GetCollectionStatisticsResponse>(
            "GetCollectionStatistics", std::move(request), std::nullopt, invoke);
    check(response.status(), "get_collection_stats");
    json::object out;
    for (const pb::KeyValuePair& kv : response.stats()) out[kv.key()] = param_value(kv.value());
    co_return out;
  }

  // Builds the protocol schema from the local one, field by field and then function by function.
  // DataType and FunctionType values are cast straight to the protocol's numbers.
  Task<void> create_collection(CreateCollectionRequest request) override {
    pb::CollectionSchema schema;
    schema.set_name(request.collection_name);
    // The server fills a function's output fields; the schema says which they are.
    std::set<std::string, std::less<>> outputs;
    // Collects every name any function writes. Only these fields are marked as function outputs in
    // the schema sent.
    for (const FunctionSchema& fn : request.schema.functions) outputs.insert(fn.output_field_names.begin(), fn.output_field_names.end());
    for (const FieldSchema& f : request.schema.fields) {
      pb::FieldSchema* field = schema.add_fields();
      field->set_name(f.name);
      field->set_is_function_output(outputs.contains(f.name));
      field->set_data_type(static_cast<pb::DataType>(f.datatype));
      field->set_is_primary_key(f.is_primary);
      field->set_autoid(f.auto_id);
      if (f.max_length) add_kv(field->mutable_type_params(), "max_length", std::to_string(*f.max_length));
      if (f.enable_analyzer) add_kv(field->mutable_type_params(), "enable_analyzer", *f.enable_analyzer ? "true" : "false");
      if (f.dim) add_kv(field->mutable_type_params(), "dim", std::to_string(*f.dim));
    }
    for (const FunctionSchema& fn : request.schema.functions) {
      pb::FunctionSchema* function = schema.add_functions();
      function->set_name(fn.name);
      function->set_type(static_cast<pb::FunctionType>(fn.function_type));
      for (const auto& name : fn.input_field_names) function->add_input_field_names(name);
      for (const auto& name : fn.output_field_names) function->add_output_field_names(name);
    }
    pb::CreateCollectionRequest create;
    address(create, request.collection_name);
    // The protocol carries the schema as serialized bytes, not as a nested message.
    create.set_schema(schema.SerializeAsString());
    create.set_consistency_level(pb::Strong);
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->CreateCollection(c, q, r, std::move(done)); };
    auto exchange = std::make_shared<Exchange<pb::CreateCollectionRequest, pb::Status>>();
    exchange->request = std::move(create);
    co_await send("CreateCollection", exchange, std::nullopt, invoke);
    // The cache is dropped whatever the answer was, before the status is checked. So the next
    // upsert re-reads the fields even after a failed create.
    forget_schema(request.collection_name);
    // Made by this call's earlier attempt, whose answer was lost: then the collection is
    // this call's, and its indexes are made below (were it another program's, made in
    // between, it is as if made meanwhile: its indexes meet this call's as made, or the
    // layouts differ, which the stores check).
    if (!(exchange->resent_after_unavailable && already_exists(exchange->response))) {
      check(exchange->response, "create_collection");
    }
    // Runs only after the collection was accepted. An index failure leaves the collection in
    // place.
    if (request.index_params) co_await create_index(request.collection_name, std::move(*request.index_params));
  }

  Task<void> create_index(std::string collection_name, IndexParams index_params) override {
    // One CreateIndex per entry, in order, each named after its field. A failure raises at that
    // entry and leaves the earlier indexes made. Empty type and metric texts are left out of the
    // request.
    for (IndexParam& index : index_params.indexes) {
      pb::CreateIndexRequest request;
      address(request, collection_name);
      request.set_field_name(index.field_name);
      request.set_index_name(index.field_name);
      if (!index.index_type.empty()) add_kv(request.mutable_extra_params(), "index_type", index.index_type);
      if (!index.metric_type.empty()) add_kv(request.mutable_extra_params(), "metric_type", index.metric_type);
      if (index.params) add_kv(request.mutable_extra_params(), "params", json_text(*index.params));
      auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->CreateIndex(c, q, r, std::move(done)); };
      auto exchange = std::make_shared<Exchange<pb::CreateIndexRequest, pb::Status>>();
      exchange->request = std::move(request);
      co_await send("CreateIndex", exchange, std::nullopt, invoke);
      // Made by this call's earlier attempt, whose answer was lost.
      if (!(exchange->resent_after_unavailable && already_exists(exchange->response))) {
        check(exchange->response, "create_index");
      }
    }
  }

  // The deadline comes from the client's timeout, not from any option. Each LoadCollection and
  // GetLoadState call also gets that timeout of its own, and the deadline is only checked between
  // probes.
  Task<void> load_collection(std::string collection_name) override {
    const auto deadline = std::chrono::steady_clock::now() + default_timeout();
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->LoadCollection(c, q, r, std::move(done)); };
    // Loading runs on the server after the reply; wait until it reports the
    // collection loaded (or the call's time is up). A collection reported not loaded
    // after the reply is asked to load again: milvus-lite 3 can lose a load made while
    // other calls are the first to reach the collection after a restart (it opens the
    // collection once for each and keeps the last).
    auto delay = std::chrono::milliseconds(10);
    for (bool load = true;;) {
      // True on the first pass and again after a probe reported "not load". A probe that reports
      // loading only waits.
      if (std::exchange(load, false)) {
        pb::LoadCollectionRequest request;
        address(request, collection_name);
        pb::Status status = co_await call<pb::LoadCollectionRequest, pb::Status>("LoadCollection", std::move(request),
                                                                                 std::nullopt, invoke);
        check(status, "load_collection");
      }
      pb::GetLoadStateRequest probe;
      address(probe, collection_name);
      auto invoke_state = [](auto* a, auto* c, auto* q, auto* r, auto done) {
        a->GetLoadState(c, q, r, std::move(done));
      };
      pb::GetLoadStateResponse state = co_await call<pb::GetLoadStateRequest, pb::GetLoadStateResponse>(
          "GetLoadState", std::move(probe), std::nullopt, invoke_state);
      check(state.status(), "load_collection");
      if (state.state() == pb::LoadStateLoaded) co_return;
      // Gives up when the next wait would pass the deadline. The error carries 4, gRPC's
      // DEADLINE_EXCEEDED code.
      if (std::chrono::steady_clock::now() + delay > deadline) {
        throw net::GrpcTimeoutError("Milvus load_collection of '" + collection_name +
                                        "' did not complete within the call's timeout",
                                    4);
      }
      co_await tavlo_core::sleep_for(delay);
      // The waits double from 10 ms and stop growing at 500 ms: 10, 20, 40, 80, 160, 320, 500, 500
      // and so on.
      delay = std::min(delay * 2, std::chrono::milliseconds(500));
      load = state.state() == pb::LoadStateNotLoad;
    }
  }

  Task<std::vector<json::object>> list_indexes(std::string collection_name) override {
    pb::DescribeIndexRequest request;
    address(request, collection_name);
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->DescribeIndex(c, q, r, std::move(done)); };
    pb::DescribeIndexResponse response =
        co_await call<pb::DescribeIndexRequest, pb::DescribeIndexResponse>("DescribeIndex", std::move(request), {},
                                                                           invoke);
    // A collection without any index answers "index not found".
    const pb::Status& status = response.status();
    // Legacy code 25 or current code 700 gives an empty list rather than an error.
    if (status.error_code() == 25 || status.code() == 700) co_return std::vector<json::object>{};
    check(status, "list_indexes");
    std::vector<json::object> out;
    for (const pb::IndexDescription& d : response.index_descriptions()) {
      json::object params;
      for (const pb::KeyValuePair& kv : d.params()) params[kv.key()] = param_value(kv.value());
      json::object index{{"field_name", d.field_name()}, {"index_name", d.index_name()}};
      // The index type and metric are lifted out of the parameters when present, and they also
      // stay in "params".
      if (const json::value* t = params.if_contains("index_type")) index["index_type"] = *t;
      if (const json::value* m = params.if_contains("metric_type")) index["metric_type"] = *m;
      index["params"] = std::move(params);
      out.push_back(std::move(index));
    }
    co_return out;
  }

  Task<void> drop_collection(std::string collection_name) override {
    pb::DropCollectionRequest request;
    address(request, collection_name);
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->DropCollection(c, q, r, std::move(done)); };
    pb::Status status =
        co_await call<pb::DropCollectionRequest, pb::Status>("DropCollection", std::move(request), std::nullopt, invoke);
    // The cache is dropped even when the drop fails.
    forget_schema(collection_name);
    check(status, "drop_collection");
  }

  // Accepts timeout, partitions, consistency and ignore_growing. The filter is rewritten for the
  // server only when it holds a backslash. A not-loaded answer makes call_loaded load the
  // collection and run the query again.
  Task<std::vector<Row>> query(QueryRequest request) override {
    const Extras extras =
        read_extras(request.options, "query", TIMEOUT | PARTITION_NAMES | CONSISTENCY | IGNORE_GROWING, options_.timeout);
    std::string expression = co_await adapted(std::move(request.filter));
    pb::QueryRequest query;
    address(query, request.collection_name);
    query.set_expr(std::move(expression));
    scope_read(query, request.output_fields, extras);
    if (request.limit) add_kv(query.mutable_query_params(), "limit", std::to_string(*request.limit));
    if (extras.ignore_growing) add_kv(query.mutable_query_params(), "ignore_growing", *extras.ignore_growing ? "True" : "False");
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->Query(c, q, r, std::move(done)); };
    pb::QueryResults response = co_await call_loaded<pb::QueryRequest, pb::QueryResults>(
        request.collection_name, "Query", std::move(query), extras.timeout, invoke);
    check(response.status(), "query");
    // Rows keep the caller's field order first.
    co_return decode_rows(response.fields_data(), request.output_fields);
  }

  Task<SearchResult> search(SearchRequest request) override {
    // A search without a filter sends an empty expression.
    const Extras extras = read_extras(request.options, "search", SEARCH_EXTRAS, options_.timeout);
    if (request.filter) request.filter = co_await adapted(std::move(*request.filter));
    pb::SearchRequest search;
    fill_search(search, request.collection_name, request.data, request.anns_field, request.search_params,
                request.limit, request.filter, extras);
    // fill_search already set the consistency. scope_read sets it again to the same value and adds
    // the output fields and partitions.
    scope_read(search, request.output_fields, extras);
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->Search(c, q, r, std::move(done)); };
    pb::SearchResults response = co_await call_loaded<pb::SearchRequest, pb::SearchResults>(
        request.collection_name, "Search", std::move(search), extras.timeout, invoke);
    check(response.status(), "search");
    co_return decode_search(response.results(), request.output_fields);
  }

  Task<SearchResult> hybrid_search(HybridSearchRequest request) override {
    // Every component's filter is rewritten before any request is built, because adapted may have
    // to ask the server its version.
    const Extras extras = read_extras(request.options, "hybrid_search", SEARCH_EXTRAS, options_.timeout);
    for (AnnSearchRequest& r : request.reqs) {
      if (r.expr) r.expr = co_await adapted(std::move(*r.expr));
    }
    pb::HybridSearchRequest hybrid;
    address(hybrid, request.collection_name);
    for (const AnnSearchRequest& r : request.reqs) {
      // Each component is a full search request that shares the call's extras, so each gets the
      // same round_decimal and ignore_growing.
      fill_search(*hybrid.add_requests(), request.collection_name, r.data, r.anns_field, r.param, r.limit, r.expr,
                  extras);
    }
    json::array weights;
    for (double w : request.ranker.weights) weights.push_back(w);
    // Scores are normalised before the weights are applied. The weights pair with the components
    // by position.
    json::object rank{{"weights", std::move(weights)}, {"norm_score", true}};
    add_kv(hybrid.mutable_rank_params(), "strategy", "weighted");
    add_kv(hybrid.mutable_rank_params(), "params", json_text(rank));
    add_kv(hybrid.mutable_rank_params(), "limit", std::to_string(request.limit));
    add_kv(hybrid.mutable_rank_params(), "round_decimal", std::to_string(extras.round_decimal.value_or(-1)));
    add_kv(hybrid.mutable_rank_params(), "offset", "0");
    scope_read(hybrid, request.output_fields, extras);
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->HybridSearch(c, q, r, std::move(done)); };
    pb::SearchResults response = co_await call_loaded<pb::HybridSearchRequest, pb::SearchResults>(
        request.collection_name, "HybridSearch", std::move(hybrid), extras.timeout, invoke);
    check(response.status(), "hybrid_search");
    co_return decode_search(response.results(), request.output_fields);
  }

  Task<void> upsert(UpsertRequest request) override {
    // Accepts only timeout and partition_name. An empty row list sends nothing.
    const Extras extras = read_extras(request.options, "upsert", TIMEOUT | PARTITION_NAME, options_.timeout);
    if (request.data.empty()) co_return;
    // One row per id, the last given: the server keeps the last of repeated ids but
    // counts them all.
    {
      std::set<std::string, std::less<>> seen;
      std::vector<Row> unique;
      // Walks from the back, so the last row of each text id wins, and reverses afterwards.
      // Example: ids a1, b, a2 give the rows b, a2. Rows without a text id are all kept.
      for (auto row = request.data.rbegin(); row != request.data.rend(); ++row) {
        const json::value* id = row->if_contains("id");
        if (id != nullptr && id->is_string() && !seen.insert(std::string(id->get_string())).second) continue;
        unique.push_back(std::move(*row));
      }
      std::reverse(unique.begin(), unique.end());
      request.data = std::move(unique);
    }
    // The cached fields decide each column's type. A cache miss asks DescribeCollection.
    SchemaInfo schema = co_await schema_of(request.collection_name);
    // The schema is re-read at most once. If the lengths still differ, encode_column raises its
    // length error.
    if (!vector_lengths_fit(schema, request.data)) {
      // Another program may have made the collection anew since it was read.
      forget_schema(request.collection_name);
      schema = co_await schema_of(request.collection_name);
    }
    pb::UpsertRequest upsert;
    address(upsert, request.collection_name);
    upsert.set_partition_name(extras.partition_name);
    // Counts the rows after duplicates were dropped.
    upsert.set_num_rows(static_cast<std::uint32_t>(request.data.size()));
    upsert.set_partial_update(request.partial_update);
    // Holds every schema field, function outputs included. So a row naming a function output is
    // not refused, but its value is never sent.
    std::set<std::string, std::less<>> known;
    for (const FieldInfo& field : schema) {
      known.insert(field.name);
      if (field.function_output) continue;
      // A partial update writes the fields the rows carry; a full one every field.
      if (request.partial_update && !request.data.front().contains(field.name)) continue;
      encode_column(field, request.data, *upsert.add_fields_data());
    }
    // Runs after the columns are built, so a missing field is reported before an unknown one.
    for (const Row& row : request.data) {
      for (const auto& [key, value] : row) {
        if (!known.contains(std::string_view(key))) {
          bad_row("The collection '" + request.collection_name + "' has no field '" + std::string(key) + "'.");
        }
      }
    }
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->Upsert(c, q, r, std::move(done)); };
    // A plain call: a not-loaded answer to an upsert is not retried with a load, and shows as a
    // MilvusError.
    pb::MutationResult response =
        co_await call<pb::UpsertRequest, pb::MutationResult>("Upsert", std::move(upsert), extras.timeout, invoke);
    // Keeps the MilvusError as the cause of the clearer DatastoreValueError.
    if (fails_quoted_ids(response.status(), request.data)) {
      std::exception_ptr cause;
      try {
        check(response.status(), "upsert");
      } catch (const MilvusError&) {
        cause = std::current_exception();
      }
      throw DatastoreValueError(tavlo_core::ErrorInit{.message = std::string(QUOTED_ID_REFUSED), .cause = cause});
    }
    check(response.status(), "upsert");
  }

  Task<std::int64_t> delete_(DeleteRequest request) override {
    const Extras extras =
        read_extras(request.options, "delete", TIMEOUT | PARTITION_NAME | CONSISTENCY, options_.timeout);
    // Neither given, or both given, is refused before anything is sent.
    if (request.ids.has_value() == request.filter.has_value()) {
      throw DatastoreValueError("A Milvus delete takes either ids or a filter. Correct the value and retry.");
    }
    std::string expr;
    if (request.ids) {
      // An empty id list answers 0 without a call.
      if (request.ids->empty()) co_return 0;
      // Builds `id in [...]` from escaped text literals, separated by ", ". The result then goes
      // through `adapted` like any filter, because an escaped id can hold a backslash.
      expr = "id in [";
      for (std::size_t i = 0; i < request.ids->size(); ++i) {
        if (i > 0) expr += ", ";
        expr += MilvusQueryTranslator::escape_string_value((*request.ids)[i], true);
      }
      expr += "]";
    } else {
      expr = *request.filter;
    }
    expr = co_await adapted(std::move(expr));
    pb::DeleteRequest del;
    address(del, request.collection_name);
    del.set_partition_name(extras.partition_name);
    del.set_expr(std::move(expr));
    if (extras.consistency) del.set_consistency_level(*extras.consistency);
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->Delete(c, q, r, std::move(done)); };
    pb::MutationResult response = co_await call_loaded<pb::DeleteRequest, pb::MutationResult>(
        request.collection_name, "Delete", std::move(del), extras.timeout, invoke);
    check(response.status(), "delete");
    const pb::IDs& ids = response.ids();
    // Prefers the count of returned primary keys, text ids first, then integer ids. delete_cnt is
    // used only when the reply names none.
    if (ids.has_str_id() && ids.str_id().data_size() > 0) co_return ids.str_id().data_size();
    if (ids.has_int_id() && ids.int_id().data_size() > 0) co_return ids.int_id().data_size();
    co_return response.delete_cnt();
  }

 private:
  // Rounds up to whole milliseconds: 30.0 gives 30000 and 0.0004 gives 1.
  std::chrono::milliseconds default_timeout() const {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(options_.timeout * 1000.0)));
  }

  // Addresses a request to one collection of the client's database.
  template <class Message>
  void address(Message& message, const std::string& collection_name) const {
    // An empty db_name is sent as such when the URI named no database.
    message.set_db_name(target_.db_name);
    message.set_collection_name(collection_name);
  }

  // The expression as this server reads it (adapt_expression). Only an expression
  // with an escape in it can read otherwise: the server is asked its version then,
  // once per client.
  Task<std::string> adapted(std::string expression) {
    // Without a backslash no dialect rule can change anything, so no GetVersion call is made.
    if (expression.find('\\') == std::string::npos) co_return expression;
    const ExpressionDialect dialect = co_await expression_dialect_of_server();
    co_return adapt_expression(expression, dialect);
  }

  Task<ExpressionDialect> expression_dialect_of_server() {
    {
      // mutex_ is never held across a co_await. Callers that all miss the cache at once may each
      // ask the server, and the last answer is the one stored.
      std::lock_guard lock(mutex_);
      if (dialect_) co_return *dialect_;
    }
    std::optional<std::string> version;
    try {
      auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->GetVersion(c, q, r, std::move(done)); };
      pb::GetVersionRequest request;
      pb::GetVersionResponse response = co_await call<pb::GetVersionRequest, pb::GetVersionResponse>(
          "GetVersion", std::move(request), std::nullopt, invoke);
      // A refusing status gives the empty version, which expression_dialect reads as a plain
      // Milvus server.
      version = response.status().code() == 0 && response.status().error_code() == 0 ? response.version() : "";
    } catch (const net::GrpcError& e) {
      // A server without the call; any other failure is the caller's.
      if (e.status_code() != static_cast<int>(::grpc::StatusCode::UNIMPLEMENTED)) throw;
    }
    ExpressionDialect dialect = expression_dialect(version);
    std::lock_guard lock(mutex_);
    dialect_ = dialect;
    co_return dialect;
  }

  // How many times this client loaded the collection after a call found it not
  // loaded; read before each call, so that a call that met the refusal knows whether a
  // load has happened since it was sent.
  std::uint64_t loads_of(const std::string& collection_name) {
    // Zero for a collection this client never reloaded.
    std::lock_guard lock(mutex_);
    auto it = reloads_.find(collection_name);
    return it != reloads_.end() ? it->second.loads : 0;
  }

  // Loads a collection that a call found not loaded, then the call runs again. The
  // calls that meet the refusal at once share one load: each waits for the one in
  // progress and loads only if none completed since it read `seen`. A failing load
  // raises its own error.
  Task<void> reload(std::string collection_name, std::uint64_t seen) {
    // One AsyncMutex per collection, made on first use under mutex_. Calls that were refused
    // together queue on it. The first one loads, and the rest find the count changed and return
    // without loading.
    std::shared_ptr<tavlo_core::AsyncMutex> gate;
    {
      std::lock_guard lock(mutex_);
      Reload& state = reloads_[collection_name];
      if (!state.gate) state.gate = std::make_shared<tavlo_core::AsyncMutex>();
      gate = state.gate;
    }
    auto guard = co_await gate->lock();
    // A changed count means another call finished a load since this call read `seen`.
    if (loads_of(collection_name) != seen) co_return;
    co_await load_collection(collection_name);
    std::lock_guard lock(mutex_);
    // The counter rises while the gate is still held: the guard, declared earlier, is released
    // only after this lock. So the next waiter always sees the new count.
    ++reloads_[collection_name].loads;
  }

  // A call on a collection's rows that runs again, loading the collection in between,
  // while the server answers that the collection is not loaded (LOAD_ATTEMPTS times in
  // all). The reply's status is the caller's to check.
  template <class Request, class Response, class Invoke>
  Task<Response> call_loaded(std::string collection_name, std::string method, Request request,
                             std::optional<std::chrono::milliseconds> timeout, Invoke invoke) {
    // The request is kept in one exchange for every attempt, and the response is cleared before
    // each send.
    auto exchange = std::make_shared<Exchange<Request, Response>>();
    exchange->request = std::move(request);
    for (int attempt = 1;; ++attempt) {
      // Read before each send, so reload can tell whether a load happened since this attempt was
      // made.
      const std::uint64_t loads = loads_of(collection_name);
      exchange->response = Response();
      co_await send(method, exchange, timeout, invoke);
      // The fourth attempt's reply is returned even if it still says not loaded, leaving the
      // caller's check to raise. A failing reload raises its own error instead.
      if (attempt == LOAD_ATTEMPTS || !not_loaded(exchange->response.status())) co_return std::move(exchange->response);
      co_await reload(collection_name, loads);
    }
  }

  // The output fields, partitions and consistency level of a read.
  template <class Message>
  static void scope_read(Message& message, const std::vector<std::string>& output_fields, const Extras& extras) {
    // Field order here decides nothing on return; decode_rows restores the caller's order.
    for (const auto& f : output_fields) message.add_output_fields(f);
    for (const auto& p : extras.partition_names) message.add_partition_names(p);
    set_consistency(message, extras);
  }

  template <class Message>
  static void set_consistency(Message& message, const Extras& extras) {
    // Without a level, the request asks the server to use the collection's default.
    if (extras.consistency) {
      message.set_consistency_level(*extras.consistency);
      message.set_use_default_consistency(false);
    } else {
      message.set_use_default_consistency(true);
    }
  }

  // Fills one search request. It serves both search and each component of hybrid_search.
  void fill_search(pb::SearchRequest& out, const std::string& collection, const SearchData& data,
                   const std::string& anns_field, const json::object& param, std::int64_t limit,
                   const std::optional<std::string>& expr, const Extras& extras) const {
    address(out, collection);
    std::int64_t nq = 0;
    out.set_placeholder_group(placeholder_group(data, nq));
    out.set_nq(nq);
    // An empty DSL when no filter was given.
    out.set_dsl(expr.value_or(""));
    out.set_dsl_type(pb::BoolExprV1);
    add_search_params(out.mutable_search_params(), anns_field, param, limit, extras);
    set_consistency(out, extras);
  }

  // Every describe refreshes the field cache, including the ones describe_collection makes.
  Task<pb::DescribeCollectionResponse> describe(std::string collection_name) {
    pb::DescribeCollectionRequest request;
    address(request, collection_name);
    auto invoke = [](auto* a, auto* c, auto* q, auto* r, auto done) { a->DescribeCollection(c, q, r, std::move(done)); };
    pb::DescribeCollectionResponse response = co_await call<pb::DescribeCollectionRequest, pb::DescribeCollectionResponse>(
        "DescribeCollection", std::move(request), std::nullopt, invoke);
    check(response.status(), "describe_collection");
    SchemaInfo info;
    for (const pb::FieldSchema& f : response.schema().fields()) {
      FieldInfo field{.name = f.name(), .type = f.data_type(), .function_output = f.is_function_output(), .dim = {}};
      if (f.data_type() == pb::FloatVector) {
        // Only a "dim" that is a whole positive number is kept. Otherwise the field's length stays
        // unknown and vectors are only checked against each other.
        for (const pb::KeyValuePair& kv : f.type_params()) {
          std::size_t dim = 0;
          const auto [end, error] = std::from_chars(kv.value().data(), kv.value().data() + kv.value().size(), dim);
          if (kv.key() == "dim" && error == std::errc{} && end == kv.value().data() + kv.value().size() && dim > 0) {
            field.dim = dim;
          }
        }
      }
      info.push_back(std::move(field));
    }
    // Fields that a function fills are never written, whatever the server says of
    // them.
    for (const pb::FunctionSchema& fn : response.schema().functions()) {
      for (const auto& name : fn.output_field_names()) {
        for (FieldInfo& field : info) {
          if (field.name == name) field.function_output = true;
        }
      }
    }
    remember_schema(collection_name, std::move(info));
    co_return response;
  }

  // The collection's fields, read once and kept until it is created or dropped
  // through this client.
  Task<SchemaInfo> schema_of(std::string collection_name) {
    {
      std::lock_guard lock(mutex_);
      // Returns a copy, so later cache changes do not touch a schema in use.
      if (auto it = schemas_.find(collection_name); it != schemas_.end()) co_return it->second;
    }
    // describe stores the fields, and the map is read again under the lock afterwards.
    co_await describe(collection_name);
    std::lock_guard lock(mutex_);
    co_return schemas_[collection_name];
  }
  void remember_schema(const std::string& collection_name, SchemaInfo info) {
    std::lock_guard lock(mutex_);
    schemas_[collection_name] = std::move(info);
  }
  void forget_schema(const std::string& collection_name) {
    std::lock_guard lock(mutex_);
    schemas_.erase(collection_name);
  }

  template <class Request, class Response, class Invoke>
  Task<Response> call(std::string method, Request request, std::optional<std::chrono::milliseconds> timeout,
                      Invoke invoke) {
    // Sends once through send, with its retries, and hands back the last response. The status is
    // the caller's to check.
    auto exchange = std::make_shared<Exchange<Request, Response>>();
    exchange->request = std::move(request);
    co_await send(std::move(method), exchange, timeout, invoke);
    co_return std::move(exchange->response);
  }

  // Sends the exchange's request and puts the reply in its response. The request stays
  // as it was: the exchange can be sent again, and is, while the answer is "try again"
  // (MILVUS_RETRY in client_internal.hpp; an upsert sent again writes the same rows
  // again, a delete removes nothing more). The attempts share the call's time-out; the
  // last answer or failure stands.
  template <class Request, class Response, class Invoke>
  Task<void> send(std::string method, std::shared_ptr<Exchange<Request, Response>> exchange,
                  std::optional<std::chrono::milliseconds> timeout, Invoke invoke) {
    // One budget per call, from the retry policy and the call's timeout. Every attempt gets the
    // whole deadline plus the budget's own limit for one attempt.
    const std::chrono::milliseconds call_timeout = timeout.value_or(default_timeout());
    net::RetryBudget budget(retry_, call_timeout);
    for (;;) {
      net::grpc_call::CallOptions options;
      options.method = method;
      options.timeout = call_timeout;
      options.attempt_timeout = budget.attempt_timeout();
      options.metadata = metadata_;
      // Captures `self` and the exchange by value so both outlive the call in flight.
      net::grpc_call::CallStarter start = [self = shared_from_this(), exchange, invoke](
                                              ::grpc::ClientContext& context, std::function<void(::grpc::Status)> done) {
        invoke(self->stub_->async(), &context, &exchange->request, &exchange->response, std::move(done));
      };
      // Cleared so that nothing from a failed attempt is left in the response.
      exchange->response = Response();
      std::exception_ptr failure;
      try {
        co_await net::grpc_call::unary_call(std::move(options), std::move(start));
      } catch (...) {
        failure = std::current_exception();
      }
      // An UNAVAILABLE failure and a rate-limited reply are both tried again. Other failures and
      // other refusals stop at once.
      const bool again = failure ? net::grpc_call::is_unavailable(failure) : rate_limited(status_of(exchange->response));
      if (again) {
        if (const auto wait = budget.next_delay()) {
          // Only transport failures set the flag, because only then may the server have acted on a
          // request whose answer was lost.
          if (failure) exchange->resent_after_unavailable = true;
          co_await tavlo_core::sleep_for(*wait);
          continue;
        }
      }
      // Once no delay is left, a rate-limited reply is returned for the caller's check, and the
      // last failure is rethrown with the count of attempts when there was more than one.
      if (failure) std::rethrow_exception(budget.attempts() > 1 ? after_attempts(failure, budget.attempts()) : failure);
      co_return;
    }
  }

  MilvusClientOptions options_;
  net::RetryPolicy retry_;
  MilvusTarget target_;
  // Made once in the constructor and shared by every call.
  std::unique_ptr<pb::MilvusService::Stub> stub_;
  // Pairs sent with every call: "authorization" when a token was given, and "dbname" when the URI
  // named a database.
  std::vector<std::pair<std::string, std::string>> metadata_;
  // Guards schemas_, dialect_ and reloads_. It is held only for short sections with no co_await
  // inside.
  std::mutex mutex_;
  // Keyed by collection name. Entries are filled by describe and dropped by create_collection,
  // drop_collection and the stale-length check in upsert.
  std::map<std::string, SchemaInfo> schemas_;
  std::optional<ExpressionDialect> dialect_;
  struct Reload {
    // Serialises the loads of one collection.
    std::shared_ptr<tavlo_core::AsyncMutex> gate;
    // Loads this client completed after a not-loaded refusal.
    std::uint64_t loads = 0;
  };
  std::map<std::string, Reload> reloads_;
};

}  // namespace

// Builds the client with the given retry policy.
std::shared_ptr<MilvusClient> make_milvus_client(MilvusClientOptions options, net::RetryPolicy retry) {
  return std::make_shared<GrpcMilvusClient>(std::move(options), retry);
}

// Builds the client with the MILVUS_RETRY policy.
std::shared_ptr<MilvusClient> make_milvus_client(MilvusClientOptions options) {
  return make_milvus_client(std::move(options), MILVUS_RETRY);
}

}  // namespace tavlo_datastore::data_store::milvus
