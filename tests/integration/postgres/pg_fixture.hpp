#pragma once
// The PostgreSQL server with pgvector of the integration tests (TAVLO_TEST_POSTGRES_URL,
// started by scripts/servers/postgres.sh): an engine per test, tables of the test's
// own names, dropped afterwards.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/postgres/data_store.hpp"

// OpenSSL (through libpq's authentication) keeps per-thread state on the library's
// threads until the process ends; the leak checker would report it at exit.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\n";
}

namespace tavlo_pg_test {

namespace pg = tavlo_datastore::data_store::postgresql;
using tavlo_datastore::net::sql::SqlEngine;

inline std::optional<std::string> url() {
  const char* value = std::getenv("TAVLO_TEST_POSTGRES_URL");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A table name no other test uses (in this process and across runs).
inline std::string unique_table(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

inline std::string quoted(const std::string& name) {
  return tavlo_datastore::net::sql::quote_identifier(name, tavlo_datastore::net::sql::Dialect::POSTGRESQL);
}

// Skips the test without a server; gives an engine and drops the tables it names.
class PgTest : public testing::Test {
 protected:
  void SetUp() override {
    auto u = url();
    if (!u) GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL is not set";
    url_ = *u;
    engine_ = SqlEngine::create(url_);
    invoker_ = std::make_shared<tavlo_test::FakeEMInvoker>();
  }
  void TearDown() override {
    if (!engine_) return;
    for (const auto& t : tables_) run("DROP TABLE IF EXISTS " + quoted(t));
    tavlo_core::syncify(engine_->dispose());
  }

  // A new table name, dropped after the test.
  std::string table(const std::string& stem = "pg") {
    tables_.push_back(unique_table(stem));
    return tables_.back();
  }
  void run(const std::string& sql) {
    std::vector<std::string> statements{sql};
    tavlo_core::syncify(engine_->run_in_transaction(std::move(statements)));
  }
  // A store over a new (created) table, both capabilities registered.
  std::shared_ptr<pg::PostgreSQLDataStore> store(const std::string& table_name, std::int64_t dimension = 3) {
    auto s = pg::PostgreSQLDataStore::create(
        {.engine_or_url = engine_, .table_name = table_name, .embedding_dimension = dimension});
    tavlo_core::syncify(s->initialize());
    s->with_fulltext().with_vector(invoker_);
    return s;
  }

  std::string url_;
  std::shared_ptr<SqlEngine> engine_;
  std::shared_ptr<tavlo_test::FakeEMInvoker> invoker_;
  std::vector<std::string> tables_;
};

}  // namespace tavlo_pg_test
