#pragma once
// A small HTTP/1.1 stand-in server on 127.0.0.1 for request-shape tests of HTTP
// clients: it records every request (method, target, headers, body, connection)
// and answers each with what the test's handler returns: a status, headers and a
// body, after a delay, or by closing the connection instead. One thread serves
// every connection with poll(), so delayed answers do not hold up other
// connections (a handler that sleeps does). Keeps connections alive, as real
// servers do.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavlo_test {

inline bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, 2 for the next, ...

  // Value of a header (case-insensitive name); "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (header_name_equals(n, name)) return v;
    }
    return "";
  }
  bool has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return header_name_equals(h.first, name); });
  }
};

struct CannedResponse {
  int status = 200;
  std::string reason = "OK";
  std::string body = "{}";
  // Extra headers ("Content-Type: application/json" is sent unless given here).
  std::vector<std::pair<std::string, std::string>> headers{};
  // Answer after this long; other connections are served meanwhile.
  std::chrono::milliseconds delay{0};
  // Answer only once the test calls release() (then after `delay`).
  bool hold = false;
  // Close the connection instead of answering.
  bool drop = false;
};

class RecordingServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  explicit RecordingServer(Handler handler = {}) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 256) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~RecordingServer() {
    stop_ = true;
    thread_.join();
    for (auto& c : connections_list_) ::close(c.fd);
    ::close(listen_fd_);
  }

  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections accepted so far.
  std::size_t connections() const { return accepted_; }
  // Connections open now.
  std::size_t open_connections() const { return open_; }
  // The largest number of requests received and not yet answered at one time.
  std::size_t peak_pending() const { return peak_pending_; }
  // Connections the client closed while its request waited for the answer.
  std::size_t abandoned() const { return abandoned_; }
  // Lets the held answers go, and every later one.
  void release() { released_ = true; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    int fd = -1;
    std::size_t id = 0;
    std::string in;
    std::string out;
    std::optional<CannedResponse> waiting;  // a delayed answer
    Clock::time_point due{};
    bool held = false;
    bool closing = false;  // close once `out` is sent (or now, when empty)
  };

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      fds.push_back({listen_fd_, POLLIN, 0});
      auto now = Clock::now();
      auto wake = now + std::chrono::milliseconds(20);
      for (auto& c : connections_list_) {
        short events = POLLIN;
        if (!c.out.empty()) events |= POLLOUT;
        fds.push_back({c.fd, events, 0});
        if (c.waiting && !c.held) wake = std::min(wake, c.due);
      }
      const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, timeout)));
      if (fds[0].revents & POLLIN) accept_all();
      std::size_t i = 1;
      for (auto it = connections_list_.begin(); it != connections_list_.end(); ++i) {
        Connection& c = *it;
        const short revents = i < fds.size() && fds[i].fd == c.fd ? fds[i].revents : 0;
        if (!serve(c, revents)) {
          if (c.waiting) ++abandoned_;
          if (c.waiting) --pending_;
          ::close(c.fd);
          --open_;
          it = connections_list_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void accept_all() {
    while (true) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      Connection c;
      c.fd = fd;
      c.id = ++accepted_;
      ++open_;
      connections_list_.push_back(std::move(c));
    }
  }

  // False when the connection is to be closed.
  bool serve(Connection& c, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[16384];
      while (true) {
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          c.in.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) return false;  // the client closed
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return false;
      }
    }
    if (c.held && released_) {
      c.held = false;
      c.due = Clock::now() + c.waiting->delay;
    }
    if (c.waiting && !c.held && Clock::now() >= c.due) {
      CannedResponse response = std::move(*c.waiting);
      c.waiting.reset();
      --pending_;
      answer(c, response);
    }
    while (!c.waiting && !c.closing) {
      std::optional<RecordedRequest> request = parse(c);
      if (!request) break;
      ++pending_;
      peak_pending_ = std::max<std::size_t>(peak_pending_, pending_);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      CannedResponse response = handler_ ? handler_(*request) : CannedResponse{};
      if (response.delay.count() > 0 || (response.hold && !released_)) {
        c.held = response.hold && !released_;
        c.due = Clock::now() + response.delay;
        c.waiting = std::move(response);
      } else {
        --pending_;
        answer(c, response);
      }
    }
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    return !(c.closing && c.out.empty());
  }

  void answer(Connection& c, const CannedResponse& response) {
    if (response.drop) {
      c.closing = true;
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    bool typed = false;
    for (const auto& [n, v] : response.headers) {
      typed = typed || header_name_equals(n, "Content-Type");
      out += n + ": " + v + "\r\n";
    }
    if (!typed) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    out += response.body;
    c.out += out;
  }

  static std::optional<RecordedRequest> parse(Connection& c) {
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    RecordedRequest request;
    request.connection = c.id;
    const std::string head = c.in.substr(0, end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto s1 = first.find(' ');
    const auto s2 = first.find(' ', s1 + 1);
    request.method = first.substr(0, s1);
    request.target = first.substr(s1 + 1, s2 - s1 - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t content_length = 0;
    const std::string length = request.header("Content-Length");
    if (!length.empty()) content_length = std::stoul(length);
    if (c.in.size() < end + 4 + content_length) return std::nullopt;
    request.body = c.in.substr(end + 4, content_length);
    c.in.erase(0, end + 4 + content_length);
    return request;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> peak_pending_{0};
  std::atomic<std::size_t> abandoned_{0};
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::list<Connection> connections_list_;  // the server thread's only
  std::thread thread_;
};

}  // namespace tavlo_test
