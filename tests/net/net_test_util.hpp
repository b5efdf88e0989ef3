#pragma once
// Shared helpers of the net/ tests.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/http.hpp"
#include "tavlo_datastore/net/http_client_internal.hpp"

namespace tavlo_test {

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

// Number of this process's TCP connections to `port` on the loopback address (the
// client ends; a server in this process has the other ends, whose peer port differs).
inline std::size_t connections_to(int port) {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    struct stat st{};
    if (fd == ::dirfd(d) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      ++n;
    }
  }
  ::closedir(d);
  return n;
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
