// The contracts of the older graph stores: upsert argument resolution and its
// warnings, the call forms, the declared bodies, the graph-RAG contract, the schema
// types, the constants and the exploration mixin.

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/record.hpp"
#include "tavlo_datastore/core/capabilities/agentic_graph_capability.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/graph_data_store.hpp"
#include "tavlo_datastore/graph_data_store/graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/mixins.hpp"
#include "tavlo_datastore/graph_data_store/schema.hpp"
#include "tavlo_datastore/graph_data_store/utils.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::graph_data_store;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;

// The default message of DatastoreNotImplementedError, which every declared body below must raise.
const std::string NOT_IMPLEMENTED = "This datastore operation is not implemented. Use a datastore that supports it.";
// The exact text logged once for each legacy-form upsert_node call.
const std::string NODE_WARNING =
    "DeprecationWarning: Calling upsert_node with positional string arguments is deprecated. Pass a Node object via "
    "the 'node' keyword argument instead, e.g.: await store.upsert_node(node=Node(type=label, metadata={...})). The "
    "legacy interface will be removed in a future version.";
// The exact text logged once for each legacy-form upsert_relationship call.
const std::string EDGE_WARNING =
    "DeprecationWarning: Calling upsert_relationship with positional string arguments is deprecated. Pass an Edge "
    "object via the 'edge' keyword argument instead, e.g.: await store.upsert_relationship(edge=Edge(type=relation, "
    "source_id=..., target_id=..., metadata={...})). The legacy interface will be removed in a future version.";
// The DatastoreValueError message when neither a node nor all three legacy texts are given.
const std::string NODE_ARGS =
    "Either provide a 'node' (Node) or all of 'label', 'identifier_key', and 'identifier_value' as positional "
    "arguments.";
const std::string EDGE_ARGS =
    "Either provide an 'edge' (Edge) or all of 'node_source_key', 'node_source_value', 'relation', 'node_target_key', "
    "and 'node_target_value' as positional arguments.";

// The deprecation warnings logged while it lives.
class Warnings {
 public:
  // Only warn-level records from the deprecation logger count, so unrelated log output does not
  // break the comparisons. Each case creates its own Warnings to start with an empty capture.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (r.logger == tavlo_datastore::core::capabilities::DEPRECATION_LOGGER_NAME && r.level == spdlog::level::warn) {
        out.push_back(r.message);
      }
    }
    return out;
  }

 private:
  tavlo_test::LogCapture capture_;
};

// Runs f and returns the what() of the first E it throws. If nothing is thrown, it records a
// non-fatal failure and returns an empty string. Errors of other types propagate.
template <class E, class F>
std::string message_of(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(GraphDataStoreContract, NodeArgumentsResolveFromTheRecordOrTheLegacyForm) {
  // A node record maps to label = type, identifier_key "id", identifier_value = id, and properties
  // = metadata.
  const Node person{.id = "n-1", .type = "Person", .metadata = {{"name", "Alice"}, {"age", 30}}};
  struct Case {
    const char* name;
    UpsertNodeArgs args;
    LegacyNodeParams expected;
    bool warns;
  };
  // A record wins over legacy texts and never warns. Its empty metadata becomes nullopt, while a
  // legacy empty map stays an empty map. The legacy fields are optionals, so an empty string still
  // counts as given.
  const Case cases[] = {
      {"record", {.node = person},
       {.label = "Person", .identifier_key = "id", .identifier_value = "n-1",
        .properties = json::object{{"name", "Alice"}, {"age", 30}}},
       false},
      {"record wins over legacy texts",
       {.label = "Other", .identifier_key = "k", .identifier_value = "v", .properties = json::object{{"x", 1}},
        .node = person},
       {.label = "Person", .identifier_key = "id", .identifier_value = "n-1",
        .properties = json::object{{"name", "Alice"}, {"age", 30}}},
       false},
      {"record with empty metadata", {.node = Node{.id = "p1", .type = "Person", .metadata = {}}},
       {.label = "Person", .identifier_key = "id", .identifier_value = "p1", .properties = std::nullopt}, false},
      {"legacy with properties",
       {.label = "Person", .identifier_key = "name", .identifier_value = "Alice", .properties = json::object{{"age", 30}}},
       {.label = "Person", .identifier_key = "name", .identifier_value = "Alice", .properties = json::object{{"age", 30}}},
       true},
      {"legacy without properties", {.label = "Person", .identifier_key = "name", .identifier_value = "Alice"},
       {.label = "Person", .identifier_key = "name", .identifier_value = "Alice", .properties = std::nullopt}, true},
      {"legacy with an empty map",
       {.label = "Person", .identifier_key = "name", .identifier_value = "Alice", .properties = json::object{}},
       {.label = "Person", .identifier_key = "name", .identifier_value = "Alice", .properties = json::object{}}, true},
      {"an empty text counts as given", {.label = "Person", .identifier_key = "name", .identifier_value = ""},
       {.label = "Person", .identifier_key = "name", .identifier_value = "", .properties = std::nullopt}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Warnings warnings;
    // Resolution is static and needs no store instance.
    EXPECT_EQ(BaseGraphDataStore::resolve_upsert_node_args(c.args), c.expected);
    EXPECT_EQ(warnings.texts(), c.warns ? std::vector<std::string>{NODE_WARNING} : std::vector<std::string>{});
  }
  // The resolved map is a copy.
  LegacyNodeParams p = BaseGraphDataStore::node_to_legacy_params(person);
  // Erasing from the result leaves person untouched, which shows node_to_legacy_params copies the
  // metadata.
  p.properties->erase("name");
  EXPECT_TRUE(person.metadata.contains("name"));

  Warnings warnings;
  // One form lacks identifier_value; the other has only properties. Both throw NODE_ARGS.
  for (const UpsertNodeArgs& args : {UpsertNodeArgs{.label = "Person", .identifier_key = "name"},
                                     UpsertNodeArgs{.properties = json::object{{"age", 30}}}}) {
    EXPECT_EQ(message_of<DatastoreValueError>([&] { BaseGraphDataStore::resolve_upsert_node_args(args); }), NODE_ARGS);
  }
  // Invalid arguments throw without warning first.
  EXPECT_TRUE(warnings.texts().empty());
}

TEST(GraphDataStoreContract, RelationshipArgumentsResolveFromTheRecordOrTheLegacyForm) {
  // An edge maps to "id" keys for both ends, source_id and target_id as the values, type as the
  // relation, and metadata as properties.
  const Edge knows{.type = "KNOWS", .source_id = "alice-id", .target_id = "bob-id", .metadata = {{"since", 2020}}};
  {
    Warnings warnings;
    // The edge wins over the legacy texts given alongside it, and no warning is logged.
    UpsertRelationshipArgs both{.node_source_key = "x", .node_source_value = "y", .relation = "R",
                                .node_target_key = "x", .node_target_value = "z", .edge = knows};
    EXPECT_EQ(BaseGraphDataStore::resolve_upsert_relationship_args(both),
              (LegacyRelationshipParams{.node_source_key = "id", .node_source_value = "alice-id", .relation = "KNOWS",
                                        .node_target_key = "id", .node_target_value = "bob-id",
                                        .properties = json::object{{"since", 2020}}}));
    EXPECT_TRUE(warnings.texts().empty());
  }
  const UpsertRelationshipArgs full{.node_source_key = "name", .node_source_value = "Alice", .relation = "KNOWS",
                                    .node_target_key = "name", .node_target_value = "Bob"};
  {
    Warnings warnings;
    EXPECT_EQ(BaseGraphDataStore::resolve_upsert_relationship_args(full),
              (LegacyRelationshipParams{.node_source_key = "name", .node_source_value = "Alice", .relation = "KNOWS",
                                        .node_target_key = "name", .node_target_value = "Bob",
                                        .properties = std::nullopt}));
    EXPECT_EQ(warnings.texts(), std::vector<std::string>{EDGE_WARNING});
  }
  Warnings warnings;
  // Each of the five legacy fields is removed in turn. All five are required, and any one missing
  // gives EDGE_ARGS without a warning.
  for (int missing = 0; missing < 5; ++missing) {
    UpsertRelationshipArgs args = full;
    // Pointers into the local copy let the loop reset the field at index missing.
    std::optional<std::string>* fields[] = {&args.node_source_key, &args.node_source_value, &args.relation,
                                            &args.node_target_key, &args.node_target_value};
    fields[missing]->reset();
    EXPECT_EQ(message_of<DatastoreValueError>([&] { BaseGraphDataStore::resolve_upsert_relationship_args(args); }),
              EDGE_ARGS);
  }
  EXPECT_TRUE(warnings.texts().empty());
}

// Records what each operation was given (the upserts resolved first, as every store
// does), or defers to the contract's declared bodies.
class RecordingStore : public BaseGraphDataStore {
 public:
  // With defer true, both upserts forward to the BaseGraphDataStore bodies. With false, they
  // record the resolved parameters instead.
  explicit RecordingStore(bool defer) : defer_(defer) {}
  using BaseGraphDataStore::upsert_node;
  using BaseGraphDataStore::upsert_relationship;

  // The resolved parameters, in call order.
  std::vector<LegacyNodeParams> nodes;
  std::vector<LegacyRelationshipParams> edges;

  Task<std::optional<Node>> upsert_node(UpsertNodeArgs args) override {
    if (defer_) co_return co_await BaseGraphDataStore::upsert_node(std::move(args));
    nodes.push_back(resolve_upsert_node_args(std::move(args)));
    // The id and type come from the resolved parameters, so callers see the record's id whichever
    // form was used.
    co_return Node{.id = nodes.back().identifier_value, .type = nodes.back().label, .metadata = {}};
  }
  Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs args) override {
    if (defer_) co_return co_await BaseGraphDataStore::upsert_relationship(std::move(args));
    edges.push_back(resolve_upsert_relationship_args(std::move(args)));
    co_return std::nullopt;
  }
  // The other operations always forward to the contract bodies, whatever defer_ is.
  Task<bool> delete_node(std::string a, std::string b, std::string c) override {
    co_return co_await BaseGraphDataStore::delete_node(a, b, c);
  }
  Task<bool> delete_relationship(std::string a, std::string b, std::string c, std::string d, std::string e) override {
    co_return co_await BaseGraphDataStore::delete_relationship(a, b, c, d, e);
  }
  Task<std::vector<json::object>> query(std::string q, std::optional<json::object> p) override {
    co_return co_await BaseGraphDataStore::query(q, p);
  }
  Task<TraversalResult> traverse_graph(TraverseGraphArgs args) override {
    co_return co_await BaseGraphDataStore::traverse_graph(std::move(args));
  }
  Task<void> close() override { co_await BaseGraphDataStore::close(); }

 private:
  bool defer_;
};

// A store that leaves one operation out cannot be made.
class WithoutTraversal : public BaseGraphDataStore {
 public:
  // Overrides every operation except traverse_graph, so the class cannot be instantiated.
  Task<std::optional<Node>> upsert_node(UpsertNodeArgs) override { co_return std::nullopt; }
  Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs) override { co_return std::nullopt; }
  Task<bool> delete_node(std::string, std::string, std::string) override { co_return false; }
  Task<bool> delete_relationship(std::string, std::string, std::string, std::string, std::string) override {
    co_return false;
  }
  Task<std::vector<json::object>> query(std::string, std::optional<json::object>) override {
    co_return std::vector<json::object>{};
  }
  Task<void> close() override { co_return; }
};

TEST(GraphDataStoreContract, CallFormsAndDeclaredBodies) {
  static_assert(std::is_abstract_v<BaseGraphDataStore>);
  static_assert(std::is_abstract_v<WithoutTraversal>);
  // A traversal defaults to depth 3.
  EXPECT_EQ(TraverseGraphArgs{}.depth, 3);

  auto store = std::make_shared<RecordingStore>(false);
  const Node node{.id = "n-1", .type = "Person", .metadata = {{"name", "Alice"}}};
  const Edge edge{.type = "KNOWS", .source_id = "a", .target_id = "b", .metadata = {}};
  Warnings warnings;
  // The Node overload and UpsertNodeArgs{.node} resolve to equal parameters (nodes[0] ==
  // nodes[1]), and neither warns.
  EXPECT_EQ(syncify(store->upsert_node(node))->id, "n-1");
  UpsertNodeArgs by_name{.node = node};
  syncify(store->upsert_node(by_name));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // These legacy positional overloads are marked deprecated at compile time, so the diagnostic is
  // silenced for these two calls only. Each still logs one runtime warning.
  syncify(store->upsert_node("Person", "name", "Alice", json::object{{"age", 30}}));
  syncify(store->upsert_relationship("name", "Alice", "KNOWS", "name", "Bob"));
#pragma GCC diagnostic pop
  syncify(store->upsert_relationship(edge));
  // Three nodes: two from the record forms and one from the legacy call.
  ASSERT_EQ(store->nodes.size(), 3u);
  EXPECT_EQ(store->nodes[0], store->nodes[1]);
  EXPECT_EQ(store->nodes[2], (LegacyNodeParams{.label = "Person", .identifier_key = "name",
                                               .identifier_value = "Alice", .properties = json::object{{"age", 30}}}));
  ASSERT_EQ(store->edges.size(), 2u);
  EXPECT_EQ(store->edges[0].node_source_value, "Alice");
  // The legacy relationship was given no properties, so it resolves to nullopt.
  EXPECT_FALSE(store->edges[0].properties);
  EXPECT_EQ(store->edges[1].node_source_value, "a");
  // Exactly one warning per legacy call, in call order.
  EXPECT_EQ(warnings.texts(), (std::vector<std::string>{NODE_WARNING, EDGE_WARNING}));

  // The contract's own bodies, reached only by deferring to them.
  auto deferring = std::make_shared<RecordingStore>(true);
  // The task is created first and run only inside message_of, so the declared body must raise when
  // the task runs, not when it is created.
  const auto not_implemented = [](auto task) {
    EXPECT_EQ(message_of<DatastoreNotImplementedError>([&] { syncify(std::move(task)); }), NOT_IMPLEMENTED);
  };
  not_implemented(deferring->upsert_node(node));
  not_implemented(deferring->upsert_relationship(edge));
  not_implemented(deferring->delete_node("L", "id", "1"));
  not_implemented(deferring->delete_relationship("id", "1", "R", "id", "2"));
  not_implemented(deferring->query("MATCH (n) RETURN n", std::nullopt));
  not_implemented(deferring->traverse_graph(TraverseGraphArgs{.node_properties = {{"a", 1}}}));
  not_implemented(deferring->close());
}

class PartialRag : public BaseGraphRAGDataStore {
 public:
  Task<std::vector<json::object>> query(std::string q, json::object kwargs) override {
    co_return co_await BaseGraphRAGDataStore::query(q, kwargs);
  }
  Task<void> delete_by_document_id(std::string id, json::object kwargs) override {
    co_await BaseGraphRAGDataStore::delete_by_document_id(id, kwargs);
  }
};

class DeferringRag : public PartialRag {
 public:
  Task<void> delete_by_chunk_id(std::string id, json::object kwargs) override {
    co_await BaseGraphRAGDataStore::delete_by_chunk_id(id, kwargs);
  }
};

TEST(GraphRAGDataStoreContract, AbstractWithDeclaredBodies) {
  static_assert(std::is_abstract_v<BaseGraphRAGDataStore>);
  static_assert(std::is_abstract_v<PartialRag>);
  std::shared_ptr<BaseGraphRAGDataStore> store = std::make_shared<DeferringRag>();
  // The extra keyword map is accepted and forwarded, and the base bodies still raise.
  const json::object extra{{"mode", "hybrid"}, {"top_k", 5}};
  EXPECT_EQ(message_of<DatastoreNotImplementedError>([&] { syncify(store->query("who?", extra)); }), NOT_IMPLEMENTED);
  // Called without a map, so the keyword argument has a default.
  EXPECT_EQ(message_of<DatastoreNotImplementedError>([&] { syncify(store->delete_by_document_id("d1")); }),
            NOT_IMPLEMENTED);
  EXPECT_EQ(message_of<DatastoreNotImplementedError>([&] { syncify(store->delete_by_chunk_id("c1", extra)); }),
            NOT_IMPLEMENTED);
}

TEST(GraphSchema, EnumerationsAndTriplets) {
  using tavlo_datastore::internal::parse_enum;
  // This namespace's RelationshipDirection and Triplet are separate types from the capabilities
  // types of the same names.
  static_assert(!std::is_same_v<RelationshipDirection, tavlo_datastore::core::capabilities::RelationshipDirection>);
  static_assert(!std::is_same_v<Triplet, tavlo_datastore::core::capabilities::Triplet>);
  const std::vector<std::pair<RelationshipDirection, std::string>> directions = {
      {RelationshipDirection::OUTGOING, "outgoing"},
      {RelationshipDirection::INCOMING, "incoming"},
      {RelationshipDirection::BOTH, "both"}};
  for (const auto& [member, text] : directions) {
    EXPECT_EQ(to_string(member), text);
    // A direction compares equal to its value text. Parsing is case-sensitive, so "BOTH" and
    // "Source" are rejected below.
    EXPECT_TRUE(member == text);
    EXPECT_EQ(parse_enum<RelationshipDirection>(text), member);
  }
  const std::vector<std::pair<SearchPosition, std::string>> positions = {
      {SearchPosition::SOURCE, "source"},
      {SearchPosition::RELATIONSHIP, "relationship"},
      {SearchPosition::TARGET, "target"}};
  for (const auto& [member, text] : positions) {
    EXPECT_EQ(to_string(member), text);
    EXPECT_EQ(parse_enum<SearchPosition>(text), member);
  }
  EXPECT_THROW(parse_enum<RelationshipDirection>("BOTH"), tavlo_core::ValueError);
  EXPECT_THROW(parse_enum<SearchPosition>("Source"), tavlo_core::ValueError);

  const Triplet t{.source = Node{.id = "a", .type = "P", .metadata = {}},
                  .relationship = Edge{.type = "KNOWS", .source_id = "a", .target_id = "b", .metadata = {{"w", 1}}},
                  .target = Node{.id = "b", .type = "P", .metadata = {}}};
  // to_json followed by from_json gives back an equal Triplet.
  EXPECT_EQ(Triplet::from_json(json::value(t.to_json())), t);
  try {
    // The keys missing from source and relationship add no entries. The two entries, in field
    // order, are the non-string relationship type and the absent target.
    Triplet::from_json(json::value{{"source", {{"id", "a"}}}, {"relationship", {{"type", 5}}}});
    FAIL() << "expected a validation error";
  } catch (const tavlo_core::ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].loc, "relationship.type");
    EXPECT_EQ(e.errors()[1].loc, "target");
    EXPECT_EQ(e.errors()[1].type, "missing");
  }
}

TEST(GraphConstants, NamesAndValues) {
  using namespace tavlo_datastore::graph_data_store::utils;
  // The reranker type compares with its lowercase text, and parsing rejects the uppercase member
  // name.
  EXPECT_TRUE(GraphitiRerankerType::NONE == "none");
  EXPECT_TRUE(GraphitiRerankerType::LM_BASED == "lm_based");
  EXPECT_EQ(tavlo_datastore::internal::parse_enum<GraphitiRerankerType>("none"), GraphitiRerankerType::NONE);
  EXPECT_THROW(tavlo_datastore::internal::parse_enum<GraphitiRerankerType>("NONE"), tavlo_core::ValueError);
  // Pins the LightRAG key, constant and storage-name texts.
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {LightRAGKeys::ENTITY_TYPE, "entity_type"},
      {LightRAGKeys::ENTITY_ID, "entity_id"},
      {LightRAGKeys::SOURCE_ID, "source_id"},
      {LightRAGKeys::ROLE, "role"},
      {LightRAGKeys::CONTENT, "content"},
      {LightRAGConstants::CHUNK_TYPE, "__CHUNK__"},
      {LightRAGConstants::DEVELOPER_ROLE, "developer"},
      {LightRAGConstants::EMBEDDING_PAYLOAD_TEST, "Hello, world!"},
      {LightRAGConstants::FILE_TYPE, "__FILE__"},
      {LightRAGPostgresStorageConstants::DOC_STATUS_STORAGE, "PGDocStatusStorage"},
      {LightRAGPostgresStorageConstants::GRAPH_STORAGE, "PGGraphStorage"},
      {LightRAGPostgresStorageConstants::KV_STORAGE, "PGKVStorage"},
      {LightRAGPostgresStorageConstants::VECTOR_STORAGE, "PGVectorStorage"}};
  for (const auto& [value, text] : table) EXPECT_EQ(value, text);
}

using namespace tavlo_datastore::graph_data_store::mixins;

// Every tool but search_constrained: still abstract.
class SevenTools : public AgenticGraphToolsMixin {
 public:
  // Each tool forwards to the mixin's declared body, so a call reaches the NotImplemented raise.
  Task<std::vector<json::object>> read_only_query(std::string q, ReadOnlyQueryOptions o) override {
    co_return co_await AgenticGraphToolsMixin::read_only_query(q, o);
  }
  Task<std::vector<Triplet>> get_neighborhood(GetNeighborhoodArgs a) override {
    co_return co_await AgenticGraphToolsMixin::get_neighborhood(a);
  }
  Task<std::vector<Node>> search_node(std::string q, SearchNodeOptions o) override {
    co_return co_await AgenticGraphToolsMixin::search_node(q, o);
  }
  Task<std::vector<Triplet>> search_relationship(std::string q, SearchRelationshipOptions o) override {
    co_return co_await AgenticGraphToolsMixin::search_relationship(q, o);
  }
  Task<std::vector<Triplet>> search_rel_of_node(std::string q, std::string n, SearchRelOfNodeOptions o) override {
    co_return co_await AgenticGraphToolsMixin::search_rel_of_node(q, n, o);
  }
  Task<std::vector<Node>> search_target_of_rel(std::string q, std::string r, SearchTargetOfRelOptions o) override {
    co_return co_await AgenticGraphToolsMixin::search_target_of_rel(q, r, o);
  }
  Task<std::vector<Node>> search_autocomplete(std::string q, std::string p, std::string v,
                                              SearchAutocompleteOptions o) override {
    co_return co_await AgenticGraphToolsMixin::search_autocomplete(q, p, v, o);
  }
};

class AllTools : public SevenTools {
 public:
  // Adding the last tool makes AllTools concrete.
  Task<ConstrainedSearchResult> search_constrained(std::string q, SearchPosition p,
                                                   SearchConstrainedOptions o) override {
    co_return co_await AgenticGraphToolsMixin::search_constrained(q, p, o);
  }
};

// The required parameters cannot be left out.
template <class T>
concept RelOfNodeWithoutNodeId = requires(T& t, SearchRelOfNodeOptions o) { t.search_rel_of_node("q", o); };
// Each concept holds only if the call compiles with one required positional argument left out
// (node id, relationship type, or variable name). The static_asserts require that it does not
// compile, so the options struct cannot stand in for that argument.
template <class T>
concept TargetOfRelWithoutType = requires(T& t, SearchTargetOfRelOptions o) { t.search_target_of_rel("q", o); };
template <class T>
concept AutocompleteWithoutVar = requires(T& t, SearchAutocompleteOptions o) { t.search_autocomplete("q", "p", o); };

TEST(AgenticGraphToolsMixin, AbstractWithDefaultsAndDeclaredBodies) {
  static_assert(std::is_abstract_v<AgenticGraphToolsMixin>);
  static_assert(std::is_abstract_v<SevenTools>);
  static_assert(!std::is_abstract_v<AllTools>);
  static_assert(!RelOfNodeWithoutNodeId<AllTools>);
  static_assert(!TargetOfRelWithoutType<AllTools>);
  static_assert(!AutocompleteWithoutVar<AllTools>);
  // Defaults: a read-only query returns up to 100 results with a timeout of 60 and no parameters,
  // and search_rel_of_node searches in both directions.
  EXPECT_EQ(ReadOnlyQueryOptions{}.max_results, 100);
  EXPECT_EQ(ReadOnlyQueryOptions{}.timeout, 60);
  EXPECT_FALSE(ReadOnlyQueryOptions{}.parameters);
  EXPECT_EQ(SearchRelOfNodeOptions{}.direction, RelationshipDirection::BOTH);
  // Every limited tool defaults to a limit of 10.
  for (std::int64_t limit : {GetNeighborhoodArgs{}.limit, SearchNodeOptions{}.limit, SearchRelationshipOptions{}.limit,
                             SearchRelOfNodeOptions{}.limit, SearchTargetOfRelOptions{}.limit,
                             SearchAutocompleteOptions{}.limit, SearchConstrainedOptions{}.limit}) {
    EXPECT_EQ(limit, 10);
  }
  // AllTools can be instantiated, yet every tool still reaches a mixin body that raises the
  // not-implemented error.
  AllTools tools;
  const auto not_implemented = [](auto task) {
    EXPECT_EQ(message_of<DatastoreNotImplementedError>([&] { syncify(std::move(task)); }), NOT_IMPLEMENTED);
  };
  not_implemented(tools.read_only_query("MATCH (n) RETURN n", {}));
  not_implemented(tools.get_neighborhood({.node_id = "a"}));
  not_implemented(tools.search_node("al", {}));
  not_implemented(tools.search_relationship("KNO", {}));
  not_implemented(tools.search_rel_of_node("KNO", "a", {}));
  not_implemented(tools.search_target_of_rel("b", "KNOWS", {}));
  not_implemented(tools.search_autocomplete("b", "(a)-[:KNOWS]->(x)", "x", {}));
  not_implemented(tools.search_constrained("b", SearchPosition::RELATIONSHIP, {}));
}

}  // namespace
