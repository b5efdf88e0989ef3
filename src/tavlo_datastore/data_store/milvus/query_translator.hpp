#pragma once
// MilvusQueryTranslator: filters as Milvus boolean expressions. Pure and synchronous;
// the store, its capabilities and the hybrid capability send every filter expression
// they make through it.
//
// The filter is walked by the library's filter walker (core/filters/walker.hpp): a
// lone clause is its one-clause AND tree, an empty tree admits every row, members
// combine as truth values (AND drops a member that admits every row, OR admits every
// row when one member does, NOT of such a member admits no row), NOT negates the one
// member that holds a clause.
//
//   one expression        AND/OR: unchanged; NOT: not (<expr>)
//   several expressions   ((<expr 1>) and (<expr 2>)), ((<expr 1>) or (<expr 2>))
//   "id", "content"       id, content
//   "metadata.a.b"        metadata["a"]["b"] (each part escaped, "" parts kept)
//   other keys            the key itself, which must be a field name
//                         ([A-Za-z_][A-Za-z0-9_]*), else DatastoreValueError
//   EQ, NE                <path> == <value>, <path> != <value> (none: null)
//   GT, GTE, LT, LTE      <path> > <value> ... (none refused)
//   IN, NIN               <path> in [<values>], <path> not in [<values>] (lists only;
//                         an empty list: no row, every row)
//   TEXT_CONTAINS         <path> like "%<text>%" (text only; each %, _ and \ of the
//                         text after a backslash, so that it matches itself;
//                         the empty text: <path> >= "", every text)
//   ARRAY_CONTAINS        json_contains(<path>, <value>)
//   ANY, ALL, FUZZY, EXISTS   refused (DatastoreNotImplementedError)
//
// Values: null, true/false, texts in double quotes, integers as digits, floats in
// Python's shortest form ("100.0", "1e-05"), lists of these. In a text, a backslash,
// a double quote, a line feed and a carriage return are written \\, \", \n and \r
// (Milvus's grammar takes no raw line break in a string); every other character, tab
// and other control characters among them, as it is (both milvus-lite servers read
// them so, where milvus-lite 2.5 would read \t as the letter t). A server whose
// parser reads these escapes otherwise gets the expression rewritten by the client
// (client_internal.hpp). Every refusal is raised before any expression is returned.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"

namespace tavlo_datastore::data_store::milvus {

using core::filters::FilterClause;
using core::filters::FilterCondition;
using core::filters::FilterInput;
using core::filters::FilterOperator;
using core::filters::QueryFilter;

// The walk of a filter: constrains_nothing() (no expression: every row),
// matches_nothing() (no row: callers answer without asking the server), or the
// expression.
using MilvusFilterWalk = core::filters::FilterWalk<std::string>;

// An expression that holds for no row, for callers that must send text.
inline constexpr std::string_view MATCH_NOTHING_EXPRESSION = R"(((id == "") and (id != "")))";
// An expression that holds for every row.
inline constexpr std::string_view MATCH_EVERYTHING_EXPRESSION = R"(((id == "") or (id != "")))";

class MilvusQueryTranslator {
 public:
  static constexpr std::string_view METADATA_PREFIX = "metadata.";
  static constexpr int MIN_METADATA_PARTS = 2;

  // The expression text: none for no filter or a tree without members; the empty
  // text for a filter that constrains nothing; MATCH_NOTHING_EXPRESSION for one that
  // admits no row; the expression otherwise. A single clause is accepted as its
  // one-clause tree.
  std::optional<std::string> translate(const std::optional<QueryFilter>& filters) const;
  std::optional<std::string> translate(const std::optional<FilterInput>& filters) const;

  // The walk itself (none walks as a filter that constrains nothing).
  MilvusFilterWalk walk(const std::optional<QueryFilter>& filters) const;

  // One clause's expression (refusals as above).
  static std::string translate_filter_clause(const FilterClause& clause);
  // The combination of translated members (see above).
  static std::string combine(FilterCondition condition, std::vector<std::string> parts);
  // The field path of a key.
  static std::string format_field_path(std::string_view key);
  // The text of a value.
  static std::string format_value(const boost::json::value& value);
  // The text as a string literal's content (see above); in double quotes when `quote`.
  static std::string escape_string_value(std::string_view value, bool quote = false);
  // The text as a LIKE pattern that matches it literally: each %, _ and \ after a
  // backslash (LIKE's escape character).
  static std::string escape_like_text(std::string_view text);
  static std::string escape_field_name(std::string_view field_name) { return escape_string_value(field_name); }
};

}  // namespace tavlo_datastore::data_store::milvus
