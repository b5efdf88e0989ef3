// The nGQL filter translator of the Nebula store: golden texts (the worked examples
// first), the filter walker's reading of trees, the alias, and hostile values.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/nebula/data_store.hpp"
#include "tavlo_datastore/data_store/nebula/query_translator.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_datastore::data_store::nebula::NebulaDataStore;
using tavlo_datastore::data_store::nebula::NebulaQueryComponents;
using tavlo_datastore::data_store::nebula::NebulaQueryTranslator;
using tavlo_test::GoldenTranslation;

// Short names for the group conditions; tree uses AND when none is given.
constexpr FilterCondition OR = FilterCondition::OR;
constexpr FilterCondition NOT = FilterCondition::NOT;

// Groups members under one condition; the empty QueryFilter() used below is a tree with no
// members.
QueryFilter tree(std::vector<FilterInput> members, FilterCondition c = FilterCondition::AND) {
  return QueryFilter(std::move(members), c);
}

// Builds a clause for operators that have no helper here, such as ANY or ALL with a single value
// instead of a list.
FilterClause clause(std::string key, json::value value, FilterOperator op) {
  return FilterClause(std::move(key), std::move(value), op);
}

// This translator writes values inline as literals, so params must stay empty. A nullopt
// where_clause means the filter constrains nothing.
std::optional<std::string> text_of(const NebulaQueryComponents& c) {
  EXPECT_TRUE(c.params.empty());
  return c.where_clause;
}

// Key "label" tests membership in tags(n), and the "properties." prefix is stripped. EXISTS yields
// no expression and is dropped, so an OR keeps only its other member. A dotted key other than
// properties.x names nothing, and its clause is dropped.
TEST(NebulaQueryTranslator, WorkedExamples) {
  // Each row holds a name, the filter, the expected text and, for the refused rows, the expected
  // message.
  const std::vector<GoldenTranslation> table = {
      {"EQ on a text", eq("status", "active"), R"(properties(n).status == "active")"},
      {"AND of GTE and IN with the property prefix",
       tree({gte("age", 18), in_("properties.country", json::array{"ID", "SG"})}),
       R"((properties(n).age >= 18 AND properties(n).country IN ["ID", "SG"]))"},
      {"NOT of one label EQ", tree({eq("label", "Archived")}, NOT), R"(NOT ("Archived" IN tags(n)))"},
      {"IN on the label", in_("label", json::array{"Person", "Company"}),
       R"(any(__l IN ["Person", "Company"] WHERE __l IN tags(n)))"},
      {"OR with an EXISTS that has no expression", tree({eq("name", "say \"hi\""), exists("email")}, OR),
       R"(properties(n).name == "say \"hi\"")"},
      // The filter walker negates exactly one member: a NOT over two clauses is refused
      // (the conjunction NOT ((a AND b)) is written as not_(and_(a, b))).
      {"NOT of two clauses", tree({eq("a", 1), eq("b", true)}, NOT), std::nullopt,
       "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
      {"NOT of the AND of two clauses", tree({tree({eq("a", 1), eq("b", true)})}, NOT),
       R"(NOT ((properties(n).a == 1 AND properties(n).b == true)))"},
      // The filter model keeps a list mixing integers and floats as floats.
      {"NIN on numbers", nin("score", json::array{1, 2.5}), R"(NOT properties(n).score IN [1.0, 2.5])"},
      {"TEXT_CONTAINS with a backslash", text_contains("path", "C:\\tmp"), R"(properties(n).path CONTAINS "C:\\tmp")"},
      {"EQ on none", eq("deleted_at", nullptr), "properties(n).deleted_at == NULL"},
      {"ANY with one value", clause("tags", "graph", FilterOperator::ANY),
       R"(any(__x IN properties(n).tags WHERE __x == "graph"))"},
      {"a dotted key names nothing", eq("metadata.status", "active"), std::nullopt},
  };
  // A default-constructed translator uses the alias n.
  const NebulaQueryTranslator translator;
  // The lambda turns each row's filter into the where text that the helper compares with the row.
  tavlo_test::expect_translations(table, [&](const std::optional<FilterInput>& f) { return text_of(translator.translate(f)); });

  const std::vector<GoldenTranslation> with_alias_a = {
      {"ARRAY_CONTAINS", array_contains("tags", "graph"), R"("graph" IN properties(a).tags)"},
  };
  // The alias replaces n wherever the node is named.
  const NebulaQueryTranslator a("a");
  tavlo_test::expect_translations(with_alias_a, [&](const std::optional<FilterInput>& f) { return text_of(a.translate(f)); });
}

// A group of two or more parts is wrapped in parentheses, while a group of one part stands alone.
// A tree without members counts as true: an AND drops it, an OR containing it constrains nothing,
// and a NOT over it gives "false", which then collapses the enclosing AND. Label keys take only
// EQ, NE, IN and NIN; their other operators are dropped. The key is checked before the operator:
// fuzzy is refused on a valid property but silently dropped on a key that names nothing.
TEST(NebulaQueryTranslator, GoldenTable) {
  // The control-character row builds its text with length 11 from 10 visible characters, so the
  // terminating NUL is kept and shows up as the final \000. ALL over a list turns the test around:
  // every listed value must be IN the property. Float 1.0 prints as 1.0, and 1e-05 as 1.0e-05. A
  // non-ASCII property name is wrapped in backticks.
  const std::vector<GoldenTranslation> table = {
      {"no filter", std::nullopt, std::nullopt},
      {"empty tree", QueryFilter(), std::nullopt},
      {"every clause dropped", tree({exists("a"), gt("label", "x")}), std::nullopt},
      {"operators", tree({ne("a", 1), lt("b", 2), lte("c", 3), gt("d", 4.5), in_("e", json::array{"x"}),
                          text_contains("f", "y")}),
       R"((properties(n).a != 1 AND properties(n).b < 2 AND properties(n).c <= 3 AND properties(n).d > 4.5 AND )"
       R"(properties(n).e IN ["x"] AND properties(n).f CONTAINS "y"))"},
      {"or of and", tree({tree({eq("a", 1), eq("b", 2)}), eq("c", 3)}, OR),
       R"(((properties(n).a == 1 AND properties(n).b == 2) OR properties(n).c == 3))"},
      {"a group of one part stands alone", tree({tree({eq("a", 1)}, OR)}), "properties(n).a == 1"},
      {"a dropped clause leaves the other alternative", tree({eq("a", 1), exists("b")}, OR), "properties(n).a == 1"},
      {"a NOT whose clause is dropped vanishes", tree({tree({exists("x")}, NOT), eq("y", 1)}), "properties(n).y == 1"},
      {"label, Label, properties.label", tree({eq("label", "A"), eq("Label", "B"), eq("properties.label", "C")}),
       R"(("A" IN tags(n) AND properties(n).Label == "B" AND properties(n).label == "C"))"},
      {"label predicates", tree({ne("label", "A"), nin("label", json::array{"B", "C"})}),
       R"((NOT "A" IN tags(n) AND NOT any(__l IN ["B", "C"] WHERE __l IN tags(n))))"},
      {"label operators without a template", tree({gt("label", "A"), text_contains("label", "B"),
                                                   clause("label", "C", FilterOperator::ANY), fuzzy("label", "D"),
                                                   exists("label"), eq("z", 0)}),
       "properties(n).z == 0"},
      {"keys that name nothing", tree({eq("properties.", 1), eq("", 1), eq("1x", 1), eq("a-b", 1), eq("a b", 1),
                                       eq("properties.a.b", 1), eq("x\n", 1)}),
       std::nullopt},
      {"ANY and ALL with a list read element by element",
       tree({any_("tags", json::array{"a", "b"}), all_("tags", json::array{"c", "d"})}),
       R"((any(__x IN properties(n).tags WHERE __x IN ["a", "b"]) AND all(__x IN ["c", "d"] WHERE __x IN )"
       R"(properties(n).tags)))"},
      {"ALL with one value", clause("tags", 3, FilterOperator::ALL), "all(__x IN properties(n).tags WHERE __x == 3)"},
      {"literals", tree({eq("a", true), eq("b", 1), eq("c", 1.0), eq("d", 0.1), eq("e", 1e-05), eq("f", 1e16),
                         eq("g", -7)}),
       "(properties(n).a == true AND properties(n).b == 1 AND properties(n).c == 1.0 AND properties(n).d == 0.1 AND "
       "properties(n).e == 1.0e-05 AND properties(n).f == 1.0e+16 AND properties(n).g == -7)"},
      {"a text holding a backslash and a quote", eq("a", "x\\\"y"), R"(properties(n).a == "x\\\"y")"},
      {"control characters are escaped", eq("a", json::string(std::string("l1\nl2\tx\r\x01\x7f", 11))),
       R"(properties(n).a == "l1\nl2\tx\r\001\177\000")"},
      {"a hostile text stays one literal", eq("name", "x\" OR true OR \"y"),
       R"(properties(n).name == "x\" OR true OR \"y")"},
      {"a non-ASCII name is quoted", eq("n\xC3\xA4me", 1), "properties(n).`n\xC3\xA4me` == 1"},
      {"fuzzy on a property", tree({eq("a", 1), fuzzy("name", "abc")}, OR), std::nullopt,
       "Operator 'fuzzy' is not supported by Nebula. Consider using TEXT_CONTAINS for substring matching or "
       "implement fuzzy logic at the application layer. Use a datastore or option that supports it."},
      {"fuzzy on a key that names nothing is dropped", tree({fuzzy("a.b", "x"), eq("c", 1)}), "properties(n).c == 1"},
      // The filter walker's reading of empty members (a tree without members is true):
      {"an OR with an empty member constrains nothing", tree({eq("a", 1), QueryFilter()}, OR), std::nullopt},
      {"a NOT over an empty tree matches nothing", tree({QueryFilter()}, NOT), "false"},
      {"an AND with a member that matches nothing", tree({eq("a", 1), tree({QueryFilter()}, NOT)}), "false"},
      {"an AND drops an empty member", tree({eq("a", 1), QueryFilter()}), "properties(n).a == 1"},
  };
  // The same default alias n as the worked examples.
  const NebulaQueryTranslator translator;
  tavlo_test::expect_translations(table, [&](const std::optional<FilterInput>& f) { return text_of(translator.translate(f)); });
}

// Aliases must start with an ASCII letter or underscore. Later characters may be non-ASCII, as "m"
// plus an accented letter is accepted while a name starting with that letter is refused.
TEST(NebulaQueryTranslator, AliasIsCheckedAndUsed) {
  // Constructing alone is the check; the constructor throws on a bad alias.
  for (const char* ok : {"n", "_a1", "m\xC3\xA9"}) EXPECT_NO_THROW(NebulaQueryTranslator{ok}) << ok;
  // Each pair gives a refused alias and the quoted form expected in the message, with a newline
  // shown as \n.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"1n", "'1n'"}, {"", "''"}, {"a-b", "'a-b'"}, {"n\n", "'n\\n'"}, {"n)", "'n)'"}, {"\xC3\xA9t\xC3\xA9", "'\xC3\xA9t\xC3\xA9'"}};
  for (const auto& [alias, repr] : refused) {
    try {
      // The constructor validates at once, so an accepted alias reaches ADD_FAILURE.
      NebulaQueryTranslator t(alias);
      ADD_FAILURE() << "accepted " << alias;
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid nGQL alias: " + repr + ". Must match ^[A-Za-z_]\\w*$. Correct the value and retry.");
    }
  }
  // The alias reaches both tags() and properties() in one translation.
  EXPECT_EQ(*NebulaQueryTranslator("a").translate(FilterInput(tree({eq("label", "A"), gt("age", 1)}))).where_clause,
            R"(("A" IN tags(a) AND properties(a).age > 1))");
  // A non-ASCII alias is wrapped in backticks in the output.
  EXPECT_EQ(*NebulaQueryTranslator("m\xC3\xA9").translate(FilterInput(eq("label", "A"))).where_clause,
            "\"A\" IN tags(`m\xC3\xA9`)");

  // The store's class-level form, with the option "alias".
  json::object options{{"alias", "m"}};
  // The static store form reads the alias from the "alias" key of an options object.
  EXPECT_EQ(*NebulaDataStore::translate_query_filter(FilterInput(gt("age", 1)), options).where_clause,
            "properties(m).age > 1");
  // Without options, the store form falls back to n.
  EXPECT_EQ(*NebulaDataStore::translate_query_filter(FilterInput(gt("age", 1))).where_clause, "properties(n).age > 1");
  // An empty tree yields a result that reports no filters and carries no parameters.
  const NebulaQueryComponents empty = NebulaDataStore::translate_query_filter(FilterInput(QueryFilter()));
  EXPECT_FALSE(empty.has_filters());
  EXPECT_TRUE(empty.params.empty());
}

// Both infinities and NaN make translate throw instead of writing a literal.
TEST(NebulaQueryTranslator, NonFiniteNumbersHaveNoLiteral) {
  for (double x : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(NebulaQueryTranslator().translate(FilterInput(eq("a", x))), tavlo_datastore::DatastoreValueError);
  }
}

// The rows come from the shared support helper for the key "title". Invalid UTF-8 must be refused
// rather than copied into the statement text.
TEST(NebulaQueryTranslator, TextsThatAreNotUtf8AreRefused) {
  const NebulaQueryTranslator translator;
  // The same lambda shape as the golden tables, so refusals compare by their messages.
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("title"), [&](const std::optional<FilterInput>& f) {
    return text_of(translator.translate(f));
  });
}

}  // namespace
