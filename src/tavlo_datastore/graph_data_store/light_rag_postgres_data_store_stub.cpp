// LightRAGPostgresDataStore::create in a build without the python_frameworks component:
// only a store given a ready framework instance can be made.
#include "tavlo_datastore/build_config.hpp"

#if !TAVLO_WITH_PYTHON_FRAMEWORKS

#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/graph_data_store/light_rag_postgres_data_store.hpp"

namespace tavlo_datastore::graph_data_store {

std::shared_ptr<LightRAGPostgresDataStore> LightRAGPostgresDataStore::create(
    std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
    Args args) {
  (void)lm_invoker;
  (void)em_invoker;
  if (args.instance) return from_instance(std::move(args.instance));
  tavlo_core::check_optional_packages({"lightrag-hku"}, "kg", "TAVLO_WITH_PYTHON_FRAMEWORKS");
  return nullptr;  // not reached: nothing registers the framework in this build
}

}  // namespace tavlo_datastore::graph_data_store

#endif
