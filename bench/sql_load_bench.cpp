// One SQL store under a mixed load with 64 calls in flight, in calls per second: SQLite
// (a file database and the in-memory database) always, PostgreSQL with
// TAVLO_TEST_POSTGRES_URL and MariaDB with TAVLO_TEST_MARIADB_URL; the peer is
// PostgreSQL's figure in the same run.
//
// The load: one store shared by 4 threads of an io_context, 64 lanes each keeping 1 call
// in flight, 5,120 calls in all: creates of 1 to 3 chunks, retrieves filtered on the
// lane (limit 10), updates and deletes of one chunk of the lane. Every call must
// succeed (the run stops at the first failure).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/sql/data_store.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace F = tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store::sql;
using tavlo_core::Task;

constexpr int LANES = 64;
constexpr int CALLS_PER_LANE = 80;
constexpr int THREADS = 4;

Task<void> lane(std::shared_ptr<SQLFulltextCapability> cap, int index, std::atomic<int>* failures) {
  std::mt19937 random(static_cast<unsigned>(index) + 1u);
  std::vector<int> live;
  int next = 0;
  for (int call = 0; call < CALLS_PER_LANE; ++call) {
    const int kind = live.empty() ? 0 : static_cast<int>(random() % 4);
    try {
      if (kind == 0) {
        std::vector<tavlo_core::Chunk> chunks(1 + random() % 3);
        for (auto& c : chunks) {
          const int n = next++;
          c.id = "l" + std::to_string(index) + "_" + std::to_string(n);
          c.content = "content " + std::to_string(n);
          c.metadata = json::object{{"lane", index}, {"n", n}};
          live.push_back(n);
        }
        caps::CreateArgs args{};
        co_await cap->create(std::move(chunks), std::move(args));
      } else if (kind == 1) {
        caps::RetrieveArgs args{.filters = F::eq("metadata.lane", index), .options = F::QueryOptions({.limit = 10})};
        co_await cap->retrieve(std::move(args));
      } else {
        const std::size_t at = random() % live.size();
        const int n = live[at];
        auto one = F::and_(F::eq("metadata.lane", index), F::eq("metadata.n", n));
        if (kind == 2) {
          json::object values{{"content", "updated " + std::to_string(call)}};
          caps::UpdateArgs args{.filters = one};
          co_await cap->update(std::move(values), std::move(args));
        } else {
          caps::DeleteArgs args{.filters = one};
          co_await cap->delete_(std::move(args));
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lane %d: %s\n", index, e.what());
      ++*failures;
      co_return;
    }
  }
}

// Calls per second of the load on a fresh table of `url`; nullopt when a call failed.
std::optional<double> calls_per_second(const std::string& url) {
  auto store = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = url, .table_name = "bench_load"});
  auto engine = store->engine();
  std::vector<std::string> drop{"DROP TABLE IF EXISTS " +
                                tavlo_datastore::net::sql::quote_identifier("bench_load", engine->dialect())};
  tavlo_core::syncify(engine->run_in_transaction(drop));
  tavlo_core::syncify(store->initialize());
  store->with_fulltext();
  std::atomic<int> failures{0};
  asio::io_context ctx;
  for (int i = 0; i < LANES; ++i) {
    asio::co_spawn(ctx, lane(store->fulltext(), i, &failures), [](std::exception_ptr) {});
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tavlo_core::syncify(engine->run_in_transaction(drop));
  tavlo_core::syncify(engine->dispose());
  if (failures.load() != 0) return std::nullopt;
  return LANES * CALLS_PER_LANE / seconds;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "tavlo-sql-load-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct Database {
    std::string name;
    std::string url;
  };
  std::vector<Database> databases{{"sqlite file", "sqlite:///" + (dir / "load.sqlite").string()},
                                  {"sqlite memory", "sqlite:///:memory:"}};
  const char* postgres = std::getenv("TAVLO_TEST_POSTGRES_URL");
  if (postgres != nullptr) databases.push_back({"postgres", postgres});
  if (const char* mariadb = std::getenv("TAVLO_TEST_MARIADB_URL")) databases.push_back({"mariadb", mariadb});
  std::vector<std::pair<std::string, double>> rates;
  int status = 0;
  for (const Database& db : databases) {
    const std::optional<double> rate = calls_per_second(db.url);
    if (!rate) {
      std::printf("%-14s a call failed\n", db.name.c_str());
      status = 1;
      continue;
    }
    rates.emplace_back(db.name, *rate);
  }
  std::optional<double> peer;
  for (const auto& [name, rate] : rates) {
    if (name == "postgres") peer = rate;
  }
  for (const auto& [name, rate] : rates) {
    if (peer) {
      std::printf("%-14s %8.0f calls/s  x%.2f of postgres\n", name.c_str(), rate, rate / *peer);
    } else {
      std::printf("%-14s %8.0f calls/s\n", name.c_str(), rate);
    }
  }
  if (postgres == nullptr) std::printf("postgres: TAVLO_TEST_POSTGRES_URL is not set (no peer)\n");
  std::filesystem::remove_all(dir);
  return status;
}
