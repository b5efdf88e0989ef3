// The RESP client (see redis.hpp): URL reading, command encoding, one connection's
// exchanges (replies read by RespReader), the bounded pool of the asynchronous client and
// the blocking client.

#include "tavlo_datastore/net/redis.hpp"
#include "tavlo_datastore/net/resp_reader_internal.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <boost/system/system_error.hpp>


namespace asio = boost::asio;

namespace tavlo_datastore::net {

using tavlo_core::Task;

// ---- replies ----

namespace {

void append_debug(const RedisReply& r, std::string& out) {
  switch (r.type) {
    case RedisReply::Type::STRING: out += '"' + r.str + '"'; break;
    case RedisReply::Type::STATUS: out += r.str; break;
    case RedisReply::Type::ERROR: out += "(error) " + r.str; break;
    case RedisReply::Type::INTEGER: out += std::to_string(r.integer); break;
    case RedisReply::Type::NIL: out += "nil"; break;
    case RedisReply::Type::ARRAY:
      out += '[';
      for (std::size_t i = 0; i < r.elements.size(); ++i) {
        if (i) out += ", ";
        append_debug(r.elements[i], out);
      }
      out += ']';
      break;
  }
}

}  // namespace

std::string RedisReply::debug_string() const {
  std::string out;
  append_debug(*this, out);
  return out;
}

std::string RedisResponseError::prefix() const {
  const std::string text = what();
  const std::size_t end = text.find(' ');
  const std::string word = text.substr(0, end);
  if (word.empty()) return {};
  for (char c : word) {
    if (!(c >= 'A' && c <= 'Z') && c != '_') return {};
  }
  return word;
}

void raise_if_error(const RedisReply& reply) {
  if (reply.is_error()) throw RedisResponseError(reply.str);
}

// ---- URLs ----

namespace {

[[noreturn]] void invalid_url(const std::string& why) { throw tavlo_core::ValueError("Invalid Redis URL: " + why); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::int64_t parse_number(std::string_view text, const std::string& what) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) invalid_url(what + " is not a number");
  return value;
}

// Reads "user:password" (either part may be empty) into the options.
void read_user_info(std::string_view info, RedisClientOptions& options) {
  const std::size_t colon = info.find(':');
  const std::string_view user = info.substr(0, colon);
  if (!user.empty()) options.username = percent_decode(user);
  if (colon != std::string_view::npos) {
    const std::string_view password = info.substr(colon + 1);
    if (!password.empty()) options.password = percent_decode(password);
  }
}

void read_query(std::string_view query, RedisClientOptions& options) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    const std::string value = eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
    if (key == "db") {
      options.db = parse_number(value, "the database");
    } else if (key == "ssl_ca_certs") {
      options.tls_ca_file = value;
    }
  }
}

}  // namespace

RedisClientOptions RedisClientOptions::from_url(std::string_view url) {
  RedisClientOptions options;
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) invalid_url("expected redis://, rediss:// or unix://");
  const std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  std::string_view query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (scheme == "unix") {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) invalid_url("a unix socket URL needs an absolute path");
    const std::string_view head = rest.substr(0, slash);
    if (const std::size_t at = head.rfind('@'); at != std::string_view::npos) {
      read_user_info(head.substr(0, at), options);
    } else if (!head.empty()) {
      invalid_url("a unix socket URL needs an absolute path");
    }
    const std::string_view path = rest.substr(slash);
    if (path.size() < 2) invalid_url("a unix socket URL needs an absolute path");
    options.unix_socket = percent_decode(path);
    read_query(query, options);
    return options;
  }
  if (scheme != "redis" && scheme != "rediss") invalid_url("expected redis://, rediss:// or unix://");
  options.tls = scheme == "rediss";
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    read_user_info(authority.substr(0, at), options);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) invalid_url("unclosed [ in the host");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') invalid_url("unexpected text after the host");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) invalid_url("no host");
  options.host = percent_decode(host);
  if (!port.empty()) {
    const std::int64_t p = parse_number(port, "the port");
    if (p < 1 || p > 65535) invalid_url("the port is out of range");
    options.port = static_cast<int>(p);
  }
  if (!path.empty()) options.db = parse_number(path, "the database");
  read_query(query, options);
  return options;
}

std::string RedisClientOptions::endpoint() const {
  if (unix_socket) return *unix_socket;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// ---- encoding and reading ----

namespace {

void append_header(char type, std::size_t n, std::string& out) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out += type;
  out.append(digits, end);
  out += "\r\n";
}

void encode_command(const RedisCommand& command, std::string& out) {
  append_header('*', command.size(), out);
  for (const std::string& arg : command) {
    append_header('$', arg.size(), out);
    out += arg;
    out += "\r\n";
  }
}

// A size that holds the encoding of the commands (headers counted at their longest).
std::size_t encoded_size(const RedisCommand& command) {
  std::size_t size = 24;
  for (const std::string& a : command) size += a.size() + 24;
  return size;
}

std::string encode(const std::vector<RedisCommand>& commands) {
  std::size_t size = 0;
  for (const RedisCommand& c : commands) size += encoded_size(c);
  std::string out;
  out.reserve(size);
  for (const RedisCommand& c : commands) encode_command(c, out);
  return out;
}

constexpr std::string_view MULTI_BYTES = "*1\r\n$5\r\nMULTI\r\n";
constexpr std::string_view EXEC_BYTES = "*1\r\n$4\r\nEXEC\r\n";

// MULTI, the commands and EXEC.
std::string encode_transaction(const std::vector<RedisCommand>& commands) {
  std::string bytes;
  std::size_t size = MULTI_BYTES.size() + EXEC_BYTES.size();
  for (const RedisCommand& c : commands) size += encoded_size(c);
  bytes.reserve(size);
  bytes += MULTI_BYTES;
  for (const RedisCommand& c : commands) encode_command(c, bytes);
  bytes += EXEC_BYTES;
  return bytes;
}

// ---- one connection ----

using tcp = asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;
using UnixSocket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

std::string describe(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "the server closed the connection";
  return ec.message();
}

// One connection. Its socket is watched by one execution context at a time: the
// context of `ex_` (its home: the library's I/O context for the pool, the private
// context of the blocking client), or, for one round trip, the caller's own
// context (exchange_on; plain TCP and unix sockets only). Between such round trips
// the socket is detached: no reactor watches it until the next one.
//
// The deadline timer always lives at home. Its state, the descriptor while the
// socket is away and every closing of the stream are guarded by `mu_`, so that an
// expiry at home never races with a round trip elsewhere: it shuts the socket
// down there (the pending read or write ends at once) instead of closing it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, const RedisClientOptions& options, std::shared_ptr<asio::ssl::context> ssl,
             std::uint64_t generation, bool lazy_timer = true)
      : ex_(std::move(ex)),
        home_(&asio::query(ex_, asio::execution::context)),
        options_(options),
        ssl_(std::move(ssl)),
        timer_(ex_),
        generation_(generation),
        lazy_timer_(lazy_timer) {}
  ~Connection() { close_stream(); }

  std::uint64_t generation() const noexcept { return generation_; }
  bool broken() const noexcept { return broken_; }

  // Connects, logs in and selects the database (at home).
  Task<void> open(Clock::time_point deadline) {
    arm(deadline, true);
    std::exception_ptr failure;
    std::vector<RedisCommand> hello;
    if (options_.password) {
      if (options_.username) {
        hello.push_back({"AUTH", *options_.username, *options_.password});
      } else {
        hello.push_back({"AUTH", *options_.password});
      }
    }
    if (options_.db != 0) hello.push_back({"SELECT", std::to_string(options_.db)});
    std::vector<RedisReply> replies;
    try {
      co_await connect_stream();
      if (!hello.empty()) {
        co_await write_all(encode(hello));
        co_await read_replies(hello.size(), replies);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    const bool timed_out = disarm();
    if (failure) fail(failure, timed_out, "connecting to");
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (!replies[i].is_error()) continue;
      broken_ = true;
      close_stream();
      const bool auth = hello[i][0] == "AUTH";
      throw RedisAuthenticationError((auth ? "Authentication failed for Redis at " : "Selecting the database failed at ") +
                                     options_.endpoint() + ": " + replies[i].str);
    }
  }

  // Writes `bytes` (`count` commands) and reads `count` replies, at home. `Replies`
  // says how they are read: a vector of reply trees, or one reply read flat
  // (RespFlatReply, for one command).
  template <class Replies = std::vector<RedisReply>>
  Task<Replies> exchange(std::string bytes, std::size_t count, Clock::time_point deadline) {
    co_return co_await exchange_on<Replies>(ex_, std::move(bytes), count, deadline);
  }

  // The same round trip with the socket watched by `driver`'s context: the caller's
  // own, whose thread then writes, waits and reads itself. The socket is detached
  // again at the end, so that nothing of that context stays in the connection.
  template <class Replies = std::vector<RedisReply>>
  Task<Replies> exchange_on(asio::any_io_executor driver, std::string bytes, std::size_t count,
                            Clock::time_point deadline) {
    Replies replies;
    if constexpr (std::is_same_v<Replies, std::vector<RedisReply>>) replies.reserve(count);
    std::exception_ptr failure;
    bool home = true;
    bool armed = false;
    try {
      home = move_to(driver);
      arm(deadline, home);
      armed = true;
      co_await write_all(bytes);
      co_await read_into(replies, count);
    } catch (...) {
      failure = std::current_exception();
    }
    const bool timed_out = armed && disarm();
    if (!home) detach();
    if (failure) fail(failure, timed_out, "talking to");
    // Shut down by a deadline that passed as the last reply came in: not reused.
    if (timed_out) broken_ = true;
    co_return replies;
  }

  // True when an idle connection can serve: still open and with nothing to read. A
  // server that closed it (restart, idle time-out) has left an end of stream.
  bool alive_while_idle() {
    if (broken_) return false;
    int fd = -1;
    if (auto* s = std::get_if<tcp::socket>(&stream_)) {
      fd = s->is_open() ? s->native_handle() : -1;
    } else if (auto* t = std::get_if<std::unique_ptr<SslStream>>(&stream_)) {
      fd = (*t)->lowest_layer().is_open() ? (*t)->lowest_layer().native_handle() : -1;
    } else if (auto* u = std::get_if<UnixSocket>(&stream_)) {
      fd = u->is_open() ? u->native_handle() : -1;
    } else if (auto* d = std::get_if<Detached>(&stream_)) {
      fd = d->fd;
    }
    if (fd < 0) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void close_stream() noexcept {
    std::lock_guard lock(mu_);
    close_stream_locked();
  }

 private:
  // The socket while no context watches it.
  struct Detached {
    int fd;
  };

  void close_stream_locked() noexcept {
    boost::system::error_code ec;
    away_ = false;
    if (resolver_) resolver_->cancel();
    if (auto* s = std::get_if<tcp::socket>(&stream_)) {
      s->close(ec);
    } else if (auto* t = std::get_if<std::unique_ptr<SslStream>>(&stream_)) {
      if (*t) (*t)->lowest_layer().close(ec);
    } else if (auto* u = std::get_if<UnixSocket>(&stream_)) {
      u->close(ec);
    } else if (auto* d = std::get_if<Detached>(&stream_)) {
      ::close(d->fd);
      stream_.emplace<std::monostate>();
    }
  }

  // Hands the socket to `driver`'s context unless that context watches it already.
  // True when that context is the connection's home.
  bool move_to(const asio::any_io_executor& driver) {
    asio::execution_context* const context = &asio::query(driver, asio::execution::context);
    const bool home = context == home_;
    if (context == watched_by_) return home;
    std::lock_guard lock(mu_);
    const int fd = release_fd();
    if (fd < 0) throw RedisConnectionError("Error talking to Redis at " + options_.endpoint() + ": the connection is closed");
    try {
      if (options_.unix_socket) {
        stream_.emplace<UnixSocket>(driver, asio::local::stream_protocol(), fd);
      } else {
        stream_.emplace<tcp::socket>(driver, protocol_, fd);
      }
    } catch (...) {
      ::close(fd);
      stream_.emplace<std::monostate>();
      throw;
    }
    watched_by_ = context;
    away_ = !home;
    away_fd_ = fd;
    return home;
  }

  // Ends the watch of the caller's context: the socket is kept detached.
  void detach() noexcept {
    std::lock_guard lock(mu_);
    away_ = false;
    watched_by_ = nullptr;
    const int fd = release_fd();
    if (fd >= 0) stream_.emplace<Detached>(Detached{fd});
  }

  // Takes the descriptor out of the stream (no context watches it afterwards); -1
  // when the stream is closed. Under `mu_`.
  int release_fd() noexcept {
    boost::system::error_code ec;
    int fd = -1;
    if (auto* s = std::get_if<tcp::socket>(&stream_)) {
      if (s->is_open()) fd = s->release(ec);
      if (ec) s->close(ec);
    } else if (auto* u = std::get_if<UnixSocket>(&stream_)) {
      if (u->is_open()) fd = u->release(ec);
      if (ec) u->close(ec);
    } else if (auto* d = std::get_if<Detached>(&stream_)) {
      fd = d->fd;
    }
    if (ec) fd = -1;
    stream_.emplace<std::monostate>();
    return fd;
  }

  // Starts the deadline of an exchange: when it passes first, the stream is closed (the
  // pending operation ends with operation_aborted), or shut down while it is away, and
  // `timed_out_` tells why.
  //
  // A pooled connection keeps its timer running across exchanges: each exchange only
  // moves `deadline_` (later, as every round trip has the same bound), and the timer,
  // when it expires, closes the stream if the exchange in progress is past its
  // deadline, else waits again for that deadline, else (idle) stops. A round trip then
  // costs no timer system call. A connection of the blocking client (`lazy_timer_`
  // false) cancels its timer after every exchange: its private context runs only
  // until no work is left. The timer object is only touched at home: away from it, a
  // (rare) new start is posted there.
  void arm(Clock::time_point deadline, bool at_home) {
    std::unique_lock lock(mu_);
    deadline_ = deadline;
    timed_out_ = false;
    armed_ = true;
    if (timer_running_ && timer_at_ <= deadline) return;
    const std::uint64_t id = ++timer_id_;
    timer_running_ = true;
    timer_at_ = deadline;
    lock.unlock();
    if (at_home) {
      launch_timer(id, deadline);
    } else {
      asio::post(ex_, [weak = weak_from_this(), id, deadline] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard relock(self->mu_);
          if (self->timer_id_ != id) return;  // started again meanwhile
        }
        self->launch_timer(id, deadline);
      });
    }
  }

  // At home.
  void launch_timer(std::uint64_t id, Clock::time_point at) {
    timer_.expires_at(at);
    std::weak_ptr<Connection> weak = weak_from_this();
    timer_.async_wait([weak, id](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->mu_);
      // A later start replaced this wait.
      if (self->timer_id_ != id) return;
      self->timer_running_ = false;
      if (ec || !self->armed_) return;
      if (Clock::now() < self->deadline_) {
        const std::uint64_t next = ++self->timer_id_;
        const Clock::time_point at = self->deadline_;
        self->timer_running_ = true;
        self->timer_at_ = at;
        lock.unlock();
        self->launch_timer(next, at);
        return;
      }
      self->timed_out_ = true;
      if (self->away_) {
        ::shutdown(self->away_fd_, SHUT_RDWR);
      } else {
        self->close_stream_locked();
      }
    });
  }

  // Ends the deadline; true when it had passed.
  bool disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
    if (!lazy_timer_ && timer_running_) {
      ++timer_id_;
      timer_running_ = false;
      timer_.cancel();
    }
    return timed_out_;
  }

  // Marks the connection broken and raises the failure as the client's error: a
  // time-out, the caller's cancellation (unchanged), or a connection error.
  [[noreturn]] void fail(const std::exception_ptr& failure, bool timed_out, const char* doing) {
    broken_ = true;
    close_stream();
    if (timed_out) {
      throw RedisTimeoutError(std::string("Timeout ") + (doing[0] == 'c' ? "connecting to" : "reading from") +
                              " Redis at " + options_.endpoint());
    }
    if (tavlo_core::is_cancellation(failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const RedisError&) {
      throw;
    } catch (const boost::system::system_error& e) {
      throw RedisConnectionError(std::string("Error ") + doing + " Redis at " + options_.endpoint() + ": " +
                                 describe(e.code()));
    } catch (const std::exception& e) {
      throw RedisConnectionError(std::string("Error ") + doing + " Redis at " + options_.endpoint() + ": " +
                                 e.what());
    }
  }

  Task<void> connect_stream() {
    if (options_.unix_socket) {
      watched_by_ = home_;
      stream_.emplace<UnixSocket>(ex_);
      co_await std::get<UnixSocket>(stream_).async_connect(
          asio::local::stream_protocol::endpoint(*options_.unix_socket), asio::use_awaitable);
      co_return;
    }
    resolver_.emplace(ex_);
    auto endpoints =
        co_await resolver_->async_resolve(options_.host, std::to_string(options_.port), asio::use_awaitable);
    resolver_.reset();
    watched_by_ = home_;
    tcp::socket& socket = stream_.emplace<tcp::socket>(ex_);
    const tcp::endpoint peer = co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    protocol_ = peer.protocol();
    socket.set_option(tcp::no_delay(true));
    if (!options_.tls) co_return;
    auto tls = std::make_unique<SslStream>(std::move(socket), *ssl_);
    stream_ = std::move(tls);
    SslStream& stream = *std::get<std::unique_ptr<SslStream>>(stream_);
    boost::system::error_code ec;
    asio::ip::make_address(options_.host, ec);
    if (ec) SSL_set_tlsext_host_name(stream.native_handle(), options_.host.c_str());
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(options_.host));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }

  Task<void> write_all(const std::string& bytes) {
    const auto buffer = asio::buffer(bytes);
    if (auto* s = std::get_if<tcp::socket>(&stream_)) {
      co_await asio::async_write(*s, buffer, asio::use_awaitable);
    } else if (auto* t = std::get_if<std::unique_ptr<SslStream>>(&stream_)) {
      co_await asio::async_write(**t, buffer, asio::use_awaitable);
    } else {
      co_await asio::async_write(std::get<UnixSocket>(stream_), buffer, asio::use_awaitable);
    }
  }

  Task<std::size_t> read_some() {
    const auto buffer = asio::buffer(input_);
    if (auto* s = std::get_if<tcp::socket>(&stream_)) co_return co_await s->async_read_some(buffer, asio::use_awaitable);
    if (auto* t = std::get_if<std::unique_ptr<SslStream>>(&stream_)) {
      co_return co_await (*t)->async_read_some(buffer, asio::use_awaitable);
    }
    co_return co_await std::get<UnixSocket>(stream_).async_read_some(buffer, asio::use_awaitable);
  }

  Task<void> read_replies(std::size_t count, std::vector<RedisReply>& replies) {
    while (replies.size() < count) {
      bool ok = true;
      if (std::optional<RedisReply> reply = reader_.next(ok)) {
        replies.push_back(std::move(*reply));
        continue;
      }
      if (!ok) throw RedisConnectionError("Protocol error from Redis at " + options_.endpoint() + ": " + reader_.error());
      const std::size_t n = co_await read_some();
      if (!reader_.feed(input_.data(), n)) {
        throw RedisConnectionError("Protocol error from Redis at " + options_.endpoint() + ": " + reader_.error());
      }
    }
  }

  // The two forms of the replies of a round trip (see exchange).
  Task<void> read_into(std::vector<RedisReply>& replies, std::size_t count) { return read_replies(count, replies); }
  Task<void> read_into(RespFlatReply& reply, std::size_t /* one */) { return read_flat(reply); }

  Task<void> read_flat(RespFlatReply& reply) {
    for (;;) {
      bool ok = true;
      if (reader_.next_flat(reply, ok)) co_return;
      if (!ok) throw RedisConnectionError("Protocol error from Redis at " + options_.endpoint() + ": " + reader_.error());
      const std::size_t n = co_await read_some();
      if (!reader_.feed(input_.data(), n)) {
        throw RedisConnectionError("Protocol error from Redis at " + options_.endpoint() + ": " + reader_.error());
      }
    }
  }

  asio::any_io_executor ex_;
  asio::execution_context* home_;
  const RedisClientOptions& options_;
  std::shared_ptr<asio::ssl::context> ssl_;
  asio::steady_timer timer_;
  std::optional<tcp::resolver> resolver_;
  std::variant<std::monostate, tcp::socket, std::unique_ptr<SslStream>, UnixSocket, Detached> stream_;
  tcp protocol_ = tcp::v4();
  // The context whose reactor watches the socket; null while detached.
  asio::execution_context* watched_by_ = nullptr;
  RespReader reader_;
  std::array<char, 16384> input_{};
  std::uint64_t generation_;
  bool lazy_timer_;
  bool broken_ = false;
  // Guarded by mu_: the deadline, the timer's state, and the descriptor of a socket
  // that is away (which the timer shuts down but never closes).
  std::mutex mu_;
  Clock::time_point deadline_{};
  Clock::time_point timer_at_{};
  std::uint64_t timer_id_ = 0;
  bool timer_running_ = false;
  bool armed_ = false;
  bool timed_out_ = false;
  bool away_ = false;
  int away_fd_ = -1;
};

std::shared_ptr<asio::ssl::context> make_ssl_context(const RedisClientOptions& options) {
  if (!options.tls) return nullptr;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  if (options.tls_ca_file) {
    ctx->load_verify_file(*options.tls_ca_file);
  } else {
    ctx->set_default_verify_paths();
  }
  return ctx;
}

std::vector<RedisReply> checked(std::vector<RedisReply> replies, bool raise_on_error) {
  if (raise_on_error) {
    for (const RedisReply& r : replies) raise_if_error(r);
  }
  return replies;
}

// EXEC's replies from the replies of MULTI, the queued commands and EXEC.
std::vector<RedisReply> exec_replies(std::vector<RedisReply> replies) {
  RedisReply& exec = replies.back();
  if (exec.is_error()) {
    for (std::size_t i = 1; i + 1 < replies.size(); ++i) raise_if_error(replies[i]);
    raise_if_error(exec);
  }
  raise_if_error(replies.front());
  if (exec.is_nil()) throw RedisResponseError("EXECABORT Transaction discarded because a watched key changed.");
  std::vector<RedisReply> out = std::move(exec.elements);
  for (const RedisReply& r : out) raise_if_error(r);
  return out;
}

// True when a command changes the state of its connection (database, login, protocol,
// transaction, subscriptions): such a connection is closed after its round trip
// rather than handed to the next caller.
bool changes_connection(const RedisCommand& command) {
  if (command.empty()) return false;
  const std::string& name = command.front();
  if (name.size() < 4 || name.size() > 11) return false;
  for (std::string_view stateful : {"SELECT", "AUTH", "HELLO", "RESET", "MULTI", "WATCH", "CLIENT", "SUBSCRIBE",
                                    "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR", "READONLY", "READWRITE"}) {
    if (name.size() != stateful.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      same = std::toupper(static_cast<unsigned char>(name[i])) == stateful[i];
    }
    if (same) return true;
  }
  return false;
}

bool changes_connection(const std::vector<RedisCommand>& commands) {
  return std::any_of(commands.begin(), commands.end(),
                     [](const RedisCommand& c) { return changes_connection(c); });
}

}  // namespace

// ---- the asynchronous client ----

namespace {

// True when `ex` is an io_context's executor or a strand of one: that context's
// reactor can watch a socket, so such a caller's round trip can be driven on its own
// thread (see RedisClient::Impl::submit).
bool drives_sockets(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  return ex.target<Plain>() != nullptr || ex.target<asio::strand<Plain>>() != nullptr;
}

}  // namespace

// The pool (`idle`, `waiters`, `open`, `generation`) is guarded by `mu`. Connections
// are opened, and waiters wait and are woken, on `ex`, the library's one I/O thread.
//
// A round trip on an idle connection, when nobody waits for one, is driven where its
// caller runs if that is an io_context (or a strand of one) and the connection is
// not TLS: the caller's thread writes the command, its context watches the socket
// for the reply, and the caller resumes there, as a blocking call would, instead of
// hopping to the I/O thread and back. Every other round trip runs on the I/O thread.
struct RedisClient::Impl : std::enable_shared_from_this<RedisClient::Impl> {
  // A caller waiting on `ex` for a connection. Woken, it is handed the connection that
  // came back, or told that a place is free for a new one.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool woken = false;
    std::shared_ptr<Connection> handed;
  };

  Impl(RedisClientOptions o) : options(std::move(o)), ex(io_executor_after_tls_init()), ssl(make_ssl_context(options)) {
    if (options.max_connections == 0) options.max_connections = 1;
  }

  // The library's I/O executor, with the TLS library initialised first: its exit-time
  // clean-up is then registered before the I/O thread exists, so it runs after that
  // thread has been joined and has freed its own per-thread TLS state.
  static asio::any_io_executor io_executor_after_tls_init() {
    OPENSSL_init_ssl(0, nullptr);
    return tavlo_core::io_executor();
  }

  // Runs a round trip for the calling coroutine (on its executor), its replies read
  // as `Replies` (see Connection::exchange). A connection whose state a command
  // changed (`reusable` false) is closed afterwards.
  // `timeout` bounds the round trip (none: command_timeout).
  template <class Replies = std::vector<RedisReply>>
  Task<Replies> submit(std::string bytes, std::size_t count, bool reusable,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto self = shared_from_this();
    const std::chrono::milliseconds bound = timeout.value_or(options.command_timeout);
    asio::any_io_executor caller = co_await asio::this_coro::executor;
    if (!options.tls && drives_sockets(caller)) {
      if (std::shared_ptr<Connection> c = take_idle()) {
        co_return co_await run_here<Replies>(std::move(c), std::move(bytes), count, reusable, std::move(caller), bound);
      }
    }
    co_return co_await tavlo_core::run_on(ex, run<Replies>(std::move(bytes), count, reusable, bound));
  }

  // Gives a connection back once a round trip driven by its caller has ended, or when
  // that round trip's coroutine is destroyed unfinished (its context went away): the
  // connection is then closed.
  struct Lease {
    Lease(std::shared_ptr<Impl> impl, std::shared_ptr<Connection> connection, bool reusable)
        : impl(std::move(impl)), connection(std::move(connection)), reusable(reusable) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (connection) impl->release_elsewhere(std::move(connection), reusable && finished);
    }
    std::shared_ptr<Impl> impl;
    std::shared_ptr<Connection> connection;
    bool reusable;
    bool finished = false;
  };

  // On the caller's executor.
  template <class Replies>
  Task<Replies> run_here(std::shared_ptr<Connection> connection, std::string bytes, std::size_t count, bool reusable,
                         asio::any_io_executor caller, std::chrono::milliseconds timeout) {
    Lease lease(shared_from_this(), connection, reusable);
    Replies replies = co_await connection->exchange_on<Replies>(std::move(caller), std::move(bytes), count,
                                                                Clock::now() + timeout);
    lease.finished = true;
    co_return replies;
  }

  // An idle connection that can serve at once, when nobody waits for one (they come
  // first); else null.
  std::shared_ptr<Connection> take_idle() {
    std::lock_guard lock(mu);
    if (!waiters.empty()) return nullptr;
    return pop_idle();
  }

  // Under `mu`.
  std::shared_ptr<Connection> pop_idle() {
    while (!idle.empty()) {
      std::shared_ptr<Connection> c = std::move(idle.back());
      idle.pop_back();
      if (c->alive_while_idle()) return c;
      c->close_stream();
      --open;
    }
    return nullptr;
  }

  // Everything below runs on `ex`.
  template <class Replies>
  Task<Replies> run(std::string bytes, std::size_t count, bool reusable, std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    const Clock::time_point started = Clock::now();
    std::shared_ptr<Connection> connection = co_await acquire(started + options.pool_timeout.value_or(timeout));
    Replies replies;
    std::exception_ptr failure;
    try {
      replies = co_await connection->exchange<Replies>(std::move(bytes), count, Clock::now() + timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    release(std::move(connection), reusable);
    if (failure) std::rethrow_exception(failure);
    co_return replies;
  }

  Task<std::shared_ptr<Connection>> acquire(Clock::time_point wait_deadline) {
    for (;;) {
      std::shared_ptr<Waiter> waiter;
      std::shared_ptr<Connection> c;
      bool fresh = false;
      {
        std::lock_guard lock(mu);
        c = pop_idle();
        if (!c) {
          if (open < options.max_connections) {
            ++open;
            c = std::make_shared<Connection>(ex, options, ssl, generation);
            fresh = true;
          } else {
            waiter = std::make_shared<Waiter>(ex);
            waiter->timer.expires_at(wait_deadline);
            waiters.push_back(waiter);
          }
        }
      }
      if (c) {
        if (!fresh) co_return c;
        std::exception_ptr failure;
        try {
          co_await c->open(Clock::now() + options.connect_timeout);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          {
            std::lock_guard lock(mu);
            --open;
            wake_one();
          }
          std::rethrow_exception(failure);
        }
        co_return c;
      }
      boost::system::error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      bool woken = false;
      {
        std::lock_guard lock(mu);
        std::erase(waiters, waiter);
        woken = waiter->woken;
        c = std::move(waiter->handed);
        if (c && !c->alive_while_idle()) {
          c->close_stream();
          --open;
          c.reset();
        }
      }
      if (c) co_return c;
      if (woken) continue;
      if (ec == asio::error::operation_aborted) tavlo_core::throw_cancelled();
      throw RedisTimeoutError("Timeout waiting for a free connection to Redis at " + options.endpoint());
    }
  }

  void release(std::shared_ptr<Connection> c, bool reusable) {
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(mu);
      woken = put_back(std::move(c), reusable);
    }
    if (woken) woken->timer.cancel();
  }

  // From a caller's thread: the waiter's timer is cancelled on the I/O thread, where
  // it waits.
  void release_elsewhere(std::shared_ptr<Connection> c, bool reusable) {
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(mu);
      woken = put_back(std::move(c), reusable);
    }
    if (woken) asio::post(ex, [woken] { woken->timer.cancel(); });
  }

  // Under `mu`. Gives a connection back: to the first waiter when one waits (or, for a
  // connection that is closed, the place it frees), else to the idle ones. Returns the
  // waiter to wake.
  std::shared_ptr<Waiter> put_back(std::shared_ptr<Connection> c, bool reusable) {
    const bool keep = reusable && !c->broken() && c->generation() == generation;
    if (!keep) {
      c->close_stream();
      --open;
    }
    if (waiters.empty()) {
      if (keep) idle.push_back(std::move(c));
      return nullptr;
    }
    std::shared_ptr<Waiter> w = std::move(waiters.front());
    waiters.pop_front();
    w->woken = true;
    if (keep) w->handed = std::move(c);
    return w;
  }

  // Under `mu`, on `ex`.
  void wake_one() {
    if (waiters.empty()) return;
    std::shared_ptr<Waiter> w = std::move(waiters.front());
    waiters.pop_front();
    w->woken = true;
    w->timer.cancel();
  }

  // On `ex`.
  void close_idle() {
    std::lock_guard lock(mu);
    ++generation;
    for (auto& c : idle) c->close_stream();
    open -= idle.size();
    idle.clear();
  }

  RedisClientOptions options;
  asio::any_io_executor ex;
  std::shared_ptr<asio::ssl::context> ssl;
  std::mutex mu;
  std::deque<std::shared_ptr<Connection>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::atomic<std::size_t> open{0};
  std::uint64_t generation = 0;
};

namespace {

Task<void> close_on_io(std::shared_ptr<RedisClient::Impl> impl) {
  impl->close_idle();
  co_return;
}

}  // namespace

RedisClient::RedisClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<RedisClient> RedisClient::create(RedisClientOptions options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  return std::shared_ptr<RedisClient>(new RedisClient(std::move(impl)));
}

RedisClient::~RedisClient() {
  // Idle connections are closed on their own thread.
  auto impl = std::move(impl_);
  asio::any_io_executor ex = impl->ex;
  asio::post(ex, [impl = std::move(impl)] { impl->close_idle(); });
}

Task<RedisReply> RedisClient::command(RedisCommand command) { return this->command(std::move(command), RedisCallOptions{}); }

Task<RedisReply> RedisClient::command(RedisCommand command, RedisCallOptions call) {
  std::string bytes;
  bytes.reserve(encoded_size(command));
  encode_command(command, bytes);
  const bool reusable = !changes_connection(command);
  std::vector<RedisReply> replies = co_await impl_->submit(std::move(bytes), 1, reusable, call.timeout);
  raise_if_error(replies.front());
  co_return std::move(replies.front());
}

Task<RespFlatReply> command_flat(std::shared_ptr<RedisClient> client, RedisCommand command) {
  std::string bytes;
  bytes.reserve(encoded_size(command));
  encode_command(command, bytes);
  const bool reusable = !changes_connection(command);
  std::shared_ptr<RedisClient::Impl> impl = client->impl_;
  RespFlatReply reply = co_await impl->submit<RespFlatReply>(std::move(bytes), 1, reusable);
  if (reply.item(0).type == RedisReply::Type::ERROR) throw RedisResponseError(std::string(reply.str(0)));
  co_return reply;
}

Task<std::vector<RedisReply>> RedisClient::pipeline(std::vector<RedisCommand> commands, bool raise_on_error) {
  return pipeline(std::move(commands), raise_on_error, RedisCallOptions{});
}

Task<std::vector<RedisReply>> RedisClient::pipeline(std::vector<RedisCommand> commands, bool raise_on_error,
                                                    RedisCallOptions call) {
  if (commands.empty()) co_return std::vector<RedisReply>{};
  std::string bytes = encode(commands);
  const bool reusable = !changes_connection(commands);
  auto replies = co_await impl_->submit(std::move(bytes), commands.size(), reusable, call.timeout);
  co_return checked(std::move(replies), raise_on_error);
}

Task<std::vector<RedisReply>> RedisClient::transaction(std::vector<RedisCommand> commands) {
  return transaction(std::move(commands), RedisCallOptions{});
}

Task<std::vector<RedisReply>> RedisClient::transaction(std::vector<RedisCommand> commands, RedisCallOptions call) {
  if (commands.empty()) co_return std::vector<RedisReply>{};
  const bool reusable = !changes_connection(commands);
  const std::size_t count = commands.size() + 2;
  std::string bytes = encode_transaction(commands);
  commands = {};
  auto replies = co_await impl_->submit(std::move(bytes), count, reusable, call.timeout);
  co_return exec_replies(std::move(replies));
}

Task<void> RedisClient::close() { co_await tavlo_core::run_on(impl_->ex, close_on_io(impl_)); }

// ---- leases ----

// A leased connection and what its commands did to it. Calls run on the I/O thread;
// `mu` guards the fields against a release from another thread.
struct RedisConnectionLease::State {
  std::shared_ptr<RedisClient::Impl> impl;
  std::mutex mu;
  std::shared_ptr<Connection> connection;  // null once released
  bool changed = false;                    // a command changed the connection's state
  bool watching = false;                   // a WATCH is open
  bool in_multi = false;                   // a MULTI is open
  bool busy = false;                       // a round trip is under way
  bool release_after = false;              // released during that round trip

  ~State() { release(); }

  // The connection for the next round trip (marked busy), or RedisConnectionError.
  std::shared_ptr<Connection> begin_round_trip() {
    std::lock_guard lock(mu);
    if (!connection || connection->broken()) {
      throw RedisConnectionError("Error talking to Redis at " + impl->options.endpoint() +
                                 ": the leased connection is closed");
    }
    busy = true;
    return connection;
  }

  void end_round_trip() {
    bool release_now = false;
    {
      std::lock_guard lock(mu);
      busy = false;
      release_now = release_after;
      // Released while its replies were read: its state is not followed any more.
      if (release_now) changed = true;
    }
    if (release_now) release();
  }

  // Follows the connection's WATCH and MULTI state through a command and its reply.
  void note(const RedisCommand& command, const RedisReply& reply) {
    if (command.empty()) return;
    std::string name = command.front();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::lock_guard lock(mu);
    if (reply.is_error()) {
      // A refused WATCH, MULTI, EXEC or DISCARD leaves the state unknown.
      if (name == "WATCH" || name == "MULTI" || name == "EXEC" || name == "DISCARD" || name == "UNWATCH") changed = true;
      return;
    }
    if (name == "WATCH") {
      watching = true;
    } else if (name == "MULTI") {
      in_multi = true;
    } else if (name == "EXEC" || name == "DISCARD") {
      in_multi = false;
      watching = false;
    } else if (name == "UNWATCH") {
      if (!in_multi) watching = false;
    } else if (changes_connection(command)) {
      changed = true;
    }
  }

  void release() {
    std::shared_ptr<Connection> c;
    bool keep = false;
    {
      std::lock_guard lock(mu);
      if (busy) {
        release_after = true;
        return;
      }
      c = std::move(connection);
      if (!c) return;
      keep = !changed && !watching && !in_multi && !c->broken();
    }
    impl->release_elsewhere(std::move(c), keep);
  }
};

namespace {

using LeaseState = RedisConnectionLease::State;

// One round trip over the leased connection, on the I/O thread.
Task<std::vector<RedisReply>> lease_exchange(std::shared_ptr<LeaseState> state, std::string bytes, std::size_t count,
                                             RedisCallOptions call) {
  std::shared_ptr<Connection> connection = state->begin_round_trip();
  const Clock::time_point deadline = Clock::now() + call.timeout.value_or(state->impl->options.command_timeout);
  std::vector<RedisReply> replies;
  std::exception_ptr failure;
  try {
    replies = co_await tavlo_core::run_on(state->impl->ex, connection->exchange(std::move(bytes), count, deadline));
  } catch (...) {
    failure = std::current_exception();
  }
  state->end_round_trip();
  if (failure) std::rethrow_exception(failure);
  co_return replies;
}

Task<std::shared_ptr<Connection>> acquire_on_io(std::shared_ptr<RedisClient::Impl> impl, Clock::time_point deadline) {
  co_return co_await impl->acquire(deadline);
}

}  // namespace

RedisConnectionLease::RedisConnectionLease(std::shared_ptr<State> state) : state_(std::move(state)) {}

RedisConnectionLease::~RedisConnectionLease() { state_->release(); }

void RedisConnectionLease::release() { state_->release(); }

bool RedisConnectionLease::broken() const {
  std::lock_guard lock(state_->mu);
  return !state_->connection || state_->connection->broken();
}

Task<RedisReply> RedisConnectionLease::command(RedisCommand command, RedisCallOptions call) {
  std::shared_ptr<State> state = state_;
  std::string bytes;
  bytes.reserve(encoded_size(command));
  encode_command(command, bytes);
  std::vector<RedisReply> replies = co_await lease_exchange(state, std::move(bytes), 1, call);
  state->note(command, replies.front());
  raise_if_error(replies.front());
  co_return std::move(replies.front());
}

Task<std::vector<RedisReply>> RedisConnectionLease::pipeline(std::vector<RedisCommand> commands, bool raise_on_error,
                                                             RedisCallOptions call) {
  std::shared_ptr<State> state = state_;
  if (commands.empty()) co_return std::vector<RedisReply>{};
  std::vector<RedisReply> replies = co_await lease_exchange(state, encode(commands), commands.size(), call);
  for (std::size_t i = 0; i < commands.size(); ++i) state->note(commands[i], replies[i]);
  co_return checked(std::move(replies), raise_on_error);
}

Task<std::optional<std::vector<RedisReply>>> RedisConnectionLease::transaction(std::vector<RedisCommand> commands,
                                                                               RedisCallOptions call) {
  std::shared_ptr<State> state = state_;
  if (commands.empty()) co_return std::vector<RedisReply>{};
  const std::size_t count = commands.size() + 2;
  std::vector<RedisReply> replies = co_await lease_exchange(state, encode_transaction(commands), count, call);
  state->note({"MULTI"}, replies.front());
  state->note({"EXEC"}, replies.back());
  if (!replies.front().is_error() && replies.back().is_nil()) co_return std::nullopt;
  co_return exec_replies(std::move(replies));
}

Task<std::unique_ptr<RedisConnectionLease>> RedisClient::lease(RedisCallOptions call) {
  std::shared_ptr<Impl> impl = impl_;
  const Clock::time_point deadline =
      Clock::now() + impl->options.pool_timeout.value_or(call.timeout.value_or(impl->options.command_timeout));
  auto state = std::make_shared<RedisConnectionLease::State>();
  state->impl = impl;
  state->connection = co_await tavlo_core::run_on(impl->ex, acquire_on_io(impl, deadline));
  co_return std::make_unique<RedisConnectionLease>(std::move(state));
}

const RedisClientOptions& RedisClient::options() const noexcept { return impl_->options; }

std::size_t RedisClient::open_connections() const { return impl_->open.load(); }

// ---- the blocking client ----

struct RedisBlockingClient::Impl {
  explicit Impl(RedisClientOptions o) : options(std::move(o)), ssl(make_ssl_context(options)) {}

  // Runs `task` on the private context until it ends (its own deadlines bound it).
  template <class T>
  T run(Task<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    auto store = [&](std::exception_ptr e, std::optional<T> value) {
      failure = std::move(e);
      result = std::move(value);
    };
    asio::co_spawn(ctx, wrap(std::move(task)), store);
    ctx.restart();
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  template <class T>
  static Task<std::optional<T>> wrap(Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
  }

  static Task<bool> open_connection(std::shared_ptr<Connection> c, Clock::time_point deadline) {
    co_await c->open(deadline);
    co_return true;
  }

  std::vector<RedisReply> exchange(const std::vector<RedisCommand>& commands, RedisCallOptions call = {}) {
    if (!connection || connection->broken()) {
      connection.reset();
      auto c = std::make_shared<Connection>(ctx.get_executor(), options, ssl, 0, false);
      run(open_connection(c, Clock::now() + options.connect_timeout));
      connection = std::move(c);
    }
    std::vector<RedisReply> replies =
        run(connection->exchange(encode(commands), commands.size(),
                                 Clock::now() + call.timeout.value_or(options.command_timeout)));
    return replies;
  }

  RedisClientOptions options;
  std::shared_ptr<asio::ssl::context> ssl;
  asio::io_context ctx{1};
  std::shared_ptr<Connection> connection;
};

RedisBlockingClient::RedisBlockingClient(RedisClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

RedisBlockingClient::~RedisBlockingClient() {
  if (impl_->connection) impl_->connection->close_stream();
  impl_->connection.reset();
}

RedisReply RedisBlockingClient::command(RedisCommand command) {
  std::vector<RedisCommand> one;
  one.push_back(std::move(command));
  std::vector<RedisReply> replies = impl_->exchange(one);
  raise_if_error(replies.front());
  return std::move(replies.front());
}

std::vector<RedisReply> RedisBlockingClient::pipeline(std::vector<RedisCommand> commands, bool raise_on_error) {
  return pipeline(std::move(commands), raise_on_error, RedisCallOptions{});
}

const RedisClientOptions& RedisBlockingClient::options() const noexcept { return impl_->options; }

RedisReply RedisBlockingClient::command(RedisCommand command, RedisCallOptions call) {
  std::vector<RedisCommand> one;
  one.push_back(std::move(command));
  std::vector<RedisReply> replies = impl_->exchange(one, call);
  raise_if_error(replies.front());
  return std::move(replies.front());
}

std::vector<RedisReply> RedisBlockingClient::pipeline(std::vector<RedisCommand> commands, bool raise_on_error,
                                                      RedisCallOptions call) {
  if (commands.empty()) return {};
  return checked(impl_->exchange(commands, call), raise_on_error);
}

// ---- blocking pops ----

namespace {

// BRPOP's command and the round trip's bound for a wait.
std::pair<RedisCommand, RedisCallOptions> brpop_command(std::vector<std::string> keys, std::chrono::milliseconds wait,
                                                        std::chrono::milliseconds command_timeout) {
  const std::int64_t ms = std::max<std::int64_t>(1, wait.count());
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  RedisCommand command;
  command.reserve(keys.size() + 2);
  command.emplace_back("BRPOP");
  for (std::string& k : keys) command.push_back(std::move(k));
  command.emplace_back(seconds);
  RedisCallOptions call;
  call.timeout = std::chrono::milliseconds(ms) + command_timeout;
  return {std::move(command), call};
}

std::optional<RedisPopped> popped(RedisReply reply) {
  if (reply.is_nil() || !reply.is_array() || reply.elements.size() != 2) return std::nullopt;
  RedisPopped out;
  out.key = std::move(reply.elements[0].str);
  out.value = std::move(reply.elements[1].str);
  return out;
}

}  // namespace

Task<std::optional<RedisPopped>> brpop(std::shared_ptr<RedisClient> client, std::vector<std::string> keys,
                                       std::chrono::milliseconds wait) {
  auto [command, call] = brpop_command(std::move(keys), wait, client->options().command_timeout);
  RedisReply reply = co_await client->command(std::move(command), call);
  co_return popped(std::move(reply));
}

std::optional<RedisPopped> brpop(RedisBlockingClient& client, std::vector<std::string> keys,
                                 std::chrono::milliseconds wait) {
  auto [command, call] = brpop_command(std::move(keys), wait, client.options().command_timeout);
  return popped(client.command(std::move(command), call));
}

// ---- subscriptions ----

namespace {

// How long one wait for a published message may last before the round trip counts
// as failed: long enough for an idle subscription to stay put.
constexpr std::chrono::hours SUBSCRIBER_READ_BOUND{24 * 365};

}  // namespace

RedisSubscriber::RedisSubscriber(std::unique_ptr<RedisConnectionLease> lease) : lease_(std::move(lease)) {}

RedisSubscriber::~RedisSubscriber() { close(); }

Task<std::unique_ptr<RedisSubscriber>> RedisSubscriber::psubscribe(std::shared_ptr<RedisClient> client,
                                                                   std::vector<std::string> patterns) {
  std::unique_ptr<RedisConnectionLease> lease = co_await client->lease();
  for (std::string& pattern : patterns) {
    RedisCommand command{"PSUBSCRIBE", std::move(pattern)};
    co_await lease->command(std::move(command));
  }
  co_return std::make_unique<RedisSubscriber>(std::move(lease));
}

Task<RedisPubSubMessage> RedisSubscriber::next() {
  std::shared_ptr<RedisConnectionLease::State> state = lease_->state_;
  RedisCallOptions call;
  call.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(SUBSCRIBER_READ_BOUND);
  for (;;) {
    std::vector<RedisReply> replies = co_await lease_exchange(state, std::string(), 1, call);
    RedisReply& r = replies.front();
    if (!r.is_array() || r.elements.empty()) continue;
    const std::string& kind = r.elements[0].str;
    RedisPubSubMessage m;
    if (kind == "pmessage" && r.elements.size() == 4) {
      m.pattern = std::move(r.elements[1].str);
      m.channel = std::move(r.elements[2].str);
      m.data = std::move(r.elements[3].str);
      co_return m;
    }
    if (kind == "message" && r.elements.size() == 3) {
      m.channel = std::move(r.elements[1].str);
      m.data = std::move(r.elements[2].str);
      co_return m;
    }
  }
}

void RedisSubscriber::close() {
  if (lease_) lease_->release();
}

bool RedisSubscriber::broken() const { return !lease_ || lease_->broken(); }

}  // namespace tavlo_datastore::net
