#pragma once
// A TCP relay on 127.0.0.1 in front of a server on this machine, counting round trips:
// what a client sends after the server's last answer (or first on its connection) starts
// one; what it sends before an answer comes (a pipeline, or a message that needs no
// answer followed by the next request) is part of the same one. Connections are counted
// together. For servers that speak only when spoken to (PostgreSQL and MariaDB once
// connected); a server's greeting counts as an answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace tavlo_test {

class CountingRelay {
 public:
  explicit CountingRelay(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~CountingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  int port() const {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    return ntohs(addr.sin_port);
  }
  int round_trips() const { return round_trips_; }
  void reset() { round_trips_ = 0; }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool answered = true;
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  static bool write_all(int fd, const char* data, ssize_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, data, static_cast<std::size_t>(n));
      if (w <= 0) return false;
      data += w;
      n -= w;
    }
    return true;
  }

  void run() {
    std::vector<Pair> pairs;
    char buffer[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        Pair p{.client = ::accept(listener_, nullptr, nullptr), .server = ::socket(AF_INET, SOCK_STREAM, 0)};
        sockaddr_in addr = loopback(upstream_port_);
        if (::connect(p.server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(p.client);
          ::close(p.server);
        } else {
          pairs.push_back(p);
        }
        continue;
      }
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
            if (p.answered) ++round_trips_;
            p.answered = false;
            closed = !write_all(p.server, buffer, n);
          }
        }
        if (!closed && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP))) {
          const ssize_t n = ::read(p.server, buffer, sizeof buffer);
          closed = n <= 0 || !write_all(p.client, buffer, n);
          p.answered = true;
        }
        if (closed) {
          ::close(p.client);
          ::close(p.server);
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    for (const Pair& p : pairs) {
      ::close(p.client);
      ::close(p.server);
    }
  }

  int upstream_port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> round_trips_{0};
  std::thread thread_;
};

}  // namespace tavlo_test
