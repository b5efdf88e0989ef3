// The Redis store against the real server: construction, the factory row, counting,
// the filter translation with the index's field types, closing; and hostile values
// and keys, and every form of the translation under DIALECT 2, through both
// capabilities.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/redis/redis_test_support.hpp"
#include "support/log_capture.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_redis_test;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
namespace caps = tavlo_datastore::core::capabilities;

class RedisStore : public RedisFixture {};

TEST_F(RedisStore, ConstructionAndFactory) {
  try {
    // Neither url nor client is given, which is refused before any connection is tried.
    RedisDataStore::create({.index_name = index_});
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_STREQ(e.what(), "Please provide either `url` or `client` when initializing RedisDataStore.");
  }
  // An empty URL counts as no URL.
  EXPECT_THROW(RedisDataStore::create({.index_name = index_, .url = ""}), tavlo_datastore::DatastoreValueError);
  try {
    // An unsupported scheme whose URL holds a password; the creation error carries the URL parse
    // error as a nested exception.
    RedisDataStore::create({.index_name = index_, .url = "http://:hunter2@host"});
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_datastore::data_store::redis::RedisClientCreationError& e) {
    EXPECT_STREQ(e.what(), "Failed to connect to Redis. Check the datastore connection and configuration, then retry.");
    // The URL's own error is its cause (and names no password).
    try {
      // rethrow_if_nested throws the cause if one is attached; if none is, execution falls through
      // to the failure.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const tavlo_core::ValueError& cause) {
      EXPECT_EQ(std::string(cause.what()).find("hunter2"), std::string::npos);
    }
  }
  // A given client wins over a URL and is never closed by the store.
  auto store = RedisDataStore::create({.index_name = index_, .url = "redis://nowhere.invalid", .client = raw_});
  EXPECT_EQ(store->client(), raw_);
  syncify(store->close());
  // The shared client still answers after the store is closed.
  EXPECT_EQ(syncify(raw_->command({"PING"})).str, "PONG");
  EXPECT_EQ(store->supported_capabilities(),
            (std::vector<tavlo_datastore::data_store::CapabilityType>{
                tavlo_datastore::data_store::CapabilityType::FULLTEXT, tavlo_datastore::data_store::CapabilityType::VECTOR}));

  // The factory: "redis/<index>" with the URL as credentials (a text or {"url": ...}).
  tavlo_datastore::data_store::BuildDataStoreArgs args;
  // The credentials are the bare URL text.
  args.credentials = json::value(*url_);
  auto built = tavlo_datastore::data_store::build_data_store("redis/" + index_, std::move(args));
  auto typed = std::dynamic_pointer_cast<RedisDataStore>(built);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->index_name(), index_);
  // The options name another index and set a batch size; that index is recorded so TearDown drops
  // it.
  built->with_fulltext({{"index_name", index_ + "_other"}, {"default_batch_size", 5}});
  indexes_to_drop_.push_back(index_ + "_other");
  syncify(built->fulltext()->create(Chunk{.id = "f", .content = "from the factory"}));
  // Each key is the capability's index name, a colon and the chunk id.
  EXPECT_EQ(keys(index_ + "_other:*"), std::vector<std::string>{index_ + "_other:f"});
  // An unknown option is refused with a TypeError.
  EXPECT_THROW(built->with_fulltext({{"nope", 1}}), tavlo_core::TypeError);
  syncify(typed->close());
}

TEST_F(RedisStore, CountsAndTranslatesWithTheIndexFields) {
  auto store = make_store();
  // Before the index exists: counting fails loudly, translation falls back to no types.
  EXPECT_THROW(syncify(store->get_size()), tavlo_datastore::DatastoreRuntimeError);
  {
    tavlo_test::LogCapture logs;
    // With no field types known, the string "5" is written as a bare term; the failure is logged
    // as a warning, not thrown.
    EXPECT_EQ(store->translate_query_filter(eq("metadata.n", "5")), std::optional<std::string>("@metadata_n:5"));
    EXPECT_TRUE(logs.has("Failed to retrieve filterable fields from index '" + index_ +
                         "'. Falling back to empty field list. Error: RedisResponseError:"));
  }
  store->with_fulltext();
  std::vector<Chunk> chunks = {{.id = "1", .content = "a", .metadata = {{"n", 1}, {"t", true}, {"s", "in progress"}}},
                               {.id = "2", .content = "b", .metadata = {{"n", 2}, {"t", false}, {"s", "done"}}},
                               {.id = "3", .content = "c", .metadata = {{"n", 3}, {"t", true}, {"s", "progress in"}}}};
  syncify(store->fulltext()->create(chunks));
  EXPECT_EQ(syncify(store->get_size()), 3);
  // Two of the three chunks have t true; an and_ of a single clause counts the same.
  EXPECT_EQ(syncify(store->get_size(eq("metadata.t", true))), 2);
  EXPECT_EQ(syncify(store->get_size(and_(eq("metadata.t", true)))), 2);
  // An empty filter puts no condition on the count, so all three are counted.
  EXPECT_EQ(syncify(store->get_size(QueryFilter())), 3);
  // An empty in_ matches no chunk, so the count is zero rather than everything.
  EXPECT_EQ(syncify(store->get_size(in_("metadata.n", json::array{}))), 0);
  // Excluding 1 and 3 leaves only chunk 2.
  EXPECT_EQ(syncify(store->get_size(nin("metadata.n", json::array{1, 3}))), 1);
  // A translation the translator refuses fails the count as any failure does.
  try {
    // exists has no translation; the refusal reaches the caller as the count's runtime error, with
    // the refusal kept as its cause.
    syncify(store->get_size(exists("metadata.n")));
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to get size. Check the datastore connection and configuration, then retry.");
    EXPECT_TRUE(e.cause());
  }
  // With the index's types: TAG braces, NUMERIC ranges, TEXT phrases.
  EXPECT_EQ(store->translate_query_filter(and_(eq("metadata.t", true), in_("metadata.n", json::array{1, 2}),
                                               ne("metadata.s", "in progress"))),
            std::optional<std::string>(
                "@metadata_t:{1 | True} (@metadata_n:[1 1] | @metadata_n:[2 2]) -@metadata_s:progress"));
  // A missing filter and an empty one both translate to no query text.
  EXPECT_EQ(store->translate_query_filter(std::nullopt), std::nullopt);
  EXPECT_EQ(store->translate_query_filter(QueryFilter()), std::nullopt);
}

// An index made without filterable fields holds no metadata field: a filter on one is
// refused with the field and the index's fields named, never answered with nothing
// (nor, negated, with everything: a delete by it removes nothing).
TEST_F(RedisStore, FiltersOnFieldsOutsideTheIndexAreRefused) {
  auto store = make_store();
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
  // The index is made with no filterable_fields, so it holds only id and content.
  syncify(store->vector()->ensure_index());
  syncify(store->vector()->create_from_vector(std::vector<caps::ChunkVector>{
      {Chunk{.id = "a", .content = "one", .metadata = {{"category", "x"}}}, {1.0, 0.0, 0.0}},
      {Chunk{.id = "b", .content = "two", .metadata = {{"category", "y"}}}, {0.0, 1.0, 0.0}}}));
  const std::string message =
      "Filter field 'metadata.category' is not a field of the Redis search index, whose fields are: id, content. "
      "Filter on one of them, or declare the field (filterable_fields) when the index is created, then retry.";
  auto expect_refused = [&](auto call) {
    try {
      call();
      ADD_FAILURE() << "nothing raised";
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  };
  expect_refused([&] {
    caps::RetrieveArgs args{.filters = eq("metadata.category", "x")};
    syncify(store->vector()->retrieve_by_vector({1.0, 0.0, 0.0}, std::move(args)));
  });
  expect_refused([&] {
    caps::RetrieveArgs args{.filters = eq("metadata.category", "x")};
    syncify(store->fulltext()->retrieve(std::move(args)));
  });
  // A negated filter is refused too, since answering it would match every chunk.
  expect_refused([&] {
    caps::DeleteArgs args{.filters = ne("metadata.category", "x")};
    syncify(store->vector()->delete_(std::move(args)));
  });
  expect_refused([&] {
    caps::UpdateArgs args{.filters = eq("metadata.category", "x")};
    json::object values{{"metadata", json::object{{"n", 1}}}};
    syncify(store->fulltext()->update(std::move(values), std::move(args)));
  });
  // Counting fails as any failure of it does, with the refusal as its cause.
  try {
    // The refusal surfaces as the count's runtime error, with the value error as its cause.
    syncify(store->get_size(eq("metadata.category", "x")));
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::DatastoreValueError);
  }
  // Nothing was deleted or changed: both chunks remain.
  EXPECT_EQ(syncify(store->get_size()), 2);
  // The fixed fields answer.
  caps::RetrieveArgs by_id{.filters = eq("id", "b")};
  EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve(std::move(by_id)))), std::vector<std::string>{"b"});
}

// Text that is not UTF-8 would be stored and then left out of every read: refused at
// create, naming the chunk, with nothing of the batch written.
TEST_F(RedisStore, TextThatIsNotUtf8IsRefused) {
  auto store = make_store();
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
  // The last byte is not a valid UTF-8 sequence.
  const std::string bad = "caf\xe9";
  // Each batch begins with a valid chunk and ends with one bad spot: content, a metadata value, a
  // metadata key, or a value nested in an array.
  const std::vector<std::vector<Chunk>> batches = {
      {{.id = "ok", .content = "fine"}, {.id = "bad-content", .content = bad}},
      {{.id = "ok", .content = "fine"}, {.id = "bad-value", .content = "fine", .metadata = {{"k", bad}}}},
      {{.id = "ok", .content = "fine"},
       {.id = "bad-key", .content = "fine", .metadata = {{bad, "v"}}}},
      {{.id = "ok", .content = "fine"},
       {.id = "bad-nested", .content = "fine", .metadata = {{"k", json::array{"x", json::value(bad)}}}}},
  };
  for (const std::vector<Chunk>& batch : batches) {
    SCOPED_TRACE(batch.back().id);
    // The message says "content" only for the content case and "metadata" for the rest.
    const std::string what = batch.back().id == "bad-content" ? "content" : "metadata";
    const std::string message = "Chunk '" + batch.back().id + "' has " + what +
                                " that is not valid UTF-8 text, which Redis could store but never give back. Correct "
                                "the value and retry.";
    try {
      syncify(store->fulltext()->create(batch));
      ADD_FAILURE() << "nothing raised";
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
    std::vector<caps::ChunkVector> pairs;
    for (const Chunk& c : batch) pairs.push_back({c, {1.0, 0.0, 0.0}});
    // The vector capability refuses the same batch.
    EXPECT_THROW(syncify(store->vector()->create_from_vector(std::move(pairs))), tavlo_datastore::DatastoreValueError);
  }
  // No key exists, not even for the valid chunk that came first in each batch.
  EXPECT_EQ(keys(index_ + ":*"), std::vector<std::string>{});
  // An update would store it the same way.
  syncify(store->fulltext()->create(Chunk{.id = "ok", .content = "fine", .metadata = {{"k", "v"}}}));
  caps::UpdateArgs update{.filters = eq("id", "ok")};
  json::object values{{"content", bad}};
  // The update is refused and the stored content stays "fine".
  EXPECT_THROW(syncify(store->fulltext()->update(std::move(values), std::move(update))),
               tavlo_datastore::DatastoreValueError);
  caps::RetrieveArgs all;
  const std::vector<Chunk> kept = syncify(store->fulltext()->retrieve(std::move(all)));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].content, "fine");
}

// Values and keys made of query syntax reach only their own field: each filter finds
// exactly the chunk that holds the value, through both capabilities, and never fails.
TEST_F(RedisStore, HostileValuesAndKeysTouchNothingBeyondTheirFilter) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto store = make_store();
  store->with_vector(invoker).with_fulltext();
  // Values built from query syntax: braces, KNN clauses, parameters, quotes, escapes, wildcards,
  // negation and non-ASCII text.
  const std::vector<std::string> values = {
      "a} | @content:{x", "x=>[KNN 3 @vector $vector]", "$vector", "\"quoted\" (paren)", "back\\slash",
      "*", "-neg", "@.,;<>{}[]\":\\-+=~*/%|()&!$", "w'*x*'", "tab\there", "über ẞ", "%%fuzzy%%", "it's"};
  // A TAG field, a TEXT field, and a TAG field whose own name holds a space and "@content:".
  json::array tag_fields{json::object{{"name", "metadata.tag"}, {"type", "tag"}},
                         json::object{{"name", "metadata.txt"}, {"type", "text"}},
                         json::object{{"name", "metadata.x @content:y"}, {"type", "tag"}}};
  syncify(store->vector()->ensure_index({{"filterable_fields", tag_fields}}));
  std::vector<Chunk> chunks;
  // The TEXT value starts with a word unique to the chunk, e.g. "word3z" for i = 3, so each phrase
  // has an anchor no other chunk shares.
  for (std::size_t i = 0; i < values.size(); ++i) {
    chunks.push_back({.id = "h" + std::to_string(i), .content = "hostile " + std::to_string(i),
                      .metadata = {{"tag", values[i]}, {"txt", "word" + std::to_string(i) + "z " + values[i]},
                                   {"x @content:y", values[i]}}});
  }
  syncify(store->fulltext()->create(chunks));
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    caps::RetrieveArgs by_tag{.filters = eq("metadata.tag", json::value(values[i]))};
    EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve(std::move(by_tag)))), std::vector<std::string>{chunks[i].id});
    // The hostile field name is escaped as well, and reaches only its own field.
    caps::RetrieveArgs by_key{.filters = eq("metadata.x @content:y", json::value(values[i]))};
    EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve(std::move(by_key)))), std::vector<std::string>{chunks[i].id});
    // TEXT matches words: never another chunk's (an escaped character of the stored
    // text may make a word the phrase does not rebuild).
    caps::RetrieveArgs by_text{.filters = eq("metadata.txt", json::value("word" + std::to_string(i) + "z " + values[i]))};
    const std::vector<std::string> words = ids_of(syncify(store->fulltext()->retrieve(std::move(by_text))));
    // A value with a backslash may yield words the phrase does not rebuild, so at most one match
    // is required.
    if (values[i].find('\\') == std::string::npos) {
      EXPECT_EQ(words, std::vector<std::string>{chunks[i].id});
    } else {
      EXPECT_LE(words.size(), 1u);
    }
    // The negated tag is used as a KNN pre-filter with a limit of 100; the call must not fail and
    // is expected to return no chunk.
    caps::RetrieveArgs knn{.filters = ne("metadata.tag", json::value(values[i])), .options = QueryOptions({.limit = 100})};
    EXPECT_EQ(syncify(store->vector()->retrieve_by_vector({1.0, 2.0, 3.0}, std::move(knn))).size(), 0u);
    caps::RetrieveArgs others{.filters = ne("metadata.tag", json::value(values[i])), .options = QueryOptions({.limit = 100})};
    // The negation finds every other chunk: 12 of the 13.
    EXPECT_EQ(syncify(store->fulltext()->retrieve(std::move(others))).size(), values.size() - 1);
    // An infix of the unique word, e.g. "ord3z", finds only its chunk.
    caps::RetrieveArgs contains{.filters = text_contains("metadata.txt", json::value("ord" + std::to_string(i) + "z"))};
    EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve(std::move(contains)))), std::vector<std::string>{chunks[i].id});
  }
}

// Every form the translator writes is valid query syntax under DIALECT 2, on fields of
// every type, in retrievals and in KNN pre-filters.
TEST_F(RedisStore, EveryTranslatorFormRunsUnderDialect2) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto store = make_store();
  store->with_vector(invoker).with_fulltext();
  // One chunk with a TAG, a number, some text and a bool array, so clauses run against fields of
  // several types.
  syncify(store->vector()->create_from_vector(std::vector<caps::ChunkVector>{
      {Chunk{.id = "z", .content = "zeta text",
             .metadata = {{"tag", "x"}, {"num", 2}, {"txt", "some words"}, {"flags", json::array{true, false}}}},
       {1.0, 0.0, 0.0}}}));
  std::vector<FilterInput> clauses;
  // "metadata.unknown" is no field of the index, and id and content are the fixed fields.
  for (const char* key : {"metadata.tag", "metadata.num", "metadata.txt", "metadata.flags", "metadata.unknown", "id",
                          "content"}) {
    // Values cover text, int, float, bool, a phrase with a hyphen, and the empty string.
    for (const json::value& v : {json::value("x"), json::value(2), json::value(1.5), json::value(true),
                                 json::value("a b-c"), json::value("")}) {
      clauses.push_back(eq(key, v));
      clauses.push_back(ne(key, v));
      clauses.push_back(array_contains(key, v));
    }
    clauses.push_back(in_(key, json::array{"x", "y z"}));
    clauses.push_back(in_(key, json::array{1, 2}));
    clauses.push_back(in_(key, json::array{true}));
    clauses.push_back(nin(key, json::array{"x"}));
    clauses.push_back(nin(key, json::array{}));
    clauses.push_back(any_(key, json::array{"x", "q"}));
    clauses.push_back(all_(key, json::array{"x", "q"}));
    clauses.push_back(all_(key, json::array{}));
    // Substring clauses are left out for the tag field and id.
    if (std::string(key) != "metadata.tag" && std::string(key) != "id") {
      clauses.push_back(text_contains(key, "xy"));
      clauses.push_back(text_contains(key, "wor"));
      clauses.push_back(text_contains(key, ""));
    }
    // Ranges are added only for the number and the unknown field.
    if (std::string(key) == "metadata.num" || std::string(key) == "metadata.unknown") {
      clauses.push_back(gt(key, 1));
      clauses.push_back(lte(key, -1.5));
    }
  }
  std::vector<FilterInput> trees;
  // Clauses are taken in pairs, and each pair gives four trees: the clause alone, an and_, an or_
  // with a not_, and a not_ around a nested or_/and_.
  for (std::size_t i = 0; i + 1 < clauses.size(); i += 2) {
    trees.push_back(clauses[i]);
    trees.push_back(and_(clauses[i], clauses[i + 1]));
    trees.push_back(or_(clauses[i], not_(clauses[i + 1])));
    trees.push_back(not_(or_(clauses[i], and_(clauses[i + 1], eq("metadata.num", 2)))));
  }
  // The query vector packed into the binary string that FT.SEARCH takes as a parameter.
  const std::string vector = tavlo_datastore::data_store::redis::pack_vector({1.0, 0.0, 0.0});
  int searched = 0;
  for (const FilterInput& f : trees) {
    const std::optional<std::string> text = store->translate_query_filter(f);
    // Trees that translate to no text are skipped, since they add no clause.
    if (!text) continue;
    SCOPED_TRACE(*text);
    ++searched;
    RedisCommand search{"FT.SEARCH", index_, *text, "NOCONTENT", "DIALECT", "2"};
    EXPECT_NO_THROW(syncify(raw_->command(std::move(search))));
    // The translated text, in parentheses, becomes the pre-filter of a one-neighbour KNN.
    RedisCommand knn{"FT.SEARCH", index_, "(" + *text + ")=>[KNN 1 @vector $v AS d]", "NOCONTENT", "PARAMS", "2",
                     "v", vector, "DIALECT", "2"};
    EXPECT_NO_THROW(syncify(raw_->command(std::move(knn))));
  }
  // More than 200 trees must have run, so the skipped ones cannot hide most of the forms.
  EXPECT_GT(searched, 200);
}

}  // namespace
