#pragma once
// Two programs in one test: the test program starts itself again as a second process
// that runs only the current test, with TAVLO_TEST_SECOND_PROGRAM set; the test body
// asks which program it is in and plays that one's part. The two talk a line at a time
// over a pair of pipes, which also makes a barrier (one says "ready", the other answers
// "go"):
//
//   if (tavlo_test::SecondProgram::is_second()) {
//     auto& first = tavlo_test::SecondProgram::to_first();
//     first.send("ready");
//     if (first.receive() != "go") return;
//     ...                                        // this program's part
//     return;
//   }
//   tavlo_test::SecondProgram second({"MY_ROOT=/tmp/x"});   // added to its environment
//   ASSERT_EQ(second.receive(), "ready");
//   second.send("go");
//   ...                                          // the first program's part
//   EXPECT_TRUE(second.passed());               // its part of the test passed
//
// The second program writes its test output to this one's; it is killed when this one
// ends first. receive() answers nullopt once the other program has closed its end (it
// ended, or crashed).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tavlo_test {

// Lines over a pair of file descriptors (owned: closed with the channel).
class LineChannel {
 public:
  LineChannel(int in, int out) : in_(in), out_(out) {}
  ~LineChannel() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  // The next line without its newline; nullopt at the end of the stream.
  std::optional<std::string> receive() {
    while (true) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True when a line (or the end of the stream) can be received without waiting.
  bool has_input() {
    if (buffer_.find('\n') != std::string::npos) return true;
    pollfd p{.fd = in_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Sends one line (it must hold no newline); false when the other end is closed.
  bool send(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int in_;
  int out_;
  std::string buffer_;
};

class SecondProgram {
 public:
  static constexpr const char* VARIABLE = "TAVLO_TEST_SECOND_PROGRAM";
  // The second program reads from descriptor 3 and writes to descriptor 4.
  static constexpr int IN_FD = 3;
  static constexpr int OUT_FD = 4;

  // True in the program that a SecondProgram started.
  static bool is_second() { return std::getenv(VARIABLE) != nullptr; }

  // In the second program: the channel to the first.
  static LineChannel& to_first() {
    static LineChannel channel(IN_FD, OUT_FD);
    return channel;
  }

  // Starts this executable again running only the current test, with `env` ("NAME=value"
  // entries) added to this program's environment (the test framework's own GTEST_
  // variables left out: sharding or an output file are this program's).
  explicit SecondProgram(const std::vector<std::string>& env = {}) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) throw std::logic_error("SecondProgram outside a test");
    std::vector<std::string> args = {"/proc/self/exe",
                                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("GTEST_")) variables.emplace_back(*e);
    }
    variables.push_back(std::string(VARIABLE) + "=1");
    for (const auto& e : env) variables.push_back(e);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      throw std::runtime_error("pipe failed");
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec. The ends move out of the way of
      // 3 and 4 first (they may be 3 or 4 themselves), then onto them.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::fcntl(to_child[0], F_DUPFD_CLOEXEC, 10);
      const int out = ::fcntl(from_child[1], F_DUPFD_CLOEXEC, 10);
      if (in < 0 || out < 0 || ::dup2(in, IN_FD) < 0 || ::dup2(out, OUT_FD) < 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (pid_ < 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      throw std::runtime_error("fork failed");
    }
    channel_.emplace(from_child[0], to_child[1]);
  }

  ~SecondProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SecondProgram(const SecondProgram&) = delete;
  SecondProgram& operator=(const SecondProgram&) = delete;

  std::optional<std::string> receive() { return channel_->receive(); }
  bool send(std::string_view line) { return channel_->send(line); }

  // Waits for the second program to end; true when it exited with status 0 (its part of
  // the test passed).
  bool passed() {
    if (pid_ <= 0) return false;
    channel_.reset();  // it sees the end of its input
    int status = 0;
    pid_t done = 0;
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid_ = 0;
    return done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = 0;
  std::optional<LineChannel> channel_;
};

}  // namespace tavlo_test
