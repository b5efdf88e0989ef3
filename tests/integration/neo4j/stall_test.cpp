// The Neo4j store on a server of its own that stops answering (SIGSTOP) and carries on
// (SIGCONT): every call ends with a TimeoutError after its time-out, not retried, and
// the same store works again afterwards.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "integration/neo4j/neo4j_support.hpp"
#include "integration/neo4j/private_server.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using tavlo_core::syncify;
using tavlo_datastore::core::capabilities::UpsertNodeArgs;

tavlo_core::Node node(std::string id) {
  tavlo_core::Node n;
  n.id = std::move(id);
  n.type = "Stalled";
  return n;
}

// Runs `call`, expects a TimeoutError (itself or as the cause of a library error) and
// gives the seconds it took.
template <class Call>
double seconds_to_time_out(Call call) {
  const Clock::time_point start = Clock::now();
  try {
    call();
    ADD_FAILURE() << "the call ended without an error";
  } catch (const tavlo_core::TimeoutError&) {
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_core::TimeoutError) << e.what();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Neo4jStalledServer, EachCallEndsAfterItsTimeOutAndTheStoreRecovers) {
  const std::optional<std::string> runner = neo4j_test::runner_folder();
  if (!runner) GTEST_SKIP() << "TAVLO_TEST_NEO4J_RUNNER is not set";
  neo4j_test::PrivateNeo4j server(*runner);
  ASSERT_TRUE(server.started()) << server.log_text();

  // A store with the default time-outs warms the fresh server up and, later, waits
  // until it answers again.
  auto patient = neo4j_test::make_store(server.url());
  UpsertNodeArgs warm{.node = node("warm")};
  ASSERT_TRUE(syncify(patient->graph()->upsert_node(warm)));

  constexpr double TIMEOUT = 3.0;
  neo4j_test::Neo4jDataStore::Args args;
  args.driver_options = {{"read_timeout", TIMEOUT}, {"connection_timeout", TIMEOUT}};
  auto store = neo4j_test::make_store(server.url(), args);
  auto graph = store->graph();
  UpsertNodeArgs first{.node = node("before")};
  ASSERT_TRUE(syncify(graph->upsert_node(first)));
  ASSERT_EQ(store->driver()->open_connections(), 1u);

  ASSERT_TRUE(server.stall()) << "the server's threads did not all stop";
  // On the pooled connection: the request is taken, the reply never comes.
  UpsertNodeArgs during{.node = node("during")};
  const double on_pooled = seconds_to_time_out([&] { syncify(graph->upsert_node(during)); });
  // On a new connection: the handshake is never answered.
  const double on_new = seconds_to_time_out([&] { syncify(store->get_size()); });
  server.resume();

  // A generous margin: the calls failed only if they hung far beyond the time-out
  // (before, they ran for minutes: four attempts of 120 s each).
  for (const double took : {on_pooled, on_new}) {
    EXPECT_GE(took, TIMEOUT);
    EXPECT_LT(took, TIMEOUT + 60.0);
  }
  EXPECT_EQ(store->driver()->open_connections(), 0u);
  // The same store, once the server answers again.
  (void)syncify(patient->graph()->query("RETURN 1"));
  UpsertNodeArgs after{.node = node("after")};
  ASSERT_TRUE(syncify(graph->upsert_node(after)));
  const auto rows = syncify(graph->query("MATCH (n:Stalled) WHERE n.id IN ['before', 'after'] RETURN count(n) AS c"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("c"), 2);
  syncify(store->close());
  syncify(patient->close());
}

}  // namespace
