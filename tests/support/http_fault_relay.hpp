#pragma once
// An HTTP/1.1 relay on 127.0.0.1 in front of a test server, which a rule can make
// answer a request itself instead of passing it on (a 503 "Slow Down", a 500
// "InternalError", a 502 of a proxy whose node went away), or pass it on and answer in
// the server's place (the server acted, its answer was lost and a 503 came instead) or
// close the connection without an answer.
// It keeps every request it saw, in order, with what became of it.
//
//   tavlo_test::HttpFaultRelay relay(server_port);
//   relay.set_rule(tavlo_test::HttpFaultRelay::first(2, tavlo_test::HttpFaultRelay::slow_down()));
//   ... a client on relay.url() ...
//
// One thread per client connection, blocking sockets: enough for tests. Bodies are
// read by Content-Length or chunked framing; "Expect: 100-continue" is answered by the
// relay itself (and not passed on), so a rule sees the whole request first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/relay.hpp"

namespace tavlo_test {

namespace http_relay_detail {

using relay_detail::loopback;

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

inline std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// Buffered reading of one socket.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Through the next "\r\n" (included); nullopt when the peer closed first.
  std::optional<std::string> line() {
    for (;;) {
      if (auto at = buffer_.find("\r\n"); at != std::string::npos) {
        std::string out = buffer_.substr(0, at + 2);
        buffer_.erase(0, at + 2);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> bytes(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  std::string rest() {
    while (fill()) {
    }
    return std::exchange(buffer_, {});
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::optional<std::string> header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The header lines after a start line, through the empty line; `raw` gets them as read.
inline std::optional<Headers> read_headers(Reader& in, std::string& raw) {
  Headers headers;
  for (;;) {
    auto line = in.line();
    if (!line) return std::nullopt;
    raw += *line;
    if (*line == "\r\n") return headers;
    const auto colon = line->find(':');
    if (colon == std::string::npos) continue;
    headers.emplace_back(trim(std::string_view(*line).substr(0, colon)), trim(std::string_view(*line).substr(colon + 1)));
  }
}

// A body of `headers`' framing; `raw` gets it as read (chunks included); `decoded` the
// payload. `until_close`: without framing, what comes until the peer closes.
inline bool read_body(Reader& in, const Headers& headers, bool until_close, std::string& raw, std::string& decoded) {
  if (auto te = header(headers, "Transfer-Encoding"); te && te->find("chunked") != std::string::npos) {
    for (;;) {
      auto size_line = in.line();
      if (!size_line) return false;
      raw += *size_line;
      const std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        // Trailers, through the empty line.
        for (;;) {
          auto trailer = in.line();
          if (!trailer) return false;
          raw += *trailer;
          if (*trailer == "\r\n") return true;
        }
      }
      auto data = in.bytes(size + 2);
      if (!data) return false;
      raw += *data;
      decoded += data->substr(0, size);
    }
  }
  if (auto length = header(headers, "Content-Length")) {
    auto data = in.bytes(std::stoul(*length));
    if (!data) return false;
    raw += *data;
    decoded += *data;
    return true;
  }
  if (until_close) {
    std::string data = in.rest();
    raw += data;
    decoded += data;
  }
  return true;
}

}  // namespace http_relay_detail

class HttpFaultRelay {
 public:
  using Headers = http_relay_detail::Headers;

  struct Request {
    std::string method;
    std::string target;  // the path and query as sent
    Headers headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const { return http_relay_detail::header(headers, name); }
  };

  struct Answer {
    int status = 503;
    std::string reason = "Service Unavailable";
    Headers headers{};
    std::string body{};
  };

  enum class Action {
    PASS,              // to the server, and its answer back
    ANSWER,            // the relay's answer; the server never sees the request
    PASS_THEN_ANSWER,  // to the server, which acts on it; the relay's answer instead of the server's
    CLOSE,             // the connection closed without an answer; the server never sees the request
    PASS_THEN_CLOSE,   // to the server, which acts on it; the connection then closed without an answer
  };

  struct Decision {
    Action action = Action::PASS;
    Answer answer{};
  };

  // What to do with a request; `index` counts the requests the relay saw before it.
  using Rule = std::function<Decision(const Request&, int index)>;

  // What the relay saw: each request and what became of it.
  struct Seen {
    Request request;
    Action action;
    int status;  // the status the client got (0: none)
  };

  explicit HttpFaultRelay(int upstream_port) : upstream_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = http_relay_detail::loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    accepter_ = std::thread([this] { accept_loop(); });
  }

  ~HttpFaultRelay() {
    stop_ = true;
    accepter_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    ::close(listener_);
  }

  HttpFaultRelay(const HttpFaultRelay&) = delete;
  HttpFaultRelay& operator=(const HttpFaultRelay&) = delete;

  int port() const {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    return ntohs(addr.sin_port);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  void set_rule(Rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
    seen_.clear();
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // How many requests of `method` (any when empty) whose target holds `needle` the relay saw.
  int count(std::string_view method = "", std::string_view needle = "") const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
      return (method.empty() || s.request.method == method) && s.request.target.find(needle) != std::string::npos;
    }));
  }

  // ---- answers and rules ----

  // S3's throttling answer.
  static Answer slow_down() {
    return s3_error(503, "Slow Down", "SlowDown", "Please reduce your request rate.");
  }
  // S3's answer while a server is not ready.
  static Answer internal_error() {
    return s3_error(500, "Internal Server Error", "InternalError", "We encountered an internal error, please try again.");
  }
  static Answer s3_error(int status, std::string reason, std::string code, std::string message) {
    return Answer{.status = status,
                  .reason = std::move(reason),
                  .headers = {{"Content-Type", "application/xml"}},
                  .body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
                          message + "</Message><Resource>/</Resource><RequestId>relay</RequestId></Error>"};
  }
  // A proxy's answer with a plain body (502 Bad Gateway, 504 Gateway Timeout, ...).
  static Answer plain(int status, std::string reason) {
    return Answer{.status = status,
                  .reason = reason,
                  .headers = {{"Content-Type", "text/plain"}},
                  .body = std::to_string(status) + " " + reason + "\n"};
  }

  // The first `n` requests that `match` accepts (every request when it is empty) get
  // `answer` (or `action` with it); the rest pass.
  static Rule first(int n, Answer answer, std::function<bool(const Request&)> match = {},
                    Action action = Action::ANSWER) {
    auto left = std::make_shared<std::atomic<int>>(n);
    return [left, answer = std::move(answer), match = std::move(match), action](const Request& r, int) {
      if ((!match || match(r)) && left->fetch_sub(1) > 0) return Decision{.action = action, .answer = answer};
      return Decision{};
    };
  }
  // Every request that `match` accepts gets `answer`.
  static Rule always(Answer answer, std::function<bool(const Request&)> match = {}) {
    return [answer = std::move(answer), match = std::move(match)](const Request& r, int) {
      if (!match || match(r)) return Decision{.action = Action::ANSWER, .answer = answer};
      return Decision{};
    };
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      open_.push_back(client);
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  void forget(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }

  // The answer to a request of `method`: a HEAD answer carries no body (its
  // Content-Length is the one a GET would get), or the client would read the body as
  // the start of the next answer on the connection.
  static std::string answer_text(const Answer& a, std::string_view method) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
    for (const auto& [n, v] : a.headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
    if (method != "HEAD") out += a.body;
    return out;
  }

  void record(Request request, Action action, int status) {
    std::lock_guard lock(mutex_);
    seen_.push_back(Seen{std::move(request), action, status});
  }

  // One client connection: its requests one after the other, over one server connection
  // made when the first request passes.
  void serve(int client) {
    using namespace http_relay_detail;
    Reader in(client);
    int server = -1;
    std::unique_ptr<Reader> from_server;
    for (;;) {
      auto start = in.line();
      if (!start || *start == "\r\n") break;
      std::string raw_headers;
      auto headers = read_headers(in, raw_headers);
      if (!headers) break;
      Request request;
      {
        const std::string& s = *start;
        const auto sp1 = s.find(' ');
        const auto sp2 = s.find(' ', sp1 + 1);
        request.method = s.substr(0, sp1);
        request.target = s.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      request.headers = *headers;
      if (auto expect = header(*headers, "Expect"); expect && iequals(*expect, "100-continue")) {
        if (!write_all(client, "HTTP/1.1 100 Continue\r\n\r\n")) break;
        // Not passed on: the server would answer 100 again.
        std::string kept;
        for (const auto& [n, v] : *headers) {
          if (!iequals(n, "Expect")) kept += n + ": " + v + "\r\n";
        }
        raw_headers = kept + "\r\n";
      }
      std::string raw_body;
      if (!read_body(in, *headers, false, raw_body, request.body)) break;

      Decision decision;
      {
        std::lock_guard lock(mutex_);
        if (rule_) decision = rule_(request, static_cast<int>(seen_.size()));
      }
      if (decision.action == Action::ANSWER) {
        record(request, decision.action, decision.answer.status);
        if (!write_all(client, answer_text(decision.answer, request.method))) break;
        continue;
      }
      if (decision.action == Action::CLOSE) {
        record(request, decision.action, 0);
        break;
      }
      if (server < 0) {
        server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(upstream_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        from_server = std::make_unique<Reader>(server);
      }
      if (!write_all(server, *start + raw_headers + raw_body)) break;
      // The server's answer, 1xx answers skipped.
      std::string raw_answer;
      int status = 0;
      Headers answer_headers;
      for (;;) {
        auto status_line = from_server->line();
        if (!status_line) break;
        raw_answer = *status_line;
        status = std::stoi(status_line->substr(status_line->find(' ') + 1, 3));
        auto h = read_headers(*from_server, raw_answer);
        if (!h) {
          status = 0;
          break;
        }
        answer_headers = *h;
        if (status >= 200) break;
      }
      if (status == 0) break;
      std::string answer_body;
      const bool bodyless = request.method == "HEAD" || status == 204 || status == 304;
      if (!bodyless && !read_body(*from_server, answer_headers, true, raw_answer, answer_body)) break;
      if (decision.action == Action::PASS_THEN_CLOSE) {
        record(request, decision.action, 0);
        break;
      }
      if (decision.action == Action::PASS_THEN_ANSWER) {
        record(request, decision.action, decision.answer.status);
        if (!write_all(client, answer_text(decision.answer, request.method))) break;
      } else {
        record(request, decision.action, status);
        if (!write_all(client, raw_answer)) break;
      }
      if (auto connection = header(answer_headers, "Connection"); connection && iequals(*connection, "close")) break;
    }
    if (server >= 0) ::close(server);
    forget(client);
  }

  int upstream_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Rule rule_;
  std::vector<Seen> seen_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread accepter_;
};

}  // namespace tavlo_test
