// A milvus-lite 3 server killed (SIGKILL) under a live store and started again with the
// same command and data folder. It keeps every row, but comes back with each collection
// released: a read fails with code 101 until someone loads it. The same store object
// must answer again once the server is back (within its time-outs), with every create
// acknowledged before the kill, and a new store over the existing collection must read
// at once, however many callers meet the released collection together. The server is
// the test's own (private_lite3.hpp), never the shared one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/array.hpp>

#include "integration/milvus/milvus_fixture.hpp"
#include "integration/milvus/private_lite3.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/stop_process.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"

namespace {

namespace asio = boost::asio;
namespace caps = tavlo_datastore::core::capabilities;
namespace json = boost::json;
namespace m = tavlo_datastore::data_store::milvus;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_inference::Vector;

constexpr int ROWS = 60;

std::shared_ptr<m::MilvusDataStore> open_store(const std::string& uri, const std::string& collection,
                                               double timeout = 10.0) {
  m::MilvusDataStoreArgs args{.uri = uri, .collection_name = collection, .timeout = timeout};
  auto store = m::MilvusDataStore::create(std::move(args));
  store->with_fulltext();
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(),
                     {{"dimension", 3}, {"distance_metric", "COSINE"}, {"index_type", "FLAT"}});
  return store;
}

std::vector<std::string> sorted_ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.id);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> all_ids() {
  std::vector<std::string> out;
  for (int i = 0; i < ROWS; ++i) out.push_back("row" + std::to_string(i));
  std::sort(out.begin(), out.end());
  return out;
}

// Every row by id, through the fulltext capability.
std::vector<std::string> read_back(const std::shared_ptr<m::MilvusDataStore>& store) {
  json::array ids;
  for (const std::string& id : all_ids()) ids.push_back(json::value(id));
  caps::RetrieveArgs args{.filters = in_("id", std::move(ids)), .options = QueryOptions({.limit = 1000})};
  return sorted_ids(syncify(store->fulltext()->retrieve(std::move(args))));
}

// Reads row `i` by id; counts it when it holds the row's text. (A coroutine of its own:
// a lambda's captures would go with the lambda before the coroutine runs.)
tavlo_core::Task<void> read_row(std::shared_ptr<m::MilvusFulltextCapability> capability, int i,
                                std::atomic<int>& answered) {
  std::optional<Chunk> found = co_await capability->get_by_id("row" + std::to_string(i));
  if (found && found->content == "text " + std::to_string(i)) ++answered;
}

class Lite3Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = tavlo_test::env_text("TAVLO_TEST_MILVUS_LITE3_BIN");
    if (program_.empty()) GTEST_SKIP() << "TAVLO_TEST_MILVUS_LITE3_BIN is not set";
    server_ = std::make_unique<tavlo_test::PrivateMilvusLite3>(program_);
    ASSERT_NO_FATAL_FAILURE(server_->start());
  }

  void restart() {
    server_->kill();
    ASSERT_NO_FATAL_FAILURE(server_->start());
  }

  std::string program_;
  std::unique_ptr<tavlo_test::PrivateMilvusLite3> server_;
};

TEST_F(Lite3Restart, TheSameStoreAnswersAgainAndANewStoreReadsAtOnce) {
  const std::string collection = tavlo_test::unique_collection("restart");
  auto store = open_store(server_->uri(), collection);
  std::vector<caps::ChunkVector> rows;
  for (int i = 0; i < ROWS; ++i) {
    rows.push_back({Chunk{.id = "row" + std::to_string(i), .content = "text " + std::to_string(i),
                          .metadata = {{"n", i}}},
                    Vector{1.0, static_cast<double>(i), 0.5}});
  }
  syncify(store->vector()->create_from_vector(std::move(rows)));
  ASSERT_EQ(read_back(store), all_ids());

  // While the server is down, the same store object's calls fail (each within its
  // time-out); the program goes on calling it.
  server_->kill();
  const auto down_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < down_until) {
    EXPECT_ANY_THROW(read_back(store));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_NO_FATAL_FAILURE(server_->start());
  // Once it is back, the first calls may meet the connection being made again; then
  // every read succeeds.
  std::optional<std::vector<std::string>> found;
  std::string last_error;
  int calls = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    ++calls;
    try {
      found = read_back(store);
    } catch (const std::exception& e) {
      last_error = e.what();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ASSERT_TRUE(found.has_value()) << "no read succeeded in " << calls << " calls; the last failed with: " << last_error;
  EXPECT_EQ(*found, all_ids());
  // Searches and creates of the same store work too.
  auto hits = syncify(store->vector()->retrieve_by_vector(Vector{1.0, 0.0, 0.5}));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, "row0");
  std::vector<caps::ChunkVector> after{{Chunk{.id = "after", .content = "after the restart"}, Vector{0.0, 1.0, 0.0}}};
  syncify(store->vector()->create_from_vector(std::move(after)));
  EXPECT_EQ(syncify(store->get_size()), ROWS + 1);

  // Killed again; once the server is back, a new store over the existing collection
  // reads at once: its first call answers.
  ASSERT_NO_FATAL_FAILURE(restart());
  auto fresh = open_store(server_->uri(), collection);
  auto first = fresh->fulltext()->get_by_id("row7");
  std::optional<Chunk> row = syncify(std::move(first));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->content, "text 7");
  std::vector<std::string> expected = all_ids();
  EXPECT_EQ(read_back(fresh), expected);
  auto near = syncify(fresh->vector()->retrieve_by_vector(Vector{1.0, 59.0, 0.5}));
  ASSERT_FALSE(near.empty());
  EXPECT_EQ(near.front().id, "row59");

  // Killed again: many callers on four threads meet the released collection at once;
  // every one of them is answered.
  ASSERT_NO_FATAL_FAILURE(restart());
  asio::io_context io;
  std::atomic<int> answered{0};
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  auto capability = fresh->fulltext();
  for (int i = 0; i < 16; ++i) {
    asio::co_spawn(asio::make_strand(io), read_row(capability, i, answered), [&errors, &errors_mutex](std::exception_ptr e) {
      if (!e) return;
      std::lock_guard lock(errors_mutex);
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        errors.push_back(error.what());
      }
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << " calls failed, the first with: " << (errors.empty() ? "" : errors.front());
  EXPECT_EQ(answered.load(), 16);
}

// Back from a restart with the collection released, the server stalls (SIGSTOP): a
// read ends with its time-out, a cancelled read ends at once as cancelled, and once
// the server goes on, the same store loads the collection and answers.
TEST_F(Lite3Restart, AStalledServerEndsEachCallAndTheStoreAnswersWhenItGoesOn) {
  const std::string collection = tavlo_test::unique_collection("stall");
  auto store = open_store(server_->uri(), collection, 2.0);
  std::vector<caps::ChunkVector> rows{{Chunk{.id = "row0", .content = "text 0"}, Vector{1.0, 0.0, 0.5}}};
  syncify(store->vector()->create_from_vector(std::move(rows)));
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(tavlo_test::stop_process(server_->pid()));

  EXPECT_THROW(syncify(store->fulltext()->get_by_id("row0")), tavlo_core::TimeoutError);

  asio::io_context io;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(io, store->fulltext()->get_by_id("row0"),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<Chunk>) {
                   outcome = e;
                   finished = true;
                 }));
  asio::steady_timer timer(io, std::chrono::milliseconds(300));
  timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(tavlo_core::is_cancellation(outcome));

  ::kill(server_->pid(), SIGCONT);
  std::optional<Chunk> row = syncify(store->fulltext()->get_by_id("row0"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->content, "text 0");
}

}  // namespace
