/*
 * Checks the datastore constants. String enumerations such as FieldType compare equal to, and
 * parse from, their lowercase value text but not their member names. DefaultBatchSize has two
 * names that share one member. The key-holder structs reuse values across holders, and the default
 * values are pinned exactly. The last test shows how internal::find_words applies the word
 * pattern. The tests read the constants directly and share no state.
 */
#include "tavlo_datastore/constants.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::constants {
namespace {

TEST(ConstantsTest, FieldTypeIsAStringEnumeration) {
  EXPECT_TRUE(FieldType::TAG == "tag");
  EXPECT_EQ(to_string(FieldType::NUMERIC), "numeric");
  EXPECT_EQ(internal::parse_enum<FieldType>("numeric"), FieldType::NUMERIC);
  // The member name is not a value.
  try {
    // "TAG" is the member name, not the value "tag", so parse_enum must throw ValueError. Reaching
    // FAIL means the name was wrongly accepted.
    internal::parse_enum<FieldType>("TAG");
    FAIL() << "member names are not values";
  } catch (const tavlo_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "'TAG' is not a valid FieldType");
  }
  // The member count is pinned, so adding a FieldType member must be reflected here.
  EXPECT_EQ(internal::enum_members<FieldType>().size(), 3u);
}

// UPDATE and DELETE are two names for one member. Both equal 100, yet members lists the shared
// member once, so its size is 1.
TEST(ConstantsTest, DefaultBatchSizeHasOneMemberUnderTwoNames) {
  EXPECT_EQ(DefaultBatchSize::UPDATE, 100);
  EXPECT_EQ(DefaultBatchSize::UPDATE, DefaultBatchSize::DELETE);
  EXPECT_EQ(DefaultBatchSize::members.size(), 1u);
}

TEST(ConstantsTest, KeyHolders) {
  // CHUNK_KEYS::SCORE reuses SIMILARITY_SCORE, and CHUNK_KEYS::METADATA reuses
  // METADATA_KEYS::METADATA. Changing either source changes both holders.
  EXPECT_EQ(CHUNK_KEYS::SCORE, SIMILARITY_SCORE);
  EXPECT_EQ(CHUNK_KEYS::METADATA, METADATA_KEYS::METADATA);
  EXPECT_EQ(METADATA_KEYS::ACCESS_COUNT, "access_count");
  EXPECT_EQ(DEFAULT_TOP_K, 10);
  EXPECT_EQ(DEFAULT_FETCH_K, 50);
  EXPECT_EQ(DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS, 10000);
}

// Pins every literal default and key text, so any change to one of these values must be made here
// as well.
TEST(ConstantsTest, ExactValues) {
  EXPECT_EQ(DEFAULT_TOP_K, 10);
  EXPECT_EQ(DEFAULT_FETCH_K, 50);
  EXPECT_EQ(DEFAULT_REQUEST_TIMEOUT, 60);
  EXPECT_EQ(SIMILARITY_SCORE, "score");
  EXPECT_EQ(DEFAULT_FUZZY_MATCH_MAX_DISTANCE, 2);
  EXPECT_EQ(DEFAULT_REDIS_QUERY_BATCH_SIZE, 1000);
  EXPECT_EQ(DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS, 10000);
  EXPECT_EQ(REDIS_DEFAULT_HOST, "localhost");
  EXPECT_EQ(REDIS_DEFAULT_PORT, 6379);
  EXPECT_EQ(REDIS_DEFAULT_DB, 0);
  EXPECT_EQ(FIELD_CONFIG_NAME, "name");
  EXPECT_EQ(FIELD_CONFIG_TYPE, "type");
  EXPECT_EQ(BOOL_TRUE_STR, "1");
  EXPECT_EQ(BOOL_FALSE_STR, "0");
  EXPECT_EQ(METADATA_PREFIX, "metadata_");
  EXPECT_EQ(METADATA_SEPARATOR, ".");
  EXPECT_EQ(LIST_SEPARATOR, ",");
  EXPECT_EQ(WORD_EXTRACTION_PATTERN, "\\w+");

  const std::vector<std::string_view> chunk_keys{CHUNK_KEYS::ID,       CHUNK_KEYS::TEXT,   CHUNK_KEYS::CONTENT,
                                                 CHUNK_KEYS::METADATA, CHUNK_KEYS::VECTOR, CHUNK_KEYS::SCORE};
  // The keys are compared as vectors, so both their values and their listed order must match.
  EXPECT_EQ(chunk_keys, (std::vector<std::string_view>{"id", "text", "content", "metadata", "vector", "score"}));
  const std::vector<std::string_view> metadata_keys{
      METADATA_KEYS::EMBEDDINGS,    METADATA_KEYS::DOCUMENTS,   METADATA_KEYS::METADATAS,
      METADATA_KEYS::METADATA,      METADATA_KEYS::ORIGINAL_KEY, METADATA_KEYS::CACHE_VALUE,
      METADATA_KEYS::CACHE_CREATED, METADATA_KEYS::TTL,          METADATA_KEYS::EXPIRE_AT,
      METADATA_KEYS::LAST_USED_AT,  METADATA_KEYS::ACCESS_COUNT};
  EXPECT_EQ(metadata_keys, (std::vector<std::string_view>{"embeddings", "documents", "metadatas", "metadata",
                                                          "original_key", "cache_value", "cache_created", "ttl",
                                                          "expire_at", "last_used_at", "access_count"}));
  // enum_members is compared as a std::array, so the order NUMERIC, TAG, TEXT is part of what is
  // checked, not just the membership.
  EXPECT_EQ(internal::enum_members<FieldType>(),
            (std::array<FieldType, 3>{FieldType::NUMERIC, FieldType::TAG, FieldType::TEXT}));
  EXPECT_EQ(to_string(FieldType::TEXT), "text");
}

// The word pattern (a maximal run of letters and digits of every script, and "_") as the
// library applies it.
TEST(ConstantsTest, WordExtractionPatternFindsWholeWordsOfEveryScript) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Punctuation-only and empty text yield no words. "_" counts as a word character, so "__init__"
  // and "x_y" stay whole, while "." splits "self.x_y" into two words.
  const std::vector<Case> cases{
      {"hello, world! a_1", {"hello", "world", "a_1"}},
      {"Привет, мир! 你好 café ١٢٣ x²", {"Привет", "мир", "你好", "café", "١٢٣", "x²"}},
      {"!?, .;  -- ... ", {}},
      {"", {}},
      {"__init__ self.x_y", {"__init__", "self", "x_y"}},
  };
  for (const auto& c : cases) {
    // Streaming c.text into the failure message shows which input case produced a mismatch.
    EXPECT_EQ(internal::find_words(c.text), c.words) << c.text;
  }
}

}  // namespace
}  // namespace tavlo_datastore::constants
