// The agentic exploration capability on the real server: every search runs, the
// undirected ones report each relationship once in its stored direction, and caller
// text cannot turn a search into a write.

#include <set>
#include <string>
#include <vector>

#include "integration/neo4j/neo4j_support.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::data_store::neo4j;
using neo4j_test::Neo4jServerTest;
using tavlo_core::syncify;

// The graph is seeded so that cid -KNOWS-> ann points into ann. A search around ann that reported
// relationships as walked, rather than as stored, would show it as ann-KNOWS->cid, and the tests
// below would catch that.
class Neo4jAgentTest : public Neo4jServerTest {
 protected:
  void SetUp() override {
    Neo4jServerTest::SetUp();
    // When the base SetUp skips for want of a server URL, store_ stays null, so seeding must stop
    // here.
    if (!store_) return;
    // ann -KNOWS-> bob, cid -KNOWS-> ann, ann -WORKS_AT-> acme
    syncify(store_->graph()->query(
        "CREATE (a:Person {id: 'ann', name: 'Ann'}), (b:Person {id: 'bob', name: 'Bob'}), "
        "(c:Person {id: 'cid', name: 'Cid'}), (o:Company {id: 'acme', name: 'Acme Corp'}), "
        "(a)-[:KNOWS {since: 1}]->(b), (c)-[:KNOWS {since: 2}]->(a), (a)-[:WORKS_AT]->(o)"));
    // agent_ is taken only after seeding; every test below goes through it.
    agent_ = store_->graph()->neo4j_agent();
  }
  std::shared_ptr<Neo4jAgenticGraphCapability> agent_;
};

// Renders each triplet as "source-TYPE->target", so a reversed relationship gives a different
// string. The set hides order and also collapses duplicates, which is why the tests check sizes
// separately.
std::set<std::string> pairs(const std::vector<Triplet>& triplets) {
  std::set<std::string> out;
  for (const auto& t : triplets) out.insert(t.source.id + "-" + t.relationship.type + "->" + t.target.id);
  return out;
}

TEST_F(Neo4jAgentTest, UndirectedSearchesReportEachRelationshipOnceAsStored) {
  GetNeighborhoodArgs around{.node_id = "ann"};
  const auto n = syncify(agent_->get_neighborhood(around));
  // Three results: ann is the source of two relationships and the target of one, and each is
  // listed exactly once.
  EXPECT_EQ(n.size(), 3u);
  EXPECT_EQ(pairs(n), (std::set<std::string>{"ann-KNOWS->bob", "cid-KNOWS->ann", "ann-WORKS_AT->acme"}));
  // Without node_id the type alone selects, over the whole graph.
  GetNeighborhoodArgs by_type{.relationship_type = "KNOWS"};
  EXPECT_EQ(pairs(syncify(agent_->get_neighborhood(by_type))),
            (std::set<std::string>{"ann-KNOWS->bob", "cid-KNOWS->ann"}));
  // A repeated triplet would vanish in the set from pairs, so the count is checked on its own.
  EXPECT_EQ(syncify(agent_->get_neighborhood(by_type)).size(), 2u);
  // The lower-case query "know" must find the KNOWS type but not WORKS_AT.
  SearchRelOfNodeArgs both{.query = "know", .node_id = "Ann"};  // by name
  const auto b = syncify(agent_->search_rel_of_node(both));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(pairs(b), (std::set<std::string>{"ann-KNOWS->bob", "cid-KNOWS->ann"}));
  // INCOMING keeps only relationships ending at ann, so ann-KNOWS->bob drops out.
  SearchRelOfNodeArgs in{.query = "know", .node_id = "ann", .direction = RelationshipDirection::INCOMING};
  EXPECT_EQ(pairs(syncify(agent_->search_rel_of_node(in))), (std::set<std::string>{"cid-KNOWS->ann"}));
}

TEST_F(Neo4jAgentTest, SearchesRunOnTheServer) {
  // The upper-case "CORP" is expected to find the name "Acme Corp".
  SearchNodeArgs corp{.query = "CORP"};
  const auto nodes = syncify(agent_->search_node(corp));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].id, "acme");
  EXPECT_EQ(nodes[0].metadata.at("name"), "Acme Corp");
  // Person names contain "a" too, so the label is what narrows this to one node.
  SearchNodeArgs labelled{.query = "a", .node_label = "Company"};
  EXPECT_EQ(syncify(agent_->search_node(labelled)).size(), 1u);
  SearchRelationshipArgs rels{.query = "o", .node_label = "Person"};
  const auto types = syncify(agent_->search_relationship(rels));
  EXPECT_EQ(types.size(), 2u);  // KNOWS and WORKS_AT, one triplet each
  SearchTargetOfRelArgs works{.query = "acme", .relationship_type = "WORKS_AT", .source_node_id = "ann"};
  EXPECT_EQ(syncify(agent_->search_target_of_rel(works)).size(), 1u);
  // search_var names which variable of the caller's pattern the query text is matched on. From
  // ann, only bob is reached over KNOWS.
  SearchAutocompleteArgs friends{.query = "b", .query_pattern = "(p:Person {id: 'ann'})-[:KNOWS]->(f:Person)",
                                 .search_var = "f"};
  const auto completed = syncify(agent_->search_autocomplete(friends));
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].id, "bob");
  // Searching at the TARGET position from ann yields the nodes ann points to, held as the
  // vector<Node> alternative. std::get throws if the variant holds the other alternative, which
  // would fail the test.
  SearchConstrainedArgs employer{.query = "corp", .position = SearchPosition::TARGET, .source_node_id = "ann"};
  const auto c = syncify(agent_->search_constrained(employer));
  ASSERT_EQ(std::get<std::vector<Node>>(c).size(), 1u);
  // At the RELATIONSHIP position the result is triplets; "work" is expected to match only the one
  // WORKS_AT relationship.
  SearchConstrainedArgs relation{.query = "work", .position = SearchPosition::RELATIONSHIP};
  EXPECT_EQ(std::get<std::vector<Triplet>>(syncify(agent_->search_constrained(relation))).size(), 1u);
}

TEST_F(Neo4jAgentTest, CallerTextCannotWrite) {
  // Each argument tries to close the construct it is placed in and append DETACH DELETE.
  SearchNodeArgs label{.query = "x", .node_label = "Person) DETACH DELETE n //"};
  EXPECT_TRUE(syncify(agent_->search_node(label)).empty());
  SearchAutocompleteArgs pattern{.query = "x", .query_pattern = "(n) DETACH DELETE n", .search_var = "n"};
  // A pattern carrying a write clause is refused with DatastoreValueError rather than run.
  EXPECT_THROW(syncify(agent_->search_autocomplete(pattern)), tavlo_datastore::DatastoreValueError);
  SearchTargetOfRelArgs type{.query = "x", .relationship_type = "KNOWS]->(tgt) DETACH DELETE tgt //"};
  EXPECT_TRUE(syncify(agent_->search_target_of_rel(type)).empty());
  // Seven is the size the seeded graph gives before any test, so none of the hostile calls removed
  // anything.
  EXPECT_EQ(syncify(store_->get_size()), 7);
}

}  // namespace
