#pragma once
// What the tests against the real FalkorDB server share: its address and a store on a
// graph of the test's own (named after the test and the process), removed afterwards.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/falkordb.hpp"
#include "tavlo_datastore/net/falkordb.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace falkordb_test {

using tavlo_datastore::data_store::falkordb::FalkorDBDataStore;

inline std::optional<std::string> server_url() {
  const char* url = std::getenv("TAVLO_TEST_FALKORDB_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

// The store's arguments for the server at `url` and a graph.
inline FalkorDBDataStore::Args args_for(const std::string& url, std::string graph) {
  const tavlo_datastore::net::RedisClientOptions o = tavlo_datastore::net::RedisClientOptions::from_url(url);
  FalkorDBDataStore::Args args;
  args.host = o.host;
  args.port = o.port;
  args.graph_name = std::move(graph);
  return args;
}

// A graph name no other test (or run) uses at the same time.
inline std::string own_graph_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("t_") + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(::getpid());
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

// A test with a store on a fresh graph; skipped without a server.
class FalkorDBServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = server_url();
    if (!url_) GTEST_SKIP() << "TAVLO_TEST_FALKORDB_URL is not set";
    graph_name_ = own_graph_name();
    store_ = make_store();
    drop_graph();
  }
  void TearDown() override {
    if (store_) {
      drop_graph();
      tavlo_core::syncify(store_->close());
    }
  }

  std::shared_ptr<FalkorDBDataStore> make_store(FalkorDBDataStore::Args args) {
    auto store = FalkorDBDataStore::create(std::move(args));
    store->with_graph();
    return store;
  }
  std::shared_ptr<FalkorDBDataStore> make_store() { return make_store(args_for(*url_, graph_name_)); }

  // GRAPH.DELETE; a graph that does not exist yet is fine.
  void drop_graph() {
    try {
      tavlo_core::syncify(store_->graph_handle()->delete_graph());
    } catch (const tavlo_datastore::net::RedisResponseError&) {
    }
  }

  std::optional<std::string> url_;
  std::string graph_name_;
  std::shared_ptr<FalkorDBDataStore> store_;
};

}  // namespace falkordb_test
