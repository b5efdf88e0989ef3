/*
 * Implements Neo4jGraphDataStore over one Bolt client built from the caller's arguments. Every
 * operation builds its Cypher text and parameter map with the data_store::neo4j helpers and sends
 * it through query(), which runs each attempt under retry_config_ and keeps only the rows.
 * upsert_node first runs the id-constraint step, which uses the shared made_ record and sends its
 * schema statement through query() as well. traverse_graph checks its arguments, reads the
 * server's agent string to pick the sub-query form, then merges the rows. Each coroutine holds a
 * shared_ptr to the store, so the store outlives every suspension.
 */
#include "tavlo_datastore/graph_data_store/neo4j_graph_data_store.hpp"

#include <chrono>
#include <functional>
#include <utility>

#include "tavlo_datastore/core/capabilities/cypher_rows_internal.hpp"
#include "tavlo_datastore/data_store/neo4j/graph.hpp"
#include "tavlo_datastore/data_store/neo4j/options.hpp"
#include "tavlo_datastore/data_store/neo4j/statements_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/bolt.hpp"

namespace tavlo_datastore::graph_data_store {

namespace json = boost::json;
using core::capabilities::cypher_rows::merged_edge;
using core::capabilities::cypher_rows::positive_count;
// The traversal's statement and row merging are the graph capability's, text for text.
using Traversal = data_store::neo4j::Neo4jGraphCapability;

namespace {

net::BoltClientOptions client_options(const Neo4jGraphDataStoreArgs& args) {
  // The pool size is checked before any option is set, so the later size_t cast never sees a
  // negative value; 0 or -3 raises ValueError and no driver is made.
  if (args.max_connection_pool_size < 1) throw tavlo_core::ValueError("max_connection_pool_size must be at least 1");
  net::BoltClientOptions options;
  options.uri = args.uri;
  options.auth = net::BoltAuth{.scheme = "basic", .principal = args.user, .credentials = args.password};
  options.max_connection_pool_size = static_cast<std::size_t>(args.max_connection_pool_size);
  const Neo4jDriverOptions& extra = args.driver_options;
  using Seconds = std::chrono::duration<double>;
  // Only options the caller set replace the driver's defaults. duration<double> keeps fractions,
  // so 2.5 stays 2.5 seconds and is not cut to 2.
  if (extra.connection_timeout) options.connection_timeout = Seconds(*extra.connection_timeout);
  if (extra.connection_acquisition_timeout) {
    options.connection_acquisition_timeout = Seconds(*extra.connection_acquisition_timeout);
  }
  if (extra.read_timeout) options.read_timeout = Seconds(*extra.read_timeout);
  if (extra.trusted_certificates) options.trusted_certificates = *extra.trusted_certificates;
  if (extra.user_agent) options.user_agent = *extra.user_agent;
  return options;
}

// Awaits the run and keeps only its rows; everything else in the BoltResult is dropped.
Task<std::vector<json::object>> rows_of(Task<net::BoltResult> task) {
  net::BoltResult result = co_await std::move(task);
  co_return std::move(result.rows);
}

// Runs the task to the end for its side effect only; an error it raises still reaches the caller.
Task<void> discard_rows(Task<std::vector<json::object>> task) { (void)co_await std::move(task); }

}  // namespace

std::shared_ptr<Neo4jGraphDataStore> Neo4jGraphDataStore::create(Args args) {
  return std::make_shared<Neo4jGraphDataStore>(Key(), std::move(args));
}

// client_options runs first and may throw, so a bad pool size leaves no half-built store. Each
// store gets its own MadeOnce, so the constraint step runs per label once for each store, not once
// for the whole process.
Neo4jGraphDataStore::Neo4jGraphDataStore(Key, Args args)
    : driver_(std::make_shared<net::BoltClient>(client_options(args))),
      retry_config_(args.retry_config ? std::move(*args.retry_config) : data_store::neo4j::default_retry_config()),
      made_(std::make_shared<core::capabilities::cypher_schema::MadeOnce>()) {}

Task<std::vector<json::object>> Neo4jGraphDataStore::query(std::string query, std::optional<json::object> parameters) {
  // The store is held alive while the coroutine is suspended, even if the caller drops its last
  // pointer.
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // No database named and no access mode: the server's default database; auto-commit.
  net::BoltStatement statement;
  statement.query = std::move(query);
  if (parameters) statement.parameters = std::move(*parameters);
  statement.transaction = false;
  std::shared_ptr<net::BoltClient> driver = driver_;
  // Every attempt takes its own connection and sends the statement anew.
  auto attempt = [driver, statement]() { return rows_of(driver->run(statement)); };
  // A failure the policy does not retry, or the last failed attempt, passes out unchanged.
  co_return co_await tavlo_core::retry(std::move(attempt), retry_config_);
}

Task<std::optional<Node>> Neo4jGraphDataStore::upsert_node(UpsertNodeArgs args) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // Turns either call form into one LegacyNodeParams, so the steps below never see which form was
  // used.
  LegacyNodeParams p = resolve_upsert_node_args(std::move(args));
  auto [statement, params] = data_store::neo4j::node_upsert_statement(p);
  // The schema statement goes through query() and so through the same retry policy; its rows are
  // not needed.
  std::function<Task<void>(std::string)> run = [self](std::string schema) {
    return discard_rows(self->query(std::move(schema)));
  };
  std::string logger_name(NEO4J_GRAPH_DATA_STORE_LOGGER_NAME);
  // The constraint step comes before the MERGE, so the MERGE can take the constraint's lock. made_
  // records the label, so later upserts of that label skip the step.
  co_await data_store::neo4j::ensure_id_constraint(*made_, p, std::move(run), std::move(logger_name));
  std::optional<json::object> parameters(std::move(params));
  std::vector<json::object> rows = co_await query(std::move(statement), std::move(parameters));
  // The Node is built from the returned rows and p. It is empty when the MERGE returned no row.
  co_return data_store::neo4j::upserted_node(rows, p);
}

Task<std::optional<Edge>> Neo4jGraphDataStore::upsert_relationship(UpsertRelationshipArgs args) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  LegacyRelationshipParams p = resolve_upsert_relationship_args(std::move(args));
  auto [statement, params] = data_store::neo4j::relationship_upsert_statement(p, ", ");
  std::optional<json::object> parameters(std::move(params));
  std::vector<json::object> rows = co_await query(std::move(statement), std::move(parameters));
  // The Edge is built from the rows, with the relation and both end values taken from the request.
  co_return merged_edge(rows, p.relation, p.node_source_value, p.node_target_value);
}

Task<bool> Neo4jGraphDataStore::delete_node(std::string label, std::string identifier_key,
                                            std::string identifier_value) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // "n" is the variable the statement binds and counts; the value is passed only as the
  // $identifier_value parameter.
  std::string statement = data_store::neo4j::node_delete_statement(label, identifier_key, "n");
  std::optional<json::object> parameters(json::object{{"identifier_value", std::move(identifier_value)}});
  std::vector<json::object> rows = co_await query(std::move(statement), std::move(parameters));
  // The answer comes from the count row the statement returns, as positive_count reads it.
  co_return positive_count(rows);
}

Task<bool> Neo4jGraphDataStore::delete_relationship(std::string node_source_key, std::string node_source_value,
                                                    std::string relation, std::string node_target_key,
                                                    std::string node_target_value) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  std::string statement = data_store::neo4j::relationship_delete_statement(std::move(node_source_key), relation,
                                                                           std::move(node_target_key), "r");
  // The end-node values are bound as parameters, so neither value is ever placed in the statement
  // text.
  std::optional<json::object> parameters(json::object{{"node_source_value", std::move(node_source_value)},
                                                      {"node_target_value", std::move(node_target_value)}});
  std::vector<json::object> rows = co_await query(std::move(statement), std::move(parameters));
  co_return positive_count(rows);
}

// ---- traversal ------------------------------------------------------------------------

std::pair<std::string, json::object> Neo4jGraphDataStore::build_where_clause_and_params(
    const json::object& node_properties) {
  // This step and the three after it only pass through to Neo4jGraphCapability, so the store and
  // the capability build the same text and merge rows the same way.
  return Traversal::build_where_clause_and_params(node_properties);
}

std::tuple<std::string, std::string, std::string> Neo4jGraphDataStore::build_properties_selection(
    const std::optional<std::vector<std::string>>& extracted_node_properties,
    const std::optional<std::vector<std::string>>& extracted_relationship_properties) {
  return Traversal::build_properties_selection(extracted_node_properties, extracted_relationship_properties);
}

std::string Neo4jGraphDataStore::build_cypher_query(const std::string& where_clause,
                                                    const std::string& start_props_selection,
                                                    const std::string& node_props_selection,
                                                    const std::string& rel_props_selection, std::int64_t depth,
                                                    bool scoped_subquery) {
  return Traversal::build_traverse_cypher_query(where_clause, start_props_selection, node_props_selection,
                                                rel_props_selection, depth, scoped_subquery);
}

TraversalResult Neo4jGraphDataStore::process_and_deduplicate_results(std::vector<json::object> results) {
  return Traversal::process_and_deduplicate_results(std::move(results));
}

Task<TraversalResult> Neo4jGraphDataStore::traverse_graph(TraverseGraphArgs args) {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // The checks of the arguments come before the server is asked for its version.
  (void)data_store::neo4j::traversal_statement(args.node_properties, args.extracted_node_properties,
                                               args.extracted_relationship_properties, args.depth);
  std::shared_ptr<net::BoltClient> driver = driver_;
  auto ask_agent = [driver]() { return driver->server_agent(); };
  // The agent string comes back through the driver under the same retry policy as the statements,
  // so a lost connection is retried here too.
  const std::string agent = co_await tavlo_core::retry(std::move(ask_agent), retry_config_);
  const bool scoped = data_store::neo4j::takes_scoped_subqueries(agent);
  auto [statement, params] =
      data_store::neo4j::traversal_statement(args.node_properties, args.extracted_node_properties,
                                             args.extracted_relationship_properties, args.depth, scoped);
  std::optional<json::object> parameters(std::move(params));
  std::vector<json::object> rows = co_await query(std::move(statement), std::move(parameters));
  // With no start node matched there is nothing to merge, so an empty result is returned directly.
  if (rows.empty()) co_return TraversalResult{};
  co_return process_and_deduplicate_results(std::move(rows));
}

Task<void> Neo4jGraphDataStore::close() {
  std::shared_ptr<BaseGraphDataStore> self = shared_from_this();
  // A local copy of the pointer keeps the driver alive while close() is awaited.
  std::shared_ptr<net::BoltClient> driver = driver_;
  co_await driver->close();
}

}  // namespace tavlo_datastore::graph_data_store
