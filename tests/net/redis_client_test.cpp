// The RESP client: URL reading, and against the real server (TAVLO_TEST_REDIS_URL):
// commands, pipelines, transactions, binary values, login with a user, database
// selection, unix sockets, TLS (TAVLO_TEST_REDIS_TLS_URL), time-outs, cancellation,
// the connection bound, reconnecting after a drop, and the blocking client.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <gtest/gtest.h>

#include "net/net_test_util.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/redis.hpp"
#include "tavlo_datastore/net/resp_reader_internal.hpp"

namespace {

namespace asio = boost::asio;
using tavlo_core::syncify;
using tavlo_core::Task;
using namespace tavlo_datastore::net;
using tavlo_test::cancelled_in_flight;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

#define REQUIRE_SERVER(var)                                        \
  const std::optional<std::string> var = env("TAVLO_TEST_REDIS_URL"); \
  if (!var) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set"

TEST(RedisClientOptions, ReadsUrls) {
  RedisClientOptions a = RedisClientOptions::from_url("redis://localhost");
  EXPECT_EQ(a.host, "localhost");
  EXPECT_EQ(a.port, 6379);
  EXPECT_EQ(a.db, 0);
  EXPECT_FALSE(a.tls);
  EXPECT_FALSE(a.username || a.password);

  RedisClientOptions b = RedisClientOptions::from_url("rediss://us%40er:p%3Ass@h.example:6380/2");
  EXPECT_TRUE(b.tls);
  EXPECT_EQ(b.username, "us@er");
  EXPECT_EQ(b.password, "p:ss");
  EXPECT_EQ(b.host, "h.example");
  EXPECT_EQ(b.port, 6380);
  EXPECT_EQ(b.db, 2);
  EXPECT_EQ(b.endpoint(), "h.example:6380");

  RedisClientOptions c = RedisClientOptions::from_url("redis://:secret@[::1]:7000?db=5&ssl_ca_certs=%2Fca.pem");
  EXPECT_FALSE(c.username);
  EXPECT_EQ(c.password, "secret");
  EXPECT_EQ(c.host, "::1");
  EXPECT_EQ(c.db, 5);
  EXPECT_EQ(c.tls_ca_file, "/ca.pem");
  EXPECT_EQ(c.endpoint(), "[::1]:7000");

  RedisClientOptions d = RedisClientOptions::from_url("unix://u:pw@/tmp/redis.sock?db=1");
  EXPECT_EQ(d.unix_socket, "/tmp/redis.sock");
  EXPECT_EQ(d.username, "u");
  EXPECT_EQ(d.password, "pw");
  EXPECT_EQ(d.db, 1);
  EXPECT_EQ(d.endpoint(), "/tmp/redis.sock");

  for (const char* bad : {"localhost:6379", "http://h", "redis://", "redis://h:port", "redis://h:70000",
                          "redis://h/x", "unix://relative", "redis://:pw@h/-1"}) {
    try {
      RedisClientOptions::from_url(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const tavlo_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos) << e.what();
    }
  }
}

TEST(RedisClient, CommandsPipelinesAndTransactions) {
  REQUIRE_SERVER(url);
  auto client = RedisClient::create(RedisClientOptions::from_url(*url));
  EXPECT_EQ(syncify(client->command({"PING"})).str, "PONG");
  // Arguments are bytes: NUL, CR LF and non-UTF-8 travel unchanged.
  const std::string value("a\0b\r\n\xff", 6);
  syncify(client->command({"SET", "tavlo:client:bin", value}));
  RedisReply got = syncify(client->command({"GET", "tavlo:client:bin"}));
  EXPECT_EQ(got.type, RedisReply::Type::STRING);
  EXPECT_EQ(got.str, value);
  EXPECT_TRUE(syncify(client->command({"GET", "tavlo:client:missing"})).is_nil());

  try {
    syncify(client->command({"HGET", "tavlo:client:bin", "f"}));
    ADD_FAILURE() << "nothing raised";
  } catch (const RedisResponseError& e) {
    EXPECT_EQ(e.prefix(), "WRONGTYPE");
  }

  std::vector<RedisCommand> batch = {{"DEL", "tavlo:client:l"}, {"RPUSH", "tavlo:client:l", "a", "b"},
                                     {"LRANGE", "tavlo:client:l", "0", "-1"}};
  std::vector<RedisReply> replies = syncify(client->pipeline(batch));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1].integer, 2);
  EXPECT_EQ(replies[2].debug_string(), "[\"a\", \"b\"]");
  // Without raising, an error reply is one reply among the others.
  std::vector<RedisCommand> mixed = {{"INCR", "tavlo:client:bin"}, {"PING"}};
  replies = syncify(client->pipeline(mixed, false));
  EXPECT_TRUE(replies[0].is_error());
  EXPECT_EQ(replies[1].str, "PONG");

  std::vector<RedisCommand> tx = {{"DEL", "tavlo:client:h"}, {"HSET", "tavlo:client:h", "f", "v"},
                                  {"HGETALL", "tavlo:client:h"}};
  replies = syncify(client->transaction(tx));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2].debug_string(), "[\"f\", \"v\"]");
  // A command the server refuses to queue aborts the whole transaction.
  std::vector<RedisCommand> aborted = {{"DEL", "tavlo:client:h"}, {"NOSUCHCOMMAND"}};
  EXPECT_THROW(syncify(client->transaction(aborted)), RedisResponseError);
  EXPECT_EQ(syncify(client->command({"EXISTS", "tavlo:client:h"})).integer, 1);
  syncify(client->close());
}

TEST(RedisClient, LoginDatabaseAndUnixSocket) {
  REQUIRE_SERVER(url);
  auto admin = RedisClient::create(RedisClientOptions::from_url(*url));
  syncify(admin->command({"ACL", "SETUSER", "tavlo-client-test", "on", ">s3cret-pw", "~*", "&*", "+@all"}));

  RedisClientOptions options = RedisClientOptions::from_url(*url);
  options.username = "tavlo-client-test";
  options.password = "s3cret-pw";
  options.db = 3;
  auto user = RedisClient::create(options);
  EXPECT_EQ(syncify(user->command({"ACL", "WHOAMI"})).str, "tavlo-client-test");
  syncify(user->command({"SET", "tavlo:client:db", "three"}));
  std::vector<RedisCommand> in_db3 = {{"SELECT", "3"}, {"GET", "tavlo:client:db"}};
  EXPECT_EQ(syncify(admin->pipeline(in_db3))[1].str, "three");
  EXPECT_TRUE(syncify(admin->command({"GET", "tavlo:client:db"})).is_nil());

  options.password = "wrong-pw";
  auto refused = RedisClient::create(options);
  try {
    syncify(refused->command({"PING"}));
    ADD_FAILURE() << "nothing raised";
  } catch (const RedisAuthenticationError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.find("wrong-pw"), std::string::npos) << message;
    EXPECT_EQ(message.find("tavlo-client-test"), std::string::npos) << message;
  }
  EXPECT_EQ(refused->open_connections(), 0u);

  if (const auto unix_url = env("TAVLO_TEST_REDIS_UNIX_URL")) {
    auto local = RedisClient::create(RedisClientOptions::from_url(*unix_url));
    EXPECT_EQ(syncify(local->command({"PING"})).str, "PONG");
    // The idle connection again, its round trips now driven from this thread.
    EXPECT_EQ(syncify(local->command({"ECHO", "again"})).str, "again");
    std::vector<RedisCommand> batch = {{"ECHO", "one"}, {"ECHO", "two"}};
    EXPECT_EQ(syncify(local->pipeline(batch))[1].str, "two");
    EXPECT_EQ(local->open_connections(), 1u);
  }
}

TEST(RedisClient, TlsWithVerifiedCertificate) {
  const auto url = env("TAVLO_TEST_REDIS_TLS_URL");
  const auto ca = env("TAVLO_TEST_REDIS_TLS_CA");
  if (!url || !ca) GTEST_SKIP() << "TAVLO_TEST_REDIS_TLS_URL is not set";
  RedisClientOptions options = RedisClientOptions::from_url(*url);
  options.tls_ca_file = *ca;
  auto client = RedisClient::create(options);
  EXPECT_EQ(syncify(client->command({"PING"})).str, "PONG");
  EXPECT_EQ(syncify(client->command({"ACL", "WHOAMI"})).str, *options.username);
  // The blocking client speaks TLS too.
  RedisBlockingClient blocking(options);
  EXPECT_EQ(blocking.command({"PING"}).str, "PONG");

  // Without the authority that signed the certificate, the handshake fails.
  RedisClientOptions untrusted = options;
  untrusted.tls_ca_file.reset();
  auto refused = RedisClient::create(untrusted);
  try {
    syncify(refused->command({"PING"}));
    ADD_FAILURE() << "nothing raised";
  } catch (const RedisConnectionError& e) {
    EXPECT_EQ(std::string(e.what()).find(*options.password), std::string::npos);
  }
  // Plain text to a TLS port is no RESP.
  RedisClientOptions plain = options;
  plain.tls = false;
  plain.command_timeout = std::chrono::milliseconds(2000);
  plain.connect_timeout = std::chrono::milliseconds(2000);
  EXPECT_THROW(syncify(RedisClient::create(plain)->command({"PING"})), RedisError);
}

TEST(RedisClient, RefusedConnectionAndTimeouts) {
  REQUIRE_SERVER(url);
  RedisClientOptions nowhere;
  nowhere.host = "127.0.0.1";
  nowhere.port = 1;
  EXPECT_THROW(syncify(RedisClient::create(nowhere)->command({"PING"})), tavlo_core::ConnectionError);

  RedisClientOptions options = RedisClientOptions::from_url(*url);
  options.command_timeout = std::chrono::milliseconds(200);
  auto client = RedisClient::create(options);
  try {
    syncify(client->command({"BLPOP", "tavlo:client:never", "5"}));
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_core::TimeoutError& e) {
    EXPECT_NE(dynamic_cast<const RedisTimeoutError*>(&e), nullptr);
  }
  // The connection left mid-reply is closed; the next command gets a new one.
  EXPECT_EQ(client->open_connections(), 0u);
  EXPECT_EQ(syncify(client->command({"PING"})).str, "PONG");
  EXPECT_EQ(client->open_connections(), 1u);
}

// The deadline of a round trip holds on a connection already used, whether its timer
// is still running from earlier round trips or stopped while the connection was idle.
TEST(RedisClient, TimeoutsHoldOnReusedConnections) {
  REQUIRE_SERVER(url);
  RedisClientOptions options = RedisClientOptions::from_url(*url);
  // A time-out far above a 0.1 s BLPOP, so that a loaded machine cannot make that one
  // time out; the last idle period outlasts the time-out.
  options.command_timeout = std::chrono::milliseconds(1000);
  options.max_connections = 1;
  auto client = RedisClient::create(options);
  using std::chrono::milliseconds;
  for (const milliseconds idle : {milliseconds(0), milliseconds(50), milliseconds(1500)}) {
    SCOPED_TRACE(idle.count());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(syncify(client->command({"PING"})).str, "PONG");
    std::this_thread::sleep_for(idle);
    // Round trips that end in time keep the connection.
    EXPECT_EQ(syncify(client->command({"BLPOP", "tavlo:client:never", "0.1"})).type, RedisReply::Type::NIL);
    EXPECT_EQ(client->open_connections(), 1u);
    EXPECT_THROW(syncify(client->command({"BLPOP", "tavlo:client:never", "5"})), RedisTimeoutError);
    EXPECT_EQ(client->open_connections(), 0u);
  }
}

TEST(RedisClient, CancellationClosesTheConnectionInUse) {
  REQUIRE_SERVER(url);
  auto client = RedisClient::create(RedisClientOptions::from_url(*url));
  syncify(client->command({"PING"}));
  ASSERT_EQ(client->open_connections(), 1u);

  EXPECT_TRUE(tavlo_core::is_cancellation(cancelled_in_flight(client->command({"BLPOP", "tavlo:client:never", "10"}))));
  EXPECT_EQ(client->open_connections(), 0u);
  EXPECT_EQ(syncify(client->command({"PING"})).str, "PONG");
}

// A command driven on its caller's context (plain TCP, an idle connection at hand)
// whose context is destroyed while it waits for the reply: the connection is closed
// and its place in the pool freed at once, not held until a reply that nobody reads.
TEST(RedisClient, AbandonedCommandFreesItsConnection) {
  REQUIRE_SERVER(url);
  RedisClientOptions options = RedisClientOptions::from_url(*url);
  options.max_connections = 1;
  options.pool_timeout = std::chrono::milliseconds(2000);
  auto client = RedisClient::create(options);
  ASSERT_EQ(syncify(client->command({"PING"})).str, "PONG");
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, client->command({"BLPOP", "tavlo:client:never", "0"}), asio::detached);
    ctx.run_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(client->open_connections(), 0u);
  EXPECT_EQ(syncify(client->command({"PING"})).str, "PONG");
  EXPECT_EQ(client->open_connections(), 1u);
}

// The ids of the server's connections in database `db`, read by another client.
std::vector<std::string> connections_in(RedisClient& admin, int db) {
  const std::string text = syncify(admin.command({"CLIENT", "LIST"})).str;
  const std::string in_db = " db=" + std::to_string(db) + " ";
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(in_db) != std::string::npos && line.rfind("id=", 0) == 0) {
      ids.push_back(line.substr(3, line.find(' ') - 3));
    }
    start = end + 1;
  }
  return ids;
}

// A reply read flat takes the same round trip as a tree, also when the caller's
// context drives it: replies and error replies keep the connection (the server still
// knows it by the same id), a time-out or a cancellation closes it.
TEST(RedisClient, FlatRepliesOnTheCallersContext) {
  REQUIRE_SERVER(url);
  auto admin = RedisClient::create(RedisClientOptions::from_url(*url));
  RedisClientOptions options = RedisClientOptions::from_url(*url);
  // A database of its own, by which its connection is told apart.
  options.db = 13;
  options.command_timeout = std::chrono::milliseconds(300);
  options.max_connections = 1;
  auto client = RedisClient::create(options);
  syncify(client->command({"DEL", "tavlo:client:flat"}));
  syncify(client->command({"RPUSH", "tavlo:client:flat", "a", "bb"}));
  const std::vector<std::string> first = connections_in(*admin, 13);
  ASSERT_EQ(first.size(), 1u);

  RespFlatReply range = syncify(command_flat(client, {"LRANGE", "tavlo:client:flat", "0", "-1"}));
  ASSERT_EQ(range.size(), 3u);
  EXPECT_EQ(range.item(0).type, RedisReply::Type::ARRAY);
  EXPECT_EQ(range.str(1), "a");
  EXPECT_EQ(range.str(2), "bb");
  EXPECT_EQ(connections_in(*admin, 13), first);
  EXPECT_THROW(syncify(command_flat(client, {"HGET", "tavlo:client:flat", "f"})), RedisResponseError);
  EXPECT_EQ(syncify(command_flat(client, {"LLEN", "tavlo:client:flat"})).item(0).integer, 2);
  EXPECT_EQ(connections_in(*admin, 13), first);

  EXPECT_THROW(syncify(command_flat(client, {"BLPOP", "tavlo:client:never", "5"})), RedisTimeoutError);
  EXPECT_EQ(client->open_connections(), 0u);
  EXPECT_EQ(syncify(command_flat(client, {"ECHO", "again"})).str(0), "again");
  const std::vector<std::string> second = connections_in(*admin, 13);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
  EXPECT_EQ(syncify(command_flat(client, {"ECHO", "and again"})).str(0), "and again");
  EXPECT_EQ(connections_in(*admin, 13), second);
  syncify(client->command({"DEL", "tavlo:client:flat"}));

  // A client whose time-out cannot come first.
  options.command_timeout = std::chrono::seconds(30);
  auto patient = RedisClient::create(options);
  syncify(patient->command({"PING"}));
  EXPECT_TRUE(tavlo_core::is_cancellation(cancelled_in_flight(command_flat(patient, {"BLPOP", "tavlo:client:never", "0"}))));
  EXPECT_EQ(patient->open_connections(), 0u);
  EXPECT_EQ(syncify(command_flat(patient, {"ECHO", "after"})).str(0), "after");
}

Task<void> blpop_briefly(std::shared_ptr<RedisClient> client, int* peak) {
  RedisCommand wait{"BLPOP", "tavlo:client:never", "0.2"};
  co_await client->command(std::move(wait));
  *peak = std::max(*peak, static_cast<int>(client->open_connections()));
}

TEST(RedisClient, ConnectionsAreBoundedAndReusedAfterADrop) {
  REQUIRE_SERVER(url);
  // The clients log in as a user of their own, so that the kills below drop only their
  // connections, never those of tests running beside this one on the same server.
  const std::string user = "tavlo-kill-" + std::to_string(::getpid());
  RedisBlockingClient admin(RedisClientOptions::from_url(*url));
  admin.command({"ACL", "SETUSER", user, "on", ">kill-test-secret", "~*", "&*", "+@all"});
  RedisClientOptions options = RedisClientOptions::from_url(*url);
  options.username = user;
  options.password = "kill-test-secret";
  options.max_connections = 2;
  auto client = RedisClient::create(options);
  int peak = 0;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(blpop_briefly(client, &peak));
  const auto started = std::chrono::steady_clock::now();
  auto outcomes = syncify(tavlo_core::gather(std::move(tasks)));
  for (auto& o : outcomes) EXPECT_TRUE(o.has_value());
  // Five waits of 0.2 s over two connections take three rounds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(550));
  EXPECT_LE(peak, 2);
  EXPECT_EQ(client->open_connections(), 2u);

  // The server drops every other client: the idle connections are found dead and
  // replaced.
  admin.command({"CLIENT", "KILL", "USER", user});
  EXPECT_EQ(syncify(client->command({"PING"})).str, "PONG");
  EXPECT_LE(client->open_connections(), 2u);
  // The blocking client connects again after its own connection was dropped.
  RedisBlockingClient other(options);
  EXPECT_EQ(other.command({"PING"}).str, "PONG");
  admin.command({"CLIENT", "KILL", "USER", user});
  EXPECT_THROW(other.command({"PING"}), RedisConnectionError);
  EXPECT_EQ(other.command({"PING"}).str, "PONG");
  admin.command({"ACL", "DELUSER", user});
}

}  // namespace
