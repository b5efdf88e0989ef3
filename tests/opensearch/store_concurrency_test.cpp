// Many coroutines on several threads calling one OpenSearch store at once (against the
// recording stand-in): k-NN writes and searches through the vector capability's own
// connection beside counts through the store's client. Every answer reaches its own
// caller, the missing index is created once however many writers find it missing, and
// each connection stays within its bound.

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
#include "tavlo_datastore/data_store/opensearch/data_store.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::Task;
using tavlo_datastore::data_store::OpenSearchDataStore;
using tavlo_test::CannedResponse;
using tavlo_test::RecordedRequest;

// A search answers with the id its knn filter asked for; the index exists once created.
class Node {
 public:
  CannedResponse answer(const RecordedRequest& r) {
    if (r.target.find("/_search") != std::string::npos) {
      const json::value body = json::parse(r.body);
      const json::value& filter = body.at("query").at("knn").at("vector").at("filter");
      const std::string id = "c" + std::to_string(filter.at("term").at("metadata.n").as_int64());
      return {.body = R"({"hits":{"hits":[{"_id":")" + id + R"(","_score":0.5,"_source":{"text":"t"}}]}})"};
    }
    if (r.target.find("/_count") != std::string::npos) return {.body = R"({"count":3})"};
    if (r.target.find("/_bulk") != std::string::npos) return {.body = R"({"errors":false,"items":[]})"};
    if (r.method == "HEAD") return {.status = created_ ? 200 : 404, .reason = created_ ? "OK" : "Not Found", .body = ""};
    if (r.method == "PUT") {
      if (created_.exchange(true)) {
        return {.status = 400, .reason = "Bad Request",
                .body = R"({"error":{"type":"resource_already_exists_exception","reason":"exists"}})"};
      }
      ++creates_;
    }
    return {.body = "{}"};
  }
  int creates() const { return creates_; }

 private:
  std::atomic<bool> created_{false};
  std::atomic<int> creates_{0};
};

Task<void> worker(std::shared_ptr<OpenSearchDataStore> store, int n, std::atomic<int>* mismatches) {
  for (int round = 0; round < 5; ++round) {
    const int key = n * 100 + round;
    Chunk chunk{.id = "w" + std::to_string(key), .content = "x"};
    std::vector<caps::ChunkVector> pairs;
    pairs.emplace_back(std::move(chunk), tavlo_inference::Vector{1.0, 0.0});
    co_await store->vector()->create_from_vector(std::move(pairs));
    caps::RetrieveArgs args{.filters = eq("metadata.n", key), .options = QueryOptions({.limit = 1})};
    tavlo_inference::Vector query{1.0, 0.0};
    std::vector<Chunk> found = co_await store->vector()->retrieve_by_vector(std::move(query), std::move(args));
    if (found.size() != 1 || found[0].id != "c" + std::to_string(key)) ++*mismatches;
    const std::int64_t count = co_await store->get_size();
    if (count != 3) ++*mismatches;
  }
}

TEST(OpenSearchConcurrency, OneStoreManyCallersOnSeveralThreads) {
  Node node;
  tavlo_test::RecordingServer server([&node](const RecordedRequest& r) { return node.answer(r); });
  OpenSearchDataStore::Args args{.index_name = "docs",
                                 .url = server.url(),
                                 .connection_params = json::object{{"max_connections", 3}}};
  auto store = OpenSearchDataStore::create(std::move(args));
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  std::atomic<int> mismatches{0};
  {
    asio::thread_pool pool(4);
    std::vector<std::future<void>> done;
    for (int n = 0; n < 16; ++n) done.push_back(asio::co_spawn(pool, worker(store, n, &mismatches), asio::use_future));
    for (auto& f : done) f.get();
    pool.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(node.creates(), 1);
  EXPECT_LE(server.connections(), 6u);  // two connections of at most three each
}

}  // namespace
