// Overhead of the capability template: a fulltext retrieve through the template
// (span through the no-op tracer, filter and option validation, decryption delegate,
// shared ownership) against a direct call of the same back-end hook with the same
// arguments. Both run as coroutines on one io_context, in the same loop shape, so the
// difference is what the template adds per call. Prints the ratio and the difference.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "../tests/support/recording_capabilities.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/observability/trace.hpp"

namespace {

namespace caps = tavlo_datastore::core::capabilities;
namespace F = tavlo_datastore::core::filters;
using tavlo_core::Task;

class BenchFulltext : public tavlo_test::RecordingFulltextCapability {
 public:
  using RecordingFulltextCapability::RecordingFulltextCapability;
  using RecordingFulltextCapability::do_retrieve;
  static std::shared_ptr<BenchFulltext> create(std::shared_ptr<tavlo_test::Recorder> rec) {
    return make<BenchFulltext>(std::move(rec), caps::CapabilityOptions{});
  }
};

std::shared_ptr<BenchFulltext> make_capability() {
  auto rec = std::make_shared<tavlo_test::Recorder>(nullptr);
  rec->keep_calls = false;
  rec->retrieve_result = {tavlo_core::Chunk{.id = "c1", .content = "text", .metadata = {{"k", 1}}, .score = 0.5}};
  return BenchFulltext::create(rec);
}

struct Measure {
  double ns_per_call = 0;
};
Measure g_template, g_direct;

// Runs `body` (a coroutine looping over the benchmark state) on a private io_context.
template <class Body>
void run_loop(benchmark::State& state, Body body, Measure& out) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  const auto start = std::chrono::steady_clock::now();
  boost::asio::co_spawn(ctx, body(state), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (failure) std::rethrow_exception(failure);
  if (state.iterations() > 0) out.ns_per_call = elapsed / static_cast<double>(state.iterations());
}

void BM_TemplateRetrieve(benchmark::State& state) {
  tavlo_datastore::observability::trace::set_tracer_provider(nullptr);  // the no-op provider
  auto cap = make_capability();
  const caps::Filters filters = F::eq("metadata.k", 1);
  const caps::Options options = F::QueryOptions({.limit = 10});
  run_loop(
      state,
      [&](benchmark::State& s) -> Task<void> {
        for (auto _ : s) {
          caps::RetrieveArgs args{.filters = filters, .options = options};
          auto chunks = co_await cap->retrieve(std::move(args));
          benchmark::DoNotOptimize(chunks);
        }
      },
      g_template);
}

void BM_DirectHook(benchmark::State& state) {
  auto cap = make_capability();
  const caps::Filters filters = F::eq("metadata.k", 1);
  const caps::Options options = F::QueryOptions({.limit = 10});
  run_loop(
      state,
      [&](benchmark::State& s) -> Task<void> {
        for (auto _ : s) {
          caps::Kwargs kwargs;
          auto chunks = co_await cap->do_retrieve(filters, options, std::move(kwargs));
          benchmark::DoNotOptimize(chunks);
        }
      },
      g_direct);
}

BENCHMARK(BM_TemplateRetrieve);
BENCHMARK(BM_DirectHook);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_direct.ns_per_call > 0) {
    std::printf("template retrieve: %.0f ns/call, direct hook: %.0f ns/call, ratio %.2f, template adds %.0f ns/call\n",
                g_template.ns_per_call, g_direct.ns_per_call, g_template.ns_per_call / g_direct.ns_per_call,
                g_template.ns_per_call - g_direct.ns_per_call);
  }
  return 0;
}
