#pragma once
// A milvus-lite 3 server of one test alone, from the program the server script exports
// (TAVLO_TEST_MILVUS_LITE3_BIN): started, killed with SIGKILL and started again with the
// same command, port and data folder, as a user's server is after a crash. It dies with
// the test process; its data folder goes when the object does. The shared servers are
// never stopped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/logged_process.hpp"
#include "support/private_redis.hpp"

namespace tavlo_test {

class PrivateMilvusLite3 {
 public:
  explicit PrivateMilvusLite3(std::string program) : program_(std::move(program)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tavlo-milvus-lite3-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(dir_ / "data");
  }
  ~PrivateMilvusLite3() {
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateMilvusLite3(const PrivateMilvusLite3&) = delete;
  PrivateMilvusLite3& operator=(const PrivateMilvusLite3&) = delete;

  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The server's process id while it runs (for SIGSTOP), else -1.
  pid_t pid() const { return pid_; }

  // Starts the server and waits (up to 60 s) until its port takes a connection (it
  // listens once it serves). A plain connection, not a call: the process keeps one gRPC
  // channel per target, so a call would be made on the stores' own channel.
  void start() {
    std::vector<std::string> args = {program_, "server", "--data-dir", (dir_ / "data").string(),
                                     "--host", "127.0.0.1", "--port", std::to_string(port_)};
    const std::string log = (dir_ / "server.log").string();
    pid_ = start_logged_process(std::move(args), log);
    ASSERT_GT(pid_, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the private server ended; see " << log;
      if (accepts_connections()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the private server did not listen within 60 s; see " << log;
  }

  // SIGKILL, as a crash or an operator's kill -9.
  void kill() { kill_process(pid_); }

 private:
  bool accepts_connections() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
  }

  std::string program_;
  int port_ = free_port();
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace tavlo_test
