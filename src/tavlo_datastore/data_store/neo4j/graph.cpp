/*
 * Implements the Neo4j graph capability. Each operation builds a Cypher statement with names
 * quoted and values bound as parameters, then sends it through run. run wraps the statement as a
 * Bolt transaction in READ or WRITE mode and repeats it under the retry policy when one is set.
 * Writes go through query, and reads go through retrieve, which also caps the rows. A node upsert
 * keyed by the record id first hands a uniqueness-constraint maker to the shared MadeOnce.
 * Traversal reads the server's agent string to pick the subquery syntax, then merges and
 * deduplicates the returned nodes and relationships.
 */
#include "tavlo_datastore/data_store/neo4j/graph.hpp"

#include <charconv>
#include <chrono>
#include <random>
#include <set>
#include <string_view>
#include <utility>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/cypher_rows_internal.hpp"
#include "tavlo_datastore/core/filters/cypher.hpp"
#include "tavlo_datastore/data_store/neo4j/statements_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/bolt.hpp"

namespace tavlo_datastore::data_store::neo4j {

namespace json = boost::json;
namespace cypher_rows = core::capabilities::cypher_rows;
using core::capabilities::cypher_rows::merged_edge;
using core::capabilities::cypher_rows::positive_count;
using core::filters::cypher::append_name;
using core::filters::cypher::quote_name;

namespace {

// One statement of the capability on the client: what an attempt sends.
net::BoltStatement statement_for(const std::string& database, std::string query,
                                 std::optional<json::object> parameters, bool write, std::optional<double> timeout) {
  net::BoltStatement st;
  st.query = std::move(query);
  // An absent or empty parameter object leaves the statement without parameters.
  if (parameters && !parameters->empty()) st.parameters = std::move(*parameters);
  st.database = database;
  // A managed read transaction and a read session's explicit transaction are READ;
  // a write, with or without a time-out, runs in the default (WRITE) mode.
  st.mode = write ? net::BoltAccessMode::WRITE : net::BoltAccessMode::READ;
  // Reads and writes alike run inside a transaction. A time-out is converted to the Bolt form only
  // when one is given.
  st.transaction = true;
  if (timeout) st.timeout = net::bolt_timeout(*timeout);
  return st;
}

// Keeps only the rows of a result, so run, retry and the callers all deal in GraphRow vectors.
Task<std::vector<GraphRow>> rows_of(Task<net::BoltResult> task) {
  net::BoltResult result = co_await std::move(task);
  co_return std::move(result.rows);
}

// The read function of the exploration capability: the capability's own retrieve,
// with its defaults. It holds the capability only for the time of a call.
Task<std::vector<GraphRow>> agent_retrieve(std::weak_ptr<Neo4jGraphCapability> weak, std::string query,
                                           json::object parameters) {
  // The capability owns the agent, which holds this function, so only a weak pointer avoids an
  // ownership cycle. Once the capability is gone, each call raises DatastoreRuntimeError.
  std::shared_ptr<Neo4jGraphCapability> self = weak.lock();
  if (!self) throw DatastoreRuntimeError("The Neo4j graph capability of this agent no longer exists.");
  std::optional<json::object> params(std::move(parameters));
  co_return co_await self->retrieve(std::move(query), std::move(params));
}



std::string selection(const std::optional<std::vector<std::string>>& names, std::string_view var) {
  // With no names, or an empty list, the whole property map of var is returned.
  if (!names || names->empty()) return "properties: properties(" + std::string(var) + ")";
  // Otherwise a map literal picks each key. Names a and b over n give "properties: {A: n.A, B:
  // n.B}", where A and B are the keys as quote_name renders them.
  std::string out = "properties: {";
  for (std::size_t i = 0; i < names->size(); ++i) {
    if (i > 0) out += ", ";
    const std::string name = quote_name((*names)[i], "property key");
    out += name + ": " + std::string(var) + "." + name;
  }
  out += "}";
  return out;
}

void add_if_unseen(json::object& item, cypher_rows::SeenIds& seen, std::vector<json::object>& collection) {
  // The item's "id" entry, or null when absent, goes to SeenIds; only a first insertion keeps the
  // item, so later duplicates are dropped. The item is moved out of its row.
  if (seen.insert(item.if_contains("id"))) collection.push_back(std::move(item));
}

// Used for the constraint statement, whose reply is not needed.
Task<void> discard_rows(Task<std::vector<GraphRow>> task) { (void)co_await std::move(task); }

}  // namespace

std::shared_ptr<Neo4jGraphCapability> Neo4jGraphCapability::create(Args args) {
  // The capability is built first, so the agent's read function can capture a weak pointer to it.
  auto capability = std::make_shared<Neo4jGraphCapability>(Key(), std::move(args));
  std::weak_ptr<Neo4jGraphCapability> weak = capability;
  capability->agent_ = std::make_shared<Neo4jAgenticGraphCapability>(
      [weak](std::string query, json::object parameters) {
        return agent_retrieve(weak, std::move(query), std::move(parameters));
      });
  return capability;
}

Neo4jGraphCapability::Neo4jGraphCapability(Key, Args args)
    : driver_(std::move(args.driver)),
      database_(args.database ? std::move(*args.database) : std::string(DEFAULT_DATABASE)),
      retry_config_(std::move(args.retry_config)),
      made_(std::make_shared<core::capabilities::cypher_schema::MadeOnce>()) {
  // A null driver makes construction throw, so every capability that exists has a driver.
  if (!driver_) throw DatastoreValueError("A Neo4j driver is required. Provide the missing value and retry.");
}

std::shared_ptr<core::capabilities::BaseAgenticGraphCapability> Neo4jGraphCapability::agent() const {
  return neo4j_agent();
}

std::shared_ptr<Neo4jAgenticGraphCapability> Neo4jGraphCapability::neo4j_agent() const {
  // Aliasing: whoever holds the agent keeps this capability, and so its driver, alive.
  return std::shared_ptr<Neo4jAgenticGraphCapability>(shared_from_this(), agent_.get());
}

// ---- running statements ---------------------------------------------------------------

Task<std::vector<GraphRow>> Neo4jGraphCapability::run(std::string query, std::optional<json::object> parameters,
                                                      bool write, std::optional<double> timeout) {
  // self keeps the capability alive across the awaits below even if callers drop their pointer.
  std::shared_ptr<Neo4jGraphCapability> self = shared_from_this();
  net::BoltStatement statement = statement_for(database_, std::move(query), std::move(parameters), write, timeout);
  std::shared_ptr<Neo4jDriver> driver = driver_;
  // Without a retry policy the statement is moved and sent once.
  if (!retry_config_) co_return co_await rows_of(driver->run(std::move(statement)));
  // Every attempt is a new session with a fresh copy of the statement.
  auto attempt = [driver, statement]() { return rows_of(driver->run(statement)); };
  co_return co_await tavlo_core::retry(std::move(attempt), *retry_config_);
}

Task<std::vector<GraphRow>> Neo4jGraphCapability::retrieve(std::string query,
                                                           std::optional<json::object> parameters) {
  std::optional<double> timeout(static_cast<double>(RETRIEVE_DEFAULT_TIMEOUT));
  co_return co_await retrieve(std::move(query), std::move(parameters), RETRIEVE_DEFAULT_MAX_RESULTS, timeout);
}

Task<std::vector<GraphRow>> Neo4jGraphCapability::retrieve(std::string query, std::optional<json::object> parameters,
                                                           std::int64_t max_results, std::optional<double> timeout) {
  std::shared_ptr<Neo4jGraphCapability> self = shared_from_this();
  std::vector<GraphRow> rows = co_await run(std::move(query), std::move(parameters), false, timeout);
  // A negative max_results caps at 0, giving no rows. The cut happens after the server replied:
  // 150 rows with a cap of 100 keep the first 100.
  const std::size_t cap = max_results < 0 ? 0 : static_cast<std::size_t>(max_results);
  if (rows.size() > cap) rows.resize(cap);
  co_return rows;
}

Task<std::vector<GraphRow>> Neo4jGraphCapability::query(std::string query, std::optional<json::object> parameters) {
  std::shared_ptr<Neo4jGraphCapability> self = shared_from_this();
  // Runs in WRITE mode with no time-out.
  co_return co_await run(std::move(query), std::move(parameters), true);
}

// ---- writes ---------------------------------------------------------------------------

std::pair<std::string, json::object> node_upsert_statement(core::capabilities::NodeParams p) {
  // Without properties, neither the SET clause nor the "properties" parameter is added. With label
  // Person and key id, the statement reads "MERGE (n:Person {id: $identifier_value}) SET n +=
  // $properties RETURN n", with names as append_name writes them.
  const bool with_properties = p.properties && !p.properties->empty();
  std::string statement = "MERGE (n:";
  append_name(statement, p.label, "label");
  statement += " {";
  append_name(statement, p.identifier_key, "property key");
  statement += ": $identifier_value}) ";
  if (with_properties) statement += "SET n += $properties ";
  statement += "RETURN n";
  json::object params{{"identifier_value", std::move(p.identifier_value)}};
  if (with_properties) params["properties"] = std::move(*p.properties);
  return {std::move(statement), std::move(params)};
}

std::string id_constraint_statement(const std::string& label) {
  // IF NOT EXISTS makes the statement repeatable, so running it again after it succeeded is
  // harmless.
  std::string statement = "CREATE CONSTRAINT IF NOT EXISTS FOR (n:";
  append_name(statement, label, "label");
  statement += ") REQUIRE n.";
  append_name(statement, std::string(core::capabilities::cypher_schema::RECORD_ID_KEY), "property key");
  statement += " IS UNIQUE";
  return statement;
}

namespace {

// The constraint statement is idempotent, so a transient error of the server runs it
// again: two programs making the constraint of one new label at once wait on each
// other's lock of the label, and the server ends one with a deadlock (or, where the
// other's constraint was made first, refuses it as an equivalent one: made). Up to
// CONSTRAINT_ATTEMPTS runs, CONSTRAINT_RETRY_DELAY doubled after each, jittered so that
// the two programs do not meet again.
constexpr int CONSTRAINT_ATTEMPTS = 5;
// Successive waits are about 0.05, 0.1, 0.2 and 0.4 seconds before the fifth and last attempt,
// each scaled by a factor between 0.5 and 1.5.
constexpr std::chrono::duration<double> CONSTRAINT_RETRY_DELAY{0.05};

std::chrono::duration<double> jittered(std::chrono::duration<double> delay) {
  // Each thread seeds its own generator once, so threads never share engine state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return delay * std::uniform_real_distribution<double>(0.5, 1.5)(engine);
}

Task<void> make_id_constraint(std::function<Task<void>(std::string)> run, std::string label,
                              std::string logger_name) {
  std::optional<std::string> refusal;
  std::chrono::duration<double> delay = CONSTRAINT_RETRY_DELAY;
  for (int attempt = 1;; ++attempt) {
    try {
      // The call is inside the try, so an error raised while starting the task is caught like one
      // raised while awaiting it.
      Task<void> make = run(id_constraint_statement(label));
      co_await std::move(make);
      co_return;
    } catch (const net::Neo4jError& e) {
      // The same constraint made meanwhile by another program: made.
      if (e.code() == "Neo.ClientError.Schema.EquivalentSchemaRuleAlreadyExists") co_return;
      // A transient error that outlasts the attempts is no refusal: the upsert fails with it.
      const bool transient = e.code().starts_with("Neo.TransientError.");
      // Transient errors on attempts 1 to 4 fall through to the sleep and the next attempt.
      if (transient && attempt == CONSTRAINT_ATTEMPTS) throw;
      // Any other server error is kept as the refusal and ends the loop without retrying.
      if (!transient) refusal = e.what();
    }
    if (refusal) break;
    co_await tavlo_core::sleep_for(jittered(delay));
    delay *= 2;
  }
  // After a refusal the function returns normally, so the upsert goes on without the constraint
  // and only a warning is logged.
  tavlo_core::LoggerManager().get_logger(logger_name)->warn(
      "No uniqueness constraint on the id of label {}: {}. Upserts of the label go on without it; two programs "
      "upserting one new id at once may each create a node.",
      internal::py_repr(label), *refusal);
}

}  // namespace

Task<void> ensure_id_constraint(core::capabilities::cypher_schema::MadeOnce& made,
                                const core::capabilities::NodeParams& p,
                                std::function<Task<void>(std::string)> run, std::string logger_name) {
  // Only nodes keyed by the record id key get the constraint; other keys skip it.
  if (p.identifier_key != core::capabilities::cypher_schema::RECORD_ID_KEY) co_return;
  std::string label = p.label;
  // The maker owns copies of run, label and logger name, so it does not depend on this frame's
  // locals.
  std::function<Task<void>()> make = [run = std::move(run), label, logger_name = std::move(logger_name)]() {
    return make_id_constraint(run, label, logger_name);
  };
  co_await made.ensure(std::move(label), std::move(make));
}

std::optional<Node> upserted_node(const std::vector<GraphRow>& rows, const core::capabilities::NodeParams& p) {
  // No row means the MERGE returned nothing, so there is no node.
  if (rows.empty()) return std::nullopt;
  json::object stored;
  if (const json::value* n = rows.front().if_contains("n"); n != nullptr && n->is_object()) stored = n->get_object();
  Node node;
  // The stored identifier, rendered as text by py_str, wins over the requested value.
  if (const json::value* id = stored.if_contains(p.identifier_key)) {
    node.id = internal::py_str(*id);
  } else {
    node.id = p.identifier_value;
  }
  for (const auto& entry : stored) {
    // Every stored property except the identifier key becomes metadata, and the node's type is the
    // requested label.
    if (entry.key() != p.identifier_key) node.metadata.insert_or_assign(entry.key(), entry.value());
  }
  node.type = p.label;
  return node;
}

Task<std::optional<Node>> Neo4jGraphCapability::upsert_node(UpsertNodeArgs args) {
  std::shared_ptr<Neo4jGraphCapability> self = shared_from_this();
  core::capabilities::NodeParams p = resolve_upsert_node_args(args);
  auto [statement, params] = node_upsert_statement(p);
  // The schema statement goes through query, so it runs in WRITE mode under the retry policy.
  std::function<Task<void>(std::string)> run = [self](std::string schema) {
    return discard_rows(self->query(std::move(schema)));
  };
  std::string logger_name(LOGGER_NAME);
  // The constraint is made before the MERGE, so the upsert can rely on it when it exists.
  co_await ensure_id_constraint(*made_, p, std::move(run), std::move(logger_name));
  std::optional<json::object> parameters(std::move(params));
  std::vector<GraphRow> rows = co_await query(std::move(statement), std::move(parameters));
  co_return upserted_node(rows, p);
}

std::pair<std::string, json::object> relationship_upsert_statement(core::capabilities::RelationshipParams p,
                                                                   std::string_view between) {
  const bool with_properties = p.properties && !p.properties->empty();
  const std::string source_key = quote_name(p.node_source_key, "property key");
  const std::string target_key = quote_name(p.node_target_key, "property key");
  // between joins the two node patterns. upsert_relationship passes " MATCH ", which gives two
  // MATCH clauses. Without labels, every node with the key value matches, and MERGE runs once per
  // matched pair. If either end is missing, no row comes back.
  std::string statement = "MATCH (a {" + source_key + ": $node_source_value})" + std::string(between) + "(b {" +
                          target_key + ": $node_target_value}) MERGE (a)-[r:";
  append_name(statement, p.relation, "relationship type");
  statement += "]->(b) ";
  if (with_properties) statement += "SET r += $properties ";
  statement += "RETURN type(r) AS rel_type, properties(r) AS rel_props, a." + source_key + " AS src_id, b." +
               target_key + " AS tgt_id";
  json::object params{{"node_source_value", std::move(p.node_source_value)},
                      {"node_target_value", std::move(p.node_target_value)}};
  if (with_properties) params["properties"] = std::move(*p.properties);
  return {std::move(statement), std::move(params)};
}

Task<std::optional<Edge>> Neo4jGraphCapability::upsert_relationship(UpsertRelationshipArgs args) {
  std::shared_ptr<Neo4jGraphCapability> self = shared_from_this();
  core::capabilities::RelationshipParams p = resolve_upsert_relationship_args(args);
  // merged_edge receives the rows together with the requested relation and end values.
  auto [statement, params] = relationship_upsert_statement(p, " MATCH ");
  std::optional<json::object> parameters(std::move(params));
  std::vector<GraphRow> rows = co_await query(std::move(statement), std::move(parameters));
  co_return merged_edge(rows, p.relation, p.node_source_value, p.node_target_value);
}

std::string node_delete_statement(const std::string& label, const std::string& identifier_key,
                                  std::string_view counted) {
  std::string statement = "MATCH (n:";
  append_name(statement, label, "label");
  statement += " {";
  append_name(statement, identifier_key, "property key");
  // count(*) counts the matched rows before DETACH DELETE removes the node and its relationships.
  statement += ": $identifier_value}) DETACH DELETE n RETURN count(" + std::string(counted) + ") AS deleted";
  return statement;
}

std::string relationship_delete_statement(std::string source_key, const std::string& relation,
                                          std::string target_key, std::string_view counted) {
  // An empty key falls back to "name".
  if (source_key.empty()) source_key = "name";
  if (target_key.empty()) target_key = "name";
  std::string statement = "MATCH (a {";
  append_name(statement, source_key, "property key");
  statement += ": $node_source_value})-[r:";
  append_name(statement, relation, "relationship type");
  statement += "]->(b {";
  append_name(statement, target_key, "property key");
  statement += ": $node_target_value}) DELETE r RETURN count(" + std::string(counted) + ") AS deleted";
  return statement;
}

Task<json::value> Neo4jGraphCapability::delete_node(std::string label, std::string identifier_key,
                                                    std::string identifier_value) {
  std::shared_ptr<Neo4jGraphCapability> self = shared_from_this();
  std::string statement = node_delete_statement(label, identifier_key, "*");
  std::optional<json::object> parameters(json::object{{"identifier_value", identifier_value}});
  std::vector<GraphRow> rows = co_await query(std::move(statement), std::move(parameters));
  co_return json::value(positive_count(rows));
}

Task<std::int64_t> Neo4jGraphCapability::delete_nodes(json::object properties, std::optional<std::string> label) {
  std::shared_ptr<Neo4jGraphCapability> self = shared_from_this();
  // Empty properties are refused before any statement is built, since the WHERE clause would have
  // no condition.
  if (properties.empty()) throw DatastoreValueError(std::string(DELETE_NODES_EMPTY_MESSAGE));
  std::string statement = "MATCH (n";
  if (label && !label->empty()) {
    statement += ":";
    append_name(statement, *label, "label");
  }
  statement += ") WHERE ";
  bool first = true;
  for (const auto& entry : properties) {
    if (!first) statement += " AND ";
    first = false;
    // The key is the property and the parameter name alike.
    const std::string key = quote_name(entry.key(), "property key");
    // With {"age": 3}, the condition reads n.age = $age, and the properties map itself becomes the
    // parameter map.
    statement += "n." + key + " = $" + key;
  }
  statement += " DETACH DELETE n RETURN count(*) AS deleted";
  std::optional<json::object> parameters(std::move(properties));
  std::vector<GraphRow> rows = co_await query(std::move(statement), std::move(parameters));
  // A missing row or a non-number "deleted" gives 0.
  if (rows.empty()) co_return 0;
  const json::value* deleted = rows.front().if_contains("deleted");
  if (deleted == nullptr || !deleted->is_number()) co_return 0;
  co_return deleted->to_number<std::int64_t>();
}

Task<json::value> Neo4jGraphCapability::delete_relationship(std::string node_source_key, std::string node_source_value,
                                                            std::string relation, std::string node_target_key,
                                                            std::string node_target_value) {
  std::shared_ptr<Neo4jGraphCapability> self = shared_from_this();
  std::string statement = relationship_delete_statement(std::move(node_source_key), relation,
                                                        std::move(node_target_key), "*");
  std::optional<json::object> parameters(
      json::object{{"node_source_value", node_source_value}, {"node_target_value", node_target_value}});
  std::vector<GraphRow> rows = co_await query(std::move(statement), std::move(parameters));
  co_return json::value(positive_count(rows));
}

// ---- traversal ------------------------------------------------------------------------

std::pair<std::string, json::object> Neo4jGraphCapability::build_where_clause_and_params(
    const json::object& node_properties) {
  std::string where;
  json::object params;
  std::size_t i = 0;
  for (const auto& entry : node_properties) {
    // Numbered parameter names keep property keys out of parameter names. {"name": "A", "age": 3}
    // gives "start.name = $start_prop_0 AND start.age = $start_prop_1", following the object's
    // insertion order.
    const std::string name = "start_prop_" + std::to_string(i++);
    if (!where.empty()) where += " AND ";
    where += "start.";
    append_name(where, entry.key(), "property key");
    where += " = $" + name;
    params.insert_or_assign(name, entry.value());
  }
  return {std::move(where), std::move(params)};
}

std::tuple<std::string, std::string, std::string> Neo4jGraphCapability::build_properties_selection(
    const std::optional<std::vector<std::string>>& extracted_node_properties,
    const std::optional<std::vector<std::string>>& extracted_relationship_properties) {
  // The start node's selection uses the node property list, so start and reached nodes show the
  // same keys.
  return {selection(extracted_node_properties, "n"), selection(extracted_node_properties, "start"),
          selection(extracted_relationship_properties, "r")};
}

std::string Neo4jGraphCapability::build_traverse_cypher_query(const std::string& where_clause,
                                                              const std::string& start_props_selection,
                                                              const std::string& node_props_selection,
                                                              const std::string& rel_props_selection,
                                                              std::int64_t depth, bool scoped_subquery) {
  // When scoped_subquery is set, the variable-scope form "CALL (start) {" is used. Otherwise the
  // importing "CALL { WITH start" is used.
  const std::string call =
      scoped_subquery ? "\n} as startNode\nCALL (start) {\n" : "\n} as startNode\nCALL {\n    WITH start\n";
  // Depth is written as a number: depth 2 gives the path pattern [*1..2], undirected. Nodes and
  // relationships are collected with DISTINCT per start node.
  return "\nMATCH (start)\nWHERE " + where_clause +
         "\nWITH start, {\n    id: id(start),\n    labels: labels(start),\n    " + start_props_selection + call +
         "    MATCH path = (start)-[*1.." + std::to_string(depth) +
         "]-(n)\n    UNWIND relationships(path) as r\n    WITH DISTINCT n, r\n    RETURN\n"
         "        collect(DISTINCT {\n            id: id(n),\n            labels: labels(n),\n            " +
         node_props_selection +
         "\n        }) as nodes,\n        collect(DISTINCT {\n            id: id(r),\n            type: type(r),\n"
         "            start_node: id(startNode(r)),\n            end_node: id(endNode(r)),\n            " +
         rel_props_selection + "\n        }) as relationships\n}\nRETURN startNode, nodes, relationships\n";
}

TraversalResult Neo4jGraphCapability::process_and_deduplicate_results(std::vector<GraphRow> results) {
  TraversalResult out;
  cypher_rows::SeenIds seen_nodes;
  cypher_rows::SeenIds seen_relationships;
  for (GraphRow& row : results) {
    // An empty start object is skipped. The start node shares the seen set with the reached nodes,
    // so a node appearing in both is listed once.
    if (json::value* start = row.if_contains("startNode"); start && start->is_object() && !start->get_object().empty()) {
      add_if_unseen(start->get_object(), seen_nodes, out.first);
    }
    if (json::value* nodes = row.if_contains("nodes"); nodes && nodes->is_array()) {
      for (json::value& n : nodes->get_array()) {
        if (n.is_object()) add_if_unseen(n.get_object(), seen_nodes, out.first);
      }
    }
    // Relationships use their own seen set, so a relationship id equal to some node id does not
    // hide it.
    if (json::value* rels = row.if_contains("relationships"); rels && rels->is_array()) {
      for (json::value& r : rels->get_array()) {
        if (r.is_object()) add_if_unseen(r.get_object(), seen_relationships, out.second);
      }
    }
  }
  return out;
}

// Examples: "Neo4j/5.23.0" and "Neo4j/2025.01.0" give true. "Neo4j/5.22.1", "Neo4j/4.4.1",
// "Neo4j/5" and any text not starting with "Neo4j/" give false.
bool takes_scoped_subqueries(std::string_view server_agent) {
  constexpr std::string_view prefix = "Neo4j/";
  if (!server_agent.starts_with(prefix)) return false;
  const char* const begin = server_agent.data() + prefix.size();
  const char* const end = server_agent.data() + server_agent.size();
  int major = 0;
  int minor = 0;
  auto [after_major, major_error] = std::from_chars(begin, end, major);
  // A version with no leading digits is treated as not supporting the scoped form.
  if (major_error != std::errc() || after_major == begin) return false;
  if (major != 5) return major > 5;  // 2025.x and later: calendar versions
  if (after_major == end || *after_major != '.') return false;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, minor);
  // The minor number needs at least one digit after the dot.
  return minor_error == std::errc() && after_minor != after_major + 1 && minor >= 23;
}

std::pair<std::string, json::object> traversal_statement(
    const json::object& node_properties, const std::optional<std::vector<std::string>>& extracted_node_properties,
    const std::optional<std::vector<std::string>>& extracted_relationship_properties, std::int64_t depth,
    bool scoped_subquery) {
  // Empty node properties would leave the WHERE clause with no condition, and depth below 1 has no
  // path pattern, so both are refused first.
  if (node_properties.empty()) throw DatastoreValueError(std::string(NODE_PROPERTIES_EMPTY_MESSAGE));
  if (depth < 1) throw DatastoreValueError(std::string(DEPTH_MESSAGE));
  auto [where, params] = Neo4jGraphCapability::build_where_clause_and_params(node_properties);
  auto [node_selection, start_selection, rel_selection] =
      Neo4jGraphCapability::build_properties_selection(extracted_node_properties, extracted_relationship_properties);
  return {Neo4jGraphCapability::build_traverse_cypher_query(where, start_selection, node_selection, rel_selection,
                                                            depth, scoped_subquery),
          std::move(params)};
}

Task<std::string> Neo4jGraphCapability::server_agent() {
  std::shared_ptr<Neo4jGraphCapability> self = shared_from_this();
  std::shared_ptr<Neo4jDriver> driver = driver_;
  // The agent query follows the same retry rule as run: once without a policy, under the policy
  // otherwise.
  if (!retry_config_) co_return co_await driver->server_agent();
  auto attempt = [driver]() { return driver->server_agent(); };
  co_return co_await tavlo_core::retry(std::move(attempt), *retry_config_);
}

Task<TraversalResult> Neo4jGraphCapability::traverse_graph(TraverseGraphArgs args) {
  std::shared_ptr<Neo4jGraphCapability> self = shared_from_this();
  // The checks of the arguments come before the server is asked for its version.
  (void)traversal_statement(args.node_properties, args.extracted_node_properties,
                            args.extracted_relationship_properties, args.depth);
  // Each traversal asks the server again, which costs one extra round trip before the statement.
  const std::string agent = co_await server_agent();
  const bool scoped = takes_scoped_subqueries(agent);
  auto [statement, params] = traversal_statement(args.node_properties, args.extracted_node_properties,
                                                 args.extracted_relationship_properties, args.depth, scoped);
  std::optional<json::object> parameters(std::move(params));
  std::vector<GraphRow> rows = co_await retrieve(std::move(statement), std::move(parameters));
  // No rows gives an empty result without the deduplication pass.
  if (rows.empty()) co_return TraversalResult{};
  co_return process_and_deduplicate_results(std::move(rows));
}

}  // namespace tavlo_datastore::data_store::neo4j
