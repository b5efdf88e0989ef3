// The Cypher translation of the Neo4j store against the library's own filter
// evaluator (see cypher_differential.hpp).

#include "integration/cypher_differential.hpp"
#include "integration/neo4j/neo4j_support.hpp"

namespace {

using neo4j_test::Neo4jServerTest;

TEST_F(Neo4jServerTest, CountsEqualTheInMemoryEvaluator) {
  tavlo_cypher_test::expect_counts_equal_to_the_in_memory_evaluator(
      store_, 20261212, [](const tavlo_datastore::core::filters::FilterInput& f) {
        return neo4j_test::Neo4jDataStore::translate_query_filter(f).where_clause.value_or("<none>");
      });
}

// A key that is no identifier is quoted, never left out of its group; a clause
// without a Cypher form refuses the filter.
TEST_F(Neo4jServerTest, KeysThatAreNoIdentifiersAreQuotedNeverDropped) {
  tavlo_cypher_test::expect_hostile_keys_counted_exactly(store_, true);
}

}  // namespace
