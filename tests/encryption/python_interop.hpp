#pragma once
// Runs python3 scripts from the tests to check the stored formats against
// Python's own json, base64 and cryptography modules.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavlo_test {

struct PythonResult {
  int exit_code = -1;
  std::string out;  // stdout
};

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

inline PythonResult run_python(const std::string& script, const std::vector<std::string>& args = {}) {
  char path[] = "/tmp/tavlo_py_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream f(path);
    f << script;
  }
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

// True when python3 with the cryptography package can run here.
inline bool python_crypto_available() {
  static const bool available = [] {
    return std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") == 0;
  }();
  return available;
}

#define TAVLO_REQUIRE_PYTHON_CRYPTO()                                                        \
  do {                                                                                       \
    if (!::tavlo_test::python_crypto_available()) GTEST_SKIP() << "python3 with cryptography is not installed"; \
  } while (0)

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace tavlo_test
