#pragma once
// The options of the Redis store, each a struct with defaults and one binder from named
// options (the factory's constructor options, the named options of a registration).
// An unknown option or a value of the wrong kind is the call's tavlo_core::TypeError.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::data_store::redis {

// Construction arguments of RedisDataStore.
struct RedisDataStoreArgs {
  // The store's search index: what get_size counts, what translate_query_filter reads,
  // and the index of every capability registered without one of its own.
  std::string index_name{};
  // redis://, rediss:// or unix:// (see net::RedisClientOptions::from_url); read when
  // no client is given.
  std::optional<std::string> url{};
  // A client of the caller's; the store then never closes it.
  std::shared_ptr<net::RedisClient> client{};

  // "index_name" (text) and "url" (text or null); errors name RedisDataStore.__init__.
  // A client object cannot travel as a named option.
  static RedisDataStoreArgs from_kwargs(boost::json::object kwargs);
};

// The named options of with_fulltext and with_vector.
struct RedisRegistrationOptions {
  // The capability's index (none or empty: the store's).
  std::optional<std::string> index_name{};
  // The capability's default batch size (none: the operation's own default).
  core::capabilities::BatchSize default_batch_size{};

  // `registration` ("with_fulltext", "with_vector") names the call in errors.
  static RedisRegistrationOptions from_kwargs(std::string_view registration, boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::redis
