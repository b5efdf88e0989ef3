// The Nebula store against the recording session stand-in: construction and the
// pool's initialisation, registration of the graph capability, the count statements
// with and without a filter, their failures, and close.

#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/nebula_stand_in.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/nebula/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::data_store::nebula::NebulaDataStore;
using tavlo_datastore::data_store::nebula::NebulaDataStoreArgs;
using tavlo_test::nebula_refused;
using tavlo_test::nebula_rows;
using tavlo_test::NebulaStandIn;
using tavlo_test::Sessions;

// Runs a task through syncify and returns its result, so each test can assert on the value or the
// exception directly.
template <class T>
T run(tavlo_core::Task<T> task) {
  return tavlo_core::syncify(std::move(task));
}

// Baseline arguments. Pool size and wait time are left at their defaults, which later checks read
// as 10 and 5.
NebulaDataStoreArgs arguments() {
  NebulaDataStoreArgs args;
  args.url = "graphd.local";
  args.port = 9669;
  args.user = "root";
  args.password = "secret";
  args.space = "docs";
  return args;
}

// Each test gets a fresh NebulaStandIn pool. Statements the test expects are queued on it and
// checked when the test ends.
class NebulaStoreTest : public ::testing::Test {
 protected:
  // Passes the shared pool to create, so construction and every session go through the recording
  // pool.
  std::shared_ptr<NebulaDataStore> store(NebulaDataStoreArgs args = arguments()) {
    return NebulaDataStore::create(std::move(args), pool);
  }
  // A count runs in a session of its own: USE docs selects the space first, and the statement then
  // answers with one record holding one column, c.
  void expect_count(const std::string& statement, json::value count) {
    pool->expect("USE docs");
    pool->expect(statement, nebula_rows({"c"}, {{std::move(count)}}));
  }
  // verify checks that every queued statement was sent. Zero open sessions means each session
  // taken was given back, even on the failure paths.
  void TearDown() override {
    pool->verify();
    EXPECT_EQ(pool->open_sessions(), 0);
  }

  std::shared_ptr<NebulaStandIn> pool = std::make_shared<NebulaStandIn>();
};

TEST_F(NebulaStoreTest, ConstructionInitialisesThePoolWithOneAddress) {
  const auto s = store();
  // Each store makes one init call, with a single address built from url and port.
  ASSERT_EQ(pool->inits().size(), 1u);
  const NebulaStandIn::InitCall init = pool->inits().front();
  EXPECT_EQ(init.addresses, (std::vector<tavlo_datastore::net::nebula::HostAddress>{{"graphd.local", 9669}}));
  EXPECT_EQ(init.config.max_connection_pool_size, 10);
  EXPECT_EQ(s->operation_wait_time(), 5);
  EXPECT_EQ(s->space(), "docs");
  // Construction opens no session; sessions come only with queries.
  EXPECT_EQ(pool->sessions_taken(), 0);

  NebulaDataStoreArgs args = arguments();
  args.max_connection_pool_size = 3;
  // A second store on the same pool adds a second init call that carries its own size.
  store(args);
  EXPECT_EQ(pool->inits().back().config.max_connection_pool_size, 3);
}

TEST_F(NebulaStoreTest, APoolThatCannotBeUsedFailsTheConstruction) {
  // An init call that reports false must become a DatastoreRuntimeError naming the host and port.
  pool->answer_init(false);
  try {
    store();
    ADD_FAILURE() << "constructed over a pool that reported failure";
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to initialise the Nebula connection pool for graphd.local:9669. Check the datastore connection "
              "and configuration, then retry.");
  }
  // An exception thrown by init itself passes through with its own type, unwrapped.
  pool->fail_init(std::make_exception_ptr(tavlo_datastore::net::nebula::NebulaConnectionError("unreachable")));
  EXPECT_THROW(store(), tavlo_datastore::net::nebula::NebulaConnectionError);

  // A space that is not a name is refused before the pool is touched.
  const std::size_t inits = pool->inits().size();
  NebulaDataStoreArgs args = arguments();
  args.space = "docs; DROP SPACE docs";
  EXPECT_THROW(store(args), DatastoreValueError);
  // The space is also refused when no pool is given, so the space check comes before any pool is
  // created.
  EXPECT_THROW(NebulaDataStore::create(args), DatastoreValueError);
  EXPECT_EQ(pool->inits().size(), inits);
}

TEST_F(NebulaStoreTest, GraphRegistration) {
  const auto s = store();
  // GRAPH is the only capability listed.
  EXPECT_EQ(s->supported_capabilities(), (std::vector<tavlo_datastore::data_store::CapabilityType>{
                                             tavlo_datastore::data_store::CapabilityType::GRAPH}));
  try {
    // The capability is supported but not yet registered, so graph() throws until with_graph is
    // called.
    s->graph();
    ADD_FAILURE();
  } catch (const tavlo_datastore::data_store::NotRegisteredException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Capability 'graph' is supported in NebulaDataStore data store but not registered in this instance yet.");
  }
  // Capabilities outside the list throw NotSupportedException instead.
  EXPECT_THROW(s->fulltext(), tavlo_datastore::data_store::NotSupportedException);
  EXPECT_THROW(s->vector(), tavlo_datastore::data_store::NotSupportedException);
  EXPECT_THROW(s->hybrid(), tavlo_datastore::data_store::NotSupportedException);
  EXPECT_THROW(s->file(), tavlo_datastore::data_store::NotSupportedException);

  // with_graph returns the store itself for chaining, and it accepts extra keys it does not use.
  EXPECT_EQ(&s->with_graph(json::object{{"anything", 1}}), s.get());
  const auto first = s->graph();
  // The capability is built from the store's pool, space, user, password and wait time.
  EXPECT_EQ(first->connection_pool(), s->connection_pool());
  EXPECT_EQ(first->space(), "docs");
  EXPECT_EQ(first->user(), "root");
  EXPECT_EQ(first->password(), "secret");
  EXPECT_EQ(first->operation_wait_time(), 5);
  s->with_graph();
  // A second with_graph replaces the capability with a new instance.
  EXPECT_NE(s->graph(), first);
  // Keys the store supplies itself may not be passed in; each one is a type error naming the key.
  for (const char* own : {"connection_pool", "space", "user", "password", "operation_wait_time"}) {
    try {
      s->with_graph(json::object{{own, 1}});
      ADD_FAILURE() << own;
    } catch (const tavlo_core::TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("BaseDataStore.with_graph() got multiple values for keyword argument '") + own + "'");
    }
  }
  // After close the capability stays registered.
  run(s->close());
  // Closing the store closes the shared pool.
  EXPECT_TRUE(pool->closed());
  EXPECT_NE(s->graph(), nullptr);
}

TEST_F(NebulaStoreTest, CountsWithoutAFilter) {
  const auto s = store();
  expect_count("MATCH (n) RETURN count(n) AS c", 3);
  expect_count("MATCH ()-[r]->() RETURN count(r) AS c", 2);
  // The size is nodes plus edges: 3 + 2 = 5.
  EXPECT_EQ(run(s->get_size()), 5);
  // Each count used its own session, and both sessions opened with USE docs.
  EXPECT_EQ(pool->sessions(), (Sessions{{"USE docs", "MATCH (n) RETURN count(n) AS c"},
                                        {"USE docs", "MATCH ()-[r]->() RETURN count(r) AS c"}}));
  // An empty tree, and a tree that constrains nothing, count everything too.
  for (const QueryFilter& everything : {QueryFilter(), QueryFilter({eq("a", 1), QueryFilter()}, FilterCondition::OR)}) {
    // Neither filter adds a WHERE clause, so the plain statements run and the size is 1 + 0 = 1.
    expect_count("MATCH (n) RETURN count(n) AS c", 1);
    expect_count("MATCH ()-[r]->() RETURN count(r) AS c", 0);
    EXPECT_EQ(run(s->get_size(FilterInput(everything))), 1);
  }
}

TEST_F(NebulaStoreTest, CountsTheSubgraphAFilterInduces) {
  const auto s = store();
  // The node count tests each node against the condition.
  expect_count("MATCH (n) WHERE properties(n).age > 30 RETURN count(n) AS c", 4);
  // An edge counts only when both of its ends match, so the size is 4 + 1 = 5.
  expect_count("MATCH (a)-[r]->(b) WHERE properties(a).age > 30 AND properties(b).age > 30 RETURN count(r) AS c", 1);
  EXPECT_EQ(run(s->get_size(FilterInput(gt("age", 30)))), 5);

  // An eq on label becomes a tag test, other keys read properties, and the quote inside y" is
  // escaped.
  const QueryFilter either({eq("label", "A"), eq("x", "y\"")}, FilterCondition::OR);
  expect_count(R"(MATCH (n) WHERE ("A" IN tags(n) OR properties(n).x == "y\"") RETURN count(n) AS c)", 2);
  // Each end of the edge gets the whole OR in parentheses, joined by AND; the size is 2 + 0 = 2.
  expect_count(R"(MATCH (a)-[r]->(b) WHERE ("A" IN tags(a) OR properties(a).x == "y\"") AND ("A" IN tags(b) OR )"
               R"(properties(b).x == "y\"") RETURN count(r) AS c)",
               0);
  EXPECT_EQ(run(s->get_size(FilterInput(either))), 2);

  // A filter that matches nothing counts 0 without a statement.
  EXPECT_EQ(run(s->get_size(FilterInput(QueryFilter({QueryFilter()}, FilterCondition::NOT)))), 0);
}

TEST_F(NebulaStoreTest, CountCellsReadAsIntegers) {
  const auto s = store();
  // Each reply is paired with the count expected from it. Only the first column of the first
  // record is read, and 2.9 becomes 2.
  const std::vector<std::pair<tavlo_datastore::net::nebula::ResultSet, std::int64_t>> replies = {
      {tavlo_test::nebula_ok(), 0},                         // no columns
      {nebula_rows({"c"}, {}), 0},                          // no records
      {nebula_rows({"c"}, {{nullptr}}), 0},                 // null
      {nebula_rows({"c"}, {{7}, {100}}), 7},                // later records are not read
      {nebula_rows({"c"}, {{" 12 "}}), 12},                 // a text holding an integer
      {nebula_rows({"c"}, {{2.9}}), 2},
  };
  // Each count takes a session of its own, so every reply needs its own USE docs.
  for (const auto& [reply, expected] : replies) {
    pool->expect("USE docs");
    pool->expect("RETURN 1", reply);
    EXPECT_EQ(run(s->count("RETURN 1")), expected);
  }
  pool->expect("USE docs");
  // Text that holds no integer is a value error rather than 0.
  pool->expect("RETURN 1", nebula_rows({"c"}, {{"many"}}));
  EXPECT_THROW(run(s->count("RETURN 1")), tavlo_core::ValueError);
}

TEST_F(NebulaStoreTest, CountFailures) {
  const auto s = store();
  {
    // Filters that cannot be translated are refused before any session opens, and nothing is
    // logged as an error.
    SCOPED_TRACE("untranslatable: a value error, nothing sent, nothing logged");
    tavlo_test::LogCapture log;
    try {
      run(s->get_size(FilterInput(QueryFilter({exists("a"), eq("metadata.x", 1)}))));
      ADD_FAILURE();
    } catch (const DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Provided filter could not be translated to a nGQL WHERE expression. Use supported filter operators "
                "and retry.");
    }
    // A NOT over two conditions cannot be translated either.
    EXPECT_THROW(run(s->get_size(FilterInput(QueryFilter({eq("a", 1), eq("b", 2)}, FilterCondition::NOT)))),
                 DatastoreValueError);
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  }
  {
    // fuzzy fails inside the translator with DatastoreNotImplementedError. get_size wraps that in
    // the general error, keeps it as the cause, and logs exactly one error.
    SCOPED_TRACE("FUZZY: the general error, its cause the translator's, logged, nothing sent");
    tavlo_test::LogCapture log;
    try {
      run(s->get_size(FilterInput(fuzzy("name", "x"))));
      ADD_FAILURE();
    } catch (const DatastoreRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to get size. Check the datastore connection and configuration, then retry.");
      EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::DatastoreNotImplementedError);
    }
    EXPECT_EQ(log.texts(spdlog::level::err).size(), 1u);
    EXPECT_TRUE(log.has("Failed to get size from datastore space 'docs': Operator 'fuzzy' is not supported"));
  }
  // None of the failures above took a session, because translation comes before the connection.
  EXPECT_EQ(pool->sessions_taken(), 0);
  {
    // Only the node statement is queued, so sending the edge statement would fail the pool's
    // verify at teardown.
    SCOPED_TRACE("a refused count stops before the edges; its message is the cause");
    tavlo_test::LogCapture log;
    pool->expect("USE docs");
    pool->expect("MATCH (n) RETURN count(n) AS c", nebula_refused("SpaceNotFound: docs"));
    try {
      run(s->get_size());
      ADD_FAILURE();
    } catch (const DatastoreRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to get size. Check the datastore connection and configuration, then retry.");
      try {
        std::rethrow_exception(e.cause());
      } catch (const DatastoreRuntimeError& cause) {
        EXPECT_EQ(std::string(cause.what()),
                  "Nebula query failed: SpaceNotFound: docs. Check the datastore connection and configuration, then "
                  "retry.");
      }
    }
    // The log line carries the space name and the cause's text.
    EXPECT_TRUE(log.has("error Failed to get size from datastore space 'docs': Nebula query failed: SpaceNotFound"));
  }
  {
    SCOPED_TRACE("the client's errors become the general error too");
    // A connection error while taking a session is wrapped in the same general error.
    pool->fail_next_session(std::make_exception_ptr(tavlo_datastore::net::nebula::NebulaConnectionError("down")));
    EXPECT_THROW(run(s->get_size()), DatastoreRuntimeError);
  }
}

TEST(NebulaStoreArgs, FromKeywordArguments) {
  // from_kwargs maps each key onto its field, and a wait time of zero is accepted.
  const NebulaDataStoreArgs args = NebulaDataStoreArgs::from_kwargs(json::object{
      {"url", "h"}, {"port", 1}, {"user", "u"}, {"password", "p"}, {"space", "s"}, {"operation_wait_time", 0}});
  EXPECT_EQ(args.url, "h");
  EXPECT_EQ(args.port, 1);
  EXPECT_EQ(args.operation_wait_time, 0);
  // The pool size defaults to 10.
  EXPECT_EQ(args.max_connection_pool_size, 10);
  try {
    // Leaving out space is a type error whose message names the key.
    NebulaDataStoreArgs::from_kwargs(json::object{{"url", "h"}, {"port", 1}, {"user", "u"}, {"password", "p"}});
    ADD_FAILURE();
  } catch (const tavlo_core::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("'space'"), std::string::npos) << e.what();
  }
  // Unknown keys such as pool_size are refused.
  EXPECT_THROW(NebulaDataStoreArgs::from_kwargs(json::object{
                   {"url", "h"}, {"port", 1}, {"user", "u"}, {"password", "p"}, {"space", "s"}, {"pool_size", 3}}),
               tavlo_core::TypeError);
  // A port given as text is refused rather than converted.
  EXPECT_THROW(NebulaDataStoreArgs::from_kwargs(
                   json::object{{"url", "h"}, {"port", "1"}, {"user", "u"}, {"password", "p"}, {"space", "s"}}),
               tavlo_core::TypeError);
}

}  // namespace
