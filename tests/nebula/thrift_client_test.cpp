// The Thrift session client against an in-process server of the same IDL: the wire
// format (header transport, compact protocol), sign-in and sign-out, replies and the
// conversion of every kind of value, refusals, time-outs, the pool's bound and close.
// This checks the framing of our own IDL on both ends, not compatibility with a real
// graph service.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>
#include <thrift/protocol/THeaderProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>

#include "nebula/thrift_server.hpp"
#include "nebula_wire/GraphService.h"
#include "tavlo_datastore/net/nebula/session.hpp"

namespace {

namespace json = boost::json;
namespace nebula = tavlo_datastore::net::nebula;
namespace wire = tavlo_datastore::net::nebula::wire;
using namespace std::chrono_literals;
using tavlo_test::GraphServer;
using tavlo_test::iv;
using tavlo_test::sv;
using tavlo_test::vertex;

// Builds a Thrift pool that knows the test server's single address, with the default config unless
// one is given, and expects init to succeed.
std::shared_ptr<nebula::ConnectionPool> pool_for(const GraphServer& server, nebula::PoolConfig config = {}) {
  auto pool = nebula::make_thrift_connection_pool();
  EXPECT_TRUE(pool->init({server.address()}, config));
  return pool;
}

// ---- tests ------------------------------------------------------------------------------

TEST(NebulaThriftClient, SignsInRunsStatementsAndSignsOut) {
  // The in-process server records sign-ins, sign-outs and executed statements in its handler, and
  // answers statements from the handler's replies map.
  GraphServer server;
  auto pool = pool_for(server);
  std::unique_ptr<nebula::Session> session = pool->get_session("root", "secret");
  // A scripted refusal: execute reports it through the ResultSet's code and message instead of
  // throwing.
  wire::ExecutionResponse refusal;
  refusal.error_code = -1004;
  refusal.__set_error_msg("SyntaxError: syntax error near `DROP'");
  server.handler->replies["BAD"] = refusal;

  // A statement with no scripted reply succeeds and returns no columns.
  const nebula::ResultSet used = session->execute("USE docs");
  EXPECT_TRUE(used.is_succeeded());
  EXPECT_TRUE(used.column_names.empty());
  const nebula::ResultSet bad = session->execute("BAD");
  EXPECT_FALSE(bad.is_succeeded());
  EXPECT_EQ(bad.error_code, -1004);
  EXPECT_EQ(bad.error_msg, "SyntaxError: syntax error near `DROP'");
  session->release();
  // The second release must do nothing, which the single sign-out below confirms.
  session->release();  // once only
  // The server may receive the sign-out after release returns, so wait for it before reading the
  // records.
  ASSERT_TRUE(server.handler->wait_for_sign_outs(1));
  {
    // The server threads write these vectors, so they are read under the handler's mutex.
    std::lock_guard lock(server.handler->mutex);
    EXPECT_EQ(server.handler->sign_ins, (std::vector<std::string>{"root"}));
    // 101 is the session id the test server gave this sign-in; both statements carried it.
    EXPECT_EQ(server.handler->sign_outs, (std::vector<std::int64_t>{101}));
    EXPECT_EQ(server.handler->executed,
              (std::vector<std::pair<std::int64_t, std::string>>{{101, "USE docs"}, {101, "BAD"}}));
  }
  // A released session refuses further statements with a client error and sends nothing.
  EXPECT_THROW(session->execute("RETURN 1"), nebula::NebulaClientError);

  // The connection is reused by the next session.
  std::unique_ptr<nebula::Session> again = pool->get_session("root", "secret");
  // Dropping the pointer releases the session, which is the second sign-out awaited below.
  again.reset();  // released by the destructor
  ASSERT_TRUE(server.handler->wait_for_sign_outs(2));
  // Both sessions ran on one TCP connection, returned to the pool between them.
  EXPECT_EQ(server.events->connections.load(), 1);
  // After close, the pool refuses new sessions.
  pool->close();
  EXPECT_THROW(pool->get_session("root", "secret"), nebula::NebulaClientError);
}

// One reply row carries one column per kind of wire value, and the client's plain JSON form of
// each is checked. Dates and times print zero-padded with six-digit microseconds, so 13:5:9 and
// 120 µs give "13:05:09.000120". An edge with a negative type comes out with src and dst swapped
// and is named by its name. A path lists its start vertex and each step's destination as nodes,
// and one relationship per step. The duration gives months 1, seconds 3 and 500 µs as
// "P1MT3.000500S".
TEST(NebulaThriftClient, EveryKindOfValueBecomesItsPlainForm) {
  GraphServer server;
  wire::ExecutionResponse reply;
  reply.error_code = 0;
  // Marks the data field as present so that the result table is sent at all.
  reply.__isset.data = true;
  std::vector<std::pair<std::string, wire::Value>> cells;
  auto add = [&](std::string name, wire::Value v) { cells.emplace_back(std::move(name), std::move(v)); };
  {
    wire::Value v;
    // A null of any null kind becomes JSON null.
    v.__set_nVal(wire::NullType::BAD_TYPE);
    add("null", v);
  }
  {
    wire::Value v;
    v.__set_bVal(true);
    add("bool", v);
  }
  add("int", iv(-7));
  {
    wire::Value v;
    v.__set_fVal(0.1);
    add("float", v);
  }
  add("text", sv("caf\xC3\xA9 \"q\""));
  {
    wire::Value v;
    wire::Date d;
    d.year = 2024;
    d.month = 1;
    d.day = 31;
    v.__set_dVal(d);
    add("date", v);
  }
  {
    wire::Value v;
    wire::Time t;
    t.hour = 13;
    t.minute = 5;
    t.sec = 9;
    t.microsec = 120;
    v.__set_tVal(t);
    add("time", v);
  }
  {
    wire::Value v;
    wire::DateTime d;
    d.year = 2024;
    d.month = 2;
    d.day = 3;
    d.hour = 4;
    d.minute = 5;
    d.sec = 6;
    d.microsec = 7;
    v.__set_dtVal(d);
    add("datetime", v);
  }
  // A vertex with one tag "Person" and one property.
  add("vertex", vertex("a", "Person", {{"age", iv(30)}}));
  {
    auto e = std::make_shared<wire::Edge>();
    e->src = sv("b");
    e->dst = sv("a");
    e->type = -5;  // met against its direction
    e->name = "KNOWS";
    e->ranking = 2;
    e->props = {{"since", iv(2020)}};
    wire::Value v;
    v.__set_eVal(e);
    add("edge", v);
  }
  {
    auto p = std::make_shared<wire::Path>();
    // vVal holds the vertex through a pointer, so it is dereferenced to copy the Vertex into the
    // path.
    p->src = *vertex("a", "T", {}).vVal;
    wire::Step s;
    s.dst = *vertex("b", "T", {}).vVal;
    s.type = 3;
    s.name = "E";
    s.ranking = 0;
    p->steps = {s};
    wire::Value v;
    v.__set_pVal(p);
    add("path", v);
  }
  {
    auto l = std::make_shared<wire::NList>();
    l->values = {iv(1), sv("x")};
    wire::Value v;
    v.__set_lVal(l);
    add("list", v);
  }
  {
    auto m = std::make_shared<wire::NMap>();
    m->kvs = {{"k", iv(1)}};
    wire::Value v;
    v.__set_mVal(m);
    add("map", v);
  }
  {
    auto s = std::make_shared<wire::NSet>();
    s->values = {iv(2), iv(1), sv("z")};
    wire::Value v;
    v.__set_uVal(s);
    add("set", v);
  }
  {
    auto g = std::make_shared<wire::Geography>();
    wire::Point pt;
    pt.coord.x = 1.5;
    pt.coord.y = -2;
    g->__set_ptVal(pt);
    wire::Value v;
    v.__set_ggVal(g);
    add("point", v);
  }
  {
    auto d = std::make_shared<wire::Duration>();
    d->seconds = 3;
    d->microseconds = 500;
    d->months = 1;
    wire::Value v;
    v.__set_duVal(d);
    add("duration", v);
  }
  // Names and cells are pushed in the same order, so column i names value i.
  wire::Row row;
  for (auto& [name, value] : cells) {
    reply.data.column_names.push_back(name);
    row.values.push_back(value);
  }
  reply.data.rows = {row};
  // The statement "ALL" replies with this table.
  server.handler->replies["ALL"] = reply;

  auto pool = pool_for(server);
  const nebula::ResultSet result = pool->get_session("root", "secret")->execute("ALL");
  ASSERT_TRUE(result.is_succeeded());
  ASSERT_EQ(result.rows.size(), 1u);
  json::object got;
  // Rebuilds the row as an object keyed by column name, so each kind is checked by name below.
  for (std::size_t i = 0; i < result.column_names.size(); ++i) got[result.column_names[i]] = result.rows[0][i];
  const json::object expected = {
      {"null", nullptr},
      {"bool", true},
      {"int", -7},
      {"float", 0.1},
      {"text", "caf\xC3\xA9 \"q\""},
      {"date", "2024-01-31"},
      {"time", "13:05:09.000120"},
      {"datetime", "2024-02-03T04:05:06.000007"},
      {"vertex", {{"vid", "a"}, {"tags", {{"Person", {{"age", 30}}}}}}},
      {"edge", {{"src", "a"}, {"dst", "b"}, {"type", "KNOWS"}, {"rank", 2}, {"properties", {{"since", 2020}}}}},
      {"path",
       {{"nodes", json::array{json::object{{"vid", "a"}, {"tags", {{"T", json::object{}}}}},
                              json::object{{"vid", "b"}, {"tags", {{"T", json::object{}}}}}}},
        {"relationships", json::array{json::object{{"src", "a"}, {"dst", "b"}, {"type", "E"}, {"rank", 0},
                                                   {"properties", json::object{}}}}}}},
      {"list", json::array{1, "x"}},
      {"map", {{"k", 1}}},
      {"point", "POINT(1.5 -2)"},
      {"duration", "P1MT3.000500S"},
  };
  // The set column is left out of the expected map and checked only for its size.
  for (const auto& entry : expected) {
    EXPECT_EQ(got.at(entry.key()), entry.value()) << entry.key() << ": " << json::serialize(got.at(entry.key()));
  }
  // A set keeps each element once, in the order of their serialised forms.
  ASSERT_TRUE(got.at("set").is_array());
  EXPECT_EQ(got.at("set").as_array().size(), 3u);
}

// A wrong password raises NebulaAuthError carrying the server's message, and neither the user nor
// the password appears in it.
TEST(NebulaThriftClient, RefusedCredentialsStayOutOfTheMessage) {
  GraphServer server;
  auto pool = pool_for(server);
  try {
    pool->get_session("root", "wrong-password");
    ADD_FAILURE();
  } catch (const nebula::NebulaAuthError& e) {
    EXPECT_EQ(std::string(e.what()), "Nebula authentication failed: Invalid password");
  }
  // The connection went back to the pool and serves the next sign-in.
  EXPECT_NO_THROW(pool->get_session("root", "secret"));
  // Both sign-ins used one connection, so the refused one did not lose it.
  EXPECT_EQ(server.events->connections.load(), 1);
}

// init returns false for an empty address list and for a second call, and throws ValueError for a
// pool size of 0.
TEST(NebulaThriftClient, InitialisationChecksTheAddresses) {
  GraphServer server;
  auto pool = nebula::make_thrift_connection_pool();
  EXPECT_FALSE(pool->init({}, {}));
  nebula::PoolConfig none;
  none.max_connection_pool_size = 0;
  EXPECT_THROW(pool->init({server.address()}, none), tavlo_core::ValueError);
  EXPECT_TRUE(pool->init({server.address()}, {}));
  EXPECT_FALSE(pool->init({server.address()}, {}));  // once only

  // A port nobody listens on.
  nebula::HostAddress closed = server.address();
  // After stop, the saved address points at a port with no listener, so init fails when it
  // connects and the error names the host.
  server.stop();
  try {
    nebula::make_thrift_connection_pool()->init({closed}, {});
    ADD_FAILURE();
  } catch (const nebula::NebulaConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("Nebula graph service at 127.0.0.1:"), std::string::npos) << e.what();
  }
  // A pool that was never initialised refuses get_session with a client error.
  EXPECT_THROW(nebula::make_thrift_connection_pool()->get_session("root", "secret"), nebula::NebulaClientError);
}

// With at most two connections and a 0.2 s wait, a third sign-in times out. A second pool with a
// 10 s wait blocks its third sign-in until a session is released, then reuses that connection.
// Counted over both pools, that makes 2 + 2 = 4 connections.
TEST(NebulaThriftClient, ThePoolKeepsAtMostItsMaximum) {
  GraphServer server;
  nebula::PoolConfig config;
  config.max_connection_pool_size = 2;
  config.wait_timeout = 0.2;
  auto pool = pool_for(server, config);
  auto first = pool->get_session("root", "secret");
  auto second = pool->get_session("root", "secret");
  EXPECT_THROW(pool->get_session("root", "secret"), nebula::NebulaTimeoutError);

  // A waiting sign-in gets the connection given back.
  config.wait_timeout = 10;
  auto patient = nebula::make_thrift_connection_pool();
  ASSERT_TRUE(patient->init({server.address()}, config));
  auto a = patient->get_session("root", "secret");
  auto b = patient->get_session("root", "secret");
  auto waiting = std::async(std::launch::async, [&] { return patient->get_session("root", "secret"); });
  // 100 ms without a result shows that the third sign-in is blocked.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // Releasing a hands its connection to the waiting sign-in.
  a->release();
  auto third = waiting.get();
  EXPECT_NO_THROW(third->execute("RETURN 1"));
  EXPECT_EQ(server.events->connections.load(), 4);
}

// The test expects "SLOW" to outlast the 0.2 s call limit. After the time-out the connection is
// discarded rather than pooled, so the next session opens a second connection.
TEST(NebulaThriftClient, ATimedOutConnectionIsDropped) {
  GraphServer server;
  nebula::PoolConfig config;
  config.timeout = 0.2;
  auto pool = pool_for(server, config);
  auto session = pool->get_session("root", "secret");
  EXPECT_THROW(session->execute("SLOW"), nebula::NebulaTimeoutError);
  session->release();
  // The next session runs on a new connection.
  EXPECT_TRUE(pool->get_session("root", "secret")->execute("RETURN 1").is_succeeded());
  EXPECT_EQ(server.events->connections.load(), 2);
}

// Stopping the server breaks the live connection: execute raises a connection error, and after
// release the pool cannot open a new one either.
TEST(NebulaThriftClient, ALostServerIsAConnectionError) {
  auto server = std::make_unique<GraphServer>();
  auto pool = pool_for(*server);
  auto session = pool->get_session("root", "secret");
  server->stop();
  EXPECT_THROW(session->execute("RETURN 1"), nebula::NebulaConnectionError);
  session->release();
  EXPECT_THROW(pool->get_session("root", "secret"), nebula::NebulaConnectionError);
}

// The bytes on the wire: the header transport's magic and the compact protocol's id.
TEST(NebulaThriftClient, SpeaksTheHeaderTransportWithTheCompactProtocol) {
  // A bare acceptor on port 0 gets a free port and reads the client's first 16 bytes without ever
  // replying. Bytes 0 to 3 are the frame length, 4 and 5 the header magic, and 14 the protocol id.
  // The peer then closes, so sign-in fails with OSError within the 2 s limit.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::promise<std::vector<unsigned char>> first_bytes;
  std::thread peer([&] {
    boost::asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    std::vector<unsigned char> bytes(16);
    boost::system::error_code ec;
    // The read takes an error code so a short read cannot throw inside the thread; unread bytes
    // stay zero.
    boost::asio::read(socket, boost::asio::buffer(bytes), ec);
    first_bytes.set_value(bytes);
  });
  nebula::PoolConfig config;
  config.timeout = 2;
  auto pool = nebula::make_thrift_connection_pool();
  ASSERT_TRUE(pool->init({{"127.0.0.1", acceptor.local_endpoint().port()}}, config));
  EXPECT_THROW(pool->get_session("root", "secret"), tavlo_core::OSError);
  // The future is read before join; the thread ends once it has stored the bytes.
  const std::vector<unsigned char> bytes = first_bytes.get_future().get();
  peer.join();
  EXPECT_EQ(bytes[4], 0x0F);  // header magic 0x0FFF after the frame length
  EXPECT_EQ(bytes[5], 0xFF);
  EXPECT_EQ(bytes[14], 0x02);  // protocol id: compact
}

}  // namespace
