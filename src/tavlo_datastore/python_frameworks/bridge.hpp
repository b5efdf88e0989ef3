#pragma once
// The embedded Python interpreter that runs the graph-RAG frameworks.
//
// One interpreter per process, started on first use and never restarted or finalized
// (an interpreter that is already running, because a Python host loaded this library,
// is used as it is). Its environment is named once by the application, before first
// use; the library never reads environment variables for it. One thread runs an
// asyncio event loop with every framework coroutine; C++ coroutines await Python
// coroutines without holding a thread, and Python coroutines await the library's C++
// invokers as asyncio futures.

#include <string>

namespace tavlo_datastore::python_frameworks {

// Names the Python environment of the interpreter: the folder of a virtual environment
// made from the Python this library links (its bin/python and pyvenv.cfg). Call it
// once, before the first store that needs Python; calling it again with the same folder
// does nothing. Fails with DatastoreValueError when the folder is no such environment,
// when it was made from another Python version, or when another environment was named
// before or is already in use.
void configure(std::string environment);

// The environment in use, or to be used at start: the configured folder, else the
// default fixed when the library was built (empty: the linked Python's own
// installation).
std::string environment();

// True once the interpreter runs (started here or by a Python host).
bool interpreter_running();

}  // namespace tavlo_datastore::python_frameworks
