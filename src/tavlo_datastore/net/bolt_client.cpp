/*
 * Implements a Neo4j Bolt client on Boost.Asio coroutines. It parses the URI, opens TCP or TLS
 * connections, performs the Bolt 5.x version handshake and login, and sends each statement as one
 * pipelined batch of messages. A Connection owns the socket, a deadline timer, a read buffer and
 * an Outbox; flush, fill and take_message move bytes between chunked framing and PackStream
 * messages. BoltClient::Impl pools connections on the I/O executor, counting slots and handing
 * freed connections or slots straight to queued Waiters. BoltClient's coroutines hop onto that
 * executor and hold a shared_ptr to Impl, so it outlives calls in flight.
 */
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

#include "tavlo_datastore/net/bolt.hpp"
#include "tavlo_datastore/net/packstream.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using tavlo_core::Task;

namespace tavlo_datastore::net {

// ---- errors and addresses -------------------------------------------------------------

Neo4jError::Neo4jError(std::string code, std::string message)
    : tavlo_core::RuntimeError("{code: " + code + "} {message: " + message + "}"),
      code_(std::move(code)),
      message_(std::move(message)) {}

// Any host containing ':' is taken as an IPv6 literal and bracketed, so host "::1" with port 7687
// gives "[::1]:7687".
std::string BoltAddress::display() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

BoltAddress BoltAddress::parse(std::string_view uri) {
  BoltAddress a;
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos) {
    throw tavlo_core::ValueError("Invalid Neo4j URI: no scheme (expected e.g. bolt://host:7687)");
  }
  a.scheme = std::string(uri.substr(0, sep));
  // The plain schemes keep the default flags; "+s" turns on TLS, and "+ssc" turns on TLS without
  // certificate verification.
  if (a.scheme == "bolt" || a.scheme == "neo4j") {
  } else if (a.scheme == "bolt+s" || a.scheme == "neo4j+s") {
    a.tls = true;
  } else if (a.scheme == "bolt+ssc" || a.scheme == "neo4j+ssc") {
    a.tls = true;
    a.verify_certificate = false;
  } else {
    throw tavlo_core::ValueError("URI scheme '" + a.scheme +
                                 "' is not supported. Supported URI schemes are bolt, bolt+s, bolt+ssc, neo4j, "
                                 "neo4j+s and neo4j+ssc");
  }
  std::string_view rest = uri.substr(sep + 3);
  // Drops any path, query or fragment, so only host and port are parsed.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) {
    throw tavlo_core::ValueError("Invalid Neo4j URI: user information is not accepted in the URI; pass the "
                                 "credentials separately");
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) throw tavlo_core::ValueError("Invalid Neo4j URI: unclosed IPv6 address");
    a.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw tavlo_core::ValueError("Invalid Neo4j URI: malformed address");
      port = after.substr(1);
    }
  } else {
    // With no colon, rfind gives npos and substr(0, npos) keeps the whole string as the host.
    const std::size_t colon = rest.rfind(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (a.host.empty()) throw tavlo_core::ValueError("Invalid Neo4j URI: no host");
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Rejects partial numbers such as "76a", port 0 and anything above 65535.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      throw tavlo_core::ValueError("Invalid Neo4j URI: bad port '" + std::string(port) + "'");
    }
    a.port = static_cast<std::uint16_t>(value);
  }
  return a;
}

// Converts seconds to whole milliseconds, rounded to nearest: 1.5 gives 1500 ms. A positive value
// below half a millisecond, such as 0.0004, rounds to 0 and is raised to 1 ms. NaN, infinity and
// negatives throw.
std::chrono::milliseconds bolt_timeout(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw tavlo_core::ValueError("Timeout must be a positive number or 0.");
  }
  auto ms = static_cast<std::int64_t>(std::nearbyint(seconds * 1000.0));
  if (ms == 0 && seconds > 0) ms = 1;  // 0 would mean "no time-out" to the server
  return std::chrono::milliseconds(ms);
}

namespace {

// Message signatures.
constexpr std::uint8_t HELLO = 0x01;
constexpr std::uint8_t GOODBYE = 0x02;
constexpr std::uint8_t RESET = 0x0F;
constexpr std::uint8_t RUN = 0x10;
constexpr std::uint8_t BEGIN = 0x11;
constexpr std::uint8_t COMMIT = 0x12;
constexpr std::uint8_t PULL = 0x3F;
constexpr std::uint8_t LOGON = 0x6A;
constexpr std::uint8_t SUCCESS = 0x70;
constexpr std::uint8_t RECORD = 0x71;
constexpr std::uint8_t IGNORED = 0x7E;
constexpr std::uint8_t FAILURE = 0x7F;

// The largest chunk length that fits the 2-byte chunk header.
constexpr std::size_t MAX_CHUNK = 0xFFFF;
// Initial read buffer size; a quarter of it is the free space fill() wants before reading.
constexpr std::size_t READ_SIZE = 64 * 1024;

// Clamps to between 0 and 1e9 seconds, so negative durations become zero and huge ones cannot
// overflow the clock's duration type.
std::chrono::steady_clock::duration to_clock(std::chrono::duration<double> d) {
  const double seconds = std::clamp(d.count(), 0.0, 1e9);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// OpenSSL is initialised before the library's I/O thread first exists, so that its
// exit-time cleanup runs after that thread has been joined.
asio::any_io_executor io_executor_after_ssl_init() {
  OPENSSL_init_ssl(0, nullptr);
  return tavlo_core::io_executor();
}

// Gives an empty string when the key is missing or its value is not a string.
std::string text_of(const json::object& o, std::string_view key) {
  if (const json::value* v = o.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return {};
}

// Builds chunked messages into one buffer.
class Outbox {
 public:
  // Starts a new message by discarding the previous body and writing the struct header. The
  // returned Packer appends the fields after that header.
  packstream::Packer start(std::uint8_t signature, std::size_t fields) {
    body_.clear();
    packstream::Packer p(body_);
    p.struct_header(signature, fields);
    return packstream::Packer(body_);
  }
  // Frames the body and appends it to wire. A body of 70000 bytes becomes a 65535-byte chunk and a
  // 4465-byte chunk, each after a big-endian 2-byte length, then the 00 00 end marker. Several
  // messages can pile up in wire before one flush.
  void finish() {
    for (std::size_t at = 0; at < body_.size(); at += MAX_CHUNK) {
      const std::size_t n = std::min(MAX_CHUNK, body_.size() - at);
      wire.push_back(static_cast<char>(n >> 8));
      wire.push_back(static_cast<char>(n & 0xFF));
      wire.append(body_, at, n);
    }
    wire.append("\0\0", 2);
  }
  // Bytes waiting to be written; flush() sends and clears them.
  std::string wire;

 private:
  std::string body_;
};

}  // namespace

// ---- connection -----------------------------------------------------------------------

namespace {

// One Bolt connection. It is used only from the I/O executor, one exchange at a time, and is
// shared so that its deadline handler can hold a weak reference.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(const asio::any_io_executor& io, std::string address) : socket(io), timer(io), address(std::move(address)) {}
  ~Connection() { shutdown(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket socket;
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  std::optional<tcp::resolver> resolver;
  asio::steady_timer timer;
  std::string address;
  // Set by the deadline handler so that fail() reports a time-out rather than the socket error the
  // forced close causes.
  bool timed_out = false;
  // Any protocol, I/O or login failure sets this; the pool then closes the connection instead of
  // reusing it.
  bool broken = false;
  // The Bolt minor version the server accepted in the handshake; it decides between HELLO alone or
  // HELLO plus LOGON, and whether bolt_agent is sent.
  int minor = 0;
  // The "server" of the login's answer.
  std::string agent;
  // The longest wait for the server once the connection is open: each write of a
  // request and each read of a reply (see BoltClientOptions::read_timeout). While the
  // connection opens, the whole opening has one deadline instead.
  std::optional<std::chrono::steady_clock::duration> io_timeout;

  // Bytes in [in_begin, in_end) are read but not yet consumed.
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(READ_SIZE);
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  std::string message;
  Outbox out;

  // Errors are ignored so that this can run from the destructor and on sockets that are already
  // closed.
  void shutdown() {
    error_code ignored;
    if (resolver) resolver->cancel();
    timer.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // A connection that sits in the pool is usable unless the server closed it.
  bool alive() {
    // A non-blocking one-byte peek leaves the stream untouched. A result of 0 means the peer
    // closed. EAGAIN means nothing is pending, which counts as alive.
    if (broken || !socket.is_open()) return false;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }

  // The deadline closes the connection when it runs out; the I/O then fails and
  // reports a time-out.
  void arm(std::chrono::steady_clock::duration d) {
    timer.expires_after(d);
    // Holds only a weak pointer so the pending wait does not keep the connection alive. disarm()
    // cancels the wait, and the handler then sees an error and does nothing.
    timer.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->timed_out = true;
        self->broken = true;
        self->shutdown();
      }
    });
  }
  void disarm() { timer.cancel(); }

  // Checks timed_out first, because the deadline's shutdown makes the pending I/O fail with its
  // own error code. An aborted operation otherwise becomes a cancellation.
  [[noreturn]] void fail(const error_code& ec, std::string_view doing) {
    broken = true;
    if (timed_out) throw BoltTimeoutError("Timed out " + std::string(doing) + " " + address);
    if (ec == asio::error::operation_aborted) tavlo_core::throw_cancelled();
    throw ServiceUnavailable("Failed " + std::string(doing) + " " + address + " (" + ec.message() + ")");
  }

  [[noreturn]] void protocol_error(const std::string& what) {
    broken = true;
    throw ServiceUnavailable("Bolt protocol error on the connection to " + address + ": " + what);
  }

  // Sends everything in out.wire. During open() io_timeout is still unset, so the single opening
  // deadline stays armed instead of being replaced here.
  Task<void> flush() {
    error_code ec;
    if (io_timeout) arm(*io_timeout);
    if (tls) {
      co_await asio::async_write(*tls, asio::buffer(out.wire), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket, asio::buffer(out.wire), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (io_timeout) disarm();
    out.wire.clear();
    if (ec) fail(ec, "writing to");
  }

  // Makes room, then reads once. An empty buffer is rewound to 0. When less than 16384 bytes
  // (READ_SIZE / 4) are free at the tail, the unread bytes move to the front, and the buffer
  // doubles if that still leaves too little room.
  Task<void> fill() {
    if (in_begin == in_end) {
      in_begin = in_end = 0;
    } else if (in.size() - in_end < READ_SIZE / 4) {
      std::memmove(in.data(), in.data() + in_begin, in_end - in_begin);
      in_end -= in_begin;
      in_begin = 0;
      if (in.size() - in_end < READ_SIZE / 4) in.resize(in.size() * 2);
    }
    if (io_timeout) arm(*io_timeout);
    error_code ec;
    std::size_t n = 0;
    auto buffer = asio::buffer(in.data() + in_end, in.size() - in_end);
    if (tls) {
      n = co_await tls->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      n = co_await socket.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (io_timeout) disarm();
    if (ec) fail(ec, "reading from");
    in_end += n;
  }

  // Moves the next whole message out of the read buffer into `message`; false when
  // more bytes are needed. NOOP chunks (keep-alives) between messages are skipped.
  bool take_message() {
    // Walks the chunk headers without copying until it finds the 00 00 that ends a message. NOOPs
    // are consumed at once by moving in_begin, even if the message is still incomplete.
    std::size_t at = in_begin;
    std::size_t size = 0;
    for (;;) {
      if (in_end - at < 2) return false;
      const std::size_t n = (static_cast<std::size_t>(in[at]) << 8) | in[at + 1];
      if (n == 0) {
        if (size == 0) {  // a NOOP
          at += 2;
          in_begin = at;
          continue;
        }
        break;
      }
      // Cannot underflow: the check above ensures at least two bytes remain past `at`.
      if (in_end - at - 2 < n) return false;
      at += 2 + n;
      size += n;
    }
    // The second pass joins the chunk payloads of the complete message found above, leaving out
    // their headers.
    message.clear();
    message.reserve(size);
    std::size_t p = in_begin;
    while (p < at) {
      const std::size_t n = (static_cast<std::size_t>(in[p]) << 8) | in[p + 1];
      message.append(reinterpret_cast<const char*>(in.data() + p + 2), n);
      p += 2 + n;
    }
    // Skips the terminating 00 00 marker.
    in_begin = at + 2;
    return true;
  }

  Task<void> next_message() {
    while (!take_message()) co_await fill();
  }

  // Reads one summary (SUCCESS, FAILURE or IGNORED) and gives its signature and
  // metadata; a RECORD here breaks the protocol.
  Task<std::pair<std::uint8_t, json::object>> summary() {
    co_await next_message();
    try {
      packstream::Unpacker u(message.data(), message.size());
      std::size_t fields = 0;
      const std::uint8_t sig = u.struct_header(fields);
      json::object meta;
      if (sig != SUCCESS && sig != FAILURE && sig != IGNORED) protocol_error("unexpected message");
      if (fields > 0) {
        json::value v = u.value();
        if (!v.is_object()) protocol_error("summary metadata is not a map");
        meta = std::move(v.get_object());
      }
      co_return std::make_pair(sig, std::move(meta));
    } catch (const packstream::PackStreamError& e) {
      protocol_error(e.what());
    }
  }

  // Takes the error code from "code", falling back to "neo4j_code" when "code" is missing or not a
  // string.
  static Neo4jError failure_of(const json::object& meta) {
    std::string code = text_of(meta, "code");
    if (code.empty()) code = text_of(meta, "neo4j_code");
    return Neo4jError(std::move(code), text_of(meta, "message"));
  }

  // ---- opening ----

  // `wait`: the read and write time-out afterwards; none: the server's hint, else
  // DEFAULT_READ_TIMEOUT.
  Task<void> open(std::string host, std::uint16_t port, asio::ssl::context* ssl, bool verify,
                  std::optional<BoltAuth> auth, std::string user_agent, std::chrono::steady_clock::duration limit,
                  std::optional<std::chrono::steady_clock::duration> wait) {
    // One deadline covers resolving, connecting, TLS and the Bolt login together.
    arm(limit);
    error_code ec;
    resolver.emplace(socket.get_executor());
    auto endpoints = co_await resolver->async_resolve(host, std::to_string(port),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    // Cleared at once so that shutdown() only cancels a resolve that is still in progress.
    resolver.reset();
    if (ec) fail(ec, "resolving the address of");
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(ec, "connecting to");
    socket.set_option(tcp::no_delay(true), ec);
    if (ssl != nullptr) {
      tls.emplace(socket, *ssl);
      error_code not_an_ip;
      (void)asio::ip::make_address(host, not_an_ip);
      // SNI is set only when the host is a name, not an IP literal.
      if (not_an_ip) SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());
      if (verify) {
        tls->set_verify_mode(asio::ssl::verify_peer);
        tls->set_verify_callback(asio::ssl::host_name_verification(host));
      } else {
        tls->set_verify_mode(asio::ssl::verify_none);
      }
      co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) fail(ec, "the TLS handshake with");
    }

    // Handshake: the magic preamble, then Bolt 5.8 down to 5.0 as one range.
    static constexpr char request[] = {'\x60', '\x60', '\xB0', '\x17', 0, 8, 8, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Copies the fixed handshake request shown above into the outgoing buffer.
    out.wire.assign(request, sizeof request);
    co_await flush();
    while (in_end - in_begin < 4) co_await fill();
    const std::uint8_t* v = in.data() + in_begin;
    in_begin += 4;
    // An HTTP reply here means the port serves HTTP, not Bolt.
    if (v[0] == 'H' && v[1] == 'T' && v[2] == 'T' && v[3] == 'P') {
      broken = true;
      throw ServiceUnavailable("Cannot connect to the Bolt service on " + address + " (it looks like HTTP)");
    }
    // The reply's fourth byte must be major version 5; the third byte is kept as the minor
    // version.
    if (v[3] != 5) {
      broken = true;
      throw ServiceUnavailable("The server at " + address + " offers no supported Bolt version (5.0 to 5.8)");
    }
    minor = v[2];

    json::object hello{{"user_agent", user_agent}};
    if (minor >= 3) hello["bolt_agent"] = json::object{{"product", user_agent}};
    json::object login;
    if (auth) {
      login = {{"scheme", auth->scheme}, {"principal", auth->principal}, {"credentials", auth->credentials}};
    } else {
      login = {{"scheme", "none"}};
    }
    // Bolt 5.0 has no LOGON, so the auth entries go into HELLO itself.
    if (minor == 0) {
      for (const auto& entry : login) hello.insert_or_assign(entry.key(), entry.value());
    }
    out.start(HELLO, 1).map(hello);
    out.finish();
    if (minor >= 1) {
      out.start(LOGON, 1).map(login);
      out.finish();
    }
    // The credentials are now encoded in out.wire, so the maps holding them are emptied.
    login.clear();
    hello.clear();
    co_await flush();
    // HELLO and LOGON are pipelined, so both replies are read before any failure is acted on. The
    // first FAILURE is kept.
    const int replies = minor >= 1 ? 2 : 1;
    std::optional<Neo4jError> failure;
    std::optional<std::chrono::steady_clock::duration> hint;
    for (int i = 0; i < replies; ++i) {
      auto [sig, meta] = co_await summary();
      if (sig == FAILURE && !failure) failure = failure_of(meta);
      // The server agent and the server's receive-time-out hint come only from a successful HELLO
      // reply.
      if (i == 0 && sig == SUCCESS) {
        if (const json::value* server = meta.if_contains("server"); server && server->is_string()) {
          agent = std::string(server->get_string());
        }
        if (const json::value* hints = meta.if_contains("hints"); hints && hints->is_object()) {
          const json::value* t = hints->get_object().if_contains("connection.recv_timeout_seconds");
          if (t && t->is_int64() && t->get_int64() > 0) hint = std::chrono::seconds(t->get_int64());
        }
      }
    }
    disarm();
    // Priority: the caller's read_timeout, then the server's hint, then DEFAULT_READ_TIMEOUT. With
    // no read_timeout and a hint of 120, every later read and write waits at most 120 s.
    io_timeout = wait ? *wait : hint ? *hint : to_clock(DEFAULT_READ_TIMEOUT);
    if (failure) {
      broken = true;
      throw *failure;
    }
  }

  // ---- one statement ----
  //
  // A transaction is sent whole: BEGIN, RUN, PULL of every record, COMMIT. That is
  // the managed transaction's "run, read every record, commit" in one round trip: the
  // server commits after the last record, and reading the records cannot fail on the
  // client once they arrive well-formed (every value converts, see packstream.hpp).
  // A FAILURE anywhere makes the server ignore the rest; RESET then rolls back.

  Task<BoltResult> execute(BoltStatement st) {
    // In a transaction these settings go on BEGIN, and RUN's metadata map is then sent empty. A
    // plain statement carries them on RUN.
    json::object extra;
    if (!st.database.empty()) extra["db"] = st.database;
    if (st.mode == BoltAccessMode::READ) extra["mode"] = "r";
    // Sent in the units of st.timeout's count().
    if (st.timeout) extra["tx_timeout"] = static_cast<std::int64_t>(st.timeout->count());
    int expected = 0;
    try {
      if (st.transaction) {
        out.start(BEGIN, 1).map(extra);
        out.finish();
        extra.clear();
        ++expected;
      }
      auto run = out.start(RUN, 3);
      run.text(st.query);
      run.map(st.parameters);
      run.map(extra);
      out.finish();
    } catch (const packstream::PackStreamError& e) {
      // Discards the partly built batch, BEGIN included, so nothing is sent. run() treats the
      // ValueError as leaving the connection reusable.
      out.wire.clear();
      throw tavlo_core::ValueError(std::string("Cannot send the parameters: ") + e.what());
    }
    // An "n" of -1 asks for all records in one PULL.
    out.start(PULL, 1).map(json::object{{"n", -1}});
    out.finish();
    // Counts replies to wait for: 2 for RUN and PULL, or 4 with BEGIN and COMMIT.
    expected += 2;
    if (st.transaction) {
      out.start(COMMIT, 0);
      out.finish();
      ++expected;
    }
    co_await flush();

    // Replies in order: [BEGIN], RUN, PULL (after its records), [COMMIT].
    const int run_index = st.transaction ? 1 : 0;
    // With a transaction, run_index is 1 and pull_index 2; without, 0 and 1.
    const int pull_index = run_index + 1;
    BoltResult result;
    std::optional<Neo4jError> failure;
    for (int i = 0; i < expected;) {
      // Buffered messages are taken without a coroutine call per message.
      while (!take_message()) co_await fill();
      try {
        packstream::Unpacker u(message.data(), message.size());
        std::size_t fields = 0;
        const std::uint8_t sig = u.struct_header(fields);
        if (sig == RECORD) {
          // Records may only arrive before PULL's summary, each one a single list field.
          if (i != pull_index || fields != 1) protocol_error("unexpected record");
          // The values go straight into the row, keyed by the columns.
          if (u.list_header() != result.keys.size()) protocol_error("record does not match its fields");
          json::object& row = result.rows.emplace_back(result.keys.size());
          for (const std::string& key : result.keys) row.insert_or_assign(key, u.value());
          // Records do not advance i; only summaries do.
          continue;
        }
        if (sig != SUCCESS && sig != FAILURE && sig != IGNORED) protocol_error("unexpected message");
        json::object meta;
        if (fields > 0) {
          json::value m = u.value();
          if (m.is_object()) meta = std::move(m.get_object());
        }
        // After a FAILURE the server answers IGNORED to the rest, and those still count toward
        // `expected`, so the loop ends with no replies left unread.
        if (sig == FAILURE && !failure) failure = failure_of(meta);
        if (sig == SUCCESS && i == pull_index) {
          // Takes whichever of the two keys comes first and holds an array.
          for (const char* name : {"notifications", "statuses"}) {
            if (json::value* list = meta.if_contains(name); list && list->is_array()) {
              result.notifications = std::move(list->get_array());
              break;
            }
          }
        }
        if (sig == SUCCESS && i == run_index) {
          if (const json::value* f = meta.if_contains("fields"); f && f->is_array()) {
            for (const json::value& k : f->get_array()) {
              // Non-string column names become empty keys, keeping keys aligned with record
              // values.
              result.keys.push_back(k.is_string() ? std::string(k.get_string()) : std::string());
            }
          }
        }
        ++i;
      } catch (const packstream::PackStreamError& e) {
        protocol_error(e.what());
      }
    }
    if (failure) {
      // Back to READY; RESET also rolls back what the failed transaction did.
      out.start(RESET, 0);
      out.finish();
      co_await flush();
      // If the RESET reply itself fails to arrive, summary() throws and the connection is marked
      // broken.
      auto [sig, meta] = co_await summary();
      if (sig != SUCCESS) broken = true;
      throw *failure;
    }
    co_return result;
  }

  // Sends GOODBYE without waiting for a reply, then closes the socket whatever the write's
  // outcome.
  Task<void> goodbye() {
    out.start(GOODBYE, 0);
    out.finish();
    error_code ec;
    if (io_timeout) arm(*io_timeout);
    if (tls) {
      co_await asio::async_write(*tls, asio::buffer(out.wire), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket, asio::buffer(out.wire), asio::redirect_error(asio::use_awaitable, ec));
    }
    out.wire.clear();
    shutdown();
  }
};

// A statement waiting for a pooled connection.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& io) : timer(io) {}
  asio::steady_timer timer;
  std::shared_ptr<Connection> connection;  // handed over by release()
  bool slot = false;                       // may open a new connection
  bool closed = false;                     // the client closed meanwhile
};

}  // namespace

// ---- the pool -------------------------------------------------------------------------

// Everything below runs on the I/O thread only, so the pool needs no lock.
struct BoltClient::Impl : std::enable_shared_from_this<BoltClient::Impl> {
  explicit Impl(BoltClientOptions opts)
      : options(std::move(opts)), address(BoltAddress::parse(options.uri)), io(io_executor_after_ssl_init()) {
    if (options.max_connection_pool_size == 0) {
      throw tavlo_core::ValueError("max_connection_pool_size must be at least 1");
    }
    if (options.read_timeout && !(options.read_timeout->count() > 0)) {
      throw tavlo_core::ValueError("read_timeout must be a positive number of seconds");
    }
    if (address.tls) {
      ssl.emplace(asio::ssl::context::tls_client);
      if (address.verify_certificate) {
        if (options.trusted_certificates) {
          ssl->load_verify_file(*options.trusted_certificates);
        } else {
          ssl->set_default_verify_paths();
        }
        ssl->set_verify_mode(asio::ssl::verify_peer);
      } else {
        ssl->set_verify_mode(asio::ssl::verify_none);
      }
    }
  }

  BoltClientOptions options;
  BoltAddress address;
  asio::any_io_executor io;
  std::optional<asio::ssl::context> ssl;
  std::vector<std::shared_ptr<Connection>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  // Counts from the moment a slot is reserved, including connections still opening. open_count
  // only includes connections that finished opening.
  std::size_t slots = 0;  // connections open or being opened
  std::atomic<std::size_t> open_count{0};
  bool closed = false;
  // The agent of the last login (see BoltClient::server_agent).
  std::optional<std::string> agent;

  [[noreturn]] static void throw_closed() { throw DriverClosedError("The Neo4j driver is closed"); }

  // On failure the slot is handed on or released and the error rethrown. open_count is not
  // touched, since the connection never counted as open.
  static Task<std::shared_ptr<Connection>> open_new(std::shared_ptr<Impl> self) {
    auto c = std::make_shared<Connection>(self->io, self->address.display());
    std::exception_ptr error;
    try {
      co_await c->open(self->address.host, self->address.port, self->ssl ? &*self->ssl : nullptr,
                       self->address.verify_certificate, self->options.auth, self->options.user_agent,
                       to_clock(self->options.connection_timeout),
                       self->options.read_timeout ? std::optional(to_clock(*self->options.read_timeout))
                                                  : std::nullopt);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      c->shutdown();
      self->give_back_slot();
      std::rethrow_exception(error);
    }
    self->open_count.fetch_add(1);
    // Every successful login updates the agent reported by server_agent().
    self->agent = c->agent;
    co_return c;
  }

  // A slot freed by a connection that closed: a waiter may open a new one.
  void give_back_slot() {
    // Rather than decrementing slots, hands the slot to the oldest waiter, which will open a
    // connection itself, so the slot count stays the same.
    if (!closed && !waiters.empty()) {
      auto w = waiters.front();
      waiters.pop_front();
      w->slot = true;
      w->timer.cancel();
      return;
    }
    --slots;
  }

  static Task<std::shared_ptr<Connection>> acquire(std::shared_ptr<Impl> self) {
    if (self->closed) throw_closed();
    // Idle connections are reused newest first. Dead ones are dropped, which may pass their slot
    // to a waiter.
    while (!self->idle.empty()) {
      auto c = std::move(self->idle.back());
      self->idle.pop_back();
      if (c->alive()) co_return c;
      self->drop(c);
    }
    // With max_connection_pool_size 2 and two slots taken, a third caller queues and waits up to
    // connection_acquisition_timeout.
    if (self->slots < self->options.max_connection_pool_size) {
      ++self->slots;
      co_return co_await open_new(self);
    }
    auto w = std::make_shared<Waiter>(self->io);
    w->timer.expires_after(to_clock(self->options.connection_acquisition_timeout));
    self->waiters.push_back(w);
    error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    const bool cancelled = cs.cancelled() != asio::cancellation_type::none;
    // Woken with neither a connection nor a slot: the close flag comes first, then cancellation or
    // an early timer cancel, and otherwise the wait ran out.
    if (!w->connection && !w->slot) {
      auto it = std::find(self->waiters.begin(), self->waiters.end(), w);
      if (it != self->waiters.end()) self->waiters.erase(it);
      if (w->closed) throw_closed();
      if (cancelled || ec == asio::error::operation_aborted) tavlo_core::throw_cancelled();
      throw ConnectionAcquisitionTimeout("Failed to obtain a connection to " + self->address.display() +
                                         " from the pool within " +
                                         std::to_string(self->options.connection_acquisition_timeout.count()) + "s");
    }
    // The caller was cancelled after a connection or slot was already handed over, so it is passed
    // on before the cancellation is thrown.
    if (cancelled) {
      if (w->connection) {
        self->release(std::move(w->connection), true);
      } else {
        self->give_back_slot();
      }
      tavlo_core::throw_cancelled();
    }
    if (w->connection) co_return std::move(w->connection);
    co_return co_await open_new(self);
  }

  void drop(const std::shared_ptr<Connection>& c) {
    c->shutdown();
    open_count.fetch_sub(1);
    give_back_slot();
  }

  // A healthy connection goes directly to the oldest waiter if there is one, otherwise to the idle
  // list. Broken connections, and any connection released after close, are closed.
  void release(std::shared_ptr<Connection> c, bool healthy) {
    if (!healthy || c->broken || closed) {
      drop(c);
      return;
    }
    if (!waiters.empty()) {
      auto w = waiters.front();
      waiters.pop_front();
      w->connection = std::move(c);
      w->timer.cancel();
      return;
    }
    idle.push_back(std::move(c));
  }

  static Task<BoltResult> run(std::shared_ptr<Impl> self, BoltStatement statement) {
    std::shared_ptr<Connection> c = co_await acquire(self);
    std::exception_ptr error;
    std::optional<BoltResult> result;
    // A connection goes back to the pool only when its exchange ended cleanly: a
    // server failure it has recovered from (RESET), or parameters refused before
    // anything was sent. Anything else (a cancellation included) may have left
    // replies unread.
    bool healthy = true;
    // Neo4jError (after RESET) and ValueError (before sending) leave the connection usable. Any
    // other exception, cancellation included, discards it.
    try {
      result.emplace(co_await c->execute(std::move(statement)));
    } catch (const Neo4jError&) {
      error = std::current_exception();
    } catch (const tavlo_core::ValueError&) {
      error = std::current_exception();
    } catch (...) {
      error = std::current_exception();
      healthy = false;
    }
    self->release(std::move(c), healthy);
    if (error) std::rethrow_exception(error);
    // Reached only when execute() succeeded, so result is set.
    co_return std::move(*result);
  }

  static Task<std::string> server_agent(std::shared_ptr<Impl> self) {
    // If no login has recorded an agent yet, borrows a connection just to log in, then returns it
    // to the pool.
    if (!self->agent) {
      std::shared_ptr<Connection> c = co_await acquire(self);
      self->release(std::move(c), true);
    }
    co_return self->agent.value_or(std::string());
  }

  // Wakes every waiter with the closed flag and says goodbye to idle connections. Connections in
  // use are closed when released, because release() checks closed.
  static Task<void> close(std::shared_ptr<Impl> self) {
    self->closed = true;
    for (auto& w : self->waiters) {
      w->closed = true;
      w->timer.cancel();
    }
    self->waiters.clear();
    std::vector<std::shared_ptr<Connection>> idle = std::move(self->idle);
    self->idle.clear();
    for (auto& c : idle) {
      co_await c->goodbye();
      self->open_count.fetch_sub(1);
      --self->slots;
    }
  }
};

BoltClient::BoltClient(BoltClientOptions options) {
  // The state lives and dies on the I/O thread: the last owner (this client or a
  // statement in flight) hands it there to be destroyed, or destroys it at once when
  // it lets go on that thread (never posted from that thread to itself, which may
  // have been told to stop meanwhile, at exit).
  auto* impl = new Impl(std::move(options));
  impl_ = std::shared_ptr<Impl>(impl, [](Impl* p) {
    // The executor is copied out so that dispatch does not use a member of the object its handler
    // deletes when it runs inline.
    const asio::any_io_executor io = p->io;
    asio::dispatch(io, [p] { delete p; });
  });
}

BoltClient::~BoltClient() = default;

Task<BoltResult> BoltClient::run(BoltStatement statement) {
  // The copy keeps Impl alive for the whole call, even if the client is destroyed meanwhile; the
  // work runs on the I/O executor.
  std::shared_ptr<Impl> impl = impl_;
  co_return co_await tavlo_core::run_on(impl->io, Impl::run(impl, std::move(statement)));
}

Task<std::string> BoltClient::server_agent() {
  std::shared_ptr<Impl> impl = impl_;
  co_return co_await tavlo_core::run_on(impl->io, Impl::server_agent(impl));
}

Task<void> BoltClient::close() {
  std::shared_ptr<Impl> impl = impl_;
  co_await tavlo_core::run_on(impl->io, Impl::close(impl));
}

const BoltAddress& BoltClient::address() const noexcept { return impl_->address; }
const BoltClientOptions& BoltClient::options() const noexcept { return impl_->options; }
// Atomic because this is read on the caller's thread while the I/O thread updates the count.
std::size_t BoltClient::open_connections() const { return impl_->open_count.load(); }

}  // namespace tavlo_datastore::net
