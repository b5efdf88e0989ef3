// Many coroutines on several threads calling one Elasticsearch store at once (against
// the recording stand-in): every request arrives whole, every answer reaches its own
// caller, the index is asked for only before the first writes, and the one client's
// connections are shared and bounded.

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "support/fake_em_invoker.hpp"
#include "support/recording_server.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::Task;
using tavlo_datastore::data_store::ElasticsearchDataStore;
using tavlo_test::CannedResponse;
using tavlo_test::RecordedRequest;

// Each search answers with the id its filter asked for, so a caller can tell its own
// answer from another's.
CannedResponse answer(const RecordedRequest& r) {
  if (r.target.find("/_search") != std::string::npos) {
    const json::value body = json::parse(r.body);
    const json::value* term = body.as_object().if_contains("query");
    std::string id = "none";
    if (term) id = "c" + std::to_string(term->at("term").at("metadata.n").as_int64());
    return {.body = R"({"hits":{"hits":[{"_id":")" + id + R"(","_source":{"text":"t","metadata":{}}}]}})"};
  }
  if (r.target.find("/_count") != std::string::npos) return {.body = R"({"count":3})"};
  if (r.target.find("/_bulk") != std::string::npos) return {.body = R"({"errors":false,"items":[]})"};
  if (r.method == "HEAD") return {.body = ""};
  return {.body = "{}"};
}

Task<void> worker(std::shared_ptr<ElasticsearchDataStore> store, int n, std::atomic<int>* mismatches) {
  for (int round = 0; round < 5; ++round) {
    const int key = n * 100 + round;
    caps::RetrieveArgs args{.filters = eq("metadata.n", key)};
    std::vector<Chunk> found = co_await store->fulltext()->retrieve(std::move(args));
    if (found.size() != 1 || found[0].id != "c" + std::to_string(key)) ++*mismatches;
    std::vector<Chunk> chunks{Chunk{.id = "w" + std::to_string(key), .content = "x"}};
    co_await store->fulltext()->create(std::move(chunks));
    const std::int64_t count = co_await store->get_size();
    if (count != 3) ++*mismatches;
  }
}

TEST(ElasticsearchConcurrency, OneStoreManyCallersOnSeveralThreads) {
  tavlo_test::RecordingServer server(answer);
  ElasticsearchDataStore::Args args{.index_name = "docs",
                                    .url = server.url(),
                                    .connection_params = json::object{{"max_connections", 4}}};
  auto store = ElasticsearchDataStore::create(std::move(args));
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  std::atomic<int> mismatches{0};
  {
    asio::thread_pool pool(4);
    std::vector<std::future<void>> done;
    for (int n = 0; n < 16; ++n) done.push_back(asio::co_spawn(pool, worker(store, n, &mismatches), asio::use_future));
    for (auto& f : done) f.get();
    pool.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  // A search, a write and a count per round, and the existence check of the index
  // before the first writes: one per worker at most (those that start before any has
  // found the index), none once it is known.
  std::size_t checks = 0;
  for (const auto& r : server.requests()) checks += r.method == "HEAD" ? 1 : 0;
  EXPECT_GE(checks, 1u);
  EXPECT_LE(checks, 16u);
  EXPECT_EQ(server.requests().size() - checks, 16u * 5u * 3u);
  EXPECT_LE(server.connections(), 4u);
}

}  // namespace
