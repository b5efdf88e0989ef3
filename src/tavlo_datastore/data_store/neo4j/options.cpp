/*
 * Turns the store's keyword arguments into its options, builds the default retry policy and maps
 * the options to Bolt client options. from_kwargs keeps the store's own names and puts every other
 * name into driver_options unchecked. driver_options_for then reads those names for the client, so
 * an unknown or repeated driver option fails only when the client options are built.
 */
#include "tavlo_datastore/data_store/neo4j/options.hpp"

#include <algorithm>
#include <exception>
#include <iterator>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"

namespace tavlo_datastore::data_store::neo4j {

namespace json = boost::json;

Neo4jDataStoreArgs Neo4jDataStoreArgs::from_kwargs(json::object kwargs) {
  static constexpr std::string_view OWN[] = {"uri", "user", "password", "max_connection_pool_size", "database"};
  Neo4jDataStoreArgs args;
  json::object own;
  for (const auto& entry : kwargs) {
    // Names not listed in OWN, "auth" among them, go to driver_options.
    const bool is_own = std::find(std::begin(OWN), std::end(OWN), std::string_view(entry.key())) != std::end(OWN);
    (is_own ? own : args.driver_options).insert_or_assign(entry.key(), entry.value());
  }
  ConstructorOptions in("Neo4jDataStore", std::move(own));
  // The three credentials must be present; the other reads are optional.
  for (const char* required : {"uri", "user", "password"}) (void)in.required(required);
  in.read("uri", args.uri);
  in.read("user", args.user);
  in.read("password", args.password);
  in.read("max_connection_pool_size", args.max_connection_pool_size);
  in.read("database", args.database);
  in.finish();
  return args;
}

tavlo_core::RetryConfig default_retry_config() {
  tavlo_core::RetryConfig config;
  config.max_retries = 3;
  config.base_delay = std::chrono::duration<double>(0.5);
  config.max_delay = std::chrono::duration<double>(5.0);
  // A time-out already spent the wait the caller allowed: retrying it would multiply
  // that wait (a stalled server or a listener that never answers).
  config.retry_on_exceptions = {[](const std::exception_ptr& e) {
    // Rethrowing sorts the stored exception by type: only ServiceUnavailable is retried, and every
    // other error, Neo4jError included, ends the call at once.
    try {
      std::rethrow_exception(e);
    } catch (const tavlo_core::TimeoutError&) {
      return false;
    } catch (const net::ServiceUnavailable&) {
      return true;
    } catch (...) {
      return false;
    }
  }};
  return config;
}

net::BoltClientOptions driver_options_for(const Neo4jDataStoreArgs& args) {
  net::BoltClientOptions options;
  options.uri = args.uri;
  options.auth = net::BoltAuth{.scheme = "basic", .principal = args.user, .credentials = args.password};
  // Checked before the cast, since -1 would become 2^64-1 as a size_t.
  if (args.max_connection_pool_size < 1) {
    throw tavlo_core::ValueError("max_connection_pool_size must be at least 1");
  }
  options.max_connection_pool_size = static_cast<std::size_t>(args.max_connection_pool_size);
  if (args.driver_options.contains("auth")) {
    throw tavlo_core::TypeError("driver() got multiple values for keyword argument 'auth'");
  }
  KeywordArguments extra("driver", args.driver_options);
  // Each time-out starts at the client's default in seconds, so an absent key keeps it.
  double seconds = options.connection_timeout.count();
  extra.read("connection_timeout", seconds);
  options.connection_timeout = std::chrono::duration<double>(seconds);
  seconds = options.connection_acquisition_timeout.count();
  extra.read("connection_acquisition_timeout", seconds);
  options.connection_acquisition_timeout = std::chrono::duration<double>(seconds);
  std::optional<double> read_timeout;
  extra.read("read_timeout", read_timeout);
  // read_timeout changes the client option only when given.
  if (read_timeout) options.read_timeout = std::chrono::duration<double>(*read_timeout);
  extra.read("trusted_certificates", options.trusted_certificates);
  extra.read("user_agent", options.user_agent);
  // Refuses any name left unread, as the header states.
  extra.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::neo4j
