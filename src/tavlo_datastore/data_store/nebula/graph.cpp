/*
 * Implements the Nebula graph capability. Every operation builds nGQL text and runs it through
 * run_in_space, which takes a session, switches to the space, waits operation_wait_time seconds
 * and executes. run turns a refused statement into an error for writes and into no rows for reads,
 * while execute_write reports a refused delete as false. Upserts first ensure the tag or edge
 * schema, then write, then fetch the stored properties back to build the returned Node or Edge.
 * Traversal finds its start vertices with one MATCH, runs one bidirectional GO per start, and
 * folds every row into a TraversalMerger.
 */
#include "tavlo_datastore/data_store/nebula/graph.hpp"

#include <algorithm>

#include <boost/json/array.hpp>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/data_store/nebula/client_internal.hpp"
#include "tavlo_datastore/data_store/nebula/ngql.hpp"
#include "tavlo_datastore/data_store/nebula/statements_internal.hpp"
#include "tavlo_datastore/data_store/nebula/traversal_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::nebula {

namespace json = boost::json;
using core::capabilities::NodeParams;
using core::capabilities::RelationshipParams;
using net::nebula::ConnectionPool;
using net::nebula::ResultSet;

namespace {

// "a = 1, b = \"x\"" over a property map.
std::string set_items(const json::object& properties) {
  // Keys go into the text unquoted, so callers run check_property_names on the map first. Entries
  // follow the object's insertion order.
  std::string out;
  for (const auto& entry : properties) {
    if (!out.empty()) out += ", ";
    out += entry.key();
    out += " = ";
    out += ngql::property_value(entry.value());
  }
  return out;
}

const json::value* cell(const GraphRow& row, std::string_view column) { return row.if_contains(column); }

// The WHERE part comes from start_conditions with values rendered by ngql::literal. The newlines
// and padding are part of the statement text that is sent.
std::string start_query(const json::object& node_properties) {
  const std::string where = start_conditions(node_properties, &ngql::literal);
  const std::string pad(12, ' ');
  return "\n" + pad + "MATCH (v0)\n" + pad + "WHERE " + where + "\n" + pad +
         "RETURN id(v0) AS node_id, tags(v0) AS labels, properties(v0) AS properties\n" + std::string(8, ' ');
}

// Walks 1 to depth hops over every edge type in both directions from the start id, which is turned
// into text by py_str and then quoted. Each row carries one edge and the vertex it reaches ($$).
// Example: depth 2 gives "GO 1 TO 2 STEPS".
std::string traverse_query(const json::value& start_node_id, std::int64_t depth) {
  const std::string pad(8, ' ');
  const std::string more(14, ' ');
  return "\n" + pad + "GO 1 TO " + std::to_string(depth) + " STEPS FROM " +
         ngql::quote(internal::py_str(start_node_id)) + "\n" + pad + "OVER * BIDIRECT\n" + pad +
         "YIELD src(edge) AS src, dst(edge) AS dst, type(edge) AS rel_type,\n" + more +
         "rank(edge) AS rel_rank, properties(edge) AS rel_props,\n" + more +
         "id($$) AS node_id, tags($$) AS labels, properties($$) AS node_props\n" + pad;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------

std::shared_ptr<NebulaGraphCapability> NebulaGraphCapability::create(Args args) {
  // Returns the shared_ptr that each operation's shared_from_this relies on.
  return std::make_shared<NebulaGraphCapability>(Key(), std::move(args));
}

// The same checks as the store: a null pool, a bad space name or a negative wait throws before any
// statement runs.
NebulaGraphCapability::NebulaGraphCapability(Key, Args args)
    : pool_(required_pool(std::move(args.connection_pool))),
      space_(std::move(args.space)),
      user_(std::move(args.user)),
      password_(std::move(args.password)),
      operation_wait_time_(args.operation_wait_time),
      logger_(tavlo_core::LoggerManager().get_logger("tavlo_datastore.data_store.nebula.graph")) {
  ngql::checked_name(space_, "space name");
  if (operation_wait_time_ < 0) {
    throw DatastoreValueError("operation_wait_time must not be negative. Correct the value and retry.");
  }
}

// ---- running statements ------------------------------------------------------------

Task<std::vector<GraphRow>> NebulaGraphCapability::run(std::string statement, Refusal refusal) {
  // self keeps the capability, and the members passed by reference, alive across the await.
  auto self = shared_from_this();
  ResultSet result = co_await run_in_space(pool_, user_, password_, space_, operation_wait_time_,
                                           std::move(statement));
  if (!result.is_succeeded()) {
    // A refused write raises. A refused read is logged and answered with no rows, so to the caller
    // it looks like an empty result.
    if (refusal == Refusal::WRITE) throw DatastoreRuntimeError(query_failed_message(result));
    logger_->warn("Nebula refused a read statement; answering no rows: {}", result.error_msg);
    co_return std::vector<GraphRow>{};
  }
  co_return rows_of(result);
}

// A refusal becomes false after a warning. Errors thrown by the client still pass through.
Task<bool> NebulaGraphCapability::execute_write(std::string statement) {
  auto self = shared_from_this();
  ResultSet result = co_await run_in_space(pool_, user_, password_, space_, operation_wait_time_,
                                           std::move(statement));
  if (!result.is_succeeded()) {
    logger_->warn("Nebula refused a delete: {}", result.error_msg);
    co_return false;
  }
  co_return true;
}

// Every statement in the query is checked by its first keyword, so a write placed after a read
// statement is refused too, with the message naming that keyword.
void NebulaGraphCapability::validate_read_query(std::string_view query) {
  for (const std::string& statement : ngql::statements(query)) {
    const std::string keyword = ngql::first_keyword(statement);
    if (std::find(WRITE_KEYWORDS.begin(), WRITE_KEYWORDS.end(), keyword) != WRITE_KEYWORDS.end()) {
      throw DatastoreValueError("retrieve() does not allow write statements. Got '" + keyword +
                                "'. Use query() for mutations.");
    }
  }
}

// The parameters argument is ignored. Validation happens before any permit or session is taken.
Task<std::vector<GraphRow>> NebulaGraphCapability::retrieve(std::string query, std::optional<json::object>) {
  validate_read_query(query);
  co_return co_await run(std::move(query), Refusal::READ);
}

// No keyword check is made, and a refusal raises.
Task<std::vector<GraphRow>> NebulaGraphCapability::query(std::string query, std::optional<json::object>) {
  co_return co_await run(std::move(query), Refusal::WRITE);
}

// Goes through retrieve, so the generated statement also passes read validation and a refusal
// gives no rows.
Task<std::vector<GraphRow>> NebulaGraphCapability::get_nodes(std::optional<std::string> label) {
  co_return co_await retrieve(nodes_statement(label));
}

Task<std::vector<GraphRow>> NebulaGraphCapability::get_relationships(std::optional<std::string> source_value,
                                                                     std::optional<std::string> relation) {
  co_return co_await retrieve(relationships_statement(source_value, relation));
}

// ---- schema --------------------------------------------------------------------------

std::string NebulaGraphCapability::infer_type(const json::value& value) { return property_type(value); }

Task<void> NebulaGraphCapability::create_schema(std::string schema_name, json::object properties,
                                                std::string schema_type) {
  auto self = shared_from_this();
  co_await ensure_schema(pool_, user_, password_, space_, operation_wait_time_, std::move(schema_name),
                         std::move(properties), std::move(schema_type));
}

// ---- writes --------------------------------------------------------------------------

Task<std::optional<Node>> NebulaGraphCapability::upsert_node(UpsertNodeArgs args) {
  auto self = shared_from_this();
  const NodeParams params = resolve_upsert_node_args(args);
  const std::string label = ngql::checked_name(params.label, "tag name");
  // The identifier first; a property of the same name replaces its value in place.
  json::object full_properties;
  // Example: identifier key id with value "a" and properties {id: "b", x: 1} give {id: "b", x: 1}.
  full_properties.emplace(params.identifier_key, json::string(params.identifier_value));
  if (params.properties) {
    for (const auto& entry : *params.properties) full_properties.insert_or_assign(entry.key(), entry.value());
  }
  // Runs after the merge, so the identifier key is checked as well.
  check_property_names(full_properties);
  const std::string vid = ngql::quote(params.identifier_value);
  const std::string upsert = "UPSERT VERTEX ON " + label + " " + vid + " SET " + set_items(full_properties);
  const std::string fetch = "FETCH PROP ON " + label + " " + vid + " YIELD " + yield_list(label, full_properties);

  // The schema step runs first, so the tag and its properties are ensured before the UPSERT names
  // them.
  co_await create_schema(label, full_properties, "TAG");
  co_await run(upsert, Refusal::WRITE);
  std::vector<GraphRow> rows = co_await run(fetch, Refusal::READ);
  // When the fetch returns nothing, the node from args is returned as given.
  if (rows.empty()) co_return args.node;
  const GraphRow& row = rows.front();
  Node node;
  const json::value* id = cell(row, params.identifier_key);
  // Falls back to identifier_value when the fetch yields no identifier column. Metadata keeps only
  // the fetched properties other than the identifier.
  node.id = id != nullptr ? internal::py_str(*id) : params.identifier_value;
  node.type = label;
  for (const auto& entry : full_properties) {
    if (entry.key() == params.identifier_key) continue;
    if (const json::value* value = cell(row, entry.key())) node.metadata.insert_or_assign(entry.key(), *value);
  }
  co_return node;
}

Task<std::optional<Edge>> NebulaGraphCapability::upsert_relationship(UpsertRelationshipArgs args) {
  auto self = shared_from_this();
  const RelationshipParams params = resolve_upsert_relationship_args(args);
  const std::string relation = ngql::checked_name(params.relation, "edge type");
  json::object properties = params.properties ? *params.properties : json::object();
  check_property_names(properties);
  const std::string endpoints = ngql::quote(params.node_source_value) + "->" + ngql::quote(params.node_target_value);
  // Without properties there is nothing to update: an insert that keeps an existing
  // edge is the upsert.
  const std::string write = properties.empty()
                                ? "INSERT EDGE IF NOT EXISTS " + relation + "() VALUES " + endpoints + ":()"
                                : "UPSERT EDGE ON " + relation + " " + endpoints + " SET " + set_items(properties);

  // create_schema runs with the property map, which may be empty, before the write.
  co_await create_schema(relation, properties, "EDGE");
  co_await run(write, Refusal::WRITE);
  // Without properties nothing is fetched back, and the edge from args is returned.
  if (properties.empty()) co_return args.edge;
  const std::string fetch =
      "FETCH PROP ON " + relation + " " + endpoints + " YIELD " + yield_list(relation, properties);
  std::vector<GraphRow> rows = co_await run(fetch, Refusal::READ);
  if (rows.empty()) co_return args.edge;
  const GraphRow& row = rows.front();
  Edge edge;
  edge.type = relation;
  edge.source_id = params.node_source_value;
  edge.target_id = params.node_target_value;
  for (const auto& entry : properties) {
    if (const json::value* value = cell(row, entry.key())) edge.metadata.insert_or_assign(entry.key(), *value);
  }
  co_return edge;
}

// Only the identifier value is used. WITH EDGE removes the vertex's edges too, and the JSON bool
// is false when Nebula refused.
Task<json::value> NebulaGraphCapability::delete_node(std::string, std::string, std::string identifier_value) {
  auto self = shared_from_this();
  const bool done = co_await execute_write("DELETE VERTEX " + ngql::quote(identifier_value) + " WITH EDGE");
  co_return json::value(done);
}

Task<std::int64_t> NebulaGraphCapability::delete_nodes(json::object, std::optional<std::string>) {
  // The co_return makes this a coroutine, so the throw happens inside its body and not at the
  // call.
  throw DatastoreNotImplementedError(std::string(DELETE_NODES_NOT_IMPLEMENTED_MESSAGE));
  co_return 0;
}

Task<json::value> NebulaGraphCapability::delete_relationship(std::string, std::string node_source_value,
                                                             std::string relation, std::string,
                                                             std::string node_target_value) {
  auto self = shared_from_this();
  // The edge type is checked as a name, while both endpoints are quoted.
  const std::string statement = "DELETE EDGE " + ngql::checked_name(relation, "edge type") + " " +
                                ngql::quote(node_source_value) + "->" + ngql::quote(node_target_value);
  const bool done = co_await execute_write(statement);
  co_return json::value(done);
}

// ---- traversal -------------------------------------------------------------------------

Task<TraversalResult> NebulaGraphCapability::traverse_graph(TraverseGraphArgs args) {
  auto self = shared_from_this();
  // Both checks run before any session is taken.
  if (args.node_properties.empty()) throw DatastoreValueError(std::string(NODE_PROPERTIES_EMPTY_MESSAGE));
  if (args.depth < 1) throw DatastoreValueError(std::string(DEPTH_MESSAGE));

  // Goes through retrieve, so a refused start query gives no rows and so an empty result.
  std::vector<GraphRow> start_rows = co_await retrieve(start_query(args.node_properties));
  std::vector<StartingNode> starts = starting_nodes(start_rows);
  // With no start vertex, no GO statement runs at all.
  if (starts.empty()) co_return TraversalResult{};
  TraversalMerger merger(args.extracted_node_properties, args.extracted_relationship_properties);
  // One GO per start, one after another, each in its own session. Example: 3 starts at depth 2 run
  // one MATCH plus 3 GO statements.
  for (auto& [start_id, start_node] : starts) {
    std::vector<GraphRow> rows = co_await retrieve(traverse_query(start_id, args.depth));
    merger.add(std::move(start_node), rows);
  }
  TraversalResult result = merger.take();
  co_return result;
}

}  // namespace tavlo_datastore::data_store::nebula
