#pragma once
// NebulaDataStore: the data store of one NebulaGraph graph space. It owns a pool of
// sessions to the graph service (net/nebula/session.hpp, the Thrift client unless a
// pool is handed in), supports the graph capability alone, counts the vertices and
// edges of its space, with or without a filter, and closes the pool.
//
//   auto store = NebulaDataStore::create({.url = "127.0.0.1", .port = 9669, .user = "root",
//                                         .password = secret, .space = "docs"});
//   store->with_graph();
//   co_await store->graph()->upsert_node(args);
//   std::int64_t size = co_await store->get_size();
//
// The store is not built by the factory and not published in the data store package:
// include this header. The graph capability borrows the store's pool, space,
// credentials and wait time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/nebula/graph.hpp"
#include "tavlo_datastore/data_store/nebula/options.hpp"
#include "tavlo_datastore/data_store/nebula/query_translator.hpp"
#include "tavlo_datastore/net/nebula/session.hpp"

namespace tavlo_datastore::data_store::nebula {

inline constexpr std::string_view UNTRANSLATED_FILTER_MESSAGE =
    "Provided filter could not be translated to a nGQL WHERE expression. Use supported filter operators and retry.";

// The count statements.
inline constexpr std::string_view COUNT_VERTICES_QUERY = "MATCH (n) RETURN count(n) AS c";
inline constexpr std::string_view COUNT_EDGES_QUERY = "MATCH ()-[r]->() RETURN count(r) AS c";

class NebulaDataStore : public BaseDataStore {
 public:
  using Args = NebulaDataStoreArgs;

  // Checks the space name (DatastoreValueError), then creates the Thrift pool and
  // initialises it with the one address (url, port) and max_connection_pool_size:
  // DatastoreRuntimeError "Failed to initialise the Nebula connection pool for
  // <url>:<port>. ..." when the pool reports that it cannot be used; errors the pool
  // raises (an address that cannot be reached) pass unchanged. No session is taken.
  static std::shared_ptr<NebulaDataStore> create(Args args);
  // The same over `pool`, a new pool of another implementation.
  static std::shared_ptr<NebulaDataStore> create(Args args, std::shared_ptr<net::nebula::ConnectionPool> pool);
  NebulaDataStore(ConstructionKey key, Args args, std::shared_ptr<net::nebula::ConnectionPool> pool);

  const std::shared_ptr<net::nebula::ConnectionPool>& connection_pool() const noexcept { return pool_; }
  const std::string& space() const noexcept { return space_; }
  const std::string& user() const noexcept { return user_; }
  const std::string& password() const noexcept { return password_; }
  std::int64_t operation_wait_time() const noexcept { return operation_wait_time_; }

  // GRAPH alone.
  std::vector<CapabilityType> supported_capabilities() const override;

  // The registered graph capability (NotRegisteredException before with_graph).
  std::shared_ptr<NebulaGraphCapability> graph() const;

  // Registers a new graph capability over the store's pool, space, credentials and
  // wait time. An option named "connection_pool", "space", "user", "password" or
  // "operation_wait_time" collides with those and is refused (tavlo_core::TypeError;
  // nothing is registered); other options have no effect.
  NebulaDataStore& with_graph(Kwargs kwargs = {}) override;

  // The vertices plus the edges of the space; with a filter, the matching vertices
  // plus the edges whose two ends both match. A filter none of whose clauses
  // translates raises DatastoreValueError (UNTRANSLATED_FILTER_MESSAGE), as do the
  // translator's other value errors, before anything is sent; a filter that matches
  // nothing counts 0 without a statement. Any other failure (a refused count, a FUZZY
  // clause, the client's errors) is logged and raised as DatastoreRuntimeError "Failed
  // to get size. ..." with the failure as its cause.
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

  // One count statement in a session of its own (USE of the space first, no wait):
  // the first value of the first record as an integer, 0 for none. A refusal raises
  // DatastoreRuntimeError "Nebula query failed: <server message>. ...".
  Task<std::int64_t> count(std::string query);

  // Closes the pool.
  Task<void> close();

  // The filter as nGQL over the alias given as the option "alias" (default "n").
  static NebulaQueryComponents translate_query_filter(const std::optional<core::filters::FilterInput>& query_filter,
                                                      Kwargs kwargs = {});

 protected:
  std::shared_ptr<core::capabilities::BaseGraphCapability> initialize_graph_capabilities(Kwargs kwargs) override;

 private:
  std::shared_ptr<net::nebula::ConnectionPool> pool_;
  std::string space_;
  std::string user_;
  std::string password_;
  std::int64_t operation_wait_time_;
};

}  // namespace tavlo_datastore::data_store::nebula
