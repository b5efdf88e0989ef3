// Hostile values through the Redis store's filters, answered as the in-memory store
// answers them: every printable ASCII character (and a few others) alone, leading,
// trailing, doubled and inside a value, on a TAG field and (behind a word of its own,
// so that the analysed match is exact) on a TEXT field; negated deletes that remove
// exactly the other chunks; and the values a TAG field holds differently from the
// chunk (commas, edge white space), which are matched as the index holds them and
// never lose the chunk that holds them.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/redis/redis_test_support.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_redis_test;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::in_memory::InMemoryDataStore;
namespace caps = tavlo_datastore::core::capabilities;

// Values whose tags the index holds as they are: no comma (the separator), no white
// space at either end.
std::vector<std::string> hostile_values() {
  std::vector<std::string> out;
  auto add = [&out](std::string v) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  };
  std::vector<std::string> characters;
  for (char c = 0x21; c < 0x7F; ++c) {
    if (c != ',') characters.emplace_back(1, c);
  }
  for (const char* c : {"é", "ẞ", "中", "😀", "«", "—", "\u00a0"}) characters.emplace_back(c);
  for (const std::string& c : characters) {
    add(c);
    add(c + "x");
    add("x" + c);
    add(c + c);
    add("x" + c + "y");
  }
  add("x y");
  add("tab\there");
  for (const char* v : {"x-y #35", "a b c", "_ _", "INTERSECT", "UNION |", "=>[KNN 3 @vector $vector]", "$vector",
                        "w'*x*'", "%%fuzzy%%", "it's", "\"quoted\" (paren)", "back\\slash", "-neg", "@content:x",
                        "a} | @content:{x", "{_}", "?*", "^start", "`tick`"}) {
    add(v);
  }
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "word" + std::to_string(i) + " #_|@*{}\\\"' ";
  add(long_text + "end");
  return out;
}

// The word that leads the TEXT field of chunk i: no other chunk's text holds it.
std::string anchor(std::size_t i) { return "w" + std::to_string(i) + "q"; }

class RedisHostileFilters : public RedisFixture {
 protected:
  void SetUp() override {
    RedisFixture::SetUp();
    if (IsSkipped()) return;
    store_ = make_store();
    store_->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
    json::array fields{json::object{{"name", "metadata.tag"}, {"type", "tag"}},
                       json::object{{"name", "metadata.txt"}, {"type", "text"}}};
    syncify(store_->vector()->ensure_index({{"filterable_fields", fields}}));
    memory_ = InMemoryDataStore::create();
    memory_->with_fulltext();
  }

  void create(const std::vector<Chunk>& chunks) {
    syncify(store_->fulltext()->create(chunks));
    syncify(memory_->fulltext()->create(chunks));
  }

  static std::vector<Chunk> chunks_of(const std::vector<std::string>& values) {
    std::vector<Chunk> chunks;
    for (std::size_t i = 0; i < values.size(); ++i) {
      chunks.push_back({.id = "h" + std::to_string(i), .content = "hostile",
                        .metadata = {{"tag", values[i]}, {"txt", anchor(i) + " " + values[i]}}});
    }
    return chunks;
  }

  std::vector<std::string> redis_ids(const FilterInput& filter) {
    caps::RetrieveArgs args{.filters = filter, .options = QueryOptions({.limit = 1000})};
    return sorted_ids(syncify(store_->fulltext()->retrieve(std::move(args))));
  }
  std::vector<std::string> memory_ids(const FilterInput& filter) {
    caps::RetrieveArgs args{.filters = filter, .options = QueryOptions({.limit = 1000})};
    return sorted_ids(syncify(memory_->fulltext()->retrieve(std::move(args))));
  }
  std::vector<std::string> all_ids(const std::shared_ptr<tavlo_datastore::data_store::BaseDataStore>& store) {
    caps::RetrieveArgs args{.options = QueryOptions({.limit = 1000})};
    return sorted_ids(syncify(store->fulltext()->retrieve(std::move(args))));
  }

  // The same chunks, by retrieval and by count. A negated filter is compared inside a
  // few chunks around `near` (every chunk would be the whole store) and by its count.
  void expect_same(const FilterInput& filter, const std::vector<std::string>& near = {}) {
    if (near.empty()) {
      EXPECT_EQ(redis_ids(filter), memory_ids(filter));
    } else {
      json::array ids;
      for (const std::string& id : near) ids.push_back(json::value(id));
      const FilterInput window = and_(filter, in_("id", ids));
      EXPECT_EQ(redis_ids(window), memory_ids(window));
    }
    EXPECT_EQ(syncify(store_->get_size(filter)), syncify(memory_->get_size(filter)));
  }

  std::shared_ptr<RedisDataStore> store_;
  std::shared_ptr<InMemoryDataStore> memory_;
};

TEST_F(RedisHostileFilters, EveryCharacterIsMatchedExactlyOnTagAndTextFields) {
  const std::vector<std::string> values = hostile_values();
  const std::vector<Chunk> chunks = chunks_of(values);
  create(chunks);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    SCOPED_TRACE(v);
    const std::size_t j = (i + 1) % values.size();
    const std::vector<std::string> near = {chunks[i].id, chunks[j].id, chunks[(i + 7) % values.size()].id};
    const std::string text = anchor(i) + " " + v;
    const std::string other_text = anchor(j) + " " + values[j];
    // TAG: the value exactly.
    expect_same(eq("metadata.tag", json::value(v)));
    expect_same(ne("metadata.tag", json::value(v)), near);
    expect_same(in_("metadata.tag", json::array{json::value(v), json::value(values[j])}));
    expect_same(nin("metadata.tag", json::array{json::value(v), json::value(values[j])}), near);
    // TEXT: the analysed phrase, made exact by the chunk's own first word.
    expect_same(eq("metadata.txt", json::value(text)));
    expect_same(ne("metadata.txt", json::value(text)), near);
    expect_same(in_("metadata.txt", json::array{json::value(text), json::value(other_text)}));
    expect_same(nin("metadata.txt", json::array{json::value(text), json::value(other_text)}), near);
    expect_same(text_contains("metadata.txt", json::value(text)));
    if (HasFailure()) break;  // one value's report is enough
  }
  // The KNN pre-filter carries the same text.
  caps::RetrieveArgs knn{.filters = eq("metadata.tag", json::value("x-y #35")), .options = QueryOptions({.limit = 5})};
  syncify(store_->vector()->create_from_vector(
      std::vector<caps::ChunkVector>{{Chunk{.id = "v", .content = "vector", .metadata = {{"tag", "x-y #35"}}},
                                      {1.0, 0.0, 0.0}}}));
  EXPECT_EQ(sorted_ids(syncify(store_->vector()->retrieve_by_vector({1.0, 0.0, 0.0}, std::move(knn)))),
            (std::vector<std::string>{"v"}));
}

TEST_F(RedisHostileFilters, NegatedDeletesRemoveExactlyTheOthers) {
  // Fifty chunks with the values that broke the query text before, and the deletes of
  // all but one of them (NE) or two (NIN), each on a fresh copy of both stores.
  std::vector<std::string> values = {"x-y #35", "_", "a b c", "#", "x_y", "?", "^", "`", "'", "\\", "a|b", "{_}",
                                     "$vector", "@x", "-neg", "*", "%", "\"", "x y", "ü#"};
  const std::vector<std::string> all = hostile_values();
  for (std::size_t i = 0; values.size() < 50; i += 7) {
    if (std::find(values.begin(), values.end(), all[i]) == values.end()) values.push_back(all[i]);
  }
  const std::vector<Chunk> chunks = chunks_of(values);
  const std::vector<FilterInput> deletes = {
      ne("metadata.tag", "x-y #35"),
      ne("metadata.tag", "_"),
      nin("metadata.tag", json::array{"_", "a b c"}),
      nin("metadata.tag", json::array{"#", "\\"}),
      ne("metadata.tag", "{_}"),
      ne("metadata.txt", json::value(anchor(0) + " x-y #35")),
      nin("metadata.txt", json::array{json::value(anchor(1) + " _"), json::value(anchor(9) + " \\")}),
  };
  for (const FilterInput& filter : deletes) {
    SCOPED_TRACE(json::serialize(std::visit([](const auto& f) { return json::value(f.to_json()); }, filter)));
    create(chunks);
    caps::DeleteArgs redis_delete{.filters = filter};
    caps::DeleteArgs memory_delete{.filters = filter};
    syncify(store_->fulltext()->delete_(std::move(redis_delete)));
    syncify(memory_->fulltext()->delete_(std::move(memory_delete)));
    const std::vector<std::string> kept = all_ids(memory_);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(all_ids(store_), kept);
  }
}

TEST_F(RedisHostileFilters, TagsAreMatchedAsTheIndexHoldsThem) {
  // The index trims white space at both ends of a tag and splits a text at its commas.
  create({{.id = "plain", .content = "c", .metadata = {{"tag", "a"}, {"txt", "t"}}},
          {.id = "padded", .content = "c", .metadata = {{"tag", " a\t"}, {"txt", "t"}}},
          {.id = "pair", .content = "c", .metadata = {{"tag", "a,b"}, {"txt", "t"}}},
          {.id = "other", .content = "c", .metadata = {{"tag", "b"}, {"txt", "t"}}}});
  EXPECT_EQ(redis_ids(eq("metadata.tag", " a\t")), (std::vector<std::string>{"padded", "pair", "plain"}));
  EXPECT_EQ(redis_ids(eq("metadata.tag", "a,b")), (std::vector<std::string>{"pair"}));
  EXPECT_EQ(redis_ids(eq("metadata.tag", "  ")), std::vector<std::string>{});
  EXPECT_EQ(redis_ids(eq("metadata.tag", ",")), std::vector<std::string>{});
  // A negation never drops the chunk that holds the value.
  caps::DeleteArgs del{.filters = ne("metadata.tag", " a\t")};
  syncify(store_->fulltext()->delete_(std::move(del)));
  EXPECT_EQ(redis_ids(eq("metadata.txt", "t")), (std::vector<std::string>{"padded", "pair", "plain"}));
  // A control character cannot travel in a query: refused, not answered.
  for (const std::string& value : {std::string("a\x01" "b"), std::string("a\0b", 3), std::string("\x7f")}) {
    caps::RetrieveArgs args{.filters = eq("metadata.tag", json::value(value))};
    EXPECT_THROW(syncify(store_->fulltext()->retrieve(std::move(args))), tavlo_datastore::DatastoreValueError);
  }
}

}  // namespace
