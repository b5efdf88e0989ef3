#include "tavlo_datastore/data_store/neo4j/options.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::neo4j {

namespace json = boost::json;

namespace {

[[noreturn]] void wrong_kind(std::string_view function, std::string_view name, std::string_view expected,
                             const json::value& v) {
  throw tavlo_core::TypeError(std::string(function) + "() argument '" + std::string(name) + "' must be " +
                              std::string(expected) + ", not " + std::string(internal::py_type_name(v)));
}

std::string text(std::string_view function, std::string_view name, const json::value& v) {
  if (!v.is_string()) wrong_kind(function, name, "str", v);
  return std::string(v.get_string());
}

double seconds(std::string_view function, std::string_view name, const json::value& v) {
  if (!v.is_number() || v.is_bool()) wrong_kind(function, name, "float", v);
  return v.to_number<double>();
}

}  // namespace

Neo4jDataStoreArgs Neo4jDataStoreArgs::from_kwargs(json::object kwargs) {
  constexpr std::string_view fn = "Neo4jDataStore.__init__";
  Neo4jDataStoreArgs args;
  json::object rest;
  for (const auto& entry : kwargs) {
    const std::string_view key = entry.key();
    const json::value& v = entry.value();
    if (key == "uri") {
      args.uri = text(fn, key, v);
    } else if (key == "user") {
      args.user = text(fn, key, v);
    } else if (key == "password") {
      args.password = text(fn, key, v);
    } else if (key == "max_connection_pool_size") {
      if (!v.is_int64()) wrong_kind(fn, key, "int", v);
      args.max_connection_pool_size = v.get_int64();
    } else if (key == "database") {
      if (!v.is_null()) args.database = text(fn, key, v);
    } else {
      rest.insert_or_assign(key, v);
    }
  }
  for (const char* required : {"uri", "user", "password"}) {
    if (!kwargs.contains(required)) {
      throw tavlo_core::TypeError(std::string(fn) + "() missing 1 required positional argument: '" + required + "'");
    }
  }
  args.driver_options = std::move(rest);
  return args;
}

tavlo_core::RetryConfig default_retry_config() {
  tavlo_core::RetryConfig config;
  config.max_retries = 3;
  config.base_delay = std::chrono::duration<double>(0.5);
  config.max_delay = std::chrono::duration<double>(5.0);
  config.retry_on_exceptions = {tavlo_core::error_kind<net::ServiceUnavailable>()};
  return config;
}

net::BoltClientOptions driver_options_for(const Neo4jDataStoreArgs& args) {
  constexpr std::string_view fn = "driver";
  net::BoltClientOptions options;
  options.uri = args.uri;
  options.auth = net::BoltAuth{.scheme = "basic", .principal = args.user, .credentials = args.password};
  if (args.max_connection_pool_size < 1) {
    throw tavlo_core::ValueError("max_connection_pool_size must be at least 1");
  }
  options.max_connection_pool_size = static_cast<std::size_t>(args.max_connection_pool_size);
  KeywordArguments extra(std::string(fn), args.driver_options);
  if (args.driver_options.contains("auth")) {
    throw tavlo_core::TypeError("driver() got multiple values for keyword argument 'auth'");
  }
  if (const json::value* v = extra.optional("connection_timeout")) {
    options.connection_timeout = std::chrono::duration<double>(seconds(fn, "connection_timeout", *v));
  }
  if (const json::value* v = extra.optional("connection_acquisition_timeout")) {
    options.connection_acquisition_timeout =
        std::chrono::duration<double>(seconds(fn, "connection_acquisition_timeout", *v));
  }
  if (const json::value* v = extra.optional("trusted_certificates")) {
    options.trusted_certificates = text(fn, "trusted_certificates", *v);
  }
  if (const json::value* v = extra.optional("user_agent")) options.user_agent = text(fn, "user_agent", *v);
  extra.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::neo4j
