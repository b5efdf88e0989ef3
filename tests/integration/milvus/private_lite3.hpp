#pragma once
// A milvus-lite 3 server of one test alone, from the program the server script exports
// (TAVLO_TEST_MILVUS_LITE3_BIN): started, killed with SIGKILL and started again with the
// same command, port and data folder, as a user's server is after a crash. It dies with
// the test process; its data folder goes when the object does. The shared servers are
// never stopped.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_redis.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"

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

  // Starts the server and waits (up to 60 s) until it answers a call made through a
  // channel of the probe's own ("localhost" is another target than the stores'
  // "127.0.0.1", and the process keeps one channel per target), so that the stores'
  // channel is left as their own calls left it.
  void start() {
    std::vector<std::string> args = {program_, "server", "--data-dir", (dir_ / "data").string(),
                                     "--host", "127.0.0.1", "--port", std::to_string(port_)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (dir_ / "server.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
    auto client = tavlo_datastore::data_store::milvus::make_milvus_client(
        {.uri = "http://localhost:" + std::to_string(port_), .timeout = 2.0});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the private server ended; see " << log;
      try {
        tavlo_core::syncify(client->has_collection("readiness_probe"));
        return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the private server did not answer within 60 s; see " << log;
  }

  // SIGKILL, as a crash or an operator's kill -9.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string program_;
  int port_ = free_port();
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace tavlo_test
