#pragma once
// The Graphiti framework as the Graphiti stores use it: the framework instance, the
// Neo4j driver it wraps, and the construction of both. The python_frameworks component
// implements them over the real framework in the embedded interpreter; tests implement
// them with fakes.
//
// Framework results (episodes, facts) cross as JSON: a record becomes a map of its
// fields, a list of records a list of maps.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::graph_data_store {

namespace utils {
class GraphitiEMInvokerAdapter;
class GraphitiLMInvokerAdapter;
class NoOpGraphitiReranker;
}  // namespace utils

// The Neo4j driver that the framework's graph driver wraps (its `client`).
class GraphitiNeo4jClient {
 public:
  virtual ~GraphitiNeo4jClient() = default;
  // Opens a session (on `database` when given, else on the driver's default), runs
  // `query` with `parameters` and answers every record as a map from column name to
  // value, in the server's order; the session is closed on every way out.
  virtual tavlo_core::Task<std::vector<boost::json::object>> run(std::string query, boost::json::object parameters,
                                                                 std::optional<std::string> database) = 0;
};

// The named arguments of one add_episode call.
struct GraphitiEpisodeArgs {
  std::string name{};
  std::string episode_body{};
  std::string source_description{};
  std::chrono::system_clock::time_point reference_time{};
  std::optional<std::string> group_id{};
  // Further named arguments, passed on unchanged.
  boost::json::object kwargs{};
};

// One Graphiti instance.
class GraphitiInstance {
 public:
  virtual ~GraphitiInstance() = default;
  // Processes one episode; the framework's result (with its "episode").
  virtual tavlo_core::Task<boost::json::value> add_episode(GraphitiEpisodeArgs args) = 0;
  // The facts matching `query`; `kwargs` are the search's named arguments.
  virtual tavlo_core::Task<boost::json::value> search(std::string query, boost::json::object kwargs) = 0;
  // Removes one episode and what only it supported.
  virtual tavlo_core::Task<void> remove_episode(std::string episode_uuid) = 0;
  // The Neo4j driver of its graph driver (driver.client); null when that is unset.
  virtual std::shared_ptr<GraphitiNeo4jClient> neo4j_client() const = 0;
};

// The framework's Neo4j graph driver, as built from its named arguments.
class GraphitiGraphDriver {
 public:
  virtual ~GraphitiGraphDriver() = default;
};

// What the Graphiti constructor is given beside the extra named options.
struct GraphitiConstruction {
  std::shared_ptr<GraphitiGraphDriver> graph_driver{};
  std::shared_ptr<utils::GraphitiLMInvokerAdapter> llm_client{};
  std::shared_ptr<utils::GraphitiEMInvokerAdapter> embedder{};
  std::shared_ptr<utils::NoOpGraphitiReranker> cross_encoder{};
  // Further named arguments of the constructor.
  boost::json::object kwargs{};
};

// Loads and builds the framework's classes.
class GraphitiFramework {
 public:
  virtual ~GraphitiFramework() = default;
  // Loads the framework (its Graphiti, Neo4jDriver and the adapters' bases).
  // ImportError when it cannot be loaded.
  virtual void load() = 0;
  // Neo4jDriver(**options).
  virtual std::shared_ptr<GraphitiGraphDriver> make_neo4j_driver(boost::json::object options) = 0;
  // Graphiti(graph_driver=..., llm_client=..., embedder=..., cross_encoder=..., **kwargs).
  virtual std::shared_ptr<GraphitiInstance> make_graphiti(GraphitiConstruction construction) = 0;
};

// The framework in the embedded interpreter (python_frameworks component). Without
// that component: a framework whose load fails with ImportError.
std::shared_ptr<GraphitiFramework> graphiti_framework();

}  // namespace tavlo_datastore::graph_data_store
