/*
 * Tests the converters between Document and tavlo_core::Chunk, and three score conversion helpers.
 * from_langchain picks the chunk id by a fixed precedence over the metadata and the document,
 * falls back to a fresh UUID, takes the score from the argument or the metadata, and keeps the
 * metadata whole. to_langchain carries the id, content and metadata across but drops the score.
 * The score helpers are pinned to exact double results.
 */
#include "tavlo_datastore/utils/converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavlo_core/exceptions.hpp"

namespace {

using namespace tavlo_datastore::utils;
using boost::json::object;

// Accepts only 36 characters with dashes at 8, 13, 18 and 23, lowercase hex elsewhere, and the
// version digit '4' at index 14. The variant digit is not checked.
bool is_uuid4_text(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return s[14] == '4';
}

// Precedence runs: metadata chunk_id, then document id, then metadata id, then a fresh UUID. An
// empty string or null counts as not set, so "d-1" wins over an empty chunk_id.
TEST(FromLangchain, IdentifierPrecedence) {
  struct Case {
    const char* name;
    std::optional<std::string> doc_id;
    object metadata;
    const char* expected;  // nullptr: a fresh UUID
  };
  const std::vector<Case> cases{
      {"chunk_id first", "d-1", {{"chunk_id", "c-1"}, {"id", "m-1"}}, "c-1"},
      {"then the document id", "d-1", {{"id", "m-1"}}, "d-1"},
      {"empty chunk_id is not set", "d-1", {{"chunk_id", ""}}, "d-1"},
      {"then the metadata id", std::nullopt, {{"id", "m-1"}}, "m-1"},
      {"empty document id is not set", "", {{"id", "m-1"}}, "m-1"},
      {"none set", std::nullopt, {{"chunk_id", ""}}, nullptr},
      {"null chunk_id", std::nullopt, {{"chunk_id", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    const auto chunk = from_langchain(Document{.id = c.doc_id, .page_content = "text", .metadata = c.metadata});
    if (c.expected) {
      EXPECT_EQ(chunk.id, c.expected) << c.name;
    } else {
      EXPECT_TRUE(is_uuid4_text(chunk.id)) << c.name << ": " << chunk.id;
    }
    EXPECT_EQ(chunk.content, "text") << c.name;
    EXPECT_EQ(chunk.metadata, c.metadata) << c.name;  // kept whole
  }
  // Two default documents with no id anywhere each get a different fresh UUID.
  EXPECT_NE(from_langchain(Document{}).id, from_langchain(Document{}).id);
}

TEST(FromLangchain, MetadataIdMustBeText) {
  // A chunk_id that is not text, here 7, is refused with ValidationError instead of being turned
  // into text.
  EXPECT_THROW(from_langchain(Document{.metadata = {{"chunk_id", 7}}}), tavlo_core::ValidationError);
}

// A score given as an argument wins even when it is 0.0, so zero is not read as missing. Otherwise
// the metadata "score" is used: the integer 1 becomes 1.0, and null means no score.
TEST(FromLangchain, ScoreGivenIsUsedZeroIncluded) {
  struct Case {
    const char* name;
    std::optional<double> score;
    object metadata;
    std::optional<double> expected;
  };
  const std::vector<Case> cases{
      {"given", 0.42, {{"score", 0.7}}, 0.42},
      {"from metadata", std::nullopt, {{"score", 0.7}}, 0.7},
      {"given zero is a real score", 0.0, {{"score", 0.7}}, 0.0},
      {"given zero, no metadata score", 0.0, {}, 0.0},
      {"none at all", std::nullopt, {}, std::nullopt},
      {"metadata null", std::nullopt, {{"score", nullptr}}, std::nullopt},
      {"metadata integer", std::nullopt, {{"score", 1}}, 1.0},
  };
  for (const auto& c : cases) {
    const auto chunk = from_langchain(Document{.page_content = "x", .metadata = c.metadata}, c.score);
    EXPECT_EQ(chunk.score, c.expected) << c.name;
    EXPECT_EQ(chunk.metadata, c.metadata) << c.name;  // "score" stays in the metadata
  }
}

// The 0.9 score is not carried into the document. A chunk with an empty id gets a fresh UUID as
// the document id.
TEST(ToLangchain, CarriesIdContentAndMetadataButNotTheScore) {
  const auto doc = to_langchain(tavlo_core::Chunk{.id = "c-1", .content = "body", .metadata = {{"k", 1}}, .score = 0.9});
  EXPECT_EQ(doc, (Document{.id = "c-1", .page_content = "body", .metadata = {{"k", 1}}}));
  const auto fresh = to_langchain(tavlo_core::Chunk{.id = "", .content = "body"});
  ASSERT_TRUE(fresh.id);
  EXPECT_TRUE(is_uuid4_text(*fresh.id));
}

TEST(ScoreConversions, Values) {
  struct Case {
    double (*fn)(double);
    double input;
    double expected;
  };
  // Cosine traces: distance 0.5 gives 0.75 and 2.5 is held at 0.0, but -0.5 gives 1.25, so there
  // is no upper clamp. The reverse: similarity 0.25 gives 1.5, 1.2 is held at 0.0, and -0.5 gives
  // 3.0. 0.8 gives 0.3999999999999999 because of double rounding.
  const Case cases[] = {
      {l2_distance_to_similarity_score, 0, 0.9999900000999989},
      {l2_distance_to_similarity_score, 1, 0.49999750001249993},
      {cosine_distance_to_similarity_score, 0, 1.0},
      {cosine_distance_to_similarity_score, 0.5, 0.75},
      {cosine_distance_to_similarity_score, 2, 0.0},
      {cosine_distance_to_similarity_score, 2.5, 0.0},
      {cosine_distance_to_similarity_score, -0.5, 1.25},
      {similarity_score_to_cosine_distance, 1, 0.0},
      {similarity_score_to_cosine_distance, 0.8, 0.3999999999999999},
      {similarity_score_to_cosine_distance, 0.25, 1.5},
      {similarity_score_to_cosine_distance, 1.2, 0.0},
      {similarity_score_to_cosine_distance, -0.5, 3.0},
  };
  // EXPECT_EQ demands the exact double, so any change in the order of arithmetic shows up here.
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.input), c.expected) << c.input;
  // A NaN input must come out as NaN from every helper, not be clamped to a bound.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(l2_distance_to_similarity_score(nan)));
  EXPECT_TRUE(std::isnan(cosine_distance_to_similarity_score(nan)));
  EXPECT_TRUE(std::isnan(similarity_score_to_cosine_distance(nan)));
}

}  // namespace
