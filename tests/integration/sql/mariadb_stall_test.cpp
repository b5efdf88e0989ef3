// A MariaDB server that stops answering: every call of the SQL store ends within its
// time-out with a TimeoutError, and the same store works again once the server answers.
// The stalled server is a private one, started (and stopped) here by the server script:
// the shared test server is never stopped. A listener that accepts connections and never
// answers stands for a server that hangs before its greeting.

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "integration/sql/sql_fixture.hpp"
#include "support/stop_process.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::data_store::sql;
using tavlo_core::Chunk;
using tavlo_core::syncify;

// Runs a shell command; gives its standard output (empty when it failed).
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  if (::pclose(pipe) != 0) return {};
  return out;
}

// A MariaDB server of this test alone, made by scripts/servers/mariadb.sh in a state
// folder of its own; stopped (and its folder removed) when the object goes.
class PrivateMariadb {
 public:
  PrivateMariadb() {
    state_ = std::filesystem::temp_directory_path() / ("tavlo-mariadb-stall-" + std::to_string(::getpid()));
    const std::string out = shell(env() + " bash " + script() + " start 2>/dev/null");
    const std::string marker = "TAVLO_TEST_MARIADB_URL=";
    if (auto at = out.find(marker); at != std::string::npos) {
      url_ = out.substr(at + marker.size());
      url_ = url_.substr(0, url_.find('\n'));
    }
    std::ifstream pid_file(state_ / "pid");
    pid_file >> pid_;
  }
  ~PrivateMariadb() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    shell(env() + " bash " + script() + " stop 2>/dev/null");
  }
  PrivateMariadb(const PrivateMariadb&) = delete;
  PrivateMariadb& operator=(const PrivateMariadb&) = delete;

  bool started() const { return !url_.empty() && pid_ > 0; }
  const std::string& url() const { return url_; }
  // Returns once every thread of the server is stopped; false when they did not stop.
  bool stall() const { return tavlo_test::stop_process(pid_); }
  void resume() const { ::kill(pid_, SIGCONT); }

 private:
  std::string env() const { return "TAVLO_MARIADB_STATE_DIR='" + state_.string() + "'"; }
  static std::string script() { return std::string(TAVLO_SOURCE_DIR) + "/scripts/servers/mariadb.sh"; }

  std::filesystem::path state_;
  std::string url_;
  pid_t pid_ = 0;
};

// A listener on 127.0.0.1 that accepts connections and never sends a byte.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentListener() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      held_.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;
  std::thread thread_;
};

Chunk chunk(std::string id) {
  Chunk c;
  c.id = std::move(id);
  c.content = "text of " + c.id;
  c.metadata = json::object{{"k", c.id}};
  return c;
}

// Each call gets 2 s: connect, read and write.
std::shared_ptr<SQLDataStore> store_on(const std::string& url, const std::string& table) {
  const std::string sep = url.find('?') == std::string::npos ? "?" : "&";
  SQLDataStore::Args args{.engine_or_url = url + sep + "read_timeout=2&write_timeout=2",
                          .table_name = table,
                          .engine_kwargs = json::object{{"connect_timeout", 2}, {"pool_timeout", 5}}};
  return SQLDataStore::create(std::move(args));
}

// The message of the time-out `error` is, or that caused it (an operation whose Part
// wraps every failure, like a count, keeps the time-out as its cause); nullopt when
// there is none.
std::optional<std::string> time_out_in(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const tavlo_core::TimeoutError& e) {
    return std::string(e.what());
  } catch (const std::exception& e) {
    const tavlo_core::BaseError* base = tavlo_core::as_base_error(e);
    if (base != nullptr && base->cause()) return time_out_in(base->cause());
  }
  return std::nullopt;
}

// Runs `call`, which must fail with a time-out; checks that it ended long before a hang
// (a call that never ends fails the test through ctest's own time-out instead).
void expect_time_out(const char* what, const std::function<void()>& call) {
  SCOPED_TRACE(what);
  const auto start = std::chrono::steady_clock::now();
  std::exception_ptr error;
  try {
    call();
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error) << "no error";
  const std::optional<std::string> time_out = time_out_in(error);
  ASSERT_TRUE(time_out) << "not a time-out: " << tavlo_core::exception_message(error);
  EXPECT_NE(time_out->find("did not answer within 2.0 s"), std::string::npos) << *time_out;
  EXPECT_EQ(time_out->find("secret-pw"), std::string::npos) << *time_out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(MariadbStall, CallsOnAStoppedServerTimeOutAndTheStoreRecovers) {
  if (std::getenv("TAVLO_TEST_MARIADB_URL") == nullptr) GTEST_SKIP() << "TAVLO_TEST_MARIADB_URL is not set";
  PrivateMariadb server;
  ASSERT_TRUE(server.started()) << "the private MariaDB server did not start";
  auto store = store_on(server.url(), tavlo_sql_test::unique_table("stall"));
  syncify(store->initialize());
  store->with_fulltext();
  auto cap = store->fulltext();
  syncify(cap->create(chunk("before")));
  // A second store whose pool holds a connection too: its raw query waits for the server
  // on the caller's own executor, not on the connection's thread.
  auto reader = store_on(server.url(), tavlo_sql_test::unique_table("stall_reader"));
  EXPECT_EQ(syncify(reader->query("SELECT 1 AS v")).rows.size(), 1u);

  ASSERT_TRUE(server.stall()) << "the server's threads did not all stop";
  // Connections of the pools, mid-call; then calls that must open a new connection.
  expect_time_out("create on a pooled connection", [&] { syncify(cap->create(chunk("during"))); });
  expect_time_out("raw query on a pooled connection", [&] { syncify(reader->query("SELECT 1 AS v")); });
  expect_time_out("retrieve", [&] {
    caps::RetrieveArgs args{};
    syncify(cap->retrieve(std::move(args)));
  });
  expect_time_out("count", [&] { syncify(store->get_size()); });

  server.resume();
  syncify(cap->create(chunk("after")));
  caps::RetrieveArgs args{};
  std::set<std::string> ids;
  for (const Chunk& c : syncify(cap->retrieve(std::move(args)))) ids.insert(c.id);
  EXPECT_TRUE(ids.contains("before"));
  EXPECT_TRUE(ids.contains("after"));
  EXPECT_EQ(syncify(store->get_size()), static_cast<std::int64_t>(ids.size()));
  EXPECT_EQ(syncify(reader->query("SELECT 1 AS v")).rows.size(), 1u);
}

TEST(MariadbStall, AListenerThatNeverAnswersTimesOut) {
  SilentListener listener;
  auto store = store_on("mysql://u:secret-pw@127.0.0.1:" + std::to_string(listener.port()) + "/db",
                        tavlo_sql_test::unique_table("silent"));
  expect_time_out("initialize", [&] { syncify(store->initialize()); });
  store->with_fulltext();
  auto cap = store->fulltext();
  expect_time_out("create", [&] { syncify(cap->create(chunk("never"))); });
}

}  // namespace
