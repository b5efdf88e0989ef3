// Several threads creating, updating, deleting and retrieving through one in-memory
// store at once: the map and the index stay consistent, deleted chunks never come
// back, and updates never write stale content over a newer chunk.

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
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/data_store/in_memory.hpp"
#include "tavlo_datastore/data_store/in_memory/query.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store;
using namespace tavlo_datastore::data_store::in_memory;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
namespace caps = tavlo_datastore::core::capabilities;

// g++ 12 cannot compile a braced list inside a co_await expression: the coroutines
// below make every awaited call into a named task first.

std::shared_ptr<InMemoryDataStore> make_store() {
  // Builds the store through the factory with an in-memory config that indexes "metadata.group"
  // and "id", the two paths the writers, readers and the final check filter on; the cast yields
  // the concrete type so the test can reach the map, its mutex and the index directly.
  auto store = std::dynamic_pointer_cast<InMemoryDataStore>(build_data_store(
      "in-memory/concurrency",
      {.config = json::value(json::object{
           {"connection", {{"indexed", true}, {"indexed_fields", json::array{"metadata.group", "id"}}}}})}));
  // Turns on both the full-text and the vector capability over the same store, the vector one
  // embedding through the fake invoker, so writes through either capability land in one map and
  // one index.
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  return store;
}

// Puts the group into "metadata.group" as an integer; every filter, update and delete in this file
// keys on that path.
Chunk chunk(std::string id, std::string content, std::int64_t group) {
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = json::object{{"group", group}}};
}

// Runs every task at once on a pool of `threads` threads and waits for all of them.
void run_all(std::vector<Task<void>> tasks, std::size_t threads = 4) {
  // Each task is spawned onto the pool with a future; waiting on every future before joining the
  // pool means any exception a coroutine throws, including a failed expectation's side effects,
  // surfaces in f.get() on the test thread.
  asio::thread_pool pool(threads);
  std::vector<std::future<void>> done;
  for (auto& t : tasks) done.push_back(asio::co_spawn(pool, std::move(t), asio::use_future));
  for (auto& f : done) f.get();
  pool.join();
}

// Each writer runs 60 rounds over 40 ids; the factor 7 makes writers collide on ids, e.g. writer 1
// at i=0 and writer 0 at i=7 both touch "c7", so creates, updates and deletes race on the same
// chunks.
Task<void> writer(std::shared_ptr<InMemoryDataStore> s, int w) {
  for (int i = 0; i < 60; ++i) {
    const std::string id = "c" + std::to_string((w * 7 + i) % 40);
    std::vector<Chunk> batch{chunk(id, "content " + id, i % 4)};
    // Odd rounds create through full text, even rounds through vector, so both capabilities write
    // into the shared map concurrently.
    if (i % 2) {
      auto t = s->fulltext()->create(std::move(batch));
      co_await std::move(t);
    } else {
      auto t = s->vector()->create(std::move(batch));
      co_await std::move(t);
    }
    // Every fifth round moves all chunks of group i%4 to group (i+w)%4; for writer 0 that is the
    // same group, so the update rewrites chunks without changing their index entry.
    if (i % 5 == 0) {
      json::object values{{"metadata", {{"group", (i + w) % 4}}}};
      caps::UpdateArgs args{.filters = eq("metadata.group", i % 4)};
      auto t = s->fulltext()->update(std::move(values), std::move(args));
      co_await std::move(t);
    }
    // Every seventh round rewrites the content of this one id, one chunk per batch, through the
    // vector capability.
    if (i % 7 == 0) {
      json::object values{{"content", "rewritten " + id}};
      caps::UpdateArgs args{.filters = eq("id", json::value(id)), .batch_size = 1};
      auto t = s->vector()->update(std::move(values), std::move(args));
      co_await std::move(t);
    }
    // Every eleventh round deletes a whole group, and every thirteenth passes only a limit of 2
    // with no filter, so deletes race with the readers' group retrievals.
    if (i % 11 == 0) {
      caps::DeleteArgs args{.filters = eq("metadata.group", w % 4)};
      auto t = s->fulltext()->delete_(std::move(args));
      co_await std::move(t);
    }
    if (i % 13 == 0) {
      caps::DeleteArgs args{.options = QueryOptions({.limit = 2})};
      auto t = s->vector()->delete_(std::move(args));
      co_await std::move(t);
    }
  }
}

// Each reader round issues four reads and only then counts, so the counter reaches 60 per reader
// only if no read threw.
Task<void> reader(std::shared_ptr<InMemoryDataStore> s, std::atomic<int>* count) {
  for (int i = 0; i < 60; ++i) {
    caps::RetrieveArgs by_group_args{.filters = eq("metadata.group", i % 4)};
    auto t1 = s->fulltext()->retrieve(std::move(by_group_args));
    const auto by_group = co_await std::move(t1);
    // A chunk another thread is moving between groups must never come back labelled with a group
    // other than the one asked for.
    for (const auto& c : by_group) EXPECT_EQ(c.metadata.at("group"), json::value(i % 4));
    caps::RetrieveFuzzyArgs fuzzy_args{.options = QueryOptions({.limit = 3})};
    auto t2 = s->fulltext()->retrieve_fuzzy("content c1", std::move(fuzzy_args));
    // The fuzzy and size results are discarded: these calls only have to complete while writers
    // change the map.
    co_await std::move(t2);
    caps::RetrieveArgs near_args{.options = QueryOptions({.limit = 5})};
    auto t3 = s->vector()->retrieve("content c2", std::move(near_args));
    const auto near = co_await std::move(t3);
    EXPECT_LE(near.size(), 5u);
    auto t4 = s->get_size(FilterInput(eq("metadata.group", 1)));
    co_await std::move(t4);
    ++*count;
  }
}

// Sets one metadata key on every chunk of group 0, one chunk per batch, through whichever
// capability is chosen, so two calls with different keys race each other.
Task<void> update_group(std::shared_ptr<InMemoryDataStore> s, bool through_vector, std::string key) {
  json::object values{{"metadata", {{key, true}}}};
  caps::UpdateArgs args{.filters = eq("metadata.group", 0), .batch_size = 1};
  auto t = through_vector ? s->vector()->update(std::move(values), std::move(args))
                          : s->fulltext()->update(std::move(values), std::move(args));
  co_await std::move(t);
}

Task<void> delete_id(std::shared_ptr<InMemoryDataStore> s, std::string id) {
  caps::DeleteArgs args{.filters = eq("id", json::value(id))};
  auto t = s->fulltext()->delete_(std::move(args));
  co_await std::move(t);
}

Task<void> create_one(std::shared_ptr<InMemoryDataStore> s, Chunk c) {
  auto t = s->fulltext()->create(std::move(c));
  co_await std::move(t);
}

// Four writers and three readers share the default four pool threads.
TEST(InMemoryConcurrency, MixedOperationsKeepMapAndIndexConsistent) {
  auto store = make_store();
  std::atomic<int> retrievals{0};
  std::vector<Task<void>> tasks;
  for (int w = 0; w < 4; ++w) tasks.push_back(writer(store, w));
  for (int r = 0; r < 3; ++r) tasks.push_back(reader(store, &retrievals));
  run_all(std::move(tasks));
  // Three readers times 60 rounds gives 180.
  EXPECT_EQ(retrievals.load(), 180);

  // The index answers exactly what a scan answers.
  std::shared_lock lock(store->store()->mutex());
  // For each group the plain scan and the index-assisted selection must list the same ids in the
  // same order after the churn.
  for (int g = 0; g < 4; ++g) {
    const QueryFilter f = and_(eq("metadata.group", g));
    std::vector<std::string> scan, indexed;
    for (const auto& c : get_chunks_from_store(*store->store(), f)) scan.push_back(c->id);
    for (const auto& c : get_chunks_from_store(*store->store(), f, std::nullopt, store->index().get())) {
      indexed.push_back(c->id);
    }
    EXPECT_EQ(scan, indexed) << g;
  }
  // A fresh index with the same fields, rebuilt from the final map, must hold as many records as
  // the live one, so no deleted chunk left a record behind.
  InMemoryIndex fresh(std::vector<std::string>{"metadata.group", "id"});
  fresh.rebuild(*store->store());
  EXPECT_EQ(fresh.record_count(), store->index()->record_count());
}

TEST(InMemoryConcurrency, UpdatesNeverResurrectDeletedChunks) {
  // A hundred fresh stores per test give many different interleavings of the two updates and the
  // delete.
  for (int round = 0; round < 100; ++round) {
    auto store = make_store();
    // Both chunks start in group 0, so both updates may select "x" before the delete removes it.
    syncify(store->vector()->create(std::vector<Chunk>{chunk("x", "old", 0), chunk("y", "other", 0)}));
    std::vector<Task<void>> tasks;
    tasks.push_back(update_group(store, false, "touched"));
    tasks.push_back(update_group(store, true, "seen"));
    tasks.push_back(delete_id(store, "x"));
    run_all(std::move(tasks), 3);
    // Only "y" may remain: an update that read "x" before the delete must not write it back
    // afterwards.
    EXPECT_EQ(syncify(store->get_size()), 1) << round;
    EXPECT_TRUE(syncify(store->fulltext()->retrieve({.filters = eq("id", "x")})).empty()) << round;
  }
}

// An update of group 0 races a create that replaces "x"; both capabilities are tried for the
// update.
TEST(InMemoryConcurrency, UpdatesApplyToTheCurrentChunk) {
  for (bool through_vector : {false, true}) {
    for (int round = 0; round < 100; ++round) {
      auto store = make_store();
      syncify(store->fulltext()->create(chunk("x", "old", 0)));
      std::vector<Task<void>> tasks;
      tasks.push_back(update_group(store, through_vector, "touched"));
      // The replacing chunk stays in group 0, so the update may apply to either the old or the new
      // chunk.
      tasks.push_back(create_one(store, chunk("x", "new", 0)));
      run_all(std::move(tasks), 2);
      const auto found = syncify(store->fulltext()->retrieve());
      // Exactly one chunk must exist, which also guards the index into found below.
      ASSERT_EQ(found.size(), 1u);
      // Whichever ran first, the newer content stays.
      EXPECT_EQ(found[0].content, "new") << through_vector << " " << round;
    }
  }
}

}  // namespace
