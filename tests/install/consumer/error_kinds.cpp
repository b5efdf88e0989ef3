// Every error kind a back end lets reach its callers, caught by its own class and by
// its generic kind through the installed headers alone (no internal header, no client
// library). A kind declared only in a source file or an internal header fails to
// compile here.
#include <functional>
#include <iostream>
#include <string>
#include <utility>

#include "tavlo_datastore.hpp"
#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/bolt.hpp"
#include "tavlo_datastore/net/elastic.hpp"
#include "tavlo_datastore/net/falkordb.hpp"
#include "tavlo_datastore/net/http.hpp"
#include "tavlo_datastore/net/redis.hpp"
#if TAVLO_WITH_SQL
#include "tavlo_datastore/net/sql/sql.hpp"
#endif
#if TAVLO_WITH_MILVUS
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/net/grpc.hpp"
#endif
#if TAVLO_WITH_NEBULA
#include "tavlo_datastore/net/nebula/session.hpp"
#endif
#if TAVLO_WITH_OBJECT_STORAGE
#include "tavlo_datastore/net/s3/client.hpp"
#endif
#if TAVLO_WITH_FILE_SYSTEM
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/file_system/file.hpp"
#include "tavlo_datastore/data_store/file_system/pickle.hpp"
#endif

namespace {

namespace net = tavlo_datastore::net;

// Counts failed checks across expect_kind calls; check_error_kinds returns it and never resets it,
// so a second call would return both runs' total.
int failures = 0;

// `raise` throws; a handler of `Error` must catch it, and so must one of `Kind`.
template <class Error, class Kind>
void expect_kind(const char* name, const std::function<void()>& raise) {
  // `raise` is called twice, once for each handler, so it must throw each time. The catch-all
  // after each handler leaves the flag false when an unrelated type is thrown or nothing is
  // thrown.
  bool own = false;
  bool kind = false;
  try {
    raise();
  } catch (const Error&) {
    own = true;
  } catch (...) {
  }
  try {
    raise();
  } catch (const Kind&) {
    kind = true;
  } catch (...) {
  }
  // When both checks fail, the message names "its own class", since `own` is tested first.
  if (!own || !kind) {
    std::cerr << "consumer: " << name << " is not caught by " << (own ? "its generic kind" : "its own class") << "\n";
    ++failures;
  }
}

// The arguments are copied into the lambda, so each of the two throws builds a fresh Error from
// the same values.
template <class Error, class Kind, class... Args>
void expect_thrown(const char* name, Args... args) {
  expect_kind<Error, Kind>(name, [=] { throw Error(args...); });
}

}  // namespace

// Returns the number of kinds that were not caught by both handlers, 0 meaning all passed.
int check_error_kinds() {
  using tavlo_core::ConnectionError;
  using tavlo_core::OSError;
  using tavlo_core::RuntimeError;
  using tavlo_core::TimeoutError;
  using tavlo_core::ValueError;

  // The HTTP family (Elasticsearch, OpenSearch, Chroma, OpenBao).
  expect_thrown<net::HttpRequestError, OSError>("HttpRequestError", std::string("m"));
  // When `Kind` is another library error, the check covers the library's own hierarchy. Since
  // HttpRequestError is caught as OSError (678), catching HttpStatusError as HttpRequestError
  // makes it catchable as OSError too.
  expect_thrown<net::HttpStatusError, net::HttpRequestError>("HttpStatusError", std::string("m"));
  expect_thrown<net::HttpConnectionError, ConnectionError>("HttpConnectionError", std::string("m"));
  expect_thrown<net::HttpTimeoutError, TimeoutError>("HttpTimeoutError", std::string("m"));
  expect_thrown<net::HttpInvalidUrlError, net::HttpRequestError>("HttpInvalidUrlError", std::string("m"));
  expect_thrown<net::HttpRedirectError, net::HttpRequestError>("HttpRedirectError", std::string("m"));
  expect_thrown<net::HttpInvalidHeaderError, net::HttpRequestError>("HttpInvalidHeaderError", std::string("m"));
  // Elasticsearch and OpenSearch.
  expect_thrown<net::ElasticApiError, RuntimeError>("ElasticApiError", 400L, std::string("t"), std::string("r"),
                                                    boost::json::value());
  expect_thrown<net::ElasticConflictError, net::ElasticApiError>("ElasticConflictError", 409L, std::string("t"),
                                                                 std::string("r"), boost::json::value());
  expect_thrown<net::ElasticBulkIndexError, RuntimeError>("ElasticBulkIndexError", std::string("m"),
                                                          boost::json::array());
#if TAVLO_WITH_ELASTICSEARCH
  // One raised by the library itself: a URL without a host.
  expect_kind<tavlo_datastore::DatastoreValueError, ValueError>("DatastoreValueError (url without host)", [] {
    tavlo_datastore::data_store::ElasticsearchDataStore::Args args{.index_name = "x", .url = "http://"};
    (void)tavlo_datastore::data_store::ElasticsearchDataStore::create(std::move(args));
  });
#endif
  // Redis and FalkorDB.
  expect_thrown<net::RedisError, OSError>("RedisError", std::string("m"));
  expect_thrown<net::RedisConnectionError, ConnectionError>("RedisConnectionError", std::string("m"));
  expect_thrown<net::RedisAuthenticationError, net::RedisConnectionError>("RedisAuthenticationError",
                                                                          std::string("m"));
  expect_thrown<net::RedisTimeoutError, TimeoutError>("RedisTimeoutError", std::string("m"));
  expect_thrown<net::RedisResponseError, net::RedisError>("RedisResponseError", std::string("m"));
  // FalkorDB's reply error is checked as a RedisError.
  expect_thrown<net::FalkorDBReplyError, net::RedisError>("FalkorDBReplyError", std::string("m"));
#if TAVLO_WITH_REDIS
  // Creating a Redis store from an http URL must throw RedisClientCreationError, and that error
  // must also be catchable as ConnectionError.
  expect_kind<tavlo_datastore::data_store::redis::RedisClientCreationError, ConnectionError>(
      "RedisClientCreationError", [] {
        tavlo_datastore::data_store::redis::RedisDataStore::Args args{.index_name = "x", .url = "http://host"};
        (void)tavlo_datastore::data_store::redis::RedisDataStore::create(std::move(args));
      });
#endif
  // Neo4j (Bolt).
  expect_thrown<net::Neo4jError, RuntimeError>("Neo4jError", std::string("c"), std::string("m"));
  expect_thrown<net::ServiceUnavailable, ConnectionError>("ServiceUnavailable", std::string("m"));
  expect_thrown<net::BoltTimeoutError, TimeoutError>("BoltTimeoutError", std::string("m"));
  expect_thrown<net::ConnectionAcquisitionTimeout, TimeoutError>("ConnectionAcquisitionTimeout", std::string("m"));
  expect_thrown<net::DriverClosedError, RuntimeError>("DriverClosedError", std::string("m"));
#if TAVLO_WITH_SQL
  expect_thrown<net::sql::SqlError, RuntimeError>("SqlError", std::string("m"));
#endif
#if TAVLO_WITH_MILVUS
  // MilvusError is built from a number and two strings, as its constructor takes them.
  expect_thrown<tavlo_datastore::data_store::milvus::MilvusError, RuntimeError>("MilvusError", 1, std::string("r"),
                                                                               std::string("insert"));
  expect_thrown<net::GrpcError, OSError>("GrpcError", std::string("m"), 2);
  expect_thrown<net::GrpcConnectionError, ConnectionError>("GrpcConnectionError", std::string("m"), 14);
  expect_thrown<net::GrpcTimeoutError, TimeoutError>("GrpcTimeoutError", std::string("m"), 4);
#endif
#if TAVLO_WITH_NEBULA
  expect_thrown<net::nebula::NebulaClientError, RuntimeError>("NebulaClientError", std::string("m"));
  expect_thrown<net::nebula::NebulaAuthError, net::nebula::NebulaClientError>("NebulaAuthError", std::string("m"));
  expect_thrown<net::nebula::NebulaConnectionError, ConnectionError>("NebulaConnectionError", std::string("m"));
  expect_thrown<net::nebula::NebulaTimeoutError, TimeoutError>("NebulaTimeoutError", std::string("m"));
#endif
#if TAVLO_WITH_OBJECT_STORAGE
  // S3Error is built from a number and three strings, and is checked as an OSError.
  expect_thrown<net::s3::S3Error, OSError>("S3Error", 404L, std::string("NoSuchKey"), std::string("m"),
                                           std::string("/b/k"));
#endif
#if TAVLO_WITH_FILE_SYSTEM
  namespace fs = tavlo_datastore::data_store::file_system;
  // The file-system codec and pickle errors are checked as ValueError; only FileNotFound is
  // checked as OSError.
  expect_thrown<fs::FileNotFound, OSError>("FileNotFound", std::string("m"));
  expect_thrown<fs::CorruptPayloadError, ValueError>("CorruptPayloadError", std::string("m"));
  expect_thrown<fs::PayloadDecodeError, ValueError>("PayloadDecodeError", std::string("m"));
  expect_thrown<fs::PickleCorruptError, ValueError>("PickleCorruptError", std::string("m"));
  expect_thrown<fs::PickleUnsupportedError, ValueError>("PickleUnsupportedError", std::string("m"));
#endif
  // Encryption.
  expect_thrown<tavlo_datastore::encryptor::InvalidTag, std::exception>("InvalidTag");
  // Totals every check above, including those under enabled back-end switches.
  return failures;
}
