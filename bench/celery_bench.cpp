// The task queue's send against the raw broker write, in the same run:
//
//   BM_SendTaskPaired  CeleryApp::send_task of the eviction task (message built,
//                      encoded and LPUSHed over the application's connection) vs an
//                      LPUSH of the same message bytes over one hiredis connection
//                      (TAVLO_TEST_REDIS_URL, database 11; skipped when unset)
//   BM_BlockingLpushPaired the same LPUSH of the same bytes through the RESP client's
//                      blocking client (what send_task writes with) vs hiredis: the part
//                      of the first pair's overhead that is the client's round trip
//
// Each iteration times the library's call and the peer one after the other; the
// counters give each side's median and the median ratio (overhead_pct).

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include "paired_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/build_config.hpp"
#if TAVLO_WITH_CELERY
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_app.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_tasks.hpp"
#endif

namespace {

#if TAVLO_WITH_CELERY
namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

double nanos(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::nano>(to - from).count();
}

void BM_SendTaskPaired(benchmark::State& state) {
  const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto options = tavlo_datastore::net::RedisClientOptions::from_url(url);
  const std::string broker =
      "redis://" + options.host + ":" + std::to_string(options.port) + "/11";
  auto app = em::CeleryApp::create(broker);
  const std::string queue = "tavlo_bench_send_" + std::to_string(::getpid());
  const std::string raw_queue = queue + "_raw";
  em::SendTaskArgs args{
      .task_id = "tavlo_evict_0123456789abcdef",
      .kwargs = json::object{{"datastore_config", json::object{{"data_store_id", "redis/cache"},
                                                               {"credentials", "redis://cache:6379/0"}}},
                             {"eviction_strategy_config", json::object{{"strategy_type", "ttl"}, {"ttl", "1h"}}},
                             {"check_interval", 60},
                             {"queue", "cache_eviction"}},
      .queue = queue};

  redisContext* raw = redisConnect(options.host.c_str(), options.port);
  if (raw == nullptr || raw->err) return state.SkipWithError("cannot connect the raw peer");
  freeReplyObject(redisCommand(raw, "SELECT 11"));
  // The bytes the library writes: one message taken back off its list.
  app->send_task(std::string(em::EVICT_LOOP_TASK_NAME), args);
  auto* first = static_cast<redisReply*>(redisCommand(raw, "RPOP %b", queue.data(), queue.size()));
  const std::string message(first->str, first->len);
  freeReplyObject(first);

  std::vector<double> raw_ns, library_ns;
  for (auto _ : state) {
    const auto a = Clock::now();
    benchmark::DoNotOptimize(app->send_task(std::string(em::EVICT_LOOP_TASK_NAME), args));
    const auto b = Clock::now();
    freeReplyObject(redisCommand(raw, "LPUSH %b %b", raw_queue.data(), raw_queue.size(), message.data(),
                                 message.size()));
    const auto c = Clock::now();
    library_ns.push_back(nanos(a, b));
    raw_ns.push_back(nanos(b, c));
  }
  tavlo_bench::report_paired(state, raw_ns, library_ns);
  for (const std::string& key : {queue, raw_queue, "_kombu.binding." + queue, "_kombu.binding_permanent." + queue}) {
    freeReplyObject(redisCommand(raw, "DEL %b", key.data(), key.size()));
  }
  redisFree(raw);
}
BENCHMARK(BM_SendTaskPaired)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_BlockingLpushPaired(benchmark::State& state) {
  const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto options = tavlo_datastore::net::RedisClientOptions::from_url(url);
  options.db = 11;
  tavlo_datastore::net::RedisBlockingClient client(options);
  const std::string list = "tavlo_bench_lpush_" + std::to_string(::getpid());
  const std::string message(900, 'm');  // about the size of an eviction task's message
  redisContext* raw = redisConnect(options.host.c_str(), options.port);
  if (raw == nullptr || raw->err) return state.SkipWithError("cannot connect the raw peer");
  freeReplyObject(redisCommand(raw, "SELECT 11"));
  std::vector<double> raw_ns, library_ns;
  for (auto _ : state) {
    const auto a = Clock::now();
    benchmark::DoNotOptimize(client.command({"LPUSH", list, message}));
    const auto b = Clock::now();
    freeReplyObject(redisCommand(raw, "LPUSH %b %b", list.data(), list.size(), message.data(), message.size()));
    const auto c = Clock::now();
    library_ns.push_back(nanos(a, b));
    raw_ns.push_back(nanos(b, c));
  }
  tavlo_bench::report_paired(state, raw_ns, library_ns);
  freeReplyObject(redisCommand(raw, "DEL %b", list.data(), list.size()));
  redisFree(raw);
}
BENCHMARK(BM_BlockingLpushPaired)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
#endif

}  // namespace

BENCHMARK_MAIN();
