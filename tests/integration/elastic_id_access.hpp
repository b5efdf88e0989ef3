#pragma once
// Checks of a store of the Elasticsearch family (Elasticsearch, OpenSearch) against its
// real node, shared by both stores' tests: its fulltext capability reaches chunks by
// id (ChunkIdAccess) for every id the engine can keep and refuses the others; its
// conditional metadata write loses to a write in between and leaves the content, the
// vector and the other keys as stored; an index that does not exist yet reads as
// empty without being made; and the cache's routine paths log no error while a search
// that fails for its caller keeps its error line.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "integration/elastic_family_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace tavlo_elastic_id_access {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;

// A store of `Store` over a fresh index of the node at `url` (removed at the end of
// the scope), with the fulltext capability and, when asked, the vector capability.
template <class Store>
struct Fixture {
  Fixture(const std::string& url, const std::string& engine, bool with_vector)
      : admin(tavlo_elastic_test::admin_client(url, engine)),
        index(tavlo_elastic_test::fresh_index("tavlo-id-access")),
        guard(admin, index) {
    typename Store::Args args{.index_name = index, .url = url};
    store = Store::create(std::move(args));
    store->with_fulltext();
    if (with_vector) store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  }
  std::shared_ptr<caps::ChunkIdAccess> access() const {
    return std::dynamic_pointer_cast<caps::ChunkIdAccess>(store->fulltext());
  }
  bool index_exists() const { return syncify(admin->index_exists(index)); }
  json::object source(const std::string& id) const { return tavlo_elastic_test::stored_source(admin, index, id); }
  // The ids a search of `filter` finds (no refresh asked).
  std::vector<std::string> found(F::FilterInput filter) const {
    caps::RetrieveArgs args{.filters = std::move(filter), .options = F::QueryOptions({.limit = 100})};
    return tavlo_elastic_test::ids(syncify(store->fulltext()->retrieve(std::move(args))));
  }

  std::shared_ptr<tavlo_datastore::net::ElasticClient> admin;
  std::string index;
  tavlo_elastic_test::IndexGuard guard;
  std::shared_ptr<Store> store;
};

// Every id the engine keeps is read, written and deleted by id exactly (also those
// that are steps of a URL path or hold its delimiters); the empty id, one beyond 512
// bytes and one that is not UTF-8 are refused with a reason. Before the index exists
// every operation by id finds nothing, and none makes the index.
template <class Store>
void ids_round_trip_through_the_path_or_are_refused(const std::string& url, const std::string& engine) {
  using namespace std::string_literals;
  Fixture<Store> f(url, engine, false);
  auto access = f.access();
  ASSERT_TRUE(access);

  EXPECT_EQ(syncify(access->get_by_id("a")), std::nullopt);
  EXPECT_FALSE(syncify(access->set_metadata_fields("a", json::object{{"n", 1}}, {"n"})));
  EXPECT_FALSE(syncify(access->set_metadata_fields_if_unchanged("a", json::object{}, json::object{{"n", 1}}, {"n"})));
  syncify(access->delete_by_ids({"a"}));
  EXPECT_EQ(syncify(access->delete_by_ids_if_metadata({{"a", "k"}}, "original_key")), 0);
  EXPECT_FALSE(f.index_exists());

  std::string accents;
  for (int i = 0; i < 256; ++i) accents += "\xC3\xA9";  // 512 bytes
  const std::vector<std::string> kept = {"/", ".", "..", "a/../b", "?x=1&y=2", "#top", "%2F", "a b", "+",
                                         "_id", "ключ 🔑", "nul\0inside"s, "ctl\x01\x1f\x7f", "\\", std::string(512, 'k'),
                                         accents};
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    chunks.push_back(Chunk{.id = kept[i], .content = "chunk " + std::to_string(i), .metadata = {{"i", i}}});
  }
  syncify(f.store->fulltext()->create(chunks));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(kept[i]));
    EXPECT_EQ(access->id_refusal(kept[i]), std::nullopt);
    std::optional<Chunk> got = syncify(access->get_by_id(kept[i]));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, kept[i]);
    EXPECT_EQ(got->content, "chunk " + std::to_string(i));
    json::object metadata{{"i", i}, {"hit", true}};
    EXPECT_TRUE(syncify(access->set_metadata_fields(kept[i], metadata, {"hit"})));
    EXPECT_EQ(syncify(access->get_by_id(kept[i]))->metadata, metadata);
  }
  // A filter on the id finds the document the write by id changed, with no refresh
  // asked for.
  EXPECT_EQ(f.found(F::and_(F::eq("id", json::string(kept[3])), F::eq("metadata.hit", true))),
            std::vector<std::string>{kept[3]});
  std::vector<std::string> some(kept.begin(), kept.begin() + 8);
  syncify(access->delete_by_ids(some));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(syncify(access->get_by_id(kept[i])).has_value(), i >= 8) << ::testing::PrintToString(kept[i]);
  }
  EXPECT_EQ(f.found(F::eq("id", json::string(kept[0]))), std::vector<std::string>{});

  for (const std::string& refused : {""s, std::string(513, 'k'), accents + "k", "\xFF\xFE"s}) {
    SCOPED_TRACE(::testing::PrintToString(refused));
    std::optional<std::string> why = access->id_refusal(refused);
    ASSERT_TRUE(why);
    EXPECT_FALSE(why->empty());
    EXPECT_EQ(syncify(access->get_by_id(refused)), std::nullopt);
  }
}

// The conditional write compares the metadata read and writes only while the document
// is still that version: after another write it answers false and writes nothing. A
// write changes only the keys it names: the content, the vector and the other keys
// stay as stored; a map replaces the stored map whole and a key left out of the new
// metadata is removed. Searches see each write at once.
template <class Store>
void a_conditional_write_loses_to_a_write_in_between(const std::string& url, const std::string& engine) {
  Fixture<Store> f(url, engine, true);
  auto access = f.access();
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->writes_if_unchanged());
  Chunk chunk{.id = "c1", .content = "solar panels", .metadata = {{"k", "v"}, {"n", 1}, {"m", {{"a", 1}}}}};
  syncify(f.store->vector()->create(chunk));
  const json::array vector = f.source("c1").at("vector").as_array();

  std::optional<Chunk> read = syncify(access->get_by_id("c1"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->metadata, chunk.metadata);
  json::object next = read->metadata;
  next["n"] = 2;
  EXPECT_TRUE(syncify(access->set_metadata_fields_if_unchanged("c1", read->metadata, next, {"n"})));
  EXPECT_EQ(f.found(F::eq("metadata.n", 2)), std::vector<std::string>{"c1"});
  // The same write again, from the read before the change: refused, nothing written.
  json::object stale = read->metadata;
  stale["n"] = 7;
  EXPECT_FALSE(syncify(access->set_metadata_fields_if_unchanged("c1", read->metadata, stale, {"n"})));
  EXPECT_EQ(syncify(access->get_by_id("c1"))->metadata.at("n"), 2);

  json::object replaced = next;
  replaced["m"] = json::object{{"b", 2}};
  replaced.erase("k");
  EXPECT_TRUE(syncify(access->set_metadata_fields_if_unchanged("c1", next, replaced, {"m", "k"})));
  const json::object source = f.source("c1");
  EXPECT_EQ(source.at("metadata"), json::value(json::object{{"n", 2}, {"m", {{"b", 2}}}}));
  EXPECT_EQ(source.at("text"), "solar panels");
  EXPECT_EQ(source.at("vector"), vector);

  EXPECT_FALSE(syncify(access->set_metadata_fields("missing", json::object{{"n", 1}}, {"n"})));
  EXPECT_FALSE(syncify(access->set_metadata_fields_if_unchanged("missing", json::object{}, json::object{}, {"n"})));
}

// Of the documents named, only those whose metadata still holds the text expected
// under the key are removed.
template <class Store>
void deletes_by_id_only_what_still_matches(const std::string& url, const std::string& engine) {
  Fixture<Store> f(url, engine, false);
  auto access = f.access();
  ASSERT_TRUE(access);
  std::vector<Chunk> chunks{{.id = "a", .content = "a", .metadata = {{"original_key", "ka"}}},
                            {.id = "b", .content = "b", .metadata = {{"original_key", "kb"}}},
                            {.id = "c", .content = "c", .metadata = {{"original_key", "kc"}}},
                            {.id = "d", .content = "d", .metadata = {{"other", "kd"}}}};
  syncify(f.store->fulltext()->create(chunks));
  const std::int64_t removed = syncify(access->delete_by_ids_if_metadata(
      {{"a", "ka"}, {"b", "not kb"}, {"c", "kc"}, {"d", "kd"}, {"missing", "x"}, {"", "x"}}, "original_key"));
  EXPECT_EQ(removed, 2);
  caps::RetrieveArgs all{.options = F::QueryOptions({.limit = 10})};
  std::vector<std::string> left = tavlo_elastic_test::ids(syncify(f.store->fulltext()->retrieve(std::move(all))));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"b", "d"}));
}

// A cache over a store whose index does not exist yet: its first lookups, stores, hits,
// stores over an entry, deletes, clears and eviction passes log no error (a missing
// index or document is what the cache expects), and the store counts none before.
// A search the engine refuses keeps its error line.
template <class Store>
void routine_cache_paths_log_no_error(const std::string& url, const std::string& engine, bool with_vector) {
  namespace strategy = tavlo_datastore::cache::vector_cache::eviction_strategy;
  using tavlo_datastore::cache::CacheRetrieveArgs;
  using tavlo_datastore::cache::MatchingStrategy;
  Fixture<Store> f(url, engine, with_vector);
  tavlo_test::LogCapture logs;
  {
    std::vector<MatchingStrategy> strategies{MatchingStrategy::EXACT, MatchingStrategy::FUZZY};
    if (with_vector) strategies.push_back(MatchingStrategy::SEMANTIC);
    EXPECT_EQ(syncify(f.store->get_size()), 0);
    auto cache = f.store->as_cache();
    for (MatchingStrategy s : strategies) {
      CacheRetrieveArgs args{.matching_strategy = s};
      EXPECT_EQ(syncify(cache->retrieve("k", args)), std::nullopt);
    }
    syncify(cache->delete_(std::string("k")));
    syncify(cache->clear());
    syncify(strategy::TTLEvictionStrategy::create("1h")->evict(f.store));
    syncify(strategy::LRUEvictionStrategy::create(1)->evict(f.store));
    syncify(strategy::LFUEvictionStrategy::create(1)->evict(f.store));
    syncify(cache->store("k", json::value("v1")));
    syncify(cache->store("k", json::value("v2")));
    syncify(cache->store("j", json::value("w")));
    for (MatchingStrategy s : strategies) {
      CacheRetrieveArgs args{.matching_strategy = s};
      EXPECT_EQ(syncify(cache->retrieve("k", args)), json::value("v2"));
    }
    syncify(strategy::TTLEvictionStrategy::create("1h")->evict(f.store));
    syncify(strategy::LRUEvictionStrategy::create(1)->evict(f.store));
    syncify(strategy::LFUEvictionStrategy::create(1)->evict(f.store));
    EXPECT_EQ(syncify(f.store->get_size()), 1);
    syncify(cache->delete_(std::string("k")));
    syncify(cache->delete_(std::string("j")));
    syncify(cache->clear());
  }
  EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{});

  // A sort on an analysed text field: the engine refuses the search, which answers
  // nothing and says why.
  caps::RetrieveArgs refused{.options = F::QueryOptions({.order_by = "text"})};
  EXPECT_TRUE(syncify(f.store->fulltext()->retrieve(std::move(refused))).empty());
  EXPECT_TRUE(logs.has("error Error during DSL search")) << ::testing::PrintToString(logs.texts(spdlog::level::err));
}

}  // namespace tavlo_elastic_id_access
