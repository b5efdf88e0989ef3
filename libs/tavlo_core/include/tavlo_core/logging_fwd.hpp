#pragma once
// The logger type without spdlog's headers, for headers that only hold a logger;
// the .cpp that logs includes tavlo_core/logging.hpp.

namespace spdlog {
class logger;
}  // namespace spdlog

namespace tavlo_core {

using Logger = spdlog::logger;

}  // namespace tavlo_core
