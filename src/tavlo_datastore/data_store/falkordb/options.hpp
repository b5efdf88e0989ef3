#pragma once
// The options of the FalkorDB store: its constructor's arguments and the further
// keyword options it hands to the FalkorDB client.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::data_store::falkordb {

inline constexpr std::int64_t DEFAULT_MAX_CONNECTIONS = 16;
inline constexpr double DEFAULT_CONNECTION_TIMEOUT = 20.0;  // seconds

struct FalkorDBDataStoreArgs {
  // The server (its Redis port) and the graph the store is bound to.
  std::string host{};
  std::int64_t port = 0;
  std::string graph_name{};
  // The server's password (AUTH); none: no login.
  std::optional<std::string> password{};
  // Kept for the callers that pass it: replies are always decoded to UTF-8 texts.
  bool decode_responses = true;
  // The pool: at most this many connections; an operation that finds none free waits
  // at most `connection_timeout` seconds, then fails.
  std::int64_t max_connections = DEFAULT_MAX_CONNECTIONS;
  double connection_timeout = DEFAULT_CONNECTION_TIMEOUT;
  // Further keyword options for the FalkorDB client: "socket_timeout" (seconds, or
  // none for no limit: how long one statement's round trip may take; default none),
  // "socket_connect_timeout" (seconds, or none: 10 seconds; connecting and logging in)
  // and "username" (text, for AUTH with a user). "connection_pool" repeats the pool and
  // is refused (tavlo_core::TypeError), as is any other name.
  boost::json::object client_options{};

  // The store's options from keyword arguments ("host", "port" and "graph_name"
  // required; every name the constructor does not take goes to client_options). A
  // wrong kind of value raises tavlo_core::TypeError.
  static FalkorDBDataStoreArgs from_kwargs(boost::json::object kwargs);
};

// The pool's options for the store's arguments: tavlo_core::TypeError for a client
// option that is unknown, repeats the pool or has the wrong kind of value;
// tavlo_core::ValueError for fewer than one connection or a negative wait.
net::RedisClientOptions pool_options_for(const FalkorDBDataStoreArgs& args);

}  // namespace tavlo_datastore::data_store::falkordb
