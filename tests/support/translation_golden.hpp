#pragma once
// Golden tables for filter translators: each row is a filter and the native text the
// translator must give for it (or the error it must raise). A back end's test turns its
// translation into text (a query string as it is, a JSON document serialised) and hands
// the table over:
//
//   const std::vector<tavlo_test::GoldenTranslation> table = {
//       {"one clause", eq("metadata.a", 1), "a = ?"},
//       {"empty tree", QueryFilter(), std::nullopt},
//       {"not over two", QueryFilter({eq("a", 1), eq("b", 2)}, FilterCondition::NOT), {},
//        "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
//   };
//   tavlo_test::expect_translations(table, [](const std::optional<FilterInput>& f) { return my_translate(f); });

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_test {

// The golden text of a walk that matches no record.
inline const std::string MATCHES_NOTHING = "<matches nothing>";

// A walk as golden text: nullopt when it constrains nothing, MATCHES_NOTHING when it
// matches nothing, else the translation.
inline std::optional<std::string> golden_text(tavlo_datastore::core::filters::FilterWalk<std::string> walk) {
  if (walk.matches_nothing()) return MATCHES_NOTHING;
  return std::move(walk).translation();
}

struct GoldenTranslation {
  std::string name;
  std::optional<tavlo_datastore::core::filters::FilterInput> filters;
  // The native text; nullopt where the filters constrain nothing (no query clause),
  // MATCHES_NOTHING where they match no record.
  std::optional<std::string> expected{};
  // When set, the translation must raise an error whose what() is exactly this.
  std::optional<std::string> error{};
};

using TranslateToText =
    std::function<std::optional<std::string>(const std::optional<tavlo_datastore::core::filters::FilterInput>&)>;

// Runs every row through `translate`; a mismatch names the row.
inline void expect_translations(const std::vector<GoldenTranslation>& table, const TranslateToText& translate) {
  for (const GoldenTranslation& row : table) {
    SCOPED_TRACE(row.name);
    std::optional<std::string> text;
    try {
      text = translate(row.filters);
    } catch (const std::exception& e) {
      if (row.error) {
        EXPECT_EQ(std::string(e.what()), *row.error);
      } else {
        ADD_FAILURE() << "unexpected error: " << e.what();
      }
      continue;
    }
    if (row.error) {
      ADD_FAILURE() << "expected the error \"" << *row.error << "\", got " << (text ? *text : "<nothing>");
      continue;
    }
    EXPECT_EQ(text, row.expected);
  }
}

// Filters holding text that is not UTF-8 (in a value, a list's member, a key, deep in
// a tree, in a branch decided without it), with the refusal the filter walker gives
// before any translator sees the clause. `key` is a key the translator takes; `prefix`
// is what the translator puts before a refusal's text ("" where it passes it on as it
// is). The same rows run through every back end's translator.
inline std::vector<GoldenTranslation> invalid_utf8_rows(const std::string& key, const std::string& prefix = "") {
  namespace F = tavlo_datastore::core::filters;
  using Condition = tavlo_datastore::core::filters::FilterCondition;
  const std::string value_refused =
      prefix + "Filter value for key '" + key + "' is not valid UTF-8 text. Correct the value and retry.";
  const boost::json::value bad("\xa9 ");              // a stray continuation byte
  const boost::json::value cut("caf\xc3");            // a sequence cut short
  const boost::json::value surrogate("\xed\xa0\x80");  // an encoded surrogate
  const boost::json::value overlong("\xc0\xaf");       // an overlong '/'
  const std::string bad_key = key + "\xa9";
  return {
      {"text_contains of a stray byte", F::text_contains(key, bad), std::nullopt, value_refused},
      {"eq of a cut sequence", F::eq(key, cut), std::nullopt, value_refused},
      {"ne of an encoded surrogate", F::ne(key, surrogate), std::nullopt, value_refused},
      {"gte of an overlong form", F::gte(key, overlong), std::nullopt, value_refused},
      {"in with one bad member", F::in_(key, boost::json::array{"ok", bad}), std::nullopt, value_refused},
      {"nin with one bad member", F::nin(key, boost::json::array{cut}), std::nullopt, value_refused},
      {"deep in a tree", F::and_(F::eq(key, "fine"), F::or_(F::eq(key, "x"), F::not_(F::text_contains(key, bad)))),
       std::nullopt, value_refused},
      {"in a branch decided without it", F::or_(F::and_(), F::text_contains(key, bad)), std::nullopt, value_refused},
      {"beside an empty member of a NOT",
       F::and_(F::eq(key, "x"),
               F::QueryFilter(std::vector<F::FilterInput>{F::and_(), F::eq(key, bad)}, Condition::NOT)),
       std::nullopt, value_refused},
      {"a key that is not UTF-8", F::eq(bad_key, "x"), std::nullopt,
       prefix + "Filter key '" + key + "\xef\xbf\xbd' is not valid UTF-8 text. Correct the value and retry."},
  };
}

// Runs `operation` with the filter of every row that has an error and expects that
// error: a DatastoreValueError whose text ends with the row's (a store may put its
// own words before the translator's). With `as_cause` (a store's get_size, which
// reports every failure as its own DatastoreRuntimeError) the DatastoreValueError is
// expected as the cause of that error.
inline void expect_refusals(const std::vector<GoldenTranslation>& rows, const std::string& operation_name,
                            const std::function<void(const tavlo_datastore::core::filters::FilterInput&)>& operation,
                            bool as_cause = false) {
  const auto ends_with = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const GoldenTranslation& row : rows) {
    if (!row.error || !row.filters) continue;
    SCOPED_TRACE(row.name + " in " + operation_name);
    std::exception_ptr refusal;
    try {
      operation(*row.filters);
      ADD_FAILURE() << "nothing raised";
      continue;
    } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
      if (!as_cause) {
        ADD_FAILURE() << "another error: " << e.what();
        continue;
      }
      refusal = e.cause();
    } catch (const std::exception&) {
      refusal = std::current_exception();
    }
    try {
      if (refusal) std::rethrow_exception(refusal);
      ADD_FAILURE() << "no cause";
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_TRUE(ends_with(e.what(), *row.error)) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another error: " << e.what();
    }
  }
}

}  // namespace tavlo_test
