#pragma once
// What the tests against the real Neo4j server share: its address, a store on it, and
// an exclusive lock on the server, since every test counts or clears the one database
// (its nodes, constraints and indexes).

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/neo4j/data_store.hpp"

namespace neo4j_test {

using tavlo_datastore::data_store::neo4j::Neo4jDataStore;

inline std::optional<std::string> server_url() {
  const char* url = std::getenv("TAVLO_TEST_NEO4J_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

// Holds an exclusive lock on the server (per address) for the life of a test: the
// tests run as separate processes and share one database.
class ServerLock {
 public:
  explicit ServerLock(const std::string& url) {
    std::string name = "/tmp/tavlo-neo4j-test-";
    for (char c : url) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    fd_ = ::open(name.c_str(), O_CREAT | O_RDWR, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ServerLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;

 private:
  int fd_ = -1;
};

inline std::shared_ptr<Neo4jDataStore> make_store(const std::string& url, Neo4jDataStore::Args args = {}) {
  args.uri = url;
  args.user = "neo4j";
  args.password = "not-checked-by-the-test-server";
  auto store = Neo4jDataStore::create(std::move(args));
  store->with_graph();
  return store;
}

// A test with the server to itself and an empty database; skipped without a server.
class Neo4jServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = server_url();
    if (!url_) GTEST_SKIP() << "TAVLO_TEST_NEO4J_URL is not set";
    lock_ = std::make_unique<ServerLock>(*url_);
    store_ = make_store(*url_);
    clear();
  }
  void TearDown() override {
    if (store_) {
      clear();
      tavlo_core::syncify(store_->close());
    }
  }
  // Every node, every constraint (the stores make one per label they write) and every
  // index but the server's own lookup indexes.
  void clear() {
    tavlo_core::syncify(store_->graph()->query("MATCH (n) DETACH DELETE n"));
    drop_each("SHOW CONSTRAINTS YIELD name", "DROP CONSTRAINT ");
    drop_each("SHOW INDEXES YIELD name, type WHERE type <> 'LOOKUP' RETURN name", "DROP INDEX ");
  }
  void drop_each(const std::string& names, const std::string& drop) {
    for (const auto& row : tavlo_core::syncify(store_->graph()->query(names))) {
      std::string name;
      for (char c : row.at("name").as_string()) name += c == '`' ? std::string("``") : std::string(1, c);
      tavlo_core::syncify(store_->graph()->query(drop + "`" + name + "` IF EXISTS"));
    }
  }

  std::optional<std::string> url_;
  std::unique_ptr<ServerLock> lock_;
  std::shared_ptr<Neo4jDataStore> store_;
};

}  // namespace neo4j_test
