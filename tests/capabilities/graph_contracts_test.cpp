// The plain contracts: graph (upsert argument resolution, agent), agentic graph
// (enumerations, Triplet) and file capabilities.

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "capabilities/capability_test_util.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_core/record.hpp"
#include "tavlo_datastore/core/capabilities/agentic_graph_capability.hpp"
#include "tavlo_datastore/core/capabilities/file_capability.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/enum.hpp"

namespace tavlo_test {
namespace {

using namespace tavlo_datastore::core::capabilities;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;
namespace json = boost::json;

// The message every declared contract body raises, checked for each operation below.
const char* const kDefaultNotImplemented =
    "This datastore operation is not implemented. Use a datastore that supports it.";

// Counts the deprecation warnings logged while it lives.
class WarningCapture {
 public:
  // Adds an ostream sink to the shared LoggerManager, so all log output while this object lives is
  // written into out_.
  WarningCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    tavlo_core::LoggerManager::add_sink(sink_);
  }
  // Removing the sink ends the capture, so each WarningCapture sees only messages logged during
  // its own scope.
  ~WarningCapture() { tavlo_core::LoggerManager::remove_sink(sink_); }
  // The search restarts one character past each hit, so overlapping hits count: "aa" occurs twice
  // in "aaa".
  int count(std::string_view needle) const {
    const auto text = out_.str();
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  // Declared before sink_ so the stream exists when the sink is built around it in the initializer
  // list.
  std::ostringstream out_;
  spdlog::sink_ptr sink_;
};

// A Node wins over any legacy fields. Its type becomes the label, the key is "id" with the node id
// as value, and its metadata, including its own "id" entry, becomes the properties. Empty metadata
// gives no properties. The legacy form is taken as given, even with an empty label, and logs one
// deprecation warning.
TEST(GraphCapabilityTest, NodeArgumentsResolveFromTheRecordOrTheLegacyForm) {
  const Node person{.id = "n1", .type = "Person", .metadata = {{"name", "Alice"}, {"age", 30}, {"id", "x"}}};
  struct Case {
    UpsertNodeArgs args;
    NodeParams expected;
    int warnings;
  };
  const Case cases[] = {
      {{.node = person},
       {.label = "Person", .identifier_key = "id", .identifier_value = "n1",
        .properties = json::object{{"name", "Alice"}, {"age", 30}, {"id", "x"}}},
       0},
      {{.node = person, .label = "Other", .identifier_key = "k", .identifier_value = "v"},
       {.label = "Person", .identifier_key = "id", .identifier_value = "n1",
        .properties = json::object{{"name", "Alice"}, {"age", 30}, {"id", "x"}}},
       0},
      {{.node = Node{.id = "n2", .type = "T", .metadata = {}}},
       {.label = "T", .identifier_key = "id", .identifier_value = "n2", .properties = std::nullopt},
       0},
      {{.label = "Person", .identifier_key = "name", .identifier_value = "Alice", .properties = json::object{{"age", 30}}},
       {.label = "Person", .identifier_key = "name", .identifier_value = "Alice", .properties = json::object{{"age", 30}}},
       1},
      {{.label = "", .identifier_key = "k", .identifier_value = "v"},
       {.label = "", .identifier_key = "k", .identifier_value = "v", .properties = std::nullopt},
       1},
  };
  for (const auto& c : cases) {
    WarningCapture capture;
    EXPECT_EQ(BaseGraphCapability::resolve_upsert_node_args(c.args), c.expected);
    EXPECT_EQ(capture.count("Calling upsert_node with positional string arguments is deprecated."), c.warnings);
  }
  // The decomposition copies the metadata.
  auto params = BaseGraphCapability::node_to_legacy_params(person);
  params.properties->erase("name");
  EXPECT_TRUE(person.metadata.contains("name"));

  WarningCapture capture;
  // Incomplete legacy arguments, or none at all, raise DatastoreValueError without logging a
  // deprecation warning.
  for (const auto& args : {UpsertNodeArgs{.label = "Person", .identifier_key = "name"}, UpsertNodeArgs{}}) {
    auto e = catch_as<DatastoreValueError>([&] { BaseGraphCapability::resolve_upsert_node_args(args); });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(),
                 "Either provide a 'node' (Node) or all of 'label', 'identifier_key', and 'identifier_value' as "
                 "positional arguments.");
  }
  EXPECT_EQ(capture.count("deprecated"), 0);
}

// An Edge maps to "id" keys on both ends, its type as the relation and its metadata as properties.
// The five legacy strings are used as given, with no properties and one warning.
TEST(GraphCapabilityTest, RelationshipArgumentsResolveFromTheRecordOrTheLegacyForm) {
  const Edge knows{.type = "KNOWS", .source_id = "alice-id", .target_id = "bob-id", .metadata = {{"since", 2020}}};
  {
    WarningCapture capture;
    EXPECT_EQ(BaseGraphCapability::resolve_upsert_relationship_args({.edge = knows}),
              (RelationshipParams{.node_source_key = "id", .node_source_value = "alice-id", .relation = "KNOWS",
                                  .node_target_key = "id", .node_target_value = "bob-id",
                                  .properties = json::object{{"since", 2020}}}));
    EXPECT_EQ(capture.count("deprecated"), 0);
  }
  {
    WarningCapture capture;
    EXPECT_EQ(BaseGraphCapability::resolve_upsert_relationship_args(
                  {.node_source_key = "name", .node_source_value = "Alice", .relation = "KNOWS",
                   .node_target_key = "name", .node_target_value = "Bob"}),
              (RelationshipParams{.node_source_key = "name", .node_source_value = "Alice", .relation = "KNOWS",
                                  .node_target_key = "name", .node_target_value = "Bob", .properties = std::nullopt}));
    EXPECT_EQ(capture.count("Calling upsert_relationship with positional string arguments is deprecated."), 1);
  }
  const UpsertRelationshipArgs full{.node_source_key = "a", .node_source_value = "b", .relation = "c",
                                    .node_target_key = "d", .node_target_value = "e"};
  // Clears each of the five legacy fields in turn; any one missing gives the same error.
  for (int missing = 0; missing < 5; ++missing) {
    auto args = full;
    // Pointers into the copy let the loop reset a field by index.
    std::optional<std::string>* fields[] = {&args.node_source_key, &args.node_source_value, &args.relation,
                                            &args.node_target_key, &args.node_target_value};
    fields[missing]->reset();
    auto e = catch_as<DatastoreValueError>([&] { BaseGraphCapability::resolve_upsert_relationship_args(args); });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(),
                 "Either provide an 'edge' (Edge) or all of 'node_source_key', 'node_source_value', 'relation', "
                 "'node_target_key', and 'node_target_value' as positional arguments.");
  }
}

// Defers every operation to the contract's declared bodies.
class DeferringGraph : public BaseGraphCapability {
 public:
  Task<std::optional<Node>> upsert_node(UpsertNodeArgs a) override { return BaseGraphCapability::upsert_node(std::move(a)); }
  Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs a) override {
    return BaseGraphCapability::upsert_relationship(std::move(a));
  }
  Task<std::vector<GraphRow>> retrieve(std::string q, std::optional<json::object> p) override {
    return BaseGraphCapability::retrieve(std::move(q), std::move(p));
  }
  Task<std::vector<GraphRow>> query(std::string q, std::optional<json::object> p) override {
    return BaseGraphCapability::query(std::move(q), std::move(p));
  }
  Task<json::value> delete_node(std::string l, std::string k, std::string v) override {
    return BaseGraphCapability::delete_node(std::move(l), std::move(k), std::move(v));
  }
  Task<std::int64_t> delete_nodes(json::object p, std::optional<std::string> l) override {
    return BaseGraphCapability::delete_nodes(std::move(p), std::move(l));
  }
  Task<json::value> delete_relationship(std::string a, std::string b, std::string c, std::string d,
                                        std::string e) override {
    return BaseGraphCapability::delete_relationship(std::move(a), std::move(b), std::move(c), std::move(d),
                                                    std::move(e));
  }
};

// Each override forwards its argument struct to the base contract's declared body.
class DeferringAgent : public BaseAgenticGraphCapability {
 public:
  Task<std::vector<Triplet>> get_neighborhood(GetNeighborhoodArgs a) override {
    return BaseAgenticGraphCapability::get_neighborhood(a);
  }
  Task<std::vector<Node>> search_node(SearchNodeArgs a) override { return BaseAgenticGraphCapability::search_node(a); }
  Task<std::vector<Triplet>> search_relationship(SearchRelationshipArgs a) override {
    return BaseAgenticGraphCapability::search_relationship(a);
  }
  Task<std::vector<Triplet>> search_rel_of_node(SearchRelOfNodeArgs a) override {
    return BaseAgenticGraphCapability::search_rel_of_node(a);
  }
  Task<std::vector<Node>> search_target_of_rel(SearchTargetOfRelArgs a) override {
    return BaseAgenticGraphCapability::search_target_of_rel(a);
  }
  Task<std::vector<Node>> search_autocomplete(SearchAutocompleteArgs a) override {
    return BaseAgenticGraphCapability::search_autocomplete(a);
  }
  Task<ConstrainedSearchResult> search_constrained(SearchConstrainedArgs a) override {
    return BaseAgenticGraphCapability::search_constrained(a);
  }
};

// Forwards to the base bodies and records the keys given to delete_. The using-declaration keeps
// the base's single-key delete_ overload visible despite this override.
class DeferringFiles : public BaseFileCapability {
 public:
  using BaseFileCapability::delete_;
  Task<void> create(std::string k, FileValue v, CreateFileArgs a) override {
    return BaseFileCapability::create(std::move(k), std::move(v), std::move(a));
  }
  Task<std::optional<FileValue>> retrieve(std::string k, json::object kw) override {
    return BaseFileCapability::retrieve(std::move(k), std::move(kw));
  }
  Task<void> update(std::string k, UpdateFileArgs a) override { return BaseFileCapability::update(std::move(k), std::move(a)); }
  Task<void> delete_(std::vector<std::string> keys, json::object kw) override {
    deleted.push_back(keys);
    return BaseFileCapability::delete_(std::move(keys), std::move(kw));
  }
  Task<void> clear(std::optional<std::string> p, json::object kw) override {
    return BaseFileCapability::clear(std::move(p), std::move(kw));
  }
  Task<std::vector<std::pair<std::string, FileMetadata>>> list(ListFilesArgs a) override {
    return BaseFileCapability::list(std::move(a));
  }
  Task<bool> exists(std::string k, json::object kw) override { return BaseFileCapability::exists(std::move(k), std::move(kw)); }
  Task<std::optional<FileMetadata>> retrieve_metadata(std::string k, json::object kw) override {
    return BaseFileCapability::retrieve_metadata(std::move(k), std::move(kw));
  }
  // The key lists passed to delete_, in call order, recorded before the base body throws.
  std::vector<std::vector<std::string>> deleted;
};

// Every declared body raises DatastoreNotImplementedError with the default message and code
// TAVLO-DS-NOT-IMPLEMENTED.
TEST(ContractsTest, DeclaredBodiesRaiseNotImplementedWithTheDefaultMessage) {
  DeferringGraph deferring_graph;
  DeferringAgent agent;
  DeferringFiles deferring_files;
  // Through the contracts, whose declarations carry the default arguments.
  BaseGraphCapability& graph = deferring_graph;
  BaseFileCapability& files = deferring_files;
  // Each call passes only the required arguments, relying on the contract declarations for the
  // rest; void casts discard the results the throw prevents anyway.
  const std::function<void()> calls[] = {
      [&] { (void)run(graph.upsert_node({})); },
      [&] { (void)run(graph.upsert_relationship({})); },
      [&] { (void)run(graph.retrieve("MATCH (n) RETURN n")); },
      [&] { (void)run(graph.query("CREATE (n)")); },
      [&] { (void)run(graph.delete_node("L", "id", "1")); },
      [&] { (void)run(graph.delete_nodes({{"chunk_id", "c1"}})); },
      [&] { (void)run(graph.delete_relationship("id", "a", "R", "id", "b")); },
      [&] { (void)run(agent.get_neighborhood({.relationship_type = "R"})); },
      [&] { (void)run(agent.search_node({.query = "q"})); },
      [&] { (void)run(agent.search_relationship({.query = "q"})); },
      [&] { (void)run(agent.search_rel_of_node({.query = "q", .node_id = "n"})); },
      [&] { (void)run(agent.search_target_of_rel({.query = "q", .relationship_type = "R"})); },
      [&] { (void)run(agent.search_autocomplete({.query = "q", .query_pattern = "(c:Company)", .search_var = "c"})); },
      [&] { (void)run(agent.search_constrained({.query = "q", .position = SearchPosition::RELATIONSHIP})); },
      [&] { run(files.create("k", json::value("v"))); },
      [&] { (void)run(files.retrieve("k")); },
      [&] { run(files.update("k")); },
      [&] { run(files.delete_(std::vector<std::string>{"k"})); },
      [&] { run(files.clear()); },
      [&] { (void)run(files.list()); },
      [&] { (void)run(files.exists("k")); },
      [&] { (void)run(files.retrieve_metadata("k")); },
  };
  for (const auto& call : calls) {
    auto e = catch_as<DatastoreNotImplementedError>(call);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(), kDefaultNotImplemented);
    EXPECT_EQ(e->code(), "TAVLO-DS-NOT-IMPLEMENTED");
  }
  // agent() without agentic support raises the same error type with its own message.
  auto e = catch_as<DatastoreNotImplementedError>([&] { (void)graph.agent(); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(),
               "This datastore does not support agentic capability. Use a datastore or option that supports it.");

  // A single key is the one-element list form.
  EXPECT_THROW(run(files.delete_(std::string("one"))), DatastoreNotImplementedError);
  // The single-string delete_ reached the vector override as a one-element list.
  EXPECT_EQ(deferring_files.deleted.back(), std::vector<std::string>{"one"});
}

// SearchNodeArgs and SearchConstrainedArgs default limit to 10, and SearchRelOfNodeArgs defaults
// direction to BOTH. parse_enum accepts only the lowercase spelling; uppercase throws ValueError.
// SearchPosition compares equal to its lowercase string.
TEST(AgenticGraphContractTest, DefaultsEnumerationsAndTriplets) {
  EXPECT_EQ(SearchNodeArgs{}.limit, 10);
  EXPECT_EQ(SearchConstrainedArgs{}.limit, 10);
  EXPECT_EQ(SearchRelOfNodeArgs{}.direction, RelationshipDirection::BOTH);
  EXPECT_EQ(tavlo_datastore::internal::parse_enum<RelationshipDirection>("incoming"), RelationshipDirection::INCOMING);
  EXPECT_THROW(tavlo_datastore::internal::parse_enum<RelationshipDirection>("INCOMING"), tavlo_core::ValueError);
  EXPECT_TRUE(SearchPosition::RELATIONSHIP == "relationship");
  EXPECT_EQ(to_string(SearchPosition::TARGET), "target");

  const Triplet t{.source = Node{.id = "a", .type = "P", .metadata = {}},
                  .relationship = Edge{.type = "KNOWS", .source_id = "a", .target_id = "b", .metadata = {{"w", 1}}},
                  .target = Node{.id = "b", .type = "P", .metadata = {}}};
  // to_json followed by from_json gives back an equal Triplet.
  EXPECT_EQ(Triplet::from_json(json::value(t.to_json())), t);
  try {
    // Two errors come back in order: "relationship" is missing and "target" is not a valid node.
    // The partial source adds no error here.
    Triplet::from_json(json::value{{"source", {{"id", "a"}}}, {"target", 5}});
    FAIL() << "expected a validation error";
  } catch (const tavlo_core::ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].loc, "relationship");
    EXPECT_EQ(e.errors()[0].type, "missing");
    EXPECT_EQ(e.errors()[1].loc, "target");
  }
}

}  // namespace
}  // namespace tavlo_test
