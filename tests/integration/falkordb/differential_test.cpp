// The FalkorDB store's count against the library's own filter evaluator (see
// cypher_differential.hpp).

#include "integration/cypher_differential.hpp"
#include "integration/falkordb/falkordb_support.hpp"

namespace {

using falkordb_test::FalkorDBServerTest;

TEST_F(FalkorDBServerTest, CountsEqualTheInMemoryEvaluator) {
  tavlo_cypher_test::expect_counts_equal_to_the_in_memory_evaluator(
      store_, 20261213, [](const tavlo_datastore::core::filters::FilterInput& f) {
        return falkordb_test::FalkorDBDataStore::translate_query_filter(f).where_clause.value_or("<none>");
      });
}

// A key that is no identifier is quoted, never left out of its group; a clause
// without a Cypher form refuses the filter.
TEST_F(FalkorDBServerTest, KeysThatAreNoIdentifiersAreQuotedNeverDropped) {
  tavlo_cypher_test::expect_hostile_keys_counted_exactly(store_, false);
}

}  // namespace
