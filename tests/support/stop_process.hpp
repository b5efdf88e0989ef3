#pragma once
// Stopping a test server with SIGSTOP. The signal reaches a process's threads one by
// one: until the thread it wakes has run, the others still serve, so a call sent right
// after kill() may be answered. stop_process returns once every thread is stopped.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace tavlo_test {

// True when every thread of `pid` is in state "T" (stopped) in /proc.
inline bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
  }
  return !ec;
}

// Sends SIGSTOP and waits (up to 10 s) until every thread has stopped; false when
// they did not.
inline bool stop_process(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!all_threads_stopped(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tavlo_test
