/*
 * Stores and reads a property graph in one NebulaGraph space by building nGQL text statements and
 * running them through a shared connection pool. Every operation goes through execute, which runs
 * one statement in the configured space with the stored credentials and wait time. On top of it,
 * write throws when a statement fails, while query turns a failure into no rows. Upserts first
 * ensure the tag or edge schema, then insert only if absent, then fetch the properties back to
 * build the returned Node or Edge. Traversal finds start vertices with MATCH and expands each with
 * a bidirectional GO, and a TraversalMerger combines the results.
 */
#include "tavlo_datastore/graph_data_store/nebula_graph_data_store.hpp"

#include <utility>

#include "tavlo_datastore/data_store/nebula/client_internal.hpp"
#include "tavlo_datastore/data_store/nebula/graph.hpp"
#include "tavlo_datastore/data_store/nebula/ngql.hpp"
#include "tavlo_datastore/data_store/nebula/statements_internal.hpp"
#include "tavlo_datastore/data_store/nebula/traversal_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::graph_data_store {

namespace json = boost::json;
namespace ngql = data_store::nebula::ngql;
using data_store::nebula::check_property_names;
using data_store::nebula::yield_list;
using net::nebula::ResultSet;

namespace {

// "(a, b)" over the names of a property map.
std::string column_list(const json::object& properties) {
  // Gives the column names in the map's order, e.g. {"a":1,"b":"x"} -> "(a, b)", and an empty map
  // -> "()". A size above 1 means a name already follows the "(".
  std::string out = "(";
  for (const auto& entry : properties) {
    if (out.size() > 1) out += ", ";
    out += entry.key();
  }
  return out + ")";
}

// "1, \"x\"" over the values of a property map.
std::string value_list(const json::object& properties) {
  // Gives no parentheses, and an empty map gives "". It walks the same object in the same order as
  // column_list, so values line up with columns.
  std::string out;
  for (const auto& entry : properties) {
    if (!out.empty()) out += ", ";
    out += NebulaGraphDataStore::format_value(entry.value());
  }
  return out;
}

// The metadata of a read-back row: the named columns it holds, in the map's order.
json::object read_back(const json::object& row, const json::object& properties, std::string_view skip) {
  // skip drops the identifier column, which the caller stores as the node id. Properties missing
  // from the row are left out instead of being set to null.
  json::object metadata;
  for (const auto& entry : properties) {
    if (entry.key() == skip) continue;
    if (const json::value* cell = row.if_contains(entry.key())) {
      metadata.insert_or_assign(entry.key(), NebulaGraphDataStore::unwrap_value(*cell));
    }
  }
  return metadata;
}

// The WHERE text comes from the node properties, with each value rendered by format_value.
std::string start_statement(const json::object& node_properties) {
  const std::string where = data_store::nebula::start_conditions(node_properties, &NebulaGraphDataStore::format_value);
  return "MATCH (v0)\nWHERE " + where +
         "\nRETURN id(v0) AS node_id, tags(v0) AS labels, properties(v0) AS properties";
}

std::string traversal_statement(const json::value& start_node_id, std::int64_t depth) {
  // depth 2 gives "GO 1 TO 2 STEPS", so every vertex 1 or 2 hops away is reported. OVER * BIDIRECT
  // follows every edge type in both directions, and $$ names the reached vertex. The start id is
  // turned into text by py_str before quoting, so a numeric id also becomes a quoted vid.
  return "GO 1 TO " + std::to_string(depth) + " STEPS FROM " + ngql::quote(internal::py_str(start_node_id)) +
         "\nOVER * BIDIRECT"
         "\nYIELD src(edge) AS src, dst(edge) AS dst, type(edge) AS rel_type,"
         "\nrank(edge) AS rel_rank, properties(edge) AS rel_props,"
         "\nid($$) AS node_id, tags($$) AS labels, properties($$) AS node_props";
}

}  // namespace

// ---- construction ---------------------------------------------------------------------

std::shared_ptr<NebulaGraphDataStore> NebulaGraphDataStore::create(Args args) {
  // The space name is checked before a thrift pool is built, so a bad name fails without any
  // connection work.
  ngql::checked_name(args.space, "space name");
  return create(std::move(args), net::nebula::make_thrift_connection_pool());
}

std::shared_ptr<NebulaGraphDataStore> NebulaGraphDataStore::create(Args args,
                                                                   std::shared_ptr<net::nebula::ConnectionPool> pool) {
  return std::make_shared<NebulaGraphDataStore>(Key(), std::move(args), std::move(pool));
}

// required_pool rejects an unusable pool argument. The space name is checked again here because
// callers can pass their own pool through the other create.
NebulaGraphDataStore::NebulaGraphDataStore(Key, Args args, std::shared_ptr<net::nebula::ConnectionPool> pool)
    : pool_(data_store::nebula::required_pool(std::move(pool))),
      space_(ngql::checked_name(args.space, "space name")),
      user_(std::move(args.user)),
      password_(std::move(args.password)),
      operation_wait_time_(args.operation_wait_time) {
  net::nebula::PoolConfig config;
  // The pool is capped at NEBULA_MAX_CONNECTION_POOL_SIZE connections to the single host from url
  // and port.
  config.max_connection_pool_size = NEBULA_MAX_CONNECTION_POOL_SIZE;
  const std::vector<net::nebula::HostAddress> addresses = {net::nebula::HostAddress{args.url, args.port}};
  // An unusable pool shows in the first statement's get_session.
  (void)pool_->init(addresses, config);
}

// ---- statements -------------------------------------------------------------------------

Task<ResultSet> NebulaGraphDataStore::execute(std::string statement) {
  // Holding shared_from_this keeps the store, and with it the pool and credentials, alive while
  // the coroutine is suspended. The same pattern recurs in each coroutine below.
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  co_return co_await data_store::nebula::run_in_space(pool_, user_, password_, space_, operation_wait_time_,
                                                      std::move(statement));
}

Task<void> NebulaGraphDataStore::write(std::string statement) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  ResultSet result = co_await execute(std::move(statement));
  // A failed write throws DatastoreRuntimeError with the server's failure text. In contrast, query
  // below returns an empty list, so a failed read looks the same as zero rows.
  if (!result.is_succeeded()) throw DatastoreRuntimeError(data_store::nebula::query_failed_message(result));
}

Task<std::vector<json::object>> NebulaGraphDataStore::query(std::string query, std::optional<json::object>) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  ResultSet result = co_await execute(std::move(query));
  if (!result.is_succeeded()) co_return std::vector<json::object>{};
  co_return data_store::nebula::rows_of(result);
}

Task<void> NebulaGraphDataStore::close() {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  std::shared_ptr<net::nebula::ConnectionPool> pool = pool_;
  // The lambda owns its own copy of the pool pointer because asyncify runs the blocking close away
  // from the caller's loop.
  auto job = [pool] { pool->close(); };
  co_await tavlo_core::asyncify(std::move(job));
}

// ---- schema and values --------------------------------------------------------------------

std::string NebulaGraphDataStore::infer_type(const json::value& value) {
  return data_store::nebula::property_type(value);
}

std::string NebulaGraphDataStore::format_value(const json::value& value) {
  // Renders a value as nGQL literal text: null -> NULL, true -> True, 3 -> 3, a double through
  // py_float_repr, and a string quoted. An array or object becomes its py_str text, quoted as a
  // string.
  switch (value.kind()) {
    case json::kind::null: return "NULL";
    case json::kind::bool_: return value.get_bool() ? "True" : "False";
    case json::kind::int64: return std::to_string(value.get_int64());
    case json::kind::uint64: return std::to_string(value.get_uint64());
    case json::kind::double_: return internal::py_float_repr(value.get_double());
    case json::kind::string: return ngql::quote(value.get_string());
    default: return ngql::quote(internal::py_str(value));
  }
}

Task<void> NebulaGraphDataStore::create_schema(std::string schema_name, json::object properties,
                                               std::string schema_type) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // schema_type is checked first. Only "EDGE" selects the edge-type wording for the name check;
  // any other type is checked as a tag name.
  ngql::checked_name(schema_type, "schema type");
  ngql::checked_name(schema_name, schema_type == "EDGE" ? "edge type" : "tag name");
  check_property_names(properties);
  co_await data_store::nebula::ensure_schema(pool_, user_, password_, space_, operation_wait_time_,
                                             std::move(schema_name), std::move(properties), std::move(schema_type));
}

// ---- writes -------------------------------------------------------------------------------

Task<std::optional<Node>> NebulaGraphDataStore::upsert_node(UpsertNodeArgs args) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // The caller's node is kept so that it can be returned unchanged when the read-back finds no
  // row.
  std::optional<Node> given = args.node;
  LegacyNodeParams p = resolve_upsert_node_args(std::move(args));
  const std::string& label = ngql::checked_name(p.label, "tag name");
  // The identifier first; a property of the same name replaces its value in place.
  json::object full_properties;
  full_properties.emplace(p.identifier_key, p.identifier_value);
  if (p.properties) {
    for (const auto& entry : *p.properties) full_properties.insert_or_assign(entry.key(), entry.value());
  }
  check_property_names(full_properties);
  const std::string vid = ngql::quote(p.identifier_value);
  // With label Person and {"id":"n1","name":"A"}, this builds INSERT VERTEX IF NOT EXISTS
  // Person(id, name) VALUES "n1":("n1", "A"). IF NOT EXISTS leaves an existing vertex's values
  // unchanged.
  std::string insert = "INSERT VERTEX IF NOT EXISTS " + label + column_list(full_properties) + " VALUES " + vid +
                       ":(" + value_list(full_properties) + ")";
  std::string fetch = "FETCH PROP ON " + label + " " + vid + " YIELD " + yield_list(label, full_properties);

  // The tag and its properties must exist before the insert can name them, so the schema comes
  // first.
  co_await create_schema(label, full_properties, "TAG");
  co_await write(std::move(insert));
  std::vector<json::object> rows = co_await query(std::move(fetch));
  if (rows.empty()) co_return given;
  const json::object& row = rows.front();
  Node node;
  const json::value* id = row.if_contains(p.identifier_key);
  // The id comes from the fetched identifier column when present, otherwise from the given
  // identifier value.
  node.id = id != nullptr ? internal::py_str(unwrap_value(*id)) : p.identifier_value;
  node.type = label;
  node.metadata = read_back(row, full_properties, p.identifier_key);
  co_return node;
}

Task<std::optional<Edge>> NebulaGraphDataStore::upsert_relationship(UpsertRelationshipArgs args) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  std::optional<Edge> given = args.edge;
  LegacyRelationshipParams p = resolve_upsert_relationship_args(std::move(args));
  const std::string& relation = ngql::checked_name(p.relation, "edge type");
  json::object properties = p.properties ? std::move(*p.properties) : json::object();
  check_property_names(properties);
  const std::string endpoints = ngql::quote(p.node_source_value) + "->" + ngql::quote(p.node_target_value);
  // With no properties, the column list is left out and the values become "()", giving e.g. INSERT
  // EDGE IF NOT EXISTS knows VALUES "a"->"b":().
  std::string insert = "INSERT EDGE IF NOT EXISTS " + relation + (properties.empty() ? "" : column_list(properties)) +
                       " VALUES " + endpoints + ":(" + value_list(properties) + ")";

  co_await create_schema(relation, properties, "EDGE");
  co_await write(std::move(insert));
  // With no properties there is nothing to fetch back, so the given edge is returned as is.
  if (properties.empty()) co_return given;
  std::string fetch = "FETCH PROP ON " + relation + " " + endpoints + " YIELD " + yield_list(relation, properties);
  std::vector<json::object> rows = co_await query(std::move(fetch));
  if (rows.empty()) co_return given;
  Edge edge;
  edge.type = relation;
  edge.source_id = p.node_source_value;
  edge.target_id = p.node_target_value;
  edge.metadata = read_back(rows.front(), properties, {});
  co_return edge;
}

Task<bool> NebulaGraphDataStore::delete_node(std::string, std::string, std::string identifier_value) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // Only identifier_value names the vertex; the label and key arguments take no part. WITH EDGE
  // also removes the vertex's edges. A failure returns false rather than throwing.
  ResultSet result = co_await execute("DELETE VERTEX " + ngql::quote(identifier_value) + " WITH EDGE");
  co_return result.is_succeeded();
}

Task<bool> NebulaGraphDataStore::delete_relationship(std::string, std::string node_source_value, std::string relation,
                                                     std::string, std::string node_target_value) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // The edge is addressed by its type and its two endpoint vids only.
  std::string statement = "DELETE EDGE " + ngql::checked_name(relation, "edge type") + " " +
                          ngql::quote(node_source_value) + "->" + ngql::quote(node_target_value);
  ResultSet result = co_await execute(std::move(statement));
  co_return result.is_succeeded();
}

// ---- lookups ------------------------------------------------------------------------------

Task<std::vector<json::object>> NebulaGraphDataStore::get_nodes(std::optional<std::string> label) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  co_return co_await query(data_store::nebula::nodes_statement(label));
}

Task<std::vector<json::object>> NebulaGraphDataStore::get_relationships(std::optional<std::string> source_value,
                                                                        std::optional<std::string> relation) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  co_return co_await query(data_store::nebula::relationships_statement(source_value, relation));
}

// ---- traversal ----------------------------------------------------------------------------

Task<TraversalResult> NebulaGraphDataStore::traverse_graph(TraverseGraphArgs args) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // Both checks run before any statement is sent. Depth 0 or below is rejected, because the GO
  // range starts at 1.
  if (args.node_properties.empty()) {
    throw DatastoreValueError(std::string(data_store::nebula::NODE_PROPERTIES_EMPTY_MESSAGE));
  }
  if (args.depth < 1) throw DatastoreValueError(std::string(data_store::nebula::DEPTH_MESSAGE));
  std::vector<json::object> start_rows = co_await query(start_statement(args.node_properties));
  std::vector<data_store::nebula::StartingNode> starts = data_store::nebula::starting_nodes(start_rows);
  // When no vertex matches the node properties, the result is an empty TraversalResult.
  if (starts.empty()) co_return TraversalResult{};
  data_store::nebula::TraversalMerger merger(std::move(args.extracted_node_properties),
                                             std::move(args.extracted_relationship_properties));
  // The starts are expanded one after another, one GO statement each. The merger collects every
  // start node with its rows, and take() returns the combined result.
  for (auto& [start_id, start_node] : starts) {
    std::vector<json::object> rows = co_await query(traversal_statement(start_id, args.depth));
    merger.add(std::move(start_node), rows);
  }
  TraversalResult result = merger.take();
  co_return result;
}

}  // namespace tavlo_datastore::graph_data_store
