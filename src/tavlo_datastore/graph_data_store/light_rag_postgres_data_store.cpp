/*
 * Exports PostgreSQL connection settings as POSTGRES_* environment variables for the length of a
 * block and restores them afterwards, for framework storages that read their settings only from
 * the environment. An EnvironmentVariables object kept in a process-wide slot does the reads and
 * writes; ExportedSettings saves each variable's old value before setting it and puts it back when
 * it is destroyed. postgres_config_context and its blocking twin hold postgres_environment_lock()
 * for the whole window, and the lock is taken before the variables are exported.
 * LightRAGPostgresDataStore runs its storage and pipeline initialisation inside such a window, on
 * the I/O executor.
 */
#include "tavlo_datastore/graph_data_store/light_rag_postgres_data_store.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::graph_data_store {

namespace json = boost::json;
using tavlo_core::Task;

std::string local_host_name() {
  std::array<char, 256> name{};
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the name always
  // ends in a null; a failed call or an empty name falls back to "localhost".
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

// The port goes in as an int64, so as_text later turns 5432 into "5432" and not into a quoted JSON
// text.
json::object PostgresDBConfig::field_map() const {
  return json::object{{"host", host},         {"port", port},         {"user", user},
                      {"password", password}, {"database", database}, {"workspace", workspace}};
}

namespace {

// The C library's environment. setenv and getenv are not safe against each other on
// other threads; the guard's lock serialises the library's own uses.
class CEnvironment final : public EnvironmentVariables {
 public:
  // An unset variable gives nullopt, which ExportedSettings records so that restore removes the
  // variable again and does not set it to an empty value.
  std::optional<std::string> get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
  // The last argument 1 overwrites any existing value.
  void set(const std::string& name, const std::string& value) override { ::setenv(name.c_str(), value.c_str(), 1); }
  void unset(const std::string& name) override { ::unsetenv(name.c_str()); }
};

struct EnvironmentSlot {
  std::mutex mu;
  std::shared_ptr<EnvironmentVariables> current{std::make_shared<CEnvironment>()};
};
// A function-local static, built on first use, so the slot exists before any caller touches it.
EnvironmentSlot& environment_slot() {
  static EnvironmentSlot slot;
  return slot;
}

// The guard's variable map, in the order it is applied.
constexpr std::array<std::pair<const char*, const char*>, 6> kVariables{{{"host", "POSTGRES_HOST"},
                                                                         {"port", "POSTGRES_PORT"},
                                                                         {"user", "POSTGRES_USER"},
                                                                         {"password", "POSTGRES_PASSWORD"},
                                                                         {"database", "POSTGRES_DATABASE"},
                                                                         {"workspace", "POSTGRES_WORKSPACE"}}};

// Strings are passed through unquoted, integers as decimal digits, and any other JSON value as its
// serialised text.
std::string as_text(const json::value& value) {
  if (const auto* s = value.if_string()) return std::string(*s);
  if (const auto* i = value.if_int64()) return std::to_string(*i);
  return json::serialize(value);
}

// Sets the variables for its lifetime; restores them (in the order saved) when it ends,
// also when setting them failed part-way.
class ExportedSettings {
 public:
  // The environment is fetched once here, so restore writes back to the same object even if
  // set_process_environment installs another one during the window.
  explicit ExportedSettings(const PostgresDBConfig& config) : env_(process_environment()) {
    json::object fields = config.field_map();
    try {
      for (const auto& [field, variable] : kVariables) {
        const json::value* value = fields.if_contains(field);
        if (!value) continue;
        // The old value is saved before the variable is set, so a set that throws part-way is
        // still undone by restore.
        saved_.emplace_back(variable, env_->get(variable));
        env_->set(variable, as_text(*value));
      }
    } catch (...) {
      restore();
      throw;
    }
  }
  ~ExportedSettings() { restore(); }
  ExportedSettings(const ExportedSettings&) = delete;
  ExportedSettings& operator=(const ExportedSettings&) = delete;

 private:
  // Restores in saved order and swallows each error, so one failing variable does not stop the
  // others and the destructor cannot throw; saved_ is cleared so that a second call does nothing.
  void restore() noexcept {
    for (const auto& [variable, previous] : saved_) {
      try {
        if (previous) {
          env_->set(variable, *previous);
        } else {
          env_->unset(variable);
        }
      } catch (...) {
      }
    }
    saved_.clear();
  }

  std::shared_ptr<EnvironmentVariables> env_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

// Hands back a copy of the pointer under the slot's mutex, so a concurrent replacement cannot free
// the object a caller is using.
std::shared_ptr<EnvironmentVariables> process_environment() {
  auto& slot = environment_slot();
  std::lock_guard lock(slot.mu);
  return slot.current;
}

void set_process_environment(std::shared_ptr<EnvironmentVariables> environment) {
  auto& slot = environment_slot();
  std::lock_guard lock(slot.mu);
  slot.current = std::move(environment);
}

tavlo_core::AsyncMutex& postgres_environment_lock() {
  static tavlo_core::AsyncMutex* lock = new tavlo_core::AsyncMutex;  // outlives every store
  return *lock;
}

// The inner scope destroys ExportedSettings, restoring the variables, before the block's error is
// rethrown; the lock guard is released only when the coroutine ends, after the restore.
Task<void> postgres_config_context(PostgresDBConfig config, std::function<Task<void>()> block) {
  auto guard = co_await postgres_environment_lock().lock();
  std::exception_ptr failure;
  {
    ExportedSettings exported(config);
    try {
      co_await block();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void postgres_config_context_blocking(const PostgresDBConfig& config, const std::function<void()>& block) {
  auto& lock = postgres_environment_lock();
  std::optional<tavlo_core::AsyncMutex::Guard> guard;
  while (!(guard = lock.try_lock())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Declared after the guard, so the variables are restored before the lock is released, also when
  // block throws.
  ExportedSettings exported(config);
  block();
}

LightRAGPostgresDataStore::LightRAGPostgresDataStore(ConstructionKey, Parts parts)
    : BaseLightRAGDataStore(std::move(parts.instance)),
      lm_adapter_(std::move(parts.lm_adapter)),
      em_adapter_(std::move(parts.em_adapter)),
      config_(std::move(parts.config)),
      check_packages_(std::move(parts.check_packages)) {}

// The Parts keep their defaults: the default config, no adapters and an empty check_packages.
std::shared_ptr<LightRAGPostgresDataStore> LightRAGPostgresDataStore::from_instance(
    std::shared_ptr<LightRAGInstance> instance) {
  Parts parts;
  parts.instance = std::move(instance);
  return std::make_shared<LightRAGPostgresDataStore>(ConstructionKey{}, std::move(parts));
}

Task<void> LightRAGPostgresDataStore::_initialize_storages_and_pipeline() {
  // Keeps the store alive across the suspensions below.
  auto self = shared_from_this();
  // An initialised store returns at once: no package check, no lock and no environment window.
  if (is_initialized()) co_return;
  if (check_packages_) check_packages_();
  auto framework = instance();
  // The lambda captures the instance pointer by value, so the instance stays alive while the block
  // runs on the I/O executor.
  std::function<Task<void>()> block = [framework]() -> Task<void> {
    co_await framework->initialize_storages();
    co_await framework->initialize_pipeline_status();
  };
  // The window runs on the library's I/O context, so that it ends (and frees the
  // process-wide lock) even while the caller's thread is blocked building another store.
  co_await tavlo_core::run_on(tavlo_core::io_executor(), postgres_config_context(config_, std::move(block)));
  // Set only after both initialisations succeed; a failure leaves the store uninitialised, so a
  // later call tries again.
  set_initialized(true);
}

}  // namespace tavlo_datastore::graph_data_store
