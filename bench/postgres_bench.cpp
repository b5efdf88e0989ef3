// The PostgreSQL store with pgvector against raw libpq on the same server and data, in
// one run (TAVLO_TEST_POSTGRES_URL; scripts/servers/postgres.sh):
//
//   exact search       top 10 by cosine distance over 100,000 vectors of dimension 384
//                      (loaded server-side), unfiltered and with a filter keeping 10%,
//                      against the very SELECT the store sends, run by libpq with the
//                      same parameters
//   create_from_vector 10,000 pairs in batches of 1,000 against a raw pipelined INSERT
//                      of the same rows (one transaction per batch)
//
// Each pair runs interleaved several times; the best time of each side is kept and the
// ratio library / raw printed (target: at most 1.10).
//
// Then the cost of filters against no filter, on 10,000 chunks (metadata "category" of
// 10 values, "year" of 10 values) and on the 100,000 above: the top 10 unfiltered,
// with category == X (10% of the rows) and with category == X and year == Y (1%), as
// server time (the median "Execution Time" of EXPLAIN ANALYZE of the statement the
// store sends) and end to end (the median time of the library's call), each printed as
// a ratio to the unfiltered search (targets: 10% at most 0.7, 1% at most 0.3).

#include <benchmark/benchmark.h>
#include <postgresql/libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/postgres/data_store.hpp"
#include "tavlo_datastore/data_store/postgres/utils.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace F = tavlo_datastore::core::filters;
namespace pg = tavlo_datastore::data_store::postgresql;
namespace sqlnet = tavlo_datastore::net::sql;
using tavlo_core::syncify;

constexpr int ROWS = 100000;
constexpr int DIMENSION = 384;
constexpr int CREATED = 10000;
constexpr int BATCH = 1000;
constexpr int ROUNDS = 5;
constexpr int SMALL_ROWS = 10000;
constexpr int SELECTIVITY_ROUNDS = 15;

double seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::pair<double, double> best_of(const std::function<void()>& library, const std::function<void()>& raw) {
  double lib = 1e30;
  double peer = 1e30;
  for (int i = 0; i < ROUNDS; ++i) {
    lib = std::min(lib, seconds(library));
    peer = std::min(peer, seconds(raw));
  }
  return {lib, peer};
}

void report(const std::string& what, std::pair<double, double> t) {
  std::printf("postgres   %-26s library %9.3f ms  raw %9.3f ms  ratio %.3f\n", what.c_str(), t.first * 1e3,
              t.second * 1e3, t.first / t.second);
}

// Components on a 1/64 grid: exact in float32, short in text.
tavlo_inference::Vector random_vector(std::mt19937& rng) {
  std::uniform_int_distribution<int> grid(-64, 64);
  tavlo_inference::Vector v(DIMENSION);
  for (double& x : v) x = grid(rng) / 64.0;
  return v;
}

struct RawPg {
  PGconn* conn = nullptr;
  explicit RawPg(const std::string& url) { conn = PQconnectdb(url.c_str()); }
  ~RawPg() { PQfinish(conn); }
  void exec(const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::printf("raw: %s\n", PQresultErrorMessage(r));
      std::abort();
    }
    PQclear(r);
  }
  // The rows as a table of texts, as the library reads every value.
  std::vector<std::vector<std::string>> fetch(const sqlnet::SqlText& statement) {
    return fetch_text(statement.sql, statement);
  }
  // The server's time for the statement (EXPLAIN ANALYZE), in milliseconds.
  double server_ms(const sqlnet::SqlText& statement) {
    const auto rows = fetch_text("EXPLAIN (ANALYZE, FORMAT JSON) " + statement.sql, statement);
    const auto plan = tavlo_core::parse_json(rows.at(0).at(0));
    return plan.at(0).at("Execution Time").to_number<double>();
  }
  std::vector<std::vector<std::string>> fetch_text(const std::string& sql, const sqlnet::SqlText& statement) {
    std::vector<std::string> storage;
    for (const auto& p : statement.params) {
      storage.push_back(p.is_string() ? std::string(p.get_string()) : tavlo_datastore::internal::py_str(p));
    }
    std::vector<const char*> values;
    for (const auto& s : storage) values.push_back(s.c_str());
    PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    std::vector<std::vector<std::string>> rows;
    const int n = PQntuples(r);
    const int cols = PQnfields(r);
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> row;
      for (int c = 0; c < cols; ++c) row.emplace_back(PQgetvalue(r, i, c), PQgetlength(r, i, c));
      rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
  }
  void insert(const std::string& table, const std::vector<caps::ChunkVector>& rows) {
    const std::string sql =
        "INSERT INTO \"" + table + "\" (id, content, metadata, embedding) VALUES ($1, $2, $3, $4)";
    for (std::size_t start = 0; start < rows.size(); start += BATCH) {
      exec("BEGIN");
      PQenterPipelineMode(conn);
      PQsendPrepare(conn, "", sql.c_str(), 4, nullptr);
      const std::size_t end = std::min(rows.size(), start + BATCH);
      std::vector<std::string> texts;
      texts.reserve(2 * (end - start));
      for (std::size_t i = start; i < end; ++i) {
        texts.push_back(tavlo_datastore::internal::py_json_dumps(json::value(rows[i].first.metadata)));
        texts.push_back(pg::vector_to_pg_text(rows[i].second));
        const char* values[4] = {rows[i].first.id.c_str(), rows[i].first.content.c_str(),
                                 texts[texts.size() - 2].c_str(), texts.back().c_str()};
        PQsendQueryPrepared(conn, "", 4, values, nullptr, nullptr, 0);
      }
      PQpipelineSync(conn);
      while (true) {
        PGresult* r = PQgetResult(conn);
        if (r == nullptr) continue;
        const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (sync) break;
      }
      PQexitPipelineMode(conn);
      exec("COMMIT");
    }
  }
};

// The SELECT the store sends for a search (same text, same parameters).
sqlnet::SqlText search_sql(const std::shared_ptr<pg::PostgreSQLDataStore>& store, const tavlo_inference::Vector& query,
                           const std::optional<F::QueryFilter>& filter) {
  auto table = syncify(store->vector()->get_table());
  pg::PostgreSQLQueryTranslator translator(table);
  auto column = [&](std::string_view name) { return sqlnet::column_ref(table->name, name, sqlnet::Dialect::POSTGRESQL); };
  sqlnet::SqlExpr statement = sqlnet::SqlExpr::raw("SELECT ");
  statement.append(column("id")).append(", ").append(column("content")).append(", ").append(column("metadata"));
  statement.append(", (").append(column("embedding")).append(" <=> ");
  statement.append_value(json::value(pg::vector_to_pg_text(query))).append(") AS \"_distance\" FROM ");
  statement.append(sqlnet::quote_identifier(table->name, sqlnet::Dialect::POSTGRESQL));
  if (auto condition = translator.translate_where(filter)) statement.append(" WHERE ").append(*condition);
  statement.append(" ORDER BY \"_distance\" ASC LIMIT 10");
  return sqlnet::render(statement, sqlnet::Dialect::POSTGRESQL);
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Filtered against unfiltered top 10 on the store's table: server time and end to end.
void selectivity(const std::string& name, RawPg& raw, const std::shared_ptr<pg::PostgreSQLDataStore>& store,
                 const tavlo_inference::Vector& query) {
  const std::vector<std::pair<std::string, std::optional<F::QueryFilter>>> searches{
      {"unfiltered", std::nullopt},
      {"10% filter", F::eq("metadata.category", "c3").to_query_filter()},
      {"1% filter", F::and_(F::eq("metadata.category", "c3"), F::eq("metadata.year", 2004))},
  };
  std::vector<std::vector<double>> server(searches.size());
  std::vector<std::vector<double>> end_to_end(searches.size());
  std::vector<std::vector<double>> raw_end_to_end(searches.size());
  for (int round = 0; round < SELECTIVITY_ROUNDS; ++round) {
    for (std::size_t i = 0; i < searches.size(); ++i) {
      const auto& filter = searches[i].second;
      const sqlnet::SqlText statement = search_sql(store, query, filter);
      server[i].push_back(raw.server_ms(statement));
      raw_end_to_end[i].push_back(seconds([&] {
                                    if (raw.fetch(statement).size() != 10) std::abort();
                                  }) *
                                  1e3);
      end_to_end[i].push_back(seconds([&] {
                                caps::RetrieveArgs args{
                                    .filters = filter ? std::optional<F::FilterInput>(*filter) : std::nullopt,
                                    .options = F::QueryOptions({.limit = 10})};
                                auto found = syncify(store->vector()->retrieve_by_vector(query, std::move(args)));
                                if (found.size() != 10) std::abort();
                              }) *
                              1e3);
    }
  }
  const double base_server = median_of(server[0]);
  const double base_end = median_of(end_to_end[0]);
  for (std::size_t i = 0; i < searches.size(); ++i) {
    std::printf("postgres   %-8s %-11s server %8.2f ms (x%.2f)  end to end %8.2f ms (x%.2f; raw libpq %8.2f ms)\n",
                name.c_str(), searches[i].first.c_str(), median_of(server[i]), median_of(server[i]) / base_server,
                median_of(end_to_end[i]), median_of(end_to_end[i]) / base_end, median_of(raw_end_to_end[i]));
  }
}

}  // namespace

int main() {
  const char* url = std::getenv("TAVLO_TEST_POSTGRES_URL");
  if (url == nullptr) {
    std::printf("postgres: TAVLO_TEST_POSTGRES_URL is not set\n");
    return 0;
  }
  RawPg raw(url);
  if (PQstatus(raw.conn) != CONNECTION_OK) {
    std::printf("postgres: %s\n", PQerrorMessage(raw.conn));
    return 1;
  }
  raw.exec("DROP TABLE IF EXISTS bench_vectors");
  raw.exec("DROP TABLE IF EXISTS bench_vector_create");
  raw.exec("DROP TABLE IF EXISTS bench_small");
  auto store = pg::PostgreSQLDataStore::create(
      {.engine_or_url = url, .table_name = "bench_vectors", .embedding_dimension = DIMENSION});
  syncify(store->initialize());
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  syncify(store->vector()->ensure_index());
  // 100,000 vectors made by the server; g = i % 10 keeps 10% per value.
  // Metadata: g = i % 10 keeps 10% per value, and so does category; year with it 1%.
  auto load = [&](const std::string& table, int rows) {
    raw.exec("INSERT INTO " + table + " (id, content, metadata, embedding) SELECT 'c' || i, 'content ' || i, "
             "jsonb_build_object('g', i % 10, 'category', 'c' || (i % 10), 'year', 2000 + (i / 10) % 10), "
             "(SELECT array_agg(round((random() * 2 - 1) * 64)::float8 / 64) FROM generate_series(1, " +
             std::to_string(DIMENSION) + ") WHERE i > 0)::vector FROM generate_series(1, " + std::to_string(rows) +
             ") AS i");
    raw.exec("ANALYZE " + table);
  };
  load("bench_vectors", ROWS);

  std::mt19937 rng(7);
  const tavlo_inference::Vector query = random_vector(rng);
  for (const auto& [name, filter] : {std::pair{std::string("exact search"), std::optional<F::QueryFilter>()},
                                     std::pair{std::string("exact search, 10% filter"),
                                               std::optional<F::QueryFilter>(F::eq("metadata.g", 3).to_query_filter())}}) {
    const sqlnet::SqlText statement = search_sql(store, query, filter);
    auto library = [&] {
      caps::RetrieveArgs args{.filters = filter ? std::optional<F::FilterInput>(*filter) : std::nullopt,
                              .options = F::QueryOptions({.limit = 10})};
      auto found = syncify(store->vector()->retrieve_by_vector(query, std::move(args)));
      if (found.size() != 10) std::abort();
    };
    report(name, best_of(library, [&] {
             auto rows = raw.fetch(statement);
             if (rows.size() != 10) std::abort();
             benchmark::DoNotOptimize(rows);
           }));
  }

  // create_from_vector into a fresh table each round.
  auto creator = pg::PostgreSQLDataStore::create(
      {.engine_or_url = store->engine(), .table_name = "bench_vector_create", .embedding_dimension = DIMENSION});
  creator->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  std::vector<caps::ChunkVector> pairs;
  for (int i = 0; i < CREATED; ++i) {
    tavlo_core::Chunk chunk;
    const std::string number = std::to_string(i);
    chunk.id = "n";  // appended, not "n" + ...: a g++ 12 false warning at -O2
    chunk.id += number;
    chunk.content = "content of chunk ";
    chunk.content += number;
    chunk.metadata = {{"g", i % 10}};
    pairs.emplace_back(std::move(chunk), random_vector(rng));
  }
  auto reset = [&] {
    raw.exec("DROP TABLE IF EXISTS bench_vector_create");
    syncify(creator->initialize());
    raw.exec("ALTER TABLE bench_vector_create ADD COLUMN embedding vector(" + std::to_string(DIMENSION) + ")");
  };
  double lib = 1e30;
  double peer = 1e30;
  for (int i = 0; i < ROUNDS; ++i) {
    reset();
    // A new capability each round: its cached table is the new one.
    creator->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
    syncify(creator->vector()->ensure_index());
    auto copy = pairs;  // the library takes its pairs by value: a caller moves them in
    lib = std::min(lib, seconds([&] {
                     caps::CreateArgs args{.batch_size = BATCH};
                     syncify(creator->vector()->create_from_vector(std::move(copy), args));
                   }));
    reset();
    peer = std::min(peer, seconds([&] { raw.insert("bench_vector_create", pairs); }));
  }
  report("create_from_vector", {lib, peer});

  raw.exec("DROP TABLE IF EXISTS bench_small");
  auto small = pg::PostgreSQLDataStore::create(
      {.engine_or_url = store->engine(), .table_name = "bench_small", .embedding_dimension = DIMENSION});
  syncify(small->initialize());
  small->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  syncify(small->vector()->ensure_index());
  load("bench_small", SMALL_ROWS);
  selectivity("10,000", raw, small, query);
  selectivity("100,000", raw, store, query);

  raw.exec("DROP TABLE IF EXISTS bench_vectors");
  raw.exec("DROP TABLE IF EXISTS bench_vector_create");
  raw.exec("DROP TABLE IF EXISTS bench_small");
  syncify(store->close());
  return 0;
}
