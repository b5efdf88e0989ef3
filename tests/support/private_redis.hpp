#pragma once
// A redis-server of one test alone (from the binary the server script exports), keeping
// nothing on disk: started, killed and started again on the same port. It dies with the
// test process. For tests that stop a server or change its settings, never the shared
// one's.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/logged_process.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_test {

// A port nothing listens on now.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The redis-server binary and search module that the server script exports
// (TAVLO_TEST_REDIS_SERVER_BIN, TAVLO_TEST_REDIS_SEARCH_MODULE); none when either is
// unset.
struct SearchServerFiles {
  std::string binary;
  std::string module;
};
inline std::optional<SearchServerFiles> search_server_files() {
  const char* binary = std::getenv("TAVLO_TEST_REDIS_SERVER_BIN");
  const char* module = std::getenv("TAVLO_TEST_REDIS_SEARCH_MODULE");
  if (binary == nullptr || *binary == '\0' || module == nullptr || *module == '\0') return std::nullopt;
  return SearchServerFiles{binary, module};
}

class PrivateRedis {
 public:
  // `module`: a module to load (the search module), or empty for none.
  PrivateRedis(std::string binary, std::string module = {}) : binary_(std::move(binary)), module_(std::move(module)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tavlo-redis-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
  }
  ~PrivateRedis() {
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // The server's process id while it runs (for SIGSTOP), else -1.
  pid_t pid() const { return pid_; }

  // Starts the server and waits until it answers PING.
  void start() {
    std::vector<std::string> args = {binary_, "--port", std::to_string(port_), "--bind",       "127.0.0.1",
                                     "--dir", dir_.string(), "--save",        "", "--appendonly", "no"};
    if (!module_.empty()) {
      args.push_back("--loadmodule");
      args.push_back(module_);
    }
    const std::string log = (dir_ / "server.log").string();
    pid_ = start_logged_process(std::move(args), log);
    ASSERT_GT(pid_, 0);
    for (int attempt = 0; attempt < 300; ++attempt) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the private server ended; see " << log;
      try {
        tavlo_datastore::net::RedisBlockingClient ping(tavlo_datastore::net::RedisClientOptions::from_url(url()));
        if (ping.command({"PING"}).str == "PONG") return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the private server did not answer; see " << log;
  }

  void kill() { kill_process(pid_); }

 private:
  std::string binary_;
  std::string module_;
  int port_ = free_port();
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace tavlo_test
