/*
 * Runs Cypher statements on a FalkorDB graph through the pooled RESP client and turns the compact
 * replies into JSON. A statement's path is query or ro_query, then run, which has command_for put
 * the parameter prefix from cypher_parameters and append_cypher_value in front of the text before
 * anything is sent. The flat reply is decoded by the Decoder, templated over a tree or flat view,
 * against a snapshot of the graph's name cache. If the reply numbers a name the cache lacks,
 * refresh pipelines the matching procedures, Schema::update merges the lists, and the kept reply
 * is decoded once more; a second miss raises FalkorDBReplyError.
 */
#include "tavlo_datastore/net/falkordb.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/net/resp_reader_internal.hpp"

namespace tavlo_datastore::net {

namespace json = boost::json;
using tavlo_core::Task;

namespace {

// ---- the parameter prefix ----------------------------------------------------------

bool is_plain_identifier(std::string_view text) {
  // Empty text is refused. The head must be a letter or underscore, and later characters may also
  // be digits; each byte is cast to unsigned, so any non-ASCII byte fails. For example "_a1"
  // passes, "1a" fails at the head and "a-b" fails in the loop.
  if (text.empty()) return false;
  const auto head = static_cast<unsigned char>(text.front());
  if (!((head >= 'A' && head <= 'Z') || (head >= 'a' && head <= 'z') || head == '_')) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Used both for quoted texts and for backticked keys; a NUL anywhere or any invalid UTF-8 sequence
// makes the text unwritable.
bool writable_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && internal::is_valid_utf8(text);
}

// Marked noreturn, so callers can use it as the last statement of a branch. The message quotes the
// parameter name through py_repr.
[[noreturn]] void refuse_value(std::string_view name, std::string_view reason) {
  throw DatastoreValueError("Invalid value of parameter " + internal::py_repr(name) + ": " + std::string(reason) +
                            ". Correct the value and retry.");
}

// Only backslash and double quote are escaped; every other byte, line breaks included, goes
// through unchanged. For example a"b\c is written as "a\"b\\c".
void append_text(std::string& out, std::string_view text, std::string_view name) {
  if (!writable_text(text)) refuse_value(name, "a text holds a NUL character or bytes that are not UTF-8");
  out += '"';
  for (const char ch : text) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
}

// The plain check comes first, so a bare key is never tested further. Other keys go between
// backticks with no escaping inside, which is why a backtick in a key cannot be written and is
// refused. For example "first name" becomes `first name`, and "a`b" raises DatastoreValueError.
void append_key(std::string& out, std::string_view key, std::string_view name) {
  if (is_plain_identifier(key)) {
    out += key;
    return;
  }
  if (key.find('`') != std::string_view::npos || !writable_text(key)) {
    refuse_value(name, "a map key holds a backtick, a NUL character or bytes that are not UTF-8");
  }
  out += '`';
  out += key;
  out += '`';
}

// ---- reading replies ---------------------------------------------------------------

// The value types of the compact form.
enum ValueType : std::int64_t {
  // The numbers a compact cell carries in its first element; Decoder::value switches on them.
  VALUE_NULL = 1,
  VALUE_STRING = 2,
  VALUE_INTEGER = 3,
  VALUE_BOOLEAN = 4,
  VALUE_DOUBLE = 5,
  VALUE_ARRAY = 6,
  VALUE_EDGE = 7,
  VALUE_NODE = 8,
  VALUE_PATH = 9,
  VALUE_MAP = 10,
  VALUE_POINT = 11,
  VALUE_VECTORF32 = 12,
  VALUE_DATETIME = 13,
  VALUE_DATE = 14,
  VALUE_TIME = 15,
  VALUE_DURATION = 16,
};

// Every shape error of the decoder goes through here, so all of them carry the same message prefix
// and the same exception type.
[[noreturn]] void bad_reply(const std::string& what) {
  throw FalkorDBReplyError("Unexpected FalkorDB reply: " + what);
}

// The decoder reads a reply through one of two views: a reply tree, or a reply read
// flat (the elements in one vector, walked without building a tree). An element's
// children are walked from first() by next().
class TreeView {
 public:
  // Wraps a pointer into a reply tree. Callers only step to a child while an index below size()
  // remains, so the pointer from first() on an empty array is never read.
  explicit TreeView(const RedisReply* r) : r_(r) {}
  bool is_array() const noexcept { return r_->is_array(); }
  bool is_text() const noexcept { return r_->is_text(); }
  bool is_integer() const noexcept { return r_->is_integer(); }
  bool is_error() const noexcept { return r_->is_error(); }
  std::int64_t integer() const noexcept { return r_->integer; }
  std::string_view str() const noexcept { return r_->str; }
  std::size_t size() const noexcept { return r_->elements.size(); }
  TreeView first() const noexcept { return TreeView(r_->elements.data()); }
  // Stepping to the adjacent RedisReply reaches the next sibling only because siblings sit side by
  // side in their parent's elements vector.
  TreeView next() const noexcept { return TreeView(r_ + 1); }
  TreeView at(std::size_t i) const noexcept { return TreeView(&r_->elements[i]); }
  std::string debug_string() const { return r_->debug_string(); }

 private:
  const RedisReply* r_;
};

class FlatView {
 public:
  // Addresses one item of the flat reply by index. For an array, the item's integer holds the
  // child count and the children follow it directly.
  FlatView(const RespFlatReply* reply, std::size_t index) : reply_(reply), index_(index) {}
  bool is_array() const noexcept { return item().type == RedisReply::Type::ARRAY; }
  bool is_text() const noexcept {
    return item().type == RedisReply::Type::STRING || item().type == RedisReply::Type::STATUS;
  }
  bool is_integer() const noexcept { return item().type == RedisReply::Type::INTEGER; }
  bool is_error() const noexcept { return item().type == RedisReply::Type::ERROR; }
  std::int64_t integer() const noexcept { return item().integer; }
  std::string_view str() const noexcept { return reply_->str(index_); }
  // A non-array reports no children, so element() and the decoding loops see nothing to walk.
  std::size_t size() const noexcept { return is_array() ? static_cast<std::size_t>(item().integer) : 0; }
  FlatView first() const noexcept { return FlatView(reply_, index_ + 1); }
  // item().end is the index just past this element's whole subtree, so the step skips any nested
  // children and lands on the next sibling.
  FlatView next() const noexcept { return FlatView(reply_, item().end); }
  // Walks i siblings from the first one, so its cost grows with i; the decoder's loops step with
  // first and next instead of calling this per element.
  FlatView at(std::size_t i) const noexcept {
    FlatView out = first();
    for (; i > 0; --i) out = out.next();
    return out;
  }
  std::string debug_string() const { return reply_->to_reply(index_).debug_string(); }

 private:
  const RespFlatReply::Item& item() const noexcept { return reply_->item(index_); }
  const RespFlatReply* reply_;
  std::size_t index_;
};

// Checks the array kind and the bounds before indexing, and names the missing part. For example, a
// path value with one element fails with "missing the relationships of a path".
template <class View>
View element(const View& array, std::size_t i, const char* what) {
  if (!array.is_array() || array.size() <= i) bad_reply(std::string("missing ") + what);
  return array.at(i);
}

// Takes a RESP integer, or a text that from_chars consumes whole. "42" gives 42; "42x" stops early
// (ptr != end) and "" fails to parse, so both raise FalkorDBReplyError.
template <class View>
std::int64_t integer_of(const View& r, const char* what) {
  if (r.is_integer()) return r.integer();
  if (r.is_text()) {
    const std::string_view s = r.str();
    std::int64_t v = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, v);
    if (ec == std::errc() && ptr == end) return v;
  }
  bad_reply(std::string(what) + " is not an integer");
}

// Integers are widened to double. One leading '+' is skipped first, because from_chars does not
// accept it.
template <class View>
double double_of(const View& r) {
  if (r.is_integer()) return static_cast<double>(r.integer());
  if (!r.is_text()) bad_reply("a floating-point value is not a text");
  const std::string_view s = r.str();
  double v = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if ((ec == std::errc() || ec == std::errc::result_out_of_range) && ptr == end) return v;
  // These spellings are checked only after from_chars has failed to consume the whole text.
  if (s == "inf" || s == "+inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  if (s == "nan" || s == "-nan") return std::numeric_limits<double>::quiet_NaN();
  // At most 40 characters of the text are quoted, so the message stays short.
  bad_reply("a floating-point value reads '" + std::string(s.substr(0, 40)) + "'");
}

template <class View>
class Decoder {
 public:
  // Holds references, so the names and flags must outlive the decoder. Flags are only ever set,
  // never cleared, so one decoder collects the misses of every cell it reads.
  Decoder(const FalkorDBSchemaNames& names, FalkorDBUnknownNames& unknown) : names_(names), unknown_(unknown) {}

  // A cell: [type, value].
  json::value cell(const View& c) {
    // A cell is exactly [type, value]; the value is read from the element after the type.
    if (!c.is_array() || c.size() != 2) bad_reply("a cell is not a pair of type and value");
    const View type = c.first();
    return value(integer_of(type, "a value type"), type.next());
  }

  // The date, time and duration types take the plain integer path. A boolean may arrive as the
  // text "true"/"false" or as an integer, where any nonzero value means true. bad_reply does not
  // return, so no case falls through.
  json::value value(std::int64_t type, const View& v) {
    switch (type) {
      case VALUE_NULL: return nullptr;
      case VALUE_STRING:
        if (!v.is_text()) bad_reply("a text value is not a text");
        return json::string(v.str());
      case VALUE_INTEGER:
      case VALUE_DATETIME:
      case VALUE_DATE:
      case VALUE_TIME:
      case VALUE_DURATION: return integer_of(v, "an integer value");
      case VALUE_BOOLEAN:
        if (v.is_text() && (v.str() == "true" || v.str() == "false")) return v.str() == "true";
        if (v.is_integer()) return v.integer() != 0;
        bad_reply("a boolean value is neither true nor false");
      case VALUE_DOUBLE: return double_of(v);
      // Each list item is itself a full [type, value] cell, so nested lists and maps recurse
      // through cell().
      case VALUE_ARRAY: {
        if (!v.is_array()) bad_reply("a list value is not an array");
        json::array out;
        const std::size_t n = v.size();
        out.reserve(n);
        View item = v.first();
        for (std::size_t i = 0; i < n; ++i, item = item.next()) out.push_back(cell(item));
        return out;
      }
      // The pairs are flattened as key, cell, key, cell. With insert_or_assign, a repeated key
      // keeps the later value.
      case VALUE_MAP: {
        if (!v.is_array() || v.size() % 2 != 0) bad_reply("a map value is not a list of pairs");
        const std::size_t n = v.size();
        json::object out(n / 2);
        View key = v.first();
        for (std::size_t i = 0; i < n; i += 2) {
          if (!key.is_text()) bad_reply("a map key is not a text");
          const View item = key.next();
          out.insert_or_assign(key.str(), cell(item));
          key = item.next();
        }
        return out;
      }
      case VALUE_NODE: return node(v);
      case VALUE_EDGE: return edge(v);
      // Elements 0 and 1 are each read as cells, so the nodes and relationships lists are typed by
      // the reply itself.
      case VALUE_PATH: {
        json::object out(2);
        out.emplace("nodes", cell(element(v, 0, "the nodes of a path")));
        out.emplace("relationships", cell(element(v, 1, "the relationships of a path")));
        return out;
      }
      case VALUE_POINT:
        return json::object{{"latitude", double_of(element(v, 0, "a latitude"))},
                            {"longitude", double_of(element(v, 1, "a longitude"))}};
      // Unlike a list, the items here are bare numbers, not cells, and each goes through
      // double_of.
      case VALUE_VECTORF32: {
        if (!v.is_array()) bad_reply("a vector value is not an array");
        json::array out;
        const std::size_t n = v.size();
        out.reserve(n);
        View item = v.first();
        for (std::size_t i = 0; i < n; ++i, item = item.next()) out.push_back(double_of(item));
        return out;
      }
      // A type number not in the enum raises FalkorDBReplyError and is never passed through.
      default: bad_reply("a value of unknown type " + std::to_string(type));
    }
  }

 private:
  // A negative or too-large id sets the caller's flag and yields an empty name. The view points
  // into the snapshot's vector, and the JSON container copies it on insertion.
  std::string_view name_of(const std::vector<std::string>& names, std::int64_t id, bool& unknown) {
    if (id >= 0 && static_cast<std::size_t>(id) < names.size()) return names[static_cast<std::size_t>(id)];
    unknown = true;
    return std::string_view("", 0);  // decoded again once the names are read
  }

  // [[key id, type, value], ...]
  json::object properties(const View& list) {
    if (!list.is_array()) bad_reply("properties are not a list");
    const std::size_t n = list.size();
    json::object out(n);
    View p = list.first();
    for (std::size_t i = 0; i < n; ++i, p = p.next()) {
      if (!p.is_array() || p.size() != 3) bad_reply("a property is not a triple");
      const View key_id = p.first();
      const View type = key_id.next();
      const std::string_view key =
          name_of(names_.property_keys, integer_of(key_id, "a property key"), unknown_.property_keys);
      out.insert_or_assign(key, value(integer_of(type, "a value type"), type.next()));
    }
    return out;
  }

  // [id, [label ids], properties]
  json::value node(const View& v) {
    // The node is [id, label ids, properties]. An unknown label id adds "" to the labels and flags
    // the labels kind.
    const std::int64_t id = integer_of(element(v, 0, "a node id"), "a node id");
    const View label_ids = element(v, 1, "a node's labels");
    if (!label_ids.is_array()) bad_reply("a node's labels are not a list");
    const std::size_t n = label_ids.size();
    json::array labels;
    labels.reserve(n);
    View l = label_ids.first();
    for (std::size_t i = 0; i < n; ++i, l = l.next()) {
      labels.emplace_back(name_of(names_.labels, integer_of(l, "a label"), unknown_.labels));
    }
    json::object out(3);
    out.emplace("id", id);
    out.emplace("labels", std::move(labels));
    out.emplace("properties", properties(element(v, 2, "a node's properties")));
    return out;
  }

  // [id, type id, start id, end id, properties]
  json::value edge(const View& v) {
    // The relationship is [id, type id, start id, end id, properties]. Only the type id goes
    // through the name cache; the node ids stay plain integers.
    const std::int64_t id = integer_of(element(v, 0, "a relationship id"), "a relationship id");
    const std::string_view type = name_of(names_.relationship_types,
                                          integer_of(element(v, 1, "a relationship type"), "a relationship type"),
                                          unknown_.relationship_types);
    json::object out(5);
    out.emplace("id", id);
    out.emplace("type", type);
    out.emplace("start_node", integer_of(element(v, 2, "a start node"), "a start node"));
    out.emplace("end_node", integer_of(element(v, 3, "an end node"), "an end node"));
    out.emplace("properties", properties(element(v, 4, "a relationship's properties")));
    return out;
  }

  const FalkorDBSchemaNames& names_;
  FalkorDBUnknownNames& unknown_;
};

template <class View>
std::vector<std::string> statistics_of(const View& stats) {
  // The server can put an error where the statistics belong, or as one entry among them. Both are
  // raised as RedisResponseError with the server's text, and non-text entries are kept as debug
  // strings.
  if (stats.is_error()) throw RedisResponseError(std::string(stats.str()));
  if (!stats.is_array()) bad_reply("the statistics are not a list");
  std::vector<std::string> out;
  const std::size_t n = stats.size();
  View s = stats.first();
  for (std::size_t i = 0; i < n; ++i, s = s.next()) {
    if (s.is_error()) throw RedisResponseError(std::string(s.str()));
    out.push_back(s.is_text() ? std::string(s.str()) : s.debug_string());
  }
  return out;
}

template <class View>
FalkorDBResult decode_compact(const View& reply, const FalkorDBSchemaNames& names, FalkorDBUnknownNames& unknown) {
  // The statistics are always the last part and are read first, so an error there surfaces before
  // the header and rows are looked at. A single part means the statement returned nothing.
  // Otherwise exactly three parts are expected: a reply of 2 parts fails with "a result of 2
  // parts".
  if (reply.is_error()) throw RedisResponseError(std::string(reply.str()));
  if (!reply.is_array() || reply.size() == 0) bad_reply("not a result");
  const std::size_t parts = reply.size();
  FalkorDBResult result;
  result.statistics = statistics_of(reply.at(parts - 1));
  if (parts == 1) return result;
  if (parts != 3) bad_reply("a result of " + std::to_string(parts) + " parts");
  const View header = reply.first();
  if (!header.is_array()) bad_reply("the header is not a list");
  View column = header.first();
  // Each column must be [type, name text]; it is stored as a two-element JSON array in the same
  // order.
  for (std::size_t i = 0; i < header.size(); ++i, column = column.next()) {
    if (!column.is_array() || column.size() != 2 || !column.at(1).is_text()) {
      bad_reply("a column is not a pair of type and name");
    }
    const View type = column.first();
    result.header.push_back(json::array{integer_of(type, "a column type"), json::string(type.next().str())});
  }
  const View rows = header.next();
  if (!rows.is_array()) bad_reply("the rows are not a list");
  // One decoder serves all rows, so the unknown flags gather the misses of the whole result.
  Decoder<View> decoder(names, unknown);
  const std::size_t n = rows.size();
  result.rows.reserve(n);
  View row = rows.first();
  // Row widths are not compared with the header; each row keeps as many cells as the reply holds.
  for (std::size_t r = 0; r < n; ++r, row = row.next()) {
    if (!row.is_array()) bad_reply("a row is not a list");
    const std::size_t width = row.size();
    json::array cells;
    cells.reserve(width);
    View c = row.first();
    for (std::size_t i = 0; i < width; ++i, c = c.next()) cells.push_back(decoder.cell(c));
    result.rows.push_back(std::move(cells));
  }
  return result;
}

// The names of a procedure's reply (one text column).
std::vector<std::string> names_of(const RedisReply& reply) {
  // Procedure rows hold only plain texts, so an empty name set is enough to decode them. The first
  // cell of each row is taken, and an empty row or a non-text cell raises FalkorDBReplyError.
  FalkorDBSchemaNames none;
  FalkorDBUnknownNames unknown;
  FalkorDBResult result = decode_compact_reply(reply, none, unknown);
  std::vector<std::string> out;
  out.reserve(result.rows.size());
  for (const json::value& row : result.rows) {
    const json::array& cells = row.as_array();
    if (cells.empty() || !cells.front().is_string()) bad_reply("a name list holds something other than a text");
    out.emplace_back(cells.front().get_string());
  }
  return out;
}

}  // namespace

// ---- parameters --------------------------------------------------------------------

void append_cypher_value(std::string& out, const json::value& value, std::string_view name) {
  // Lists and maps recurse with the same name, so a refusal deep inside a value names the
  // top-level parameter. For example, ["a", 1, null] is written as ["a", 1, null].
  switch (value.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case json::kind::int64: out += std::to_string(value.get_int64()); return;
    // Boost.JSON can hold non-negative integers as uint64. Only values above the signed maximum
    // are refused: 9223372036854775808 is refused, and 5 stored as uint64 is written as 5.
    case json::kind::uint64:
      if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        refuse_value(name, "an integer lies beyond the signed 64-bit range");
      }
      out += std::to_string(value.get_uint64());
      return;
    case json::kind::double_:
      // NaN and both infinities are refused before formatting; finite values are written by
      // append_py_float_repr.
      if (!std::isfinite(value.get_double())) refuse_value(name, "FalkorDB takes no NaN or infinite number");
      internal::append_py_float_repr(out, value.get_double());
      return;
    case json::kind::string: append_text(out, value.get_string(), name); return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& item : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_cypher_value(out, item, name);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& entry : value.get_object()) {
        if (!first) out += ", ";
        first = false;
        append_key(out, entry.key(), name);
        out += ": ";
        append_cypher_value(out, entry.value(), name);
      }
      out += '}';
      return;
    }
  }
}

// No parameters leaves the statement untouched. Each pair ends with a blank, so the statement can
// follow directly: {"id": 7, "name": "Ann"} becomes `CYPHER id=7 name="Ann" `, in the object's
// order.
std::string cypher_parameters(const json::object& parameters) {
  if (parameters.empty()) return {};
  std::string out = "CYPHER ";
  for (const auto& entry : parameters) {
    if (!is_plain_identifier(entry.key())) {
      throw DatastoreValueError("Invalid parameter name: " + internal::py_repr(std::string_view(entry.key())) +
                                ". Correct the value and retry.");
    }
    out += entry.key();
    out += '=';
    append_cypher_value(out, entry.value(), entry.key());
    out += ' ';
  }
  return out;
}

// ---- replies -----------------------------------------------------------------------

FalkorDBResult decode_compact_reply(const RedisReply& reply, const FalkorDBSchemaNames& names,
                                    FalkorDBUnknownNames& unknown) {
  // The tree overload starts at the root reply.
  return decode_compact(TreeView(&reply), names, unknown);
}

FalkorDBResult decode_compact_reply(const RespFlatReply& reply, const FalkorDBSchemaNames& names,
                                    FalkorDBUnknownNames& unknown) {
  // The flat overload starts at item 0, which is the root of the flat reply.
  return decode_compact(FlatView(&reply, 0), names, unknown);
}

// ---- graphs ------------------------------------------------------------------------

struct FalkorDBGraph::Schema {
  // Returns the current immutable names under the lock. Decoding then reads them without holding
  // it, and update swaps in a new object instead of changing this one, so snapshots already handed
  // out stay valid.
  std::shared_ptr<const FalkorDBSchemaNames> snapshot() {
    std::lock_guard lock(mu);
    return names;
  }
  // Keeps the longer list of each kind: names are only ever added, so a reply read
  // earlier by a concurrent refresh is a prefix of a later one.
  void update(const FalkorDBSchemaNames& fresh) {
    // Copies the current names, then takes each fresh list only if it is longer. For example,
    // cached labels [A, B] with fresh [A, B, C] take the fresh list. A kind that was not asked
    // arrives empty and is never longer, so it keeps its cached list.
    std::lock_guard lock(mu);
    auto next = std::make_shared<FalkorDBSchemaNames>(*names);
    if (fresh.labels.size() > next->labels.size()) next->labels = fresh.labels;
    if (fresh.relationship_types.size() > next->relationship_types.size()) {
      next->relationship_types = fresh.relationship_types;
    }
    if (fresh.property_keys.size() > next->property_keys.size()) next->property_keys = fresh.property_keys;
    names = std::move(next);
  }

  // Replaces the names with an empty set; snapshots held elsewhere keep the old object.
  void reset() {
    std::lock_guard lock(mu);
    names = std::make_shared<FalkorDBSchemaNames>();
  }

  std::mutex mu;
  std::shared_ptr<const FalkorDBSchemaNames> names = std::make_shared<FalkorDBSchemaNames>();
};

// Leaves pool_ empty and still makes the name cache.
FalkorDBGraph::FalkorDBGraph(std::string name) : name_(std::move(name)), schema_(std::make_shared<Schema>()) {}

FalkorDBGraph::FalkorDBGraph(std::shared_ptr<RedisClient> pool, std::string name)
    : pool_(std::move(pool)), name_(std::move(name)), schema_(std::make_shared<Schema>()) {}

// The prefix is built first, so a refused parameter throws before any command exists. For example,
// "MATCH (n) RETURN n" with {"id": 7} gives {command, name, "CYPHER id=7 MATCH (n) RETURN n",
// "--compact"}.
RedisCommand FalkorDBGraph::command_for(std::string_view command, std::string query,
                                        const json::object& parameters) const {
  std::string text = cypher_parameters(parameters);
  text += query;
  return RedisCommand{std::string(command), name_, std::move(text), "--compact"};
}

Task<FalkorDBResult> FalkorDBGraph::query(std::string query, json::object parameters) {
  // query and ro_query differ only in the command name passed to run.
  co_return co_await run("GRAPH.QUERY", std::move(query), std::move(parameters));
}

Task<FalkorDBResult> FalkorDBGraph::ro_query(std::string query, json::object parameters) {
  co_return co_await run("GRAPH.RO_QUERY", std::move(query), std::move(parameters));
}

Task<FalkorDBResult> FalkorDBGraph::run(std::string command, std::string query, json::object parameters) {
  // The shared pointer keeps the graph, whose members the frame uses, alive while the coroutine is
  // suspended.
  std::shared_ptr<FalkorDBGraph> self = shared_from_this();
  // The parameters are written (or refused) before anything is sent.
  RedisCommand request = command_for(command, std::move(query), parameters);
  // The reply is sent once and kept; both decode attempts read this same flat reply, so no
  // statement runs twice.
  RespFlatReply reply = co_await command_flat(pool_, std::move(request));
  // Each attempt takes a fresh snapshot, so the second decode sees the names that refresh has just
  // merged.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<const FalkorDBSchemaNames> names = schema_->snapshot();
    FalkorDBUnknownNames unknown;
    FalkorDBResult result = decode_compact_reply(reply, *names, unknown);
    if (!unknown.any()) co_return result;
    // A miss after a refresh means the server does not list the name, so the loop stops instead of
    // refreshing again.
    if (attempt > 0) {
      throw FalkorDBReplyError("FalkorDB reply names a label, relationship type or property key that graph " +
                               internal::py_repr(std::string_view(name_)) + " does not list");
    }
    co_await refresh(unknown);
  }
}

// Only the kinds that were flagged are asked for. kinds records which list each reply fills, since
// replies come back in command order.
Task<void> FalkorDBGraph::refresh(FalkorDBUnknownNames unknown) {
  std::shared_ptr<FalkorDBGraph> self = shared_from_this();
  std::vector<RedisCommand> commands;
  std::vector<int> kinds;
  const auto ask = [&](bool needed, const char* procedure, int kind) {
    if (!needed) return;
    commands.push_back(RedisCommand{"GRAPH.RO_QUERY", name_, procedure, "--compact"});
    kinds.push_back(kind);
  };
  ask(unknown.labels, "CALL db.labels()", 0);
  ask(unknown.relationship_types, "CALL db.relationshipTypes()", 1);
  ask(unknown.property_keys, "CALL db.propertyKeys()", 2);
  // All asked procedures go out in one pipeline, read-only, with the compact form; names_of
  // decodes each reply.
  std::vector<RedisReply> replies = co_await pool_->pipeline(std::move(commands));
  FalkorDBSchemaNames fresh;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    std::vector<std::string> names = names_of(replies[i]);
    (kinds[i] == 0 ? fresh.labels : kinds[i] == 1 ? fresh.relationship_types : fresh.property_keys) = std::move(names);
  }
  // Merging instead of replacing means a slower concurrent refresh holding shorter lists cannot
  // shrink the cache.
  schema_->update(fresh);
}

Task<void> FalkorDBGraph::delete_graph() {
  std::shared_ptr<FalkorDBGraph> self = shared_from_this();
  // The server's reply is ignored.
  RedisCommand request{"GRAPH.DELETE", name_};
  (void)co_await pool_->command(std::move(request));
  // A graph made again under this name numbers its names afresh.
  schema_->reset();
}

// ---- the client --------------------------------------------------------------------

std::shared_ptr<FalkorDBClient> FalkorDBClient::create(std::shared_ptr<RedisClient> pool) {
  // The constructor is private, so the pointer is made with new here.
  return std::shared_ptr<FalkorDBClient>(new FalkorDBClient(std::move(pool)));
}

std::shared_ptr<FalkorDBGraph> FalkorDBClient::select_graph(std::string name) const {
  // Each call makes a new handle with its own name cache; two handles of one graph do not share
  // names.
  return std::shared_ptr<FalkorDBGraph>(new FalkorDBGraph(pool_, std::move(name)));
}

Task<std::vector<std::string>> FalkorDBClient::list_graphs() const {
  // A copy of the pool pointer is held in the coroutine frame across the suspension.
  std::shared_ptr<RedisClient> pool = pool_;
  RedisCommand request{"GRAPH.LIST"};
  RedisReply reply = co_await pool->command(std::move(request));
  std::vector<std::string> out;
  if (!reply.is_array()) bad_reply("GRAPH.LIST did not answer a list");
  // Each element's str is taken as a graph name; element kinds are not checked.
  for (const RedisReply& name : reply.elements) out.push_back(name.str);
  co_return out;
}

}  // namespace tavlo_datastore::net
