#include "tavlo_core/logging.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

namespace tavlo_core {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Logger>> loggers;
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::warn;
  bool initialised = false;

  void init_locked() {
    if (initialised) return;
    initialised = true;
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  void refresh_locked() {
    for (auto& [name, logger] : loggers) {
      logger->sinks() = sinks;
      logger->set_level(level);
    }
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::shared_ptr<Logger> LoggerManager::get_logger(const std::string& name) const {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.init_locked();
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return it->second;
  auto logger = std::make_shared<Logger>(name, reg.sinks.begin(), reg.sinks.end());
  logger->set_level(reg.level);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
  reg.loggers.emplace(name, logger);
  return logger;
}

void LoggerManager::set_level(spdlog::level::level_enum level) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.init_locked();
  reg.level = level;
  reg.refresh_locked();
}

void LoggerManager::add_sink(spdlog::sink_ptr sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.init_locked();
  reg.sinks.push_back(std::move(sink));
  reg.refresh_locked();
}

void LoggerManager::remove_sink(const spdlog::sink_ptr& sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.init_locked();
  reg.sinks.erase(std::remove(reg.sinks.begin(), reg.sinks.end(), sink), reg.sinks.end());
  reg.refresh_locked();
}

}  // namespace tavlo_core
