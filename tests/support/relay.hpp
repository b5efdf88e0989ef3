#pragma once
// A TCP relay on 127.0.0.1 in front of a test server: it counts round trips, keeps what
// the clients sent, and can hold one client's request while others go on (for races a
// test must order), or stand for a server that never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavlo_test {

namespace relay_detail {

inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

inline int listen_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  return fd;
}

inline int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

inline bool write_all(int fd, const char* data, ssize_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, static_cast<std::size_t>(n));
    if (w <= 0) return false;
    data += w;
    n -= w;
  }
  return true;
}

}  // namespace relay_detail

// Forwards connections to a server on this machine and counts round trips: what a
// client sends after the server's last answer (or first on its connection) starts one;
// what it sends before an answer comes (a pipeline, or a message that needs no answer
// followed by the next request) is part of the same one. Connections are counted
// together; for servers that speak only when spoken to (Redis; PostgreSQL and MariaDB
// once connected: a greeting counts as an answer). Keeps the bytes the clients sent;
// with no server (`upstream` 0) it answers nothing, as a server that stalls.
// hold_when(needle) holds the first request holding `needle` (and what its connection
// sends after it) until release().
class Relay {
 public:
  explicit Relay(int upstream) : upstream_(upstream), listener_(relay_detail::listen_on_loopback()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return relay_detail::port_of(listener_); }
  int round_trips() const { return round_trips_; }
  std::string sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    round_trips_ = 0;
  }
  void hold_when(std::string needle) {
    std::lock_guard lock(mutex_);
    hold_needle_ = std::move(needle);
  }
  bool holding() const { return holding_; }
  void release() { released_ = true; }
  // Waits until a request is held (at most a minute); true when one is.
  bool wait_until_holding() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holding_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return holding_;
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool answered = true;
    bool held = false;
    std::string pending{};
  };

  void run() {
    std::vector<Pair> pairs;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (released_) {
        for (Pair& p : pairs) {
          if (!p.held) continue;
          p.held = false;
          if (p.server >= 0) relay_detail::write_all(p.server, p.pending.data(), static_cast<ssize_t>(p.pending.size()));
          p.pending.clear();
        }
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        Pair p{.client = ::accept(listener_, nullptr, nullptr)};
        if (upstream_ != 0) {
          p.server = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in addr = relay_detail::loopback(upstream_);
          ::connect(p.server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        pairs.push_back(p);
        continue;
      }
      char buffer[65536];
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        bool closed = false;
        // The client's side first: an answer read in this same turn came before the
        // request (the client sends only once it has it).
        if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP)) {
          const ssize_t n = ::read(p.client, buffer, sizeof buffer);
          if (n <= 0) {
            closed = true;
          } else {
            {
              std::lock_guard lock(mutex_);
              sent_.append(buffer, static_cast<std::size_t>(n));
            }
            if (p.answered) ++round_trips_;
            p.answered = false;
            if (!p.held && !holding_ && hold_matches(std::string_view(buffer, static_cast<std::size_t>(n)))) {
              p.held = true;
              holding_ = true;
            }
            if (p.held) {
              p.pending.append(buffer, static_cast<std::size_t>(n));
            } else if (p.server >= 0) {
              closed = !relay_detail::write_all(p.server, buffer, n);
            }
          }
        }
        if (!closed && p.server >= 0 && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP))) {
          const ssize_t n = ::read(p.server, buffer, sizeof buffer);
          closed = n <= 0 || !relay_detail::write_all(p.client, buffer, n);
          p.answered = true;
        }
        if (closed) {
          ::close(p.client);
          if (p.server >= 0) ::close(p.server);
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    for (const Pair& p : pairs) {
      ::close(p.client);
      if (p.server >= 0) ::close(p.server);
    }
  }

  bool hold_matches(std::string_view data) const {
    std::lock_guard lock(mutex_);
    return !hold_needle_.empty() && data.find(hold_needle_) != std::string_view::npos;
  }

  int upstream_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> holding_{false};
  std::atomic<bool> released_{false};
  std::string hold_needle_;
  std::atomic<int> round_trips_{0};
  mutable std::mutex mutex_;
  std::string sent_;
  std::thread thread_;
};

}  // namespace tavlo_test
