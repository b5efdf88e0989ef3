#pragma once
// The Cypher filter translator the Neo4j and FalkorDB stores share: its golden table and
// the checks of its alias, run by each store's translator test over its own translator
// and store types.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_test::cypher_translation {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;

inline QueryFilter tree(std::vector<FilterInput> members, FilterCondition c = FilterCondition::AND) {
  return QueryFilter(std::move(members), c);
}

// The where clause followed by the parameters, "n.age > $p0 | {"p0":30}".
template <class Components>
std::optional<std::string> text_of(const Components& c) {
  if (!c.has_filters()) {
    EXPECT_TRUE(c.params.empty());
    return std::nullopt;
  }
  return *c.where_clause + " | " + json::serialize(c.params);
}

// The golden rows; `store` is the name the FUZZY refusal gives ("Neo4j", "FalkorDB").
inline std::vector<GoldenTranslation> golden_table(const std::string& store) {
  const FilterCondition OR = FilterCondition::OR;
  const FilterCondition NOT = FilterCondition::NOT;
  return {
      {"no filter", std::nullopt, std::nullopt},
      {"empty tree", QueryFilter(), std::nullopt},
      {"one clause, bare", gt("age", 30), R"(n.age > $p0 | {"p0":30})"},
      {"label and prefixed property", tree({eq("label", "Person"), gte("properties.age", 18)}),
       R"(($p0 IN labels(n) AND n.age >= $p1) | {"p0":"Person","p1":18})"},
      {"or of and", tree({tree({eq("a", 1), eq("b", 2)}), eq("c", 3)}, OR),
       R"(((n.a = $p0 AND n.b = $p1) OR n.c = $p2) | {"p0":1,"p1":2,"p2":3})"},
      {"not", tree({eq("status", "deleted")}, NOT), R"(NOT (n.status = $p0) | {"p0":"deleted"})"},
      {"a dotted key names one property", tree({eq("metadata.x", 1), eq("y", 2)}),
       R"((n.`metadata.x` = $p0 AND n.y = $p1) | {"p0":1,"p1":2})"},
      {"depth-first numbering", tree({tree({eq("a", 1), eq("b", 2)}, OR), eq("c", 3)}),
       R"(((n.a = $p0 OR n.b = $p1) AND n.c = $p2) | {"p0":1,"p1":2,"p2":3})"},
      {"label, Label, properties.label", tree({eq("label", "A"), eq("Label", "B"), eq("properties.label", "C")}),
       R"(($p0 IN labels(n) AND n.Label = $p1 AND n.label = $p2) | {"p0":"A","p1":"B","p2":"C"})"},
      // Keys that are no identifiers name their property between backticks; none is
      // left out of its group (that would widen the AND).
      {"keys that are no identifiers", tree({eq("properties.a.b", 1), eq("1x", 2), eq("a-b", 3),
                                             eq("properties.properties.x", 4)}),
       R"((n.`a.b` = $p0 AND n.`1x` = $p1 AND n.`a-b` = $p2 AND n.`properties.x` = $p3) | )"
       R"({"p0":1,"p1":2,"p2":3,"p3":4})"},
      {"hostile keys stay between their backticks", tree({lte("n", 7), eq("\"x\"", "$1 #47"),
                                                          ne("a) OR true //", "v"), eq("RETURN", 0)}),
       R"((n.n <= $p0 AND n.`"x"` = $p1 AND n.`a) OR true //` <> $p2 AND n.RETURN = $p3) | )"
       R"({"p0":7,"p1":"$1 #47","p2":"v","p3":0})"},
      // FalkorDB's parser reads no escaped backtick: there such a name has no form.
      store == "FalkorDB"
          ? GoldenTranslation{"a backtick in a key", tree({eq("n", 1), ne("a`) OR true //", "v")}), std::nullopt,
                              "Cannot translate the filter clause on 'a`) OR true //' with operator '!=' to Cypher: "
                              "FalkorDB cannot quote a property name that holds a backtick. Correct the filter and "
                              "retry."}
          : GoldenTranslation{"a backtick in a key", tree({eq("n", 1), ne("a`) OR true //", "v")}),
                              R"((n.n = $p0 AND n.`a``) OR true //` <> $p1) | {"p0":1,"p1":"v"})"},
      // A clause without a Cypher form refuses the whole filter, wherever it stands.
      {"the bare prefix", tree({lte("n", 7), eq("properties.", 1)}), std::nullopt,
       "Cannot translate the filter clause on 'properties.' with operator '==' to Cypher: the property name is "
       "empty. Correct the filter and retry."},
      {"a backslash in a key", tree({eq("a\\b", 1)}, OR), std::nullopt,
       "Cannot translate the filter clause on 'a\\\\b' with operator '==' to Cypher: a property name must not "
       "hold control characters, backslashes or bytes that are not UTF-8. Correct the filter and retry."},
      {"a line feed in a key", tree({eq("a\nb", 1)}), std::nullopt,
       "Cannot translate the filter clause on 'a\\nb' with operator '==' to Cypher: a property name must not hold "
       "control characters, backslashes or bytes that are not UTF-8. Correct the filter and retry."},
      {"exists in an and", tree({exists("x"), eq("y", 1)}), std::nullopt,
       "Cannot translate the filter clause on 'x' with operator 'exists' to Cypher: a property's existence has no "
       "predicate in this translator. Correct the filter and retry."},
      {"exists under not", tree({tree({exists("x")}, NOT), eq("y", 1)}), std::nullopt,
       "Cannot translate the filter clause on 'x' with operator 'exists' to Cypher: a property's existence has no "
       "predicate in this translator. Correct the filter and retry."},
      {"gt on the label key", tree({gt("label", "A"), eq("b", 1)}, OR), std::nullopt,
       "Cannot translate the filter clause on 'label' with operator '>' to Cypher: the key 'label' takes only the "
       "operators ==, !=, in and nin. Correct the filter and retry."},
      {"operators", tree({ne("a", 1), lt("b", 2), lte("c", 3), in_("d", json::array{1, 2}), nin("e", json::array{3}),
                          text_contains("f", "x"), array_contains("g", "y")}),
       R"((n.a <> $p0 AND n.b < $p1 AND n.c <= $p2 AND n.d IN $p3 AND NOT n.e IN $p4 AND n.f CONTAINS $p5 AND )"
       R"($p6 IN n.g) | {"p0":1,"p1":2,"p2":3,"p3":[1,2],"p4":[3],"p5":"x","p6":"y"})"},
      {"any and all over a scalar", tree({any_("tags", "a"), all_("tags", "b")}),
       R"((any(__x IN n.tags WHERE __x = $p0) AND all(__x IN n.tags WHERE __x = $p1)) | {"p0":"a","p1":"b"})"},
      // A list value is read element by element (comparing each element with the
      // whole list would never match a list of scalars).
      {"any and all over a list", tree({any_("tags", json::array{"a", "b"}), all_("tags", json::array{"c"})}),
       R"((any(__x IN n.tags WHERE __x IN $p0) AND all(__x IN $p1 WHERE __x IN n.tags)) | )"
       R"({"p0":["a","b"],"p1":["c"]})"},
      {"label predicates", tree({ne("label", "A"), in_("label", json::array{"B"}), nin("label", json::array{"C"})}),
       R"((NOT $p0 IN labels(n) AND any(__l IN $p1 WHERE __l IN labels(n)) AND NOT any(__l IN $p2 WHERE __l IN )"
       R"(labels(n))) | {"p0":"A","p1":["B"],"p2":["C"]})"},
      {"null is bound", eq("a", nullptr), R"(n.a = $p0 | {"p0":null})"},
      {"non-ASCII identifier is quoted", eq("n_\xC3\xA9t\xC3\xA9", 1), "n.`n_\xC3\xA9t\xC3\xA9` = $p0 | {\"p0\":1}"},
      {"fuzzy on a property", fuzzy("name", "abc"), std::nullopt,
       "Operator 'fuzzy' is not supported by " + store + ". Consider using TEXT_CONTAINS for substring matching or "
       "implement fuzzy logic at the application layer. Use a datastore or option that supports it."},
      {"fuzzy on the label key", tree({fuzzy("label", "abc"), eq("a", 1)}), std::nullopt,
       "Cannot translate the filter clause on 'label' with operator 'fuzzy' to Cypher: the key 'label' takes only "
       "the operators ==, !=, in and nin. Correct the filter and retry."},
      // The filter walker's reading of trees (these differ from dropping empty members):
      {"or with an empty member constrains nothing", tree({eq("a", 1), QueryFilter()}, OR), std::nullopt},
      {"not over an empty tree matches nothing", tree({QueryFilter()}, NOT), "false | {}"},
      {"and with a member that matches nothing", tree({eq("a", 1), tree({QueryFilter()}, NOT)}), "false | {}"},
      {"not over two members is refused", tree({eq("a", 1), eq("b", 2)}, NOT), std::nullopt,
       "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
  };
}

// The translator's golden table with the default alias.
template <class Translator>
void expect_golden_table(const std::string& store) {
  const Translator translator;
  expect_translations(golden_table(store), [&](const std::optional<FilterInput>& f) { return text_of(translator.translate(f)); });
  // Keys and value texts that are not UTF-8: refused before any name or parameter is
  // written (Neo4j would match nothing).
  for (const std::string key : {"title", "properties.title", "label"}) {
    expect_translations(invalid_utf8_rows(key),
                        [&](const std::optional<FilterInput>& f) { return text_of(translator.translate(f)); });
  }
}

// Aliases must be identifiers; the alias names the node in every clause; each translation
// numbers its parameters from p0; the store's class-level form takes the alias option.
template <class Translator, class Store>
void expect_alias_checked_and_used() {
  for (const char* ok : {"n", "r", "_r1", "n_\xC3\xA9t\xC3\xA9"}) EXPECT_NO_THROW(Translator{ok}) << ok;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"1n", "'1n'"}, {"n.x", "'n.x'"}, {"n n", "'n n'"}, {"", "''"}, {"n\n", "'n\\n'"}, {"a'b", "\"a'b\""},
      {"\xC3\xA9t\xC3\xA9", "'\xC3\xA9t\xC3\xA9'"}};
  for (const auto& [alias, repr] : refused) {
    try {
      Translator t(alias);
      ADD_FAILURE() << "accepted " << alias;
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid Cypher alias: " + repr + ". Must match ^[A-Za-z_]\\w*$. Correct the value and retry.");
    }
  }
  EXPECT_EQ(*Translator("m").translate(FilterInput(tree({eq("label", "A"), gt("age", 1)}))).where_clause,
            "($p0 IN labels(m) AND m.age > $p1)");
  const Translator t;
  EXPECT_EQ(t.translate(FilterInput(eq("a", 1))), t.translate(FilterInput(eq("a", 1))));
  json::object options{{"alias", "m"}};
  EXPECT_EQ(*Store::translate_query_filter(FilterInput(gt("age", 1)), options).where_clause, "m.age > $p0");
  EXPECT_EQ(*Store::translate_query_filter(FilterInput(gt("age", 1))).where_clause, "n.age > $p0");
}

}  // namespace tavlo_test::cypher_translation
