// The Cypher filter translator of the Neo4j store: golden texts, parameter maps,
// numbering, the alias and the refusals.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "support/cypher_translation_golden.hpp"
#include "tavlo_datastore/core/filters/cypher.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/neo4j/data_store.hpp"
#include "tavlo_datastore/data_store/neo4j/query_translator.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_datastore::data_store::neo4j::Neo4jDataStore;
using tavlo_datastore::data_store::neo4j::Neo4jQueryTranslator;
namespace cypher_translation = tavlo_test::cypher_translation;

TEST(Neo4jQueryTranslator, GoldenTable) {
  cypher_translation::expect_golden_table<Neo4jQueryTranslator>("Neo4j");
}

TEST(Neo4jQueryTranslator, AliasIsCheckedAndUsed) {
  cypher_translation::expect_alias_checked_and_used<Neo4jQueryTranslator, Neo4jDataStore>();
}

TEST(CypherNames, QuotedOrRefused) {
  using cypher::quote_name;
  EXPECT_EQ(quote_name("Person", "label"), "Person");
  EXPECT_EQ(quote_name("_a1", "label"), "_a1");
  EXPECT_EQ(quote_name("1a", "label"), "`1a`");
  EXPECT_EQ(quote_name("a b", "label"), "`a b`");
  EXPECT_EQ(quote_name("a`) DETACH DELETE n //", "label"), "`a``) DETACH DELETE n //`");
  EXPECT_EQ(quote_name("``", "label"), "``````");
  EXPECT_EQ(quote_name("\xC3\xA9t\xC3\xA9", "label"), "`\xC3\xA9t\xC3\xA9`");
  for (const std::string& bad : {std::string(""), std::string("a\\u0060b"), std::string("a\nb"), std::string("a\0b", 3),
                                std::string("a\x7F"), std::string("\xC2\x85"), std::string("\xFF")}) {
    EXPECT_THROW(quote_name(bad, "label"), tavlo_datastore::DatastoreValueError) << bad;
  }
  try {
    quote_name("", "relationship type");
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid Cypher relationship type: ''. Names must not be empty or hold control characters or "
              "backslashes. Correct the value and retry.");
  }
}

}  // namespace
