// The agentic exploration capability: the statements it sends (golden texts), the
// parameters, the conversions of rows, and the refusal of hostile names and patterns.

#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/neo4j/agentic_graph.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::data_store::neo4j;
using tavlo_core::syncify;

// A read function that records each statement and answers from a queue.
struct Recorder {
  // Every (statement, parameters) pair in call order. The tests index into this to check the n-th
  // statement sent.
  std::vector<std::pair<std::string, json::object>> calls;
  std::vector<std::vector<GraphRow>> answers;

  // The returned function holds a raw this, so the Recorder must outlive any agent built on it.
  RetrieveFunction function() {
    return [this](std::string query, json::object params) { return answer(this, std::move(query), std::move(params)); };
  }
  static tavlo_core::Task<std::vector<GraphRow>> answer(Recorder* self, std::string query, json::object params) {
    self->calls.emplace_back(std::move(query), std::move(params));
    // Once the queue of answers is used up, every later call gets zero rows.
    if (self->answers.empty()) co_return std::vector<GraphRow>{};
    std::vector<GraphRow> rows = std::move(self->answers.front());
    self->answers.erase(self->answers.begin());
    co_return rows;
  }
};

// The text filter that node searches add for the variable n. Other searches build the same filter
// for their own variable.
const std::string TEXT_TEST_N =
    "WHERE any(prop IN ['id', 'name', 'title', 'description']\n"
    "          WHERE toLower(toString(n[prop])) CONTAINS toLower($query))";

TEST(Neo4jAgent, NeighborhoodStatementsAndRefusal) {
  Recorder r;
  Neo4jAgenticGraphCapability agent(r.function());
  // No field is set, so the capability refuses with the constraint message before sending
  // anything, which is why no call is recorded.
  GetNeighborhoodArgs none;
  try {
    syncify(agent.get_neighborhood(none));
    ADD_FAILURE();
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_EQ(std::string(e.what()), NEIGHBORHOOD_CONSTRAINT_MESSAGE);
  }
  EXPECT_TRUE(r.calls.empty());
  // With all four fields set, each one becomes a parameter, and the limit of 5 is passed through.
  GetNeighborhoodArgs all{.node_id = "a", .relationship_type = "KNOWS", .target_node_id = "b", .limit = 5};
  syncify(agent.get_neighborhood(all));
  ASSERT_EQ(r.calls.size(), 1u);
  // Undirected, so each relationship is kept once and reported in its stored direction.
  EXPECT_EQ(r.calls[0].first,
            "MATCH (src)-[r]-(tgt)\n"
            "WHERE (src.id = $node_id OR src.name = $node_id) AND type(r) = $relationship_type AND "
            "(tgt.id = $target_node_id OR tgt.name = $target_node_id)\n"
            "WITH DISTINCT r\n"
            "RETURN startNode(r) AS src, {type: type(r), props: properties(r)} AS r, endNode(r) AS tgt\n"
            "LIMIT $limit");
  EXPECT_EQ(json::serialize(r.calls[0].second),
            R"({"limit":5,"node_id":"a","relationship_type":"KNOWS","target_node_id":"b"})");
  // An empty node_id still counts as a constraint. It is sent as an empty string, with the limit
  // left at its default of 10.
  GetNeighborhoodArgs empty_id{.node_id = ""};
  syncify(agent.get_neighborhood(empty_id));
  EXPECT_EQ(json::serialize(r.calls[1].second), R"({"limit":10,"node_id":""})");
}

TEST(Neo4jAgent, NodeTargetAndAutocompleteStatements) {
  Recorder r;
  // The first answer holds three rows: one with a node object, one whose n is null, and one empty
  // row. Only the first becomes a Node.
  r.answers = {{{{"n", json::object{{"id", "x"}}}}, {{"n", nullptr}}, {}}};
  Neo4jAgenticGraphCapability agent(r.function());
  SearchNodeArgs plain{.query = "ann"};
  std::vector<Node> nodes = syncify(agent.search_node(plain));
  ASSERT_EQ(nodes.size(), 1u);  // rows without a node are skipped
  EXPECT_EQ(nodes[0].id, "x");
  EXPECT_EQ(r.calls[0].first, "MATCH (n)\n" + TEXT_TEST_N + "\nRETURN n\nLIMIT $limit");
  EXPECT_EQ(json::serialize(r.calls[0].second), R"({"query":"ann","limit":10})");
  SearchNodeArgs labelled{.query = "ann", .node_label = "Person"};
  syncify(agent.search_node(labelled));
  EXPECT_EQ(r.calls[1].first.substr(0, 17), "MATCH (n:Person)\n");
  // A label with a space, a backtick and a parenthesis is backtick-quoted with its inner backtick
  // doubled, so Per son`) becomes `Per son``)`.
  SearchNodeArgs odd{.query = "ann", .node_label = "Per son`)"};
  syncify(agent.search_node(odd));
  EXPECT_EQ(r.calls[2].first.substr(0, 22), "MATCH (n:`Per son``)`)");

  SearchTargetOfRelArgs target{.query = "q", .relationship_type = "WORKS_AT"};
  syncify(agent.search_target_of_rel(target));
  // The empty line stands where the source-node clause goes when no source is given.
  EXPECT_EQ(r.calls[3].first,
            "MATCH (src)-[r:WORKS_AT]->(tgt)\n"
            "WHERE any(prop IN ['id', 'name', 'title', 'description']\n"
            "          WHERE toLower(toString(tgt[prop])) CONTAINS toLower($query))\n"
            "\n"
            "RETURN tgt\n"
            "LIMIT $limit");
  SearchTargetOfRelArgs sourced{.query = "q", .relationship_type = "WORKS_AT", .source_node_id = "s"};
  syncify(agent.search_target_of_rel(sourced));
  // With a source id, an AND clause on src.id follows the text filter, and source_node_id joins
  // the parameters.
  EXPECT_NE(r.calls[4].first.find("\nAND src.id = $source_node_id\nRETURN tgt"), std::string::npos);
  EXPECT_EQ(json::serialize(r.calls[4].second), R"({"query":"q","limit":10,"source_node_id":"s"})");

  // The checked pattern is sent verbatim. The search variable is used in the text filter and
  // returned under the alias n.
  SearchAutocompleteArgs auto_args{.query = "q", .query_pattern = "(p:Person)-[:KNOWS*1..2]->(f)", .search_var = "f"};
  syncify(agent.search_autocomplete(auto_args));
  EXPECT_EQ(r.calls[5].first,
            "MATCH (p:Person)-[:KNOWS*1..2]->(f)\n"
            "WHERE any(prop IN ['id', 'name', 'title', 'description']\n"
            "          WHERE toLower(toString(f[prop])) CONTAINS toLower($query))\n"
            "RETURN f AS n\n"
            "LIMIT $limit");
}

TEST(Neo4jAgent, RelationshipSearchesAndDirections) {
  Recorder r;
  json::object src{{"id", "a"}, {"type", "Person"}};
  json::object tgt{{"name", "b"}};
  json::object rel{{"type", "KNOWS"}, {"props", json::object{{"w", 1}}}};
  // The answers come in this order. First the type search returns KNOWS, an empty name, LIKES and
  // x`y. Then the probe for KNOWS returns one triplet row. Then the probes for LIKES and x`y
  // return nothing. The empty name gets no probe, so four calls are made in all.
  r.answers = {{{{"rel_type", "KNOWS"}}, {{"rel_type", ""}}, {{"rel_type", "LIKES"}}, {{"rel_type", "x`y"}}},
               {{{"src", src}, {"r", rel}, {"tgt", tgt}}},
               {},
               {}};
  Neo4jAgenticGraphCapability agent(r.function());
  SearchRelationshipArgs args{.query = "k", .node_label = "Person"};
  std::vector<Triplet> found = syncify(agent.search_relationship(args));
  ASSERT_EQ(found.size(), 1u);  // LIKES and x`y have no instance; "" is passed over
  EXPECT_EQ(found[0].source.id, "a");
  EXPECT_EQ(found[0].source.type, "Person");
  EXPECT_EQ(found[0].relationship.type, "KNOWS");
  EXPECT_EQ(found[0].relationship.source_id, "a");
  EXPECT_EQ(found[0].relationship.target_id, "b");
  // The test expects empty relationship metadata even though the row's r carries props.
  EXPECT_TRUE(found[0].relationship.metadata.empty());
  ASSERT_EQ(r.calls.size(), 4u);
  EXPECT_EQ(r.calls[0].first,
            "MATCH ()-[r]-()\nWHERE toLower(type(r)) CONTAINS toLower($query)\nRETURN DISTINCT type(r) AS rel_type\n"
            "LIMIT $limit");
  // Each instance probe puts the label and the type into the statement text with LIMIT 1, so it
  // sends no parameters.
  EXPECT_EQ(r.calls[1].first,
            "MATCH (src:Person)-[r:KNOWS]->(tgt)\nRETURN src, {type: type(r), props: properties(r)} AS r, tgt\nLIMIT 1");
  EXPECT_TRUE(r.calls[1].second.empty());
  // A type name read from the graph is quoted like any other.
  EXPECT_EQ(r.calls[3].first.substr(0, 33), "MATCH (src:Person)-[r:`x``y`]->(t");

  // OUTGOING ties node_id to src and INCOMING ties it to tgt. With no direction, either end
  // matches, the pattern is undirected, and DISTINCT keeps each relationship once.
  SearchRelOfNodeArgs out{.query = "k", .node_id = "a", .direction = RelationshipDirection::OUTGOING};
  syncify(agent.search_rel_of_node(out));
  EXPECT_EQ(r.calls[4].first,
            "MATCH (src)-[r]->(tgt)\n"
            "WHERE ((src.id = $node_id OR src.name = $node_id)) AND toLower(type(r)) CONTAINS toLower($query)\n"
            "RETURN src, {type: type(r), props: properties(r)} AS r, tgt\n"
            "LIMIT $limit");
  EXPECT_EQ(json::serialize(r.calls[4].second), R"({"node_id":"a","query":"k","limit":10})");
  SearchRelOfNodeArgs in{.query = "k", .node_id = "a", .direction = RelationshipDirection::INCOMING};
  syncify(agent.search_rel_of_node(in));
  EXPECT_NE(r.calls[5].first.find("WHERE ((tgt.id = $node_id OR tgt.name = $node_id))"), std::string::npos);
  SearchRelOfNodeArgs both{.query = "k", .node_id = "a"};
  syncify(agent.search_rel_of_node(both));
  EXPECT_EQ(r.calls[6].first,
            "MATCH (src)-[r]-(tgt)\n"
            "WHERE ((src.id = $node_id OR src.name = $node_id OR tgt.id = $node_id OR tgt.name = $node_id)) AND "
            "toLower(type(r)) CONTAINS toLower($query)\n"
            "WITH DISTINCT r\n"
            "RETURN startNode(r) AS src, {type: type(r), props: properties(r)} AS r, endNode(r) AS tgt\n"
            "LIMIT $limit");
}

TEST(Neo4jAgent, ConstrainedStatements) {
  Recorder r;
  Neo4jAgenticGraphCapability agent(r.function());
  // The SOURCE and TARGET positions return nodes, and RELATIONSHIP returns triplets. This is
  // checked through the result variant's alternative.
  SearchConstrainedArgs source{.query = "q", .position = SearchPosition::SOURCE, .target_node_id = "t"};
  auto nodes = syncify(agent.search_constrained(source));
  EXPECT_TRUE(std::holds_alternative<std::vector<Node>>(nodes));
  EXPECT_EQ(r.calls[0].first,
            "MATCH (src)-[r]->(tgt) WHERE tgt.id = $target_node_id AND any(prop IN ['id', 'name', 'title', "
            "'description'] WHERE toLower(toString(src[prop])) CONTAINS toLower($query)) RETURN src AS n LIMIT $limit");
  EXPECT_EQ(json::serialize(r.calls[0].second), R"({"query":"q","limit":10,"target_node_id":"t"})");
  SearchConstrainedArgs target{.query = "q", .position = SearchPosition::TARGET, .relationship_type = "R"};
  syncify(agent.search_constrained(target));
  EXPECT_EQ(r.calls[1].first.substr(0, 36), "MATCH (src)-[r:R]->(tgt) WHERE any(p");
  EXPECT_NE(r.calls[1].first.find("RETURN tgt AS n LIMIT $limit"), std::string::npos);
  // An empty relationship_type puts no type in the pattern. The query is then matched against
  // type(r) instead.
  SearchConstrainedArgs rel{.query = "q",
                            .position = SearchPosition::RELATIONSHIP,
                            .source_node_id = "s",
                            .relationship_type = "",
                            .target_node_id = "t"};
  auto triplets = syncify(agent.search_constrained(rel));
  EXPECT_TRUE(std::holds_alternative<std::vector<Triplet>>(triplets));
  EXPECT_EQ(r.calls[2].first,
            "MATCH (src)-[r]->(tgt) WHERE src.id = $source_node_id AND tgt.id = $target_node_id AND "
            "toLower(type(r)) CONTAINS toLower($query) RETURN src, {type: type(r), props: properties(r)} AS r, tgt "
            "LIMIT $limit");
}

TEST(Neo4jAgent, HostileNamesPatternsAndVariablesAreRefused) {
  Recorder r;
  Neo4jAgenticGraphCapability agent(r.function());
  // Refused patterns: writes, procedure calls, UNION, parameters, comments, WHERE inside a node,
  // function calls, unbalanced brackets, an unclosed string, a trailing comma, the empty pattern,
  // and a second statement after a semicolon.
  const std::vector<std::string> bad_patterns = {
      "(n) DETACH DELETE n",
      "(n) WITH n CALL db.labels() YIELD label RETURN label //",
      "(n) RETURN n UNION MATCH (m)",
      "(n {id: $x})",
      "(n)-[r]->(m) // comment",
      "(n WHERE n.x = 1)",
      "(n {name: toLower('A')})",
      "(n:A)-[:R]->(m:B",
      "(n {s: 'unclosed})",
      "(n) , ",
      "",
      "(n)\n; MATCH (m) DETACH DELETE m",
  };
  for (const std::string& pattern : bad_patterns) {
    SearchAutocompleteArgs args{.query = "q", .query_pattern = pattern, .search_var = "n"};
    EXPECT_THROW(syncify(agent.search_autocomplete(args)), tavlo_datastore::DatastoreValueError) << pattern;
  }
  // Accepted patterns: literal maps with strings, numbers, booleans and null; a path variable;
  // variable-length hops; alternative types and several labels; comma-separated parts; backtick
  // names; and line breaks.
  const std::vector<std::string> good_patterns = {
      "(n)",
      "(a:Person {name: 'Ann', age: 3, tags: ['x', \"y\"], ok: true, none: null, f: -1.5e3})-[:KNOWS]->(n)",
      "p = (a)<-[r:A|B *2..]-(n:L1:L2|L3 {})",
      "(a)--(b), (b)-->(n)",
      "(`odd name`:`La bel`)-[`r x`:`T y` {`k`: 1}]-(n)",
      "(a)-[*]->(n)\n  <-[:X]-(c)",
  };
  for (const std::string& pattern : good_patterns) {
    EXPECT_NO_THROW(Neo4jAgenticGraphCapability::check_pattern(pattern)) << pattern;
  }
  // Refused search variables: an injected clause, the empty name, a leading digit, a space, a
  // backtick-quoted name and a non-ASCII letter.
  for (const char* var : {"n) RETURN 1 //", "", "1n", "n n", "`n`", "n\xC3\xA9"}) {
    SearchAutocompleteArgs args{.query = "q", .query_pattern = "(n)", .search_var = var};
    EXPECT_THROW(syncify(agent.search_autocomplete(args)), tavlo_datastore::DatastoreValueError) << var;
  }
  // A backslash in a label is refused rather than quoted.
  SearchNodeArgs label{.query = "q", .node_label = "A\\B"};
  EXPECT_THROW(syncify(agent.search_node(label)), tavlo_datastore::DatastoreValueError);
  SearchTargetOfRelArgs no_type{.query = "q", .relationship_type = ""};
  EXPECT_THROW(syncify(agent.search_target_of_rel(no_type)), tavlo_datastore::DatastoreValueError);
  // Every refusal happens before a statement is sent.
  EXPECT_TRUE(r.calls.empty());
}

TEST(Neo4jAgent, RowConversions) {
  // A null row gives a Node whose fields are all empty.
  const Node none = Neo4jAgenticGraphCapability::row_to_node(nullptr);
  EXPECT_EQ(none.id, "");
  EXPECT_EQ(none.type, "");
  EXPECT_TRUE(none.metadata.empty());
  Node n = Neo4jAgenticGraphCapability::row_to_node(json::object{{"id", "A"}, {"name", "B"}, {"x", 1}});
  EXPECT_EQ(n.id, "A");
  EXPECT_EQ(json::serialize(n.metadata), R"({"name":"B","x":1})");
  // An empty id falls back to the name. The test then expects both id and name to be left out of
  // the metadata.
  n = Neo4jAgenticGraphCapability::row_to_node(json::object{{"id", ""}, {"name", "B"}});
  EXPECT_EQ(n.id, "B");
  EXPECT_TRUE(n.metadata.empty());
  // The test expects id 0 to give an empty id and id 7 to give "7". The label fills type unless a
  // type is present, and neither label nor type stays in the metadata.
  n = Neo4jAgenticGraphCapability::row_to_node(json::object{{"id", 0}, {"label", "L"}});
  EXPECT_EQ(n.id, "");
  EXPECT_EQ(n.type, "L");
  n = Neo4jAgenticGraphCapability::row_to_node(json::object{{"id", 7}, {"label", "L"}, {"type", "T"}});
  EXPECT_EQ(n.id, "7");
  EXPECT_EQ(n.type, "T");
  EXPECT_TRUE(n.metadata.empty());
  // Any value that is neither an object nor null is a TypeError.
  EXPECT_THROW(Neo4jAgenticGraphCapability::row_to_node(json::value("text")), tavlo_core::TypeError);

  // Unlike row_to_node, the triplet's source metadata keeps id, name and type. A row without r
  // gives an empty relationship type, and the relationship's endpoint ids come from the two nodes.
  const Triplet t = Neo4jAgenticGraphCapability::row_to_triplet(
      GraphRow{{"src", json::object{{"id", 1}, {"name", "a"}, {"type", "P"}}}, {"tgt", json::object{{"name", "b"}}}});
  EXPECT_EQ(t.source.id, "1");
  EXPECT_EQ(t.source.type, "P");
  EXPECT_EQ(json::serialize(t.source.metadata), R"({"id":1,"name":"a","type":"P"})");
  EXPECT_EQ(t.target.id, "b");
  EXPECT_EQ(t.relationship.type, "");
  EXPECT_EQ(t.relationship.source_id, "1");
  EXPECT_EQ(t.relationship.target_id, "b");
}

}  // namespace
