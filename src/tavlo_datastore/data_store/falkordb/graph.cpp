/*
 * Implements the graph capability over a FalkorDB graph handle. Labels, relationship types and
 * property keys are spliced into Cypher text only after they pass the identifier check, and every
 * value is sent as a parameter. execute_graph_query runs each statement, read-only or not, and
 * turns the reply into rows keyed by column name. On failure it lets cancellations and
 * DatastoreValueError through and wraps everything else as DatastoreRuntimeError. Before sending
 * its own statement, an upsert hands preparatory steps to the capability's MadeOnce (made_), keyed
 * by name: for nodes, a lookup of a range index on label.key and the creation of the label; for
 * relationships, the creation of the type. Every upsert follows one order: resolve the arguments,
 * build and validate the statement, run the ensure steps, execute, then shape the result.
 */
#include "tavlo_datastore/data_store/falkordb/graph.hpp"

#include <functional>
#include <set>
#include <utility>

#include <boost/json/serialize.hpp>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/cypher_rows_internal.hpp"
#include "tavlo_datastore/data_store/falkordb/statements_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/falkordb.hpp"

namespace tavlo_datastore::data_store::falkordb {

namespace json = boost::json;
using core::capabilities::cypher_rows::merged_edge;
using core::capabilities::cypher_rows::positive_count;

namespace {

// An ASCII identifier: a letter or underscore, then letters, digits or underscores. "Person_1"
// passes; "", "1x", "a-b" and "a b" fail. These names are concatenated into statement text, so
// this check is the only thing that keeps them from altering the statement's structure.
bool is_cypher_identifier(std::string_view name) {
  if (name.empty()) return false;
  const auto head = static_cast<unsigned char>(name.front());
  if (!((head >= 'A' && head <= 'Z') || (head >= 'a' && head <= 'z') || head == '_')) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// " SET <var>.k = $p_k, ..." for the properties, binding p_<k>.
void append_set_items(std::string& statement, json::object& params, const std::optional<json::object>& properties,
                      std::string_view var) {
  // Without properties no SET clause is added. For {"age": 3, "city": "Oslo"} and var "n" it
  // appends " SET n.age = $p_age, n.city = $p_city" and binds p_age=3 and p_city="Oslo". The p_
  // prefix keeps these from colliding with $id, $src and $dst. Keys are spliced, so callers
  // validate them first.
  if (!properties || properties->empty()) return;
  statement += " SET ";
  bool first = true;
  for (const auto& entry : *properties) {
    if (!first) statement += ", ";
    first = false;
    const std::string key(entry.key());
    statement += std::string(var) + "." + key + " = $p_" + key;
    params.insert_or_assign("p_" + key, entry.value());
  }
}

std::string selection(const std::optional<std::vector<std::string>>& names, std::string_view var) {
  // None or an empty list selects all properties. ["name", "age"] with "n" gives "{ name: n.name,
  // age: n.age }". The names are spliced, and traversal_statement validates them before this runs.
  if (!names || names->empty()) return "properties(" + std::string(var) + ")";
  std::string out = "{ ";
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i > 0) out += ", ";
    out += (*names)[i] + ": " + std::string(var) + "." + (*names)[i];
  }
  out += " }";
  return out;
}

const json::value* present(const GraphRow& row, std::string_view column) {
  const json::value* v = row.if_contains(column);
  // A null cell is treated the same as a missing column.
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The row's value in `column`, moved out of the row; `fallback` where it is missing.
json::value column_or(GraphRow& row, std::string_view column, json::value fallback) {
  json::value* v = row.if_contains(column);
  // The value is moved out, so the row holds null afterwards; each column should be read only
  // once.
  return v == nullptr ? std::move(fallback) : std::move(*v);
}

}  // namespace

std::string_view to_string(CypherIdentifierKind kind) noexcept {
  switch (kind) {
    case CypherIdentifierKind::LABEL: return "label";
    case CypherIdentifierKind::RELATIONSHIP: return "relationship";
    case CypherIdentifierKind::PROPERTY_KEY: return "property key";
  }
  // Reached only for values outside the enum's three kinds.
  return "label";
}

void validate_cypher_identifier(std::string_view name, CypherIdentifierKind kind) {
  if (is_cypher_identifier(name)) return;
  // The name is quoted with py_repr, so it is shown inside the message in repr form.
  throw DatastoreValueError("Invalid " + std::string(to_string(kind)) + ": " + internal::py_repr(name) +
                            ". Correct the value and retry.");
}

void validate_property_keys(const json::object& properties) {
  // Only keys are checked, because property values always travel as parameters.
  for (const auto& entry : properties) validate_cypher_identifier(entry.key(), CypherIdentifierKind::PROPERTY_KEY);
}

std::shared_ptr<FalkorDBGraphCapability> FalkorDBGraphCapability::create(std::shared_ptr<net::FalkorDBGraph> graph,
                                                                         std::string graph_name) {
  // Key() is only constructible here, which keeps construction inside create.
  return std::make_shared<FalkorDBGraphCapability>(Key(), std::move(graph), std::move(graph_name));
}

FalkorDBGraphCapability::FalkorDBGraphCapability(Key, std::shared_ptr<net::FalkorDBGraph> graph, std::string graph_name)
    : graph_(std::move(graph)),
      graph_name_(std::move(graph_name)),
      made_(std::make_shared<core::capabilities::cypher_schema::MadeOnce>()) {
  if (!graph_) throw DatastoreValueError("A FalkorDB graph is required. Provide the missing value and retry.");
}

// ---- running statements ---------------------------------------------------------------

std::vector<GraphRow> FalkorDBGraphCapability::rows_from_result(const json::array& header, json::array rows) {
  // Accepts three reply shapes. If the first row is a map, every row is taken as a map. If there
  // is a header, columns are named from it and each row's width must match. Otherwise columns are
  // named "0", "1" and so on. A later row of a different kind makes as_object or as_array throw.
  std::vector<GraphRow> out;
  if (rows.empty()) return out;
  out.reserve(rows.size());
  if (rows.front().is_object()) {
    for (json::value& row : rows) out.push_back(std::move(row.as_object()));
    return out;
  }
  if (!header.empty()) {
    std::vector<std::string> names;
    names.reserve(header.size());
    for (const json::value& entry : header) {
      // A header entry of the form [type, name] gives its second element, and any other entry
      // gives itself. For example, header [[1, "n"], [1, "m"]] and row [a, b] give {"n": a, "m":
      // b}. If two header names are the same, the later column wins.
      const bool pair = entry.is_array() && entry.get_array().size() > 1;
      names.push_back(internal::py_str(pair ? entry.get_array()[1] : entry));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      json::array& values = rows[i].as_array();
      if (values.size() != names.size()) {
        // Reports the zero-based index of the first row whose width differs from the header.
        throw DatastoreRuntimeError("FalkorDB query returned row " + std::to_string(i) + " with " +
                                    std::to_string(values.size()) + " columns, but header has " +
                                    std::to_string(names.size()) +
                                    " columns. Check the datastore connection and configuration, then retry.");
      }
      GraphRow row;
      row.reserve(names.size());
      for (std::size_t c = 0; c < names.size(); ++c) row.insert_or_assign(names[c], std::move(values[c]));
      out.push_back(std::move(row));
    }
    return out;
  }
  for (json::value& value : rows) {
    json::array& values = value.as_array();
    GraphRow row;
    row.reserve(values.size());
    for (std::size_t c = 0; c < values.size(); ++c) row.insert_or_assign(std::to_string(c), std::move(values[c]));
    out.push_back(std::move(row));
  }
  return out;
}

Task<std::vector<GraphRow>> execute_graph_query(std::shared_ptr<net::FalkorDBGraph> graph, std::string query,
                                                std::optional<json::object> parameters, bool read_only,
                                                bool wrap_row_errors) {
  // With no parameters given, an empty object is sent.
  json::object params = parameters ? std::move(*parameters) : json::object();
  net::FalkorDBResult result;
  std::exception_ptr failure;
  try {
    if (read_only) {
      result = co_await graph->ro_query(std::move(query), std::move(params));
    } else {
      result = co_await graph->query(std::move(query), std::move(params));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation is checked first so that it is never wrapped as a query failure.
    tavlo_core::rethrow_if_cancelled(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const DatastoreValueError&) {
      throw;  // the parameter writer's refusal: nothing was sent
    } catch (...) {
    }
    throw DatastoreRuntimeError(tavlo_core::ErrorInit{.message = std::string(QUERY_FAILED_MESSAGE), .cause = failure});
  }
  try {
    co_return FalkorDBGraphCapability::rows_from_result(result.header, std::move(result.rows));
  } catch (const DatastoreRuntimeError&) {
    // A header-width mismatch already carries its own message. It is rethrown as it is unless the
    // caller asks for it to be wrapped; other shaping errors are always wrapped.
    if (!wrap_row_errors) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  throw DatastoreRuntimeError(tavlo_core::ErrorInit{.message = std::string(QUERY_FAILED_MESSAGE), .cause = failure});
}

Task<std::vector<GraphRow>> FalkorDBGraphCapability::execute_query(std::string query,
                                                                   std::optional<json::object> parameters,
                                                                   bool read_only) {
  // self keeps the capability, and with it graph_, alive while the coroutine is suspended.
  std::shared_ptr<FalkorDBGraphCapability> self = shared_from_this();
  co_return co_await execute_graph_query(graph_, std::move(query), std::move(parameters), read_only);
}

Task<std::vector<GraphRow>> FalkorDBGraphCapability::retrieve(std::string query,
                                                              std::optional<json::object> parameters) {
  std::shared_ptr<FalkorDBGraphCapability> self = shared_from_this();
  // retrieve always takes the read-only path (ro_query).
  co_return co_await execute_query(std::move(query), std::move(parameters), true);
}

Task<std::vector<GraphRow>> FalkorDBGraphCapability::query(std::string query, std::optional<json::object> parameters) {
  std::shared_ptr<FalkorDBGraphCapability> self = shared_from_this();
  // query leaves read_only at its declared default.
  co_return co_await execute_query(std::move(query), std::move(parameters));
}

// ---- writes ---------------------------------------------------------------------------

std::pair<std::string, json::object> node_upsert_statement(const core::capabilities::NodeParams& p) {
  // Every name is validated before any concatenation. For label Person, key name, value "Ann" and
  // properties {age: 3} this builds "MERGE (n:Person {name: $id}) SET n.age = $p_age RETURN n"
  // with {id: "Ann", p_age: 3}. The SET applies whether MERGE matched an existing node or created
  // a new one.
  validate_cypher_identifier(p.label, CypherIdentifierKind::LABEL);
  validate_cypher_identifier(p.identifier_key, CypherIdentifierKind::PROPERTY_KEY);
  if (p.properties) validate_property_keys(*p.properties);
  std::string statement = "MERGE (n:" + p.label + " {" + p.identifier_key + ": $id})";
  json::object params{{"id", p.identifier_value}};
  append_set_items(statement, params, p.properties, "n");
  statement += " RETURN n";
  return {std::move(statement), std::move(params)};
}

std::optional<Node> upserted_node(const std::vector<GraphRow>& rows, const core::capabilities::NodeParams& p) {
  // Returns no node when there are no rows or when column n is missing or null.
  if (rows.empty()) return std::nullopt;
  const json::value* n = present(rows.front(), "n");
  if (n == nullptr) return std::nullopt;
  json::array labels;
  json::object stored;
  if (n->is_object()) {
    if (const json::value* l = n->get_object().if_contains("labels"); l != nullptr && l->is_array()) {
      labels = l->get_array();
    }
    if (const json::value* props = n->get_object().if_contains("properties"); props != nullptr && props->is_object()) {
      stored = props->get_object();
    }
  }
  Node node;
  // The type is the first label the server returns, falling back to the requested label. The id is
  // the stored identifier property, falling back to the requested value. metadata holds every
  // other stored property. For example, stored {name: "Ann", age: 3} gives id "Ann" and metadata
  // {age: 3}.
  node.type = labels.empty() ? p.label : internal::py_str(labels.front());
  const json::value* id = stored.if_contains(p.identifier_key);
  node.id = id != nullptr ? internal::py_str(*id) : p.identifier_value;
  for (const auto& entry : stored) {
    if (entry.key() != p.identifier_key) node.metadata.insert_or_assign(entry.key(), entry.value());
  }
  return node;
}

// ---- what the upserts make first -------------------------------------------------------

namespace {

using core::capabilities::cypher_schema::MadeOnce;

// The texts FalkorDB's exact-match index on a property holds: none longer than 4,096
// bytes and none holding the byte 0x01. A node whose value is such a text is left out of
// the index: a MERGE by the value makes another node each time and a MATCH by it finds
// none, and where a uniqueness constraint stands over the index the server stops
// (measured on FalkorDB 4.16).
constexpr std::size_t INDEXED_TEXT_MAX_BYTES = 4096;

bool index_holds(std::string_view text) {
  // A 4,096-byte text passes; a 4,097-byte text, or any text containing 0x01, fails.
  return text.size() <= INDEXED_TEXT_MAX_BYTES && text.find('\x01') == std::string_view::npos;
}

void warn(const std::string& logger_name, const std::string& text) {
  tavlo_core::LoggerManager().get_logger(logger_name)->warn("{}", text);
}

// Awaits a step that makes a name or reads the graph's indexes: the server's refusal (an
// error reply), none when it ran. A cancellation passes; any other failure becomes
// DatastoreRuntimeError QUERY_FAILED_MESSAGE with it as the cause, as a failure of the
// upsert's own statement.
Task<std::optional<std::string>> refusal_of(Task<void> step) {
  // A server error reply is returned as text rather than thrown, so callers can choose to warn and
  // go on.
  std::optional<std::string> refusal;
  std::exception_ptr failure;
  try {
    co_await std::move(step);
  } catch (const net::RedisResponseError& e) {
    refusal = e.what();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return refusal;
  tavlo_core::rethrow_if_cancelled(failure);
  throw DatastoreRuntimeError(tavlo_core::ErrorInit{.message = std::string(QUERY_FAILED_MESSAGE), .cause = failure});
}

Task<void> run_statement(std::shared_ptr<net::FalkorDBGraph> graph, std::string statement) {
  // The reply is discarded; only success or failure matters here.
  json::object none;
  (void)co_await graph->query(std::move(statement), std::move(none));
}

// Whether an exact-match (range) index of the graph covers the property `key` of the
// nodes of `label`, alone or with other properties.
Task<void> read_range_index(std::shared_ptr<net::FalkorDBGraph> graph, std::string label, std::string key,
                            bool* indexed) {
  // Label and key are passed as parameters instead of being spliced, so this lookup needs no
  // identifier check.
  json::object params{{"label", std::move(label)}, {"key", std::move(key)}};
  net::FalkorDBResult result = co_await graph->ro_query(
      "CALL db.indexes() YIELD label, types, entitytype WHERE entitytype = 'NODE' AND label = $label AND 'RANGE' IN "
      "types[$key] RETURN count(*) AS indexed",
      std::move(params));
  *indexed = false;
  // indexed is set to false first, so any early return, or a count that is not an int64, reads as
  // no index. The result goes out through a pointer because refusal_of only awaits a Task<void>.
  if (result.rows.empty() || !result.rows.front().is_array() || result.rows.front().get_array().empty()) co_return;
  const json::value& count = result.rows.front().get_array().front();
  *indexed = count.is_int64() && count.get_int64() > 0;
}

// Makes `name` (a label or a relationship type) by a statement that creates an entity
// of it and deletes it again.
Task<void> make_name(std::shared_ptr<net::FalkorDBGraph> graph, std::string statement, std::string what,
                     std::string logger_name) {
  Task<void> make = run_statement(graph, std::move(statement));
  std::optional<std::string> refusal = co_await refusal_of(std::move(make));
  // A refusal only produces a warning. The upsert still goes on, and its own MERGE creates the
  // name if it does not exist.
  if (!refusal) co_return;
  warn(logger_name, "Could not make " + what + " in graph " + internal::py_repr(graph->name()) +
                        " before its first upsert: " + *refusal + ". Two programs upserting the first of it at once "
                        "may each create one.");
}

// Looks whether a range index covers the property `key` of the nodes of `label`, and
// notes `indexed_fact` where one does. A server that cannot list its indexes shows none.
Task<void> look_for_index(MadeOnce* made, std::shared_ptr<net::FalkorDBGraph> graph, std::string label,
                          std::string key, std::string indexed_fact) {
  bool indexed = false;
  Task<void> read = read_range_index(std::move(graph), std::move(label), std::move(key), &indexed);
  // A fact is noted only when the lookup ran without refusal and found an index.
  if (!co_await refusal_of(std::move(read)) && indexed) made->note(std::move(indexed_fact));
}

}  // namespace

Task<void> ensure_node_label(MadeOnce& made, std::shared_ptr<net::FalkorDBGraph> graph,
                             const core::capabilities::NodeParams& p, const json::object& parameters,
                             std::string logger_name) {
  // label and key are copied because the lambdas capture them by value.
  std::string label = p.label;
  std::string key = p.identifier_key;
  // The upsert's parameters are refused before anything is sent, if at all; then the look,
  // so that a value the index could not hold is refused before anything that changes the
  // graph is sent.
  const json::object* upsert_parameters = &parameters;
  std::string indexed_fact = "range index on " + label + "." + key;
  // Each step first runs the parameter writer, so a value it refuses throws before the lookup or
  // the CREATE is sent.
  std::function<Task<void>()> look = [&made, graph, label, key, indexed_fact, upsert_parameters]() {
    (void)net::cypher_parameters(*upsert_parameters);
    return look_for_index(&made, graph, label, key, indexed_fact);
  };
  co_await made.ensure("index look " + label + "." + key, std::move(look));
  // For example, a 5,000-byte id under a noted index is refused with "5000 bytes", and a short id
  // containing 0x01 with "it holds the byte 0x01", before the graph is changed.
  if (made.noted(indexed_fact) && !index_holds(p.identifier_value)) {
    throw DatastoreValueError(
        "Invalid value of " + internal::py_repr(key) + " for a node of label " + internal::py_repr(label) + " (" +
        (p.identifier_value.size() > INDEXED_TEXT_MAX_BYTES ? std::to_string(p.identifier_value.size()) + " bytes"
                                                           : std::string("it holds the byte 0x01")) +
        "): graph " + internal::py_repr(graph->name()) + " has an exact-match index on the property, which holds "
        "no text longer than " + std::to_string(INDEXED_TEXT_MAX_BYTES) + " bytes or holding the byte 0x01, so the "
        "node could not be found by it (and under a uniqueness constraint the server would stop). Correct the "
        "value, or drop the index, and retry.");
  }
  std::function<Task<void>()> make = [graph, label, upsert_parameters, logger_name = std::move(logger_name)]() {
    (void)net::cypher_parameters(*upsert_parameters);
    // Creates a throwaway node carrying the label and deletes it again, so the label exists before
    // the first MERGE.
    return make_name(graph, "CREATE (x:" + label + ") DELETE x", "label " + internal::py_repr(label), logger_name);
  };
  co_await made.ensure("label " + label, std::move(make));
}

Task<void> ensure_relationship_type(MadeOnce& made, std::shared_ptr<net::FalkorDBGraph> graph, std::string type,
                                    const json::object& parameters, std::string logger_name) {
  std::string name = "relationship type " + type;
  const json::object* upsert_parameters = &parameters;
  std::function<Task<void>()> make = [graph, type, upsert_parameters, logger_name = std::move(logger_name)]() {
    (void)net::cypher_parameters(*upsert_parameters);
    // Creates a self-loop of the type on a throwaway node, then deletes both, leaving only the
    // type name behind.
    return make_name(graph, "CREATE (x)-[r:" + type + "]->(x) DELETE r, x",
                     "relationship type " + internal::py_repr(type), logger_name);
  };
  co_await made.ensure(std::move(name), std::move(make));
}

std::pair<std::string, json::object> relationship_upsert_statement(const core::capabilities::RelationshipParams& p) {
  validate_cypher_identifier(p.node_source_key, CypherIdentifierKind::PROPERTY_KEY);
  validate_cypher_identifier(p.node_target_key, CypherIdentifierKind::PROPERTY_KEY);
  validate_cypher_identifier(p.relation, CypherIdentifierKind::RELATIONSHIP);
  if (p.properties) validate_property_keys(*p.properties);
  // Source "Ann" and target "Bob" with key name and relation KNOWS give "MATCH (a {name: $src}),
  // (b {name: $dst}) MERGE (a)-[r:KNOWS]->(b)". The nodes are matched by property alone, with no
  // label. If either end is missing, MATCH yields no rows and nothing is merged; if several nodes
  // match, a relationship is merged for each pair.
  std::string statement = "MATCH (a {" + p.node_source_key + ": $src}), (b {" + p.node_target_key +
                          ": $dst})\nMERGE (a)-[r:" + p.relation + "]->(b)";
  json::object params{{"src", p.node_source_value}, {"dst", p.node_target_value}};
  append_set_items(statement, params, p.properties, "r");
  statement += " RETURN type(r) AS rel_type, properties(r) AS rel_props, a." + p.node_source_key + " AS src_id, b." +
               p.node_target_key + " AS tgt_id";
  return {std::move(statement), std::move(params)};
}

Task<std::optional<Node>> FalkorDBGraphCapability::upsert_node(UpsertNodeArgs args) {
  std::shared_ptr<FalkorDBGraphCapability> self = shared_from_this();
  // The arguments are resolved and the statement validated before anything is sent, so invalid
  // names raise with no I/O.
  core::capabilities::NodeParams p = resolve_upsert_node_args(args);
  auto [statement, params] = node_upsert_statement(p);
  std::string logger_name(LOGGER_NAME);
  co_await ensure_node_label(*made_, graph_, p, params, std::move(logger_name));
  // params is moved only after ensure_node_label has finished, because its steps read these
  // parameters through a pointer.
  std::optional<json::object> parameters(std::move(params));
  std::vector<GraphRow> rows = co_await execute_query(std::move(statement), std::move(parameters));
  co_return upserted_node(rows, p);
}

Task<std::optional<Edge>> FalkorDBGraphCapability::upsert_relationship(UpsertRelationshipArgs args) {
  std::shared_ptr<FalkorDBGraphCapability> self = shared_from_this();
  core::capabilities::RelationshipParams p = resolve_upsert_relationship_args(args);
  auto [statement, params] = relationship_upsert_statement(p);
  std::string logger_name(LOGGER_NAME);
  // As with nodes, the type is made before the MERGE, and params stays in place until this call
  // finishes.
  co_await ensure_relationship_type(*made_, graph_, p.relation, params, std::move(logger_name));
  std::optional<json::object> parameters(std::move(params));
  std::vector<GraphRow> rows = co_await execute_query(std::move(statement), std::move(parameters));
  co_return merged_edge(rows, p.relation, p.node_source_value, p.node_target_value);
}

Task<json::value> FalkorDBGraphCapability::delete_node(std::string label, std::string identifier_key,
                                                       std::string identifier_value) {
  std::shared_ptr<FalkorDBGraphCapability> self = shared_from_this();
  validate_cypher_identifier(label, CypherIdentifierKind::LABEL);
  validate_cypher_identifier(identifier_key, CypherIdentifierKind::PROPERTY_KEY);
  // DETACH DELETE also removes the node's relationships. The count comes from the reply's deleted
  // column.
  std::string statement =
      "MATCH (n:" + label + " {" + identifier_key + ": $id}) DETACH DELETE n RETURN count(*) AS deleted";
  std::optional<json::object> parameters(json::object{{"id", identifier_value}});
  std::vector<GraphRow> rows = co_await execute_query(std::move(statement), std::move(parameters));
  co_return json::value(positive_count(rows));
}

Task<std::int64_t> FalkorDBGraphCapability::delete_nodes(json::object, std::optional<std::string>) {
  throw DatastoreNotImplementedError(std::string(DELETE_NODES_NOT_IMPLEMENTED_MESSAGE));
  // Never reached; it only makes the body a coroutine.
  co_return 0;
}

Task<json::value> FalkorDBGraphCapability::delete_relationship(std::string node_source_key,
                                                               std::string node_source_value, std::string relation,
                                                               std::string node_target_key,
                                                               std::string node_target_value) {
  std::shared_ptr<FalkorDBGraphCapability> self = shared_from_this();
  // An empty key falls back to "name" before validation.
  if (node_source_key.empty()) node_source_key = "name";
  if (node_target_key.empty()) node_target_key = "name";
  validate_cypher_identifier(node_source_key, CypherIdentifierKind::PROPERTY_KEY);
  validate_cypher_identifier(node_target_key, CypherIdentifierKind::PROPERTY_KEY);
  validate_cypher_identifier(relation, CypherIdentifierKind::RELATIONSHIP);
  // Only relationships directed from a to b are matched and deleted.
  std::string statement = "MATCH (a {" + node_source_key + ": $src})-[r:" + relation + "]->(b {" + node_target_key +
                          ": $dst})\nDELETE r\nRETURN count(*) AS deleted";
  std::optional<json::object> parameters(json::object{{"src", node_source_value}, {"dst", node_target_value}});
  std::vector<GraphRow> rows = co_await execute_query(std::move(statement), std::move(parameters));
  co_return json::value(positive_count(rows));
}

// ---- traversal ------------------------------------------------------------------------

std::pair<std::string, json::object> FalkorDBGraphCapability::build_where_clause_and_params(
    const json::object& node_properties) {
  // For {"name": "Ann", "age": 3} this gives "start.name = $name AND start.age = $age" with params
  // name and age. Keys serve as both property and parameter names without a prefix, and
  // traversal_statement validates them first.
  std::string where;
  json::object params;
  for (const auto& entry : node_properties) {
    if (!where.empty()) where += " AND ";
    const std::string key(entry.key());
    where += "start." + key + " = $" + key;
    params.insert_or_assign(key, entry.value());
  }
  return {std::move(where), std::move(params)};
}

std::pair<std::string, std::string> FalkorDBGraphCapability::build_properties_selection(
    const std::optional<std::vector<std::string>>& extracted_node_properties,
    const std::optional<std::vector<std::string>>& extracted_relationship_properties) {
  return {selection(extracted_node_properties, "n"), selection(extracted_relationship_properties, "r")};
}

std::string FalkorDBGraphCapability::build_traverse_cypher_query(const std::string& where_clause,
                                                                 const std::string& node_props_selection,
                                                                 const std::string& rel_props_selection,
                                                                 std::int64_t depth) {
  // With depth 2 the pattern becomes "[*1..2]", undirected. UNWIND emits one row per relationship
  // on every path, so the same nodes and relationships come back many times.
  return "MATCH (start)\nWHERE " + where_clause + "\nMATCH path = (start)-[*1.." + std::to_string(depth) +
         "]-(n)\nUNWIND relationships(path) AS r\nRETURN\n    id(n) AS node_id,\n    labels(n) AS labels,\n    " +
         node_props_selection +
         " AS node_props,\n    id(r) AS rel_id,\n    type(r) AS rel_type,\n    id(startNode(r)) AS start_node,\n"
         "    id(endNode(r)) AS end_node,\n    " +
         rel_props_selection + " AS rel_props";
}

// The first row that carries an id is kept and later repeats are dropped, so output keeps the
// order of first appearance. Missing columns default to [] for labels, {} for properties and null
// for type and endpoints.
TraversalResult FalkorDBGraphCapability::process_and_deduplicate_results(std::vector<GraphRow> rows) {
  TraversalResult out;
  core::capabilities::cypher_rows::SeenIds seen_nodes;
  core::capabilities::cypher_rows::SeenIds seen_relationships;
  for (GraphRow& row : rows) {
    if (const json::value* id = present(row, "node_id"); id != nullptr && seen_nodes.insert(id)) {
      // The id is copied before column_or moves the other columns out of the row.
      out.first.push_back(json::object{{"id", *id},
                                       {"labels", column_or(row, "labels", json::array())},
                                       {"properties", column_or(row, "node_props", json::object())}});
    }
    if (const json::value* id = present(row, "rel_id"); id != nullptr && seen_relationships.insert(id)) {
      out.second.push_back(json::object{{"id", *id},
                                        {"type", column_or(row, "rel_type", nullptr)},
                                        {"start_node", column_or(row, "start_node", nullptr)},
                                        {"end_node", column_or(row, "end_node", nullptr)},
                                        {"properties", column_or(row, "rel_props", json::object())}});
    }
  }
  return out;
}

std::pair<std::string, json::object> traversal_statement(
    const json::object& node_properties, const std::optional<std::vector<std::string>>& extracted_node_properties,
    const std::optional<std::vector<std::string>>& extracted_relationship_properties, std::int64_t depth) {
  // Every check raises DatastoreValueError before anything is sent: empty start properties, then
  // depth below 1, then start keys, then the selected property names.
  if (node_properties.empty()) throw DatastoreValueError(std::string(NODE_PROPERTIES_EMPTY_MESSAGE));
  if (depth < 1) throw DatastoreValueError(std::string(DEPTH_MESSAGE));
  validate_property_keys(node_properties);
  for (const auto* names : {&extracted_node_properties, &extracted_relationship_properties}) {
    if (!*names) continue;
    for (const std::string& name : **names) validate_cypher_identifier(name, CypherIdentifierKind::PROPERTY_KEY);
  }
  auto [where, params] = FalkorDBGraphCapability::build_where_clause_and_params(node_properties);
  auto [node_selection, rel_selection] =
      FalkorDBGraphCapability::build_properties_selection(extracted_node_properties, extracted_relationship_properties);
  return {FalkorDBGraphCapability::build_traverse_cypher_query(where, node_selection, rel_selection, depth),
          std::move(params)};
}

Task<TraversalResult> FalkorDBGraphCapability::traverse_graph(TraverseGraphArgs args) {
  std::shared_ptr<FalkorDBGraphCapability> self = shared_from_this();
  auto [statement, params] = traversal_statement(args.node_properties, args.extracted_node_properties,
                                                 args.extracted_relationship_properties, args.depth);
  std::optional<json::object> parameters(std::move(params));
  std::vector<GraphRow> rows = co_await execute_query(std::move(statement), std::move(parameters));
  // A start node that matches nothing, or has no neighbours within depth, gives an empty result.
  if (rows.empty()) co_return TraversalResult{};
  co_return process_and_deduplicate_results(std::move(rows));
}

}  // namespace tavlo_datastore::data_store::falkordb
