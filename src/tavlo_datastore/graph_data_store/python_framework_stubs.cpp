// The Graphiti and LlamaIndex frameworks in a build without the python_frameworks
// component: loading either fails with ImportError, and so does constructing their
// stores (the constructors on the embedded framework are defined beside it).
#include "tavlo_datastore/build_config.hpp"

#if !TAVLO_WITH_PYTHON_FRAMEWORKS

#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/graph_data_store/graphiti_neo4j_graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_neo4j_graph_rag_data_store.hpp"

namespace tavlo_datastore::graph_data_store {

namespace {

// The Graphiti framework of this build. Only load() reports that the framework is absent; the two
// factories quietly answer null pointers.
class MissingGraphiti final : public GraphitiFramework {
 public:
  // The arguments name the missing package, the string "kg" and the build flag that would compile
  // the framework in.
  void load() override { tavlo_core::check_optional_packages({"graphiti-core"}, "kg", "TAVLO_WITH_PYTHON_FRAMEWORKS"); }
  std::shared_ptr<GraphitiGraphDriver> make_neo4j_driver(boost::json::object) override { return nullptr; }
  std::shared_ptr<GraphitiInstance> make_graphiti(GraphitiConstruction) override { return nullptr; }
};

// The LlamaIndex framework of this build. Both LlamaIndex packages are checked in one call, and
// the store factory answers null.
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

// Each call makes a new, stateless framework object, so no state is shared between stores.
std::shared_ptr<GraphitiFramework> graphiti_framework() { return std::make_shared<MissingGraphiti>(); }
std::shared_ptr<LlamaIndexFramework> llama_index_framework() { return std::make_shared<MissingLlamaIndex>(); }

std::shared_ptr<GraphitiNeo4jGraphRAGDataStore> GraphitiNeo4jGraphRAGDataStore::create(std::string url,
                                                                                       std::string username,
                                                                                       std::string password, Args args) {
  // Delegates to the overload that takes a framework, passing this build's Graphiti framework. The
  // URL, credentials and arguments are moved on unchanged.
  return create(graphiti_framework(), std::move(url), std::move(username), std::move(password), std::move(args));
}

std::shared_ptr<LlamaIndexNeo4jGraphRAGDataStore> LlamaIndexNeo4jGraphRAGDataStore::create(std::string url,
                                                                                           std::string username,
                                                                                           std::string password,
                                                                                           Args args) {
  // Same delegation for LlamaIndex, with this build's LlamaIndex framework.
  return create(llama_index_framework(), std::move(url), std::move(username), std::move(password), std::move(args));
}


}  // namespace tavlo_datastore::graph_data_store

#endif
