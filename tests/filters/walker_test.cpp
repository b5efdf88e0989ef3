// The filter walker: the structural rules every translator inherits (lone clause, empty
// members, NOT over one member, the feature check), through a toy text translator and
// the golden-table helper the back ends' translator tests use.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace {

using namespace tavlo_datastore::core::filters;
using tavlo_test::golden_text;
using tavlo_test::GoldenTranslation;

// A toy target language: "key op value" leaves and condition(part, ...) groups. It
// wraps single parts too, so the table shows every combine the walker makes.
struct ToyText {
  std::string leaf(const FilterClause& clause) {
    return clause.key() + " " + std::string(to_string(clause.op())) + " " + boost::json::serialize(clause.value());
  }
  std::string combine(FilterCondition condition, std::vector<std::string> parts) {
    std::string out = std::string(to_string(condition)) + "(";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out + ")";
  }
};

constexpr QueryFeatureSupport EQ_NE_ONLY{
    QueryFeatureSupport::Fields{.filter_operators = {FilterOperator::EQ, FilterOperator::NE}}};

const std::string NOT_TWO = "NOT condition must have exactly one filter, got 2. Correct the value and retry.";
const std::string FUZZY_REFUSED =
    "Unsupported filter operator 'fuzzy' for retrieve. Operators: !=, ==. Use a datastore or option that supports it.";

std::vector<GoldenTranslation> structure_table() {
  const QueryFilter empty;
  return {
      {"no filters", std::nullopt, std::nullopt},
      {"a lone clause is its one-clause AND tree", eq("a", 1), "and(a == 1)"},
      {"the same clause as a tree", and_(eq("a", 1)), "and(a == 1)"},
      {"empty AND", empty, std::nullopt},
      {"empty OR", QueryFilter({}, FilterCondition::OR), std::nullopt},
      {"empty NOT", QueryFilter({}, FilterCondition::NOT), std::nullopt},
      {"two members", or_(eq("a", 1), ne("b", "x")), "or(a == 1, b != \"x\")"},
      {"nested trees stay nested", and_(or_(eq("a", 1), eq("a", 2)), not_(eq("b", 3))),
       "and(or(a == 1, a == 2), not(b == 3))"},
      {"AND drops an empty member", and_(eq("a", 1), empty), "and(a == 1)"},
      {"AND of empty members only", and_(empty, or_()), std::nullopt},
      {"an empty member makes an OR constrain nothing", or_(eq("a", 1), empty), std::nullopt},
      {"...and so its parent AND drops the OR", and_(eq("b", 2), or_(eq("a", 1), empty)), "and(b == 2)"},
      {"OR over an empty tree", or_(and_()), std::nullopt},
      {"NOT over one clause", not_(eq("a", 1)), "not(a == 1)"},
      {"NOT drops empty members before counting", QueryFilter({empty, eq("a", 1), or_()}, FilterCondition::NOT),
       "not(a == 1)"},
      {"NOT over empty members only negates everything", not_(and_()), tavlo_test::MATCHES_NOTHING},
      {"NOT over NOT over nothing", not_(not_(empty)), std::nullopt},
      {"AND with a member that matches nothing", and_(eq("a", 1), not_(empty)), tavlo_test::MATCHES_NOTHING},
      {"OR drops members that match nothing", or_(eq("a", 1), not_(empty)), "or(a == 1)"},
      {"OR of members that match nothing only", or_(not_(empty), not_(or_())), tavlo_test::MATCHES_NOTHING},
      {"NOT counts every member that holds a clause, unconstrained or not",
       QueryFilter({eq("a", 1), or_(eq("b", 2), empty)}, FilterCondition::NOT), std::nullopt, NOT_TWO},
      {"NOT over an unconstrained OR matches nothing", not_(or_(eq("b", 2), empty)), tavlo_test::MATCHES_NOTHING},
      {"NOT over two clauses", QueryFilter({eq("a", 1), eq("b", 2)}, FilterCondition::NOT), std::nullopt, NOT_TWO},
      {"NOT over two members, nested and after empties",
       and_(QueryFilter({empty, eq("a", 1), and_(eq("b", 2))}, FilterCondition::NOT)), std::nullopt, NOT_TWO},
  };
}

TEST(FilterWalker, StructureGoldenTable) {
  tavlo_test::expect_translations(structure_table(),
                                  [](const std::optional<FilterInput>& f) { return golden_text(walk_filters(f, ToyText{})); });
}

// constrains_nothing is the walk's "nothing to translate" answer, without a translator
// and without raising.
TEST(FilterWalker, ConstrainsNothingAgreesWithTheWalk) {
  for (const GoldenTranslation& row : structure_table()) {
    if (row.error) {
      EXPECT_FALSE(constrains_nothing(row.filters)) << row.name;
      continue;
    }
    EXPECT_EQ(constrains_nothing(row.filters), walk_filters(row.filters, ToyText{}).constrains_nothing()) << row.name;
  }
}

TEST(FilterWalker, FeatureCheckComesFirstAndCoversEveryClause) {
  const std::vector<GoldenTranslation> table = {
      {"supported", and_(eq("a", 1), ne("b", 2)), "and(a == 1, b != 2)"},
      {"a lone clause", fuzzy("a", "x"), std::nullopt, FUZZY_REFUSED},
      {"deep in the tree", and_(eq("a", 1), or_(not_(fuzzy("a", "x")))), std::nullopt, FUZZY_REFUSED},
      {"before the NOT refusal", QueryFilter({eq("a", 1), fuzzy("a", "x")}, FilterCondition::NOT), std::nullopt,
       FUZZY_REFUSED},
      {"also in an OR that constrains nothing", or_(fuzzy("a", "x"), and_()), std::nullopt, FUZZY_REFUSED},
  };
  const WalkOptions options{.features = &EQ_NE_ONLY, .operation = "retrieve"};
  tavlo_test::expect_translations(
      table, [&](const std::optional<FilterInput>& f) { return golden_text(walk_filters(f, ToyText{}, options)); });
}

// A key or a value text that is not UTF-8 is refused wherever its clause stands,
// before the translator sees any clause of the filter, whether or not it keeps
// constants; well-formed text of any script passes unchanged.
TEST(FilterWalker, TextsThatAreNotUtf8AreRefusedBeforeTheTranslatorSeesThem) {
  struct Watching : ToyText {
    std::vector<std::string>* keys;
    std::string leaf(const FilterClause& clause) {
      keys->push_back(clause.key());
      EXPECT_TRUE(tavlo_datastore::internal::is_valid_utf8(clause.key()));
      EXPECT_TRUE(tavlo_datastore::internal::is_valid_utf8(boost::json::serialize(clause.value())));
      return ToyText::leaf(clause);
    }
  };
  struct WatchingWithConstants : Watching {
    std::string constant(bool value) { return value ? "true" : "false"; }
  };
  const std::vector<GoldenTranslation> rows = tavlo_test::invalid_utf8_rows("metadata.title");
  std::vector<std::string> keys;
  tavlo_test::expect_translations(
      rows, [&](const std::optional<FilterInput>& f) { return golden_text(walk_filters(f, Watching{{}, &keys})); });
  tavlo_test::expect_translations(rows, [&](const std::optional<FilterInput>& f) {
    return golden_text(walk_filters(f, WatchingWithConstants{{{}, &keys}}));
  });
  // Refused before the first leaf: the translator saw no clause of these filters.
  EXPECT_TRUE(keys.empty());
  for (const GoldenTranslation& row : rows) {
    EXPECT_THROW(walk_filters(row.filters, ToyText{}), tavlo_datastore::DatastoreValueError) << row.name;
    // Also where a caller asks only whether the filter constrains anything (an update
    // or a delete skipped for a filter that constrains nothing refuses it too).
    try {
      (void)constrains_nothing(row.filters);
      ADD_FAILURE() << row.name << ": constrains_nothing raised nothing";
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), *row.error) << row.name;
    }
  }

  const std::string text = "caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd \xe2\x82\xac";
  const QueryFilter fine = and_(text_contains("metadata.t\xc3\xaftle", boost::json::value(text)),
                                in_("metadata.x", boost::json::array{"a", boost::json::value(text)}));
  EXPECT_EQ(golden_text(walk_filters(fine, ToyText{})),
            "and(metadata.t\xc3\xaftle text_contains \"" + text + "\", metadata.x in [\"a\",\"" + text + "\"])");
}

// A translator with constants sees every member: nothing is decided or dropped by the
// walker, and a NOT still negates the member that holds a clause.
TEST(FilterWalker, TranslatorWithConstantsSeesEveryMember) {
  struct WithConstants : ToyText {
    std::string constant(bool value) { return value ? "true" : "false"; }
  };
  const QueryFilter empty;
  const std::vector<GoldenTranslation> table = {
      {"an empty tree", empty, "true"},
      {"an OR with an empty member", or_(eq("a", 1), empty), "or(a == 1, true)"},
      {"NOT over an empty tree", not_(empty), "not(true)"},
      {"NOT negates the member holding a clause", QueryFilter({empty, eq("a", 1)}, FilterCondition::NOT),
       "not(a == 1)"},
      {"NOT over two members holding clauses", QueryFilter({eq("a", 1), or_(eq("b", 2), empty)}, FilterCondition::NOT),
       std::nullopt, NOT_TWO},
  };
  tavlo_test::expect_translations(
      table, [](const std::optional<FilterInput>& f) { return golden_text(walk_filters(f, WithConstants{})); });
}

// Leaves see the tree's own clauses (no copies), in tree order, also those of an OR whose
// translation is then discarded; every overload of the input reaches the same walk.
TEST(FilterWalker, LeavesSeeTheTreesOwnClausesInOrder) {
  const QueryFilter tree = and_(eq("a", 1), or_(eq("b", 2), QueryFilter(), eq("c", 3)), not_(eq("d", 4)));
  std::vector<const FilterClause*> seen;
  auto translator = translator_of(
      [&seen](const FilterClause& clause) {
        seen.push_back(&clause);
        return 1;
      },
      [](FilterCondition, std::vector<int> parts) {
        int sum = 0;
        for (int p : parts) sum += p;
        return sum;
      });
  EXPECT_EQ(walk_filters(tree, translator).translation(), 2);  // a, and not(d); the OR constrains nothing

  const auto& members = tree.filters();
  const auto& inner = std::get<QueryFilter>(members[1]).filters();
  const auto& negated = std::get<QueryFilter>(members[2]).filters();
  const std::vector<const FilterClause*> expected = {
      &std::get<FilterClause>(members[0]), &std::get<FilterClause>(inner[0]), &std::get<FilterClause>(inner[2]),
      &std::get<FilterClause>(negated[0])};
  EXPECT_EQ(seen, expected);

  const FilterClause clause = eq("a", 1);
  seen.clear();
  EXPECT_EQ(walk_filters(clause, translator).translation(), 1);
  EXPECT_EQ(walk_filters(FilterInput(clause), translator).translation(), 1);
  EXPECT_EQ(walk_filters(std::optional<QueryFilter>(tree), translator).translation(), 2);
  EXPECT_TRUE(walk_filters(std::nullopt, translator).constrains_nothing());
  EXPECT_EQ(seen.front(), &clause);
}

}  // namespace
