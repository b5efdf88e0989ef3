#pragma once
// The bridge between C++ coroutines and the embedded interpreter's asyncio loop, for the
// code of the python_frameworks component (not installed).
//
// GIL rules: the GIL is taken only to convert values and to schedule work, never across
// a wait, a lock or a co_await; Python objects are touched and released only under it.
// Functions marked "GIL held" expect the caller to hold it (the loop thread and the
// bridge worker hold it while they run the bridge's callbacks). The loop thread never
// waits on work that needs it.

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::python_frameworks::internal {

namespace py = pybind11;

// Holds the GIL for its lifetime (re-entrant; any thread). A thread's Python thread
// state is made on its first acquisition and kept until the thread ends.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  bool release_{false};
};

// An owned reference to a Python object that may be copied and dropped on any thread:
// it takes the GIL to change the reference count.
class PyRef {
 public:
  PyRef() = default;
  // GIL held.
  explicit PyRef(py::handle object);
  PyRef(const PyRef& other);
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef();

  explicit operator bool() const noexcept { return object_ != nullptr; }
  // A new reference (GIL held).
  py::object get() const { return py::reinterpret_borrow<py::object>(object_); }

 private:
  PyObject* object_{nullptr};
};

// Starts the interpreter, the loop thread and the bridge worker on first use; rethrows
// the first start's failure ever after (the interpreter is never restarted).
void ensure_started();

// The bridge's glue module (GIL held).
py::object glue();
// GIL held. A module named `name` made from compiled-in Python `source` (shown in
// tracebacks as `filename`), registered in sys.modules.
py::object load_module(const char* name, const char* source, const char* filename);
// The loop thread's event loop (GIL held).
py::object event_loop();

// ---- values ----------------------------------------------------------------------------

// GIL held. JSON null, booleans, numbers, strings, arrays and objects become None, bool,
// int, float, str, list and dict (key order kept).
py::object to_python(const boost::json::value& value);
// GIL held. The reverse, also for tuples, pydantic models (dumped as JSON), dataclasses,
// numpy arrays and scalars and sets; dictionary keys become text as json.dumps writes
// them. Other values raise TypeError, or become null when `lenient`.
boost::json::value from_python(py::handle value, bool lenient = false);
// The converter of a Python result into JSON (from_python), for await_python.
inline std::function<boost::json::value(py::handle)> json_result() {
  return [](py::handle result) { return from_python(result); };
}
// GIL held. A float64 numpy array with one row per vector (all of one length).
py::object to_ndarray(const std::vector<std::vector<double>>& rows);

// ---- errors ------------------------------------------------------------------------------

// GIL held. The C++ error for a Python exception object: the C++ error itself when it
// came from C++ through Python; else the tavlo_core kind of the Python class (ValueError,
// TypeError, KeyError, NotImplementedError, RuntimeError, TimeoutError, ConnectionError,
// OSError, ImportError; RuntimeError for the others) with what() = str(e); asyncio's
// CancelledError becomes operation_aborted.
std::exception_ptr error_from_python(py::handle exception);
// GIL held. The Python exception for a C++ error: of the matching Python kind, carrying
// the C++ error so that it comes back as itself.
py::object error_to_python(const std::exception_ptr& error);
// GIL held, inside a catch handler: the current error (a pybind11 error_already_set
// or a C++ exception) as a C++ error.
std::exception_ptr current_error();

// ---- C++ awaits Python ------------------------------------------------------------------

// Awaits a Python awaitable without holding a thread: `start` runs on the loop thread
// (GIL held) and gives the awaitable, which runs as an asyncio task; when it ends,
// `finish` receives its result on the loop thread (GIL held), and the caller resumes on
// its own executor. A cancelled caller cancels the task and gets operation_aborted once
// the task has ended.
tavlo_core::Task<void> await_on_loop(std::function<py::object()> start,
                                     std::function<void(py::handle)> finish);

// await_on_loop with the task's result converted (on the loop thread) by `convert`.
template <class T>
tavlo_core::Task<T> await_python(std::function<py::object()> start,
                                 std::function<T(py::handle)> convert) {
  std::optional<T> out;
  std::function<void(py::handle)> finish = [&out, &convert](py::handle result) {
    out.emplace(convert(result));
  };
  co_await await_on_loop(std::move(start), std::move(finish));
  co_return std::move(*out);
}

// Runs a blocking Python call on the bridge worker thread (GIL held there) and resumes
// the caller on its own executor. Not cancellable once started.
tavlo_core::Task<void> run_blocking_core(std::function<void()> job);

template <class F>
tavlo_core::Task<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job = [&f] { f(); };
    co_await run_blocking_core(std::move(job));
  } else {
    std::optional<R> out;
    std::function<void()> job = [&f, &out] { out.emplace(f()); };
    co_await run_blocking_core(std::move(job));
    co_return std::move(*out);
  }
}

// Runs `fn` on the loop thread (GIL held) soon; its errors are dropped. Any thread.
void call_soon(std::function<void()> fn);

// ---- Python awaits C++ ------------------------------------------------------------------

// Builds the Python value of a native call's result (called on the loop thread, GIL held).
using ToPython = std::function<py::object()>;
// A C++ coroutine that Python awaits: the call's positional and named arguments as JSON
// (values that cannot cross become null).
using NativeAsync =
    std::function<tavlo_core::Task<ToPython>(boost::json::array args, boost::json::object kwargs)>;

// GIL held. A Python coroutine function `async def f(*args, **kwargs)` over `fn`. Each
// call runs `fn` on the library's I/O context and answers an asyncio future, completed
// on the loop unless it was cancelled meanwhile; cancelling the future cancels the C++
// call.
py::object make_coroutine_function(NativeAsync fn);

}  // namespace tavlo_datastore::python_frameworks::internal
