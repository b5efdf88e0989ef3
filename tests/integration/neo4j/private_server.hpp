#pragma once
// A Neo4j server of one test's own, for tests that stall (SIGSTOP) or stop the
// server: the runner that scripts/servers/neo4j.sh builds and names in
// TAVLO_TEST_NEO4J_RUNNER, started on a free port with a fresh data folder and a small
// heap, killed and removed when the object goes. The shared server is never touched.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/stop_process.hpp"

namespace neo4j_test {

inline std::optional<std::string> runner_folder() {
  const char* runner = std::getenv("TAVLO_TEST_NEO4J_RUNNER");
  if (runner == nullptr || *runner == '\0') return std::nullopt;
  return std::string(runner);
}

class PrivateNeo4j {
 public:
  // Starts the server and waits until it announces its Bolt address (a few seconds;
  // at most `patience`). started() tells whether it came up; log() holds its output.
  explicit PrivateNeo4j(const std::string& runner, std::chrono::seconds patience = std::chrono::seconds(240)) {
    folder_ = std::filesystem::temp_directory_path() / ("tavlo-private-neo4j-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    {
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
      port_ = probe.local_endpoint().port();
    }
    const std::string classpath = runner + "/target/classes:" + runner + "/target/lib/*";
    const std::string data = (folder_ / "data").string();
    const std::string plugins = runner + "/plugins";
    const std::string log = (folder_ / "server.log").string();
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execlp("java", "java", "-Xms128m", "-Xmx384m", "-XX:+UseSerialGC", "-cp", classpath.c_str(),
               "tavlo.Neo4jTestServer", port.c_str(), data.c_str(), plugins.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_text().find("ready ") != std::string::npos) {
        started_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ~PrivateNeo4j() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  PrivateNeo4j(const PrivateNeo4j&) = delete;
  PrivateNeo4j& operator=(const PrivateNeo4j&) = delete;

  bool started() const { return started_; }
  std::string url() const { return "bolt://127.0.0.1:" + std::to_string(port_); }
  std::string log_text() const {
    std::ifstream in(folder_ / "server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The server stops answering (every thread stopped; the kernel still accepts
  // connections and takes the bytes sent to it), and carries on. Returns once every
  // thread is stopped; false when they did not stop.
  bool stall() { return tavlo_test::stop_process(pid_); }
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  std::filesystem::path folder_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace neo4j_test
