// The texts the Redis vector store writes into its search queries, without a server:
// the escaped form of cache keys and the filter expression of a metadata map (one
// clause per entry, by the type of its field).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "tavlo_datastore/vector_data_store/redis_vector_data_store.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
using tavlo_test::error_text;
using vds::RedisVectorDataStore;

TEST(RedisVectorStoreText, SanitizeKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.b c", "a\\.b\\ c"},
      {"a\\b", "a\\\\b"},
      {"tab\there?", "tab\there\\?"},
      {"@prompt:(x | y)", "\\@prompt\\:\\(x\\ \\|\\ y\\)"},
      {"it's \"q\" %*", "it\\'s\\ \\\"q\\\"\\ \\%\\*"},
      {"snake_case", "snake_case"},
      {"", ""},
  };
  for (const auto& [key, escaped] : cases) EXPECT_EQ(RedisVectorDataStore::_sanitize_key(key), escaped) << key;
}

TEST(RedisVectorStoreText, FilterExpression) {
  auto store = RedisVectorDataStore::create(
      {.index_name = "idx",
       .url = "redis://127.0.0.1:1/0",
       .additional_filter_fields = std::vector<vds::FieldDescription>{
           {.name = "lang", .type = "text"}, {.name = "n", .type = "numeric"}, {.name = "tag", .type = "tag"}}});
  EXPECT_EQ(store->filterable_fields(),
            (std::vector<vds::FieldDescription>{{.name = "lang", .type = "text"},
                                                {.name = "n", .type = "numeric"},
                                                {.name = "tag", .type = "tag"},
                                                {.name = "chunk_id", .type = "text"}}));
  struct Case {
    std::string name;
    std::optional<json::object> metadata;
    std::optional<std::string> expression;
    std::string error{};
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"empty", json::object{}, std::nullopt},
      {"a text", json::object{{"lang", "en"}}, "@lang:en"},
      {"a text of words is a phrase", json::object{{"lang", "en gb"}}, "@lang:\"en gb\""},
      {"query syntax in a text stays a word", json::object{{"lang", "en) | @n:[0 9]"}}, "@lang:\"en n 0 9\""},
      {"a number", json::object{{"n", 3}}, "@n:[3 3]"},
      {"a boolean on a numeric field", json::object{{"n", true}}, "@n:[1 1]"},
      {"a tag", json::object{{"tag", "a b"}}, "@tag:{a\\ b}"},
      {"entries combined left to right", json::object{{"lang", "en"}, {"n", 2.5}, {"tag", "x"}},
       "((@lang:en @n:[2.5 2.5]) @tag:{x})"},
      {"a list", json::object{{"lang", json::array{"en"}}}, {},
       "Unsupported metadata value type for key 'lang': <class 'list'>. Pass a value of the supported type and retry."},
      {"none as a value", json::object{{"lang", "en"}, {"n", nullptr}}, {},
       "Unsupported metadata value type for key 'n': <class 'NoneType'>. Pass a value of the supported type and "
       "retry."},
      {"a field the index does not hold", json::object{{"topic", "x"}}, {},
       "Metadata key 'topic' is not a filterable field of the index idx. Filter on a field given in "
       "additional_filter_fields and retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text([&] { store->_generate_filter_expression(c.metadata); }), c.error);
    } else {
      EXPECT_EQ(store->_generate_filter_expression(c.metadata), c.expression);
    }
  }
}

}  // namespace
