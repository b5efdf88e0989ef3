// nGQL text: names, literals and the pieces of a statement text that the read check
// looks at.

#include <limits>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "tavlo_datastore/data_store/nebula/ngql.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace ngql = tavlo_datastore::data_store::nebula::ngql;

// checked_name returns its input unchanged when the whole text matches the identifier pattern, and
// throws DatastoreValueError otherwise; the second argument only labels the value in the message.
TEST(Ngql, NamesAreBareOrRefused) {
  for (const char* ok : {"a", "_", "Person", "snake_case_9", "A1"}) {
    EXPECT_EQ(ngql::checked_name(ok, "tag name"), ok);
  }
  // The NUL case is built with an explicit length of 3, because a char pointer would end at the
  // NUL and leave just "a".
  for (const std::string& bad : {std::string(""), std::string("1a"), std::string("a b"), std::string("a-b"),
                                 std::string("a.b"), std::string("a`"), std::string("a\n"), std::string("a\0b", 3),
                                 std::string("\xC3\xA4")}) {
    EXPECT_THROW(ngql::checked_name(bad, "tag name"), tavlo_datastore::DatastoreValueError) << bad;
  }
  try {
    // A name shaped like a statement break-out must be refused as a whole; the message quotes the
    // value in single quotes after the role label.
    ngql::checked_name("x\"); DROP SPACE s", "edge type");
    // Reached only when checked_name returns instead of throwing.
    ADD_FAILURE();
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid nGQL edge type: 'x\"); DROP SPACE s'. Names must match ^[A-Za-z_][A-Za-z0-9_]*$. Correct the "
              "value and retry.");
  }
}

// Floats always keep a fraction or an exponent (2.0, 1e16 becomes 1.0e+16), the largest uint64
// stays exact, and bytes below 0x20 and 0x7f become three-digit octal escapes except \b and \f.
// Non-ASCII bytes pass through unchanged. An object becomes one quoted text of its single-quoted
// map form.
TEST(Ngql, Literals) {
  using Row = std::pair<json::value, std::string>;
  const std::vector<Row> table = {
      Row{nullptr, "NULL"},
      Row{true, "true"},
      Row{false, "false"},
      Row{0, "0"},
      Row{-12, "-12"},
      Row{json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      Row{2.0, "2.0"},
      Row{0.1, "0.1"},
      Row{-1.5e-07, "-1.5e-07"},
      Row{1e16, "1.0e+16"},
      Row{"", R"("")"},
      Row{"it's", R"("it's")"},
      Row{"a\\b\"c", R"("a\\b\"c")"},
      Row{json::string(std::string("\x00\x1f\x7f\b\f", 5)), R"("\000\037\177\b\f")"},
      Row{"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      Row{json::array{1, "x", json::array{}, nullptr}, R"([1, "x", [], NULL])"},
      Row{json::object{{"k", "v"}}, R"("{'k': 'v'}")"},
  };
  // The serialised JSON labels a failing row, since several rows print alike.
  for (const auto& [value, text] : table) EXPECT_EQ(ngql::literal(value), text) << json::serialize(value);
  // Infinity and NaN have no nGQL literal, so they are refused instead of being written as text.
  for (double x : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(ngql::literal(x), tavlo_datastore::DatastoreValueError);
  }
  // Property values of the writes: lists and maps as the text of their Python form.
  EXPECT_EQ(ngql::property_value(json::array{"a", "b"}), R"("['a', 'b']")");
  // An element holding a single quote is shown in double quotes in the list text, and those quotes
  // are then backslash-escaped by the outer literal.
  EXPECT_EQ(ngql::property_value(json::array{"it's"}), R"("[\"it's\"]")");
  // Scalars come out as literal would write them.
  EXPECT_EQ(ngql::property_value(nullptr), "NULL");
  EXPECT_EQ(ngql::property_value(3), "3");
}

// statements splits on ';' and '|' that lie outside literals, keeping each piece's whitespace, so
// " b" keeps its leading space.
TEST(Ngql, StatementsAndFirstKeywords) {
  EXPECT_EQ(ngql::statements("a; b|c"), (std::vector<std::string>{"a", " b", "c"}));
  // Separators inside "..", '..' and `..` do not split, and \" does not close a double-quoted
  // literal.
  EXPECT_EQ(ngql::statements(R"(x "a;b" 'c|d' `e;f` "g\";h")"),
            (std::vector<std::string>{R"(x "a;b" 'c|d' `e;f` "g\";h")"}));
  // A block comment does not hide a separator: the ';' inside it still splits.
  EXPECT_EQ(ngql::statements("a /* ; */ b"), (std::vector<std::string>{"a /* ", " */ b"}));
  // A quote inside a comment opens no literal.
  EXPECT_EQ(ngql::statements("a /* ' */ ; b /* ' */"), (std::vector<std::string>{"a /* ' */ ", " b /* ' */"}));
  // A '#' comment hides the quote up to the newline, so the ';' after it splits.
  EXPECT_EQ(ngql::statements("a # '\n; b"), (std::vector<std::string>{"a # '\n", " b"}));
  // The '--' comment hides the first quote, but its ';' still splits; after the newline "y" is a
  // real literal, and the trailing ';' leaves an empty last piece.
  EXPECT_EQ(ngql::statements("a -- \"x;\n\"y\";"), (std::vector<std::string>{"a -- \"x", "\n\"y\"", ""}));
  // A backslash does not escape a backtick: the name ends there.
  EXPECT_EQ(ngql::statements("(v:`a\\`); DROP"), (std::vector<std::string>{"(v:`a\\`)", " DROP"}));
  // An unterminated literal runs to the end, so nothing after its quote splits.
  EXPECT_EQ(ngql::statements(R"(unterminated "a;b)"), (std::vector<std::string>{R"(unterminated "a;b)"}));
  // Empty input still gives one empty statement, never an empty list.
  EXPECT_EQ(ngql::statements(""), (std::vector<std::string>{""}));

  // first_keyword skips whitespace, '(' and '{', the four comment styles, EXPLAIN, PROFILE with an
  // optional FORMAT = text, and a $name = assignment. It returns the upper-cased word. It returns
  // "" when no word follows, when a comment or FORMAT text is unterminated, or when the input
  // starts with a digit.
  const std::vector<std::pair<std::string, std::string>> keywords = {
      {"match (v) return v", "MATCH"},
      {"  \n\tGo FROM \"a\"", "GO"},
      {"(({DELETE", "DELETE"},
      {"-- c\n// d\n# e\n/* f */ drop x", "DROP"},
      {"/* unterminated", ""},
      {"", ""},
      {"123", ""},
      {"EXPLAIN insert", "INSERT"},
      {"profile format = 'dot' { upsert", "UPSERT"},
      {"PROFILE FORMAT=\"row\" MATCH", "MATCH"},
      {"EXPLAIN", ""},
      {"$a = DELETE VERTEX \"x\"", "DELETE"},
      {"  $var_1=GO FROM \"a\"", "GO"},
      {"PROFILE FORMAT=\"unterminated", ""},
  };
  // Mixed-case input such as "Go" shows the result is upper-cased.
  for (const auto& [statement, keyword] : keywords) EXPECT_EQ(ngql::first_keyword(statement), keyword) << statement;
}

}  // namespace
