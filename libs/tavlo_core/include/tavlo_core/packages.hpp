#pragma once
// Optional components: which client components were compiled into this build.
//
// Back ends that depend on an optional client library are built only when their install
// extra is switched on (TAVLO_WITH_<EXTRA>). The build's explicit registration list calls
// register_component for every component it compiled in; code that needs a component
// calls check_optional_packages before using it.

#include <string>
#include <string_view>
#include <vector>

namespace tavlo_core {

// Records that component `name` (e.g. "redis", "elasticsearch") is available.
// Idempotent and thread-safe.
void register_component(std::string name);
// True when `name` was registered.
bool has_component(std::string_view name);
// The registered component names, sorted.
std::vector<std::string> registered_components();

// Fails with ImportError when any of `components` is not available, naming every missing
// one (in the given order) and the install extra that provides them:
//   "Missing optional packages: redis. Install them with the 'redis' extra
//    (build with TAVLO_WITH_REDIS=ON)."
void check_optional_packages(std::vector<std::string> components, std::string extra);
// The same, naming `option` as the build switch instead of the one derived from the
// extra (several extras share one switch, e.g. the Python frameworks of the "kg" extra
// are built with TAVLO_WITH_PYTHON_FRAMEWORKS).
void check_optional_packages(std::vector<std::string> components, std::string extra, std::string option);

}  // namespace tavlo_core
