#pragma once
// RedisQueryTranslator: filters as the query text of a Redis search (FT.SEARCH, always
// sent with DIALECT 2), the filter part of vector queries included.
//
// The filter walker (core/filters/walker.hpp) reads the tree: members combine as truth
// values (a tree without members admits every chunk, NOT negates the one member that
// holds a clause), so a filter either constrains nothing, matches nothing, or has a
// text. Nested trees are put in parentheses, the top level never; AND joins with one
// space, OR with " | ", NOT gives "-(...)".
//
// A clause is written by the type its field has in the index, which the field getter
// tells (the capability's filterable fields; "content" is always TEXT and "id" TAG):
//   TAG      @f:{v}, values escaped by escape_term; IN as {a | b}; each value in every
//            form the hash may hold it (a boolean as "1" and "True", an integral
//            number as "3" and "3.0"), so 1 == 1.0 == true as for the other stores.
//            The index holds a text as the tags between its commas, each without
//            leading or trailing white space: a value is matched the same way (a
//            form with commas matches the documents holding each of its parts).
//   NUMERIC  ranges: EQ [v v], IN a union of [v v] ranges; a text value, or NaN,
//            matches nothing there.
//   TEXT     the words of the value (split where the index splits them), one word as
//            a term and several as a quoted phrase: matching is the index's own
//            (tokenised, case-folded, stemmed; stop words are not indexed).
//            TEXT_CONTAINS of one word is an infix pattern *w*, which the index
//            answers for words of two characters or more without a character
//            beyond U+FFFF (another word is refused: the index never expands it,
//            and U+10000, U+20000 and the like alone abort the server).
//   unknown  the text form escaped by escape_term but for its white space, in
//            parentheses when it holds white space so that no word of it leaves its
//            field; TEXT_CONTAINS the infix pattern of the whole text, refused as
//            above.
// Field names are escaped as sanitize_key escapes keys, so no key can rewrite the query.
// A clause that can match nothing (IN of an empty list, a text against a NUMERIC
// field, an empty text against a TEXT or TAG field) or everything (NIN of an empty
// list, ALL of an empty list, TEXT_CONTAINS of the empty text) is folded into the
// tree like the walker's own answers.
//
// With a complete field list (a capability's, once its index is ensured) a clause on
// a field the index does not hold is refused with DatastoreValueError naming the
// field and the index's fields: the index cannot answer it, and an empty answer (or,
// negated, every document) would be presented as the result.
//
// The translator holds only its getter and calls it for every clause.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"

namespace tavlo_datastore::data_store::redis {

using core::filters::FilterClause;
using core::filters::FilterInput;
using core::filters::FilterOperator;
using core::filters::QueryFilter;
using tavlo_core::Chunk;
using tavlo_core::Task;

// The characters escaped by sanitize_key and sanitize_value: every ASCII punctuation
// character but "_", each special somewhere in the search module's query syntax or a
// word separator of its tokenizer (checked on the server one by one). "'" opens a
// wildcard pattern (w'...') anywhere a term may stand.
inline constexpr std::string_view REDIS_SPECIAL_CHARS = "@.,;<>{}[]\":\\-+=~*/%|()&!$'#?^`";

// A filterable-field description: the field's dotted path ("metadata.score") and its
// index type ("numeric", "tag", "text", or whatever an existing index reports).
struct FieldDescription {
  std::string name{};
  std::string type = "text";

  bool operator==(const FieldDescription&) const = default;
  // {"name": ..., "type": ...}
  boost::json::object to_json() const;
  // Reads {"name": ..., "type": ...}: a missing name is the empty text, a missing type
  // "text"; a name or type that is not text raises DatastoreTypeError.
  static FieldDescription from_json(const boost::json::value& value);
};
using FieldDescriptions = std::vector<FieldDescription>;
boost::json::array to_json(const FieldDescriptions& fields);
FieldDescriptions field_descriptions_from_json(const boost::json::value& value);

// The lower-cased type of the first description named `field_name` or
// "metadata." + `field_name`, or none.
std::optional<std::string> get_filterable_field_type(std::string_view field_name, const FieldDescriptions& fields);

// The key with every character of REDIS_SPECIAL_CHARS escaped by a backslash, then
// every space too: "a b-c" gives "a\ b\-c". Field names keep "_".
std::string sanitize_key(std::string_view key);
// The text form of the value with the special characters escaped; spaces stay.
std::string sanitize_value(const boost::json::value& value);
// The escaping itself; spaces only when asked.
std::string sanitize_string(std::string_view value, bool escape_spaces = false);

// A literal term or tag of a query: a backslash before every ASCII punctuation
// character ("_" too: a lone "_" is a syntax error) and every ASCII white space
// character. Other control characters cannot be written into a query (the server
// drops or refuses them, escaped or not): they raise DatastoreValueError. Inside a
// quoted phrase a backslash stays literal, so phrases are written without it.
std::string escape_term(std::string_view text);

// A text as the query of a TEXT field: one word as a term, several as a quoted phrase
// (split where the index splits them), none for a text without words. The search
// module's default stop words are left out unless the index keeps them (STOPWORDS 0).
std::optional<std::string> text_phrase(std::string_view text, bool drop_stop_words = true);

// The fuzzy query of a text on a TEXT field: one term per word (split where the index
// splits words), each between `max_distance` percent signs on both sides (none at 0
// or below), all required: "%%w%%" for one word, "(%%a%% %%b%%)" for several. The
// stop words are left out, unless the text has no other word. A word holding a
// character beyond U+FFFF is a plain term (the index matches such a word only whole).
// None for a text without words.
std::optional<std::string> fuzzy_terms(std::string_view text, std::int64_t max_distance);

// The text form of a value in hashes and queries: text unchanged, integers in decimal,
// floats as Python writes them ("3.0", "1e-05"), booleans "True"/"False", null "None",
// lists and maps as Python's str() writes them.
std::string text_form(const boost::json::value& value);

using FieldGetter = std::function<FieldDescriptions()>;
using QueryWalk = core::filters::FilterWalk<std::string>;

// A query text that matches no document (a field no index of the library declares).
inline constexpr std::string_view MATCH_NOTHING_QUERY = "@__tavlo_no_field__:{none}";

class RedisQueryTranslator {
 public:
  // With `fields_complete`, the getter gives every field of the index (as a capability
  // knows them once its index is ensured): a key it does not name, besides "id" and
  // "content", is no field of the index, so its clauses match nothing (their negations
  // everything) without asking the server.
  explicit RedisQueryTranslator(FieldGetter get_filterable_fields, bool fields_complete = false);

  // The walk of the filters (none constrains nothing). With `features`, operators
  // outside them are refused first (naming `operation`).
  QueryWalk walk(const std::optional<QueryFilter>& filters,
                 const core::filters::QueryFeatureSupport* features = nullptr,
                 std::string_view operation = "query") const;
  QueryWalk walk(const FilterInput& filters, const core::filters::QueryFeatureSupport* features = nullptr,
                 std::string_view operation = "query") const;

  // The query text: none when the filters constrain nothing, MATCH_NOTHING_QUERY when
  // they match nothing.
  std::optional<std::string> translate(const std::optional<QueryFilter>& filters) const;

  // One clause's text, as a member of an AND tree would show it.
  std::string translate_clause(const FilterClause& clause) const;

 private:
  FieldGetter get_filterable_fields_;
  bool fields_complete_;
};

}  // namespace tavlo_datastore::data_store::redis
