#pragma once
// The options of the Neo4j store: its constructor's arguments and the further
// keyword options it hands to the driver.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/bolt.hpp"

namespace tavlo_datastore::data_store::neo4j {

inline constexpr std::int64_t DEFAULT_MAX_CONNECTION_POOL_SIZE = 50;

struct Neo4jDataStoreArgs {
  // bolt://, bolt+s://, bolt+ssc:// or neo4j:// (and +s, +ssc) with host and port.
  std::string uri{};
  // Basic authentication.
  std::string user{};
  std::string password{};
  std::int64_t max_connection_pool_size = DEFAULT_MAX_CONNECTION_POOL_SIZE;
  // None: "neo4j"; an empty text names no database (the server's home database).
  std::optional<std::string> database{};
  // None: three retries, delays from 0.5 to 5.0 seconds, on ServiceUnavailable only,
  // never on a time-out (default_retry_config).
  std::optional<tavlo_core::RetryConfig> retry_config{};
  // Further keyword options for the driver: "connection_timeout",
  // "connection_acquisition_timeout" and "read_timeout" (seconds; see
  // net::BoltClientOptions), "trusted_certificates" (a PEM file), "user_agent" (text).
  // "auth" repeats the authentication and is refused (tavlo_core::TypeError), as is
  // any other name.
  boost::json::object driver_options{};

  // The store's options from keyword arguments ("uri", "user", "password" required;
  // the others optional; every other name goes to driver_options). A wrong kind of
  // value raises tavlo_core::TypeError.
  static Neo4jDataStoreArgs from_kwargs(boost::json::object kwargs);
};

// The store's default retry policy: ServiceUnavailable that is no time-out (so a call
// on a stalled server or a silent listener ends after one time-out, not four).
tavlo_core::RetryConfig default_retry_config();

// The client options for the store's arguments (TypeError for a driver option that is
// unknown, repeats the authentication or has the wrong kind of value).
net::BoltClientOptions driver_options_for(const Neo4jDataStoreArgs& args);

}  // namespace tavlo_datastore::data_store::neo4j
