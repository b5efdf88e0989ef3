// The gRPC calls of the Milvus client without a Milvus server: a refused connection
// is a ConnectionError, a server that never answers runs into the call's deadline
// (TimeoutError), and the caller's cancellation ends the call with operation_aborted.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/net/grpc.hpp"

namespace {

namespace asio = boost::asio;
namespace m = tavlo_datastore::data_store::milvus;
using tavlo_core::syncify;

// A TCP port that takes connections (into the kernel's backlog) and never answers.
class SilentServer {
 public:
  // Binding port 0 lets the system pick a free port, and listen() without any accept lets clients
  // connect into the backlog. io_ is never run, so nothing is ever read or written back. io_ is
  // declared before acceptor_ so that it exists when the acceptor is built from it.
  SilentServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen();
  }
  // Reads the port actually bound, which is known only after the constructor's bind.
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST(MilvusGrpcCalls, ARefusedConnectionIsAConnectionError) {
  // The test relies on nothing listening on local port 1, so the connection is refused long before
  // the 10 second timeout.
  auto client = m::make_milvus_client({.uri = "http://127.0.0.1:1", .timeout = 10});
  try {
    syncify(client->has_collection("c"));
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_datastore::net::GrpcConnectionError& e) {
    // 14 is gRPC's UNAVAILABLE code, which the message also names.
    EXPECT_EQ(e.status_code(), 14);
    EXPECT_NE(std::string(e.what()).find("gRPC call HasCollection failed: UNAVAILABLE"), std::string::npos) << e.what();
  }
}

TEST(MilvusGrpcCalls, ASilentServerRunsIntoTheDeadline) {
  SilentServer server;
  // 0.3 seconds keeps the test short. The token is passed so the test can check that it does not
  // show up in the error text.
  auto client = m::make_milvus_client({.uri = server.uri(), .token = "secret-token", .timeout = 0.3});
  try {
    syncify(client->has_collection("c"));
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_core::TimeoutError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("HasCollection timed out"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  // An option's timeout is the call's deadline.
  m::QueryRequest request{.collection_name = "c", .filter = "", .limit = 1, .options = {{"timeout", 0.2}}};
  EXPECT_THROW(syncify(client->query(std::move(request))), tavlo_datastore::net::GrpcTimeoutError);
}

TEST(MilvusGrpcCalls, CancellationAbortsTheCall) {
  SilentServer server;
  // A 120 second timeout keeps the deadline out of play, so only the cancellation emitted after
  // 100 ms can end the call.
  auto client = m::make_milvus_client({.uri = server.uri(), .timeout = 120});
  asio::io_context io;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(io, client->has_collection("c"),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool) {
                   outcome = e;
                   finished = true;
                 }));
  asio::steady_timer timer(io, std::chrono::milliseconds(100));
  timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  // run() returns once the timer and the spawned call have both completed. If the cancellation did
  // not reach the call, run() would wait out the full deadline.
  io.run();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(tavlo_core::is_cancellation(outcome));
}

}  // namespace
