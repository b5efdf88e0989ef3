// Chunk, Node and Edge.
#include "tavlo_core/schema.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/json.hpp"

using tavlo_core::Chunk;
using tavlo_core::Edge;
using tavlo_core::Node;

// Builds 100 chunks with no id. Each must get a lowercase version-4 UUID, and the set size shows
// no two are the same.
TEST(Chunk, MissingIdBecomesANewUuid) {
  // Pins the version digit to 4 and the variant digit to 8, 9, a or b.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    Chunk chunk{.content = "text"};
    EXPECT_TRUE(std::regex_match(chunk.id, uuid4)) << chunk.id;
    ids.insert(chunk.id);
  }
  EXPECT_EQ(ids.size(), 100u);

  // A given id is kept, and the score stays unset unless given.
  Chunk given{.id = "c1", .content = "hello", .metadata = {{"k", 1}}};
  EXPECT_EQ(given.id, "c1");
  EXPECT_FALSE(given.score.has_value());

  // from_json: a missing or null id becomes a new UUID; a given one is kept.
  for (const char* text : {R"({"content": "a"})", R"({"id": null, "content": "a"})"}) {
    auto chunk = Chunk::from_json(tavlo_core::parse_json(text));
    EXPECT_TRUE(std::regex_match(chunk.id, uuid4)) << text;
    // Missing fields read as empty metadata and no score.
    EXPECT_TRUE(chunk.metadata.empty());
    EXPECT_FALSE(chunk.score.has_value());
  }
}

// Changes to the copy's content, metadata and score must not reach the original. Equality sees the
// changes until the copy is assigned from the original again.
TEST(Chunk, CopyWithReplacedFieldsLeavesTheOriginal) {
  const Chunk original{.id = "c1", .content = "old", .metadata = {{"a", 1}}, .score = 0.5};
  Chunk copy = original;
  copy.content = "new";
  copy.metadata["b"] = 2;
  copy.score.reset();
  EXPECT_EQ(copy.id, "c1");
  EXPECT_EQ(copy.content, "new");
  EXPECT_EQ(copy.metadata, (boost::json::object{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(original.content, "old");
  EXPECT_EQ(original.metadata, (boost::json::object{{"a", 1}}));
  EXPECT_EQ(original.score, 0.5);
  EXPECT_NE(copy, original);
  copy = original;
  EXPECT_EQ(copy, original);
}

TEST(Chunk, JsonFormRoundTripsAndRefusesWrongKinds) {
  const Chunk chunk{.id = "c1", .content = "x", .metadata = {{"n", {{"deep", true}}}}, .score = 0.1};
  // to_json writes all four keys, including nested metadata as it is.
  auto form = chunk.to_json();
  EXPECT_EQ(form, tavlo_core::parse_json(
                      R"({"id": "c1", "content": "x", "metadata": {"n": {"deep": true}}, "score": 0.1})"));
  EXPECT_EQ(Chunk::from_json(form), chunk);
  const Chunk unscored{.id = "c2"};
  // An unset score is written as JSON null, not left out, and it reads back as unset.
  EXPECT_TRUE(unscored.to_json().at("score").is_null());
  EXPECT_EQ(Chunk::from_json(unscored.to_json()), unscored);
  // An integer score reads as a number.
  EXPECT_EQ(Chunk::from_json(tavlo_core::parse_json(R"({"id": "c", "score": 2})")).score, 2.0);

  // Each text has the wrong JSON kind, either for the whole value or for one field. from_json
  // refuses each with ValueError instead of converting it.
  for (const char* bad : {R"([])", R"({"id": 5})", R"({"content": 1})", R"({"metadata": []})",
                          R"({"score": "high"})"}) {
    EXPECT_THROW(Chunk::from_json(tavlo_core::parse_json(bad)), tavlo_core::ValueError) << bad;
  }
}

TEST(NodeAndEdge, FieldsAndJsonForms) {
  const Node node{.id = "n1", .type = "Person", .metadata = {{"name", "Ada"}}};
  // to_json writes every field of a Node and an Edge.
  EXPECT_EQ(node.to_json(),
            tavlo_core::parse_json(R"({"id": "n1", "type": "Person", "metadata": {"name": "Ada"}})"));
  const Edge edge{.type = "KNOWS", .source_id = "n1", .target_id = "n2"};
  EXPECT_TRUE(edge.metadata.empty());
  // An edge made without metadata still writes an empty "metadata" object.
  EXPECT_EQ(edge.to_json(), tavlo_core::parse_json(
                                R"({"type": "KNOWS", "source_id": "n1", "target_id": "n2", "metadata": {}})"));
  Node other = node;
  other.metadata["name"] = "Grace";
  // Metadata takes part in Node equality.
  EXPECT_NE(other, node);
  EXPECT_EQ(Node{}.id, "");  // a node's id is the caller's: no generated default
}
