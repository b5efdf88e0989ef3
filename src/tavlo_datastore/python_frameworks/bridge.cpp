/*
 * Embeds a Python interpreter, or joins one that a host process already runs, and keeps an asyncio
 * event loop running on a detached thread. A second detached worker thread runs blocking jobs, so
 * C++ coroutines can await Python work and Python coroutines can await C++ coroutines. configure()
 * fixes the virtual environment before startup. ensure_started() starts the loop thread once, and
 * await_on_loop and run_blocking_core call it first. All of this shares one process-wide Runtime:
 * mu guards startup state and worker_mu guards the job queue. Values cross the boundary as
 * Boost.JSON values, and exceptions are mapped by type in both directions, with a capsule carrying
 * the original C++ exception_ptr so it survives a round trip.
 */
#include "tavlo_datastore/python_frameworks/bridge_internal.hpp"

#include <pybind11/numpy.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/python_frameworks/bridge.hpp"
#include "tavlo_datastore/python_frameworks/bridge_config.hpp"
#include "tavlo_datastore/python_frameworks/glue_sources.hpp"

namespace tavlo_datastore::python_frameworks {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace py = pybind11;
using tavlo_core::Task;

namespace {

using Job = std::function<void()>;

// The process's bridge: created on first use and never destroyed (the interpreter, its
// loop thread and the worker live as long as the process; exit needs no shutdown).
struct Runtime {
  // Guards configured, state, failure and active; changed is notified whenever state leaves
  // starting, waking callers blocked in ensure_started.
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::string> configured;  // named by configure()
  // Moves idle -> starting -> running or failed. failed is final: ensure_started rethrows the
  // stored failure on every later call instead of retrying.
  enum class State { idle, starting, running, failed } state{State::idle};
  std::exception_ptr failure;
  std::string active;  // the environment in use once running

  // Set once while starting, then only read (under the GIL for the objects).
  PyObject* glue{nullptr};
  // Strong references taken by release() in set_up_loop and never decremented, so these objects
  // live as long as the process.
  PyObject* loop{nullptr};
  PyObject* call_soon_threadsafe{nullptr};
  PyObject* ensure_future{nullptr};
  // error_from_python uses this to turn a Python cancellation into operation_aborted.
  PyObject* cancelled_error{nullptr};
  // make_coroutine_function calls this to find the loop of the coroutine that is awaiting.
  PyObject* get_running_loop{nullptr};
  // Persistent native callables: run(capsule) and done(capsule, future) call the C++
  // function the capsule holds (one native function made per call costs more than the
  // rest of a hop).
  PyObject* run_callback{nullptr};
  PyObject* done_callback{nullptr};
  // functools.partial binds the capsule as the first argument, so add_done_callback's single
  // future argument arrives as done_callback's second.
  PyObject* partial{nullptr};

  // The bridge worker's queue.
  std::mutex worker_mu;
  std::condition_variable worker_cv;
  // FIFO queue drained by the one worker thread, in push order.
  std::deque<Job> jobs;
};

Runtime& runtime() {
  // Heap-allocated and leaked, so no static destructor runs at exit while the detached threads may
  // still touch it.
  static Runtime* r = new Runtime;  // never destroyed, see above
  return *r;
}

// start_interpreter treats an empty environment as "use build::python_executable" and skips the
// venv check.
std::string default_environment() { return build::default_environment; }

// "3.11" from a venv's pyvenv.cfg ("version = 3.11.2" or "version_info = 3.11.2.final.0").
std::optional<std::string> venv_python_version(const fs::path& folder) {
  // Worked example: "version_info = 3.11.2.final.0" gives key "version_info" and value
  // "3.11.2.final.0". The first '.' is at 1 and the second at 4, so the result is "3.11". A value
  // with no dot is skipped, and with only one dot, as in "3.11", the whole value is kept.
  std::ifstream in(folder / "pyvenv.cfg");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // The first line whose key matches wins; later lines are not read.
    if (key != "version" && key != "version_info") continue;
    std::string value = line.substr(eq + 1);
    value.erase(0, value.find_first_not_of(' '));
    auto first = value.find('.');
    if (first == std::string::npos) continue;
    auto second = value.find('.', first + 1);
    return value.substr(0, second);
  }
  return std::nullopt;
}

// Requires both bin/python and a pyvenv.cfg whose major.minor equals the Python this library was
// compiled against. The error_code overload makes a filesystem error count as missing instead of
// throwing.
void check_environment(const std::string& folder) {
  std::error_code ec;
  if (!fs::exists(fs::path(folder) / "bin" / "python", ec)) {
    throw DatastoreValueError("Python environment '" + folder +
                              "' has no bin/python. Name the folder of a virtual environment.");
  }
  auto version = venv_python_version(folder);
  if (!version) {
    throw DatastoreValueError("Python environment '" + folder +
                              "' has no pyvenv.cfg. Name the folder of a virtual environment.");
  }
  // For example, a linked 3.11 with a venv made from 3.12 compares "3.12" to "3.11" and throws.
  std::string linked = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
  if (*version != linked) {
    throw DatastoreValueError("Python environment '" + folder + "' was made from Python " + *version +
                              ", but this library embeds Python " + linked + " (" +
                              build::python_executable + "). Make the environment with that Python.");
  }
}

void throw_status(const PyStatus& status, const std::string& what) {
  std::string message = "Failed to start the embedded Python interpreter (" + what + ")";
  // err_msg may be null, in which case only the stage name is reported.
  if (status.err_msg) message += std::string(": ") + status.err_msg;
  throw DatastoreRuntimeError(message);
}

// Starts the interpreter on this thread (which then holds the GIL), isolated from the
// process's environment variables, with `environment`'s bin/python as program name so
// that the venv's site-packages (not Debian's dist-packages) are found.
void start_interpreter(const std::string& environment) {
  PyPreConfig pre;
  // The isolated preconfig ignores PYTHON* environment variables, and UTF-8 mode fixes the
  // filesystem and locale encodings.
  PyPreConfig_InitIsolatedConfig(&pre);
  pre.utf8_mode = 1;
#if defined(__SANITIZE_ADDRESS__)
  // Python's own allocator keeps objects in arenas that LeakSanitizer does not scan, so
  // every C++ object a Python object owns would look leaked: allocate through malloc.
  pre.allocator = PYMEM_ALLOCATOR_MALLOC;
#endif
  // Pre-initialization must come before Py_InitializeFromConfig, because it fixes the allocator
  // and encoding.
  PyStatus status = Py_PreInitialize(&pre);
  if (PyStatus_Exception(status)) throw_status(status, "pre-initialization");

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  // Frees the config's strings on every exit path, including the throws from throw_status below.
  struct Clear {
    PyConfig* c;
    ~Clear() { PyConfig_Clear(c); }
  } clear{&config};
  std::string program =
      environment.empty() ? std::string(build::python_executable) : (fs::path(environment) / "bin" / "python").string();
  status = PyConfig_SetBytesString(&config, &config.program_name, program.c_str());
  if (PyStatus_Exception(status)) throw_status(status, "program name");
  status = PyConfig_SetBytesString(&config, &config.stdio_encoding, "utf-8");
  if (PyStatus_Exception(status)) throw_status(status, "stdio encoding");
  // Leaves signal handling to the embedding process; argv is neither parsed nor taken from the
  // process.
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  config.site_import = 1;
  status = Py_InitializeFromConfig(&config);
  if (PyStatus_Exception(status)) throw_status(status, "initialization");
}

// On the loop thread, GIL held: the glue module and the event loop.
void set_up_loop(Runtime& r) {
  py::object module =
      internal::load_module("_tavlo_bridge", glue::bridge, "<tavlo_datastore>/python_frameworks/glue/bridge.py");
  py::module_ asyncio = py::module_::import("asyncio");
  // Set as the current loop of this thread, so asyncio lookups made on the loop thread find it.
  py::object loop = asyncio.attr("new_event_loop")();
  asyncio.attr("set_event_loop")(loop);
  // release() hands ownership to the raw pointers, which keep these references for the life of the
  // process.
  r.glue = module.release().ptr();
  r.call_soon_threadsafe = py::object(loop.attr("call_soon_threadsafe")).release().ptr();
  r.ensure_future = py::object(asyncio.attr("ensure_future")).release().ptr();
  r.cancelled_error = py::object(asyncio.attr("CancelledError")).release().ptr();
  r.get_running_loop = py::object(asyncio.attr("get_running_loop")).release().ptr();
  r.partial = py::object(py::module_::import("functools").attr("partial")).release().ptr();
  // Each call runs the std::function owned by its capsule. Python errors are reported as
  // unraisable and C++ exceptions are swallowed, so nothing propagates into the loop's callback
  // machinery.
  r.run_callback = py::cpp_function([](py::capsule holder) {
                     auto* fn = holder.get_pointer<std::function<void()>>();
                     try {
                       (*fn)();
                     } catch (py::error_already_set& e) {
                       e.discard_as_unraisable("tavlo_datastore bridge callback");
                     } catch (...) {
                     }
                   }).release().ptr();
  // Same pattern as run_callback, but it also receives the finished future from add_done_callback.
  r.done_callback = py::cpp_function([](py::capsule holder, py::handle future) {
                      auto* fn = holder.get_pointer<std::function<void(py::handle)>>();
                      try {
                        (*fn)(future);
                      } catch (py::error_already_set& e) {
                        e.discard_as_unraisable("tavlo_datastore bridge callback");
                      } catch (...) {
                      }
                    }).release().ptr();
  // Stored after every other pointer.
  r.loop = loop.release().ptr();
}

void worker_main() {
  Runtime& r = runtime();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(r.worker_mu);
      // The predicate guards against spurious wakeups; the job runs after the lock is released, so
      // producers never wait on a running job.
      r.worker_cv.wait(lock, [&] { return !r.jobs.empty(); });
      job = std::move(r.jobs.front());
      r.jobs.pop_front();
    }
    // A job that did throw would escape this loop and end the thread; the jobs pushed by
    // run_blocking_core catch everything.
    job();  // takes the GIL itself and never throws
  }
}

// The loop thread: starts (or joins) the interpreter, reports readiness, runs the loop
// for the rest of the process.
void loop_main(bool host, std::string environment, std::promise<void>* ready) {
  Runtime& r = runtime();
  std::exception_ptr failure;
  try {
    // A host already initialized Python, so this new thread only takes the GIL through a fresh
    // thread state.
    if (host) {
      PyGILState_Ensure();
    } else {
      start_interpreter(environment);
    }
    set_up_loop(r);
  } catch (py::error_already_set& e) {
    failure = std::make_exception_ptr(
        DatastoreRuntimeError(std::string("Failed to start the Python bridge: ") + e.what()));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Gives up the GIL if this thread still holds it, so the failure does not leave other threads
    // blocked forever.
    if (Py_IsInitialized() && PyGILState_Check()) PyEval_SaveThread();
    // ready points into ensure_started's frame, which waits for this result; after set_exception
    // or set_value it must not be touched again.
    ready->set_exception(failure);
    return;
  }
  ready->set_value();
  try {
    // run_forever drops the GIL while waiting for events, which is what lets other threads run
    // Python through Gil.
    py::handle(r.loop).attr("run_forever")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("tavlo_datastore bridge loop");
  }
  // run_forever returns only when someone stopped the loop: keep the thread parked.
  PyEval_SaveThread();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

// ---- public API -----------------------------------------------------------------------------

void configure(std::string environment) {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  // Paths are compared after weakly_canonical, and the environment is checked even when it repeats
  // the current setting.
  std::string canonical = fs::weakly_canonical(fs::path(environment)).string();
  check_environment(canonical);
  if (r.configured) {
    // Repeating the same environment is a no-op; naming a different one after it is set throws.
    if (*r.configured == canonical) return;
    throw DatastoreValueError("The Python environment is already set to '" + *r.configured +
                              "'; it cannot be changed to '" + canonical + "'.");
  }
  // active stays empty until startup succeeds, so while starting, or after a failure, any named
  // environment differs and is refused.
  if (r.state != Runtime::State::idle && r.active != canonical) {
    throw DatastoreValueError("The embedded Python interpreter already runs in '" +
                              (r.active.empty() ? std::string(build::python_executable) : r.active) +
                              "'; it cannot be changed to '" + canonical + "'.");
  }
  r.configured = canonical;
}

std::string environment() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  // Once running, reports the environment in use; before that, the one that startup would use.
  if (r.state == Runtime::State::running) return r.active;
  return r.configured ? *r.configured : default_environment();
}

// Also true when a host process started Python, independent of this bridge's state.
bool interpreter_running() { return Py_IsInitialized() != 0; }

namespace internal {

namespace {

// The Python thread state this thread made on its first acquisition: kept, because
// making and deleting one per acquisition costs more than the rest of a hop. Deleted
// when the thread ends.
struct OwnThreadState {
  PyThreadState* state{nullptr};
  ~OwnThreadState() {
    // Skipped if this thread never made a state or Python has already been finalized.
    if (!state || !Py_IsInitialized()) return;
    PyEval_RestoreThread(state);
    // Passes PyGILState_UNLOCKED because the first PyGILState_Ensure, on a thread without a state,
    // returned exactly that; releasing it deletes the state.
    PyGILState_Release(PyGILState_UNLOCKED);  // the first acquisition's: deletes the state
  }
};
thread_local OwnThreadState own_thread_state;
// Counts nested Gil objects on this thread, so only the outermost one acquires and releases.
thread_local int gil_depth = 0;

}  // namespace

Gil::Gil() {
  if (gil_depth++ > 0) return;  // inside this thread's own Gil
  PyThreadState* mine = PyGILState_GetThisThreadState();
  // First acquisition on this thread: create a thread state and keep it for reuse.
  if (!mine) {
    PyGILState_Ensure();  // makes the thread state, kept (see OwnThreadState)
    own_thread_state.state = PyGILState_GetThisThreadState();
    release_ = true;
  } else if (!PyGILState_Check()) {
    PyEval_RestoreThread(mine);
    release_ = true;
  }
  // Else the thread already runs Python (the loop thread, a host's thread).
}

Gil::~Gil() {
  --gil_depth;
  // release_ is set only by an outermost Gil that actually took the GIL.
  if (release_) PyEval_SaveThread();
}

// Takes no Gil, so the caller must already hold the GIL; a null handle gives an empty PyRef.
PyRef::PyRef(py::handle object) : object_(object.ptr()) { Py_XINCREF(object_); }
// Copies and destruction can happen on any thread, hence the Gil around the reference count.
PyRef::PyRef(const PyRef& other) : object_(other.object_) {
  if (object_) {
    Gil gil;
    Py_INCREF(object_);
  }
}
PyRef::~PyRef() {
  if (object_) {
    Gil gil;
    Py_DECREF(object_);
  }
}

void ensure_started() {
  Runtime& r = runtime();
  std::unique_lock lock(r.mu);
  // Only the caller that finds state idle performs startup; others wait for changed and then
  // return or rethrow.
  for (;;) {
    if (r.state == Runtime::State::running) return;
    if (r.state == Runtime::State::failed) std::rethrow_exception(r.failure);
    if (r.state == Runtime::State::idle) break;
    r.changed.wait(lock);
  }
  r.state = Runtime::State::starting;
  // If Python is already initialized, the bridge joins that interpreter and neither starts one nor
  // checks the environment.
  bool host = Py_IsInitialized() != 0;
  std::string environment = r.configured ? *r.configured : default_environment();
  if (!host && !environment.empty()) {
    try {
      check_environment(environment);
    } catch (...) {
      r.state = Runtime::State::failed;
      r.failure = std::current_exception();
      r.changed.notify_all();
      throw;
    }
  }
  // mu is released during startup so configure and environment do not block on it; the starting
  // state keeps others out.
  lock.unlock();

  std::promise<void> ready;
  auto started = ready.get_future();
  // ready lives on this frame; the wait below keeps it alive until loop_main has reported.
  std::thread(loop_main, host, environment, &ready).detach();
  {
    // A Python host calling in with the GIL held must let the loop thread take it.
    std::optional<PyThreadState*> saved;
    // When the caller is a Python host holding the GIL, it must release it, or the loop thread's
    // PyGILState_Ensure would deadlock against this wait.
    if (host && PyGILState_Check()) saved = PyEval_SaveThread();
    started.wait();
    if (saved) PyEval_RestoreThread(*saved);
  }
  lock.lock();
  try {
    started.get();
    // The worker starts only after the loop is ready, so jobs find the runtime's objects set.
    std::thread(worker_main).detach();
    r.active = environment;
    r.state = Runtime::State::running;
  } catch (...) {
    r.state = Runtime::State::failed;
    r.failure = std::current_exception();
  }
  r.changed.notify_all();
  if (r.state == Runtime::State::failed) std::rethrow_exception(r.failure);
}

// Returns a new reference to a borrowed pointer; valid only after a successful start.
py::object glue() { return py::reinterpret_borrow<py::object>(runtime().glue); }

py::object load_module(const char* name, const char* source, const char* filename) {
  py::object module = py::module_::import("types").attr("ModuleType")(name);
  py::module_ builtins = py::module_::import("builtins");
  // Runs the source in a fresh module's namespace; registering it in sys.modules lets later
  // imports by that name find it.
  builtins.attr("exec")(builtins.attr("compile")(source, filename, "exec"), module.attr("__dict__"));
  py::module_::import("sys").attr("modules")[name] = module;
  return module;
}
py::object event_loop() { return py::reinterpret_borrow<py::object>(runtime().loop); }

// ---- values ----------------------------------------------------------------------------------

py::object to_python(const json::value& value) {
  // The two integer cases use PyLong constructors so the full int64 and uint64 ranges map exactly;
  // arrays and objects recurse.
  switch (value.kind()) {
    case json::kind::null:
      return py::none();
    case json::kind::bool_:
      return py::bool_(value.get_bool());
    case json::kind::int64:
      return py::reinterpret_steal<py::object>(PyLong_FromLongLong(value.get_int64()));
    case json::kind::uint64:
      return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(value.get_uint64()));
    case json::kind::double_:
      return py::float_(value.get_double());
    case json::kind::string: {
      const auto& s = value.get_string();
      return py::str(s.data(), s.size());
    }
    case json::kind::array: {
      const auto& a = value.get_array();
      // Built at full size and filled by index, keeping element order.
      py::list out(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) out[i] = to_python(a[i]);
      return out;
    }
    case json::kind::object: {
      py::dict out;
      for (const auto& [k, v] : value.get_object()) out[py::str(k.data(), k.size())] = to_python(v);
      return out;
    }
  }
  // Reached only for a kind not listed in the switch.
  return py::none();
}

namespace {

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  // Raises for text that cannot be encoded, such as lone surrogates; the bytes are copied out of
  // the string object's cache.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

json::value integer_from_python(py::handle value) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is also a valid value, so only a pending Python error marks failure.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (!overflow) return json::value(static_cast<std::int64_t>(v));
  // Worked examples: 2**63 overflows positive and fits unsigned, giving uint64
  // 9223372036854775808. 2**64 overflows unsigned too, so the error is cleared and it becomes the
  // double 1.8446744073709552e19. Anything below -2**63 goes straight to a double.
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return json::value(static_cast<std::uint64_t>(u));
    PyErr_Clear();
  }
  // Beyond 64 bits: the nearest double, as a JSON reader would give.
  double d = PyLong_AsDouble(value.ptr());
  // Integers beyond the range of a double raise OverflowError here, which propagates.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return json::value(d);
}

// Coerces keys the way Python's json module does: True becomes "true", None becomes "null", and
// 1.5 becomes "1.5". In lenient mode any other key becomes its str().
std::string key_from_python(py::handle key, bool lenient) {
  if (PyUnicode_Check(key.ptr())) return utf8(key);
  if (key.ptr() == Py_True) return "true";
  if (key.ptr() == Py_False) return "false";
  if (key.is_none()) return "null";
  if (PyLong_Check(key.ptr()) || PyFloat_Check(key.ptr()) || lenient) return utf8(py::str(key));
  throw py::type_error("Keys must be str, int, float, bool or None, not " +
                       std::string(Py_TYPE(key.ptr())->tp_name));
}

json::value from_python_at(py::handle value, bool lenient, int depth) {
  // Bounds the recursion; each step into a container or through plain adds one level.
  if (depth > 200) throw py::value_error("Value nested too deeply to cross to C++");
  PyObject* p = value.ptr();
  if (p == Py_None) return nullptr;
  // bool is tested before int because bool subclasses int.
  if (PyBool_Check(p)) return json::value(p == Py_True);
  if (PyLong_Check(p)) return integer_from_python(value);
  if (PyFloat_Check(p)) return json::value(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) return json::value(utf8(value));
  // Subclasses of list and tuple also qualify; both become arrays.
  if (PyList_Check(p) || PyTuple_Check(p)) {
    json::array out;
    py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
    out.reserve(seq.size());
    for (auto item : seq) out.push_back(from_python_at(item, lenient, depth + 1));
    return out;
  }
  if (PyDict_Check(p)) {
    json::object out;
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) {
      // Keys that coerce to the same text overwrite each other: {1: "a", "1": "b"} keeps whichever
      // comes later in iteration.
      out.insert_or_assign(key_from_python(k, lenient), from_python_at(v, lenient, depth + 1));
    }
    return out;
  }
  // Other types go through the glue's plain() and are converted again; in lenient mode a TypeError
  // from it yields null instead.
  py::object converted;
  try {
    converted = glue().attr("plain")(value, lenient);
  } catch (py::error_already_set& e) {
    if (lenient && e.matches(PyExc_TypeError)) return nullptr;
    throw;
  }
  return from_python_at(converted, lenient, depth + 1);
}

}  // namespace

json::value from_python(py::handle value, bool lenient) { return from_python_at(value, lenient, 0); }

py::object to_ndarray(const std::vector<std::vector<double>>& rows) {
  // Every row must have the first row's length: [[1,2],[3]] throws. No rows gives a 0x0 array.
  std::size_t cols = rows.empty() ? 0 : rows.front().size();
  for (const auto& row : rows) {
    if (row.size() != cols) throw py::value_error("Vectors of different lengths cannot form one array");
  }
  py::array_t<double> out({static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(cols)});
  // Unchecked access is used because the loops stay within the dimensions just allocated.
  auto view = out.mutable_unchecked<2>();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < cols; ++j) view(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(j)) = rows[i][j];
  }
  return out;
}

// ---- errors ---------------------------------------------------------------------------------

std::exception_ptr error_from_python(py::handle exception) {
  PyObject* e = exception.ptr();
  // An exception made by error_to_python carries its original exception_ptr in a capsule, which is
  // returned unchanged for an exact round trip.
  if (PyObject_HasAttrString(e, "_tavlo_error")) {
    py::object holder = exception.attr("_tavlo_error");
    if (py::isinstance<py::capsule>(holder)) {
      auto* stored = static_cast<std::exception_ptr*>(py::reinterpret_borrow<py::capsule>(holder).get_pointer());
      if (stored && *stored) return *stored;
    }
  }
  Runtime& r = runtime();
  if (r.cancelled_error && PyObject_IsInstance(e, r.cancelled_error) == 1) {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  }
  std::string message;
  try {
    // If str() itself raises, the type name is used as the message instead.
    message = utf8(py::str(exception));
  } catch (py::error_already_set&) {
    message = Py_TYPE(e)->tp_name;
  }
  auto is = [e](PyObject* kind) { return PyObject_IsInstance(e, kind) == 1; };
  // Order matters: Python's TimeoutError and ConnectionError subclass OSError, so they must be
  // tested before it. Anything unmatched becomes RuntimeError.
  if (is(PyExc_NotImplementedError)) return std::make_exception_ptr(tavlo_core::NotImplementedError(message));
  if (is(PyExc_TimeoutError)) return std::make_exception_ptr(tavlo_core::TimeoutError(message));
  if (is(PyExc_ConnectionError)) return std::make_exception_ptr(tavlo_core::ConnectionError(message));
  if (is(PyExc_OSError)) return std::make_exception_ptr(tavlo_core::OSError(message));
  if (is(PyExc_ImportError)) return std::make_exception_ptr(tavlo_core::ImportError(message));
  if (is(PyExc_KeyError)) return std::make_exception_ptr(tavlo_core::KeyError(message));
  if (is(PyExc_ValueError)) return std::make_exception_ptr(tavlo_core::ValueError(message));
  if (is(PyExc_TypeError)) return std::make_exception_ptr(tavlo_core::TypeError(message));
  return std::make_exception_ptr(tavlo_core::RuntimeError(message));
}

py::object error_to_python(const std::exception_ptr& error) {
  const char* kind = "Exception";
  std::string message;
  // The first matching catch wins. Other std::exceptions keep their message under the generic kind
  // "Exception", and non-standard exceptions get a fixed message.
  try {
    std::rethrow_exception(error);
  } catch (const tavlo_core::NotImplementedError& e) {
    kind = "NotImplementedError", message = e.what();
  } catch (const tavlo_core::TimeoutError& e) {
    kind = "TimeoutError", message = e.what();
  } catch (const tavlo_core::ConnectionError& e) {
    kind = "ConnectionError", message = e.what();
  } catch (const tavlo_core::OSError& e) {
    kind = "OSError", message = e.what();
  } catch (const tavlo_core::ImportError& e) {
    kind = "ImportError", message = e.what();
  } catch (const tavlo_core::KeyError& e) {
    kind = "KeyError", message = e.what();
  } catch (const tavlo_core::ValueError& e) {
    kind = "ValueError", message = e.what();
  } catch (const tavlo_core::TypeError& e) {
    kind = "TypeError", message = e.what();
  } catch (const tavlo_core::RuntimeError& e) {
    kind = "RuntimeError", message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown C++ error";
  }
  // The capsule owns a heap copy of the exception_ptr and deletes it when Python frees the
  // capsule; error_from_python reads it back.
  py::capsule holder(new std::exception_ptr(error),
                     [](void* p) { delete static_cast<std::exception_ptr*>(p); });
  return glue().attr("native_error")(kind, message, holder);
}

std::exception_ptr current_error() {
  try {
    // Must be called inside a catch handler: rethrowing with no active exception calls
    // std::terminate.
    throw;
  } catch (py::error_already_set& e) {
    return error_from_python(e.value());
  } catch (...) {
    return std::current_exception();
  }
}

// ---- scheduling -----------------------------------------------------------------------------

namespace {

template <class F>
py::capsule hold(F fn) {
  // The capsule owns the moved callable and deletes it when Python frees the capsule, whether or
  // not it ran.
  return py::capsule(new F(std::move(fn)), [](void* p) { delete static_cast<F*>(p); });
}

}  // namespace

void call_soon(std::function<void()> fn) {
  // Uses the runtime's loop objects, so the bridge must already have started.
  Runtime& r = runtime();
  Gil gil;
  try {
    // run_callback(capsule) is queued on the bridge loop and runs there under the GIL, from
    // whatever thread this is called on.
    py::handle(r.call_soon_threadsafe)(py::handle(r.run_callback), hold(std::move(fn)));
  } catch (py::error_already_set& e) {
    // The loop is closed: nothing runs any more.
    e.discard_as_unraisable("tavlo_datastore bridge scheduling");
  }
}

// Runs `fn` on `loop` (another event loop than the bridge's) soon; dropped when that
// loop is closed. Any thread.
void call_soon_on(const PyRef& loop, std::function<void()> fn) {
  Runtime& r = runtime();
  Gil gil;
  try {
    loop.get().attr("call_soon_threadsafe")(py::handle(r.run_callback), hold(std::move(fn)));
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("tavlo_datastore bridge scheduling");
  }
}

// GIL held. Calls `fn` with the future when `future` is done.
void when_done(py::handle future, std::function<void(py::handle)> fn) {
  Runtime& r = runtime();
  // Runs on the future's loop once it completes, including after cancellation.
  future.attr("add_done_callback")(py::handle(r.partial)(py::handle(r.done_callback), hold(std::move(fn))));
}

namespace {

using Handler = asio::any_completion_handler<void(std::exception_ptr)>;

// Resumes the awaiter on its own executor with `error` (null: success). The executor
// counts the operation as outstanding work until then, so that the awaiter's context
// cannot finish (and be destroyed) while another thread still posts to it.
struct Completion {
  std::optional<Handler> handler;  // emplaced once, never assigned
  asio::any_io_executor executor;
  asio::cancellation_slot slot;

  void set_executor(const asio::any_io_executor& ex) {
    // Tracking outstanding work keeps the awaiter's io_context run() from returning before the
    // result is posted.
    executor = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  }

  void complete(std::exception_ptr error) {
    // Moved out so the handler runs once; complete must be called at most once per Completion.
    auto h = std::make_shared<Handler>(std::move(*handler));
    handler.reset();
    auto slot_copy = slot;
    // The tracked executor is dropped once post has queued the handler, and the posted handler
    // then keeps the context busy.
    auto tracked = std::move(executor);
    executor = asio::any_io_executor();
    asio::post(tracked, [h, error, slot_copy]() mutable {
      // Clears the cancellation handler on the awaiter's executor before resuming, so it cannot
      // fire after completion.
      if (slot_copy.is_connected()) slot_copy.clear();
      std::move(*h)(error);
    });
  }
};

// One Python task awaited from C++. Touched on the loop thread only, after initiation.
struct LoopCall : std::enable_shared_from_this<LoopCall> {
  Completion completion;
  std::function<py::object()> start;
  std::function<void(py::handle)> finish;
  PyRef task;
  bool cancel_requested{false};
  bool done{false};

  void begin() {
    try {
      // Runs on the loop thread. If start or ensure_future throws, the error goes straight to
      // finish_with.
      py::object awaitable = start();
      py::object t = py::handle(runtime().ensure_future)(awaitable, py::arg("loop") = event_loop());
      task = PyRef(t);
      auto self = shared_from_this();
      // The strong self capture keeps this LoopCall alive until the task is done.
      when_done(t, [self](py::handle finished) { self->end(finished); });
      // A cancellation that arrived before begin ran is applied as soon as the task exists.
      if (cancel_requested) t.attr("cancel")();
    } catch (...) {
      auto error = current_error();
      finish_with(error);
    }
  }

  void end(py::handle finished) {
    std::exception_ptr error;
    try {
      // Once cancellation is requested the outcome is operation_aborted even if the task produced
      // a result, and finish is not called.
      if (cancel_requested || finished.attr("cancelled")().cast<bool>()) {
        error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
      } else {
        py::object exception = finished.attr("exception")();
        if (!exception.is_none()) {
          error = error_from_python(exception);
        } else {
          // finish converts the result for the awaiter; if it throws, that becomes the error.
          finish(finished.attr("result")());
        }
      }
    } catch (...) {
      error = current_error();
    }
    finish_with(error);
  }

  void cancel() {
    cancel_requested = true;
    // Before begin runs there is no task yet; the flag makes begin cancel it.
    if (!task) return;
    py::object t = task.get();
    if (!t.attr("done")().cast<bool>()) t.attr("cancel")();
  }

  void finish_with(std::exception_ptr error) {
    // done makes completion happen once, whichever of begin, end or a late cancel gets here first.
    if (done) return;
    done = true;
    // Drops the task and callbacks here, while still on the loop thread.
    task = PyRef();
    start = nullptr;
    finish = nullptr;
    // A cancellation requested while the task succeeded still reports operation_aborted, matching
    // end.
    if (cancel_requested && !error) {
      error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    }
    completion.complete(error);
  }
};

}  // namespace

Task<void> await_on_loop(std::function<py::object()> start, std::function<void(py::handle)> finish) {
  ensure_started();
  auto executor = co_await asio::this_coro::executor;
  // start and finish are captured by reference; this is safe because async_initiate runs the
  // initiation at once and it moves them out before the coroutine suspends.
  auto initiation = [&start, &finish, executor](auto handler) {
    auto call = std::make_shared<LoopCall>();
    call->completion.slot = asio::get_associated_cancellation_slot(handler);
    call->completion.set_executor(executor);
    call->completion.handler.emplace(std::move(handler));
    call->start = std::move(start);
    call->finish = std::move(finish);
    // Cancellation may be signalled on any thread; it is forwarded to the loop thread because
    // LoopCall is only touched there.
    if (call->completion.slot.is_connected()) {
      // Weak: the call owns the awaiting coroutine through its handler.
      call->completion.slot.assign([weak = std::weak_ptr<LoopCall>(call)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        call_soon([weak] {
          if (auto c = weak.lock()) c->cancel();
        });
      });
    }
    // The call is kept alive by this queued callback until begin registers its own done callback.
    call_soon([call] { call->begin(); });
  };
  // use_awaitable throws the exception_ptr it completes with.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                          asio::use_awaitable);
}

Task<void> run_blocking_core(std::function<void()> job) {
  ensure_started();
  auto executor = co_await asio::this_coro::executor;
  // job is captured by reference for the same reason as in await_on_loop; no cancellation slot is
  // used, so a queued job always runs.
  auto initiation = [&job, executor](auto handler) {
    auto completion = std::make_shared<Completion>();
    completion->set_executor(executor);
    completion->handler.emplace(std::move(handler));
    Runtime& r = runtime();
    {
      std::lock_guard lock(r.worker_mu);
      r.jobs.push_back([completion, job = std::move(job)]() mutable {
        std::exception_ptr error;
        {
          Gil gil;
          try {
            job();
          } catch (...) {
            error = current_error();
          }
          // The job is destroyed while the GIL is still held, so the Python objects it captured
          // are released safely.
          job = nullptr;  // its Python objects go while the GIL is held
        }
        completion->complete(error);
      });
    }
    // Notified after the lock is released, so the worker does not wake only to block on worker_mu.
    r.worker_cv.notify_one();
  };
  // use_awaitable throws the exception_ptr it completes with.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                          asio::use_awaitable);
}

// ---- Python awaits C++ ----------------------------------------------------------------------

namespace {

struct NativeCall {
  // Emitted only on the I/O context, the same executor the spawned coroutine runs on.
  asio::cancellation_signal signal;  // emitted on the I/O context only
  PyRef future;  // released when resolved
};

Task<ToPython> run_native(NativeAsync fn, json::array args, json::object kwargs) {
  // Takes fn, args and kwargs by value so they outlive the caller's frame for the whole coroutine.
  co_return co_await fn(std::move(args), std::move(kwargs));
}

void resolve(const std::shared_ptr<NativeCall>& call, const std::exception_ptr& error, const ToPython& result) {
  // Runs on the future's loop. Clearing future first makes any later resolve a no-op.
  if (!call->future) return;
  py::object future = call->future.get();
  call->future = PyRef();
  // If Python cancelled the future, its state can no longer be set.
  if (future.attr("done")().cast<bool>()) return;  // cancelled meanwhile
  if (error) {
    // A C++ cancellation becomes a cancelled future; other errors become Python exceptions that
    // carry the original.
    if (tavlo_core::is_cancellation(error)) {
      future.attr("cancel")();
    } else {
      future.attr("set_exception")(error_to_python(error));
    }
    return;
  }
  py::object value;
  try {
    // An empty result resolves to None; the conversion runs here under the GIL, and its errors go
    // to the future.
    value = result ? result() : py::none();
  } catch (...) {
    future.attr("set_exception")(error_to_python(current_error()));
    return;
  }
  future.attr("set_result")(value);
}

}  // namespace

py::object make_coroutine_function(NativeAsync fn) {
  auto shared = std::make_shared<NativeAsync>(std::move(fn));
  py::cpp_function native([shared](py::args args, py::kwargs kwargs) -> py::object {
    // Arguments are converted leniently, so values that cannot be converted become null instead of
    // failing the call.
    json::value positional = from_python(args, true);
    json::value named = from_python(kwargs, true);
    // The loop of the awaiting coroutine: the bridge's, or one a framework runs of its
    // own (on another thread); the future belongs to it and is resolved on it.
    py::object loop = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(runtime().get_running_loop));
    if (!loop) throw py::error_already_set();
    // An empty PyRef means the bridge's own loop, which selects call_soon below instead of
    // call_soon_on.
    PyRef foreign = loop.ptr() == runtime().loop ? PyRef() : PyRef(loop);
    py::object future = loop.attr("create_future")();
    auto call = std::make_shared<NativeCall>();
    call->future = PyRef(future);
    when_done(future, [call](py::handle f) {
      // Also called on normal completion; only a Python-side cancel is forwarded as a terminal
      // cancellation.
      if (!f.attr("cancelled")().cast<bool>()) return;
      asio::post(tavlo_core::io_executor(), [call] { call->signal.emit(asio::cancellation_type::terminal); });
    });
    auto on_done = [call, foreign](std::exception_ptr error, ToPython result) {
      std::function<void()> fn = [call, error, result = std::move(result)] { resolve(call, error, result); };
      // The result is resolved on the loop that owns the future, whether it is the bridge's or a
      // foreign one.
      if (foreign) {
        call_soon_on(foreign, std::move(fn));
      } else {
        call_soon(std::move(fn));
      }
    };
    asio::co_spawn(tavlo_core::io_executor(),
                   run_native(*shared, std::move(positional.as_array()), std::move(named.as_object())),
                   asio::bind_cancellation_slot(call->signal.slot(), std::move(on_done)));
    // Returned at once; the glue wrapper lets the Python caller await it.
    return future;
  });
  // Wraps the native callable so Python sees a coroutine function.
  return glue().attr("coroutine_function")(native);
}

}  // namespace internal

}  // namespace tavlo_datastore::python_frameworks
