#pragma once
// The LlamaIndex framework as the LlamaIndex stores use it: its Neo4j property-graph
// store and that store's construction. The python_frameworks component implements them
// over the real framework in the embedded interpreter; tests implement them with fakes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::graph_data_store {

// The framework's property-graph store (on Neo4j: Neo4jPropertyGraphStore).
class LlamaIndexPropertyGraphStore {
 public:
  virtual ~LlamaIndexPropertyGraphStore() = default;
  // The framework's asynchronous structured query: the rows of `query` (a list of maps
  // from column name to value); `kwargs` are its named arguments (param_map, ...). The
  // statement never holds up other framework calls; a cancelled caller gets
  // operation_aborted at once, while the statement may still finish on the server.
  virtual tavlo_core::Task<boost::json::value> astructured_query(std::string query, boost::json::object kwargs) = 0;
  // The framework's synchronous structured query, run off the caller's event loop.
  virtual tavlo_core::Task<boost::json::value> structured_query(std::string query, boost::json::object kwargs) = 0;
  // The framework's synchronous delete, run off the caller's event loop: the nodes whose
  // id is among `ids`, or whose properties match every entry of `properties`.
  virtual tavlo_core::Task<void> delete_(std::optional<std::vector<std::string>> ids,
                                         std::optional<boost::json::object> properties) = 0;
};

// Loads the framework and builds its Neo4j property-graph store.
class LlamaIndexFramework {
 public:
  virtual ~LlamaIndexFramework() = default;
  // ImportError when the framework cannot be loaded.
  virtual void load() = 0;
  // Neo4jPropertyGraphStore(**kwargs): connects to the database (blocking).
  virtual std::shared_ptr<LlamaIndexPropertyGraphStore> make_neo4j_property_graph_store(boost::json::object kwargs) = 0;
};

// The framework in the embedded interpreter (python_frameworks component). Without
// that component: a framework whose load fails with ImportError.
std::shared_ptr<LlamaIndexFramework> llama_index_framework();

}  // namespace tavlo_datastore::graph_data_store
