// The Chroma translator: filter trees as ids / where / where_document (golden tables),
// the refusals and their messages, and the request arguments built from them.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/chroma/query.hpp"
#include "tavlo_datastore/data_store/chroma/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_datastore::data_store::chroma::build_chroma_delete_kwargs;
using tavlo_datastore::data_store::chroma::build_chroma_get_kwargs;
using tavlo_datastore::data_store::chroma::ChromaGetKwargsArgs;
using tavlo_datastore::data_store::chroma::ChromaOperatorMapper;
using tavlo_datastore::data_store::chroma::ChromaQueryComponents;
using tavlo_datastore::data_store::chroma::ChromaQueryTranslator;
using tavlo_test::GoldenTranslation;
using tavlo_test::MATCHES_NOTHING;

// The translation as the named arguments it gives, in Python's JSON form.
std::optional<std::string> translated(const std::optional<FilterInput>& filters) {
  // The translator is const, so translate() must be usable on a const instance; a fresh one per
  // call keeps one row's state out of the next.
  const ChromaQueryTranslator translator;
  // An absent filter goes through the translator as an empty std::optional<QueryFilter>, so the
  // no-filter path is tested the same way as a real tree.
  FilterWalk<ChromaQueryComponents> walk =
      filters ? translator.translate(*filters) : translator.translate(std::optional<QueryFilter>());
  // Matches-nothing is checked before constrains-nothing, so a filter that can match no record
  // gives the MATCHES_NOTHING marker, while a filter that admits every record gives std::nullopt;
  // the golden tables tell the two apart.
  if (walk.matches_nothing()) return MATCHES_NOTHING;
  if (walk.constrains_nothing()) return std::nullopt;
  // to_dict() can return std::nullopt, for example for components whose only part is an empty id
  // list. The next line then dumps JSON null instead of failing.
  std::optional<json::object> dict = walk.translation()->to_dict();
  // py_json_dumps gives Python's json.dumps layout. That is why every expected string uses ", "
  // and ": " separators and keeps the key order the components produce.
  return tavlo_datastore::internal::py_json_dumps(dict ? json::value(*dict) : json::value(nullptr));
}

// Builds a QueryFilter directly from its members and condition, without going through not_, and_
// or or_. This allows shapes such as a NOT with two members or with an empty member, which those
// helpers would not produce.
QueryFilter tree(std::vector<FilterInput> members, FilterCondition condition) {
  return QueryFilter(std::move(members), condition);
}

// Suffix that ends refusals for features Chroma cannot express. Messages that ask for a corrected
// or missing value do not carry it.
const std::string SUPPORT = " Use a datastore or option that supports it.";

// One "metadata." prefix is stripped and inner dots are kept, so "metadata.metadata.x" becomes
// "metadata.x". Keys without the prefix, even "ID" and "text", stay metadata. An empty IN matches
// nothing, while an empty NIN admits everything and so drops out of an OR or AND.
TEST(ChromaTranslator, MetadataClauses) {
  const std::vector<GoldenTranslation> table = {
      {"eq short form", eq("metadata.status", "active"), R"({"where": {"status": "active"}})"},
      {"unprefixed key", eq("status", "active"), R"({"where": {"status": "active"}})"},
      {"inner dots stay", eq("metadata.a.b", 1), R"({"where": {"a.b": 1}})"},
      {"one prefix stripped", eq("metadata.metadata.x", 1), R"({"where": {"metadata.x": 1}})"},
      {"ID in capitals is metadata", eq("ID", "x"), R"({"where": {"ID": "x"}})"},
      {"text is metadata", eq("text", "x"), R"({"where": {"text": "x"}})"},
      {"ne", ne("metadata.a", 1), R"({"where": {"a": {"$ne": 1}}})"},
      {"gt", gt("metadata.a", 5), R"({"where": {"a": {"$gt": 5}}})"},
      {"lt float", lt("metadata.a", 2.5), R"({"where": {"a": {"$lt": 2.5}}})"},
      {"gte bool passes", gte("metadata.a", true), R"({"where": {"a": {"$gte": true}}})"},
      {"lte text", lte("metadata.a", "m"), R"({"where": {"a": {"$lte": "m"}}})"},
      {"in", in_("metadata.tags", std::vector<std::string>{"a", "b"}), R"({"where": {"tags": {"$in": ["a", "b"]}}})"},
      {"nin", nin("metadata.n", std::vector<int>{1, 2}), R"({"where": {"n": {"$nin": [1, 2]}}})"},
      {"in empty matches nothing", in_("metadata.tags", json::array{}), MATCHES_NOTHING},
      {"nin empty admits everything", nin("metadata.tags", json::array{}), std::nullopt},
      {"lone clause under OR", or_(eq("metadata.s", "a")), R"({"where": {"s": "a"}})"},
      {"two under AND", and_(eq("metadata.a", 1), eq("metadata.b", 2)),
       R"({"where": {"$and": [{"a": 1}, {"b": 2}]}})"},
      {"nested OR in AND", and_(eq("metadata.a", 1), or_(eq("metadata.b", 2), eq("metadata.c", 3))),
       R"({"where": {"$and": [{"a": 1}, {"$or": [{"b": 2}, {"c": 3}]}]}})"},
      {"empty member of AND skipped", and_(eq("metadata.a", 1), and_(), eq("metadata.b", 2)),
       R"({"where": {"$and": [{"a": 1}, {"b": 2}]}})"},
      {"empty member makes OR admit everything", or_(eq("metadata.a", 1), and_()), std::nullopt},
      {"OR of in-empty and a clause", or_(in_("metadata.a", json::array{}), eq("metadata.b", 2)),
       R"({"where": {"b": 2}})"},
      {"AND with in-empty matches nothing", and_(eq("metadata.b", 2), in_("metadata.a", json::array{})),
       MATCHES_NOTHING},
  };
  // In each row the filter is passed through translated(). Rows with `{}` and a message stand for
  // refusals with that exact text.
  tavlo_test::expect_translations(table, translated);
}

// NOT is never sent as a wrapper. It becomes the inverse operator, and for EQ the short form {key:
// value}. Because an empty tree is true, NOT over it matches nothing. NOT over an in-empty (false)
// admits everything.
TEST(ChromaTranslator, NegationUsesTheInverseOperator) {
  // The "not of two" and "not negates the member holding a clause" rows use tree() because not_
  // cannot build those shapes. The second shows that an empty member beside a clause is ignored
  // and the clause is negated.
  const std::vector<GoldenTranslation> table = {
      {"not eq", not_(eq("metadata.a", 1)), R"({"where": {"a": {"$ne": 1}}})"},
      {"not ne", not_(ne("metadata.a", 1)), R"({"where": {"a": 1}})"},
      {"not gt", not_(gt("metadata.a", 5)), R"({"where": {"a": {"$lte": 5}}})"},
      {"not lt", not_(lt("metadata.a", 5)), R"({"where": {"a": {"$gte": 5}}})"},
      {"not gte", not_(gte("metadata.a", 5)), R"({"where": {"a": {"$lt": 5}}})"},
      {"not lte", not_(lte("metadata.a", 5)), R"({"where": {"a": {"$gt": 5}}})"},
      {"not in", not_(in_("metadata.a", std::vector<int>{1, 2})), R"({"where": {"a": {"$nin": [1, 2]}}})"},
      {"not nin", not_(nin("metadata.a", std::vector<int>{1})), R"({"where": {"a": {"$in": [1]}}})"},
      {"not in-empty admits everything", not_(in_("metadata.a", json::array{})), std::nullopt},
      {"not of an empty tree matches nothing", not_(and_()), MATCHES_NOTHING},
      {"not over a one-member group", not_(and_(eq("metadata.a", 1))), R"({"where": {"a": {"$ne": 1}}})"},
      {"not negates the member holding a clause", tree({and_(), eq("metadata.a", 1)}, FilterCondition::NOT),
       R"({"where": {"a": {"$ne": 1}}})"},
      {"not content", not_(text_contains("content", "python")), R"({"where_document": {"$not_contains": "python"}})"},
      {"not of two", tree({eq("metadata.a", 1), eq("metadata.b", 2)}, FilterCondition::NOT), {},
       "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
      {"not over a group", not_(and_(eq("metadata.a", 1), eq("metadata.b", 2))), {},
       "ChromaDB does not support NOT conditions with nested filters. Consider using alternative filter "
       "combinations." + SUPPORT},
      {"not exists: the clause's own refusal", not_(exists("metadata.a")), {},
       "Operator 'exists' is not supported by this ChromaDB version. The installed ChromaDB client rejects '$exists' "
       "in where filters." + SUPPORT},
      {"not over two content clauses", not_(and_(text_contains("content", "a"), text_contains("content", "b"))), {},
       "ChromaDB's where_document only supports NOT with a single TEXT_CONTAINS filter. Found 2 content filters in NOT "
       "condition." + SUPPORT},
      {"not over not content", not_(not_(text_contains("content", "a"))), {},
       "ChromaDB's where_document only supports NOT with a single TEXT_CONTAINS FilterClause. Found QueryFilter in NOT "
       "condition." + SUPPORT},
  };
  // Refusal rows check the whole message text. This includes the count of content filters and the
  // kind of node found under NOT.
  tavlo_test::expect_translations(table, translated);
}

// Only ordering operators (gt, gte, lt, lte, also when reached through NOT) turn a timestamp
// string into epoch seconds as a float. EQ keeps the text, and a string with a "Z" designator
// stays text even under an ordering.
TEST(ChromaTranslator, DateTimesCompareAsEpochSecondsOnlyInOrderings) {
  // Timestamps without a zone are read as local time, so TZ is pinned to UTC to make the expected
  // seconds the same on every machine. For example, "1970-01-01T00:00:01.5" gives 1.5. setenv
  // changes the process environment for any test that runs afterwards.
  setenv("TZ", "UTC", 1);
  // tzset() makes the C library reread TZ; without it, a time zone the library had already loaded
  // could stay in effect.
  tzset();
  const std::vector<GoldenTranslation> table = {
      {"gte converts", gte("metadata.created_at", "2025-11-18T12:23:58"),
       R"({"where": {"created_at": {"$gte": 1763468638.0}}})"},
      {"fraction", lt("metadata.created_at", "1970-01-01T00:00:01.5"), R"({"where": {"created_at": {"$lt": 1.5}}})"},
      {"eq stays text", eq("metadata.created_at", "2025-11-18T12:23:58"),
       R"({"where": {"created_at": "2025-11-18T12:23:58"}})"},
      {"not gt converts", not_(gt("metadata.t", "1970-01-01T00:00:00")), R"({"where": {"t": {"$lte": 0.0}}})"},
      {"zone designator stays text", gt("metadata.t", "1970-01-01T00:00:00Z"),
       R"({"where": {"t": {"$gt": "1970-01-01T00:00:00Z"}}})"},
  };
  // Same driver as the other tables; the datetime rows are ordinary golden rows.
  tavlo_test::expect_translations(table, translated);
}

// Only the exact key "id" goes to the ids argument; "metadata.id" is metadata. Values become text:
// 42 becomes "42" and true becomes Python's "True". Empty ids are dropped. AND intersects id sets,
// while OR unites them in first-seen order, so or_(a, [b, a]) gives ["a", "b"]. Content goes to
// where_document.
TEST(ChromaTranslator, IdentifiersAndContent) {
  // When several parts are present, the output order is where, then where_document, then ids, as
  // the "all three parts" row shows.
  const std::vector<GoldenTranslation> table = {
      {"id eq", eq("id", "a"), R"({"ids": ["a"]})"},
      {"id eq integer", eq("id", 42), R"({"ids": ["42"]})"},
      {"id eq boolean", eq("id", true), R"({"ids": ["True"]})"},
      {"id in keeps order and repeats", in_("id", std::vector<std::string>{"b", "a", "b"}), R"({"ids": ["b", "a", "b"]})"},
      {"id in empty matches nothing", in_("id", json::array{}), MATCHES_NOTHING},
      {"empty ids are never stored", in_("id", std::vector<std::string>{"", "a"}), R"({"ids": ["a"]})"},
      {"id eq empty matches nothing", eq("id", ""), MATCHES_NOTHING},
      {"ids intersect under AND", and_(eq("id", "a"), in_("id", std::vector<std::string>{"a", "b"})),
       R"({"ids": ["a"]})"},
      {"disjoint ids match nothing", and_(eq("id", "a"), eq("id", "b")), MATCHES_NOTHING},
      {"ids unite under OR", or_(eq("id", "a"), in_("id", std::vector<std::string>{"b", "a"})), R"({"ids": ["a", "b"]})"},
      {"nested ids take part", and_(eq("id", "a"), or_(eq("id", "a"), eq("id", "b"))), R"({"ids": ["a"]})"},
      {"content", text_contains("content", "python"), R"({"where_document": {"$contains": "python"}})"},
      {"content integer as text", text_contains("content", 42), R"({"where_document": {"$contains": "42"}})"},
      {"content under OR", or_(text_contains("content", "a"), text_contains("content", "b")),
       R"({"where_document": {"$or": [{"$contains": "a"}, {"$contains": "b"}]}})"},
      {"content groups nest", and_(text_contains("content", "a"), or_(text_contains("content", "b"), text_contains("content", "c"))),
       R"({"where_document": {"$and": [{"$contains": "a"}, {"$or": [{"$contains": "b"}, {"$contains": "c"}]}]}})"},
      {"all three parts under AND",
       and_(eq("metadata.status", "x"), or_(eq("id", "a"), in_("id", std::vector<std::string>{"b", "c"})),
            not_(text_contains("content", "draft"))),
       R"({"where": {"status": "x"}, "where_document": {"$not_contains": "draft"}, "ids": ["a", "b", "c"]})"},
      {"the given key 'metadata.id' is metadata", eq("metadata.id", "a"), R"({"where": {"id": "a"}})"},
  };
  // The content rows show that integers are turned into text and that AND and OR groups nest
  // inside where_document just as they do in where.
  tavlo_test::expect_translations(table, translated);
}

// Refusals come before any output. The first offending clause in tree order wins, and a refused
// clause still refuses inside an OR branch that is already true. NOT over id EQ, IN or an OR of
// ids names the inverse operator (NE or NIN) in the message.
TEST(ChromaTranslator, Refusals) {
  // Operators in messages appear in Python's enum repr form, for example <FilterOperator.NE:
  // '!='>, or by their symbol (==, >), as each row shows.
  const std::vector<GoldenTranslation> table = {
      {"id ne", ne("id", "a"), {},
       "ChromaDB does not support id operator <FilterOperator.NE: '!='>; only EQ and IN are allowed." + SUPPORT},
      {"id nin", nin("id", std::vector<std::string>{"a"}), {},
       "ChromaDB does not support id operator <FilterOperator.NIN: 'nin'>; only EQ and IN are allowed." + SUPPORT},
      {"not over id eq names NE", not_(eq("id", "a")), {},
       "ChromaDB does not support id operator <FilterOperator.NE: '!='>; only EQ and IN are allowed." + SUPPORT},
      {"not over id in names NIN", not_(in_("id", std::vector<std::string>{"a", "b"})), {},
       "ChromaDB does not support id operator <FilterOperator.NIN: 'nin'>; only EQ and IN are allowed." + SUPPORT},
      {"not over an OR of ids", not_(or_(eq("id", "a"), eq("id", "b"))), {},
       "ChromaDB does not support id operator <FilterOperator.NIN: 'nin'>; only EQ and IN are allowed." + SUPPORT},
      {"id eq float", eq("id", 1.5), {},
       "ID value must be str or int. ChromaDB requires string IDs. Provide the missing value and retry."},
      {"id eq none", eq("id", nullptr), {},
       "ID value must be str or int. ChromaDB requires string IDs. Provide the missing value and retry."},
      {"id in with a float", in_("id", json::array{1, 1.5}), {},
       "All ID values must be str or int. ChromaDB requires string IDs. Provide the missing value and retry."},
      {"id in not a list", in_("id", "a"), {}, "Operator IN requires list value. Provide the missing value and retry."},
      {"content eq", eq("content", "x"), {},
       "Unsupported content filter operator: <FilterOperator.EQ: '=='>. Only TEXT_CONTAINS (substring match) is "
       "supported for content filters in ChromaDB. Use not_(text_contains()) for substring exclusion."},
      {"content list", text_contains("content", json::array{"a"}), {},
       "Content filter operator <FilterOperator.TEXT_CONTAINS: 'text_contains'> requires a single string value, not a "
       "list. For content substring matching, use TEXT_CONTAINS with a single string."},
      {"OR across ids and metadata", or_(eq("id", "a"), eq("metadata.s", "x")), {},
       "ChromaDB cannot express OR across id, content and metadata filters: its ids, where and where_document "
       "arguments always apply together." + SUPPORT},
      {"OR across content and metadata", or_(text_contains("content", "a"), eq("metadata.s", "x")), {},
       "ChromaDB cannot express OR across id, content and metadata filters: its ids, where and where_document "
       "arguments always apply together." + SUPPORT},
      {"OR over a mixed group", or_(and_(eq("id", "a"), eq("metadata.s", "x")), eq("id", "b")), {},
       "ChromaDB cannot express OR across id, content and metadata filters: its ids, where and where_document "
       "arguments always apply together." + SUPPORT},
      {"exists", exists("metadata.a"), {},
       "Operator 'exists' is not supported by this ChromaDB version. The installed ChromaDB client rejects '$exists' "
       "in where filters." + SUPPORT},
      {"value none", eq("metadata.a", nullptr), {}, "Filter value cannot be None for operator ==. Correct the value and retry."},
      {"any", any_("metadata.a", std::vector<int>{1}), {},
       "Operator <FilterOperator.ANY: 'any'> is not directly supported by ChromaDB. Consider using alternative "
       "filter combinations." + SUPPORT},
      {"all with none value: the value refusal", all_("metadata.a", nullptr), {},
       "Filter value cannot be None for operator all. Correct the value and retry."},
      {"fuzzy", fuzzy("metadata.a", "x"), {},
       "Operator 'fuzzy' is not supported by ChromaDB. Consider using TEXT_CONTAINS for substring matching or "
       "implement fuzzy logic at the application layer." + SUPPORT},
      {"text_contains on metadata", text_contains("metadata.a", "x"), {},
       "Operator <FilterOperator.TEXT_CONTAINS: 'text_contains'> not implemented." + SUPPORT},
      {"array_contains", array_contains("metadata.tags", "x"), {},
       "<FilterOperator.ARRAY_CONTAINS: 'array_contains'> (array membership) is not supported by ChromaDB. ChromaDB "
       "does not support array metadata fields." + SUPPORT},
      {"gt list", gt("metadata.n", json::array{1}), {},
       "Operator > requires numeric or string value. Provide the missing value and retry."},
      {"in not a list", in_("metadata.tags", "a"), {}, "Operator IN requires list value. Provide the missing value and retry."},
      {"nin not a list", nin("metadata.tags", 1), {}, "Operator NIN requires list value. Provide the missing value and retry."},
      {"operator-like key", eq("metadata.$or", json::array{"a"}), {},
       "Metadata key '$or' cannot be used in a ChromaDB filter: keys starting with '$' or '#' are reserved by "
       "ChromaDB and never name stored metadata. Correct the value and retry."},
      {"reserved key", ne("#document", "x"), {},
       "Metadata key '#document' cannot be used in a ChromaDB filter: keys starting with '$' or '#' are reserved by "
       "ChromaDB and never name stored metadata. Correct the value and retry."},
      {"first offending clause in order", and_(ne("id", "a"), eq("content", "x")), {},
       "ChromaDB does not support id operator <FilterOperator.NE: '!='>; only EQ and IN are allowed." + SUPPORT},
      {"a refused clause in a decided branch still refuses", or_(and_(), exists("metadata.a")), {},
       "Operator 'exists' is not supported by this ChromaDB version. The installed ChromaDB client rejects '$exists' "
       "in where filters." + SUPPORT},
  };
  // Same driver; each row is expected to raise with the exact message given.
  tavlo_test::expect_translations(table, translated);
}

// Both a missing filter and an empty tree yield std::nullopt, meaning no constraint at all and not
// a match-nothing result.
TEST(ChromaTranslator, EmptyFiltersHaveNoComponents) {
  EXPECT_EQ(translated(std::nullopt), std::nullopt);
  EXPECT_EQ(translated(FilterInput(and_())), std::nullopt);
  // The empty OR inside the AND is true as well, so the whole tree constrains nothing.
  EXPECT_EQ(translated(FilterInput(and_(or_()))), std::nullopt);  // an empty tree is true, whatever its condition
}

// Operator-like text inside values must reach Chroma as plain JSON string content, never as
// structure.
TEST(ChromaTranslator, HostileValuesStayValues) {
  // Operator-like texts are values: they travel inside JSON strings.
  EXPECT_EQ(translated(FilterInput(eq("metadata.s", R"({"$ne": 1})"))), R"({"where": {"s": "{\"$ne\": 1}"}})");
  // Quotes inside an id are escaped inside the single list entry, so the input never becomes two
  // ids.
  EXPECT_EQ(translated(FilterInput(eq("id", R"(a", "b)"))), R"({"ids": ["a\", \"b"]})");
  // A "$"-prefixed value is left alone; only metadata keys beginning with "$" or "#" are refused.
  EXPECT_EQ(translated(FilterInput(text_contains("content", "$regex"))), R"({"where_document": {"$contains": "$regex"}})");
}

// Checks the mapper's tables directly, apart from the translator.
TEST(ChromaTranslator, OperatorTables) {
  EXPECT_EQ(ChromaOperatorMapper::get_inverse_operator(FilterOperator::GT), FilterOperator::LTE);
  // Every operator that has an inverse must be its inverse's inverse. GT gives LTE, and LTE must
  // give GT back, so a double NOT returns the original operator.
  for (FilterOperator op : EnumSet<FilterOperator>::all().members()) {
    if (auto inverse = ChromaOperatorMapper::get_inverse_operator(op)) {
      EXPECT_EQ(ChromaOperatorMapper::get_inverse_operator(*inverse), op) << to_string(op);
    }
  }
  // These operators have no inverse, so NOT over them cannot be rewritten; exists under NOT raises
  // its own refusal instead.
  for (FilterOperator op : {FilterOperator::TEXT_CONTAINS, FilterOperator::ARRAY_CONTAINS, FilterOperator::ANY,
                            FilterOperator::ALL, FilterOperator::EXISTS, FilterOperator::FUZZY}) {
    EXPECT_FALSE(ChromaOperatorMapper::has_inverse(op)) << to_string(op);
  }
  EXPECT_EQ(ChromaOperatorMapper::to_chroma(FilterOperator::TEXT_CONTAINS), "$contains");
  // EQ has no operator text, matching the short {key: value} form seen in the where output.
  EXPECT_EQ(ChromaOperatorMapper::to_chroma(FilterOperator::EQ), std::nullopt);
}

// to_dict() returns std::nullopt when no part is set and when the id list is empty. An empty where
// object is still emitted, because it counts as set.
TEST(ChromaRequestArguments, Components) {
  EXPECT_EQ(ChromaQueryComponents{}.to_dict(), std::nullopt);
  EXPECT_EQ((ChromaQueryComponents{.id_values = std::vector<std::string>{}}.to_dict()), std::nullopt);
  EXPECT_EQ((ChromaQueryComponents{.where_condition = json::object{}}.to_dict()),
            (json::object{{"where", json::object{}}}));
}

// The get builder combines the translation with include, limit, offset and caller kwargs. It
// returns std::nullopt when the filter matches nothing, which get() turns into MATCHES_NOTHING.
TEST(ChromaRequestArguments, GetAndDelete) {
  const ChromaQueryTranslator translator;
  // The lambda shares one translator across all calls.
  auto get = [&](std::optional<QueryFilter> filters, ChromaGetKwargsArgs args) {
    std::optional<json::object> kwargs = build_chroma_get_kwargs(filters, translator, std::move(args));
    return kwargs ? tavlo_datastore::internal::py_json_dumps(*kwargs) : MATCHES_NOTHING;
  };
  // No filter and no options give an empty object, not std::nullopt.
  EXPECT_EQ(get(std::nullopt, {}), "{}");
  // Filter parts come first, followed by include and limit in that order.
  EXPECT_EQ(get(and_(eq("metadata.status", "active"), text_contains("content", "python")),
                {.include = std::vector<std::string>{"documents"}, .limit = 10}),
            R"({"where": {"status": "active"}, "where_document": {"$contains": "python"}, "include": ["documents"], "limit": 10})");
  // Zero and the empty list are values.
  EXPECT_EQ(get(std::nullopt, {.include = std::vector<std::string>{}, .limit = 0, .offset = 0}),
            R"({"include": [], "limit": 0, "offset": 0})");
  // The caller's own parts survive only where the filter gave none of that kind.
  const json::object extra{{"where", json::object{{"mine", 1}}}, {"ids", json::array{"z"}}};
  // The filter supplies a where, so the caller's where is dropped. The filter gives no ids, so the
  // caller's ids ["z"] are kept.
  EXPECT_EQ(get(and_(eq("metadata.a", 1)), {.additional_kwargs = extra}), R"({"where": {"a": 1}, "ids": ["z"]})");
  // The reverse case: the filter's ids replace ["z"], and the caller's where {"mine": 1} is kept.
  EXPECT_EQ(get(and_(eq("id", "a")), {.additional_kwargs = extra}), R"({"where": {"mine": 1}, "ids": ["a"]})");
  // A filter that matches nothing needs no request.
  EXPECT_EQ(get(and_(eq("id", "a"), eq("id", "b")), {.limit = 3}), MATCHES_NOTHING);
  // An in-empty over ids matches nothing, so delete gets no arguments and must not be sent.
  EXPECT_EQ(build_chroma_delete_kwargs(and_(in_("id", json::array{})), translator), std::nullopt);
  // No filter gives an empty object, not std::nullopt; match-nothing and match-everything stay
  // distinct here too.
  EXPECT_EQ(build_chroma_delete_kwargs(std::nullopt, translator), json::object{});
  // Caller kwargs come first, and the filter's ids are added after them.
  EXPECT_EQ(build_chroma_delete_kwargs(and_(eq("id", "a")), translator, json::object{{"x", 1}}),
            (json::object{{"x", 1}, {"ids", json::array{"a"}}}));
}

TEST(ChromaTranslator, TextsThatAreNotUtf8AreRefused) {
  // invalid_utf8_rows supplies rows for the "metadata.title" key, each expected to be refused.
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("metadata.title"), translated);
}

}  // namespace
