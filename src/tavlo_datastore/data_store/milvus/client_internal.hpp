#pragma once
// What the gRPC Milvus client (client_internal.cpp) exposes for tests: the reading of
// a Milvus URI and the binary forms of vectors on the wire. No gRPC header here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::data_store::milvus {

struct MilvusTarget {
  std::string target{};   // "host:port" or "unix:/path", as gRPC takes it
  bool tls = false;
  std::string db_name{};  // empty: the server's default database
};

// "http://h:p", "https://h:p" (TLS), "tcp://h:p", "h:p", "h" (port 19530),
// "unix:/path" or "unix:///path"; a path after the authority names the database
// ("http://h:19530/db"). Anything else (another scheme, an empty host, a port that
// is not a number from 1 to 65535, user information) raises DatastoreValueError.
MilvusTarget parse_milvus_uri(std::string_view uri);

// A float vector as Milvus reads it in a search: float32 values, little-endian.
std::string float_vector_bytes(const tavlo_inference::Vector& vector);
// A sparse vector ({"<index>": weight, ...}) as Milvus stores it: (uint32 index,
// float32 weight) pairs ascending by index, little-endian. A key that is not an
// index from 0 to 2^32 - 2, or a weight that is not a finite number, raises
// DatastoreValueError. `dim` grows to the largest index + 1.
std::string sparse_vector_bytes(const boost::json::object& vector, std::int64_t& dim);
// The inverse: {"<index>": weight, ...}.
boost::json::object sparse_vector_from_bytes(std::string_view bytes);

}  // namespace tavlo_datastore::data_store::milvus
