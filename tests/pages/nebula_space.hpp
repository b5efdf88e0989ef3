#pragma once
// The NebulaGraph server of the pages' code. None runs for the tests: a page's test runs
// only where TAVLO_TEST_NEBULA_URL names a graph service ("host:port"), signed in to as
// root with the password in TAVLO_TEST_NEBULA_PASSWORD (default "nebula"). A program
// includes this header after its page's code.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pages/page_support.hpp"
#include "tavlo_datastore/net/nebula/session.hpp"

namespace tavlo_pages {

struct NebulaServer {
  std::string host;
  std::int64_t port = 0;
  std::string secret;
};

// The server of TAVLO_TEST_NEBULA_URL, or nothing when it is unset; a value that is not
// host:port raises std::invalid_argument.
inline std::optional<NebulaServer> nebula_server() {
  auto url = server("NEBULA_URL");
  if (!url) return std::nullopt;
  const auto colon = url->rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw std::invalid_argument("TAVLO_TEST_NEBULA_URL is host:port, not " + *url);
  }
  return NebulaServer{.host = url->substr(0, colon),
                      .port = std::stoll(url->substr(colon + 1)),
                      .secret = server("NEBULA_PASSWORD").value_or("nebula")};
}

// Makes the graph space `space` (string vertex ids) when the server has none of that
// name, and waits until the servers serve it: two heartbeats of the storage servers,
// 10 s each by default.
inline void make_nebula_space(const NebulaServer& nebula, const std::string& space) {
  namespace net = tavlo_datastore::net::nebula;
  auto pool = net::make_thrift_connection_pool();
  std::vector<net::HostAddress> addresses = {{.host = nebula.host, .port = nebula.port}};
  if (!pool->init(addresses, net::PoolConfig{})) {
    throw std::runtime_error("no connection to the graph service at " + nebula.host + ":" +
                             std::to_string(nebula.port));
  }
  auto session = pool->get_session("root", nebula.secret);
  if (!session->execute("DESCRIBE SPACE " + space).is_succeeded()) {
    auto made = session->execute("CREATE SPACE IF NOT EXISTS " + space + " (vid_type = FIXED_STRING(64))");
    if (!made.is_succeeded()) throw std::runtime_error("CREATE SPACE " + space + ": " + made.error_msg);
    std::this_thread::sleep_for(std::chrono::seconds(20));
  }
  session->release();
  pool->close();
}

}  // namespace tavlo_pages
