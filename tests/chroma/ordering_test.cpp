// The in-memory ordering and paging of the Chroma fulltext capability: type buckets,
// the place of missing values, stable passes, several keys, and paging.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/chroma/fulltext.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_datastore::data_store::chroma::ChromaFulltextCapability;

using Ids = std::vector<std::string>;

// Chunks "0", "1", ... whose metadata "v" holds the given values (a missing value:
// no key).
std::vector<Chunk> chunks_with(const std::vector<std::optional<json::value>>& values) {
  std::vector<Chunk> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    Chunk c{.id = std::to_string(i), .content = "c"};
    if (values[i]) c.metadata["v"] = *values[i];
    out.push_back(std::move(c));
  }
  return out;
}

Ids ordered(std::vector<Chunk> chunks, QueryOptions options) {
  Ids ids;
  for (const Chunk& c : ChromaFulltextCapability::apply_options(std::move(chunks), options)) ids.push_back(c.id);
  return ids;
}

TEST(ChromaOrdering, TypeBucketsAndMissingValues) {
  // false, 3, "b", 2.5, [1], missing, true
  const auto chunks = chunks_with({json::value(false), json::value(3), json::value("b"), json::value(2.5),
                                   json::value(json::array{1}), std::nullopt, json::value(true)});
  struct Row {
    const char* name;
    OrderKey key;
    Ids expected;
  };
  const std::vector<Row> rows = {
      {"asc", {"metadata.v", "asc"}, {"0", "6", "3", "1", "2", "4", "5"}},
      {"desc", {"metadata.v", "desc"}, {"5", "4", "2", "1", "3", "6", "0"}},
      {"asc, missing first", {"metadata.v", "asc", "first"}, {"5", "0", "6", "3", "1", "2", "4"}},
      {"desc, missing first", {"metadata.v", "desc", "first"}, {"5", "4", "2", "1", "3", "6", "0"}},
      {"desc, missing last", {"metadata.v", "desc", "last"}, {"4", "2", "1", "3", "6", "0", "5"}},
  };
  for (const Row& row : rows) EXPECT_EQ(ordered(chunks, QueryOptions({.order = {row.key}})), row.expected) << row.name;
}

TEST(ChromaOrdering, FieldsAndTies) {
  std::vector<Chunk> chunks = {
      Chunk{.id = "b", .content = "Zebra", .metadata = {{"user", json::object{{"name", "y"}}}, {"n", 1}}, .score = 0.5},
      Chunk{.id = "a", .content = "apple", .metadata = {{"user", "flat"}, {"n", 1}}},
      Chunk{.id = "c", .content = "mango", .metadata = {{"user", json::object{{"name", "x"}}}, {"n", 0}}, .score = -1.0}};
  EXPECT_EQ(ordered(chunks, QueryOptions({.order = {{"content", "asc"}}})), (Ids{"b", "a", "c"}));  // capitals first
  EXPECT_EQ(ordered(chunks, QueryOptions({.order = {{"id", "desc"}}})), (Ids{"c", "b", "a"}));
  // A missing score counts as 0.
  EXPECT_EQ(ordered(chunks, QueryOptions({.order = {{"score", "asc"}}})), (Ids{"c", "a", "b"}));
  // A path through a text counts as missing.
  EXPECT_EQ(ordered(chunks, QueryOptions({.order = {{"metadata.user.name", "asc"}}})), (Ids{"c", "b", "a"}));
  // Fields naming nothing keep the order handed in.
  for (const char* field : {"metadata.", "metadata", "vector", "n"}) {
    EXPECT_EQ(ordered(chunks, QueryOptions({.order = {{field, "desc"}}})), (Ids{"b", "a", "c"})) << field;
  }
  // Ties keep their order, in either direction; a second key breaks them.
  EXPECT_EQ(ordered(chunks, QueryOptions({.order = {{"metadata.n", "desc"}}})), (Ids{"b", "a", "c"}));
  EXPECT_EQ(ordered(chunks, QueryOptions({.order = {{"metadata.n", "asc"}, {"id", "desc"}}})), (Ids{"c", "b", "a"}));
  // true never equals 1: booleans come first.
  EXPECT_EQ(ordered(chunks_with({json::value(0), json::value(true)}), QueryOptions({.order = {{"metadata.v", "asc"}}})),
            (Ids{"1", "0"}));
}

TEST(ChromaOrdering, Paging) {
  const auto six = chunks_with({json::value(1), json::value(2), json::value(3), json::value(4), json::value(5), json::value(6)});
  EXPECT_EQ(ordered(six, QueryOptions({.limit = 5, .offset = 3})), (Ids{"3", "4", "5"}));
  EXPECT_EQ(ordered(six, QueryOptions({.limit = 0})), Ids{});
  EXPECT_EQ(ordered(six, QueryOptions({.limit = 2, .offset = 9})), Ids{});
  EXPECT_EQ(ordered(six, QueryOptions({.order = std::vector<OrderSpec>{}, .limit = 1})), Ids{"0"});
}

TEST(ChromaOrdering, ValuesWithoutAnOrderFailTheRetrieval) {
  const auto maps = chunks_with({json::value(json::object{{"a", 1}}), json::value(json::object{{"b", 1}})});
  EXPECT_THROW(ordered(maps, QueryOptions({.order = {{"metadata.v", "asc"}}})), tavlo_core::TypeError);
  // Equal maps are equal; a single map among other kinds sorts.
  const auto same = chunks_with({json::value(json::object{{"a", 1}}), json::value(json::object{{"a", 1}})});
  EXPECT_EQ(ordered(same, QueryOptions({.order = {{"metadata.v", "desc"}}})), (Ids{"0", "1"}));
  const auto mixed = chunks_with({json::value(json::object{{"a", 1}}), json::value(1), json::value("x")});
  EXPECT_EQ(ordered(mixed, QueryOptions({.order = {{"metadata.v", "asc"}}})), (Ids{"1", "2", "0"}));
}

}  // namespace
