/*
 * Implements the FalkorDB graph store. Construction checks the optional packages and builds, in
 * order, a Redis connection pool, a FalkorDB client over it and the handle of the named graph.
 * Each operation validates the names it will splice into Cypher, builds the statement (often
 * through the data_store::falkordb helpers) and sends it through execute_query. The upserts first
 * make the label or relationship type, with the shared MadeOnce state ensuring this is sent once
 * per store. Every coroutine holds a shared_ptr to the store so it outlives suspension.
 */
#include "tavlo_datastore/graph_data_store/falkordb_graph_data_store.hpp"

#include <utility>

#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/core/capabilities/cypher_rows_internal.hpp"
#include "tavlo_datastore/data_store/falkordb/options.hpp"
#include "tavlo_datastore/data_store/falkordb/statements_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/falkordb.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::graph_data_store {

namespace json = boost::json;
using core::capabilities::cypher_rows::merged_edge;
using core::capabilities::cypher_rows::positive_count;

namespace {

// The clients this store needs are built into the library with it.
[[maybe_unused]] const bool clients_registered =
    (tavlo_core::register_component("falkordb"), tavlo_core::register_component("redis"), true);

// Waiting for a free pooled connection has no time limit: thirty days, none in effect.
constexpr double POOL_WAIT_SECONDS = 30.0 * 24 * 3600;

// Maps this store's arguments onto the FalkorDB data store's so that pool_options_for builds the
// pool. The wait for a free connection is set to 30 × 24 × 3600 = 2,592,000 seconds.
net::RedisClientOptions pool_options(const FalkorDBGraphDataStoreArgs& args) {
  data_store::falkordb::FalkorDBDataStoreArgs pool;
  pool.host = args.host;
  pool.port = args.port;
  pool.password = args.password;
  pool.decode_responses = args.decode_responses;
  pool.max_connections = args.max_connections;
  pool.connection_timeout = POOL_WAIT_SECONDS;
  pool.client_options = args.kwargs;
  return data_store::falkordb::pool_options_for(pool);
}

}  // namespace

// Key is private, so only create builds a store, and always under a shared_ptr, which the methods'
// shared_from_this calls require.
std::shared_ptr<FalkorDBGraphDataStore> FalkorDBGraphDataStore::create(Args args) {
  return std::make_shared<FalkorDBGraphDataStore>(Key(), std::move(args));
}

// One MadeOnce per store, so each store makes a given label or type once even when another store
// has already made it.
FalkorDBGraphDataStore::FalkorDBGraphDataStore(Key, Args args)
    : made_(std::make_shared<core::capabilities::cypher_schema::MadeOnce>()) {
  tavlo_core::check_optional_packages({"falkordb"}, "kg");
  tavlo_core::check_optional_packages({"redis"}, "kg");
  // The client needs the pool and the handle needs the client, so this order is fixed. graph_name
  // is moved only after select_graph has read it.
  pool_ = net::RedisClient::create(pool_options(args));
  db_ = net::FalkorDBClient::create(pool_);
  graph_ = db_->select_graph(args.graph_name);
  graph_name_ = std::move(args.graph_name);
}

Task<std::vector<json::object>> FalkorDBGraphDataStore::execute_query(std::string query,
                                                                      std::optional<json::object> parameters) {
  // The strong reference keeps the store and its graph handle alive while the coroutine is
  // suspended.
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  co_return co_await data_store::falkordb::execute_graph_query(graph_, std::move(query), std::move(parameters), false,
                                                               true);
}

Task<std::vector<json::object>> FalkorDBGraphDataStore::query(std::string query,
                                                              std::optional<json::object> parameters) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  co_return co_await execute_query(std::move(query), std::move(parameters));
}

Task<std::optional<Node>> FalkorDBGraphDataStore::upsert_node(UpsertNodeArgs args) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // The call's arguments are resolved into one parameter set, used both to make the label and to
  // build the MERGE.
  LegacyNodeParams p = resolve_upsert_node_args(std::move(args));
  auto [statement, params] = data_store::falkordb::node_upsert_statement(p);
  std::string logger_name(FALKORDB_GRAPH_DATA_STORE_LOGGER_NAME);
  // Awaited before the MERGE so that the label exists first. params is read here and only moved
  // afterwards.
  co_await data_store::falkordb::ensure_node_label(*made_, graph_, p, params, std::move(logger_name));
  std::optional<json::object> parameters(std::move(params));
  std::vector<json::object> rows = co_await execute_query(std::move(statement), std::move(parameters));
  // Builds the node from the reply rows, giving none when no node came back.
  co_return data_store::falkordb::upserted_node(rows, p);
}

Task<std::optional<Edge>> FalkorDBGraphDataStore::upsert_relationship(UpsertRelationshipArgs args) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  LegacyRelationshipParams p = resolve_upsert_relationship_args(std::move(args));
  auto [statement, params] = data_store::falkordb::relationship_upsert_statement(p);
  std::string logger_name(FALKORDB_GRAPH_DATA_STORE_LOGGER_NAME);
  co_await data_store::falkordb::ensure_relationship_type(*made_, graph_, p.relation, params,
                                                          std::move(logger_name));
  std::optional<json::object> parameters(std::move(params));
  std::vector<json::object> rows = co_await execute_query(std::move(statement), std::move(parameters));
  // Takes the first row, giving none when an end node was not matched.
  co_return merged_edge(rows, p.relation, p.node_source_value, p.node_target_value);
}

Task<bool> FalkorDBGraphDataStore::delete_node(std::string label, std::string identifier_key,
                                               std::string identifier_value) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // Names are spliced into the statement text and so must pass validation first. The identifier
  // value goes only as the $id parameter.
  validate_cypher_identifier(label, CypherIdentifierKind::LABEL);
  validate_cypher_identifier(identifier_key, CypherIdentifierKind::PROPERTY_KEY);
  std::string statement =
      "MATCH (n:" + label + " {" + identifier_key + ": $id}) DETACH DELETE n RETURN count(n) AS deleted";
  std::optional<json::object> parameters(json::object{{"id", std::move(identifier_value)}});
  std::vector<json::object> rows = co_await execute_query(std::move(statement), std::move(parameters));
  // The result comes from the deleted count that the RETURN clause reports.
  co_return positive_count(rows);
}

Task<bool> FalkorDBGraphDataStore::delete_relationship(std::string node_source_key, std::string node_source_value,
                                                       std::string relation, std::string node_target_key,
                                                       std::string node_target_value) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // The checks run in order: source key, then target key, then relation. The first failure raises
  // before anything is sent.
  validate_cypher_identifier(node_source_key, CypherIdentifierKind::PROPERTY_KEY);
  validate_cypher_identifier(node_target_key, CypherIdentifierKind::PROPERTY_KEY);
  validate_cypher_identifier(relation, CypherIdentifierKind::RELATIONSHIP);
  std::string statement = "MATCH (a {" + node_source_key + ": $src})-[r:" + relation + "]->(b {" + node_target_key +
                          ": $dst})\nDELETE r\nRETURN count(r) AS deleted";
  std::optional<json::object> parameters(
      json::object{{"src", std::move(node_source_value)}, {"dst", std::move(node_target_value)}});
  std::vector<json::object> rows = co_await execute_query(std::move(statement), std::move(parameters));
  co_return positive_count(rows);
}

Task<TraversalResult> FalkorDBGraphDataStore::traverse_graph(TraverseGraphArgs args) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  auto [statement, params] = data_store::falkordb::traversal_statement(
      args.node_properties, args.extracted_node_properties, args.extracted_relationship_properties, args.depth);
  std::optional<json::object> parameters(std::move(params));
  std::vector<json::object> rows = co_await execute_query(std::move(statement), std::move(parameters));
  // A reply with no rows skips the grouping step and yields an empty result.
  if (rows.empty()) co_return TraversalResult{};
  // Rows are grouped on the client and each id is kept once.
  co_return data_store::falkordb::FalkorDBGraphCapability::process_and_deduplicate_results(std::move(rows));
}

Task<void> FalkorDBGraphDataStore::close() {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // The local copy keeps the pool alive across the await, whatever happens to pool_ meanwhile.
  std::shared_ptr<net::RedisClient> pool = pool_;
  co_await pool->close();
}

}  // namespace tavlo_datastore::graph_data_store
