// The code of docs/stores/nebula.md, run as the page shows it, in a graph space of its own.
// No NebulaGraph server runs for the tests: the program is built, and its test runs only
// where a graph service is named (pages/nebula_space.hpp).

// docs:begin setup
#include "tavlo_datastore/data_store/nebula/data_store.hpp"

using tavlo_datastore::core::capabilities::UpsertNodeArgs;
using tavlo_datastore::data_store::nebula::NebulaDataStore;
// docs:end setup

#include "pages/page_support.hpp"

namespace {

tavlo_core::Task<void> page(std::string url, std::int64_t port, std::string secret) {
  // docs:begin making
  auto store = NebulaDataStore::create({.url = url, .port = port, .user = "root", .password = secret,
                                        .space = "docs_page_nebula"});
  store->with_graph();
  // docs:end making
  co_await store->graph()->delete_node("Person", "id", "ana");  // left by an earlier run

  // docs:begin graph
  UpsertNodeArgs ana{.node = tavlo_core::Node{.id = "ana", .type = "Person"}};
  co_await store->graph()->upsert_node(std::move(ana));
  auto rows = co_await store->graph()->retrieve("MATCH (v:Person) RETURN v LIMIT 10");
  auto size = co_await store->get_size();   // vertices plus edges of the space
  // docs:end graph

  tavlo_pages::expect("rows", std::to_string(rows.size()), "1");
  tavlo_pages::expect("vertices plus edges", std::to_string(size), "1");
  co_await store->graph()->delete_node("Person", "id", "ana");
  co_await store->close();
}

}  // namespace

#include "pages/nebula_space.hpp"
#include "tavlo_core/async.hpp"

TEST(Pages, Nebula) {
  auto nebula = tavlo_pages::nebula_server();
  if (!nebula) GTEST_SKIP() << "TAVLO_TEST_NEBULA_URL is not set";
  tavlo_pages::make_nebula_space(*nebula, "docs_page_nebula");
  tavlo_core::syncify(page(nebula->host, nebula->port, nebula->secret));
}
