#include "tavlo_core/logging.hpp"

#include <map>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tavlo_core {
namespace {

// Every logger writes to one distributing sink. Sinks are added to and removed from it
// under its own lock, which is also held while a message is written, so changing the
// sinks never races with a logger that is writing on another thread (assigning a
// logger's sink list while it logs would).
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Logger>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
  spdlog::level::level_enum level = spdlog::level::warn;

  void init_locked() {
    if (dist) return;
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
    dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::move(console));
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
  auto logger = std::make_shared<Logger>(name, reg.dist);
  logger->set_level(reg.level);
  reg.loggers.emplace(name, logger);
  return logger;
}

void LoggerManager::set_level(spdlog::level::level_enum level) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.init_locked();
  reg.level = level;
  // A logger's level is atomic: safe while it logs.
  for (auto& [name, logger] : reg.loggers) logger->set_level(level);
}

void LoggerManager::add_sink(spdlog::sink_ptr sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.init_locked();
  reg.dist->add_sink(std::move(sink));
}

void LoggerManager::remove_sink(const spdlog::sink_ptr& sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.init_locked();
  // Returns once no logger is writing to the sink any more.
  reg.dist->remove_sink(sink);
}

}  // namespace tavlo_core
