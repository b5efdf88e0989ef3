#pragma once
// Neo4jDataStore: the data store of a Neo4j database. It owns one Bolt client (its
// "driver", made without contacting the server), supports the graph capability
// alone, counts the nodes and relationships of its database, with or without a
// filter, and closes the driver.
//
//   auto store = Neo4jDataStore::create({.uri = "bolt://127.0.0.1:7687", .user = "neo4j",
//                                        .password = secret});
//   store->with_graph();
//   co_await store->graph()->upsert_node(args);
//   std::int64_t size = co_await store->get_size();
//
// The graph capability borrows the store's driver, database name and retry policy.
// The factory does not build this store: it is made by create().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/neo4j/graph.hpp"
#include "tavlo_datastore/data_store/neo4j/options.hpp"
#include "tavlo_datastore/data_store/neo4j/query_translator.hpp"

namespace tavlo_datastore::data_store::neo4j {

// The count statements.
inline constexpr std::string_view COUNT_ALL_QUERY =
    "MATCH (n) WITH count(n) AS node_count OPTIONAL MATCH ()-[r]->() WITH node_count, count(r) AS rel_count "
    "RETURN node_count + rel_count AS size";
inline constexpr std::string_view COUNT_FILTERED_PREFIX = "MATCH (n) WHERE ";
inline constexpr std::string_view COUNT_FILTERED_SUFFIX =
    " WITH collect(id(n)) AS ids OPTIONAL MATCH ()-[r]->() WHERE id(startNode(r)) IN ids AND id(endNode(r)) IN ids "
    "WITH ids, count(r) AS rel_count RETURN size(ids) + rel_count AS size";

class Neo4jDataStore : public BaseDataStore {
 public:
  using Args = Neo4jDataStoreArgs;

  // Makes the driver (no connection yet). Errors of the driver's options (a URI that
  // cannot be used, a driver option that repeats the authentication) reach the caller.
  static std::shared_ptr<Neo4jDataStore> create(Args args);
  Neo4jDataStore(ConstructionKey key, Args args);

  const std::shared_ptr<Neo4jDriver>& driver() const noexcept { return driver_; }
  const std::string& database() const noexcept { return database_; }
  const tavlo_core::RetryConfig& retry_config() const noexcept { return retry_config_; }

  // GRAPH alone.
  std::vector<CapabilityType> supported_capabilities() const override;

  // The registered graph capability (NotRegisteredException before with_graph).
  std::shared_ptr<Neo4jGraphCapability> graph() const;

  // Registers a new graph capability over the store's driver, database and retry
  // policy. An option named "driver", "database" or "retry_config" collides with those
  // and is refused (tavlo_core::TypeError; nothing is registered); other options have
  // no effect.
  Neo4jDataStore& with_graph(Kwargs kwargs = {}) override;

  // The nodes plus the relationships of the database; with a filter, the matching
  // nodes plus the relationships whose two ends both match. A clause without a
  // Cypher form raises DatastoreValueError and a FUZZY clause
  // DatastoreNotImplementedError (the translator's), before anything is sent; a filter that
  // matches nothing counts 0 without a statement. The count runs under the retry
  // policy; the error left after it becomes DatastoreRuntimeError (logged).
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

  // Closes the driver (GOODBYE to its idle connections).
  Task<void> close();

  // The filter as Cypher over the alias given as the option "alias" (default "n").
  static Neo4jQueryComponents translate_query_filter(const std::optional<core::filters::FilterInput>& query_filter,
                                                     Kwargs kwargs = {});

 protected:
  std::shared_ptr<core::capabilities::BaseGraphCapability> initialize_graph_capabilities(Kwargs kwargs) override;

 private:
  std::shared_ptr<Neo4jDriver> driver_;
  std::string database_;
  tavlo_core::RetryConfig retry_config_;
};

}  // namespace tavlo_datastore::data_store::neo4j

namespace tavlo_datastore::data_store {
using neo4j::Neo4jDataStore;
}  // namespace tavlo_datastore::data_store
