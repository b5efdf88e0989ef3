#pragma once
// Named, leveled loggers on spdlog. Nothing is created until a logger is asked for.

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tavlo_core/logging_fwd.hpp"

namespace tavlo_core {

class LoggerManager {
 public:
  LoggerManager() = default;

  // The logger of that name (created on first use, shared afterwards). It writes to
  // the manager's sinks: standard error at warning level unless changed.
  std::shared_ptr<Logger> get_logger(const std::string& name) const;

  // Process-wide settings, applied to existing and future loggers.
  static void set_level(spdlog::level::level_enum level);
  static void add_sink(spdlog::sink_ptr sink);
  static void remove_sink(const spdlog::sink_ptr& sink);
};

}  // namespace tavlo_core
