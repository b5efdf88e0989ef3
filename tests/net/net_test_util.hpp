#pragma once
// Shared helpers of the net/ tests.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/http.hpp"
#include "tavlo_datastore/net/http_client_internal.hpp"

namespace tavlo_test {

// Runs `task` on a context of its own and cancels it 200 ms later, while its command
// waits for a reply; returns how it ended (null: it finished).
template <class T>
std::exception_ptr cancelled_in_flight(tavlo_core::Task<T> task) {
  namespace asio = boost::asio;
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool done = false;
  auto handler = [&](std::exception_ptr e, T) {
    outcome = e;
    done = true;
  };
  asio::co_spawn(ctx, std::move(task), asio::bind_cancellation_slot(signal.slot(), handler));
  asio::steady_timer timer(ctx, std::chrono::milliseconds(200));
  timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  ctx.run();
  EXPECT_TRUE(done);
  return outcome;
}

using tavlo_datastore::net::HttpClient;
using tavlo_datastore::net::HttpRequest;
using tavlo_datastore::net::HttpResponse;

// Number of threads of this process.
inline std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// This process's descriptor of a TCP connection to `port` on the loopback
// address (a client end), or -1. It looks at every descriptor of the process: no
// other thread may be opening or closing sockets meanwhile.
inline int connection_to(int port) {
  int found = -1;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (fd != ::dirfd(d) && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
          peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
        found = fd;
      }
    }
    ::closedir(d);
  }
  return found;
}

// The local port of socket `fd`, or -1 when `fd` is not an open socket.
inline int local_port(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return -1;
  return ntohs(local.sin_port);
}

// Waits (up to a generous limit) until `ready()` holds; false when it never did.
inline bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

// The error a call throws (null when it succeeds).
inline std::exception_ptr error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Sends one request through the asynchronous client from synchronous code.
inline HttpResponse send_sync(HttpClient& client, HttpRequest request) {
  return tavlo_core::syncify(client.send(std::move(request)));
}

}  // namespace tavlo_test
