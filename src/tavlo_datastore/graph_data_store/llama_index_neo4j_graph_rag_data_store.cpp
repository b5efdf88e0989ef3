/*
 * Deletes a document's or a chunk's share of a LlamaIndex Neo4j property graph through Cypher
 * statements run on the framework store. delete_by_document_id finds the document's chunk ids and
 * hands each one to delete_by_chunk_id. For each chunk, that method first collects the
 * neighbouring chunk nodes, then deletes the mentioned nodes, the relationships and the chunk
 * node, prunes neighbours left unconnected, and moves remaining triplet_source_id values to other
 * chunks. create reads the server version once, and _generate_query uses it to choose between the
 * two CALL subquery syntaxes. Each step wraps its failures, except cancellation, in a
 * DatastoreValueError that names the step and the chunk.
 */
#include "tavlo_datastore/graph_data_store/llama_index_neo4j_graph_rag_data_store.hpp"

#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::graph_data_store {

namespace json = boost::json;
using tavlo_core::Task;

namespace {

// A statement text: a line break, each line after its indentation and followed by a
// line break, then the first line's indentation once more.
std::string statement(std::initializer_list<std::pair<int, std::string_view>> lines) {
  // Example: {{12, "MATCH (n)"}} gives a line break, twelve spaces, "MATCH (n)", a line break,
  // then twelve more spaces; the list must hold at least one line, since the first line's indent
  // is read at the end.
  std::string text = "\n";
  for (const auto& [indent, line] : lines) {
    text.append(static_cast<std::size_t>(indent), ' ');
    text.append(line);
    text += '\n';
  }
  text.append(static_cast<std::size_t>(lines.begin()->first), ' ');
  return text;
}

// The chunk id of every node of the document. Chunk nodes carry the document id but no
// triplet_source_id: their own id is their chunk's.
const std::string kDocumentLookup = statement({
    {12, "MATCH (n)"},
    {12, "WHERE n.document_id = $document_id"},
    {12, "RETURN DISTINCT coalesce(n.triplet_source_id, CASE WHEN n:Chunk THEN n.id END) AS triplet_source_id"},
});
// Returns the nodes the chunk MENTIONS that have no incoming or outgoing non-MENTIONS relationship
// with a triplet_source_id other than this chunk. In Cypher, a relationship with no
// triplet_source_id compares as null and does not keep its node.
const std::string kMentionedNodes = statement({
    {12, "MATCH (startNode {id: $chunk_id})-[:MENTIONS]->(mentionedNode)"},
    {12, "WHERE NOT EXISTS {"},
    {16, "MATCH (mentionedNode)-[r]->()"},
    {16, "WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id"},
    {12, "} AND NOT EXISTS {"},
    {16, "MATCH ()-[r]->(mentionedNode)"},
    {16, "WHERE type(r) <> 'MENTIONS' AND r.triplet_source_id <> $chunk_id"},
    {12, "}"},
    {12, "RETURN mentionedNode.id AS id"},
});
// Deletes every relationship, of any type and direction, whose triplet_source_id is the chunk.
const std::string kRelationshipDeletion = statement({
    {12, "MATCH ()-[r]->()"},
    {12, "WHERE r.triplet_source_id = $chunk_id"},
    {12, "DELETE r"},
});
// The chunk nodes next to what the cascade deletes: the chunk node, the nodes it
// mentions and the relationships extracted from it.
const std::string kNeighbourChunks = statement({
    {12, "CALL {"},
    {16, "MATCH ({id: $chunk_id})--(c:Chunk) RETURN c"},
    {16, "UNION"},
    {16, "MATCH ({id: $chunk_id})-[:MENTIONS]->()--(c:Chunk) RETURN c"},
    {16, "UNION"},
    {16, "MATCH ()-[r]-(c:Chunk) WHERE r.triplet_source_id = $chunk_id RETURN c"},
    {12, "}"},
    {12, "WITH c WHERE c.id <> $chunk_id"},
    {12, "RETURN DISTINCT c.id AS id"},
});
// Runs after the other deletions, so a neighbour chunk that has just lost its last relationship is
// found with no links and deleted.
const std::string kOrphanPruning = statement({
    {12, "MATCH (c:Chunk)"},
    {12, "WHERE c.id IN $chunk_ids AND NOT (c)--()"},
    {12, "DELETE c"},
});

// Example: ("deletion of relationships", "c1") gives "Error during deletion of relationships
// (Chunk ID: c1). Check the datastore connection and configuration, then retry."
std::string step_message(std::string_view what, std::string_view chunk_id) {
  return "Error during " + std::string(what) + " (Chunk ID: " + std::string(chunk_id) +
         "). Check the datastore connection and configuration, then retry.";
}

// The original exception is kept as the cause of the DatastoreValueError.
[[noreturn]] void raise_value_error(std::string message, std::exception_ptr cause) {
  tavlo_core::ErrorInit init;
  init.message = std::move(message);
  init.cause = std::move(cause);
  throw DatastoreValueError(std::move(init));
}

json::object chunk_parameters(const std::string& chunk_id) {
  json::object parameters;
  parameters["chunk_id"] = chunk_id;
  return parameters;
}

// Strips surrounding spaces and one leading '+', then requires every remaining character to parse
// as a base-10 int64: " 5" gives 5 and "-1" gives -1, while "", "0-dev" and out-of-range values
// raise ValueError with the untrimmed piece quoted.
std::int64_t parse_piece(std::string_view piece) {
  std::string_view trimmed = piece;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) {
    throw tavlo_core::ValueError("invalid literal for int() with base 10: " +
                                 tavlo_datastore::internal::py_repr(std::string(piece)));
  }
  return value;
}

}  // namespace

// For the node bound as n: the node reached in one or two hops whose triplet_source_id is set and
// differs from the chunk; the smallest such id wins, so the choice does not depend on match order.
const std::string LlamaIndexNeo4jGraphRAGDataStore::NODE_PROPAGATION_SUBQUERY = statement({
    {8, "MATCH (n)-[*1..2]-(m)"},
    {8, "WHERE m.triplet_source_id IS NOT NULL AND m.triplet_source_id <> $chunk_id"},
    {8, "RETURN m.triplet_source_id AS new_id"},
    {8, "ORDER BY m.triplet_source_id"},
    {8, "LIMIT 1"},
});
// The same choice for a relationship bound as r: among r's endpoints that carry another chunk's
// triplet_source_id, the smallest id.
const std::string LlamaIndexNeo4jGraphRAGDataStore::RELATIONSHIP_PROPAGATION_SUBQUERY = statement({
    {8, "MATCH ()-[r]-(m)"},
    {8, "WHERE m.triplet_source_id IS NOT NULL AND m.triplet_source_id <> $chunk_id"},
    {8, "RETURN m.triplet_source_id AS new_id"},
    {8, "ORDER BY m.triplet_source_id"},
    {8, "LIMIT 1"},
});

LlamaIndexNeo4jGraphRAGDataStore::LlamaIndexNeo4jGraphRAGDataStore(
    ConstructionKey, std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker,
    std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker)
    : LlamaIndexGraphRAGDataStore(std::move(lm_invoker), std::move(em_invoker)) {}

// A null framework is an ImportError, and load runs before anything is built, so a missing
// framework fails before any connection is made.
std::shared_ptr<LlamaIndexNeo4jGraphRAGDataStore> LlamaIndexNeo4jGraphRAGDataStore::create(
    std::shared_ptr<LlamaIndexFramework> framework, std::string url, std::string username, std::string password,
    Args args) {
  if (!framework) throw tavlo_core::ImportError("No LlamaIndex framework is available");
  framework->load();
  auto store = std::make_shared<LlamaIndexNeo4jGraphRAGDataStore>(ConstructionKey{}, std::move(args.lm_invoker),
                                                                  std::move(args.em_invoker));
  json::object kwargs;
  kwargs["url"] = url;
  kwargs["username"] = username;
  kwargs["password"] = password;
  // url, username and password cannot be overridden: a duplicate key raises TypeError instead of
  // replacing them.
  for (const auto& [key, value] : args.kwargs) {
    if (kwargs.contains(key)) {
      throw tavlo_core::TypeError("Neo4jPropertyGraphStore() got multiple values for keyword argument '" +
                                  std::string(key) + "'");
    }
    kwargs[key] = value;
  }
  // The framework store is set before the probe because _get_neo4j_version_tuple queries through
  // framework_store().
  store->set_framework_store(framework->make_neo4j_property_graph_store(std::move(kwargs)));
  std::function<Task<std::vector<std::int64_t>>()> probe = [store] { return store->_get_neo4j_version_tuple(); };
  // The version is read once, synchronously, and cached for every later
  // _should_use_variable_scope_clause check.
  store->neo4j_version_tuple_ = utils::run_synchronously(std::move(probe));
  return store;
}

// Splits on dots into integers. An "aura" version is cut at its first '-' and gets a 0 appended:
// "5.27-aura" gives {5, 27, 0}, while "5.26.0" gives {5, 26, 0}.
std::vector<std::int64_t> LlamaIndexNeo4jGraphRAGDataStore::parse_version(std::string_view version) {
  std::vector<std::int64_t> tuple;
  bool aura = version.find("aura") != std::string_view::npos;
  std::string_view text = aura ? version.substr(0, version.find('-')) : version;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    tuple.push_back(parse_piece(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (aura) tuple.push_back(0);
  return tuple;
}

// Reads rows[0]["versions"][0] of dbms.components(); a missing level raises KeyError and a
// non-text version raises TypeError.
Task<std::vector<std::int64_t>> LlamaIndexNeo4jGraphRAGDataStore::_get_neo4j_version_tuple() {
  auto self = shared_from_this();
  auto store = framework_store();
  json::object no_arguments;
  json::value rows = co_await store->structured_query("CALL dbms.components()", std::move(no_arguments));
  const json::array* list = rows.if_array();
  if (!list || list->empty()) throw tavlo_core::KeyError("list index out of range");
  const json::object* first = (*list)[0].if_object();
  const json::value* versions = first ? first->if_contains("versions") : nullptr;
  if (!versions) throw tavlo_core::KeyError("'versions'");
  const json::array* texts = versions->if_array();
  if (!texts || texts->empty()) throw tavlo_core::KeyError("list index out of range");
  const json::string* version = (*texts)[0].if_string();
  if (!version) throw tavlo_core::TypeError("The server version is not a text");
  co_return parse_version(std::string_view(*version));
}

// True for versions at or above 5.23.0, compared element by element: {5, 23, 0} and {2025, 1} give
// true, while {5, 22, 9} gives false, and so does {5, 23}, because a shorter prefix compares as
// less.
bool LlamaIndexNeo4jGraphRAGDataStore::_should_use_variable_scope_clause() const {
  static const std::vector<std::int64_t> kFirst{5, 23, 0};
  return !std::lexicographical_compare(neo4j_version_tuple_.begin(), neo4j_version_tuple_.end(), kFirst.begin(),
                                       kFirst.end());
}

// Builds "MATCH … WHERE entity.triplet_source_id = $chunk_id", a CALL subquery and "SET
// entity.triplet_source_id = new_id". Newer servers get "CALL (entity) {…}" and older ones "CALL {
// WITH entity …}". entity must be the variable that match_statement binds.
std::string LlamaIndexNeo4jGraphRAGDataStore::_generate_query(std::string_view entity, std::string_view match_statement,
                                                              std::string_view subquery) const {
  std::string text;
  // Appended piece by piece (g++ 12 warns, wrongly, about operator+ on temporaries at -O2).
  const auto line = [&text](std::size_t indent, std::initializer_list<std::string_view> parts) {
    text += '\n';
    text.append(indent, ' ');
    for (std::string_view part : parts) text += part;
  };
  if (_should_use_variable_scope_clause()) {
    line(12, {"MATCH ", match_statement});
    line(12, {"WHERE ", entity, ".triplet_source_id = $chunk_id"});
    line(12, {"CALL (", entity, ") {"});
    line(14, {subquery});
    line(12, {"}"});
    line(12, {"SET ", entity, ".triplet_source_id = new_id"});
    // An empty line closes the text with a line break and the indentation, as statement does.
    line(12, {});
  } else {
    line(8, {"MATCH ", match_statement});
    line(8, {"WHERE ", entity, ".triplet_source_id = $chunk_id"});
    line(8, {"CALL {"});
    line(12, {"WITH ", entity});
    line(12, {subquery});
    line(8, {"}"});
    line(8, {"SET ", entity, ".triplet_source_id = new_id"});
    line(8, {});
  }
  return text;
}

// param_map is passed only when parameters are given; the answer comes back as rows through query.
Task<std::vector<json::object>> LlamaIndexNeo4jGraphRAGDataStore::run(std::string text,
                                                                      std::optional<json::object> parameters) {
  auto self = shared_from_this();
  json::object kwargs;
  if (parameters) kwargs["param_map"] = std::move(*parameters);
  co_return co_await query(std::move(text), std::move(kwargs));
}

// The named options are ignored. Cancellation escapes unwrapped through rethrow_if_cancelled; any
// other error, including a chunk deletion's own DatastoreValueError, becomes the cause of one
// document-level DatastoreValueError.
Task<void> LlamaIndexNeo4jGraphRAGDataStore::delete_by_document_id(std::string document_id, json::object) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    json::object parameters;
    parameters["document_id"] = document_id;
    auto rows = co_await run(kDocumentLookup, std::move(parameters));
    std::vector<std::string> chunk_ids;
    for (const auto& row : rows) {
      const json::value* id = row.if_contains("triplet_source_id");
      // A node that names no chunk (neither extracted from one nor a chunk) is skipped.
      if (!id || id->is_null()) continue;
      // Non-string ids are turned into text with py_str, so a numeric id still matches a chunk.
      chunk_ids.push_back(id->is_string() ? std::string(id->get_string()) : tavlo_datastore::internal::py_str(*id));
    }
    // Chunks are deleted one after another; the first failure stops the rest.
    for (const auto& chunk_id : chunk_ids) co_await delete_by_chunk_id(chunk_id);
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) {
    raise_value_error("Error during deletion by document ID: " + document_id +
                          ". Check the datastore connection and configuration, then retry.",
                      failure);
  }
}

// The neighbours are collected before anything is deleted, because the links that find them are
// removed by the later steps. The steps then run in a fixed order, and the first failure stops the
// cascade; any failure reaches the caller as a cascade-level DatastoreValueError whose cause is
// the step's error.
Task<void> LlamaIndexNeo4jGraphRAGDataStore::delete_by_chunk_id(std::string chunk_id, json::object) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    std::vector<std::string> neighbours;
    std::exception_ptr collect_failure;
    try {
      neighbours = co_await _collect_neighbour_chunks(chunk_id);
    } catch (...) {
      tavlo_core::rethrow_if_cancelled();
      collect_failure = std::current_exception();
    }
    // A collect failure is raised with the pruning message, then caught below and wrapped again
    // with the cascade message.
    if (collect_failure) {
      raise_value_error(
          "Error during pruning of orphaned chunks. Check the datastore connection and configuration, then retry.",
          collect_failure);
    }
    co_await _delete_mentioned_nodes(chunk_id);
    co_await _delete_relationships(chunk_id);
    co_await _delete_chunk_node(chunk_id);
    co_await _prune_orphaned_chunks(std::move(neighbours));
    co_await _propagate_triplet_source_ids(chunk_id);
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) raise_value_error(step_message("cascade deletion", chunk_id), failure);
}

Task<void> LlamaIndexNeo4jGraphRAGDataStore::_delete_mentioned_nodes(std::string chunk_id) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    auto rows = co_await run(kMentionedNodes, chunk_parameters(chunk_id));
    std::vector<std::string> ids;
    // Rows without an id are skipped; the remaining ids go to the framework's delete in one call.
    for (const auto& row : rows) {
      const json::value* id = row.if_contains("id");
      if (!id) continue;
      ids.push_back(id->is_string() ? std::string(id->get_string()) : tavlo_datastore::internal::py_str(*id));
    }
    auto store = framework_store();
    co_await store->delete_(std::move(ids), std::nullopt);
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) raise_value_error(step_message("deletion of mentioned nodes", chunk_id), failure);
}

Task<void> LlamaIndexNeo4jGraphRAGDataStore::_delete_relationships(std::string chunk_id) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_await run(kRelationshipDeletion, chunk_parameters(chunk_id));
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) raise_value_error(step_message("deletion of relationships", chunk_id), failure);
}

Task<void> LlamaIndexNeo4jGraphRAGDataStore::_delete_chunk_node(std::string chunk_id) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    json::object properties;
    properties["id"] = chunk_id;
    auto store = framework_store();
    // Deletes by the id property, not by node id, so every node whose id equals the chunk id is
    // removed.
    co_await store->delete_(std::nullopt, std::move(properties));
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) raise_value_error(step_message("deletion of chunk node", chunk_id), failure);
}

Task<std::vector<std::string>> LlamaIndexNeo4jGraphRAGDataStore::_collect_neighbour_chunks(std::string chunk_id) {
  auto self = shared_from_this();
  // Errors are not wrapped here; delete_by_chunk_id wraps them. Only text ids are kept.
  auto rows = co_await run(kNeighbourChunks, chunk_parameters(chunk_id));
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    const json::value* id = row.if_contains("id");
    if (id && id->is_string()) ids.emplace_back(id->get_string());
  }
  co_return ids;
}

Task<void> LlamaIndexNeo4jGraphRAGDataStore::_prune_orphaned_chunks(std::vector<std::string> chunk_ids) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    json::array ids;
    // The ids are moved into a JSON array, which the statement receives as the $chunk_ids list.
    for (auto& id : chunk_ids) ids.emplace_back(std::move(id));
    json::object parameters;
    parameters["chunk_ids"] = std::move(ids);
    co_await run(kOrphanPruning, std::move(parameters));
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) {
    raise_value_error(
        "Error during pruning of orphaned chunks. Check the datastore connection and configuration, then retry.",
        failure);
  }
}

Task<void> LlamaIndexNeo4jGraphRAGDataStore::_propagate_triplet_source_ids(std::string chunk_id) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    // Nodes are updated before relationships; a node failure skips the relationship update.
    co_await _update_triplet_source_id_for_nodes(chunk_id);
    co_await _update_triplet_source_id_for_relationships(chunk_id);
  } catch (...) {
    tavlo_core::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) raise_value_error(step_message("propagation of triplet source IDs", chunk_id), failure);
}

Task<void> LlamaIndexNeo4jGraphRAGDataStore::_update_triplet_source_id_for_nodes(std::string chunk_id) {
  auto self = shared_from_this();
  // "n" must match the variable that NODE_PROPAGATION_SUBQUERY refers to.
  co_await run(_generate_query("n", "(n)", NODE_PROPAGATION_SUBQUERY), chunk_parameters(chunk_id));
}

Task<void> LlamaIndexNeo4jGraphRAGDataStore::_update_triplet_source_id_for_relationships(std::string chunk_id) {
  auto self = shared_from_this();
  // "r" must match the variable that RELATIONSHIP_PROPAGATION_SUBQUERY refers to.
  co_await run(_generate_query("r", "()-[r]-()", RELATIONSHIP_PROPAGATION_SUBQUERY), chunk_parameters(chunk_id));
}

}  // namespace tavlo_datastore::graph_data_store
