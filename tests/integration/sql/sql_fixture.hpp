#pragma once
// The databases the SQL store tests run on: SQLite in memory and in a file (always),
// PostgreSQL and MariaDB when their test servers are given (TAVLO_TEST_POSTGRES_URL,
// TAVLO_TEST_MARIADB_URL). Each test works on tables of its own name.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tavlo_datastore/data_store/sql/data_store.hpp"

// OpenSSL (through libpq's and libmariadb's authentication) keeps per-thread state on
// the library's I/O thread and worker threads, which live until the process ends; the
// leak checker would report it at exit.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

namespace tavlo_sql_test {

struct Database {
  std::string name;           // "sqlite_memory", "sqlite_file", "postgres", "mariadb"
  const char* variable;       // the environment variable, or nullptr
  std::string fixed_url{};    // the URL when no variable is needed
};

inline std::vector<Database> databases() {
  return {{"sqlite_memory", nullptr, "sqlite:///:memory:"},
          {"sqlite_file", nullptr, ""},
          {"postgres", "TAVLO_TEST_POSTGRES_URL"},
          {"mariadb", "TAVLO_TEST_MARIADB_URL"}};
}

inline std::string database_name(const testing::TestParamInfo<Database>& info) { return info.param.name; }
inline void PrintTo(const Database& db, std::ostream* out) { *out << db.name; }

// The URL of a database, or nullopt (the test then skips) when its variable is unset.
inline std::optional<std::string> url_of(const Database& db) {
  if (db.variable != nullptr) {
    const char* url = std::getenv(db.variable);
    if (url == nullptr || *url == '\0') return std::nullopt;
    return std::string(url);
  }
  if (!db.fixed_url.empty()) return db.fixed_url;
  // One folder per test process, removed when the process ends.
  struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tavlo-sql-test-" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder dir;
  static std::atomic<int> counter{0};
  return "sqlite:///" + (dir.path / ("db" + std::to_string(counter++) + ".sqlite")).string();
}

// A table name no other test uses (in this process and across runs).
inline std::string unique_table(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

}  // namespace tavlo_sql_test
