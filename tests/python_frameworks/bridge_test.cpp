// The embedded-Python bridge: values, errors and cancellation both ways, lifetimes, the
// interpreter's environment and a process that exits without shutting the bridge down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "python_frameworks/bridge_support.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace tp = tavlo_test::python;
using tp::internal::Gil;
using tp::internal::PyRef;
namespace py = pybind11;

json::value parse(const char* text) { return tavlo_core::parse_json(text); }

// Waits (bounded, generously) until `condition` holds; false when it never does.
template <class F>
bool eventually(F condition) {
  // 6000 tries 5 ms apart bound the wait at about 30 s. One last check after the final sleep still
  // counts.
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Both functions yield to the loop once before returning, so every call truly suspends. evaluate
// runs eval in the module's globals, so the values come back built by Python.
const char* kEcho = R"(
import asyncio
async def echo(value):
    await asyncio.sleep(0)
    return value
async def evaluate(expression):
    await asyncio.sleep(0)
    return eval(expression)
)";

TEST(PythonBridge, ValuesCrossBothWays) {
  auto m = tp::module("t_values", kEcho);
  // JSON -> Python -> JSON keeps kinds, order and text.
  for (const char* text : {R"(null)", R"(true)", R"(-5)", R"(18446744073709551615)", R"(1.5)", R"("é\u0000x")",
                           R"([1,"a",[],{}])", R"({"b":1,"a":{"z":null,"y":[2.25]}})"}) {
    json::value v = parse(text);
    json::array args{v};
    EXPECT_EQ(tavlo_core::syncify(tp::call(m, "echo", args)), v) << text;
  }
  // Python values that are not JSON-shaped become their JSON equivalents.
  struct Case {
    const char* expression;
    const char* expected;
  };
  // 1 and True are one dict key in Python, so the later 'y' wins under the key "1", and None
  // becomes "null". 2**70 does not fit 64 bits and comes back as a double. A dataclass becomes an
  // object of its fields.
  for (auto c : std::vector<Case>{
           {"(1, 'a')", R"([1,"a"])"},
           {"{1: 'x', True: 'y', None: 'z', 'k': (2,)}", R"({"1":"y","null":"z","k":[2]})"},
           {"2**70", "1.1805916207174113E21"},
           {"sorted({3, 1, 2})", "[1,2,3]"},
           {"__import__('dataclasses').make_dataclass('P', ['a', 'b'])(1, 'x')", R"({"a":1,"b":"x"})"},
       }) {
    json::array args{c.expression};
    EXPECT_EQ(tavlo_core::syncify(tp::call(m, "evaluate", args)), parse(c.expected)) << c.expression;
  }
  // An object that has no JSON form is refused with a TypeError naming its type.
  json::array args{"object()"};
  // The check only needs the type's name to appear somewhere in the message.
  try {
    tavlo_core::syncify(tp::call(m, "evaluate", args));
    ADD_FAILURE() << "object() crossed";
  } catch (const tavlo_core::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("object"), std::string::npos) << e.what();
  }
}

TEST(PythonBridge, NumpyAndPydanticValuesCross) {
  // numpy and pydantic come from the venv, so this test skips without it.
  if (!tp::venv_variable()) GTEST_SKIP() << "TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  auto m = tp::module("t_numpy", std::string(kEcho) + R"(
import numpy, pydantic
class Item(pydantic.BaseModel):
    name: str
    when: __import__('datetime').date
async def shape(array):
    return [list(array.shape), str(array.dtype), array.tolist()]
)");
  json::array args{"numpy.array([[1.5, 2], [3, 4]])"};
  // The integer entries of a float64 array come back as 2.0, 3.0 and 4.0; numpy.float32(0.5) is
  // exact, so it reads as 0.5.
  EXPECT_EQ(tavlo_core::syncify(tp::call(m, "evaluate", args)), parse("[[1.5,2.0],[3.0,4.0]]"));
  args = {"numpy.float32(0.5)"};
  EXPECT_EQ(tavlo_core::syncify(tp::call(m, "evaluate", args)), parse("0.5"));
  args = {"Item(name='n', when=__import__('datetime').date(2024, 1, 2))"};
  // The model crosses as an object of its fields, with the date as ISO text.
  EXPECT_EQ(tavlo_core::syncify(tp::call(m, "evaluate", args)), parse(R"({"name":"n","when":"2024-01-02"})"));

  // Vectors go to Python as one float64 array, one row per vector.
  std::vector<std::vector<double>> rows{{0.1, 0.2}, {0.3, 1e-300}};
  // to_ndarray makes one 2×2 float64 array. 1e-300 surviving the round trip shows the values were
  // not narrowed to float32.
  std::function<py::object()> begin = [&m, &rows] { return m.get().attr("shape")(tp::internal::to_ndarray(rows)); };
  std::function<json::value(py::handle)> convert = [](py::handle r) { return tp::internal::from_python(r); };
  EXPECT_EQ(tavlo_core::syncify(tp::internal::await_python<json::value>(begin, convert)),
            parse(R"([[2,2],"float64",[[0.1,0.2],[0.3,1e-300]]])"));
}

// Each Python error kind reaches C++ as the tavlo_core kind a handler of that family catches,
// with what() = str(e).
TEST(PythonBridge, PythonErrorsMapOntoTheLibraryKinds) {
  auto m = tp::module("t_errors", R"(
async def fail(expression):
    raise eval(expression)
)");
  struct Case {
    const char* raised;
    const char* message;
    tavlo_core::ErrorMatcher is_kind;
  };
  // Subclasses land in their parent's kind: UnicodeDecodeError becomes ValueError,
  // ZeroDivisionError becomes RuntimeError, ConnectionRefusedError becomes ConnectionError and
  // FileNotFoundError becomes OSError. KeyError's str() quotes the key, so its message is 'k'.
  std::vector<Case> cases{
      {"ValueError('bad value')", "bad value", tavlo_core::error_kind<tavlo_core::ValueError>()},
      {"UnicodeDecodeError('utf-8', b'', 0, 1, 'x')",
       "'utf-8' codec can't decode bytes in position 0-0: x", tavlo_core::error_kind<tavlo_core::ValueError>()},
      {"TypeError('bad type')", "bad type", tavlo_core::error_kind<tavlo_core::TypeError>()},
      {"KeyError('k')", "'k'", tavlo_core::error_kind<tavlo_core::KeyError>()},
      {"NotImplementedError('later')", "later", tavlo_core::error_kind<tavlo_core::NotImplementedError>()},
      {"RuntimeError('broke')", "broke", tavlo_core::error_kind<tavlo_core::RuntimeError>()},
      {"ZeroDivisionError('zero')", "zero", tavlo_core::error_kind<tavlo_core::RuntimeError>()},
      {"TimeoutError('slow')", "slow", tavlo_core::error_kind<tavlo_core::TimeoutError>()},
      {"ConnectionRefusedError('refused')", "refused", tavlo_core::error_kind<tavlo_core::ConnectionError>()},
      {"FileNotFoundError('missing')", "missing", tavlo_core::error_kind<tavlo_core::OSError>()},
      {"ModuleNotFoundError(\"No module named 'nope'\")", "No module named 'nope'", tavlo_core::error_kind<tavlo_core::ImportError>()},
  };
  for (const auto& c : cases) {
    json::array args{c.raised};
    try {
      tavlo_core::syncify(tp::call(m, "fail", args));
      ADD_FAILURE() << c.raised << " did not fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.raised;
      // The matcher tests family membership; a mapped error must never be mistaken for a
      // cancellation.
      EXPECT_TRUE(c.is_kind(std::current_exception())) << c.raised;
      EXPECT_FALSE(tavlo_core::is_cancellation(std::current_exception())) << c.raised;
    }
  }
  // A ValueError is not a KeyError, a time-out not a runtime error.
  json::array args{"TimeoutError('slow')"};
  // The inner catch flags a time-out caught as RuntimeError; the outer EXPECT_THROW then requires
  // it to surface as TimeoutError.
  EXPECT_THROW(
      {
        try {
          tavlo_core::syncify(tp::call(m, "fail", args));
        } catch (const tavlo_core::RuntimeError&) {
          ADD_FAILURE() << "a time-out taken as a runtime error";
        }
      },
      tavlo_core::TimeoutError);
}

// A C++ coroutine awaited from Python: its result, its error as the Python kind Python
// code catches, and the very C++ error back in C++ when Python lets it through.
TEST(PythonBridge, PythonAwaitsCppInvokers) {
  auto m = tp::module("t_native", R"(
async def twice(native, value):
    first = await native(value, scale=2)
    return [first, await native(first)]
async def catch_value_error(native):
    try:
        await native('boom')
    except ValueError as e:
        return ['caught', type(e).__name__, str(e)]
async def let_through(native):
    await native('boom')
async def on_other_loop(native, value):
    # A framework that runs a loop of its own on another thread.
    import asyncio
    return await asyncio.to_thread(lambda: asyncio.run(twice(native, value)))
)");
  // A string first argument throws the library's validation error. The scale keyword defaults to
  // 10, so twice(native, 3) gives 3×2 = 6 and then 6×10 = 60.
  tp::internal::NativeAsync fn = [](json::array args, json::object kwargs) -> tavlo_core::Task<tp::internal::ToPython> {
    if (args.at(0).is_string()) throw tavlo_datastore::DatastoreValueError("native " + std::string(args[0].as_string()));
    std::int64_t scale = kwargs.contains("scale") ? kwargs["scale"].as_int64() : 10;
    std::int64_t result = args.at(0).as_int64() * scale;
    co_return [result] { return py::object(py::int_(result)); };
  };
  {
    Gil gil;
    tp::set_global(m, "native", tp::internal::make_coroutine_function(fn));
  }
  // twice and on_other_loop take (native, 3); the other functions take native alone.
  auto run = [&](const char* function) {
    std::function<py::object()> begin = [&m, function] {
      py::object mod = m.get();
      return mod.attr(function)(mod.attr("native"), 3);
    };
    if (std::string(function) != "twice" && std::string(function) != "on_other_loop") {
      begin = [&m, function] {
        py::object mod = m.get();
        return mod.attr(function)(mod.attr("native"));
      };
    }
    std::function<json::value(py::handle)> convert = [](py::handle r) { return tp::internal::from_python(r); };
    return tavlo_core::syncify(tp::internal::await_python<json::value>(begin, convert));
  };
  EXPECT_EQ(run("twice"), parse("[6,60]"));
  // asyncio.run inside to_thread runs twice on a new event loop on a worker thread, so the native
  // coroutine function must also complete when awaited from a loop other than the bridge's.
  EXPECT_EQ(run("on_other_loop"), parse("[6,60]"));
  // Python catches the C++ error as a ValueError subclass named NativeValueError, whose str() is
  // the C++ message.
  EXPECT_EQ(run("catch_value_error"), parse(R"(["caught","NativeValueError","native boom"])"));
  try {
    // Left uncaught in Python, the original C++ exception comes back with its code.
    run("let_through");
    ADD_FAILURE() << "no error";
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_EQ(std::string(e.what()), "native boom");
    EXPECT_EQ(e.code(), "TAVLO-DS-VALIDATION");  // the library error itself, not a copy of its text
  }
}

// Runs `task` on its own I/O thread and cancels it once `ready()` holds; gives the
// task's error (null when it finished normally).
std::exception_ptr run_and_cancel(tavlo_core::Task<json::value> task, std::function<bool()> ready) {
  // The work guard keeps ctx.run from returning until the completion handler resets it. Posting
  // the emit onto ctx makes the signal fire on the I/O thread that owns the slot. join then waits
  // for the task's completion.
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  asio::cancellation_signal signal;
  std::exception_ptr error;
  std::atomic<bool> finished{false};
  asio::co_spawn(ctx, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, json::value) {
                   error = e;
                   finished = true;
                   work.reset();
                 }));
  std::thread runner([&] { ctx.run(); });
  EXPECT_TRUE(eventually(ready)) << "the call never started";
  asio::post(ctx, [&] { signal.emit(asio::cancellation_type::terminal); });
  runner.join();
  EXPECT_TRUE(finished.load());
  return error;
}

TEST(PythonBridge, CancellingTheCppAwaiterCancelsThePythonTask) {
  auto m = tp::module("t_cancel_py", R"(
import asyncio
state = {'started': False, 'cancelled': False}
async def sleeper():
    state['started'] = True
    try:
        await asyncio.sleep(3600)
    except asyncio.CancelledError:
        state['cancelled'] = True
        raise
    return 'late'
)");
  // Cancels only once the Python coroutine has recorded that it started; afterwards the C++ error
  // must be a cancellation and the Python side must have seen CancelledError.
  auto error = run_and_cancel(tp::call(m, "sleeper"), [&] { return tp::eval(m, "state['started']").as_bool(); });
  EXPECT_TRUE(tavlo_core::is_cancellation(error));
  EXPECT_EQ(tp::eval(m, "state['cancelled']"), json::value(true));
}

TEST(PythonBridge, CancellingThePythonTaskCancelsTheCppCall) {
  auto m = tp::module("t_cancel_cpp", R"(
import asyncio
async def cancel_native(native):
    task = asyncio.ensure_future(native())
    await asyncio.sleep(0.01)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        return 'cancelled'
    return 'finished'
)");
  // Stays 0 until the native coroutine ends. It is written from the native side, so the test polls
  // it rather than reading it once.
  auto ended = std::make_shared<std::atomic<int>>(0);  // 1: aborted, 2: otherwise
  // Sleeps for an hour, so only a cancellation ends it in time. The catch records whether that
  // exception was a cancellation and rethrows it.
  tp::internal::NativeAsync fn = [ended](json::array, json::object) -> tavlo_core::Task<tp::internal::ToPython> {
    try {
      co_await tavlo_core::sleep_for(std::chrono::hours(1));
      *ended = 2;
    } catch (...) {
      *ended = tavlo_core::is_cancellation(std::current_exception()) ? 1 : 2;
      throw;
    }
    co_return tp::internal::ToPython{};
  };
  {
    Gil gil;
    tp::set_global(m, "native", tp::internal::make_coroutine_function(fn));
  }
  std::function<py::object()> begin = [&m] { return m.get().attr("cancel_native")(m.get().attr("native")); };
  std::function<json::value(py::handle)> convert = [](py::handle r) { return tp::internal::from_python(r); };
  // Python cancels its task after about 10 ms and gets CancelledError from the await, so
  // cancel_native returns 'cancelled'.
  EXPECT_EQ(tavlo_core::syncify(tp::internal::await_python<json::value>(begin, convert)), json::value("cancelled"));
  EXPECT_TRUE(eventually([&] { return ended->load() != 0; }));
  EXPECT_EQ(ended->load(), 1);
}

// The C++ owner of a Python object lets go while a call on it runs: the call keeps what
// it needs, finishes normally, and the object is freed once nothing holds it.
TEST(PythonBridge, OwnerDroppedMidCall) {
  auto m = tp::module("t_drop", R"(
import asyncio, weakref
gate = None
class Store:
    async def work(self, value):
        await gate.wait()
        return value * 2
def make():
    global gate
    gate = asyncio.Event()
    store = Store()
    return store, weakref.ref(store)
def open_gate(loop):
    loop.call_soon_threadsafe(gate.set)
)");
  // owner is the test's only C++ handle on the Store. weak holds a weakref.ref, whose call returns
  // None once the Store is freed.
  auto owner = std::make_shared<PyRef>();
  PyRef weak;
  {
    Gil gil;
    py::tuple made = m.get().attr("make")();
    *owner = PyRef(made[0]);
    weak = PyRef(made[1]);
  }
  // The lambda copies the PyRef, so the pending call keeps its own reference after owner is reset.
  std::function<py::object()> begin = [holder = *owner] { return holder.get().attr("work")(21); };
  std::function<json::value(py::handle)> convert = [](py::handle r) { return tp::internal::from_python(r); };
  asio::io_context ctx;
  json::value result;
  asio::co_spawn(ctx, tp::internal::await_python<json::value>(std::move(begin), std::move(convert)),
                 [&](std::exception_ptr e, json::value v) {
                   EXPECT_FALSE(e);
                   result = v;
                 });
  std::thread runner([&] { ctx.run(); });
  owner.reset();  // dropped on this thread, without the GIL held by the caller
  {
    Gil gil;
    // open_gate sets the event on the bridge's loop through call_soon_threadsafe from this thread.
    // work then resumes and returns 21 × 2 = 42.
    m.get().attr("open_gate")(tp::internal::event_loop());
  }
  runner.join();
  EXPECT_EQ(result, json::value(42));
  // The Store must be freed once the call's copy is gone; the check is polled while holding the
  // GIL.
  EXPECT_TRUE(eventually([&] {
    Gil gil;
    return weak.get()().is_none();
  }));
}

TEST(PythonBridge, BlockingCallsRunOnTheBridgeWorker) {
  auto m = tp::module("t_blocking", R"(
import threading
def where():
    return threading.current_thread().name
def boom():
    raise KeyError('gone')
)");
  std::string loop_thread;
  {
    // asyncio.sleep(0, "x") just yields and returns "x". The result is ignored; convert records
    // the name of the thread it runs on.
    std::function<py::object()> begin = [] {
      return py::module_::import("asyncio").attr("sleep")(0, "x");
    };
    std::function<std::string(py::handle)> convert = [](py::handle) {
      return py::module_::import("threading").attr("current_thread")().attr("name").cast<std::string>();
    };
    loop_thread = tavlo_core::syncify(tp::internal::await_python<std::string>(begin, convert));
  }
  auto where = [&m] { return m.get().attr("where")().cast<std::string>(); };
  // The blocking function must report a thread name different from the one recorded above.
  std::string worker = tavlo_core::syncify(tp::internal::run_blocking(where));
  EXPECT_NE(worker, loop_thread);
  auto boom = [&m] { m.get().attr("boom")(); };
  // A Python exception from a blocking call maps the same way as one from a coroutine.
  EXPECT_THROW(tavlo_core::syncify(tp::internal::run_blocking(boom)), tavlo_core::KeyError);
}

TEST(PythonBridge, InterpreterIsIsolatedInItsEnvironment) {
  if (!tp::venv_variable()) GTEST_SKIP() << "TAVLO_TEST_PYTHON_FRAMEWORKS_VENV is not set";
  auto m = tp::module("t_env", R"(
import sys
)");
  namespace fs = std::filesystem;
  // sys.prefix must resolve to the venv folder, with UTF-8 mode on, no dist-packages entry on
  // sys.path, and some site-packages under the prefix.
  EXPECT_EQ(fs::weakly_canonical(std::string(tp::eval(m, "sys.prefix").as_string())),
            fs::weakly_canonical(tp::venv_variable()));
  EXPECT_EQ(tp::eval(m, "sys.flags.utf8_mode"), json::value(1));
  EXPECT_EQ(tp::eval(m, "any('dist-packages' in p for p in sys.path)"), json::value(false));
  EXPECT_EQ(tp::eval(m, "any(p.startswith(sys.prefix) and p.endswith('site-packages') for p in sys.path)"),
            json::value(true));
  EXPECT_EQ(tp::pf::environment(), fs::weakly_canonical(tp::venv_variable()).string());
}

TEST(PythonBridge, ConfigureRefusesWhatCannotBeLoaded) {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps concurrent runs apart.
  fs::path root = fs::temp_directory_path() / ("tavlo_bridge_cfg_" + std::to_string(::getpid()));
  fs::create_directories(root / "no_cfg" / "bin");
  std::ofstream(root / "no_cfg" / "bin" / "python") << "";
  fs::create_directories(root / "other" / "bin");
  std::ofstream(root / "other" / "bin" / "python") << "";
  std::ofstream(root / "other" / "pyvenv.cfg") << "home = /usr/bin\nversion = 3.12.1\n";
  struct Case {
    fs::path folder;
    const char* says;
  };
  // A missing bin/python, a missing pyvenv.cfg, and a cfg whose version line names another Python
  // are each refused with a message naming the reason.
  for (const auto& c : std::vector<Case>{{root / "missing", "has no bin/python"},
                                         {root / "no_cfg", "has no pyvenv.cfg"},
                                         {root / "other", "was made from Python 3.12"}}) {
    try {
      tp::pf::configure(c.folder.string());
      ADD_FAILURE() << c.folder;
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  fs::remove_all(root);
  // Once the bridge has started, configuring the same venv again is accepted, while a different
  // folder is refused.
  if (!tp::venv_variable()) return;
  tp::start();
  EXPECT_NO_THROW(tp::pf::configure(tp::venv_variable()));  // the same one again
  EXPECT_THROW(tp::pf::configure("/usr"), tavlo_datastore::DatastoreValueError);
}

// The process exits normally while the loop thread runs and a Python task is pending:
// nothing needs shutting down (and LeakSanitizer reports nothing but libpython's own).
TEST(PythonBridgeExit, ExitsWithoutShutdown) {
  // The threadsafe style re-runs the test binary for the child, so the child does not inherit
  // threads from the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child leaves a pending Python task on a detached loop thread and exits; only the exit code
  // matters, and any stderr output is accepted.
  EXPECT_EXIT(
      {
        auto m = tp::module("t_exit", R"(
import asyncio
async def forever():
    await asyncio.sleep(3600)
)");
        asio::io_context ctx;
        asio::co_spawn(ctx, tp::call(m, "forever"), [](std::exception_ptr, json::value) {});
        std::thread([&ctx] { ctx.run(); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A Python host that started the interpreter itself: the bridge uses it as it is.
TEST(PythonBridgeExit, UsesAnInterpreterAlreadyRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child initialises Python itself, marks sys, then releases the GIL with PyEval_SaveThread
  // so the bridge's threads can take it during syncify. It exits with 2 if start-up fails and 1 if
  // the bridge saw another interpreter.
  EXPECT_EXIT(
      {
        // Started as a host would (this thread then holds the GIL), not isolated; with
        // malloc as allocator, as a host under AddressSanitizer runs (PYTHONMALLOC=malloc).
        PyPreConfig pre;
        PyPreConfig_InitPythonConfig(&pre);
        pre.allocator = PYMEM_ALLOCATOR_MALLOC;
        if (PyStatus_Exception(Py_PreInitialize(&pre))) std::exit(2);
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        PyConfig_SetBytesString(&config, &config.program_name, "/usr/bin/python3.11");
        config.install_signal_handlers = 0;
        if (PyStatus_Exception(Py_InitializeFromConfig(&config))) std::exit(2);
        PyConfig_Clear(&config);
        PyRun_SimpleString("import sys; sys.tavlo_host = 'yes'");
        auto m = tp::module("t_host", R"(
import sys
async def host():
    return sys.tavlo_host
)");
        json::value v;
        {
          PyThreadState* saved = PyEval_SaveThread();
          v = tavlo_core::syncify(tp::call(m, "host"));
          PyEval_RestoreThread(saved);
        }
        std::exit(v == json::value("yes") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
