#pragma once
// Programs of a test: the test starts this test program again as child processes, each
// running only the current test, with a role of its own in TAVLO_TEST_PROGRAM_ROLE; the
// test body asks program_role() and plays that role's part. The test and each program
// talk a line at a time over a pair of pipes. A barrier is two lines: the program calls
// wait_for_start() (it says "ready" and waits), the test waits until it is ready and
// releases it ("go"). A program's output (stdout and stderr) is kept and given to the
// test, with its exit status, when it ends.
//
// The test races a program of its own, and the two exchange what they saw:
//
//   if (tavlo_test::program_role()) {                  // in the program
//     tavlo_test::wait_for_start();
//     ...                                              // its part
//     tavlo_test::to_test().send("...");               // what it saw
//     return;                                          // its failures fail the program
//   }
//   tavlo_test::TestProgram second("second", {"MY_ROOT=/tmp/x"});  // added to its environment
//   ASSERT_TRUE(second.wait_until_ready());
//   second.release();
//   ...                                                // the test's part, at the same moment
//   const auto lines = second.lines_until("end");      // what it saw
//   EXPECT_TRUE(second.finish().passed());             // its part of the test passed
//
// Or several programs race each other, round after round, and the test checks what
// they left. A round is one barrier: once every program is ready, all are released at
// the same moment.
//
//   if (tavlo_test::program_role()) {
//     auto store = ...;                                // gets ready
//     for (int round = 0; round < rounds; ++round) {
//       tavlo_test::wait_for_start();
//       ...                                            // the same moment in every program
//     }
//     return;
//   }
//   for (const auto& run : tavlo_test::run_programs({"a", "b"}, rounds)) EXPECT_TRUE(run.passed());
//
// A program's fixture runs as well: one that takes locks or clears data asks
// program_role() first. A program dies with the test process, and is killed when its
// TestProgram goes before it ended. The test's wait for a program's lines ends when the
// program ends (or crashes); a program waiting at a barrier when the test gives up
// fails; so a test never hangs on a dead program.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tavlo_test {

inline constexpr const char* PROGRAM_ROLE_VARIABLE = "TAVLO_TEST_PROGRAM_ROLE";
// A program reads the test's lines from descriptor 3 and writes its own to descriptor 4.
inline constexpr int PROGRAM_IN_FD = 3;
inline constexpr int PROGRAM_OUT_FD = 4;
// The lines of a barrier.
inline constexpr std::string_view READY_LINE = "ready";
inline constexpr std::string_view GO_LINE = "go";

// The role of this process when a test started it as one of its programs; none in
// the test itself.
inline std::optional<std::string> program_role() {
  const char* role = std::getenv(PROGRAM_ROLE_VARIABLE);
  if (role == nullptr || *role == '\0') return std::nullopt;
  return std::string(role);
}

// The process id of the test itself, the same in the test and in its programs: for
// names that the test and its programs share and no other run uses.
inline pid_t test_process_id() { return program_role() ? ::getppid() : ::getpid(); }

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

  // The next line without its newline; nullopt at the end of the stream, or once
  // `ended` (asked whenever nothing has come for 100 ms) answers that the writer has
  // ended and nothing more is there.
  std::optional<std::string> receive(const std::function<bool()>& ended = nullptr) {
    while (true) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      if (ended && !readable(100)) {
        if (ended() && !readable(0)) return std::nullopt;
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True when a line (or the end of the stream) can be received without waiting.
  bool has_input() { return buffer_.find('\n') != std::string::npos || readable(0); }

  // Sends one line (it must hold no newline); false when the other end is closed.
  bool send(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    return write_all(out_, text);
  }

 private:
  // Writes all of `text` to `fd`; false when the reader has closed its end. That raises
  // no SIGPIPE (which would end the whole test program): the signal is held for the
  // write and, when the write raised it, taken.
  static bool write_all(int fd, std::string_view text) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool written = true;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno == EPIPE && !was_pending) {
          const timespec now{.tv_sec = 0, .tv_nsec = 0};
          while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
          }
        }
        written = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
  }

  bool readable(int timeout_ms) {
    pollfd p{.fd = in_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }

  int in_;
  int out_;
  std::string buffer_;
};

// In a program: its channel to the test.
inline LineChannel& to_test() {
  if (!program_role()) throw std::logic_error("to_test outside a program of a test");
  static LineChannel channel(PROGRAM_IN_FD, PROGRAM_OUT_FD);
  return channel;
}

// In a program: says it is ready and waits until the test releases it. Throws when the
// test gave up (another program ended early, or the test's part failed).
inline void wait_for_start() {
  LineChannel& test = to_test();
  if (!test.send(READY_LINE)) throw std::runtime_error("the test is gone");
  if (test.receive() != GO_LINE) throw std::runtime_error("the test gave up before the start");
}

// How a program ended.
struct ProgramRun {
  std::string role;
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string output;

  // Success when it exited with status 0 (its part of the test passed); else a failure
  // that shows its output.
  testing::AssertionResult passed() const {
    if (status == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "program " << role << " ended with status " << status << ":\n" << output;
  }
};

// A program of the current test: this test program started again, running only this
// test with `role` and with `env` ("NAME=value" entries) in place of the same variables
// of this program's environment; the test framework's own GTEST_ variables are left
// out (sharding or an output file are the test's).
class TestProgram {
 public:
  explicit TestProgram(std::string role, const std::vector<std::string>& env = {}) : role_(std::move(role)) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) throw std::logic_error("a TestProgram outside a test");
    std::vector<std::string> args = {"/proc/self/exe",
                                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    std::vector<std::string> variables = environment(env);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    // Its output goes to a file that has no name: nothing is left behind.
    std::string name = (std::filesystem::temp_directory_path() / "tavlo-program-XXXXXX").string();
    output_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (output_ < 0) throw std::runtime_error("no file for a program's output");
    ::unlink(name.c_str());
    int to_program[2];
    int from_program[2];
    if (::pipe2(to_program, O_CLOEXEC) != 0) {
      ::close(output_);
      throw std::runtime_error("pipe failed");
    }
    if (::pipe2(from_program, O_CLOEXEC) != 0) {
      ::close(to_program[0]);
      ::close(to_program[1]);
      ::close(output_);
      throw std::runtime_error("pipe failed");
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec. The descriptors move out of the
      // way of 1 to 4 first (they may be any of them), then onto them (dup2 keeps them
      // open across exec).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::fcntl(to_program[0], F_DUPFD_CLOEXEC, 10);
      const int out = ::fcntl(from_program[1], F_DUPFD_CLOEXEC, 10);
      const int log = ::fcntl(output_, F_DUPFD_CLOEXEC, 10);
      if (in < 0 || out < 0 || log < 0 || ::dup2(log, STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0 ||
          ::dup2(in, PROGRAM_IN_FD) < 0 || ::dup2(out, PROGRAM_OUT_FD) < 0) {
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(to_program[0]);
    ::close(from_program[1]);
    if (pid_ < 0) {
      ::close(to_program[1]);
      ::close(from_program[0]);
      ::close(output_);
      throw std::runtime_error("fork failed");
    }
    channel_.emplace(from_program[0], to_program[1]);
  }

  ~TestProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)reap(0);
    }
    if (output_ >= 0) ::close(output_);
  }
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  // Until finish(): sends one line; false when the program has closed its end.
  bool send(std::string_view line) { return channel_->send(line); }

  // Until finish(): the lines the program sends until `last` (left out); nullopt when
  // it ended first.
  std::optional<std::vector<std::string>> lines_until(std::string_view last) {
    std::vector<std::string> lines;
    while (true) {
      std::optional<std::string> line = channel_->receive([this] { return reap(WNOHANG); });
      if (!line) return std::nullopt;
      if (*line == last) return lines;
      lines.push_back(std::move(*line));
    }
  }

  // The test's side of a barrier: waits until the program is in wait_for_start(); the
  // lines it sent before, nullopt when it ended first.
  std::optional<std::vector<std::string>> wait_until_ready() { return lines_until(READY_LINE); }

  // Lets the program, ready at a barrier, go on.
  bool release() { return send(GO_LINE); }

  // Closes the channel (a program waiting at a barrier fails) and waits for the
  // program to end.
  ProgramRun finish() {
    channel_.reset();
    (void)reap(0);
    ProgramRun run{.role = role_, .status = status_, .output = {}};
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(output_, chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.output.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    return run;
  }

 private:
  // This program's environment for the program: without GTEST_ variables and those
  // the program is given anew (its role, `env`), then those.
  std::vector<std::string> environment(const std::vector<std::string>& env) const {
    std::vector<std::string> given = env;
    given.push_back(std::string(PROGRAM_ROLE_VARIABLE) + "=" + role_);
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(given.begin(), given.end(),
                                        [&](const std::string& g) { return name_of(g) == name_of(entry); });
      if (!replaced && !entry.starts_with("GTEST_")) variables.emplace_back(entry);
    }
    variables.insert(variables.end(), given.begin(), given.end());
    return variables;
  }

  // True once the program has ended, its status kept; `options` WNOHANG asks without
  // waiting.
  bool reap(int options) {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t done = 0;
    do {
      done = ::waitpid(pid_, &status, options);
    } while (done < 0 && errno == EINTR);
    if (done == 0) return false;
    if (done == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = 0;
    return true;
  }

  std::string role_;
  pid_t pid_ = 0;
  int status_ = -1;
  int output_ = -1;
  std::optional<LineChannel> channel_;
};

// Runs the current test once per role as a program and passes them through `rounds`
// barriers together: at each, every program is released once all are ready. A program
// that ends before a barrier ends the run: no one is released, the others fail. Gives
// how each program ended, once all have.
inline std::vector<ProgramRun> run_programs(const std::vector<std::string>& roles, int rounds = 1) {
  std::vector<std::unique_ptr<TestProgram>> programs;
  for (const std::string& role : roles) programs.push_back(std::make_unique<TestProgram>(role));
  bool gave_up = false;
  for (int round = 0; round < rounds && !gave_up; ++round) {
    for (auto& program : programs) gave_up = gave_up || !program->wait_until_ready();
    if (gave_up) break;
    for (auto& program : programs) program->release();
  }
  std::vector<ProgramRun> runs;
  for (auto& program : programs) runs.push_back(program->finish());
  return runs;
}

}  // namespace tavlo_test
