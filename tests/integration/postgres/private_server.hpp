#pragma once
// A PostgreSQL server of the test's own, for tests that stall a server: made from the
// programs of the test server (TAVLO_TEST_POSTGRES_BIN, printed by
// scripts/servers/postgres.sh) in a temporary folder, trust authentication on
// 127.0.0.1 at a free port, run as TAVLO_TEST_POSTGRES_RUN_USER when that is set (the
// server refuses root). stall() stops every process of the server (SIGSTOP: the
// postmaster, then its children, each of which leads a session of its own), as a
// frozen machine would; resume() continues them. The destructor resumes, stops and
// removes it.
//
// Also a listener that accepts connections and never answers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

namespace tavlo_pg_test {

// A port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A listener on 127.0.0.1 that never accepts: the system completes the connections
// (up to its backlog) and what clients send is never read or answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class PrivatePostgres {
 public:
  // The folder of the server's programs, or nullopt (the test then skips).
  static std::optional<std::string> bin() {
    const char* value = std::getenv("TAVLO_TEST_POSTGRES_BIN");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  }

  explicit PrivatePostgres(std::string bin) : bin_(std::move(bin)) {
    char folder[] = "/tmp/tavlo-pg-private-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = folder;
    if (const char* user = std::getenv("TAVLO_TEST_POSTGRES_RUN_USER"); user != nullptr && *user != '\0') {
      const passwd* entry = ::getpwnam(user);
      if (entry == nullptr) throw std::runtime_error(std::string("no user ") + user);
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
      if (::chown(dir_.c_str(), *uid_, *gid_) != 0) throw std::runtime_error("chown failed");
    }
    const std::string data = dir_ + "/data";
    const pid_t initdb = spawn({bin_ + "/initdb", "-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                                "--no-locale"},
                               dir_ + "/initdb.log", false);
    int status = 0;
    ::waitpid(initdb, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("initdb failed, see " + dir_);
    port_ = free_port();
    server_ = spawn({bin_ + "/postgres", "-D", data, "-p", std::to_string(port_), "-k", dir_, "-c",
                     "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                     "full_page_writes=off"},
                    dir_ + "/server.log", true);
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (PQping(conninfo.c_str()) != PQPING_OK) {
      int ignored = 0;
      if (::waitpid(server_, &ignored, WNOHANG) == server_) {
        server_ = -1;
        throw std::runtime_error("the server exited, see " + dir_ + "/server.log");
      }
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  ~PrivatePostgres() {
    if (server_ > 0) {
      resume();
      ::kill(server_, SIGINT);  // fast shutdown
      int status = 0;
      pid_t done = 0;
      for (int i = 0; i < 200 && done == 0; ++i) {
        done = ::waitpid(server_, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (done == 0) {
        for (pid_t child : children()) ::kill(child, SIGKILL);
        ::kill(server_, SIGKILL);
        ::waitpid(server_, &status, 0);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  std::string url() const { return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres"; }
  // Stops, and resumes, every process of the server.
  void stall() const {
    ::kill(server_, SIGSTOP);  // first: it forks no new child while the others stop
    for (pid_t child : children()) ::kill(child, SIGSTOP);
  }
  void resume() const {
    for (pid_t child : children()) ::kill(child, SIGCONT);
    ::kill(server_, SIGCONT);
  }

 private:
  // Runs a program (as the run user, output to `log`; in a session of its own when
  // `leader`, away from the terminal's signals). Only async-signal-safe calls
  // between fork and exec.
  pid_t spawn(std::vector<std::string> args, const std::string& log, bool leader) const {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      if (leader) ::setsid();
      if (uid_) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*gid_) != 0 || ::setuid(*uid_) != 0) ::_exit(126);
      }
      // A test process that dies (a hung test killed) takes its server along. Set after
      // the change of user, which clears it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // The processes whose parent is the server (from /proc).
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...: the command may hold blanks and parentheses.
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == server_) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  std::string bin_;
  std::string dir_;
  std::optional<uid_t> uid_;
  std::optional<gid_t> gid_;
  int port_ = 0;
  pid_t server_ = -1;
};

}  // namespace tavlo_pg_test
