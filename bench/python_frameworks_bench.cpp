// The embedded-Python bridge's hops against the same work without Python, in one run:
//
//   python_awaits_cpp  a Python coroutine awaits a C++ invoker (a C++ coroutine that
//                      answers at once) 2,000 times; peer: a C++ coroutine awaiting the
//                      same invoker directly
//   cpp_awaits_python  a C++ coroutine awaits a trivial Python coroutine 2,000 times;
//                      peer: a C++ coroutine awaiting a trivial C++ coroutine
//
// Each iteration times both sides of one pair, one after the other; the counters give
// each side's median time per hop (raw_us: the peer, library_us: through the bridge) and
// the median ratio. TAVLO_TEST_PYTHON_FRAMEWORKS_VENV, when set, names the environment
// (nothing from it is needed).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include <pybind11/eval.h>

#include "paired_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/python_frameworks/bridge.hpp"
#include "tavlo_datastore/python_frameworks/bridge_internal.hpp"

namespace {

namespace json = boost::json;
namespace pf = tavlo_datastore::python_frameworks;
namespace internal = tavlo_datastore::python_frameworks::internal;
namespace py = pybind11;
using tavlo_core::Task;

constexpr int HOPS = 2000;

internal::PyRef& module() {
  static internal::PyRef m = [] {
    if (const char* venv = std::getenv("TAVLO_TEST_PYTHON_FRAMEWORKS_VENV"); venv && *venv) pf::configure(venv);
    internal::ensure_started();
    internal::Gil gil;
    py::object mod = py::module_::import("types").attr("ModuleType")("bench_bridge");
    py::exec(R"(
async def await_native(native, n):
    for i in range(n):
        await native(i)
async def nop():
    return 1
)",
             mod.attr("__dict__"));
    internal::NativeAsync fn = [](json::array args, json::object) -> Task<internal::ToPython> {
      (void)args;
      co_return internal::ToPython{};
    };
    mod.attr("native") = internal::make_coroutine_function(fn);
    return internal::PyRef(mod);
  }();
  return m;
}

Task<internal::ToPython> invoker(json::array, json::object) { co_return internal::ToPython{}; }
Task<int> trivial() { co_return 1; }

Task<void> cpp_calls_invoker(int n) {
  for (int i = 0; i < n; ++i) {
    json::array args;
    args.emplace_back(i);
    co_await invoker(std::move(args), json::object());
  }
}

Task<void> cpp_awaits_python(int n) {
  for (int i = 0; i < n; ++i) {
    std::function<py::object()> start = [] { return module().get().attr("nop")(); };
    std::function<int(py::handle)> convert = [](py::handle r) { return r.cast<int>(); };
    co_await internal::await_python<int>(std::move(start), std::move(convert));
  }
}

Task<void> cpp_awaits_cpp(int n) {
  for (int i = 0; i < n; ++i) co_await trivial();
}

double nanoseconds_per_hop(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / HOPS;
}

void BM_PythonAwaitsCpp(benchmark::State& state) {
  module();
  std::vector<double> raw, library;
  for (auto _ : state) {
    raw.push_back(nanoseconds_per_hop([] { tavlo_core::syncify(cpp_calls_invoker(HOPS)); }));
    library.push_back(nanoseconds_per_hop([] {
      std::function<py::object()> start = [] {
        py::object m = module().get();
        return m.attr("await_native")(m.attr("native"), HOPS);
      };
      std::function<void(py::handle)> finish = [](py::handle) {};
      tavlo_core::syncify(internal::await_on_loop(std::move(start), std::move(finish)));
    }));
  }
  tavlo_bench::report_paired(state, raw, library);
}

void BM_CppAwaitsPython(benchmark::State& state) {
  module();
  std::vector<double> raw, library;
  for (auto _ : state) {
    raw.push_back(nanoseconds_per_hop([] { tavlo_core::syncify(cpp_awaits_cpp(HOPS)); }));
    library.push_back(nanoseconds_per_hop([] { tavlo_core::syncify(cpp_awaits_python(HOPS)); }));
  }
  tavlo_bench::report_paired(state, raw, library);
}

BENCHMARK(BM_PythonAwaitsCpp)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CppAwaitsPython)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
