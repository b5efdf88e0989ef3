// The Cypher filter translator of the FalkorDB store: the Neo4j store's rules, its own
// components and its own FUZZY message; golden texts, parameter maps, numbering, the
// alias and the refusals (the table and the alias checks shared with the Neo4j store).

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "support/cypher_translation_golden.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/falkordb.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_datastore::data_store::falkordb::FalkorDBDataStore;
using tavlo_datastore::data_store::falkordb::FalkorDBQueryTranslator;
namespace cypher_translation = tavlo_test::cypher_translation;

TEST(FalkorDBQueryTranslator, GoldenTable) {
  cypher_translation::expect_golden_table<FalkorDBQueryTranslator>("FalkorDB");
}

TEST(FalkorDBQueryTranslator, AliasIsCheckedAndUsed) {
  cypher_translation::expect_alias_checked_and_used<FalkorDBQueryTranslator, FalkorDBDataStore>();
  // The store's class-level form gives empty components for a filter that constrains
  // nothing, refuses a clause without a Cypher form as the count does, and refuses a
  // bad alias.
  EXPECT_FALSE(FalkorDBDataStore::translate_query_filter(FilterInput(QueryFilter())).has_filters());
  EXPECT_THROW(FalkorDBDataStore::translate_query_filter(FilterInput(exists("x"))),
               tavlo_datastore::DatastoreValueError);
  json::object bad{{"alias", "1n"}};
  EXPECT_THROW(FalkorDBDataStore::translate_query_filter(FilterInput(gt("age", 1)), bad),
               tavlo_datastore::DatastoreValueError);
}

}  // namespace
