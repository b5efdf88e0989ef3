/*
 * Splits an endpoint URL into scheme, host, port and path, validates endpoint and retry settings,
 * and derives the S3 client's "host[:port]" endpoint and TLS flag from the parsed parts. It also
 * creates a bucket while tolerating a concurrent creator. parse_url underlies both
 * check_endpoint_url and client_endpoint, so the two read a URL the same way.
 */
#include "tavlo_datastore/data_store/object_storage/endpoint_internal.hpp"

#include <charconv>
#include <limits>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/s3/client.hpp"

namespace tavlo_datastore::data_store::object_storage {

namespace {

// Only ASCII letters change; other bytes pass through unchanged.
std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

ParsedUrl parse_url(const std::string& url) {
  ParsedUrl out;
  std::string_view rest = url;
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme_chars = true;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) scheme_chars = false;
    }
    if (scheme_chars) {
      out.scheme = lower(std::string(rest.substr(0, colon)));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    out.has_authority = true;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view hostport = authority;
    // A bracketed IPv6 host: "[::1]:8333" gives host "::1" and port "8333"; without ']' the rest
    // is the host.
    if (hostport.starts_with("[")) {
      auto close = hostport.find(']');
      out.host = lower(std::string(hostport.substr(1, close == std::string_view::npos ? hostport.size() : close - 1)));
      if (close != std::string_view::npos && close + 1 < hostport.size() && hostport[close + 1] == ':') {
        out.port = std::string(hostport.substr(close + 2));
      }
    } else {
      auto port_colon = hostport.rfind(':');
      if (port_colon != std::string_view::npos) {
        out.port = std::string(hostport.substr(port_colon + 1));
        hostport = hostport.substr(0, port_colon);
      }
      out.host = lower(std::string(hostport));
    }
  }
  out.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

// An empty or all-slash text gives ""; "/a/b/" gives "a/b".
std::string strip_slashes(std::string text) {
  std::size_t start = text.find_first_not_of('/');
  if (start == std::string::npos) return "";
  std::size_t end = text.find_last_not_of('/');
  return text.substr(start, end - start + 1);
}

void check_endpoint_url(const std::string& endpoint_url) {
  if (endpoint_url.empty()) {
    throw DatastoreValueError("Invalid endpoint_url: endpoint_url cannot be empty. Check the input and retry.");
  }
  auto parsed = parse_url(endpoint_url);
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    throw DatastoreValueError("Invalid endpoint_url: " + endpoint_url + ". Correct the value and retry.");
  }
}

void check_max_retries(std::int64_t max_retries) {
  // Counts above INT_MAX get the same message.
  if (max_retries < 0 || max_retries > std::numeric_limits<int>::max()) {
    throw DatastoreValueError("max_retries must be a non-negative integer. Correct the value and retry.");
  }
}

std::pair<std::string, bool> client_endpoint(const std::string& endpoint_url) {
  auto parsed = parse_url(endpoint_url);
  std::string host = parsed.host.empty() ? parsed.path : parsed.host;
  std::optional<long> port;
  if (parsed.port && !parsed.port->empty()) {
    long value = -1;
    const auto& text = *parsed.port;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a leading '-', so the digit test rejects "-1" and "+80"; "99999" fails
    // the range check below.
    bool digits = text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || ec != std::errc() || ptr != text.data() + text.size()) {
      throw tavlo_core::ValueError("Port could not be cast to integer value as '" + text + "'");
    }
    if (value < 0 || value > 65535) throw tavlo_core::ValueError("Port out of range 0-65535");
    port = value;
  }
  std::string endpoint = host;
  if (port && *port != 0) {
    endpoint += ':';  // appended: ":" + temporary makes g++ 12 warn falsely at -O2
    endpoint += std::to_string(*port);
  }
  return {endpoint, parsed.scheme == "https"};
}

tavlo_core::Task<void> create_bucket_or_use_made(net::s3::Client& client, std::string bucket,
                                                 std::optional<std::string> region) {
  // The error is kept, not handled in the catch, because co_await cannot appear inside a handler.
  std::exception_ptr refused;
  try {
    co_await client.create_bucket(bucket, std::move(region));
  } catch (const net::s3::S3Error& e) {
    if (e.status() != 409) throw;
    refused = std::current_exception();
  }
  // A failure of bucket_exists itself replaces the refusal.
  if (refused && !(co_await client.bucket_exists(bucket))) std::rethrow_exception(refused);
}

}  // namespace tavlo_datastore::data_store::object_storage
