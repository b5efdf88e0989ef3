// Concurrent first uses of the vector capability from several threads of one
// io_context: one extension statement and one column statement, then every operation
// goes on over the column.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "integration/postgres/pg_fixture.hpp"
#include "support/log_capture.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace {

namespace asio = boost::asio;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_pg_test;
using tavlo_core::Chunk;
using tavlo_core::Task;

using PgVectorConcurrency = PgTest;

Task<void> first_use(std::shared_ptr<pg::PostgreSQLVectorCapability> vec, int w, std::atomic<int>* errors) {
  try {
    if (w % 2 == 0) co_await vec->ensure_index();
    std::vector<caps::ChunkVector> pairs;
    for (int i = 0; i < 5; ++i) {
      Chunk c;
      c.id = "w" + std::to_string(w) + "_" + std::to_string(i);
      c.content = "text " + std::to_string(i);
      pairs.push_back({std::move(c), {1.0, static_cast<double>(w), static_cast<double>(i)}});
    }
    co_await vec->create_from_vector(std::move(pairs));
    const std::string prefix = "w" + std::to_string(w) + "_";
    caps::RetrieveArgs mine{.filters = tavlo_datastore::core::filters::text_contains("id", boost::json::value(prefix))};
    tavlo_inference::Vector query{1.0, static_cast<double>(w), 0.0};
    auto found = co_await vec->retrieve_by_vector(std::move(query), std::move(mine));
    if (found.size() != 5 || found.front().id != prefix + "0") ++*errors;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "task " << w << ": " << e.what();
    ++*errors;
  }
}

TEST_F(PgVectorConcurrency, FirstUsesSetUpOnce) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  const std::string t = table("conc");
  auto s = store(t);
  auto vec = s->vector();
  std::atomic<int> errors{0};
  asio::io_context ctx;
  for (int w = 0; w < 8; ++w) {
    asio::co_spawn(ctx, first_use(vec, w, &errors), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a task failed";
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(tavlo_core::syncify(s->get_size()), 40);
  const auto infos = logs.texts(spdlog::level::info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "pgvector extension is available."), 1);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Added column 'embedding' (vector(3)) to table '" + t + "'."), 1);
}

}  // namespace
