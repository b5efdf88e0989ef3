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

#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"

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

}  // namespace tavlo_test
