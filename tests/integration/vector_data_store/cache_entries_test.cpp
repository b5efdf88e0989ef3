// The cache over the older Chroma, Elasticsearch and Redis vector stores, on the real
// servers (each store's part skips when its server's variable is unset): a key stored
// again answers its new value at once, by exact, fuzzy and semantic matching, through
// this cache and through a second cache over the same collection or index; an entry
// that an earlier version kept beside the key's entry goes; the key stays one entry
// whatever metadata each store gives it; and a key with blanks is found semantically at
// a high least similarity (the stored and the looked-up key are embedded alike).

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/table_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/cache/vector_cache/vector_cache.hpp"

#if TAVLO_WITH_CHROMA
#include "integration/chroma/chroma_test_util.hpp"
#include "tavlo_datastore/vector_data_store/chroma_vector_data_store.hpp"
#endif
#if TAVLO_WITH_ELASTICSEARCH
#include "integration/elasticsearch/es_test_support.hpp"
#include "tavlo_datastore/vector_data_store/elasticsearch_vector_data_store.hpp"
#endif
#if TAVLO_WITH_REDIS
#include "integration/redis/redis_test_support.hpp"
#include "tavlo_datastore/net/redis.hpp"
#include "tavlo_datastore/vector_data_store/redis_semantic_cache_internal.hpp"
#include "tavlo_datastore/vector_data_store/redis_vector_data_store.hpp"
#endif

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::cache::MatchingStrategy;
using tavlo_datastore::cache::vector_cache::VectorCache;
using tavlo_datastore::cache::vector_cache::VectorCacheStoreArgs;
using tavlo_test::TableEMInvoker;

const std::string KEY = "the capital of norway";

std::shared_ptr<TableEMInvoker> invoker() {
  return std::make_shared<TableEMInvoker>(std::map<std::string, tavlo_inference::Vector>{{KEY, {1, 0, 0}}});
}

// An entry of KEY holding `value` as earlier versions of the Chroma and Elasticsearch
// stores wrote it: a record under a new id.
std::vector<Chunk> earlier_entry(const std::string& value) {
  json::object metadata{{"original_key", KEY}, {"cache_value", value}, {"cache_created", "2026-01-01T00:00:00"}};
  return {Chunk{.id = tavlo_core::new_uuid(), .content = KEY, .metadata = std::move(metadata)}};
}

// One store kind: how to make a store over a place (collection or index) and a cache
// over it, how to write an entry of KEY as an earlier version did (beside the entry a
// store now writes), and how many records of KEY the place holds.
struct Backend {
  std::string name;
  const char* variable;
  std::function<std::string()> fresh_place;
  std::function<std::shared_ptr<VectorCache>(const std::string& place)> cache;
  std::function<void(const std::string& place, const std::string& value)> write_earlier_entry;
  std::function<std::size_t(const std::string& place)> records_of_key;
  std::function<void(const std::string& place)> remove;
};

std::vector<Backend> backends() {
  std::vector<Backend> out;
#if TAVLO_WITH_CHROMA
  {
    const auto store = [](const std::string& place) {
      const chroma_test::ServerAddress address = *chroma_test::server();
      return vds::ChromaVectorDataStore::create({.collection_name = place,
                                                 .embedding = invoker(),
                                                 .client_type = vds::ChromaClientType::HTTP,
                                                 .host = address.host,
                                                 .port = address.port});
    };
    out.push_back(Backend{
        .name = "chroma",
        .variable = "TAVLO_TEST_CHROMA_URL",
        .fresh_place = [] { return chroma_test::unique_name("vcache"); },
        .cache = [store](const std::string& place) { return store(place)->as_cache(); },
        .write_earlier_entry =
            [store](const std::string& place, const std::string& value) {
              syncify(store(place)->add_chunks(earlier_entry(value)));
            },
        .records_of_key =
            [store](const std::string& place) {
              return syncify(store(place)->query_by_field(json::object{{"filter", {{"original_key", KEY}}}})).size();
            },
        .remove = [](const std::string&) {}});
  }
#endif
#if TAVLO_WITH_ELASTICSEARCH
  {
    const auto store = [](const std::string& place) {
      return vds::ElasticsearchVectorDataStore::create(
          {.index_name = place, .embedding = invoker(), .url = *tavlo_es_test::server_url()});
    };
    out.push_back(Backend{
        .name = "elasticsearch",
        .variable = "TAVLO_TEST_ELASTICSEARCH_URL",
        .fresh_place = [] { return tavlo_es_test::fresh_index("tavlo-vcache"); },
        .cache = [store](const std::string& place) { return store(place)->as_cache(); },
        .write_earlier_entry =
            [store](const std::string& place, const std::string& value) {
              syncify(store(place)->add_chunks(earlier_entry(value)));
            },
        .records_of_key =
            [store](const std::string& place) {
              json::object filter{{"term", {{"metadata.original_key.keyword", KEY}}}};
              return syncify(store(place)->query_by_field(json::object{{"filter", std::move(filter)}})).size();
            },
        .remove = [](const std::string& place) { tavlo_es_test::delete_index(place); }});
  }
#endif
#if TAVLO_WITH_REDIS
  {
    const auto store = [](const std::string& place) {
      std::vector<vds::FieldDescription> fields{{.name = "tenant", .type = "text"}};
      return vds::RedisVectorDataStore::create({.index_name = place,
                                                .url = *tavlo_redis_test::redis_url(),
                                                .embedding = invoker(),
                                                .additional_filter_fields = std::move(fields)});
    };
    const auto raw = [] {
      return tavlo_datastore::net::RedisClient::create(
          tavlo_datastore::net::RedisClientOptions::from_url(*tavlo_redis_test::redis_url()));
    };
    const auto hashes = [raw](const std::string& place) {
      tavlo_datastore::net::RedisReply reply = syncify(raw()->command({"KEYS", place + ":*"}));
      std::vector<std::string> keys;
      for (const auto& k : reply.elements) keys.push_back(k.str);
      return keys;
    };
    out.push_back(Backend{
        .name = "redis",
        .variable = "TAVLO_TEST_REDIS_URL",
        .fresh_place = [] { return tavlo_redis_test::fresh_index("vcache"); },
        .cache = [store](const std::string& place) { return store(place)->as_cache(); },
        // Earlier versions kept one entry per key and filter values, its vector that of
        // the escaped key.
        .write_earlier_entry =
            [store](const std::string& place, const std::string& value) {
              std::vector<vds::RedisSemanticCache::StoreArgs> entries{vds::RedisSemanticCache::StoreArgs{
                  .prompt = vds::RedisVectorDataStore::_sanitize_key(KEY),
                  .response = value,
                  .filters = json::object{{"tenant", "earlier"}}}};
              syncify(store(place)->cache_store()->store(std::move(entries)));
            },
        .records_of_key = [hashes](const std::string& place) { return hashes(place).size(); },
        .remove =
            [raw, hashes](const std::string& place) {
              auto client = raw();
              try {
                syncify(client->command({"FT.DROPINDEX", place}));
              } catch (const std::exception&) {
              }
              for (const std::string& key : hashes(place)) syncify(client->command({"DEL", key}));
            }});
  }
#endif
  return out;
}

struct Lookup {
  std::string name;
  MatchingStrategy strategy;
  json::object config;
};

const std::vector<Lookup>& lookups() {
  static const std::vector<Lookup> all = {
      {"exact", MatchingStrategy::EXACT, {}},
      {"fuzzy", MatchingStrategy::FUZZY, {{"max_distance", 1}}},
      // The key itself: the stored and the looked-up key embed alike.
      {"semantic", MatchingStrategy::SEMANTIC, {{"min_similarity", 0.95}}},
  };
  return all;
}

// Every lookup of KEY through both caches answers `expected`, and the place holds one
// record of KEY.
void expect_everywhere(const Backend& backend, const std::string& place,
                       const std::vector<std::shared_ptr<VectorCache>>& caches, const std::string& expected,
                       const std::string& step) {
  for (std::size_t c = 0; c < caches.size(); ++c) {
    for (const Lookup& lookup : lookups()) {
      EXPECT_EQ(syncify(caches[c]->retrieve(KEY, lookup.strategy, lookup.config)), json::value(expected))
          << step << ": " << lookup.name << " through cache " << c + 1;
    }
  }
  EXPECT_EQ(backend.records_of_key(place), 1u) << step;
}

class VectorCacheEntries : public ::testing::Test {};

TEST_F(VectorCacheEntries, AKeyStoredAgainAnswersTheNewValueEverywhere) {
  bool ran = false;
  for (const Backend& backend : backends()) {
    const char* url = std::getenv(backend.variable);
    if (url == nullptr || *url == '\0') continue;
    ran = true;
    for (const bool earlier : {false, true}) {
      const std::string name = backend.name + (earlier ? " over an earlier version's entry" : "");
      SCOPED_TRACE(name);
      const std::string place = backend.fresh_place();
      // Two programs over one place, each with a store and a cache of its own.
      const std::vector<std::shared_ptr<VectorCache>> caches{backend.cache(place), backend.cache(place)};
      if (earlier) backend.write_earlier_entry(place, "Oslo 0");

      VectorCacheStoreArgs tenant_a{.metadata = json::object{{"tenant", "a"}}};
      syncify(caches[0]->store(KEY, json::value("Oslo 1"), std::move(tenant_a)));
      expect_everywhere(backend, place, caches, "Oslo 1", name + ", stored");

      VectorCacheStoreArgs tenant_b{.metadata = json::object{{"tenant", "b"}}};
      syncify(caches[0]->store(KEY, json::value("Oslo 2"), std::move(tenant_b)));
      expect_everywhere(backend, place, caches, "Oslo 2", name + ", stored again with other metadata");

      syncify(caches[1]->store(KEY, json::value("Oslo 3")));
      expect_everywhere(backend, place, caches, "Oslo 3", name + ", stored again by the other program");
      // The entry holds exactly the last store's metadata.
      json::object tenant_filter{{"metadata", {{"tenant", "b"}}}};
      EXPECT_EQ(syncify(caches[0]->retrieve(KEY, MatchingStrategy::EXACT, tenant_filter)), std::nullopt) << name;

      backend.remove(place);
    }
  }
  if (!ran) GTEST_SKIP() << "none of TAVLO_TEST_CHROMA_URL, TAVLO_TEST_ELASTICSEARCH_URL, TAVLO_TEST_REDIS_URL is set";
}

}  // namespace
