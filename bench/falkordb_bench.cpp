// The FalkorDB store against the same GRAPH.QUERY sent raw (a blocking socket), in the
// same run and on the same server (TAVLO_TEST_FALKORDB_URL, e.g. from
// scripts/servers/falkordb.sh):
//
//   BM_UpsertNode   FalkorDBGraphCapability::upsert_node (names checked, the CYPHER
//                   prefix written, the reply decoded into a Node) against the same
//                   MERGE ... SET ... RETURN n with its prefix written by hand
//   BM_ClientUpsert that MERGE through the library's RESP client alone (its round
//                   trip, nothing decoded) against the same statement, raw
//   BM_Query1000    FalkorDBGraphCapability::query of a statement giving 1,000 rows
//                   (a node and a number each, decoded into row maps) against the same
//                   statement, raw (the reply parsed as RESP, not decoded)
//   BM_GraphStoreUpsertNode, BM_GraphStoreQuery1000
//                   the same for the older graph store, FalkorDBGraphDataStore
//   BM_GraphStoreTraverse
//                   FalkorDBGraphDataStore::traverse_graph at depth 2 from 20 start
//                   nodes of a 1,000-node graph (two relationships per node) against
//                   its statement sent raw (the rows parsed as RESP, not grouped)
//
// Each iteration runs the raw statement and the library's call one after the other;
// the counters are the medians of the per-iteration times and of the ratios
// (overhead_pct = library / raw - 1), so that the load of a shared machine falls on
// both alike. The library is awaited from a coroutine on the calling thread's
// io_context, which drives the round trip itself while an idle connection is at hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "paired_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/falkordb.hpp"
#include "tavlo_datastore/data_store/falkordb/statements_internal.hpp"
#include "tavlo_datastore/graph_data_store/falkordb_graph_data_store.hpp"
#include "tavlo_datastore/net/falkordb.hpp"
#include "tavlo_datastore/net/resp_reader_internal.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using tavlo_datastore::data_store::falkordb::FalkorDBDataStore;
using tavlo_datastore::graph_data_store::FalkorDBGraphDataStore;
using tavlo_datastore::graph_data_store::TraverseGraphArgs;
using tavlo_datastore::net::RedisClientOptions;

const char* const GRAPH = "tavlo_bench_falkordb";

// GRAPH.QUERY on a blocking socket, the reply parsed as RESP and nothing more: the
// least a client must do. (hiredis's reader cannot serve here: Debian's 0.14 refuses
// replies nested deeper than seven levels, and a node with properties is deeper.)
class RawGraph {
 public:
  explicit RawGraph(const RedisClientOptions& o) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
    ::inet_pton(AF_INET, o.host == "localhost" ? "127.0.0.1" : o.host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawGraph() { ::close(fd_); }

  // Gives the number of rows.
  std::size_t query(const std::string& text) {
    std::string out = "*4\r\n$11\r\nGRAPH.QUERY\r\n";
    for (const std::string& arg : {std::string(GRAPH), text, std::string("--compact")}) {
      out += '$';
      out += std::to_string(arg.size());
      out += "\r\n";
      out += arg;
      out += "\r\n";
    }
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, 0);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      bool ok = true;
      if (auto reply = reader_.next(ok)) {
        if (reply->is_error()) throw std::runtime_error(reply->str);
        return reply->elements.size() == 3 ? reply->elements[1].elements.size() : 0;
      }
      if (!ok) throw std::runtime_error(reader_.error());
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n <= 0) throw std::runtime_error("recv");
      reader_.feed(buf_.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  tavlo_datastore::net::RespReader reader_;
  std::vector<char> buf_ = std::vector<char>(1 << 16);
};

std::string server_url() {
  const char* url = std::getenv("TAVLO_TEST_FALKORDB_URL");
  return url == nullptr ? std::string() : std::string(url);
}

using tavlo_bench::median;

using Clock = std::chrono::steady_clock;
double ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// The calls under test, per store: the graph capability's and the older graph store's.
tavlo_core::Task<bool> upsert(std::shared_ptr<FalkorDBDataStore> store, tavlo_core::Node node) {
  tavlo_datastore::core::capabilities::UpsertNodeArgs args{.node = std::move(node)};
  co_return (co_await store->graph()->upsert_node(std::move(args))).has_value();
}
tavlo_core::Task<bool> upsert(std::shared_ptr<FalkorDBGraphDataStore> store, tavlo_core::Node node) {
  co_return (co_await store->upsert_node(std::move(node))).has_value();
}
tavlo_core::Task<std::size_t> rows_of(std::shared_ptr<FalkorDBDataStore> store, std::string statement) {
  co_return (co_await store->graph()->query(std::move(statement))).size();
}
tavlo_core::Task<std::size_t> rows_of(std::shared_ptr<FalkorDBGraphDataStore> store, std::string statement) {
  co_return (co_await store->query(std::move(statement))).size();
}

template <class Store>
tavlo_core::Task<void> upserts(benchmark::State& state, std::shared_ptr<Store> store, RawGraph* raw) {
  std::vector<double> raw_ns, lib_ns;
  int i = 0;
  for (auto _ : state) {
    // Each side writes its own nodes, so that both change as much per statement.
    const std::string id = tavlo_bench::numbered("n", i++ % 500);
    const std::string rank = std::to_string(i);
    const std::string text = "CYPHER id=\"raw-" + id + "\" p_name=\"node " + id + "\" p_rank=" + rank +
                             " p_tags=[\"a\", \"b\"] MERGE (n:BenchNode {id: $id}) SET n.name = $p_name, n.rank = "
                             "$p_rank, n.tags = $p_tags RETURN n";
    auto t0 = Clock::now();
    raw->query(text);
    auto t1 = Clock::now();
    tavlo_core::Node node;
    node.id = id;
    node.type = "BenchNode";
    node.metadata = json::object{{"name", "node " + id}, {"rank", i}, {"tags", json::array{"a", "b"}}};
    const bool stored = co_await upsert(store, std::move(node));
    auto t2 = Clock::now();
    if (!stored) state.SkipWithError("upsert failed");
    raw_ns.push_back(ns(t1 - t0));
    lib_ns.push_back(ns(t2 - t1));
  }
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

// The upsert's statement through the library's RESP client alone (the round trip,
// the reply read, nothing decoded): what the FalkorDB layer adds is
// the rest of BM_UpsertNode's overhead.
tavlo_core::Task<void> client_upserts(benchmark::State& state, std::shared_ptr<FalkorDBDataStore> store,
                                      RawGraph* raw) {
  std::shared_ptr<tavlo_datastore::net::RedisClient> pool = store->pool();
  std::vector<double> raw_ns, lib_ns;
  int i = 0;
  for (auto _ : state) {
    const std::string id = tavlo_bench::numbered("n", i++ % 500);
    const std::string text = "CYPHER id=\"" + id + "\" p_name=\"node " + id + "\" p_rank=" + std::to_string(i) +
                             " p_tags=[\"a\", \"b\"] MERGE (n:BenchNode {id: $id}) SET n.name = $p_name, n.rank = "
                             "$p_rank, n.tags = $p_tags RETURN n";
    auto t0 = Clock::now();
    raw->query("CYPHER id=\"raw-" + text.substr(11));
    auto t1 = Clock::now();
    tavlo_datastore::net::RedisCommand command{"GRAPH.QUERY", GRAPH, text, "--compact"};
    auto reply = co_await pool->command(std::move(command));
    auto t2 = Clock::now();
    if (!reply.is_array()) state.SkipWithError("upsert failed");
    raw_ns.push_back(ns(t1 - t0));
    lib_ns.push_back(ns(t2 - t1));
  }
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

template <class Store>
tavlo_core::Task<void> queries(benchmark::State& state, std::shared_ptr<Store> store, RawGraph* raw) {
  std::vector<double> raw_ns, lib_ns;
  const std::string statement = "MATCH (n:BenchRow) RETURN n, n.i AS i LIMIT 1000";
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::size_t raw_rows = raw->query(statement);
    auto t1 = Clock::now();
    const std::size_t rows = co_await rows_of(store, statement);
    auto t2 = Clock::now();
    if (raw_rows != 1000 || rows != 1000) state.SkipWithError("wrong row count");
    raw_ns.push_back(ns(t1 - t0));
    lib_ns.push_back(ns(t2 - t1));
  }
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

tavlo_core::Task<void> store_traversals(benchmark::State& state, std::shared_ptr<FalkorDBGraphDataStore> store,
                                        RawGraph* raw) {
  std::vector<double> raw_ns, lib_ns;
  auto [statement, params] =
      tavlo_datastore::data_store::falkordb::traversal_statement(json::object{{"grp", 0}}, std::nullopt, std::nullopt, 2);
  const std::string text = "CYPHER grp=0 " + statement;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::size_t raw_rows = raw->query(text);
    auto t1 = Clock::now();
    TraverseGraphArgs walk{.node_properties = {{"grp", 0}}, .depth = 2};
    auto [nodes, relationships] = co_await store->traverse_graph(std::move(walk));
    auto t2 = Clock::now();
    if (raw_rows == 0 || nodes.empty() || relationships.empty()) state.SkipWithError("wrong traversal");
    raw_ns.push_back(ns(t1 - t0));
    lib_ns.push_back(ns(t2 - t1));
  }
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

std::shared_ptr<FalkorDBDataStore> make_store(const RedisClientOptions& o, const FalkorDBDataStore*) {
  auto store = FalkorDBDataStore::create({.host = o.host, .port = o.port, .graph_name = GRAPH});
  store->with_graph();
  // Connection, I/O thread and the names of labels and keys ready.
  (void)tavlo_core::syncify(store->graph()->query("MATCH (n:BenchRow) RETURN n LIMIT 1"));
  return store;
}

std::shared_ptr<FalkorDBGraphDataStore> make_store(const RedisClientOptions& o, const FalkorDBGraphDataStore*) {
  auto store = FalkorDBGraphDataStore::create({.host = o.host, .port = o.port, .graph_name = GRAPH});
  (void)tavlo_core::syncify(store->query("MATCH (n:BenchRow) RETURN n LIMIT 1"));
  return store;
}

std::shared_ptr<tavlo_datastore::net::FalkorDBGraph> graph_of(const FalkorDBDataStore& s) { return s.graph_handle(); }
std::shared_ptr<tavlo_datastore::net::FalkorDBGraph> graph_of(const FalkorDBGraphDataStore& s) { return s.graph(); }

template <class Store, class Body>
void run_paired(benchmark::State& state, Body body) {
  const std::string url = server_url();
  if (url.empty()) {
    state.SkipWithError("TAVLO_TEST_FALKORDB_URL is not set");
    return;
  }
  const RedisClientOptions o = RedisClientOptions::from_url(url);
  RawGraph raw(o);
  raw.query("MATCH (n) DETACH DELETE n");
  raw.query("UNWIND range(1, 1000) AS i CREATE (:BenchRow {i: i, name: 'row ' + toString(i), score: i * 0.5})");
  raw.query("UNWIND range(0, 999) AS i CREATE (:BenchGraph {i: i, grp: i % 50, name: 'node ' + toString(i)})");
  raw.query("CREATE INDEX FOR (n:BenchGraph) ON (n.i)");
  raw.query("MATCH (a:BenchGraph) MATCH (b:BenchGraph) WHERE b.i = (a.i + 1) % 1000 OR b.i = (a.i * 7 + 3) % 1000 "
            "CREATE (a)-[:NEXT {w: a.i}]->(b)");
  auto store = make_store(o, static_cast<const Store*>(nullptr));
  asio::io_context ctx(1);
  asio::co_spawn(ctx, body(state, store, &raw), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  tavlo_core::syncify(graph_of(*store)->delete_graph());
  tavlo_core::syncify(store->close());
}

void BM_UpsertNode(benchmark::State& state) { run_paired<FalkorDBDataStore>(state, upserts<FalkorDBDataStore>); }
void BM_ClientUpsert(benchmark::State& state) { run_paired<FalkorDBDataStore>(state, client_upserts); }
void BM_Query1000(benchmark::State& state) { run_paired<FalkorDBDataStore>(state, queries<FalkorDBDataStore>); }
void BM_GraphStoreUpsertNode(benchmark::State& state) {
  run_paired<FalkorDBGraphDataStore>(state, upserts<FalkorDBGraphDataStore>);
}
void BM_GraphStoreQuery1000(benchmark::State& state) {
  run_paired<FalkorDBGraphDataStore>(state, queries<FalkorDBGraphDataStore>);
}
void BM_GraphStoreTraverse(benchmark::State& state) { run_paired<FalkorDBGraphDataStore>(state, store_traversals); }

BENCHMARK(BM_UpsertNode)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ClientUpsert)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Query1000)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GraphStoreUpsertNode)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GraphStoreQuery1000)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GraphStoreTraverse)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
