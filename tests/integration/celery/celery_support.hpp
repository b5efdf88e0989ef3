#pragma once
// What the task-queue tests share: the test bed of scripts/servers/celery.sh (a broker
// and a real Celery worker running tests/support/celery/stub_app.py), Celery's own
// client driven through tests/support/celery/drive.py, and names of this process.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "cache/manager_support.hpp"

namespace tavlo_celery_test {

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A name unique in this run of this process ("<stem>_<salt>_<n>").
inline std::string unique(const std::string& stem) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(salt % 100000) + "_" +
         std::to_string(++counter);
}

using tavlo_eviction_test::eventually;

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs drive.py with the arguments and gives its output as JSON.
inline boost::json::value drive(const std::vector<std::string>& args) {
  std::string command = "TAVLO_CELERY_BROKER_URL=" + shell_quote(*env("TAVLO_TEST_CELERY_BROKER_URL")) + " " +
                        shell_quote(*env("TAVLO_TEST_CELERY_PYTHON")) + " " +
                        shell_quote(*env("TAVLO_TEST_CELERY_STUB_DIR") + "/drive.py");
  for (const std::string& a : args) command += " " + shell_quote(a);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run drive.py");
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("drive.py failed: " + command);
  return boost::json::parse(out);
}

// The ids of the tasks a worker answered in a reply ({worker: [task, ...]}).
inline std::vector<std::string> listed_ids(const boost::json::value& reply, const std::string& worker = {}) {
  std::vector<std::string> ids;
  if (!reply.is_object()) return ids;
  for (const auto& [name, tasks] : reply.get_object()) {
    if (!worker.empty() && name != worker) continue;
    if (!tasks.is_array()) continue;
    for (const auto& t : tasks.get_array()) {
      if (const auto* id = t.is_object() ? t.get_object().if_contains("id") : nullptr; id && id->is_string()) {
        ids.emplace_back(id->get_string());
      }
    }
  }
  return ids;
}

inline bool lists(const boost::json::value& reply, const std::string& id, const std::string& worker = {}) {
  for (const std::string& listed : listed_ids(reply, worker)) {
    if (listed == id) return true;
  }
  return false;
}

class CeleryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = env("TAVLO_TEST_CELERY_BROKER_URL");
    if (!broker_) GTEST_SKIP() << "TAVLO_TEST_CELERY_BROKER_URL is not set";
  }
  std::optional<std::string> broker_;
};

}  // namespace tavlo_celery_test
