#pragma once
// The endpoint URL of the object-storage store and cache: its parts as Python's
// urlparse gives them, its checks, and the S3 client's endpoint made from it; and the
// creation of their bucket.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::net::s3 {
class Client;
}

namespace tavlo_datastore::data_store::object_storage {

struct ParsedUrl {
  std::string scheme;        // lower case
  bool has_authority = false;
  std::string host;          // lower case, without user information and port
  std::optional<std::string> port;
  std::string path;          // up to the query or fragment
};

// The parts of a URL as Python's urlparse gives them (the parts read here).
ParsedUrl parse_url(const std::string& url);

// DatastoreValueError "Invalid endpoint_url: endpoint_url cannot be empty. Check the
// input and retry." for an empty URL, "Invalid endpoint_url: <url>. Correct the value
// and retry." for a scheme other than http and https (in any case).
void check_endpoint_url(const std::string& endpoint_url);

// The client's endpoint ("host[:port]", the path standing in for a missing host) and
// whether it speaks TLS; tavlo_core::ValueError for a port that is not one.
std::pair<std::string, bool> client_endpoint(const std::string& endpoint_url);

// DatastoreValueError "max_retries must be a non-negative integer. Correct the value and
// retry." for a negative count.
void check_max_retries(std::int64_t max_retries);

// `text` without leading and trailing "/".
std::string strip_slashes(std::string text);

// Creates a bucket found missing. Refused with 409 (another store, cache or program made
// it meanwhile), it is used when it answers now; otherwise the refusal passes on.
tavlo_core::Task<void> create_bucket_or_use_made(net::s3::Client& client, std::string bucket,
                                                 std::optional<std::string> region);

}  // namespace tavlo_datastore::data_store::object_storage
