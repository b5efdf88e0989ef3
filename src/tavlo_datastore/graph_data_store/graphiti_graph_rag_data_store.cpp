/*
 * Implements a graph-RAG store over a Graphiti instance. insert validates every chunk and builds
 * one episode per chunk, then creates all episodes concurrently. It next tags each created episode
 * with its chunk and document ids through _store_custom_ids_on_episode, and only after that
 * reports the first failure. query and query_answer go to the instance's search, limited to
 * index_name_ as a group id unless the caller sets group_ids. The deletions find episode uuids
 * through the two lookup hooks and remove those episodes. Every operation requires graphiti_ to be
 * set, and the declared bodies of the four hooks throw DatastoreNotImplementedError.
 */
#include "tavlo_datastore/graph_data_store/graphiti_graph_rag_data_store.hpp"

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::graph_data_store {

namespace json = boost::json;
using tavlo_core::Task;

namespace {

// A chunk field as text: none (null, missing) and "" count as missing.
std::optional<std::string> present_text(const json::value* value) {
  // A null or missing field counts as absent.
  if (!value || value->is_null()) return std::nullopt;
  // A non-string value, such as a numeric id 7, is rendered with py_str. Text that comes out empty
  // is treated as missing.
  std::string text = value->is_string() ? std::string(value->get_string()) : tavlo_datastore::internal::py_str(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// Returns "" for a missing or non-string entry instead of failing, so ids in error messages can be
// empty.
std::string text_entry(const json::object& map, std::string_view key) {
  const json::value* value = map.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

// The constructor only records configuration; it does not load the framework or build an instance.
GraphitiGraphRAGDataStore::GraphitiGraphRAGDataStore(std::optional<std::string> index_name,
                                                     utils::GraphitiRerankerType reranker,
                                                     std::shared_ptr<GraphitiFramework> framework)
    : index_name_(std::move(index_name)), reranker_(reranker), framework_(std::move(framework)) {}

std::shared_ptr<GraphitiInstance> GraphitiGraphRAGDataStore::require_graphiti() const {
  // Every operation goes through this check, so calls on a store without an instance fail here
  // with one fixed message.
  if (!graphiti_) throw DatastoreRuntimeError(std::string(_GRAPHITI_NOT_INITIALIZED_MSG));
  return graphiti_;
}

// The framework is loaded before the reranker type is checked, so a missing framework is reported
// first. A null framework is treated as an ImportError, and the load error is kept as the nested
// cause of the install hint.
std::shared_ptr<utils::NoOpGraphitiReranker> GraphitiGraphRAGDataStore::_get_cross_encoder() const {
  try {
    if (!framework_) throw tavlo_core::ImportError("No Graphiti framework is available");
    framework_->load();
  } catch (const tavlo_core::ImportError&) {
    std::throw_with_nested(tavlo_core::ImportError(
        "graphiti-core is required for GraphitiGraphRAGDataStore. Install the extra dependency: tavlo-datastore[kg]"));
  }
  // Every reranker type other than LM_BASED gets the no-op reranker.
  if (reranker_ == utils::GraphitiRerankerType::LM_BASED) {
    throw DatastoreNotImplementedError(
        "LM-based reranker is not yet implemented. It will be added in a future release. Please use "
        "GraphitiRerankerType.NONE for now.");
  }
  return std::make_shared<utils::NoOpGraphitiReranker>();
}

// The declared bodies of the hooks: reached only when an implementation defers to them.
Task<void> GraphitiGraphRAGDataStore::_store_custom_ids_on_episode(std::string, std::string, std::string) {
  throw DatastoreNotImplementedError();
  co_return;
}
Task<std::optional<std::string>> GraphitiGraphRAGDataStore::_get_episode_uuid_by_chunk_id(std::string) {
  throw DatastoreNotImplementedError();
  co_return std::nullopt;
}
Task<std::vector<std::string>> GraphitiGraphRAGDataStore::_get_episode_uuids_by_document_id(std::string) {
  throw DatastoreNotImplementedError();
  co_return std::vector<std::string>{};
}
Task<std::vector<json::object>> GraphitiGraphRAGDataStore::_execute_native_query(std::string, json::object) {
  throw DatastoreNotImplementedError();
  co_return std::vector<json::object>{};
}

// Returns JSON null both for a non-object and for a missing key. Callers therefore cannot tell a
// stored null from an absent field.
json::value GraphitiGraphRAGDataStore::_get_attr_value(const json::value& obj, std::string_view key) {
  if (const auto* map = obj.if_object()) {
    if (const json::value* found = map->if_contains(key)) return *found;
  }
  return nullptr;
}

Task<json::object> GraphitiGraphRAGDataStore::_create_episode(json::object data,
                                                              std::chrono::system_clock::time_point reference_time,
                                                              json::object kwargs) {
  auto self = shared_from_this();
  std::string chunk_id = text_entry(data, "chunk_id");
  // These five arguments are filled from the chunk data. A caller kwargs entry such as
  // {"group_id": "x"} would be a duplicate keyword, so it is rejected before the framework is
  // called.
  for (const char* fixed : {"name", "episode_body", "source_description", "reference_time", "group_id"}) {
    if (kwargs.contains(fixed)) {
      throw tavlo_core::TypeError(std::string("add_episode() got multiple values for keyword argument '") + fixed + "'");
    }
  }
  GraphitiEpisodeArgs args;
  args.name = text_entry(data, "episode_name");
  args.episode_body = text_entry(data, "text");
  args.source_description = text_entry(data, "chunk_source");
  args.reference_time = reference_time;
  // The episode's group is the store's index name, or none when the store has no index name.
  args.group_id = index_name_;
  args.kwargs = std::move(kwargs);
  auto graphiti = require_graphiti();
  json::value result = co_await graphiti->add_episode(std::move(args));
  json::value episode = _get_attr_value(result, "episode");
  // A result without an "episode", or with a null one, fails with a message naming the chunk.
  if (episode.is_null()) {
    throw DatastoreRuntimeError("Failed to create episode for chunk " + chunk_id +
                                ": no episode in result. Check the datastore connection and configuration, then retry.");
  }
  json::value uuid = _get_attr_value(episode, "uuid");
  // A string uuid is kept as it is, a null or missing one becomes "" and is rejected below, and
  // any other value is rendered with py_str.
  std::string uuid_text = uuid.is_string() ? std::string(uuid.get_string())
                          : uuid.is_null() ? std::string()
                                           : tavlo_datastore::internal::py_str(uuid);
  if (uuid_text.empty()) {
    throw DatastoreRuntimeError("Failed to create episode for chunk " + chunk_id +
                                ": no UUID returned. Check the datastore connection and configuration, then retry.");
  }
  // _process_episode_results reads episode_uuid, chunk_id and document_id back from this map.
  json::object out;
  out["episode"] = std::move(episode);
  out["episode_uuid"] = uuid_text;
  out["chunk_id"] = chunk_id;
  out["document_id"] = text_entry(data, "document_id");
  co_return out;
}

Task<json::object> GraphitiGraphRAGDataStore::insert(std::vector<tavlo_core::Chunk> chunks, InsertArgs args) {
  auto self = shared_from_this();
  // The instance is checked before the empty case, so even an empty insert fails on a store
  // without an instance.
  require_graphiti();
  if (chunks.empty()) {
    json::object empty;
    empty["episodes"] = json::array();
    empty["episode_uuids"] = json::array();
    co_return empty;
  }
  // An empty source description counts as absent, so the per-document default applies.
  std::optional<std::string> source_description = args.source_description;
  if (source_description && source_description->empty()) source_description.reset();
  // Every episode in one call shares a single reference time, taken once at call time when none is
  // given.
  auto reference_time = args.reference_time.value_or(std::chrono::system_clock::now());

  std::vector<json::object> data_list;
  data_list.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    // Wrapping the id and content lets them go through the same absent-or-empty rule as the
    // metadata field.
    json::value id(chunk.id);
    json::value content(chunk.content);
    auto chunk_id = present_text(&id);
    auto document_id = present_text(chunk.metadata.if_contains("document_id"));
    auto text = present_text(&content);
    // The whole batch is validated before any episode is created, so one bad chunk means nothing
    // is written.
    if (!chunk_id || !document_id || !text) {
      throw DatastoreValueError(
          "Chunk must contain 'id', 'metadata.document_id', and 'content' fields. Correct the value and retry.");
    }
    json::object data;
    data["chunk_id"] = *chunk_id;
    data["document_id"] = *document_id;
    // For document "d1" and chunk "c3", the episode is named "d1_c3".
    data["episode_name"] = *document_id + "_" + *chunk_id;
    data["text"] = *text;
    // Without a source description, the default for document "d1" is "Document: d1".
    data["chunk_source"] = source_description ? *source_description : "Document: " + *document_id;
    data_list.push_back(std::move(data));
  }

  std::vector<Task<json::object>> creations;
  creations.reserve(data_list.size());
  // _create_episode takes its data and kwargs by value, so each task owns copies that stay valid
  // after data_list is moved below.
  for (const auto& data : data_list) creations.push_back(_create_episode(data, reference_time, args.kwargs));
  // Every outcome is collected rather than stopping at the first error. The next step pairs each
  // outcome with data_list by position.
  auto outcomes = co_await tavlo_core::gather(std::move(creations));
  std::vector<EpisodeOutcome> results;
  results.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    if (outcome.error()) {
      // A cancellation is rethrown at once instead of being recorded as a failed creation.
      tavlo_core::rethrow_if_cancelled(outcome.error());
      results.emplace_back(outcome.error());
    } else {
      results.emplace_back(std::move(*outcome.storage()));
    }
  }
  auto [episodes, uuids] = co_await _process_episode_results(std::move(results), std::move(data_list));
  json::array uuid_array;
  for (auto& uuid : uuids) uuid_array.emplace_back(uuid);
  json::object out;
  out["episodes"] = std::move(episodes);
  out["episode_uuids"] = std::move(uuid_array);
  co_return out;
}

// A success appears in the returned lists only if no failure comes before it in the batch order.
// Every success, before or after a failure, still gets its ids stored.
Task<std::pair<json::array, std::vector<std::string>>> GraphitiGraphRAGDataStore::_process_episode_results(
    std::vector<EpisodeOutcome> episode_results, std::vector<json::object> episode_data_list) {
  auto self = shared_from_this();
  json::array episodes;
  std::vector<std::string> uuids;
  // The first failed creation is raised once every successful one carries its ids:
  // stopping at it would leave the later episodes without ids, beyond the reach of
  // both deletions.
  std::exception_ptr first_failure;
  // Holds the id of the first failed chunk, for the error message.
  std::string failed_chunk;
  for (std::size_t i = 0; i < episode_results.size(); ++i) {
    if (auto* error = std::get_if<std::exception_ptr>(&episode_results[i])) {
      if (!first_failure) {
        first_failure = *error;
        // If the two lists differ in length, the chunk id in the message is left empty.
        failed_chunk = i < episode_data_list.size() ? text_entry(episode_data_list[i], "chunk_id") : std::string();
      }
      continue;
    }
    auto& result = std::get<json::object>(episode_results[i]);
    std::string uuid = text_entry(result, "episode_uuid");
    // Tagging runs one episode at a time in batch order. If the hook throws, the loop stops, and
    // later episodes are neither tagged nor returned.
    co_await _store_custom_ids_on_episode(uuid, text_entry(result, "chunk_id"), text_entry(result, "document_id"));
    // Once a failure has been seen, later episodes are tagged but not collected, because the call
    // will throw.
    if (!first_failure) {
      episodes.push_back(result["episode"]);
      uuids.push_back(uuid);
    }
  }
  // For example, if chunk "c2" failed with "timeout", the message is "Failed to insert chunk c2:
  // timeout. Check ...", with the original error as its cause.
  if (first_failure) {
    tavlo_core::ErrorInit init;
    init.message = "Failed to insert chunk " + failed_chunk + ": " + tavlo_core::exception_message(first_failure) +
                   ". Check the datastore connection and configuration, then retry.";
    init.cause = first_failure;
    throw DatastoreRuntimeError(std::move(init));
  }
  co_return std::make_pair(std::move(episodes), std::move(uuids));
}

Task<json::value> GraphitiGraphRAGDataStore::query_answer(std::string query, json::object kwargs) {
  auto self = shared_from_this();
  auto graphiti = require_graphiti();
  // A caller's own group_ids is kept. Otherwise the search is limited to the index name; with no
  // index name it searches every group.
  if (index_name_ && !kwargs.contains("group_ids")) kwargs["group_ids"] = json::array{json::value(*index_name_)};
  co_return co_await graphiti->search(std::move(query), std::move(kwargs));
}

Task<std::vector<json::object>> GraphitiGraphRAGDataStore::query(std::string query, json::object kwargs) {
  auto self = shared_from_this();
  // The framework's answer is shaped by answer_rows: a list of maps as rows, anything else as one
  // {"response": ...} row.
  json::value answer = co_await query_answer(std::move(query), std::move(kwargs));
  co_return answer_rows(std::move(answer));
}

Task<void> GraphitiGraphRAGDataStore::delete_by_document_id(std::string document_id, json::object) {
  auto self = shared_from_this();
  // The instance is required before the lookup, so a store without one fails even when there is
  // nothing to delete.
  auto graphiti = require_graphiti();
  std::vector<std::string> uuids = co_await _get_episode_uuids_by_document_id(document_id);
  // A document with no episodes is a no-op, not an error.
  if (uuids.empty()) co_return;
  std::vector<Task<void>> removals;
  removals.reserve(uuids.size());
  for (const auto& uuid : uuids) removals.push_back(graphiti->remove_episode(uuid));
  // All removals run to completion; a failed removal does not stop the others.
  auto outcomes = co_await tavlo_core::gather(std::move(removals));
  std::vector<std::exception_ptr> errors;
  for (const auto& outcome : outcomes) {
    if (outcome.error()) {
      tavlo_core::rethrow_if_cancelled(outcome.error());
      errors.push_back(outcome.error());
    }
  }
  if (errors.empty()) co_return;
  std::string joined;
  // For example, two failures "a" and "b" give "Failed to remove 2 episode(s): a; b", with the
  // first error as the cause.
  for (std::size_t i = 0; i < errors.size(); ++i) joined += (i ? "; " : "") + tavlo_core::exception_message(errors[i]);
  tavlo_core::ErrorInit init;
  init.message = "Failed to remove " + std::to_string(errors.size()) + " episode(s): " + joined;
  init.cause = errors.front();
  throw DatastoreRuntimeError(std::move(init));
}

Task<void> GraphitiGraphRAGDataStore::delete_by_chunk_id(std::string chunk_id, json::object) {
  auto self = shared_from_this();
  auto graphiti = require_graphiti();
  std::optional<std::string> uuid = co_await _get_episode_uuid_by_chunk_id(chunk_id);
  // An unknown chunk or an empty uuid returns quietly. A removal error propagates as it is, not
  // wrapped.
  if (!uuid || uuid->empty()) co_return;
  co_await graphiti->remove_episode(*uuid);
}

}  // namespace tavlo_datastore::graph_data_store
