// The Bolt client against the scripted stand-in: what each statement sends, records,
// server failures, lost and refused connections, time-outs, the pool bound,
// cancellation, and the retry policy of the graph capability and the store.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/bolt_stand_in.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/neo4j/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/bolt.hpp"

namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using namespace tavlo_datastore::net;
using tavlo_core::syncify;
using tavlo_datastore::data_store::neo4j::Neo4jDataStore;
using tavlo_datastore::data_store::neo4j::Neo4jGraphCapability;
using tavlo_test::BoltRun;
using tavlo_test::BoltScript;
using tavlo_test::BoltStandIn;

// Signature bytes that the scripted server records for each message it receives. The tests compare
// the recorded sequence against lists of these.
constexpr std::uint8_t HELLO = 0x01, LOGON = 0x6A, BEGIN = 0x11, RUN = 0x10, PULL = 0x3F, COMMIT = 0x12, RESET = 0x0F,
                       GOODBYE = 0x02;

// Options that point a client at the given server with basic authentication.
BoltClientOptions options_for(const BoltStandIn& server) {
  BoltClientOptions o;
  o.uri = server.uri();
  o.auth = BoltAuth{.scheme = "basic", .principal = "neo4j", .credentials = "s3cret-pw"};
  return o;
}

// The signature of every message the server has received, in order.
std::vector<std::uint8_t> signatures(const BoltStandIn& server) {
  std::vector<std::uint8_t> out;
  for (const auto& m : server.messages()) out.push_back(m.signature);
  return out;
}

TEST(BoltClient, TransactionAndAutoCommitExchanges) {
  BoltStandIn server;
  server.script = [](const BoltRun& run) {
    // Replies are chosen by statement text, and any other statement gets an empty result.
    if (run.query == "RETURN rows") return BoltScript{.fields = {"a", "b"}, .records = {{1, "x"}, {2, nullptr}}};
    return BoltScript{};
  };
  BoltClient client(options_for(server));
  BoltStatement st;
  st.query = "RETURN rows";
  st.parameters = {{"p", 1}};
  st.database = "neo4j";
  st.mode = BoltAccessMode::READ;
  // This 60000 ms timeout is expected back as tx_timeout in BEGIN's metadata.
  st.timeout = std::chrono::milliseconds(60000);
  BoltResult result = syncify(client.run(st));
  EXPECT_EQ(result.keys, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(result.rows.size(), 2u);
  EXPECT_EQ(json::serialize(result.rows[1]), R"({"a":2,"b":null})");
  // In a transaction, each message goes out in order after the login pair.
  EXPECT_EQ(signatures(server), (std::vector<std::uint8_t>{HELLO, LOGON, BEGIN, RUN, PULL, COMMIT}));
  EXPECT_EQ(json::serialize(server.messages(BEGIN)[0].fields),
            R"([{"db":"neo4j","mode":"r","tx_timeout":60000}])");
  EXPECT_EQ(json::serialize(server.messages(RUN)[0].fields), R"(["RETURN rows",{"p":1},{}])");
  // n of -1 asks for all records in one PULL.
  EXPECT_EQ(json::serialize(server.messages(PULL)[0].fields), R"([{"n":-1}])");
  const json::array hello = server.messages(HELLO)[0].fields;
  EXPECT_TRUE(hello[0].as_object().contains("bolt_agent"));
  EXPECT_FALSE(hello[0].as_object().contains("credentials"));  // 5.1+: the login is LOGON's
  EXPECT_EQ(json::serialize(server.messages(LOGON)[0].fields),
            R"([{"scheme":"basic","principal":"neo4j","credentials":"s3cret-pw"}])");

  // Auto-commit: the metadata travels with RUN; the connection is reused.
  BoltStatement auto_commit;
  auto_commit.query = "RETURN 1";
  auto_commit.transaction = false;
  syncify(client.run(auto_commit));
  // The third RUN field, the metadata, is empty because this statement sets no database, mode or
  // timeout.
  EXPECT_EQ(json::serialize(server.messages(RUN)[1].fields), R"(["RETURN 1",{},{}])");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client.open_connections(), 1u);
  syncify(client.close());
  // The stand-in records the GOODBYE on its own thread.
  for (int i = 0; i < 200 && signatures(server).back() != GOODBYE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(signatures(server).back(), GOODBYE);
  // A closed client refuses any further run with DriverClosedError.
  EXPECT_THROW(syncify(client.run(auto_commit)), DriverClosedError);
}

TEST(BoltClient, ServerFailureIsResetAndRaised) {
  BoltStandIn server;
  server.script = [](const BoltRun& run) {
    // A failure is a pair of server code and message, which Neo4jError exposes as code() and
    // server_message().
    if (run.query == "BAD") return BoltScript{.failure = std::pair{"Neo.ClientError.Statement.SyntaxError", "Invalid input 'B'"}};
    if (run.query == "SLOW") {
      return BoltScript{.failure = std::pair{"Neo.ClientError.Transaction.TransactionTimedOutClientConfiguration",
                                             "The transaction has been terminated."}};
    }
    return BoltScript{.fields = {"x"}, .records = {{1}}};
  };
  BoltClient client(options_for(server));
  BoltStatement bad;
  bad.query = "BAD";
  try {
    syncify(client.run(bad));
    ADD_FAILURE();
  } catch (const Neo4jError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Statement.SyntaxError");
    EXPECT_EQ(e.server_message(), "Invalid input 'B'");
    EXPECT_EQ(std::string(e.what()), "{code: Neo.ClientError.Statement.SyntaxError} {message: Invalid input 'B'}");
  }
  // The pipelined PULL and COMMIT were ignored; RESET cleared the failure and the
  // connection serves the next statement.
  EXPECT_EQ(signatures(server).back(), RESET);
  BoltStatement slow;
  slow.query = "SLOW";
  // The script fails SLOW with a timeout code whatever the timeout is. The check is that the code
  // reaches the caller and the connection survives.
  slow.timeout = std::chrono::milliseconds(1);
  try {
    syncify(client.run(slow));
    ADD_FAILURE();
  } catch (const Neo4jError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Transaction.TransactionTimedOutClientConfiguration");
  }
  BoltStatement good;
  good.query = "GOOD";
  EXPECT_EQ(syncify(client.run(good)).rows.size(), 1u);
  // Both failures were recovered on the one connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(BoltClient, RefusedLostAndSilentConnections) {
  BoltStandIn server;
  server.script = [](const BoltRun& run) {
    if (run.query == "DROP") return BoltScript{.drop = true};
    if (run.query == "WAIT") return BoltScript{.delay = std::chrono::milliseconds(3000)};
    return BoltScript{};
  };
  BoltClientOptions options = options_for(server);
  // Connection timeout of 0.3 s, used later by the silent listener.
  options.connection_timeout = std::chrono::duration<double>(0.3);
  BoltClient client(options);
  BoltStatement st;
  st.query = "RETURN 1";
  // Refuses one connection attempt. The first run fails with ServiceUnavailable and the second
  // gets through.
  server.refuse = 1;
  EXPECT_THROW(syncify(client.run(st)), ServiceUnavailable);
  EXPECT_NO_THROW(syncify(client.run(st)));
  // A connection lost mid-statement is not reused.
  BoltStatement drop;
  drop.query = "DROP";
  try {
    syncify(client.run(drop));
    ADD_FAILURE();
  } catch (const ServiceUnavailable& e) {
    // The error names the address but not the password.
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  }
  // The dropped connection is discarded, so the pool is empty and the next run opens a new one.
  EXPECT_EQ(client.open_connections(), 0u);
  EXPECT_NO_THROW(syncify(client.run(st)));

  // Nothing listens: refused at once.
  BoltClientOptions nowhere = options;
  {
    // The probe binds an ephemeral port and closes at the end of the scope, leaving an address
    // where nothing listens.
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    nowhere.uri = "bolt://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  BoltClient unreachable(nowhere);
  EXPECT_THROW(syncify(unreachable.run(st)), ServiceUnavailable);

  // A server that accepts but never answers the handshake: the connection time-out.
  asio::io_context io;
  // This acceptor listens but never accepts. The system still completes the TCP connect, but no
  // Bolt handshake reply ever comes, so the 0.3 s connection timeout ends the call.
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  BoltClientOptions silent = options;
  silent.uri = "bolt://127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  BoltClient muted(silent);
  try {
    syncify(muted.run(st));
    ADD_FAILURE();
  } catch (const BoltTimeoutError& e) {
    // BoltTimeoutError derives from both TimeoutError and ServiceUnavailable. The address
    // comparison shows both bases are the same object.
    const tavlo_core::TimeoutError& as_timeout = e;
    const ServiceUnavailable& as_unavailable = e;
    EXPECT_NE(std::string(as_timeout.what()).find("Timed out"), std::string::npos);
    EXPECT_EQ(&as_unavailable, &e);
  }
}

TEST(BoltClient, LoginFailureAndVersionRefusal) {
  BoltStandIn server;
  // The login itself fails with this code and message.
  server.login_failure = std::pair{"Neo.ClientError.Security.Unauthorized", "The client is unauthorized."};
  tavlo_test::LogCapture logs(spdlog::level::trace);
  BoltClient client(options_for(server));
  BoltStatement st;
  st.query = "RETURN 1";
  try {
    syncify(client.run(st));
    ADD_FAILURE();
  } catch (const Neo4jError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Security.Unauthorized");
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(client.open_connections(), 0u);
  // Even at trace level, no captured log record contains the password.
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;

  BoltStandIn old;
  // The server offers only version 4.4, which the client refuses with ServiceUnavailable.
  old.major = 4;
  old.minor = 4;
  BoltClient legacy(options_for(old));
  EXPECT_THROW(syncify(legacy.run(st)), ServiceUnavailable);

  // Bolt 5.0 has no LOGON: the credentials go with HELLO.
  BoltStandIn first;
  // Minor version 0 makes the server speak Bolt 5.0.
  first.minor = 0;
  BoltClient v50(options_for(first));
  syncify(v50.run(st));
  const json::object hello = first.messages(HELLO)[0].fields[0].as_object();
  EXPECT_EQ(hello.at("scheme"), "basic");
  EXPECT_FALSE(hello.contains("bolt_agent"));
  EXPECT_TRUE(first.messages(LOGON).empty());
}

TEST(BoltClient, PoolBoundAndAcquisitionTimeout) {
  BoltStandIn server;
  // Every statement takes 100 ms, so six concurrent runs overlap and must share the two pooled
  // connections.
  server.script = [](const BoltRun&) { return BoltScript{.fields = {"x"}, .records = {{1}}, .delay = std::chrono::milliseconds(100)}; };
  BoltClientOptions options = options_for(server);
  options.max_connection_pool_size = 2;
  auto client = std::make_shared<BoltClient>(options);
  auto one = [](std::shared_ptr<BoltClient> c) -> tavlo_core::Task<std::size_t> {
    BoltStatement st;
    st.query = "RETURN 1";
    BoltResult r = co_await c->run(std::move(st));
    co_return r.rows.size();
  };
  std::vector<tavlo_core::Task<std::size_t>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(one(client));
  // gather returns one outcome per task, holding either its value or its error.
  auto outcomes = syncify(tavlo_core::gather(std::move(tasks)));
  for (auto& o : outcomes) EXPECT_EQ(o.value(), 1u);
  EXPECT_EQ(server.connections(), 2);

  options.max_connection_pool_size = 1;
  // A 20 ms acquisition wait against a 100 ms statement: the second task cannot get the only
  // connection in time.
  options.connection_acquisition_timeout = std::chrono::duration<double>(0.02);
  auto narrow = std::make_shared<BoltClient>(options);
  std::vector<tavlo_core::Task<std::size_t>> two;
  two.push_back(one(narrow));
  two.push_back(one(narrow));
  auto results = syncify(tavlo_core::gather(std::move(two)));
  EXPECT_TRUE(results[0].has_value());
  EXPECT_FALSE(results[1].has_value());
  EXPECT_THROW(results[1].value(), ConnectionAcquisitionTimeout);
}

TEST(BoltClient, CancellationClosesTheConnection) {
  BoltStandIn server;
  server.script = [](const BoltRun& run) {
    // WAIT answers only after 1.5 s. The timer below cancels it at 200 ms.
    if (run.query == "WAIT") return BoltScript{.fields = {"x"}, .records = {{1}}, .delay = std::chrono::milliseconds(1500)};
    return BoltScript{.fields = {"x"}, .records = {{2}}};
  };
  auto client = std::make_shared<BoltClient>(options_for(server));
  asio::io_context io;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  auto wait = [](std::shared_ptr<BoltClient> c) -> tavlo_core::Task<void> {
    BoltStatement st;
    st.query = "WAIT";
    co_await c->run(std::move(st));
  };
  // The cancellation slot is bound to the co_spawn completion handler, so the signal reaches the
  // coroutine's pending run.
  asio::co_spawn(io, wait(client), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  asio::steady_timer timer(io, std::chrono::milliseconds(200));
  // Terminal cancellation is emitted while the client is still waiting for the delayed reply.
  timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(done);
  // A cancellation, not the answer the stand-in sends after 1.5 s.
  EXPECT_TRUE(tavlo_core::is_cancellation(error));
  // The connection left mid-reply is closed; the next statement gets a new one.
  EXPECT_EQ(client->open_connections(), 0u);
  BoltStatement next;
  next.query = "NEXT";
  EXPECT_EQ(syncify(client->run(next)).rows.at(0).at("x"), 2);
  // The second connection is the one opened for NEXT after the cancelled one was closed.
  EXPECT_EQ(server.connections(), 2);
}

TEST(BoltClient, TlsVerifiesTheCertificateAndHost) {
  // The argument names the host the server's certificate is issued for, which the host check below
  // depends on.
  BoltStandIn server("IP:127.0.0.1");
  BoltStatement st;
  st.query = "RETURN 1";
  BoltClientOptions trusted = options_for(server);
  trusted.uri = server.uri("bolt+s");
  // Trusting the server's own certificate file lets bolt+s verify both the chain and the host.
  trusted.trusted_certificates = server.cert_file();
  BoltClient verified(trusted);
  EXPECT_NO_THROW(syncify(verified.run(st)));
  // One RUN so far, from the verified client.
  EXPECT_EQ(server.messages(RUN).size(), 1u);
  // "+ssc" accepts the self-signed certificate without trusting it; neo4j+s is bolt+s
  // to the one server.
  BoltClientOptions ssc = options_for(server);
  ssc.uri = server.uri("neo4j+ssc");
  BoltClient any_certificate(ssc);
  EXPECT_NO_THROW(syncify(any_certificate.run(st)));
  // Not trusted (the system's authorities): refused before anything is sent.
  BoltClientOptions untrusted = options_for(server);
  untrusted.uri = server.uri("neo4j+s");
  BoltClient refused(untrusted);
  EXPECT_THROW(syncify(refused.run(st)), ServiceUnavailable);
  // Trusted, but for another host name.
  BoltStandIn elsewhere("DNS:db.example");
  BoltClientOptions wrong_host = options_for(elsewhere);
  wrong_host.uri = elsewhere.uri("bolt+s");
  wrong_host.trusted_certificates = elsewhere.cert_file();
  BoltClient mismatch(wrong_host);
  EXPECT_THROW(syncify(mismatch.run(st)), ServiceUnavailable);
  // No message reached the mismatched server, so the refusal happened before any Bolt exchange.
  EXPECT_TRUE(elsewhere.messages().empty());
  // Two RUNs in all, from the verified and the +ssc clients. The untrusted client sent nothing.
  EXPECT_EQ(server.messages(RUN).size(), 2u);
}

TEST(BoltClient, AddressesFromUris) {
  struct Row {
    std::string uri;
    std::string display;
    bool tls;
    bool verify;
  };
  // Expected results: port 7687 by default, a trailing slash or query dropped, +s meaning TLS with
  // verification, +ssc meaning TLS without it, and an IPv6 host kept in brackets.
  for (const Row& row : std::vector<Row>{{"bolt://localhost", "localhost:7687", false, true},
                                         {"bolt://db.example:7777/", "db.example:7777", false, true},
                                         {"neo4j://h:1?policy=x", "h:1", false, true},
                                         {"bolt+s://h:2", "h:2", true, true},
                                         {"neo4j+s://h", "h:7687", true, true},
                                         {"bolt+ssc://h:3", "h:3", true, false},
                                         {"neo4j+ssc://[::1]:4", "[::1]:4", true, false}}) {
    const BoltAddress a = BoltAddress::parse(row.uri);
    EXPECT_EQ(a.display(), row.display) << row.uri;
    EXPECT_EQ(a.tls, row.tls) << row.uri;
    EXPECT_EQ(a.verify_certificate, row.verify) << row.uri;
  }
  // Rejected: a wrong scheme, no scheme, no host, port 0, a port out of range, a non-numeric port,
  // an unclosed bracket, and user info. The error must not echo the password part.
  for (const char* bad : {"http://h:7687", "h:7687", "bolt://", "bolt://h:0", "bolt://h:99999", "bolt://h:x",
                          "bolt://[::1", "bolt://user:pw@h:7687"}) {
    try {
      BoltAddress::parse(bad);
      ADD_FAILURE() << bad;
    } catch (const tavlo_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("pw@"), std::string::npos);
    }
  }
  // Seconds become milliseconds. 0.0001 s rounds up to 1 ms, zero stays zero, and a negative value
  // is a ValueError.
  EXPECT_EQ(bolt_timeout(60), std::chrono::milliseconds(60000));
  EXPECT_EQ(bolt_timeout(0), std::chrono::milliseconds(0));
  EXPECT_EQ(bolt_timeout(0.0001), std::chrono::milliseconds(1));
  EXPECT_THROW(bolt_timeout(-1), tavlo_core::ValueError);
}

// ---- the capability and the store over the client --------------------------------------

TEST(Neo4jGraphCapabilityOverBolt, SessionsAndTransactionsPerEntryPoint) {
  BoltStandIn server;
  server.script = [](const BoltRun& run) {
    BoltScript s{.fields = {"i"}};
    if (run.query == "MANY") {
      // MANY returns 150 records, more than retrieve's default cap.
      for (int i = 0; i < 150; ++i) s.records.push_back({i});
    }
    return s;
  };
  auto store = Neo4jDataStore::create({.uri = server.uri(), .user = "u", .password = "p"});
  store->with_graph();
  auto graph = store->graph();
  // retrieve caps the result at 100 by default while query returns all 150. An explicit 7 caps it
  // at 7.
  EXPECT_EQ(syncify(graph->retrieve("MANY")).size(), 100u);
  EXPECT_EQ(syncify(graph->query("MANY")).size(), 150u);
  EXPECT_EQ(syncify(graph->retrieve("MANY", std::nullopt, 7, std::nullopt)).size(), 7u);
  auto begins = server.messages(BEGIN);
  ASSERT_EQ(begins.size(), 3u);
  // The BEGINs differ by entry point: read mode with a 60 s timeout, database only, and read mode
  // with no timeout.
  EXPECT_EQ(json::serialize(begins[0].fields[0]), R"({"db":"neo4j","mode":"r","tx_timeout":60000})");
  EXPECT_EQ(json::serialize(begins[1].fields[0]), R"({"db":"neo4j"})");
  EXPECT_EQ(json::serialize(begins[2].fields[0]), R"({"db":"neo4j","mode":"r"})");
  EXPECT_EQ(server.messages(COMMIT).size(), 3u);

  // A capability on the empty database name names none.
  auto home = Neo4jGraphCapability::create({.driver = store->driver(), .database = ""});
  json::object params{{"a", 1}};
  syncify(home->query("Q", params));
  EXPECT_EQ(json::serialize(server.messages(BEGIN).back().fields[0]), "{}");
  EXPECT_EQ(json::serialize(server.messages(RUN).back().fields[1]), R"({"a":1})");
  // The store's count is an auto-commit statement on its database.
  syncify(store->get_size());
  // The count is an auto-commit statement, so the database travels in RUN's third field rather
  // than in a BEGIN.
  EXPECT_EQ(json::serialize(server.messages(RUN).back().fields[2]), R"({"db":"neo4j"})");
  EXPECT_EQ(std::string(server.messages(RUN).back().fields[0].as_string()),
            "MATCH (n) WITH count(n) AS node_count OPTIONAL MATCH ()-[r]->() WITH node_count, count(r) AS rel_count "
            "RETURN node_count + rel_count AS size");
  // agent() returns the same object every time.
  EXPECT_EQ(&*graph->agent(), &*graph->agent());
}

TEST(Neo4jGraphCapabilityOverBolt, RetriesOnlyUnavailability) {
  BoltStandIn server;
  std::atomic<int> syntax_errors{0};
  server.script = [&](const BoltRun& run) {
    if (run.query == "BAD") {
      ++syntax_errors;
      return BoltScript{.failure = std::pair{"Neo.ClientError.Statement.SyntaxError", "no"}};
    }
    return BoltScript{.fields = {"size"}, .records = {{3}}};
  };
  tavlo_core::RetryConfig fast = tavlo_datastore::data_store::neo4j::default_retry_config();
  fast.base_delay = std::chrono::duration<double>(0.01);
  fast.max_delay = std::chrono::duration<double>(0.02);
  auto store = Neo4jDataStore::create({.uri = server.uri(), .user = "u", .password = "p", .retry_config = fast});
  store->with_graph();
  // Unavailable twice, then served.
  server.refuse = 2;
  EXPECT_EQ(syncify(store->graph()->query("Q")).size(), 1u);
  EXPECT_EQ(server.connections(), 3);
  // A syntax error is not retried.
  EXPECT_THROW(syncify(store->graph()->query("BAD")), Neo4jError);
  // The syntax error was sent once and not retried.
  EXPECT_EQ(syntax_errors.load(), 1);
  // Four refusals outlast three retries; the count reports it as its own error.
  auto counting = Neo4jDataStore::create({.uri = server.uri(), .user = "u", .password = "p", .retry_config = fast});
  // Four refusals against max_retries 3: the first try and three retries are all refused.
  server.refuse = 4;
  tavlo_test::LogCapture logs;
  try {
    syncify(counting->get_size());
    ADD_FAILURE();
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to get size. Check the datastore connection and configuration, then retry.");
    // The wrapped cause keeps the original ServiceUnavailable.
    EXPECT_THROW(std::rethrow_exception(e.cause()), ServiceUnavailable);
  }
  EXPECT_TRUE(logs.has("error Failed to get size from datastore database 'neo4j': "));
  server.refuse = 0;
  // The same store counts normally once the refusals stop: 3 from the scripted size row.
  EXPECT_EQ(syncify(counting->get_size()), 3);

  // Without a policy one refusal ends the call.
  auto fresh = Neo4jDataStore::create({.uri = server.uri(), .user = "u", .password = "p"});
  // A capability created without retry_config makes a single attempt.
  auto single = Neo4jGraphCapability::create({.driver = fresh->driver()});
  server.refuse = 1;
  EXPECT_THROW(syncify(single->query("Q")), ServiceUnavailable);
  EXPECT_NO_THROW(syncify(single->query("Q")));
}

// Every call of the store has a bounded wait and the default policy does not retry a
// time-out: a server that stops answering mid-statement, and a listener that never
// answers, each end the call after one time-out with a TimeoutError, on one connection
// attempt; the same store works again once the server answers.
TEST(Neo4jGraphCapabilityOverBolt, StalledServerAndSilentListenerEndTheCallOnce) {
  using Clock = std::chrono::steady_clock;
  BoltStandIn server;
  std::atomic<int> stalled_runs{0};
  server.script = [&](const BoltRun& run) {
    if (run.query == "STALL") {
      ++stalled_runs;
      return BoltScript{.delay = std::chrono::milliseconds(2500)};
    }
    return BoltScript{.fields = {"x"}, .records = {{1}}};
  };
  tavlo_core::RetryConfig fast = tavlo_datastore::data_store::neo4j::default_retry_config();
  fast.base_delay = std::chrono::duration<double>(0.01);
  fast.max_delay = std::chrono::duration<double>(0.02);
  Neo4jDataStore::Args args{.uri = server.uri(), .user = "u", .password = "p", .retry_config = fast,
                            .driver_options = {{"read_timeout", 0.3}, {"connection_timeout", 0.3}}};
  auto store = Neo4jDataStore::create(args);
  store->with_graph();
  EXPECT_EQ(store->driver()->options().read_timeout->count(), 0.3);
  EXPECT_EQ(syncify(store->graph()->query("Q")).size(), 1u);
  const Clock::time_point start = Clock::now();
  try {
    syncify(store->graph()->query("STALL"));
    ADD_FAILURE();
  } catch (const tavlo_core::TimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("Timed out reading from 127.0.0.1:"), std::string::npos) << e.what();
  }
  // The call lasted at least the 0.3 s read timeout.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(stalled_runs.load(), 1);            // not retried
  EXPECT_EQ(store->driver()->open_connections(), 0u);  // the silent connection was closed
  EXPECT_EQ(syncify(store->graph()->query("Q")).size(), 1u);
  EXPECT_EQ(server.connections(), 2);

  // A listener that accepts and never answers: one connection attempt, then the
  // connection time-out.
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  Neo4jDataStore::Args silent = args;
  silent.uri = "bolt://127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  auto unanswered = Neo4jDataStore::create(silent);
  unanswered->with_graph();
  EXPECT_THROW(syncify(unanswered->graph()->query("Q")), tavlo_core::TimeoutError);
  // Non-blocking accepts drain the backlog. Each connection the store opened counts as one
  // attempt, and the would-block error ends the loop.
  mute.non_blocking(true);
  int attempts = 0;
  for (boost::system::error_code ec;; ++attempts) {
    asio::ip::tcp::socket accepted(io);
    mute.accept(accepted, ec);
    if (ec) break;
  }
  // One attempt, because the default policy does not retry a TimeoutError.
  EXPECT_EQ(attempts, 1);
  // A caller's policy that lists time-outs retries them.
  tavlo_core::RetryConfig timeouts = fast;
  // A policy that lists TimeoutError with one retry makes two connection attempts.
  timeouts.retry_on_exceptions = tavlo_core::error_kinds<tavlo_core::TimeoutError>();
  timeouts.max_retries = 1;
  silent.retry_config = timeouts;
  auto retried = Neo4jDataStore::create(silent);
  retried->with_graph();
  EXPECT_THROW(syncify(retried->graph()->query("Q")), tavlo_core::TimeoutError);
  attempts = 0;
  for (boost::system::error_code ec;; ++attempts) {
    asio::ip::tcp::socket accepted(io);
    mute.accept(accepted, ec);
    if (ec) break;
  }
  EXPECT_EQ(attempts, 2);
}

TEST(Neo4jDataStoreOptions, RegistrationAndDriverOptions) {
  auto store = Neo4jDataStore::create({.uri = "bolt://127.0.0.1:1", .user = "u", .password = "p"});
  // Defaults: database neo4j, three retries and a pool of 50. No capability is registered until
  // with_graph is called.
  EXPECT_EQ(store->database(), "neo4j");
  EXPECT_EQ(store->retry_config().max_retries, 3);
  EXPECT_EQ(store->driver()->options().max_connection_pool_size, 50u);
  EXPECT_THROW(store->graph(), tavlo_datastore::data_store::NotRegisteredException);
  EXPECT_THROW(store->fulltext(), tavlo_datastore::data_store::NotSupportedException);
  // database is refused as a with_graph option with TypeError, and nothing is registered.
  EXPECT_THROW(store->with_graph(json::object{{"database", "x"}}), tavlo_core::TypeError);
  EXPECT_THROW(store->graph(), tavlo_datastore::data_store::NotRegisteredException);
  // An unrelated key is accepted.
  store->with_graph(json::object{{"something_else", 1}});
  auto first = store->graph();
  // Registering again gives a new capability that shares the store's driver and database.
  store->with_graph();
  EXPECT_NE(store->graph(), first);
  EXPECT_EQ(store->graph()->driver(), first->driver());
  EXPECT_EQ(store->graph()->database(), "neo4j");

  // auth and unknown keys are refused in driver_options.
  Neo4jDataStore::Args with_auth{.uri = "bolt://h", .user = "u", .password = "p", .driver_options = {{"auth", "x"}}};
  EXPECT_THROW(Neo4jDataStore::create(with_auth), tavlo_core::TypeError);
  Neo4jDataStore::Args unknown{.uri = "bolt://h", .user = "u", .password = "p", .driver_options = {{"nope", 1}}};
  EXPECT_THROW(Neo4jDataStore::create(unknown), tavlo_core::TypeError);
  Neo4jDataStore::Args tuned{.uri = "bolt://h", .user = "u", .password = "p",
                             .driver_options = {{"connection_timeout", 2}, {"user_agent", "me/1"}}};
  EXPECT_EQ(Neo4jDataStore::create(tuned)->driver()->options().connection_timeout.count(), 2.0);
  // read_timeout stays unset unless it is given.
  EXPECT_FALSE(Neo4jDataStore::create(tuned)->driver()->options().read_timeout);
  Neo4jDataStore::Args no_wait{.uri = "bolt://h", .user = "u", .password = "p", .driver_options = {{"read_timeout", 0}}};
  // A zero read_timeout and a non-Bolt scheme are both ValueError.
  EXPECT_THROW(Neo4jDataStore::create(no_wait), tavlo_core::ValueError);
  EXPECT_THROW(Neo4jDataStore::create({.uri = "ftp://h", .user = "u", .password = "p"}), tavlo_core::ValueError);
  // from_kwargs turns a null database into an unset optional and puts driver keys such as
  // connection_timeout into driver_options. A missing password or a non-string uri is a TypeError.
  auto bound = Neo4jDataStore::Args::from_kwargs(
      {{"uri", "bolt://h"}, {"user", "u"}, {"password", "p"}, {"database", nullptr}, {"connection_timeout", 1.5}});
  EXPECT_FALSE(bound.database);
  EXPECT_EQ(bound.driver_options.at("connection_timeout"), 1.5);
  EXPECT_THROW(Neo4jDataStore::Args::from_kwargs({{"uri", "bolt://h"}, {"user", "u"}}), tavlo_core::TypeError);
  EXPECT_THROW(Neo4jDataStore::Args::from_kwargs({{"uri", 1}, {"user", "u"}, {"password", "p"}}), tavlo_core::TypeError);
}

}  // namespace
