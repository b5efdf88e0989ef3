// Many C++ coroutines on several threads await Python coroutines that await C++ calls in
// turn: every call gets its own answer.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "python_frameworks/bridge_support.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace tp = tavlo_test::python;
namespace py = pybind11;

// Three rounds, each with a new io_context run by four threads and sixteen calls. The sleeps vary
// with i on both sides (i % 3 ms in Python, i % 4 ms in C++), so the calls finish out of order;
// each one must still get [i, 2i] back.
TEST(PythonBridgeConcurrency, SixteenConcurrentRoundTrips) {
  auto m = tp::module("t_concurrent", R"(
import asyncio
async def round_trip(native, i):
    await asyncio.sleep(0.001 * (i % 3))
    doubled = await native(i)
    return [i, doubled]
)");
  tp::internal::NativeAsync fn = [](json::array args, json::object) -> tavlo_core::Task<tp::internal::ToPython> {
    std::int64_t i = args.at(0).as_int64();
    co_await tavlo_core::sleep_for(std::chrono::milliseconds(i % 4));
    // The result is a callable that builds the Python int when ToPython is invoked, not a Python
    // object made here.
    co_return [i] { return py::object(py::int_(i * 2)); };
  };
  {
    tp::internal::Gil gil;
    tp::set_global(m, "native", tp::internal::make_coroutine_function(fn));
  }
  constexpr int kCalls = 16;
  for (int round = 0; round < 3; ++round) {
    asio::io_context ctx;
    std::vector<json::value> results(kCalls);
    std::vector<std::exception_ptr> errors(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      std::function<py::object()> begin = [&m, i] {
        py::object mod = m.get();
        return mod.attr("round_trip")(mod.attr("native"), i);
      };
      std::function<json::value(py::handle)> convert = [](py::handle r) { return tp::internal::from_python(r); };
      asio::co_spawn(ctx, tp::internal::await_python<json::value>(std::move(begin), std::move(convert)),
                     [&, i](std::exception_ptr e, json::value v) {
                       errors[i] = e;
                       results[i] = std::move(v);
                     });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_FALSE(errors[i]) << i;
      EXPECT_EQ(results[i], (json::array{i, i * 2})) << i;
    }
  }
}

}  // namespace
