// The calls as an application first writes them: arguments structs and chunks given
// as braced lists right inside the co_await expression. g++ 12 destroys such
// temporaries twice (see the compilers' notes in docs/development.md, which show the first retrieve), so this test is built only
// by compilers that handle them, and it exists to keep that true.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/cache/hybrid_cache.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/graph_data_store.hpp"
#include "tavlo_datastore/vector_data_store.hpp"

#if TAVLO_WITH_NEO4J
#include "support/bolt_stand_in.hpp"
#endif
#if TAVLO_WITH_REDIS
#include <chrono>
#include <cstdlib>

#include "tavlo_datastore/net/redis.hpp"
#endif
#if TAVLO_WITH_NEBULA
#include "support/nebula_stand_in.hpp"
#endif
#if TAVLO_WITH_CELERY
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_tasks.hpp"
#endif
#if TAVLO_WITH_ELASTICSEARCH
#include "support/recording_server.hpp"
#endif

namespace {

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::Task;

// Collects the ids in the order the store returned them, so each EXPECT_EQ on the result checks
// ordering as well as membership.
std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

// Every call here takes its arguments structs and chunks as braced lists inside the co_await
// expression itself. The store must already have both its fulltext and its vector views attached,
// because the calls switch between them on the same data.
Task<void> natural_calls(std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> store) {
  // The second braced list fills the create options. The assertions below depend only on the three
  // chunks and their category and year metadata.
  co_await store->vector()->create(
      {{.id = "1", .content = "Banana bread with walnuts", .metadata = {{"category", "baking"}, {"year", 2021}}},
       {.id = "2", .content = "Apple pie with cinnamon", .metadata = {{"category", "baking"}, {"year", 2019}}},
       {.id = "3", .content = "Tomato soup with basil", .metadata = {{"category", "soup"}, {"year", 2022}}}},
      {.batch_size = 2, .kwargs = {{"unused", "named option"}}});

  // docs:begin braced
  auto baking = co_await store->fulltext()->retrieve(
      {.filters = F::and_(F::eq("metadata.category", "baking"), F::gte("metadata.year", 2019)),
       .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}, .limit = 5})});
  // docs:end braced
  EXPECT_EQ(ids(baking), (std::vector<std::string>{"1", "2"}));

  // The query differs from chunk 1's content by two inserted characters, which is within
  // max_distance 3. The other contents share almost no words with it, so only id 1 is expected.
  auto fuzzy = co_await store->fulltext()->retrieve_fuzzy("Banana bred with walnut", {.max_distance = 3});
  EXPECT_EQ(ids(fuzzy), std::vector<std::string>{"1"});

  // The ne filter removes chunk 2 before ranking, and limit 1 keeps a single hit. Chunk 3's
  // content is the same text as the query, so it is the expected nearest.
  auto nearest = co_await store->vector()->retrieve(
      "Tomato soup with basil", {.filters = F::ne("id", "2"), .options = F::QueryOptions({.limit = 1})});
  EXPECT_EQ(ids(nearest), std::vector<std::string>{"3"});

  // The update body is partial: only metadata.year of chunk 2 is changed, to 2024. The category is
  // kept, which the final retrieve shows because chunk 2 still sorts among the results.
  co_await store->fulltext()->update({{"metadata", {{"year", 2024}}}}, {.filters = F::eq("id", "2")});
  // Chunk 3 is the only soup entry, so this delete leaves chunks 1 and 2.
  co_await store->fulltext()->delete_({.filters = F::eq("metadata.category", "soup")});
  // With no filters every remaining chunk comes back. Ascending year puts 1 (2021) before 2 (2024
  // after the update); before the update 2019 would have put 2 first.
  auto left = co_await store->fulltext()->retrieve({.options = F::QueryOptions({.order = {{"metadata.year", "asc"}}})});
  EXPECT_EQ(ids(left), (std::vector<std::string>{"1", "2"}));
  // Confirms that the update reached the second entry: its year must read 2024, not its original
  // 2019.
  EXPECT_EQ(left.at(1).metadata.at("year"), 2024);
}

namespace vds = tavlo_datastore::vector_data_store;

// The cache operations' option structs, with a store that answers what they carry.
class EchoCacheStore : public vds::BaseVectorDataStore, public vds::mixin::CacheCompatibleMixin {
 public:
  // make<> supplies the ConstructionKey that the public constructor demands, so instances come
  // from this factory rather than from a bare constructor call.
  static std::shared_ptr<EchoCacheStore> create() { return make<EchoCacheStore>(); }
  explicit EchoCacheStore(ConstructionKey key) : BaseVectorDataStore(key) {}

 protected:
  // Echoes top_k by returning that many default-constructed chunks, so a caller can check that the
  // value arrived by counting the results. An absent top_k gives an empty vector.
  Task<std::vector<Chunk>> do_query(std::string, vds::QueryArgs args) override {
    co_return std::vector<Chunk>(static_cast<std::size_t>(args.top_k.value_or(0)));
  }
  // This and the other non-matching overrides only satisfy the interface. They return empty
  // results or nothing, and no assertion reads them.
  Task<std::vector<Chunk>> do_query_by_id(std::vector<std::string>) override { co_return std::vector<Chunk>{}; }
  Task<std::vector<std::string>> do_add_chunks(std::vector<Chunk>, vds::Kwargs) override {
    co_return std::vector<std::string>{};
  }
  Task<void> do_delete_chunks(vds::Kwargs) override { co_return; }
  Task<void> do_delete_chunks_by_ids(std::vector<std::string>, vds::Kwargs) override { co_return; }
  // Ignores its key, value and metadata, so store_cache in the test is checked only to complete.
  Task<void> _store_cache(std::string, boost::json::value, boost::json::object) override { co_return; }
  // Returns the metadata option as given, or an empty object when none was passed.
  Task<boost::json::value> do_exact_match(std::string, vds::mixin::ExactMatchOptions o) override {
    co_return boost::json::value(o.metadata.value_or(boost::json::object{}));
  }
  // Returns max_distance as a JSON number, so the caller can compare it with what it sent.
  Task<boost::json::value> do_fuzzy_match(std::string, vds::mixin::FuzzyMatchOptions o) override {
    co_return boost::json::value(o.max_distance);
  }
  // Returns min_similarity, or -1.0 when it is absent, so a missing option cannot look like a
  // passed 0.5.
  Task<boost::json::value> do_semantic_match(std::string, vds::mixin::SemanticMatchOptions o) override {
    co_return boost::json::value(o.min_similarity.value_or(-1.0));
  }
  Task<void> do_delete_expired_entries(std::chrono::system_clock::time_point, std::int64_t) override { co_return; }
  Task<void> do_delete_least_frequently_used_entries(std::int64_t) override { co_return; }
  Task<void> do_delete_least_recently_used_entries(std::int64_t) override { co_return; }
  Task<void> do_delete_entries_by_key(std::vector<std::string>, std::optional<boost::json::object>) override {
    co_return;
  }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the in-memory vector store, on purpose
// Drives the older vector store interface and the cache mixin's entry points with braced
// arguments. On the cache side each assertion only checks that the echo store received the option
// that was written.
Task<void> vector_store_calls(std::shared_ptr<vds::InMemoryVectorDataStore> store, std::shared_ptr<EchoCacheStore> cache) {
  // Both chunks come with explicit vectors: a gets (0, 1) and b gets (1, 0). Vector queries
  // therefore do not depend on embedding the contents.
  co_await store->add_chunks({{.id = "a", .content = "north", .metadata = {{"dir", "n"}}},
                              {.id = "b", .content = "east", .metadata = {{"dir", "e"}}}},
                             std::vector<tavlo_inference::Vector>{{0, 1}, {1, 0}});
  // The query vector (1, 0.1) lies almost along b's (1, 0) and far from a's (0, 1). The
  // retrieval_params filter on dir e also admits only b, and top_k 1 keeps a single hit.
  auto nearest = co_await store->query_by_vector({1, 0.1}, {.top_k = 1, .retrieval_params = {{{"dir", "e"}}}});
  EXPECT_EQ(ids(nearest), std::vector<std::string>{"b"});
  // A field match on dir n with limit 1 returns a alone.
  auto by_field = co_await store->query_by_field({{"dir", "n"}}, {.limit = 1});
  EXPECT_EQ(ids(by_field), std::vector<std::string>{"a"});
  // Deletes by the metadata match dir n, which leaves only b, hence the size of 1.
  co_await store->delete_chunks({{{"dir", "n"}}});
  EXPECT_EQ(co_await store->get_size(), 1);

  // do_query turns top_k 2 into two default chunks.
  EXPECT_EQ((co_await cache->query("q", {.top_k = 2})).size(), 2u);
  // The triple braces build an optional object holding one pair. do_exact_match hands it back
  // unchanged.
  EXPECT_EQ(co_await cache->exact_match("k", {.metadata = {{{"tenant", "a"}}}}), (boost::json::object{{"tenant", "a"}}));
  // max_distance 1 and min_similarity 0.5 come back unchanged from the echo overrides.
  EXPECT_EQ(co_await cache->fuzzy_match("k", {.max_distance = 1}), 1);
  EXPECT_EQ(co_await cache->semantic_match("k", {.min_similarity = 0.5}), 0.5);
  co_await cache->store_cache("k", "v", {{{"source", "braced"}}});
}
#pragma GCC diagnostic pop

TEST(BracedArguments, VectorStoresRightInsideCoAwait) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The deprecation warning for this store is silenced just around its construction, as it is
  // around vector_store_calls.
  auto store = vds::InMemoryVectorDataStore::create(std::make_shared<tavlo_test::FakeEMInvoker>());
#pragma GCC diagnostic pop
  tavlo_core::syncify(vector_store_calls(store, EchoCacheStore::create()));
}

TEST(BracedArguments, WorkRightInsideCoAwait) {
  auto store = tavlo_datastore::data_store::build_data_store("in-memory/braced");
  // Attaches the fulltext view and the vector view that natural_calls uses. The vector view is
  // given the FakeEMInvoker for its embeddings.
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  tavlo_core::syncify(natural_calls(store));
}

// The eviction strategies' named arguments and the caches' entries, braced inside co_await.
Task<void> eviction_calls(std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> store) {
  namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
  // The strategy's default ttl is "1h". Entries can override it through their own metadata.
  auto ttl = es::TTLEvictionStrategy::create("1h");
  // The entry's "30m" replaces the default and comes back in seconds: 30 × 60 = 1800.
  auto metadata = co_await ttl->prepare_metadata({{"ttl", "30m"}});
  EXPECT_EQ(metadata.at("ttl"), 1800);
  // A ttl of -1 leaves the prepared metadata empty, so no expiry is recorded.
  EXPECT_TRUE((co_await ttl->prepare_metadata({{"ttl", -1}})).empty());
  // The two entries differ only in last_used_at, so an LRU pass has exactly one older entry to
  // choose.
  co_await store->fulltext()->create({{.id = "old", .metadata = {{"original_key", "o"}, {"last_used_at", "2025-01-01T10:00:00"}}},
                                      {.id = "new", .metadata = {{"original_key", "n"}, {"last_used_at", "2025-01-02T10:00:00"}}}});
  // An LRU strategy with max_entries 1 must drop one of the two entries: it drops the one used
  // earlier, "old".
  co_await es::build_eviction_strategy({{"type", "lru"}, {"max_entries", 1}})->evict(store);
  // The exists filter matches every cache entry carrying original_key, so the result lists exactly
  // the entries that survived eviction.
  EXPECT_EQ(ids(co_await store->fulltext()->retrieve({.filters = F::exists("metadata.original_key")})),
            std::vector<std::string>{"new"});
}

TEST(BracedArguments, EvictionCallsWorkRightInsideCoAwait) {
  auto store = tavlo_datastore::data_store::build_data_store("in-memory/braced-eviction");
  store->with_fulltext();
  tavlo_core::syncify(eviction_calls(store));
}

#if TAVLO_WITH_REDIS
// The RESP client's per-call settings and held connections (TAVLO_TEST_REDIS_URL).
Task<void> redis_calls(std::shared_ptr<tavlo_datastore::net::RedisClient> client, std::string key) {
  using namespace std::chrono_literals;
  // Each call carries its own 5000 ms timeout as a braced options struct. SET answers with the
  // simple string "OK".
  EXPECT_EQ((co_await client->command({"SET", key, "v"}, {.timeout = 5000ms})).str, "OK");
  // A lease holds one connection. WATCH and the transaction must run on the same connection for
  // the watch to apply to it.
  auto lease = co_await client->lease({.timeout = 5000ms});
  co_await lease->command({"WATCH", key}, {.timeout = 5000ms});
  // Nothing touched the key between WATCH and this transaction, so it is expected to run.
  // has_value checks that it did.
  auto done = co_await lease->transaction({{"DEL", key}}, {.timeout = 5000ms});
  EXPECT_TRUE(done.has_value());
  // After the transaction's DEL, EXISTS on the key answers 0 in the first reply.
  auto replies = co_await client->pipeline({{"EXISTS", key}, {"PING"}}, true, {.timeout = 5000ms});
  EXPECT_EQ(replies.front().integer, 0);
}

TEST(BracedArguments, RedisCallsWorkRightInsideCoAwait) {
  const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
  // An empty variable counts as unset, and the test is skipped rather than failed.
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  auto options = tavlo_datastore::net::RedisClientOptions::from_url(url);
  // Overrides whatever database the URL names, so this test's key is written to database 12.
  options.db = 12;
  tavlo_core::syncify(redis_calls(tavlo_datastore::net::RedisClient::create(options), "tavlo:braced:lease"));
}
#endif

#if TAVLO_WITH_CELERY
// The eviction task's run, its arguments braced inside co_await.
Task<void> celery_calls() {
  namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
  // max_runs 0: the run ends before it builds anything.
  co_await em::evict_loop_main({.request_id = "braced"}, {.check_interval = 1, .max_runs = 0});
}

TEST(BracedArguments, CeleryCallsWorkRightInsideCoAwait) { tavlo_core::syncify(celery_calls()); }
#endif

#if TAVLO_WITH_ELASTICSEARCH
// The Elasticsearch vector store's argument structs, braced inside co_await (against
// the recording stand-in, which answers searches with one hit and writes with success).
Task<void> elastic_store_calls(std::shared_ptr<vds::ElasticsearchVectorDataStore> store) {
  // The recording server answers every write with success, so this insert is checked only to
  // complete.
  co_await store->add_chunks({{.id = "a", .content = "north", .metadata = {{"dir", "n"}}}});
  // The retrieval_params are given as a typed ElasticsearchRetrievalParams, nested inside the
  // braced options. The single hit comes from the server's canned search reply.
  auto found = co_await store->query(
      "north", {.top_k = 1, .retrieval_params = vds::ElasticsearchRetrievalParams{.size = 2, .fetch_k = 60}});
  EXPECT_EQ(ids(found), std::vector<std::string>{"a"});
  auto near = co_await store->query_by_vector({0, 1}, {.top_k = 1, .min_similarity = 0.5});
  EXPECT_EQ(ids(near), std::vector<std::string>{"a"});
  auto keyword = co_await store->bm25_query(
      "north", {.top_k = 3, .search_fields = std::vector<std::string>{"text"}, .filter = boost::json::object{{"dir", "n"}}});
  EXPECT_EQ(ids(keyword), std::vector<std::string>{"a"});
  // The results of autocomplete, autosuggest and shingles are not checked. Each call must only
  // build its request from the braced options and accept the canned reply.
  co_await store->autocomplete("nor", {.field = "title", .size = 5, .filter_query = {{{"genre", "x"}}}});
  co_await store->autosuggest("nor", {.search_fields = {"text"}, .autocomplete_field = "title"});
  co_await store->shingles("nor", {.field = "text", .max_length = 10});
  // Supplies the vector for text "x" directly, along with its id and a refresh flag, instead of
  // having it embedded.
  co_await store->add_embeddings({{"x", {1, 0}}}, {.ids = std::vector<std::string>{"x"}, .kwargs = {{"refresh", true}}});
  co_await store->delete_chunks({{"match_all", boost::json::object{}}}, {{"refresh", true}});
  // The canned hit carries metadata.cache_value "v", which exact_match is expected to return.
  EXPECT_EQ(co_await store->exact_match("k", {.metadata = {{{"tenant", "a"}}}}), boost::json::value("v"));
}

TEST(BracedArguments, ElasticsearchVectorStoreCallsWorkRightInsideCoAwait) {
  // Replies are chosen by request target: any path containing /_search gets one hit with id a, and
  // every other request gets a bulk-style reply with no errors.
  tavlo_test::RecordingServer server([](const tavlo_test::RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      return tavlo_test::CannedResponse{
          .body = R"({"hits": {"hits": [{"_id": "a", "_score": 0.9,
                       "_source": {"text": "north", "metadata": {"cache_value": "v"}}}]}})"};
    }
    return tavlo_test::CannedResponse{.body = R"({"errors": false, "items": []})"};
  });
  auto store = vds::ElasticsearchVectorDataStore::create(
      {.index_name = "braced", .embedding = std::make_shared<tavlo_test::FakeEMInvoker>(), .url = server.url()});
  tavlo_core::syncify(elastic_store_calls(store));
}
#endif

#if TAVLO_WITH_REDIS
// The Redis vector store's, against the Redis server (TAVLO_TEST_REDIS_URL).
Task<void> redis_store_calls(std::shared_ptr<vds::RedisVectorDataStore> store) {
  co_await store->add_chunks({{.id = "a", .content = "north"}, {.id = "b", .content = "east"}});
  // The filter string restricts the search to chunk a, so top_k 1 returns it whatever the ranking.
  auto found = co_await store->query("north", {.top_k = 1, .retrieval_params = {{{"filter", "@chunk_id:a"}}}});
  EXPECT_EQ(ids(found), std::vector<std::string>{"a"});
  // The entry is stored with a 60-second ttl in its metadata, long enough to outlast the match
  // calls that follow.
  co_await store->store_cache("kitten", "v", {{{"ttl", 60}}});
  // "kitte" is one deleted character away from the stored key, within max_distance 1.
  EXPECT_EQ(co_await store->fuzzy_match("kitte", {.max_distance = 1}), boost::json::value("v"));
  // The query is the stored key itself, so its similarity clears the 0.9 threshold.
  EXPECT_EQ(co_await store->semantic_match("kitten", {.min_similarity = 0.9}), boost::json::value("v"));
  co_await store->delete_entries_by_key(std::vector<std::string>{"kitten"}, {{{"x", 1}}});
  co_await store->clear();
}

TEST(BracedArguments, RedisVectorStoreCallsWorkRightInsideCoAwait) {
  const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  // Putting the process id in the index name keeps concurrent runs against one server on separate
  // indexes.
  auto store = vds::RedisVectorDataStore::create({.index_name = "tavlo_braced_" + std::to_string(::getpid()),
                                                  .url = url,
                                                  .embedding = std::make_shared<tavlo_test::FakeEMInvoker>()});
  tavlo_core::syncify(redis_store_calls(store));
}
#endif

#if TAVLO_WITH_NEO4J
// The older graph stores' argument structs, braced inside co_await (against the Bolt
// stand-in, which answers every statement with one row).
Task<void> graph_store_calls(std::shared_ptr<tavlo_datastore::graph_data_store::Neo4jGraphDataStore> store) {
  // The MERGE statement is scripted to reply with a node whose id is n-1, which the store turns
  // into the returned node.
  auto node = co_await store->upsert_node({.node = tavlo_core::Node{.id = "n-1", .type = "Person", .metadata = {{"name", "Ann"}}}});
  EXPECT_EQ(node->id, "n-1");
  // The relationship is read back from the scripted row: rel_type, rel_props, src_id and tgt_id.
  auto edge = co_await store->upsert_relationship(
      {.edge = tavlo_core::Edge{.type = "KNOWS", .source_id = "n-1", .target_id = "n-2", .metadata = {{"since", 2020}}}});
  EXPECT_EQ(edge->type, "KNOWS");
  // Traversal at depth 1 gets the fallback reply, one start node with no paths, so the first
  // member of the result holds one node.
  auto walked = co_await store->traverse_graph({.node_properties = {{"name", "Ann"}}, .depth = 1});
  EXPECT_EQ(walked.first.size(), 1u);
}

TEST(BracedArguments, GraphStoreCallsWorkRightInsideCoAwait) {
  tavlo_test::BoltStandIn server;
  // Replies are picked by statement prefix: node upserts start with MERGE (n:, and relationship
  // upserts start with MATCH (a {. Anything else is answered as a traversal.
  server.script = [](const tavlo_test::BoltRun& run) {
    if (run.query.starts_with("MERGE (n:")) {
      return tavlo_test::BoltScript{.fields = {"n"}, .records = {{boost::json::object{{"id", "n-1"}}}}};
    }
    if (run.query.starts_with("MATCH (a {")) {
      return tavlo_test::BoltScript{.fields = {"rel_type", "rel_props", "src_id", "tgt_id"},
                                    .records = {{"KNOWS", boost::json::object{}, "n-1", "n-2"}}};
    }
    boost::json::object start{{"id", 1}, {"labels", boost::json::array{"Person"}}, {"properties", boost::json::object{}}};
    return tavlo_test::BoltScript{.fields = {"startNode", "nodes", "relationships"},
                                  .records = {{start, boost::json::array{}, boost::json::array{}}}};
  };
  auto store = tavlo_datastore::graph_data_store::Neo4jGraphDataStore::create(
      {.uri = server.uri(), .user = "neo4j", .password = "pw"});
  tavlo_core::syncify(graph_store_calls(store));
  // The store is closed in its own syncify, after the calls under test have finished.
  tavlo_core::syncify(store->close());
}
#endif

#if TAVLO_WITH_NEBULA
// The same calls on the NebulaGraph store (against the recording session stand-in).
Task<void> nebula_graph_store_calls(std::shared_ptr<tavlo_datastore::graph_data_store::NebulaGraphDataStore> store) {
  auto node = co_await store->upsert_node({.node = tavlo_core::Node{.id = "n-1", .type = "Person", .metadata = {{"name", "Ann"}}}});
  // The node's metadata is rebuilt from the FETCH reply's name column.
  EXPECT_EQ(node->metadata, (boost::json::object{{"name", "Ann"}}));
  auto edge = co_await store->upsert_relationship(
      {.edge = tavlo_core::Edge{.type = "KNOWS", .source_id = "n-1", .target_id = "n-2", .metadata = {}}});
  EXPECT_EQ(edge->target_id, "n-2");
  auto walked = co_await store->traverse_graph({.node_properties = {{"name", "Ann"}}, .depth = 1});
  EXPECT_EQ(walked.first.size(), 1u);
}

TEST(BracedArguments, NebulaGraphStoreCallsWorkRightInsideCoAwait) {
  auto pool = std::make_shared<tavlo_test::NebulaStandIn>();
  // Each helper call queues a USE of space g followed by the statement itself, in the order the
  // store is expected to send them. The reply defaults to nebula_ok().
  auto statement = [&](std::string text, tavlo_datastore::net::nebula::ResultSet reply = tavlo_test::nebula_ok()) {
    pool->expect("USE g");
    pool->expect(std::move(text), std::move(reply));
  };
  // The tag's schema is described before the vertex is inserted.
  statement("DESCRIBE TAG Person");
  statement(R"(INSERT VERTEX IF NOT EXISTS Person(id, name) VALUES "n-1":("n-1", "Ann"))");
  // The inserted vertex is fetched back, and this reply supplies the metadata the test compares.
  statement(R"(FETCH PROP ON Person "n-1" YIELD Person.id AS id, Person.name AS name)",
            tavlo_test::nebula_rows({"id", "name"}, {{"n-1", "Ann"}}));
  statement("DESCRIBE EDGE KNOWS");
  statement(R"(INSERT EDGE IF NOT EXISTS KNOWS VALUES "n-1"->"n-2":())");
  // The MATCH condition is built from the node_properties option, and its rows give the single
  // traversal start node.
  statement("MATCH (v0)\nWHERE properties(v0).name == \"Ann\"\n"
            "RETURN id(v0) AS node_id, tags(v0) AS labels, properties(v0) AS properties",
            tavlo_test::nebula_rows({"node_id", "labels", "properties"},
                                    {{"n-1", boost::json::array{"Person"}, boost::json::object{{"name", "Ann"}}}}));
  // depth 1 becomes the "1 TO 1 STEPS" range. The default empty reply means no edges are found.
  statement("GO 1 TO 1 STEPS FROM \"n-1\"\nOVER * BIDIRECT\n"
            "YIELD src(edge) AS src, dst(edge) AS dst, type(edge) AS rel_type,\n"
            "rank(edge) AS rel_rank, properties(edge) AS rel_props,\n"
            "id($$) AS node_id, tags($$) AS labels, properties($$) AS node_props");
  auto store = tavlo_datastore::graph_data_store::NebulaGraphDataStore::create(
      {.url = "127.0.0.1", .port = 9669, .space = "g", .operation_wait_time = 0}, pool);
  tavlo_core::syncify(nebula_graph_store_calls(store));
  // Checks the queued expectations against what the store actually sent.
  pool->verify();
}
#endif

// The cache over a store: arguments structs and named() arguments of decorated calls
// right inside co_await.
Task<void> cache_calls(std::shared_ptr<tavlo_datastore::cache::Cache> cache) {
  using tavlo_datastore::cache::MatchingStrategy;
  using tavlo_datastore::cache::named;
  // The value is a JSON string whose text is an object. The exact retrieve below expects the
  // object back, not the string.
  co_await cache->store("user_7", boost::json::value("{\"name\": \"Ann\"}"), {.metadata = {{{"tenant", "a"}}}});
  EXPECT_EQ(co_await cache->retrieve("user_7", {.matching_strategy = MatchingStrategy::EXACT,
                                                .filters = F::eq("metadata.tenant", "a")}),
            boost::json::value(boost::json::object{{"name", "Ann"}}));
  // "user_8" differs from the stored key by one character, so FUZZY with max_distance 1 finds
  // user_7's value.
  EXPECT_EQ(co_await cache->retrieve("user_8", {.matching_strategy = MatchingStrategy::FUZZY, .max_distance = 1}),
            boost::json::value(boost::json::object{{"name", "Ann"}}));
  auto get_user = [](int id, std::string lang) -> Task<std::string> { co_return lang + std::to_string(id); };
  // cache() takes the options and returns a wrapper, which is applied to get_user. The call name
  // is part of the options.
  auto cached = cache->cache({.name = "get_user", .matching_strategy = MatchingStrategy::EXACT})(get_user);
  // lang is passed by name through named(). The result joins lang and id: "en" + "7" = "en7".
  EXPECT_EQ(co_await cached(7, named("lang", "en")), "en7");
  // The second call repeats the same arguments, and it must give the same result.
  EXPECT_EQ(co_await cached(7, named("lang", "en")), "en7");
  // Deletes by key with a tenant filter. After that, a retrieve with default options finds
  // nothing.
  co_await cache->delete_(std::string("user_7"), {.filters = F::eq("metadata.tenant", "a")});
  EXPECT_EQ(co_await cache->retrieve("user_7"), std::nullopt);
}

TEST(BracedArguments, CacheCallsWorkRightInsideCoAwait) {
  auto store = tavlo_datastore::data_store::in_memory::InMemoryDataStore::create();
  store->with_fulltext();
  tavlo_core::syncify(cache_calls(store->as_cache()));
}

// The hybrid caches' values, times to live and decorated calls, braced inside co_await.
Task<void> hybrid_cache_calls(std::shared_ptr<tavlo_datastore::cache::hybrid_cache::InMemoryHybridCache> cache) {
  namespace hc = tavlo_datastore::cache::hybrid_cache;
  // The value is a braced JSON object with a nested array. The Ttl is written as the text "1h".
  co_await cache->store("k", {{"a", 1}, {"b", {1, 2}}}, hc::Ttl{"1h"});
  EXPECT_EQ(co_await cache->retrieve("k"), (boost::json::value{{"a", 1}, {"b", {1, 2}}}));
  // The list includes a key that was never stored; the delete must still complete.
  co_await cache->delete_(std::vector<std::string>{"k", "absent"});
  EXPECT_FALSE((co_await cache->retrieve("k")).has_value());
  // A plain, non-coroutine lambda is wrapped with a 60-second ttl, and its result is still
  // awaited.
  auto add = cache->cache({.name = "add", .ttl = 60})([](int a, int b) { return a + b; });
  // b is given by name, and the result is 1 + 2 = 3.
  EXPECT_EQ(co_await add(1, tavlo_datastore::cache::named("b", 2)), 3);
}

TEST(BracedArguments, HybridCacheCallsWorkRightInsideCoAwait) {
  tavlo_core::syncify(hybrid_cache_calls(tavlo_datastore::cache::hybrid_cache::InMemoryHybridCache::create()));
}

}  // namespace
