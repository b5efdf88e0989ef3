/*
 * Turns the FalkorDB store's keyword arguments into its typed options, and those into the Redis
 * pool's options. from_kwargs splits the arguments into the seven names the constructor takes and
 * the rest, which it keeps unchecked in client_options. pool_options_for later reads that rest and
 * refuses what it does not know. Every time-out given in seconds passes through seconds_to_ms,
 * which refuses negative, infinite or NaN values and caps very large ones at thirty days.
 */
#include "tavlo_datastore/data_store/falkordb/options.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"

namespace tavlo_datastore::data_store::falkordb {

namespace json = boost::json;

namespace {

// A statement without a time-out of its own: the client still needs a deadline, and
// thirty days is none in effect.
constexpr std::chrono::milliseconds NO_LIMIT = std::chrono::hours(24 * 30);

// Rounds to the nearest millisecond: 0.0015 s is 1.5 ms, which llround makes 2; 0.00025 s becomes
// 0.
std::chrono::milliseconds seconds_to_ms(double seconds, const char* name) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw tavlo_core::ValueError(std::string(name) + " must be a non-negative number of seconds");
  }
  // Anything at or above thirty days (2,592,000,000 ms) becomes NO_LIMIT, which also keeps an
  // oversized double away from llround.
  if (seconds * 1000.0 >= static_cast<double>(NO_LIMIT.count())) return NO_LIMIT;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

}  // namespace

FalkorDBDataStoreArgs FalkorDBDataStoreArgs::from_kwargs(json::object kwargs) {
  static constexpr std::string_view OWN[] = {"host",          "port",           "graph_name",        "password",
                                             "decode_responses", "max_connections", "connection_timeout"};
  FalkorDBDataStoreArgs args;
  json::object own;
  for (const auto& entry : kwargs) {
    // A name counts as the constructor's own only on an exact match; every other name,
    // "connection_pool" included, goes to client_options for pool_options_for to judge.
    const bool is_own = std::find(std::begin(OWN), std::end(OWN), std::string_view(entry.key())) != std::end(OWN);
    (is_own ? own : args.client_options).insert_or_assign(entry.key(), entry.value());
  }
  ConstructorOptions in("FalkorDBDataStore", std::move(own));
  for (const char* required : {"host", "port", "graph_name"}) (void)in.required(required);
  in.read("host", args.host);
  in.read("port", args.port);
  in.read("graph_name", args.graph_name);
  in.read("password", args.password);
  in.read("decode_responses", args.decode_responses);
  in.read("max_connections", args.max_connections);
  in.read("connection_timeout", args.connection_timeout);
  in.finish();
  return args;
}

net::RedisClientOptions pool_options_for(const FalkorDBDataStoreArgs& args) {
  // Refused with its own message before any other client option is read.
  if (args.client_options.contains("connection_pool")) {
    throw tavlo_core::TypeError("FalkorDB.__init__() got multiple values for keyword argument 'connection_pool'");
  }
  if (args.max_connections < 1) throw tavlo_core::ValueError("\"max_connections\" must be a positive integer");
  net::RedisClientOptions options;
  options.host = args.host;
  options.port = static_cast<int>(args.port);
  options.password = args.password;
  options.max_connections = static_cast<std::size_t>(args.max_connections);
  options.pool_timeout = seconds_to_ms(args.connection_timeout, "connection_timeout");
  // Without socket_timeout, a statement's round trip has no limit in effect; a given
  // socket_timeout replaces this further down.
  options.command_timeout = NO_LIMIT;

  KeywordArguments extra("FalkorDB.__init__", args.client_options);
  std::optional<double> socket_timeout;
  std::optional<double> socket_connect_timeout;
  extra.read("socket_timeout", socket_timeout);
  extra.read("socket_connect_timeout", socket_connect_timeout);
  extra.read("username", options.username);
  extra.finish();
  if (socket_timeout) options.command_timeout = seconds_to_ms(*socket_timeout, "socket_timeout");
  if (socket_connect_timeout) {
    options.connect_timeout = seconds_to_ms(*socket_connect_timeout, "socket_connect_timeout");
  }
  return options;
}

}  // namespace tavlo_datastore::data_store::falkordb
