#pragma once
// Two programs at once: a test runs this test program again as child processes, each
// running only that test with a role of its own in TAVLO_TEST_PROGRAM_ROLE. A child
// gets ready (connects, makes its store), then waits at a barrier; once every child is
// ready, all are released at the same moment. A round is one barrier: the children pass
// it once per round, the test runs as many rounds.
//
//   TEST_F(Suite, Name) {
//     if (auto role = tavlo_test::program_role()) {   // in a child
//       auto store = ...;
//       for (int round = 0; round < rounds; ++round) {
//         tavlo_test::wait_for_start();
//         ...                                          // the same moment in every child
//       }
//       return;                                        // its failures fail the child
//     }
//     for (const auto& run : tavlo_test::run_programs({"a", "b"}, rounds)) {
//       EXPECT_EQ(run.status, 0) << run.output;
//     }
//   }
//
// A child's fixture runs as well: one that takes locks or clears data asks
// program_role() first. A child that ends before a barrier ends the wait of the others
// (their wait_for_start fails the child), so a test never hangs on a dead child.

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tavlo_test {

inline constexpr const char* PROGRAM_ROLE_VARIABLE = "TAVLO_TEST_PROGRAM_ROLE";
inline constexpr const char* PROGRAM_FDS_VARIABLE = "TAVLO_TEST_PROGRAM_FDS";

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

// In a child: says it is ready and waits until every child is. Throws when the test
// gave up (another child ended early).
inline void wait_for_start() {
  const char* fds = std::getenv(PROGRAM_FDS_VARIABLE);
  if (fds == nullptr) throw std::logic_error("wait_for_start outside a program of run_programs");
  const std::string text(fds);
  const int ready = std::stoi(text.substr(0, text.find(',')));
  const int go = std::stoi(text.substr(text.find(',') + 1));
  const char byte = 'r';
  if (::write(ready, &byte, 1) != 1) throw std::runtime_error("the test is gone");
  char answer = 0;
  ssize_t n = 0;
  do {
    n = ::read(go, &answer, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) throw std::runtime_error("the test gave up: another program ended before the start");
}

struct ProgramRun {
  std::string role;
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string output;
};

// Runs the current test once per role as a child process and passes them through
// `rounds` barriers together; gives each child's exit status and output (stdout and
// stderr) once all have ended.
inline std::vector<ProgramRun> run_programs(const std::vector<std::string>& roles, int rounds = 1) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string exe = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  // One pipe on which every child says it is ready, one per child that releases it.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // The children's environment: this one without the test framework's own settings
  // (sharding, output files).
  std::vector<std::string> base;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("GTEST_", 0) == 0 || entry.rfind("TAVLO_TEST_PROGRAM_", 0) == 0) continue;
    base.push_back(entry);
  }

  std::vector<ProgramRun> runs;
  std::vector<pid_t> pids;
  std::vector<int> go_ends;
  std::vector<std::filesystem::path> logs;
  for (const std::string& role : roles) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<std::string> env_text = base;
    env_text.push_back(std::string(PROGRAM_ROLE_VARIABLE) + "=" + role);
    env_text.push_back(std::string(PROGRAM_FDS_VARIABLE) + "=" + std::to_string(ready[1]) + "," +
                       std::to_string(go[0]));
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const std::filesystem::path log = std::filesystem::temp_directory_path() /
                                      ("tavlo-program-" + std::to_string(::getpid()) + "-" + role + ".log");
    const std::string log_text = log.string();
    // Between fork and exec only async-signal-safe calls: everything is made before.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::fcntl(ready[1], F_SETFD, 0);
      ::fcntl(go[0], F_SETFD, 0);
      ::execve(exe.c_str(), argv.data(), env.data());
      ::_exit(127);
    }
    ::close(go[0]);
    if (pid < 0) {
      ::close(go[1]);
      break;
    }
    runs.push_back(ProgramRun{.role = role, .status = -1, .output = {}});
    pids.push_back(pid);
    go_ends.push_back(go[1]);
    logs.push_back(log);
  }
  ::close(ready[1]);

  std::vector<bool> ended(pids.size(), false);
  // True when a child has ended (now or before); keeps the statuses.
  const auto reap = [&] {
    bool any = false;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      if (!ended[i] && ::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        ended[i] = true;
        runs[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      any = any || ended[i];
    }
    return any;
  };
  bool gave_up = pids.size() != roles.size();
  for (int round = 0; round < rounds && !gave_up; ++round) {
    std::size_t arrived = 0;
    while (arrived < pids.size() && !gave_up) {
      pollfd p{.fd = ready[0], .events = POLLIN, .revents = 0};
      char byte = 0;
      if (::poll(&p, 1, 100) > 0 && ::read(ready[0], &byte, 1) == 1) {
        ++arrived;
      } else {
        gave_up = reap();  // a child ended before the barrier: release no one
      }
    }
    if (gave_up) break;
    for (int end : go_ends) {
      const char byte = 'g';
      if (::write(end, &byte, 1) != 1) gave_up = true;
    }
  }
  for (int end : go_ends) ::close(end);  // a child still waiting reads the end
  ::close(ready[0]);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    if (!ended[i] && ::waitpid(pids[i], &status, 0) == pids[i]) {
      runs[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::ifstream in(logs[i]);
    runs[i].output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::error_code ignored;
    std::filesystem::remove(logs[i], ignored);
  }
  return runs;
}

}  // namespace tavlo_test
