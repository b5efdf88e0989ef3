#pragma once
// The RESP client of the library: our own client of the Redis protocol on Asio, used
// by the Redis data store and by everything else that speaks to Redis (graph stores on
// Redis modules, caches, eviction).
//
//   auto client = RedisClient::create(RedisClientOptions::from_url("redis://localhost:6379/0"));
//   RedisReply pong = co_await client->command({"PING"});
//   auto replies = co_await client->transaction({{"DEL", "k"}, {"HSET", "k", "f", "v"}});
//
// - Transport: TCP (redis://), TLS over TCP (rediss://, asio::ssl, the server's
//   certificate and host name always verified) and unix sockets (unix://). On every new
//   connection the client logs in (AUTH with the user when one is given) and selects
//   the database (SELECT) before anything else.
// - Connections: at most `max_connections` per client, kept open and reused. A command,
//   a pipeline or a transaction holds one connection for its whole round trip: every
//   command of a batch goes out in one write and the replies are read in order.
//   Callers beyond the bound wait inside the client, at most `pool_timeout` (by default
//   their command time-out).
// - Reconnect: a connection that failed is dropped; an idle connection the server has
//   closed (restart, idle time-out) is noticed before it is used and replaced, so the
//   next command after a drop opens a new connection.
// - Time-outs: connecting (with login and database selection) is bounded by
//   `connect_timeout`, each round trip by `command_timeout`; running out raises
//   RedisTimeoutError (a tavlo_core::TimeoutError) and closes the connection.
// - Cancellation: cancelling the awaiting coroutine (an Asio cancellation signal)
//   closes the connection it was using when its round trip had begun (the stream can
//   no longer be trusted) and throws operation_aborted, never a library error.
// - Failures: a refused, reset or unreachable server, a failed TLS handshake or a reply
//   that cannot be read raise RedisConnectionError (a tavlo_core::ConnectionError); a
//   refused login RedisAuthenticationError (one of them); an error reply of the server
//   RedisResponseError. Messages name the endpoint (host and port, or the socket path)
//   and never a user name, password or command argument.
// - Replies are RESP2, read by the client's own reader (resp_reader_internal.hpp).
// - Per call: a RedisCallOptions time-out bounds that call's round trip (and its wait
//   for a connection) instead of `command_timeout`.
// - Held connections: lease() takes one connection of the pool for a sequence of round
//   trips that must share it (WATCH, GET, MULTI ... EXEC); see RedisConnectionLease.
// - Blocking pops: brpop() waits on lists for a time of its own, and its round trip is
//   bounded by that wait plus the command time-out.
// - Subscriptions: RedisSubscriber holds one leased connection in subscribe mode and
//   hands out the messages published to its patterns.
//
// Every operation may be called from any thread and executor; the connections live
// on the library's I/O context (tavlo_core::io_executor()), and the awaiting coroutine
// resumes on its own executor. A caller running on an io_context (or a strand of one)
// that finds an idle plain TCP or unix socket connection has its round trip driven by
// its own context instead: the command is written from its thread and the reply read
// there, without a hop through the I/O thread and back. RedisBlockingClient gives the same exchanges to
// synchronous callers over a connection of its own, on the calling thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::net {

// One reply of the server.
struct RedisReply {
  enum class Type : std::uint8_t { STRING, ARRAY, INTEGER, NIL, STATUS, ERROR };

  Type type = Type::NIL;
  std::int64_t integer = 0;          // INTEGER
  std::string str{};                 // STRING (bulk string), STATUS and ERROR
  std::vector<RedisReply> elements{};  // ARRAY

  bool is_nil() const noexcept { return type == Type::NIL; }
  bool is_error() const noexcept { return type == Type::ERROR; }
  bool is_array() const noexcept { return type == Type::ARRAY; }
  bool is_integer() const noexcept { return type == Type::INTEGER; }
  // A bulk string or a status.
  bool is_text() const noexcept { return type == Type::STRING || type == Type::STATUS; }

  // Readable summaries for tests and diagnostics: "OK", 3, ["a", nil].
  std::string debug_string() const;
};

// One command: its name and arguments, sent as bulk strings (any bytes).
using RedisCommand = std::vector<std::string>;

// ---- errors ----

// Any failure of the client. `type_name()` names the concrete class.
class RedisError : public virtual tavlo_core::OSError {
 public:
  explicit RedisError(const std::string& message) : tavlo_core::OSError(message) {}
  virtual std::string_view type_name() const noexcept { return "RedisError"; }

 protected:
  RedisError() = default;
};

// No connection could be made or kept, or its stream broke.
class RedisConnectionError : public RedisError, public tavlo_core::ConnectionError {
 public:
  explicit RedisConnectionError(const std::string& message)
      : tavlo_core::OSError(message), tavlo_core::ConnectionError(message) {}
  std::string_view type_name() const noexcept override { return "RedisConnectionError"; }
};

// The server refused the login (AUTH) or the database (SELECT).
class RedisAuthenticationError : public RedisConnectionError {
 public:
  explicit RedisAuthenticationError(const std::string& message)
      : tavlo_core::OSError(message), RedisConnectionError(message) {}
  std::string_view type_name() const noexcept override { return "RedisAuthenticationError"; }
};

// Connecting or a round trip ran out of time.
class RedisTimeoutError : public RedisError, public tavlo_core::TimeoutError {
 public:
  explicit RedisTimeoutError(const std::string& message)
      : tavlo_core::OSError(message), tavlo_core::TimeoutError(message) {}
  std::string_view type_name() const noexcept override { return "RedisTimeoutError"; }
};

// The server answered a command with an error reply; the message is the server's
// text ("Unknown index name", "WRONGTYPE Operation against a key ...").
class RedisResponseError : public RedisError {
 public:
  explicit RedisResponseError(const std::string& message) : tavlo_core::OSError(message) {}
  std::string_view type_name() const noexcept override { return "RedisResponseError"; }
  // The first word of the server's text when it is in upper case ("ERR", "WRONGTYPE",
  // "EXECABORT"), else empty.
  std::string prefix() const;
};

// Raises RedisResponseError for an error reply.
void raise_if_error(const RedisReply& reply);

// ---- options ----

struct RedisClientOptions {
  std::string host = "localhost";
  int port = 6379;
  // A unix socket path; when set, host and port are not used.
  std::optional<std::string> unix_socket{};
  // TLS over TCP. The server's certificate and host name are always verified, against
  // `tls_ca_file` when given, else the system's authorities.
  bool tls = false;
  std::optional<std::string> tls_ca_file{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  std::int64_t db = 0;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds command_timeout{60'000};
  std::size_t max_connections = 8;
  // How long a command waits for a free connection when all `max_connections` are in
  // use; none: `command_timeout`.
  std::optional<std::chrono::milliseconds> pool_timeout{};

  // Reads a URL:
  //   redis://[[user]:password@]host[:port][/db]       (port 6379, db 0 by default)
  //   rediss://...                                      (TLS)
  //   unix://[[user]:password@]/path/to/socket[?db=N]
  // User and password are percent-decoded; "?db=N" is also read for the TCP forms.
  // Anything else raises tavlo_core::ValueError (the message never holds the URL's
  // user information).
  static RedisClientOptions from_url(std::string_view url);

  // "host:port" or the socket path: how messages name the server.
  std::string endpoint() const;
};

// ---- the asynchronous client ----

// Settings of one call.
struct RedisCallOptions {
  // Bounds the call's round trip, and its wait for a free connection when no
  // `pool_timeout` is set, instead of `command_timeout`.
  std::optional<std::chrono::milliseconds> timeout{};
};

// One connection of a client's pool, held for a sequence of round trips that must go
// over the same connection (a WATCH, the reads that follow it, and the MULTI ... EXEC
// that it guards). Made by RedisClient::lease; it counts against `max_connections`
// until it is given back.
//
//   auto lease = co_await client->lease();
//   co_await lease->command({"WATCH", key});
//   RedisReply held = co_await lease->command({"GET", key});
//   auto done = co_await lease->transaction({{"DEL", key}});   // nullopt: the key changed
//   lease->release();
//
// Failures are the client's (time-outs, connection errors, error replies). A failed or
// timed-out round trip, or the cancellation of the awaiting coroutine while its round
// trip is under way, closes the connection: every later call raises
// RedisConnectionError. release() (or the destructor) gives the connection back to the
// pool only when its state can be trusted: no open WATCH or MULTI, no command that
// changes the connection (SELECT, AUTH, CLIENT, ...), no failure; otherwise it is
// closed. One coroutine at a time uses a lease; the lease may be released while no call
// is under way, from any thread.
class RedisConnectionLease {
 public:
  ~RedisConnectionLease();
  RedisConnectionLease(const RedisConnectionLease&) = delete;
  RedisConnectionLease& operator=(const RedisConnectionLease&) = delete;

  // As RedisClient's, over the held connection.
  tavlo_core::Task<RedisReply> command(RedisCommand command, RedisCallOptions call = {});
  tavlo_core::Task<std::vector<RedisReply>> pipeline(std::vector<RedisCommand> commands, bool raise_on_error = true,
                                                     RedisCallOptions call = {});
  // MULTI, the commands and EXEC in one write. nullopt when EXEC answers nil: a key the
  // connection WATCHes changed (or expired) since the WATCH, and nothing ran. Otherwise
  // as RedisClient::transaction.
  tavlo_core::Task<std::optional<std::vector<RedisReply>>> transaction(std::vector<RedisCommand> commands,
                                                                       RedisCallOptions call = {});
  // Gives the connection back (or closes it, see above). Later calls raise
  // RedisConnectionError. Repeating it does nothing.
  void release();
  // True once the connection can no longer serve (failed, closed or released).
  bool broken() const;

  struct State;
  explicit RedisConnectionLease(std::shared_ptr<State> state);

 private:
  friend class RedisSubscriber;
  std::shared_ptr<State> state_;
};

struct RespFlatReply;
class RedisClient;
// RedisClient::command with the reply read flat (resp_reader_internal.hpp), for the
// library's own readers of large replies.
tavlo_core::Task<RespFlatReply> command_flat(std::shared_ptr<RedisClient> client, RedisCommand command);

class RedisClient {
 public:
  static std::shared_ptr<RedisClient> create(RedisClientOptions options);
  // Connections still in use finish their round trip and close.
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command and gives its reply; an error reply raises RedisResponseError.
  tavlo_core::Task<RedisReply> command(RedisCommand command);
  // Sends the commands in one write and gives their replies in order. With
  // `raise_on_error`, the first error reply raises RedisResponseError once every reply
  // has been read; otherwise error replies are given back like the others.
  tavlo_core::Task<std::vector<RedisReply>> pipeline(std::vector<RedisCommand> commands, bool raise_on_error = true);
  // Sends MULTI, the commands and EXEC in one write: the commands run as one
  // transaction. Gives EXEC's replies, one per command. A command the server refuses
  // to queue aborts the transaction (nothing runs) and raises RedisResponseError; an
  // error reply of a command that ran raises it too (the others have run).
  tavlo_core::Task<std::vector<RedisReply>> transaction(std::vector<RedisCommand> commands);

  // Closes every idle connection now and every busy one when its round trip ends. A
  // later command opens a new connection. Closing again does no harm.
  tavlo_core::Task<void> close();

  // The same calls with settings of their own (RedisCallOptions).
  tavlo_core::Task<RedisReply> command(RedisCommand command, RedisCallOptions call);
  tavlo_core::Task<std::vector<RedisReply>> pipeline(std::vector<RedisCommand> commands, bool raise_on_error,
                                                     RedisCallOptions call);
  tavlo_core::Task<std::vector<RedisReply>> transaction(std::vector<RedisCommand> commands, RedisCallOptions call);
  // Takes one connection for the caller alone (see RedisConnectionLease): an idle one,
  // else a new one, else the next one given back, waiting at most `pool_timeout` (by
  // default the call's time-out) before RedisTimeoutError.
  tavlo_core::Task<std::unique_ptr<RedisConnectionLease>> lease(RedisCallOptions call = {});

  const RedisClientOptions& options() const noexcept;
  // Connections currently open (idle and busy).
  std::size_t open_connections() const;

  struct Impl;

 private:
  friend tavlo_core::Task<RespFlatReply> command_flat(std::shared_ptr<RedisClient> client, RedisCommand command);
  explicit RedisClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// ---- the blocking client ----

// The same exchanges for synchronous code, over one connection of its own on the
// calling thread (never the library's I/O thread). Connects on first use; after a
// failure the next call connects again. Not for use by several threads at once.
class RedisBlockingClient {
 public:
  explicit RedisBlockingClient(RedisClientOptions options);
  ~RedisBlockingClient();
  RedisBlockingClient(const RedisBlockingClient&) = delete;
  RedisBlockingClient& operator=(const RedisBlockingClient&) = delete;

  RedisReply command(RedisCommand command);
  std::vector<RedisReply> pipeline(std::vector<RedisCommand> commands, bool raise_on_error = true);
  // The same with settings of their own (RedisCallOptions).
  RedisReply command(RedisCommand command, RedisCallOptions call);
  std::vector<RedisReply> pipeline(std::vector<RedisCommand> commands, bool raise_on_error, RedisCallOptions call);

  const RedisClientOptions& options() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- blocking pops ----

// What BRPOP popped: the list it came from and the value.
struct RedisPopped {
  std::string key{};
  std::string value{};
};

// BRPOP over `keys` (the first non-empty list in this order gives its last value),
// waiting at most `wait` on the server (sent as seconds with millisecond precision; a
// wait under 1 ms waits 1 ms). Nothing popped within the wait: nullopt. The round
// trip is bounded by the wait plus the client's command time-out.
tavlo_core::Task<std::optional<RedisPopped>> brpop(std::shared_ptr<RedisClient> client, std::vector<std::string> keys,
                                                   std::chrono::milliseconds wait);
std::optional<RedisPopped> brpop(RedisBlockingClient& client, std::vector<std::string> keys,
                                 std::chrono::milliseconds wait);

// ---- subscriptions ----

// One message of a subscription: the pattern it matched, the channel it was published
// to and its bytes.
struct RedisPubSubMessage {
  std::string pattern{};
  std::string channel{};
  std::string data{};
};

// A connection in subscribe mode: one connection leased from a client (it counts
// against `max_connections` and is closed, never given back, when the subscriber ends).
//
//   auto sub = co_await RedisSubscriber::psubscribe(client, {"/0.celery.pidbox"});
//   RedisPubSubMessage m = co_await sub->next();
//
// The subscription is in place on the server when psubscribe() returns: a message
// published after that is delivered. next() waits for as long as it takes; cancelling
// the awaiting coroutine closes the connection (later calls raise
// RedisConnectionError). One coroutine at a time calls next().
class RedisSubscriber {
 public:
  static tavlo_core::Task<std::unique_ptr<RedisSubscriber>> psubscribe(std::shared_ptr<RedisClient> client,
                                                                       std::vector<std::string> patterns);
  ~RedisSubscriber();
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  // The next message. A broken connection raises RedisConnectionError.
  tavlo_core::Task<RedisPubSubMessage> next();
  // Closes the connection. Repeating it does nothing.
  void close();
  // True once the connection can no longer serve (failed or closed).
  bool broken() const;

  explicit RedisSubscriber(std::unique_ptr<RedisConnectionLease> lease);

 private:
  std::unique_ptr<RedisConnectionLease> lease_;
};

}  // namespace tavlo_datastore::net
