#pragma once
// Helpers for the tests of the embedded-Python bridge: the test environment, Python
// modules written in the test, and C++ calls of their coroutine functions.
//
// TAVLO_TEST_PYTHON_FRAMEWORKS_VENV (printed by scripts/setup-python-frameworks.sh) names
// the venv with the frameworks; without it the bridge runs in the linked Python's own
// installation and the tests that need the venv's packages skip.

#include <cstdlib>
#include <mutex>
#include <string>

#include <boost/json.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/python_frameworks/bridge.hpp"
#include "tavlo_datastore/python_frameworks/bridge_internal.hpp"

#include <pybind11/eval.h>

namespace tavlo_test::python {

namespace pf = tavlo_datastore::python_frameworks;
namespace internal = tavlo_datastore::python_frameworks::internal;
namespace py = pybind11;

inline const char* venv_variable() {
  const char* venv = std::getenv("TAVLO_TEST_PYTHON_FRAMEWORKS_VENV");
  return venv && *venv ? venv : nullptr;
}

// Names the test venv (once per process) and starts the bridge.
inline void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const char* venv = venv_variable()) pf::configure(venv);
  });
  internal::ensure_started();
}

// A module made from `source`, registered in sys.modules under `name`.
inline internal::PyRef module(const std::string& name, const std::string& source) {
  start();
  internal::Gil gil;
  py::object m = py::module_::import("types").attr("ModuleType")(name);
  py::exec(source.c_str(), m.attr("__dict__"));
  py::module_::import("sys").attr("modules")[name.c_str()] = m;
  return internal::PyRef(m);
}

// Reads `expression` evaluated in the module's namespace, as JSON.
inline boost::json::value eval(const internal::PyRef& m, const std::string& expression) {
  internal::Gil gil;
  return internal::from_python(py::eval(expression.c_str(), m.get().attr("__dict__")));
}

// Sets a global of the module.
inline void set_global(const internal::PyRef& m, const std::string& name, py::object value) {
  internal::Gil gil;
  m.get().attr(name.c_str()) = std::move(value);
}

// Awaits `module.function(*args)` (a coroutine function) from C++; the result as JSON.
inline tavlo_core::Task<boost::json::value> call(internal::PyRef m, std::string function,
                                                 boost::json::array args = {}) {
  std::function<py::object()> begin = [m, function, args]() -> py::object {
    py::object f = m.get().attr(function.c_str());
    py::list list = internal::to_python(args);
    return f(*list);
  };
  std::function<boost::json::value(py::handle)> convert = [](py::handle r) { return internal::from_python(r); };
  co_return co_await internal::await_python<boost::json::value>(std::move(begin), std::move(convert));
}

}  // namespace tavlo_test::python
