#include "tavlo_datastore/net/falkordb.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::net {

namespace json = boost::json;
using tavlo_core::Task;

namespace {

// ---- the parameter prefix ----------------------------------------------------------

bool is_plain_identifier(std::string_view text) {
  if (text.empty()) return false;
  const auto head = static_cast<unsigned char>(text.front());
  if (!((head >= 'A' && head <= 'Z') || (head >= 'a' && head <= 'z') || head == '_')) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool writable_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && internal::is_valid_utf8(text);
}

[[noreturn]] void refuse_value(std::string_view name, std::string_view reason) {
  throw DatastoreValueError("Invalid value of parameter " + internal::py_repr(name) + ": " + std::string(reason) +
                            ". Correct the value and retry.");
}

void append_text(std::string& out, std::string_view text, std::string_view name) {
  if (!writable_text(text)) refuse_value(name, "a text holds a NUL character or bytes that are not UTF-8");
  out += '"';
  for (const char ch : text) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
}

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

[[noreturn]] void bad_reply(const std::string& what) {
  throw FalkorDBReplyError("Unexpected FalkorDB reply: " + what);
}

const RedisReply& element(const RedisReply& array, std::size_t i, const char* what) {
  if (!array.is_array() || array.elements.size() <= i) bad_reply(std::string("missing ") + what);
  return array.elements[i];
}

std::int64_t integer_of(const RedisReply& r, const char* what) {
  if (r.is_integer()) return r.integer;
  if (r.is_text()) {
    std::int64_t v = 0;
    const char* end = r.str.data() + r.str.size();
    auto [ptr, ec] = std::from_chars(r.str.data(), end, v);
    if (ec == std::errc() && ptr == end) return v;
  }
  bad_reply(std::string(what) + " is not an integer");
}

double double_of(const RedisReply& r) {
  if (r.is_integer()) return static_cast<double>(r.integer);
  if (!r.is_text()) bad_reply("a floating-point value is not a text");
  const std::string& s = r.str;
  double v = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if ((ec == std::errc() || ec == std::errc::result_out_of_range) && ptr == end) return v;
  if (s == "inf" || s == "+inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  if (s == "nan" || s == "-nan") return std::numeric_limits<double>::quiet_NaN();
  bad_reply("a floating-point value reads '" + s.substr(0, 40) + "'");
}

class Decoder {
 public:
  Decoder(const FalkorDBSchemaNames& names, FalkorDBUnknownNames& unknown) : names_(names), unknown_(unknown) {}

  // A cell: [type, value].
  json::value cell(const RedisReply& c) {
    if (!c.is_array() || c.elements.size() != 2) bad_reply("a cell is not a pair of type and value");
    return value(integer_of(c.elements[0], "a value type"), c.elements[1]);
  }

  json::value value(std::int64_t type, const RedisReply& v) {
    switch (type) {
      case VALUE_NULL: return nullptr;
      case VALUE_STRING:
        if (!v.is_text()) bad_reply("a text value is not a text");
        return json::string(v.str);
      case VALUE_INTEGER:
      case VALUE_DATETIME:
      case VALUE_DATE:
      case VALUE_TIME:
      case VALUE_DURATION: return integer_of(v, "an integer value");
      case VALUE_BOOLEAN:
        if (v.is_text() && (v.str == "true" || v.str == "false")) return v.str == "true";
        if (v.is_integer()) return v.integer != 0;
        bad_reply("a boolean value is neither true nor false");
      case VALUE_DOUBLE: return double_of(v);
      case VALUE_ARRAY: {
        if (!v.is_array()) bad_reply("a list value is not an array");
        json::array out;
        out.reserve(v.elements.size());
        for (const RedisReply& item : v.elements) out.push_back(cell(item));
        return out;
      }
      case VALUE_MAP: {
        if (!v.is_array() || v.elements.size() % 2 != 0) bad_reply("a map value is not a list of pairs");
        json::object out(v.elements.size() / 2);
        for (std::size_t i = 0; i < v.elements.size(); i += 2) {
          if (!v.elements[i].is_text()) bad_reply("a map key is not a text");
          out.insert_or_assign(v.elements[i].str, cell(v.elements[i + 1]));
        }
        return out;
      }
      case VALUE_NODE: return node(v);
      case VALUE_EDGE: return edge(v);
      case VALUE_PATH: {
        json::object out(2);
        out.emplace("nodes", cell(element(v, 0, "the nodes of a path")));
        out.emplace("relationships", cell(element(v, 1, "the relationships of a path")));
        return out;
      }
      case VALUE_POINT:
        return json::object{{"latitude", double_of(element(v, 0, "a latitude"))},
                            {"longitude", double_of(element(v, 1, "a longitude"))}};
      case VALUE_VECTORF32: {
        if (!v.is_array()) bad_reply("a vector value is not an array");
        json::array out;
        out.reserve(v.elements.size());
        for (const RedisReply& item : v.elements) out.push_back(double_of(item));
        return out;
      }
      default: bad_reply("a value of unknown type " + std::to_string(type));
    }
  }

 private:
  std::string_view name_of(const std::vector<std::string>& names, std::int64_t id, bool& unknown) {
    if (id >= 0 && static_cast<std::size_t>(id) < names.size()) return names[static_cast<std::size_t>(id)];
    unknown = true;
    return std::string_view("", 0);  // decoded again once the names are read
  }

  // [[key id, type, value], ...]
  json::object properties(const RedisReply& list) {
    if (!list.is_array()) bad_reply("properties are not a list");
    json::object out(list.elements.size());
    for (const RedisReply& p : list.elements) {
      if (!p.is_array() || p.elements.size() != 3) bad_reply("a property is not a triple");
      const std::string_view key =
          name_of(names_.property_keys, integer_of(p.elements[0], "a property key"), unknown_.property_keys);
      out.insert_or_assign(key, value(integer_of(p.elements[1], "a value type"), p.elements[2]));
    }
    return out;
  }

  // [id, [label ids], properties]
  json::value node(const RedisReply& v) {
    const std::int64_t id = integer_of(element(v, 0, "a node id"), "a node id");
    const RedisReply& label_ids = element(v, 1, "a node's labels");
    if (!label_ids.is_array()) bad_reply("a node's labels are not a list");
    json::array labels;
    labels.reserve(label_ids.elements.size());
    for (const RedisReply& l : label_ids.elements) {
      labels.emplace_back(name_of(names_.labels, integer_of(l, "a label"), unknown_.labels));
    }
    json::object out(3);
    out.emplace("id", id);
    out.emplace("labels", std::move(labels));
    out.emplace("properties", properties(element(v, 2, "a node's properties")));
    return out;
  }

  // [id, type id, start id, end id, properties]
  json::value edge(const RedisReply& v) {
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

std::vector<std::string> statistics_of(const RedisReply& stats) {
  if (stats.is_error()) throw RedisResponseError(stats.str);
  if (!stats.is_array()) bad_reply("the statistics are not a list");
  std::vector<std::string> out;
  for (const RedisReply& s : stats.elements) {
    if (s.is_error()) throw RedisResponseError(s.str);
    out.push_back(s.is_text() ? s.str : s.debug_string());
  }
  return out;
}

// The names of a procedure's reply (one text column).
std::vector<std::string> names_of(const RedisReply& reply) {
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
  switch (value.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case json::kind::int64: out += std::to_string(value.get_int64()); return;
    case json::kind::uint64:
      if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        refuse_value(name, "an integer lies beyond the signed 64-bit range");
      }
      out += std::to_string(value.get_uint64());
      return;
    case json::kind::double_:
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
  if (reply.is_error()) throw RedisResponseError(reply.str);
  if (!reply.is_array() || reply.elements.empty()) bad_reply("not a result");
  FalkorDBResult result;
  result.statistics = statistics_of(reply.elements.back());
  if (reply.elements.size() == 1) return result;
  if (reply.elements.size() != 3) bad_reply("a result of " + std::to_string(reply.elements.size()) + " parts");
  const RedisReply& header = reply.elements[0];
  if (!header.is_array()) bad_reply("the header is not a list");
  for (const RedisReply& column : header.elements) {
    if (!column.is_array() || column.elements.size() != 2 || !column.elements[1].is_text()) {
      bad_reply("a column is not a pair of type and name");
    }
    result.header.push_back(json::array{integer_of(column.elements[0], "a column type"),
                                        json::string(column.elements[1].str)});
  }
  const RedisReply& rows = reply.elements[1];
  if (!rows.is_array()) bad_reply("the rows are not a list");
  Decoder decoder(names, unknown);
  result.rows.reserve(rows.elements.size());
  for (const RedisReply& row : rows.elements) {
    if (!row.is_array()) bad_reply("a row is not a list");
    json::array cells;
    cells.reserve(row.elements.size());
    for (const RedisReply& c : row.elements) cells.push_back(decoder.cell(c));
    result.rows.push_back(std::move(cells));
  }
  return result;
}

// ---- graphs ------------------------------------------------------------------------

struct FalkorDBGraph::Schema {
  std::shared_ptr<const FalkorDBSchemaNames> snapshot() {
    std::lock_guard lock(mu);
    return names;
  }
  // Keeps the longer list of each kind: names are only ever added, so a reply read
  // earlier by a concurrent refresh is a prefix of a later one.
  void update(const FalkorDBSchemaNames& fresh) {
    std::lock_guard lock(mu);
    auto next = std::make_shared<FalkorDBSchemaNames>(*names);
    if (fresh.labels.size() > next->labels.size()) next->labels = fresh.labels;
    if (fresh.relationship_types.size() > next->relationship_types.size()) {
      next->relationship_types = fresh.relationship_types;
    }
    if (fresh.property_keys.size() > next->property_keys.size()) next->property_keys = fresh.property_keys;
    names = std::move(next);
  }

  void reset() {
    std::lock_guard lock(mu);
    names = std::make_shared<FalkorDBSchemaNames>();
  }

  std::mutex mu;
  std::shared_ptr<const FalkorDBSchemaNames> names = std::make_shared<FalkorDBSchemaNames>();
};

FalkorDBGraph::FalkorDBGraph(std::string name) : name_(std::move(name)), schema_(std::make_shared<Schema>()) {}

FalkorDBGraph::FalkorDBGraph(std::shared_ptr<RedisClient> pool, std::string name)
    : pool_(std::move(pool)), name_(std::move(name)), schema_(std::make_shared<Schema>()) {}

RedisCommand FalkorDBGraph::command_for(std::string_view command, std::string query,
                                        const json::object& parameters) const {
  std::string text = cypher_parameters(parameters);
  text += query;
  return RedisCommand{std::string(command), name_, std::move(text), "--compact"};
}

Task<FalkorDBResult> FalkorDBGraph::query(std::string query, json::object parameters) {
  co_return co_await run("GRAPH.QUERY", std::move(query), std::move(parameters));
}

Task<FalkorDBResult> FalkorDBGraph::ro_query(std::string query, json::object parameters) {
  co_return co_await run("GRAPH.RO_QUERY", std::move(query), std::move(parameters));
}

Task<FalkorDBResult> FalkorDBGraph::run(std::string command, std::string query, json::object parameters) {
  std::shared_ptr<FalkorDBGraph> self = shared_from_this();
  // The parameters are written (or refused) before anything is sent.
  RedisCommand request = command_for(command, std::move(query), parameters);
  RedisReply reply = co_await pool_->command(std::move(request));
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<const FalkorDBSchemaNames> names = schema_->snapshot();
    FalkorDBUnknownNames unknown;
    FalkorDBResult result = decode_compact_reply(reply, *names, unknown);
    if (!unknown.any()) co_return result;
    if (attempt > 0) {
      throw FalkorDBReplyError("FalkorDB reply names a label, relationship type or property key that graph " +
                               internal::py_repr(std::string_view(name_)) + " does not list");
    }
    co_await refresh(unknown);
  }
}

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
  std::vector<RedisReply> replies = co_await pool_->pipeline(std::move(commands));
  FalkorDBSchemaNames fresh;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    std::vector<std::string> names = names_of(replies[i]);
    (kinds[i] == 0 ? fresh.labels : kinds[i] == 1 ? fresh.relationship_types : fresh.property_keys) = std::move(names);
  }
  schema_->update(fresh);
}

Task<void> FalkorDBGraph::delete_graph() {
  std::shared_ptr<FalkorDBGraph> self = shared_from_this();
  RedisCommand request{"GRAPH.DELETE", name_};
  (void)co_await pool_->command(std::move(request));
  // A graph made again under this name numbers its names afresh.
  schema_->reset();
}

// ---- the client --------------------------------------------------------------------

std::shared_ptr<FalkorDBClient> FalkorDBClient::create(std::shared_ptr<RedisClient> pool) {
  return std::shared_ptr<FalkorDBClient>(new FalkorDBClient(std::move(pool)));
}

std::shared_ptr<FalkorDBGraph> FalkorDBClient::select_graph(std::string name) const {
  return std::shared_ptr<FalkorDBGraph>(new FalkorDBGraph(pool_, std::move(name)));
}

Task<std::vector<std::string>> FalkorDBClient::list_graphs() const {
  std::shared_ptr<RedisClient> pool = pool_;
  RedisCommand request{"GRAPH.LIST"};
  RedisReply reply = co_await pool->command(std::move(request));
  std::vector<std::string> out;
  if (!reply.is_array()) bad_reply("GRAPH.LIST did not answer a list");
  for (const RedisReply& name : reply.elements) out.push_back(name.str);
  co_return out;
}

}  // namespace tavlo_datastore::net
