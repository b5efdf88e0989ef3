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
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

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
  BoltStandIn() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) { start(); }
  // With TLS: a self-signed certificate for `subject_alt_name` (e.g. "IP:127.0.0.1"),
  // written to cert_file() for clients to trust.
  explicit BoltStandIn(const std::string& subject_alt_name)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    make_certificate(subject_alt_name);
    start();
  }
  const std::string& cert_file() const { return cert_file_; }

 private:
  void start() {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  void make_certificate(const std::string& san) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavlo test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, key, EVP_sha256());
    cert_file_ = (std::filesystem::temp_directory_path() /
                  ("tavlo-bolt-stand-in-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem"))
                     .string();
    if (FILE* f = std::fopen(cert_file_.c_str(), "w")) {
      PEM_write_X509(f, x);
      std::fclose(f);
    }
    ssl_.emplace(boost::asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(ssl_->native_handle(), x);
    SSL_CTX_use_PrivateKey(ssl_->native_handle(), key);
    X509_free(x);
    EVP_PKEY_free(key);
  }

 public:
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
    if (!cert_file_.empty()) std::filesystem::remove(cert_file_, ec);
  }
  BoltStandIn(const BoltStandIn&) = delete;
  BoltStandIn& operator=(const BoltStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  std::string uri(const std::string& scheme = "bolt") const { return scheme + "://127.0.0.1:" + std::to_string(port_); }

  // Set before the client runs statements.
  std::function<BoltScript(const BoltRun&)> script = [](const BoltRun&) { return BoltScript{}; };
  // The "server" the login answers with (set before the first connection).
  std::string server_agent = "Neo4j/5.26.0";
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

  template <class Stream>
  static BoltMessage read_message(Stream& s) {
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

  void serve(tcp::socket& socket) {
    if (!ssl_) return serve_stream(socket, socket);
    boost::asio::ssl::stream<tcp::socket&> tls(socket, *ssl_);
    tls.handshake(boost::asio::ssl::stream_base::server);
    serve_stream(tls, socket);
  }

  template <class Stream>
  void serve_stream(Stream& s, tcp::socket& socket) {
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
        success(boost::json::object{{"server", server_agent}, {"connection_id", "bolt-1"}});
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
          socket.shutdown(tcp::socket::shutdown_both, ec);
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
  std::optional<boost::asio::ssl::context> ssl_;
  std::string cert_file_;
};

}  // namespace tavlo_test
