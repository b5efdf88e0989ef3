#pragma once
// Starting a server of a test's own: the program runs as a child process that writes
// its output to a log file and dies with the test process.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tavlo_test {

// Starts `args[0]` with `args`, its standard output and error appended to `log`; the
// child's process id (-1 when fork failed). The child is killed when the test process
// ends.
inline pid_t start_logged_process(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// SIGKILL, as a crash or an operator's kill -9, then waits for the process to end;
// `pid` becomes -1. Nothing for a process not running (-1).
inline void kill_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace tavlo_test
