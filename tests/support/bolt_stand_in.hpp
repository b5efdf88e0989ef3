#pragma once
// A scripted Bolt 5 server on 127.0.0.1 for client tests: it accepts connections,
// answers the handshake (5.8) and the login, and answers each RUN from a script
// (records, a FAILURE with a code, a dropped connection, a delay). It records every
// message it receives. Connections can be refused (closed right after accept) to
// simulate an unavailable server.
//
//   tavlo_test::BoltStandIn server;
//   server.script = [](const tavlo_test::BoltRun& run) {
//     return tavlo_test::BoltScript{.fields = {"x"}, .records = {{1}}};
//   };
//   BoltClient client({.uri = server.uri()});

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tavlo_datastore/net/packstream.hpp"

namespace tavlo_test {

// A RUN as the stand-in received it.
struct BoltRun {
  std::string query;
  boost::json::object parameters;
  boost::json::object extra;        // RUN's own metadata (auto-commit statements)
  boost::json::object transaction;  // the BEGIN metadata of its transaction, if any
};

// The answer to one RUN and its PULL.
struct BoltScript {
  std::vector<std::string> fields{};
  std::vector<boost::json::array> records{};
  // FAILURE to the RUN with this code and message.
  std::optional<std::pair<std::string, std::string>> failure{};
  // Close the connection instead of answering.
  bool drop = false;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
};

// One message the stand-in received: its signature and fields.
struct BoltMessage {
  std::uint8_t signature;
  boost::json::array fields;
};

class BoltStandIn {
 public:
  BoltStandIn() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~BoltStandIn() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the accept loop with a connection of our own.
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    accept_thread_.join();
    {
      // Wakes the serving threads out of their reads; the sockets close when this
      // object goes (no serving thread closes one: its descriptor number could be
      // taken by another socket meanwhile).
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  BoltStandIn(const BoltStandIn&) = delete;
  BoltStandIn& operator=(const BoltStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  std::string uri(const std::string& scheme = "bolt") const { return scheme + "://127.0.0.1:" + std::to_string(port_); }

  // Set before the client runs statements.
  std::function<BoltScript(const BoltRun&)> script = [](const BoltRun&) { return BoltScript{}; };
  // The next `refuse` accepted connections are closed at once.
  std::atomic<int> refuse{0};
  // The Bolt version answered (major, minor).
  int major = 5;
  int minor = 8;
  // A FAILURE for LOGON (code, message), e.g. a refused login.
  std::optional<std::pair<std::string, std::string>> login_failure{};

  std::vector<BoltMessage> messages() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<BoltMessage> messages(std::uint8_t signature) const {
    std::vector<BoltMessage> out;
    for (auto& m : messages()) {
      if (m.signature == signature) out.push_back(m);
    }
    return out;
  }
  int connections() const { return accepted_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;

  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (stopping_) return;
      if (ec) continue;
      ++accepted_;
      if (refuse.load() > 0) {
        --refuse;
        socket->close(ec);
        continue;
      }
      std::lock_guard lock(mutex_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket] {
        try {
          serve(*socket);
        } catch (...) {
        }
      });
    }
  }

  static void send_message(std::string& out, std::uint8_t signature, const std::vector<boost::json::value>& fields) {
    std::string body;
    tavlo_datastore::net::packstream::Packer p(body);
    p.struct_header(signature, fields.size());
    for (const auto& f : fields) p.value(f);
    for (std::size_t at = 0; at < body.size(); at += 0xFFFF) {
      const std::size_t n = std::min<std::size_t>(0xFFFF, body.size() - at);
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xFF));
      out.append(body, at, n);
    }
    out.append("\0\0", 2);
  }

  static BoltMessage read_message(tcp::socket& s) {
    std::string body;
    for (;;) {
      unsigned char h[2];
      boost::asio::read(s, boost::asio::buffer(h, 2));
      const std::size_t n = (static_cast<std::size_t>(h[0]) << 8) | h[1];
      if (n == 0) {
        if (body.empty()) continue;
        break;
      }
      std::string chunk(n, '\0');
      boost::asio::read(s, boost::asio::buffer(chunk.data(), n));
      body += chunk;
    }
    tavlo_datastore::net::packstream::Unpacker u(body.data(), body.size());
    std::size_t count = 0;
    BoltMessage m{u.struct_header(count), {}};
    for (std::size_t i = 0; i < count; ++i) m.fields.push_back(u.value());
    return m;
  }

  void serve(tcp::socket& s) {
    unsigned char hs[20];
    boost::asio::read(s, boost::asio::buffer(hs, 20));
    const unsigned char version[4] = {0, 0, static_cast<unsigned char>(minor), static_cast<unsigned char>(major)};
    boost::asio::write(s, boost::asio::buffer(version, 4));
    bool failed = false;
    boost::json::object transaction;
    std::optional<BoltScript> pending;  // the answer to the PULL after a RUN
    for (;;) {
      BoltMessage m = read_message(s);
      {
        std::lock_guard lock(mutex_);
        received_.push_back(m);
      }
      std::string out;
      const auto success = [&out](boost::json::object meta = {}) { send_message(out, 0x70, {meta}); };
      if (m.signature == 0x02) return;  // GOODBYE
      if (m.signature == 0x0F) {        // RESET
        failed = false;
        pending.reset();
        success();
      } else if (failed) {
        send_message(out, 0x7E, {});
      } else if (m.signature == 0x01) {  // HELLO
        success(boost::json::object{{"server", "Neo4j/5.26.0"}, {"connection_id", "bolt-1"}});
      } else if (m.signature == 0x6A) {  // LOGON
        if (login_failure) {
          send_message(out, 0x7F, {boost::json::object{{"code", login_failure->first}, {"message", login_failure->second}}});
          failed = true;
        } else {
          success();
        }
      } else if (m.signature == 0x11) {  // BEGIN
        transaction = m.fields.empty() ? boost::json::object{} : m.fields[0].as_object();
        success();
      } else if (m.signature == 0x10) {  // RUN
        BoltRun run{std::string(m.fields[0].as_string()), m.fields[1].as_object(), m.fields[2].as_object(), transaction};
        BoltScript answer = script(run);
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        if (answer.drop) {
          boost::system::error_code ec;
          s.shutdown(tcp::socket::shutdown_both, ec);
          return;
        }
        if (answer.failure) {
          send_message(out, 0x7F,
                       {boost::json::object{{"code", answer.failure->first}, {"message", answer.failure->second}}});
          failed = true;
        } else {
          boost::json::array fields;
          for (auto& f : answer.fields) fields.push_back(boost::json::string(f));
          success(boost::json::object{{"fields", fields}, {"t_first", 1}});
          pending = std::move(answer);
        }
      } else if (m.signature == 0x3F) {  // PULL
        if (pending) {
          for (auto& r : pending->records) send_message(out, 0x71, {r});
        }
        pending.reset();
        success(boost::json::object{{"type", "r"}});
      } else if (m.signature == 0x12 || m.signature == 0x13) {  // COMMIT, ROLLBACK
        transaction = {};
        success();
      } else {
        send_message(out, 0x7F, {boost::json::object{{"code", "Neo.ClientError.Request.Invalid"}, {"message", "?"}}});
        failed = true;
      }
      boost::asio::write(s, boost::asio::buffer(out));
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::vector<BoltMessage> received_;
};

}  // namespace tavlo_test
