#pragma once
// Neo4jQueryTranslator: a filter as a Cypher WHERE expression over one node variable,
// with every value bound as a parameter ($p0, $p1, ...). The rules are the shared
// Cypher translator's (core/filters/cypher.hpp); the store counts with it and hands it
// to callers through Neo4jDataStore::translate_query_filter.
//
//   Neo4jQueryTranslator t;                         // alias "n"
//   Neo4jQueryComponents c = t.translate(filter);   // c.where_clause "n.age > $p0"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tavlo_datastore/core/filters/cypher.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::data_store::neo4j {

// The filter key that addresses the entity's labels.
inline constexpr std::string_view LABEL_KEY = core::filters::cypher::LABEL_KEY;
// The optional prefix of property keys.
inline constexpr std::string_view PROPERTY_PREFIX = core::filters::cypher::PROPERTY_PREFIX;

// A WHERE expression and its parameters (names without "$").
struct Neo4jQueryComponents {
  // Absent when the filter yields no constraint; "false" when it matches nothing.
  std::optional<std::string> where_clause{};
  boost::json::object params{};

  bool has_filters() const noexcept { return where_clause.has_value(); }
  bool operator==(const Neo4jQueryComponents&) const = default;
};

class Neo4jQueryTranslator {
 public:
  // DatastoreValueError "Invalid Cypher alias: '1n'. Must match ^[A-Za-z_]\w*$.
  // Correct the value and retry." for an alias that is not a Cypher identifier.
  explicit Neo4jQueryTranslator(std::string alias = "n");

  const std::string& alias() const noexcept { return core_.alias(); }

  // Absent filters and trees that constrain nothing give components without a where
  // clause and without parameters. A clause without a Cypher form (an empty property
  // name, EXISTS, an operator the labels lack, ...) raises DatastoreValueError naming
  // it, and a FUZZY clause on a property DatastoreNotImplementedError: no clause is
  // left out. A NOT over more than one member raises DatastoreValueError (the filter
  // walker's rule).
  Neo4jQueryComponents translate(const std::optional<core::filters::FilterInput>& filters) const;

  // The translation with its outcome (everything, nothing, untranslated, translated).
  core::filters::cypher::Translation translate_outcome(
      const std::optional<core::filters::FilterInput>& filters) const {
    return core_.translate(filters);
  }

 private:
  core::filters::cypher::Translator core_;
};

}  // namespace tavlo_datastore::data_store::neo4j
