// The Graphiti and LlamaIndex frameworks in a build without the python_frameworks
// component: loading either fails with ImportError.
#include "tavlo_datastore/build_config.hpp"

#if !TAVLO_WITH_PYTHON_FRAMEWORKS

#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/graph_data_store/graphiti_framework.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_framework.hpp"

namespace tavlo_datastore::graph_data_store {

namespace {

class MissingGraphiti final : public GraphitiFramework {
 public:
  void load() override { tavlo_core::check_optional_packages({"graphiti-core"}, "kg", "TAVLO_WITH_PYTHON_FRAMEWORKS"); }
  std::shared_ptr<GraphitiGraphDriver> make_neo4j_driver(boost::json::object) override { return nullptr; }
  std::shared_ptr<GraphitiInstance> make_graphiti(GraphitiConstruction) override { return nullptr; }
};

class MissingLlamaIndex final : public LlamaIndexFramework {
 public:
  void load() override {
    tavlo_core::check_optional_packages({"llama-index-core", "llama-index-graph-stores-neo4j"}, "kg",
                                        "TAVLO_WITH_PYTHON_FRAMEWORKS");
  }
  std::shared_ptr<LlamaIndexPropertyGraphStore> make_neo4j_property_graph_store(boost::json::object) override {
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<GraphitiFramework> graphiti_framework() { return std::make_shared<MissingGraphiti>(); }
std::shared_ptr<LlamaIndexFramework> llama_index_framework() { return std::make_shared<MissingLlamaIndex>(); }

}  // namespace tavlo_datastore::graph_data_store

#endif
