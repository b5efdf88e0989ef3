#pragma once
// GraphitiGraphRAGDataStore: the graph-RAG store over the Graphiti temporal
// knowledge-graph framework. Each chunk becomes one episode (its content the episode's
// body, named "<document id>_<chunk id>", in the store's group); after every creation
// has ended the store records the chunk and document ids on the episodes so that
// deletion by chunk or by document finds them.
//
// Abstract: the framework instance is set by the concrete store, which also fills the
// four hooks that need the graph database (graphiti_neo4j_graph_rag_data_store.hpp).
// Every public operation refuses to run while no instance is set. No locks, no retries,
// no log lines.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/graph_data_store/graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/graphiti_framework.hpp"
#include "tavlo_datastore/graph_data_store/utils/constants.hpp"
#include "tavlo_datastore/graph_data_store/utils/graphiti_rerankers/no_op_graphiti_reranker.hpp"

namespace tavlo_datastore::graph_data_store {

// The message of the DatastoreRuntimeError raised while no framework instance is set.
inline constexpr std::string_view _GRAPHITI_NOT_INITIALIZED_MSG =
    "Graphiti instance not initialized. Initialize the Graphiti client before calling this method and retry.";

struct GraphitiInsertArgs {
  // The episodes' source description; none or empty: "Document: <document id>".
  std::optional<std::string> source_description{};
  // The episodes' reference time; none: now (read once per call).
  std::optional<std::chrono::system_clock::time_point> reference_time{};
  // Further named arguments of every add_episode call.
  boost::json::object kwargs{};
};

class GraphitiGraphRAGDataStore : public BaseGraphRAGDataStore {
 public:
  using InsertArgs = GraphitiInsertArgs;
  // One creation's outcome: its episode result or its error.
  using EpisodeOutcome = std::variant<boost::json::object, std::exception_ptr>;

  const std::optional<std::string>& index_name() const noexcept { return index_name_; }
  utils::GraphitiRerankerType reranker() const noexcept { return reranker_; }
  const std::shared_ptr<GraphitiInstance>& _graphiti() const noexcept { return graphiti_; }

  // The framework's cross-encoder: a NoOpGraphitiReranker. ImportError "graphiti-core is
  // required for GraphitiGraphRAGDataStore. Install the extra dependency:
  // tavlo-datastore[kg]" (the load failure nested) when the framework cannot be loaded,
  // checked first; DatastoreNotImplementedError for LM_BASED.
  std::shared_ptr<utils::NoOpGraphitiReranker> _get_cross_encoder() const;

  // The hooks that need the graph database. Their declared bodies raise
  // DatastoreNotImplementedError with its default message.
  virtual tavlo_core::Task<void> _store_custom_ids_on_episode(std::string episode_uuid, std::string chunk_id,
                                                              std::string document_id) = 0;
  virtual tavlo_core::Task<std::optional<std::string>> _get_episode_uuid_by_chunk_id(std::string chunk_id) = 0;
  virtual tavlo_core::Task<std::vector<std::string>> _get_episode_uuids_by_document_id(std::string document_id) = 0;
  virtual tavlo_core::Task<std::vector<boost::json::object>> _execute_native_query(std::string query,
                                                                                   boost::json::object parameters) = 0;

  // The value under `key` of a map (null when absent, or when `obj` is no map).
  static boost::json::value _get_attr_value(const boost::json::value& obj, std::string_view key);

  // One episode: add_episode, then its result map {"episode", "episode_uuid",
  // "chunk_id", "document_id"}. DatastoreRuntimeError when the result has no episode or
  // the episode no uuid; TypeError when `kwargs` repeats one of the five fixed names.
  tavlo_core::Task<boost::json::object> _create_episode(boost::json::object data,
                                                        std::chrono::system_clock::time_point reference_time,
                                                        boost::json::object kwargs = {});

  // Inserts the chunks as episodes (all validated first, created concurrently) and
  // answers {"episodes": [...], "episode_uuids": [...]} in chunk order.
  virtual tavlo_core::Task<boost::json::object> insert(std::vector<tavlo_core::Chunk> chunks, InsertArgs args = {});
  // The framework's search, in the store's group unless "group_ids" is given. A list
  // of maps is handed back as it is; any other answer as one map {"response": answer}.
  tavlo_core::Task<std::vector<boost::json::object>> query(std::string query, boost::json::object kwargs = {}) override;
  // The framework's search result unchanged.
  virtual tavlo_core::Task<boost::json::value> query_answer(std::string query, boost::json::object kwargs = {});
  // Removes every episode of the document, concurrently. `kwargs` are ignored.
  tavlo_core::Task<void> delete_by_document_id(std::string document_id, boost::json::object kwargs = {}) override;
  // Removes the chunk's episode; nothing when it has none. `kwargs` are ignored.
  tavlo_core::Task<void> delete_by_chunk_id(std::string chunk_id, boost::json::object kwargs = {}) override;

  // The episodes and their uuids, in order, recording the custom ids of each. The
  // first failed creation (in order) is raised as DatastoreRuntimeError "Failed to
  // insert chunk <id>: <error>. ..." after the ids of every successful creation have
  // been recorded.
  tavlo_core::Task<std::pair<boost::json::array, std::vector<std::string>>> _process_episode_results(
      std::vector<EpisodeOutcome> episode_results, std::vector<boost::json::object> episode_data_list);

 protected:
  // `framework`: the framework the cross-encoder's load is checked against.
  GraphitiGraphRAGDataStore(std::optional<std::string> index_name, utils::GraphitiRerankerType reranker,
                            std::shared_ptr<GraphitiFramework> framework);
  void set_graphiti(std::shared_ptr<GraphitiInstance> graphiti) { graphiti_ = std::move(graphiti); }
  const std::shared_ptr<GraphitiFramework>& framework() const noexcept { return framework_; }

 private:
  std::shared_ptr<GraphitiInstance> require_graphiti() const;

  std::shared_ptr<GraphitiInstance> graphiti_;
  std::optional<std::string> index_name_;
  utils::GraphitiRerankerType reranker_;
  std::shared_ptr<GraphitiFramework> framework_;
};

}  // namespace tavlo_datastore::graph_data_store
