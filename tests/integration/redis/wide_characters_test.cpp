// Filter values and fuzzy queries of one- to four-byte characters (a wide and a
// combining one among them) on a Redis server of the test's own, each call followed by
// a check that the server still answers: the search module aborts on an infix pattern
// of one character whose code point is a multiple of 0x10000 (U+10000, U+20000, ...),
// which loses every key it holds. What the store answers is the in-memory store's
// answer where the search module can express the query, and a refusal where it cannot
// (one character inside words, or a word holding a character beyond U+FFFF).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/redis/redis_test_support.hpp"
#include "support/private_redis.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

using namespace tavlo_redis_test;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::data_store::BaseDataStore;
using tavlo_datastore::data_store::in_memory::InMemoryDataStore;
using tavlo_test::PrivateRedis;
namespace caps = tavlo_datastore::core::capabilities;

struct Character {
  const char* name;
  std::string text;
  bool beyond_bmp;
};

const std::vector<Character>& characters() {
  static const std::vector<Character> table = {
      {"one byte", "x", false},
      {"two bytes", "\xC3\xA9", false},             // é
      {"three bytes", "\xE4\xB8\xAD", false},       // 中
      {"wide", "\xEF\xBD\x91", false},              // U+FF51, fullwidth q
      {"combining", "\xCC\x81", false},             // U+0301
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"U+20000", "\xF0\xA0\x80\x80", true},
      {"U+1F600", "\xF0\x9F\x98\x80", true},
      {"U+100000", "\xF4\x80\x80\x80", true},
  };
  return table;
}

// The one word that chunk i holds, in its content and in a metadata text.
std::string word_of(const std::string& c) { return "q" + c + c + "z"; }

FilterInput contains(const std::string& field, const std::string& value) {
  return text_contains(field, boost::json::value(value));
}

std::vector<std::string> found(const std::shared_ptr<BaseDataStore>& store, const FilterInput& filter) {
  caps::RetrieveArgs args{.filters = filter, .options = QueryOptions({.limit = 100})};
  return sorted_ids(syncify(store->fulltext()->retrieve(std::move(args))));
}

std::vector<std::string> fuzzy(const std::shared_ptr<BaseDataStore>& store, const std::string& query,
                               std::int64_t distance) {
  caps::RetrieveFuzzyArgs args{.max_distance = distance};
  return sorted_ids(syncify(store->fulltext()->retrieve_fuzzy(query, std::move(args))));
}

TEST(RedisWideCharacters, NoPatternAbortsTheServerAndAnswersAreRight) {
  const std::optional<tavlo_test::SearchServerFiles> files = tavlo_test::search_server_files();
  if (!files) GTEST_SKIP() << "TAVLO_TEST_REDIS_SERVER_BIN or TAVLO_TEST_REDIS_SEARCH_MODULE is not set";
  PrivateRedis server(files->binary, files->module);
  ASSERT_NO_FATAL_FAILURE(server.start());
  tavlo_datastore::net::RedisBlockingClient raw(RedisClientOptions::from_url(server.url()));
  auto alive = [&raw] {
    try {
      return raw.command({"PING"}).str == "PONG";
    } catch (const std::exception&) {
      return false;
    }
  };

  RedisDataStore::Args args{.index_name = "wide", .url = server.url()};
  auto store = RedisDataStore::create(std::move(args));
  store->with_fulltext();
  std::shared_ptr<BaseDataStore> memory = InMemoryDataStore::create();
  memory->with_fulltext();
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < characters().size(); ++i) {
    const std::string word = word_of(characters()[i].text);
    chunks.push_back({.id = "c" + std::to_string(i), .content = word, .metadata = {{"txt", word}}});
  }
  syncify(store->fulltext()->create(chunks));  // "txt" becomes a TEXT field
  syncify(memory->fulltext()->create(chunks));

  // An index made by hand with a field of a type the store does not know (GEO).
  RedisCommand create{"FT.CREATE", "geo",     "ON",   "HASH",     "PREFIX", "1",    "geo:",        "SCHEMA",
                      "id",        "TAG",     "content", "TEXT", "metadata", "TEXT", "metadata_loc", "GEO"};
  raw.command(std::move(create));
  raw.command({"HSET", "geo:g", "id", "g", "content", "hello world", "metadata", "{}", "metadata_loc", "1,2"});
  RedisDataStore::Args geo_args{.index_name = "geo", .url = server.url()};
  auto geo = RedisDataStore::create(std::move(geo_args));
  geo->with_fulltext();

  for (std::size_t i = 0; i < characters().size(); ++i) {
    const Character& ch = characters()[i];
    const std::string& c = ch.text;
    SCOPED_TRACE(ch.name);
    for (const char* field : {"content", "metadata.txt"}) {
      SCOPED_TRACE(field);
      // The character alone, or left alone by punctuation or a stop word around it.
      for (const std::string& value : {c, c + "?", "(" + c, "the " + c}) {
        EXPECT_THROW(found(store, contains(field, value)), DatastoreValueError) << value;
        ASSERT_TRUE(alive()) << value;
      }
      // Two characters, inside, at the start and at the end of the word.
      for (const std::string& value : {c + c, "q" + c, c + "z"}) {
        if (ch.beyond_bmp) {
          EXPECT_THROW(found(store, contains(field, value)), DatastoreValueError) << value;
        } else {
          EXPECT_EQ(found(store, contains(field, value)), found(memory, contains(field, value))) << value;
          EXPECT_EQ(found(store, contains(field, value)), std::vector<std::string>{"c" + std::to_string(i)});
        }
        ASSERT_TRUE(alive()) << value;
      }
    }
    EXPECT_THROW(found(geo, contains("metadata.loc", c)), DatastoreValueError);
    ASSERT_TRUE(alive());

    // Fuzzy: the character alone is too far from every word; the word itself finds its
    // chunk, and so does a typo of it unless the word holds a character beyond U+FFFF
    // (the search module matches such a word only whole).
    for (std::int64_t distance : {1, 2}) {
      EXPECT_EQ(fuzzy(store, c, distance), fuzzy(memory, c, distance));
      ASSERT_TRUE(alive());
    }
    const std::vector<std::string> own = {"c" + std::to_string(i)};
    EXPECT_EQ(fuzzy(store, word_of(c), 1), own);
    EXPECT_EQ(fuzzy(memory, word_of(c), 1), own);
    const std::string typo = "q" + c + c + "y";
    EXPECT_EQ(fuzzy(memory, typo, 1), own);
    EXPECT_EQ(fuzzy(store, typo, 1), ch.beyond_bmp ? std::vector<std::string>{} : own);
    ASSERT_TRUE(alive());
  }
  EXPECT_EQ(syncify(store->get_size()), static_cast<std::int64_t>(chunks.size()));
  syncify(store->close());
  syncify(geo->close());
}

}  // namespace
