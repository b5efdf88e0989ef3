#pragma once
// The options of the Nebula store's constructor.

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/nebula/graph.hpp"

namespace tavlo_datastore::data_store::nebula {

inline constexpr std::int64_t DEFAULT_MAX_CONNECTION_POOL_SIZE = 10;

struct NebulaDataStoreArgs {
  // Host of the graph service: a host name or IP address (no scheme, no port).
  std::string url{};
  // Port of the graph service.
  std::int64_t port = 0;
  std::string user{};
  std::string password{};
  // The graph space every session is switched to; must match ^[A-Za-z_][A-Za-z0-9_]*$.
  std::string space{};
  // Seconds the graph capability waits after switching a session to the space.
  std::int64_t operation_wait_time = DEFAULT_OPERATION_WAIT_TIME;
  // The most connections the store's pool keeps.
  std::int64_t max_connection_pool_size = DEFAULT_MAX_CONNECTION_POOL_SIZE;

  // From keyword arguments: "url", "port", "user", "password" and "space" required,
  // the two others optional; any other name, or a value of the wrong kind, raises
  // tavlo_core::TypeError as the constructor's argument error.
  static NebulaDataStoreArgs from_kwargs(boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::nebula
