#pragma once
// The S3 test server behind an HttpFaultRelay, for the tests of retries: the server's
// port, a rule that answers each request's first attempts itself, and the objects the
// server holds below a prefix (listed past the relay).

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/http_fault_relay.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/s3/client.hpp"

namespace tavlo_test::s3_relay {

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The port of TAVLO_TEST_S3_URL ("http://127.0.0.1:<port>").
inline int server_port() {
  const std::string url = env_or_empty("TAVLO_TEST_S3_URL");
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

// The first `n` attempts of each request that `match` accepts (every request when it is
// empty) get `answer`, with `action`; the later ones pass. A request is known by its
// method, target and body: its attempts differ only in their date and signature.
inline HttpFaultRelay::Rule first_attempts(int n, HttpFaultRelay::Answer answer,
                                           std::function<bool(const HttpFaultRelay::Request&)> match = {},
                                           HttpFaultRelay::Action action = HttpFaultRelay::Action::ANSWER) {
  // Rules run one at a time, under the relay's lock.
  auto seen = std::make_shared<std::map<std::string, int>>();
  return [seen, n, answer = std::move(answer), match = std::move(match), action](const HttpFaultRelay::Request& r,
                                                                                 int) {
    if (match && !match(r)) return HttpFaultRelay::Decision{};
    const std::string request = r.method + " " + r.target + " " + std::to_string(std::hash<std::string>{}(r.body));
    if ((*seen)[request]++ < n) return HttpFaultRelay::Decision{.action = action, .answer = answer};
    return HttpFaultRelay::Decision{};
  };
}

// How many times the relay answered for the server, or passed on and answered instead.
inline int answered_by_relay(const HttpFaultRelay& relay) {
  int count = 0;
  for (const auto& seen : relay.seen()) count += seen.action != HttpFaultRelay::Action::PASS;
  return count;
}

// The names of the objects of `bucket` below `prefix`, asked of the server itself.
inline std::vector<std::string> objects_below(const std::string& bucket, const std::string& prefix) {
  tavlo_datastore::net::s3::Client client({.endpoint = env_or_empty("TAVLO_TEST_S3_URL"),
                                           .access_key = env_or_empty("TAVLO_TEST_S3_ACCESS_KEY"),
                                           .secret_key = env_or_empty("TAVLO_TEST_S3_SECRET_KEY")});
  return tavlo_core::syncify(client.list_objects(bucket, prefix));
}

}  // namespace tavlo_test::s3_relay
