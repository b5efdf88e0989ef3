// One Redis store shared by several threads when its index disappears under them: each
// call that meets the unknown index makes it again (one of them creates it, the others
// find it) and runs once more; no call fails, and the index comes back once, with its
// documents.

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/redis/redis_test_support.hpp"
#include "tavlo_datastore/core/filters.hpp"

namespace {

using namespace tavlo_redis_test;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
namespace caps = tavlo_datastore::core::capabilities;

class RedisRecoveryConcurrency : public RedisFixture {};

TEST_F(RedisRecoveryConcurrency, CallsThatMeetALostIndexAllRecover) {
  auto store = make_store();
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
  std::vector<caps::ChunkVector> pairs;
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "c" + std::to_string(i);
    pairs.push_back({Chunk{.id = id, .content = "text", .metadata = {{"n", i}}}, {1.0, static_cast<double>(i), 0.0}});
    expected.push_back(id);
  }
  std::sort(expected.begin(), expected.end());
  syncify(store->vector()->create_from_vector(std::move(pairs)));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    syncify(raw_->command({"FT.DROPINDEX", index_}));
    std::atomic<int> failures{0};
    std::atomic<int> foreign{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        try {
          for (int i = 0; i < 4; ++i) {
            std::vector<std::string> got;
            if ((t + i) % 2 == 0) {
              caps::RetrieveArgs args{.filters = gte("metadata.n", 0), .options = QueryOptions({.limit = 100})};
              got = sorted_ids(syncify(store->fulltext()->retrieve(std::move(args))));
            } else {
              caps::RetrieveArgs args{.filters = gte("metadata.n", 0), .options = QueryOptions({.limit = 100})};
              got = sorted_ids(syncify(store->vector()->retrieve_by_vector({1.0, 1.0, 0.0}, std::move(args))));
            }
            // Documents are indexed again in the background: a call may see part of them,
            // never another one.
            if (!std::includes(expected.begin(), expected.end(), got.begin(), got.end())) ++foreign;
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << "thread " << t << ": " << e.what();
          ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_TRUE(index_exists(index_));
    EXPECT_EQ(syncify(store->get_size()), 20);
  }
}

}  // namespace
