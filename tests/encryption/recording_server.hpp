/*
 * Serves HTTP/1.1 on the loopback address at a port the kernel picks, from one background thread
 * that records each request and answers it with what the handler returns. The constructor binds,
 * listens and starts the thread running run(). run() accepts one connection at a time, and serve()
 * reads requests from it one after another until the peer closes or the server stops, so several
 * requests can share a connection. Recorded requests go into requests_ under mutex_, and
 * requests() hands out a copy. Each wait polls for at most 20 ms and then checks stop_, which lets
 * the destructor stop and join the thread promptly.
 */
#pragma once
// A small HTTP/1.1 stand-in server on 127.0.0.1 for request-shape tests: it
// records every request (method, target, headers, body) and answers each with
// what the test's handler returns. Keeps connections alive, as real servers do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavlo_test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of a header (case-insensitive name); "" when absent.
  std::string header(std::string_view name) const {
    // Returns the first header whose name matches, so a repeated header yields only its first
    // value.
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return "";
  }
  // Tells a header sent with an empty value apart from a missing one, which header() cannot do
  // because it returns "" in both cases.
  bool has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
      return h.first.size() == name.size() &&
             std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    });
  }
};

// The default answer is 200 OK with body "{}". It is sent whenever no handler was given.
struct CannedResponse {
  int status = 200;
  std::string reason = "OK";
  std::string body = "{}";
};

class RecordingServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  // Everything is set up in the constructor, so a server that was built is already listening; any
  // failure before the thread starts throws std::runtime_error.
  explicit RecordingServer(Handler handler = {}) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for any free port, and getsockname below reads back the one it chose.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after port_ and listen_fd_ are set, so run() never sees a half-built
    // server.
    thread_ = std::thread([this] { run(); });
  }

  // stop_ is set before the join so every poll loop ends within about 20 ms. The listening socket
  // is closed only after the join, so the thread never polls a closed descriptor.
  ~RecordingServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  // Copying is deleted because the thread has captured this; a copy would hold a thread that
  // points at the original object.
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Returns a copy taken under the lock, because the server thread may append while a test is
  // reading.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts accepted connections. Because connections are kept alive, a client that reuses one
  // connection for three requests leaves this at 1 while requests() holds 3.
  std::size_t connections() const { return connections_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // A timeout or poll error just loops again so stop_ is re-checked. Connections are served
      // one at a time, so a second client waits in the backlog until the first one closes.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      serve(fd);
      ::close(fd);
    }
  }

  // Reads until `buffer` holds `want` bytes or the peer closes; false on close/stop.
  bool fill(int fd, std::string& buffer, std::size_t want) {
    char chunk[4096];
    while (buffer.size() < want) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready == 0) continue;
      if (ready < 0) return false;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes read past the end of one request stay in buffer and become the start of the next one, so
  // requests sent back to back are parsed in order.
  void serve(int fd) {
    std::string buffer;
    while (!stop_) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Asking for size()+1 reads at least one more byte, which is whatever recv delivers next,
        // before looking for the blank line again.
        if (!fill(fd, buffer, buffer.size() + 1)) return;
      }
      RecordedRequest request;
      const std::string head = buffer.substr(0, end);
      // Drops the head and its four-byte CRLFCRLF separator, so buffer now starts at the body.
      buffer.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      // The request line is split at its first two spaces. For example, "GET /v1/x?a=1 HTTP/1.1"
      // gives method "GET" and target "/v1/x?a=1".
      const auto s1 = first.find(' ');
      const auto s2 = first.find(' ', s1 + 1);
      request.method = first.substr(0, s1);
      request.target = first.substr(s1 + 1, s2 - s1 - 1);
      std::size_t content_length = 0;
      // Each pass reads the line that starts just after the previous CRLF; the last line has no
      // CRLF and runs to the end of head. Lines without a colon are skipped.
      while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(name, value);
      }
      const std::string length = request.header("Content-Length");
      // Without Content-Length the body is taken as empty; a value that is not a number makes
      // std::stoul throw.
      if (!length.empty()) content_length = std::stoul(length);
      // Waits until buffer holds the whole body; bytes beyond content_length stay in buffer for
      // the next request.
      if (!fill(fd, buffer, content_length)) return;
      request.body = buffer.substr(0, content_length);
      buffer.erase(0, content_length);
      {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs and before the reply is sent, so a test
        // sees it even if sending fails.
        requests_.push_back(request);
      }
      const CannedResponse response = handler_ ? handler_(request) : CannedResponse{};
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
      // Every reply states its exact length, so the client can read it without the server closing
      // the connection.
      out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
      out += response.body;
      std::size_t sent = 0;
      while (sent < out.size()) {
        // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE, and the loop
        // resends whatever a partial send left over.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  // stop_ and connections_ are atomic because the test thread and the server thread both use them;
  // requests_ relies on mutex_ instead.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace tavlo_test
