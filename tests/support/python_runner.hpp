#pragma once
// Runs python3 scripts from the tests, to compare with what Python itself produces.
// Tests that need Python skip when python3 is not installed.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavlo_test {

inline bool python3_available() {
  static const bool available = std::system("python3 -c pass >/dev/null 2>&1") == 0;
  return available;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tavlo_pytext_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Single-quotes an argument for the shell.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct PythonResult {
  int exit_code = -1;
  std::string out;  // stdout, without its trailing line ends
};

// Runs `python3 script args...`.
inline PythonResult run_python(const std::string& script, const std::vector<std::string>& args = {}) {
  char path[] = "/tmp/tavlo_py_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  write_file(path, script);
  std::string cmd = "python3 " + shell_quote(path);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  PythonResult result;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
    const int status = ::pclose(p);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::remove(path);
  while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == '\r')) result.out.pop_back();
  return result;
}

// Runs `python3 script input output` with `input` written to the input file and
// returns what the script writes to the output file; throws std::runtime_error
// when the script fails.
inline std::string run_python_on_input(const std::string& script, const std::string& input) {
  TempDir dir;
  write_file(dir.path() / "input", input);
  const auto result = run_python(script, {(dir.path() / "input").string(), (dir.path() / "output").string()});
  if (result.exit_code != 0) throw std::runtime_error("python3 failed with exit code " + std::to_string(result.exit_code));
  return read_file(dir.path() / "output");
}

}  // namespace tavlo_test
