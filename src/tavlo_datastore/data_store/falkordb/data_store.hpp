#pragma once
// FalkorDBDataStore: the data store of one graph of a FalkorDB server (Cypher over the
// Redis protocol). It owns a connection pool (the RESP client, made without
// contacting the server) and the FalkorDB client over it, selects its graph once,
// supports the graph capability alone, counts the nodes and relationships of its
// graph, with or without a filter, and closes the pool.
//
//   auto store = FalkorDBDataStore::create({.host = "127.0.0.1", .port = 6379, .graph_name = "social"});
//   store->with_graph();
//   co_await store->graph()->upsert_node(args);
//   std::int64_t size = co_await store->get_size();
//
// The graph capability borrows the store's graph handle. The factory does not build
// this store, and the data store package does not publish it: it is made by create()
// and found in tavlo_datastore/data_store/falkordb.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/falkordb/graph.hpp"
#include "tavlo_datastore/data_store/falkordb/options.hpp"
#include "tavlo_datastore/data_store/falkordb/query_translator.hpp"

namespace tavlo_datastore::net {
class RedisClient;
class FalkorDBClient;
class FalkorDBGraph;
}  // namespace tavlo_datastore::net

namespace tavlo_datastore::data_store::falkordb {

// The count statements.
inline constexpr std::string_view COUNT_ALL_QUERY =
    "MATCH (n) WITH count(n) AS node_count OPTIONAL MATCH ()-[r]->() WITH node_count, count(r) AS rel_count "
    "RETURN node_count + rel_count AS size";
inline constexpr std::string_view COUNT_FILTERED_PREFIX = "MATCH (n) WHERE ";
inline constexpr std::string_view COUNT_FILTERED_SUFFIX =
    " WITH collect(id(n)) AS ids OPTIONAL MATCH ()-[r]->() WHERE id(startNode(r)) IN ids AND id(endNode(r)) IN ids "
    "WITH ids, count(r) AS rel_count RETURN size(ids) + rel_count AS size";

class FalkorDBDataStore : public BaseDataStore {
 public:
  using Args = FalkorDBDataStoreArgs;
  using QueryTranslator = FalkorDBQueryTranslator;

  // Checks that the FalkorDB and RESP clients are built in (the install extra "kg"),
  // makes the pool (no connection yet), the client and the graph handle. Errors of the
  // pool's options (fewer than one connection, a negative wait, a client option that
  // is unknown or repeats the pool) reach the caller.
  static std::shared_ptr<FalkorDBDataStore> create(Args args);
  FalkorDBDataStore(ConstructionKey key, Args args);

  const std::shared_ptr<net::RedisClient>& pool() const noexcept { return pool_; }
  const std::shared_ptr<net::FalkorDBClient>& client() const noexcept { return db_; }
  const std::shared_ptr<net::FalkorDBGraph>& graph_handle() const noexcept { return graph_; }
  const std::string& graph_name() const noexcept { return graph_name_; }

  // GRAPH alone.
  std::vector<CapabilityType> supported_capabilities() const override;

  // The registered graph capability (NotRegisteredException before with_graph).
  std::shared_ptr<FalkorDBGraphCapability> graph() const;

  // Registers a new graph capability over the store's graph handle. An option named
  // "graph" or "graph_name" collides with those and is refused (tavlo_core::TypeError;
  // nothing is registered); other options have no effect.
  FalkorDBDataStore& with_graph(Kwargs kwargs = {}) override;

  // The nodes plus the relationships of the graph; with a filter, the matching nodes
  // plus the relationships whose two ends both match. A clause without a Cypher
  // form raises DatastoreValueError and a FUZZY clause DatastoreNotImplementedError
  // (the translator's), before anything is sent; a filter that matches
  // nothing counts 0 without a statement. A value error of the count (a parameter the
  // writer refuses, a count that is a text but no integer) passes unchanged; any other
  // failure becomes DatastoreRuntimeError (logged, naming the graph).
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

  // The count in a count statement's rows: 0 without rows; else the first row's "size"
  // (a map) or first value (a list), 0 when missing or null, else its int().
  static std::int64_t size_from_rows(const boost::json::array& rows);

  // Closes the pool's idle connections (busy ones when their statement ends); the store
  // and its capability stay as they are, and a later statement opens a new connection.
  Task<void> close();

  // The filter as Cypher over the alias given as the option "alias" (default "n").
  static FalkorDBQueryComponents translate_query_filter(
      const std::optional<core::filters::FilterInput>& query_filter, Kwargs kwargs = {});

 protected:
  std::shared_ptr<core::capabilities::BaseGraphCapability> initialize_graph_capabilities(Kwargs kwargs) override;

 private:
  std::shared_ptr<net::RedisClient> pool_;
  std::shared_ptr<net::FalkorDBClient> db_;
  std::shared_ptr<net::FalkorDBGraph> graph_;
  std::string graph_name_;
};

}  // namespace tavlo_datastore::data_store::falkordb
