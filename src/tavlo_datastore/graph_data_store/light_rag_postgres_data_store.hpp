#pragma once
// LightRAGPostgresDataStore: the LightRAG store whose key-value, vector, graph and
// document-status storages all live in PostgreSQL (with the AGE and pgvector
// extensions). It builds the invoker adapters and the framework instance, and fills
// the base's initialisation hook; every operation is BaseLightRAGDataStore's.
//
// The framework's PostgreSQL storages read their connection settings from the process
// environment (POSTGRES_HOST, _PORT, _USER, _PASSWORD, _DATABASE, _WORKSPACE), so the
// store exports them, through postgres_config_context, while the framework is built and
// while its storages and pipeline status are initialised, and gives the previous values
// back afterwards. One process-wide lock serialises these windows: two stores
// initialising at once would otherwise connect to each other's database. The framework
// keeps one PostgreSQL connection pool per process for all its instances; each store's
// instance gets a pool of its own instead, made inside its window, so that every store
// reads and writes only its own database (and graph), whatever the order in which
// several stores initialise.
//
// The framework runs in the embedded interpreter of the python_frameworks component
// (TAVLO_WITH_PYTHON_FRAMEWORKS). Without that component, building a store that has to
// build its own framework fails with ImportError.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store/light_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/utils/light_rag_em_invoker_adapter.hpp"
#include "tavlo_datastore/graph_data_store/utils/light_rag_lm_invoker_adapter.hpp"
#include "tavlo_inference/em_invoker.hpp"
#include "tavlo_inference/lm_invoker.hpp"

namespace tavlo_datastore::graph_data_store {

// The name of this machine (the default database host).
std::string local_host_name();

// The PostgreSQL connection settings.
struct PostgresDBConfig {
  std::string host{local_host_name()};
  std::int64_t port{5432};
  std::string user{"postgres"};
  std::string password{"plumtree"};
  std::string database{"postgres"};
  std::string workspace{"default"};

  bool operator==(const PostgresDBConfig&) const = default;
  // Field name to value, in field order (the port stays an integer).
  boost::json::object field_map() const;
};

// The process environment as the guard reads and writes it. By default the C library's
// environment; once the embedded interpreter runs, Python's os.environ (which keeps its
// own copy: Python never sees a variable set with setenv).
class EnvironmentVariables {
 public:
  virtual ~EnvironmentVariables() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
  // Removing a variable that is not set is no error.
  virtual void unset(const std::string& name) = 0;
};
std::shared_ptr<EnvironmentVariables> process_environment();
// Replaces the environment the guard uses (the python_frameworks bridge installs
// os.environ when its interpreter starts).
void set_process_environment(std::shared_ptr<EnvironmentVariables> environment);

// The lock held while a guard's variables are set, process-wide.
tavlo_core::AsyncMutex& postgres_environment_lock();

// Exports `config` as the six POSTGRES_* variables while `block` runs, then gives each
// variable its previous value back or removes it (also when the block failed; its error
// passes unchanged). Holds postgres_environment_lock() for the whole window.
tavlo_core::Task<void> postgres_config_context(PostgresDBConfig config, std::function<tavlo_core::Task<void>()> block);
// The same for a block that does not await (waits for the lock by blocking).
void postgres_config_context_blocking(const PostgresDBConfig& config, const std::function<void()>& block);

struct LightRAGPostgresDataStoreArgs {
  // None: local_host_name().
  std::optional<std::string> postgres_db_host{};
  std::int64_t postgres_db_port{5432};
  std::string postgres_db_user{"postgres"};
  std::string postgres_db_password{"plumtree"};
  std::string postgres_db_name{"postgres"};
  std::string postgres_db_workspace{"default"};
  // Caches the framework's language-model answers (extraction included).
  bool use_cache{false};
  // Handed to the framework as its llm_model_kwargs.
  std::optional<boost::json::object> lm_invoke_kwargs{};
  // A ready framework instance: then nothing else here is used, no framework is built,
  // and the store uses the default settings.
  std::shared_ptr<LightRAGInstance> instance{};
  // Further named options of the framework's constructor (values as JSON). The ten the
  // store sets itself are refused (TypeError).
  boost::json::object kwargs{};
};

class LightRAGPostgresDataStore : public BaseLightRAGDataStore {
 public:
  using Args = LightRAGPostgresDataStoreArgs;

  // Builds the adapters and the framework (in a new "lightrag_cache_*" working
  // directory, which outlives the store), or takes `args.instance`. ImportError when
  // the framework or the PostgreSQL drivers cannot be loaded.
  static std::shared_ptr<LightRAGPostgresDataStore> create(std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker,
                                                           std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                                           Args args = {});

  // Initialises the framework's storages, then its pipeline status, inside the guard;
  // nothing when already initialised.
  tavlo_core::Task<void> _initialize_storages_and_pipeline() override;

  // The adapters the store built (null when it was given an instance).
  const std::shared_ptr<utils::LightRAGLMInvokerAdapter>& lm_invoker_adapter() const noexcept { return lm_adapter_; }
  const std::shared_ptr<utils::LightRAGEMInvokerAdapter>& em_invoker_adapter() const noexcept { return em_adapter_; }
  const PostgresDBConfig& postgres_config() const noexcept { return config_; }

  struct ConstructionKey {
   private:
    friend class LightRAGPostgresDataStore;
    ConstructionKey() = default;
  };
  // What a store is made of; `check_packages` (may be empty) runs before each
  // initialisation, as it ran before the framework was built.
  struct Parts {
    std::shared_ptr<LightRAGInstance> instance{};
    std::shared_ptr<utils::LightRAGLMInvokerAdapter> lm_adapter{};
    std::shared_ptr<utils::LightRAGEMInvokerAdapter> em_adapter{};
    PostgresDBConfig config{};
    std::function<void()> check_packages{};
  };
  LightRAGPostgresDataStore(ConstructionKey, Parts parts);

 private:
  // From a ready instance: default settings, no adapters, no check.
  static std::shared_ptr<LightRAGPostgresDataStore> from_instance(std::shared_ptr<LightRAGInstance> instance);

  std::shared_ptr<utils::LightRAGLMInvokerAdapter> lm_adapter_;
  std::shared_ptr<utils::LightRAGEMInvokerAdapter> em_adapter_;
  PostgresDBConfig config_;
  std::function<void()> check_packages_;
};

}  // namespace tavlo_datastore::graph_data_store
