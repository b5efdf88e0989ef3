/*
 * Runs a Thrift TThreadedServer over header protocol on a loopback port that the system picks,
 * serving it from a background thread. GraphHandler answers authenticate, signout and execute from
 * the scripted replies map and records every call in vectors guarded by its mutex.
 * GraphServerEvents counts connections and reports when serving begins, and the GraphServer
 * constructor waits for that report. Tests fill handler->replies before the client runs and read
 * the records afterwards. The iv, sv and vertex builders make the wire values for scripted rows.
 */
#pragma once
// An in-process server of the Nebula graph service IDL (net/nebula/graph.thrift) for
// the Thrift client's tests: header transport, any protocol the client speaks,
// scripted replies by statement, and a record of sign-ins, sign-outs, statements and
// connections.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/THeaderProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>

#include "nebula_wire/GraphService.h"
#include "tavlo_datastore/net/nebula/session.hpp"

namespace tavlo_test {

namespace wire = tavlo_datastore::net::nebula::wire;
using namespace std::chrono_literals;

// ---- value builders ------------------------------------------------------------------

inline wire::Value iv(std::int64_t x) {
  wire::Value v;
  v.__set_iVal(x);
  return v;
}
inline wire::Value sv(std::string x) {
  wire::Value v;
  v.__set_sVal(std::move(x));
  return v;
}
inline wire::Value vertex(std::string vid, std::string tag, std::map<std::string, wire::Value> props) {
  auto vx = std::make_shared<wire::Vertex>();
  vx->vid = sv(std::move(vid));
  wire::Tag t;
  t.name = std::move(tag);
  t.props = std::move(props);
  vx->tags = {t};
  wire::Value v;
  v.__set_vVal(vx);
  return v;
}

// ---- the server ------------------------------------------------------------------------

class GraphHandler : public wire::GraphServiceIf {
 public:
  void authenticate(wire::AuthResponse& out, const std::string& user, const std::string& password) override {
    std::lock_guard lock(mutex);
    sign_ins.push_back(user);
    // The user is recorded as a sign-in even when the password is wrong. A wrong password gets
    // error -1001 and no session id.
    if (password != "secret") {
      out.error_code = -1001;
      out.__set_error_msg("Invalid password");
      return;
    }
    out.error_code = 0;
    // Session ids are pre-incremented from 100, so the first session is 101 and each later one is
    // unique.
    out.__set_session_id(++last_session);
  }
  void signout(const int64_t session_id) override {
    std::lock_guard lock(mutex);
    sign_outs.push_back(session_id);
    // Wakes wait_for_sign_outs so it can check the new count.
    changed.notify_all();
  }
  void execute(wire::ExecutionResponse& out, const int64_t session_id, const std::string& statement) override {
    {
      std::lock_guard lock(mutex);
      executed.emplace_back(session_id, statement);
    }
    if (statement == "SLOW") std::this_thread::sleep_for(1s);
    std::lock_guard lock(mutex);
    auto found = replies.find(statement);
    if (found != replies.end()) {
      out = found->second;
    } else {
      // A statement with no scripted reply succeeds with an empty result.
      out.error_code = 0;
    }
  }

  bool wait_for_sign_outs(std::size_t n) {
    std::unique_lock lock(mutex);
    // Returns false if fewer than n sign-outs have arrived after five seconds.
    return changed.wait_for(lock, 5s, [&] { return sign_outs.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, wire::ExecutionResponse> replies;
  std::vector<std::string> sign_ins;
  std::vector<std::int64_t> sign_outs;
  std::vector<std::pair<std::int64_t, std::string>> executed;
  std::int64_t last_session = 100;
};

class GraphServerEvents : public apache::thrift::server::TServerEventHandler {
 public:
  void preServe() override {
    std::lock_guard lock(mutex);
    serving = true;
    changed.notify_all();
  }
  void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol>,
                      std::shared_ptr<apache::thrift::protocol::TProtocol>) override {
    // Called once per accepted connection. The counter is atomic because TThreadedServer handles
    // connections on separate threads.
    ++connections;
    return nullptr;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool serving = false;
  std::atomic<int> connections = 0;
};

class GraphServer {
 public:
  GraphServer() {
    // Port 0 lets the system choose a free port, and address() reads the port that was actually
    // bound.
    socket_ = std::make_shared<apache::thrift::transport::TServerSocket>("127.0.0.1", 0);
    server_ = std::make_unique<apache::thrift::server::TThreadedServer>(
        std::make_shared<wire::GraphServiceProcessor>(handler), socket_,
        std::make_shared<apache::thrift::transport::TTransportFactory>(),
        std::make_shared<apache::thrift::protocol::THeaderProtocolFactory>());
    server_->setServerEventHandler(events);
    thread_ = std::thread([this] { server_->serve(); });
    std::unique_lock lock(events->mutex);
    // Blocks for up to ten seconds until preServe sets serving, so a client can connect as soon as
    // the constructor returns.
    events->changed.wait_for(lock, 10s, [&] { return events->serving; });
  }
  ~GraphServer() { stop(); }
  void stop() {
    // stop does nothing once the thread has been joined, so an explicit stop followed by the
    // destructor is harmless.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }
  tavlo_datastore::net::nebula::HostAddress address() const { return {"127.0.0.1", socket_->getPort()}; }

  std::shared_ptr<GraphHandler> handler = std::make_shared<GraphHandler>();
  std::shared_ptr<GraphServerEvents> events = std::make_shared<GraphServerEvents>();

 private:
  std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
  std::unique_ptr<apache::thrift::server::TThreadedServer> server_;
  std::thread thread_;
};

}  // namespace tavlo_test
