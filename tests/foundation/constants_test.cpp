#include "tavlo_datastore/constants.hpp"

#include <gtest/gtest.h>

namespace tavlo_datastore::constants {
namespace {

TEST(ConstantsTest, FieldTypeIsAStringEnumeration) {
  EXPECT_TRUE(FieldType::TAG == "tag");
  EXPECT_EQ(to_string(FieldType::NUMERIC), "numeric");
  EXPECT_EQ(internal::parse_enum<FieldType>("numeric"), FieldType::NUMERIC);
  // The member name is not a value.
  try {
    internal::parse_enum<FieldType>("TAG");
    FAIL() << "member names are not values";
  } catch (const tavlo_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "'TAG' is not a valid FieldType");
  }
  EXPECT_EQ(internal::enum_members<FieldType>().size(), 3u);
}

TEST(ConstantsTest, DefaultBatchSizeHasOneMemberUnderTwoNames) {
  EXPECT_EQ(DefaultBatchSize::UPDATE, 100);
  EXPECT_EQ(DefaultBatchSize::UPDATE, DefaultBatchSize::DELETE);
  EXPECT_EQ(DefaultBatchSize::members.size(), 1u);
}

TEST(ConstantsTest, KeyHolders) {
  EXPECT_EQ(CHUNK_KEYS::SCORE, SIMILARITY_SCORE);
  EXPECT_EQ(CHUNK_KEYS::METADATA, METADATA_KEYS::METADATA);
  EXPECT_EQ(METADATA_KEYS::ACCESS_COUNT, "access_count");
  EXPECT_EQ(DEFAULT_TOP_K, 10);
  EXPECT_EQ(DEFAULT_FETCH_K, 50);
  EXPECT_EQ(DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS, 10000);
}

}  // namespace
}  // namespace tavlo_datastore::constants
