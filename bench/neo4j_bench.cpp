// The Neo4j store against a raw Bolt connection, in the same run and on the same
// server (TAVLO_TEST_NEO4J_URL, e.g. from scripts/servers/neo4j.sh):
//
//   BM_UpsertNode     Neo4jGraphCapability::upsert_node (a managed write transaction:
//                     BEGIN, RUN, PULL, COMMIT in one write) against the same MERGE
//                     statement sent as RUN and PULL on a blocking socket
//   BM_Query1000      Neo4jGraphCapability::query of a statement giving 1,000 rows
//                     (node property maps) against the same statement, raw
//   BM_GraphStoreUpsertNode, BM_GraphStoreQuery1000
//                     the same for the older graph store, Neo4jGraphDataStore (an
//                     auto-commit RUN and PULL under its retry policy)
//   BM_GraphStoreTraverse
//                     Neo4jGraphDataStore::traverse_graph at depth 2 from 20 start nodes
//                     of a 1,000-node graph (two relationships per node) against its
//                     statement sent raw (the rows read, not merged)
//
// Each iteration runs the raw statement and the library's call one after the other;
// the counters are the medians of the per-iteration times and of the ratios
// (overhead_pct = library / raw - 1), so that the load of a shared machine falls on
// both alike. The library is awaited from a coroutine on the calling thread (one hop
// to the library's I/O thread and back per call).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "paired_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/neo4j/data_store.hpp"
#include "tavlo_datastore/graph_data_store/neo4j_graph_data_store.hpp"
#include "tavlo_datastore/net/bolt.hpp"
#include "tavlo_datastore/net/packstream.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using tavlo_datastore::data_store::neo4j::Neo4jDataStore;
using tavlo_datastore::graph_data_store::Neo4jGraphDataStore;
using tavlo_datastore::graph_data_store::TraverseGraphArgs;
using tavlo_datastore::net::BoltAddress;
namespace ps = tavlo_datastore::net::packstream;

// A blocking Bolt 5 connection that sends RUN and PULL and reads the replies: the
// least a client must do for one auto-commit statement.
class RawBolt {
 public:
  explicit RawBolt(const std::string& uri) {
    const BoltAddress a = BoltAddress::parse(uri);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(a.port);
    ::inet_pton(AF_INET, a.host == "localhost" ? "127.0.0.1" : a.host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const char hs[20] = {'\x60', '\x60', '\xB0', '\x17', 0, 8, 8, 5};
    send_all(std::string(hs, 20));
    char version[4];
    recv_all(version, 4);
    std::string out;
    message(out, 0x01, {json::object{{"user_agent", "raw/1"}, {"bolt_agent", json::object{{"product", "raw/1"}}}}});
    message(out, 0x6A, {json::object{{"scheme", "none"}}});
    send_all(out);
    read_summary();
    read_summary();
  }
  ~RawBolt() { ::close(fd_); }

  // RUN and PULL; gives the number of records.
  std::size_t run(const std::string& query, const json::object& params) {
    std::string out;
    message(out, 0x10, {json::string(query), params, json::object{}});
    message(out, 0x3F, {json::object{{"n", -1}}});
    send_all(out);
    read_summary();  // RUN
    std::size_t records = 0;
    for (;;) {
      const std::string m = read_message();
      ps::Unpacker u(m.data(), m.size());
      std::size_t fields = 0;
      const std::uint8_t sig = u.struct_header(fields);
      if (sig == 0x71) {
        (void)u.value();  // decoded as a client would
        ++records;
        continue;
      }
      if (sig != 0x70) throw std::runtime_error("statement failed");
      return records;
    }
  }

 private:
  static void message(std::string& out, std::uint8_t sig, const std::vector<json::value>& fields) {
    std::string body;
    ps::Packer p(body);
    p.struct_header(sig, fields.size());
    for (const auto& f : fields) p.value(f);
    for (std::size_t at = 0; at < body.size(); at += 0xFFFF) {
      const std::size_t n = std::min<std::size_t>(0xFFFF, body.size() - at);
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xFF));
      out.append(body, at, n);
    }
    out.append("\0\0", 2);
  }
  void send_all(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, 0);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<std::size_t>(n);
    }
  }
  void fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (buf_.size() - end_ < 16384) buf_.resize(buf_.size() * 2);
    const ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n <= 0) throw std::runtime_error("recv");
    end_ += static_cast<std::size_t>(n);
  }
  void recv_all(char* out, std::size_t n) {
    while (end_ - begin_ < n) fill();
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.begin() + static_cast<std::ptrdiff_t>(begin_ + n), out);
    begin_ += n;
  }
  std::string read_message() {
    std::string body;
    for (;;) {
      unsigned char h[2];
      recv_all(reinterpret_cast<char*>(h), 2);
      const std::size_t n = (static_cast<std::size_t>(h[0]) << 8) | h[1];
      if (n == 0) {
        if (body.empty()) continue;
        return body;
      }
      while (end_ - begin_ < n) fill();
      body.append(buf_.data() + begin_, n);
      begin_ += n;
    }
  }
  void read_summary() {
    const std::string m = read_message();
    if (static_cast<unsigned char>(m[1]) != 0x70) throw std::runtime_error("refused");
  }

  int fd_ = -1;
  std::vector<char> buf_ = std::vector<char>(1 << 16);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

std::string server_url() {
  const char* url = std::getenv("TAVLO_TEST_NEO4J_URL");
  return url == nullptr ? std::string() : std::string(url);
}

using tavlo_bench::median;

using Clock = std::chrono::steady_clock;
double ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// The calls under test, per store: the graph capability's and the older graph store's.
tavlo_core::Task<bool> upsert(std::shared_ptr<Neo4jDataStore> store, tavlo_core::Node node) {
  tavlo_datastore::core::capabilities::UpsertNodeArgs args{.node = std::move(node)};
  co_return (co_await store->graph()->upsert_node(std::move(args))).has_value();
}
tavlo_core::Task<bool> upsert(std::shared_ptr<Neo4jGraphDataStore> store, tavlo_core::Node node) {
  co_return (co_await store->upsert_node(std::move(node))).has_value();
}
tavlo_core::Task<std::size_t> rows_of(std::shared_ptr<Neo4jDataStore> store, std::string statement) {
  co_return (co_await store->graph()->query(std::move(statement))).size();
}
tavlo_core::Task<std::size_t> rows_of(std::shared_ptr<Neo4jGraphDataStore> store, std::string statement) {
  co_return (co_await store->query(std::move(statement))).size();
}

template <class Store>
tavlo_core::Task<void> upserts(benchmark::State& state, std::shared_ptr<Store> store, RawBolt* raw) {
  std::vector<double> raw_ns, lib_ns;
  const std::string statement = "MERGE (n:BenchNode {id: $identifier_value}) SET n += $properties RETURN n";
  int i = 0;
  for (auto _ : state) {
    // Each side writes its own nodes, so that both change as much per statement.
    const std::string id = "n" + std::to_string(i++ % 500);
    json::object properties{{"name", "node " + id}, {"rank", i}, {"tags", json::array{"a", "b"}}};
    json::object params{{"identifier_value", "raw-" + id}, {"properties", properties}};
    auto t0 = Clock::now();
    raw->run(statement, params);
    auto t1 = Clock::now();
    tavlo_core::Node node;
    node.id = id;
    node.type = "BenchNode";
    node.metadata = properties;
    const bool stored = co_await upsert(store, std::move(node));
    auto t2 = Clock::now();
    if (!stored) state.SkipWithError("upsert failed");
    raw_ns.push_back(ns(t1 - t0));
    lib_ns.push_back(ns(t2 - t1));
  }
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

template <class Store>
tavlo_core::Task<void> queries(benchmark::State& state, std::shared_ptr<Store> store, RawBolt* raw) {
  std::vector<double> raw_ns, lib_ns;
  const std::string statement = "MATCH (n:BenchRow) RETURN n, n.i AS i LIMIT 1000";
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::size_t raw_rows = raw->run(statement, {});
    auto t1 = Clock::now();
    const std::size_t rows = co_await rows_of(store, statement);
    auto t2 = Clock::now();
    if (raw_rows != 1000 || rows != 1000) state.SkipWithError("wrong row count");
    raw_ns.push_back(ns(t1 - t0));
    lib_ns.push_back(ns(t2 - t1));
  }
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

tavlo_core::Task<void> store_traversals(benchmark::State& state, std::shared_ptr<Neo4jGraphDataStore> store,
                                        RawBolt* raw) {
  std::vector<double> raw_ns, lib_ns;
  auto [where, params] = Neo4jGraphDataStore::build_where_clause_and_params(json::object{{"grp", 0}});
  auto [node_selection, start_selection, rel_selection] =
      Neo4jGraphDataStore::build_properties_selection(std::nullopt, std::nullopt);
  const std::string statement =
      Neo4jGraphDataStore::build_cypher_query(where, start_selection, node_selection, rel_selection, 2);
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::size_t raw_rows = raw->run(statement, params);
    auto t1 = Clock::now();
    TraverseGraphArgs walk{.node_properties = {{"grp", 0}}, .depth = 2};
    auto [nodes, relationships] = co_await store->traverse_graph(std::move(walk));
    auto t2 = Clock::now();
    if (raw_rows != 20 || nodes.size() < 20 || relationships.empty()) state.SkipWithError("wrong traversal");
    raw_ns.push_back(ns(t1 - t0));
    lib_ns.push_back(ns(t2 - t1));
  }
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

std::shared_ptr<Neo4jDataStore> make_store(const std::string& url, const Neo4jDataStore*) {
  auto store = Neo4jDataStore::create({.uri = url, .user = "neo4j", .password = "bench"});
  store->with_graph();
  (void)tavlo_core::syncify(store->graph()->query("RETURN 1"));  // connection and I/O thread ready
  return store;
}

std::shared_ptr<Neo4jGraphDataStore> make_store(const std::string& url, const Neo4jGraphDataStore*) {
  auto store = Neo4jGraphDataStore::create({.uri = url, .user = "neo4j", .password = "bench"});
  (void)tavlo_core::syncify(store->query("RETURN 1"));
  return store;
}

template <class Store, class Body>
void run_paired(benchmark::State& state, Body body) {
  const std::string url = server_url();
  if (url.empty()) {
    state.SkipWithError("TAVLO_TEST_NEO4J_URL is not set");
    return;
  }
  RawBolt raw(url);
  raw.run("MATCH (n:BenchRow) DETACH DELETE n", {});
  raw.run("MATCH (n:BenchGraph) DETACH DELETE n", {});
  raw.run("UNWIND range(1, 1000) AS i CREATE (:BenchRow {i: i, name: 'row ' + toString(i), score: i * 0.5})", {});
  raw.run("UNWIND range(0, 999) AS i CREATE (:BenchGraph {i: i, grp: i % 50, name: 'node ' + toString(i)})", {});
  raw.run("CREATE INDEX bench_graph_i IF NOT EXISTS FOR (n:BenchGraph) ON (n.i)", {});
  raw.run("CALL db.awaitIndexes()", {});
  raw.run("MATCH (a:BenchGraph) MATCH (b:BenchGraph) WHERE b.i = (a.i + 1) % 1000 OR b.i = (a.i * 7 + 3) % 1000 "
          "CREATE (a)-[:NEXT {w: a.i}]->(b)",
          {});
  auto store = make_store(url, static_cast<const Store*>(nullptr));
  asio::io_context ctx(1);
  asio::co_spawn(ctx, body(state, store, &raw), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  raw.run("MATCH (n:BenchRow) DETACH DELETE n", {});
  raw.run("MATCH (n:BenchGraph) DETACH DELETE n", {});
  raw.run("MATCH (n:BenchNode) DETACH DELETE n", {});
  tavlo_core::syncify(store->close());
}

void BM_UpsertNode(benchmark::State& state) { run_paired<Neo4jDataStore>(state, upserts<Neo4jDataStore>); }
void BM_Query1000(benchmark::State& state) { run_paired<Neo4jDataStore>(state, queries<Neo4jDataStore>); }
void BM_GraphStoreUpsertNode(benchmark::State& state) {
  run_paired<Neo4jGraphDataStore>(state, upserts<Neo4jGraphDataStore>);
}
void BM_GraphStoreQuery1000(benchmark::State& state) {
  run_paired<Neo4jGraphDataStore>(state, queries<Neo4jGraphDataStore>);
}
void BM_GraphStoreTraverse(benchmark::State& state) { run_paired<Neo4jGraphDataStore>(state, store_traversals); }

BENCHMARK(BM_UpsertNode)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Query1000)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GraphStoreUpsertNode)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GraphStoreQuery1000)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GraphStoreTraverse)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
