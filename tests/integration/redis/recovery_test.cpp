// The Redis store when its server loses the index or goes away: an index dropped under
// a store object is made again as it was (whichever capability notices) and finds its
// documents; a private server killed and started again without its data serves the
// same store object's creates and reads at once; and a server that never answers
// fails the call with a time-out, never taken for a missing index.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/redis/redis_test_support.hpp"
#include "support/private_redis.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace tavlo_redis_test;
using tavlo_test::PrivateRedis;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
namespace caps = tavlo_datastore::core::capabilities;

// Accepts connections and reads whatever comes, never answering; keeps the bytes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) clients_.push_back(::accept(fd_, nullptr, nullptr));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

std::vector<caps::ChunkVector> pairs(std::vector<std::pair<std::string, double>> items) {
  std::vector<caps::ChunkVector> out;
  for (auto& [id, x] : items) {
    out.push_back({Chunk{.id = id, .content = "text " + id, .metadata = {{"category", "alpha"}, {"score", x}}},
                   {1.0, x, 0.0}});
  }
  return out;
}

class RedisRecovery : public RedisFixture {
 protected:
  std::vector<std::string> by_category(const std::shared_ptr<RedisDataStore>& store) {
    caps::RetrieveArgs args{.filters = eq("metadata.category", "alpha"), .options = QueryOptions({.limit = 100})};
    return sorted_ids(syncify(store->fulltext()->retrieve(std::move(args))));
  }
  std::vector<std::string> nearest(const std::shared_ptr<RedisDataStore>& store) {
    caps::RetrieveArgs args{.filters = gte("metadata.score", 0), .options = QueryOptions({.limit = 100})};
    return sorted_ids(syncify(store->vector()->retrieve_by_vector({1.0, 0.0, 0.0}, std::move(args))));
  }
};

TEST_F(RedisRecovery, ADroppedIndexIsMadeAgainAsItWas) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto maker = make_store();
  maker->with_vector(invoker);
  syncify(maker->vector()->create_from_vector(pairs({{"a", 1.0}, {"b", 2.0}})));
  // Another store object finds the index (and rebuilds its definition from FT.INFO).
  auto store = make_store();
  store->with_vector(invoker).with_fulltext();
  EXPECT_EQ(by_category(store), (std::vector<std::string>{"a", "b"}));
  const std::vector<std::string> before = schema();
  ASSERT_EQ(before.size(), 5u);

  // Dropped with its documents kept: the fulltext read makes the vector index again.
  syncify(raw_->command({"FT.DROPINDEX", index_}));
  EXPECT_EQ(by_category(store), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(nearest(store), (std::vector<std::string>{"a", "b"}));

  // Dropped again: a create notices and makes it again, so the store counts it.
  syncify(raw_->command({"FT.DROPINDEX", index_}));
  syncify(store->fulltext()->create(Chunk{.id = "c", .content = "after", .metadata = {{"category", "alpha"}}}));
  EXPECT_EQ(syncify(store->get_size()), 3);
  EXPECT_EQ(schema(), before);

  // The capability that made the index, with the definition it sent.
  syncify(raw_->command({"FT.DROPINDEX", index_}));
  EXPECT_EQ(nearest(maker), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(schema(), before);

  // A capability that never ensured the index makes it again as its store knew it
  // (the vector capability found it), not with a default schema of its own.
  auto fresh = make_store();
  fresh->with_vector(invoker).with_fulltext();
  syncify(fresh->vector()->ensure_index());
  syncify(raw_->command({"FT.DROPINDEX", index_}));
  EXPECT_EQ(by_category(fresh), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(nearest(fresh), (std::vector<std::string>{"a", "b"}));
}

TEST(RedisRestart, OneStoreObjectWorksAgainAfterTheServerRestarts) {
  const std::optional<tavlo_test::SearchServerFiles> files = tavlo_test::search_server_files();
  if (!files) GTEST_SKIP() << "TAVLO_TEST_REDIS_SERVER_BIN or TAVLO_TEST_REDIS_SEARCH_MODULE is not set";
  PrivateRedis server(files->binary, files->module);
  ASSERT_NO_FATAL_FAILURE(server.start());

  RedisDataStore::Args args{.index_name = "restarts", .url = server.url()};
  auto store = RedisDataStore::create(std::move(args));
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
  syncify(store->vector()->create_from_vector(pairs({{"a", 1.0}})));
  syncify(store->fulltext()->create(Chunk{.id = "f", .content = "fulltext", .metadata = {{"category", "alpha"}}}));
  caps::RetrieveArgs all{.options = QueryOptions({.limit = 10})};
  EXPECT_EQ(sorted_ids(syncify(store->fulltext()->retrieve(std::move(all)))), (std::vector<std::string>{"a", "f"}));

  // Killed and started again without its data; the store object is kept.
  server.kill();
  ASSERT_NO_FATAL_FAILURE(server.start());
  syncify(store->fulltext()->create(Chunk{.id = "g", .content = "after", .metadata = {{"category", "alpha"}}}));
  caps::RetrieveArgs by_category{.filters = eq("metadata.category", "alpha"), .options = QueryOptions({.limit = 10})};
  EXPECT_EQ(sorted_ids(syncify(store->fulltext()->retrieve(std::move(by_category)))), std::vector<std::string>{"g"});
  syncify(store->vector()->create_from_vector(pairs({{"b", 2.0}})));
  caps::RetrieveArgs knn{.filters = gte("metadata.score", 0), .options = QueryOptions({.limit = 10})};
  EXPECT_EQ(sorted_ids(syncify(store->vector()->retrieve_by_vector({1.0, 2.0, 0.0}, std::move(knn)))),
            std::vector<std::string>{"b"});
  EXPECT_EQ(syncify(store->get_size()), 2);

  // Restarted once more, the first call a read: it makes the index again itself.
  server.kill();
  ASSERT_NO_FATAL_FAILURE(server.start());
  caps::RetrieveArgs none{.filters = eq("metadata.category", "alpha"), .options = QueryOptions({.limit = 10})};
  EXPECT_EQ(sorted_ids(syncify(store->fulltext()->retrieve(std::move(none)))), std::vector<std::string>{});
  syncify(store->vector()->create_from_vector(pairs({{"c", 3.0}})));
  caps::RetrieveArgs found{.filters = eq("metadata.category", "alpha"), .options = QueryOptions({.limit = 10})};
  EXPECT_EQ(sorted_ids(syncify(store->fulltext()->retrieve(std::move(found)))), std::vector<std::string>{"c"});
  syncify(store->close());
}

TEST(RedisSilentServer, ATimedOutLookupIsNeverAMissingIndex) {
  SilentListener silent;
  RedisClientOptions options = RedisClientOptions::from_url("redis://127.0.0.1:" + std::to_string(silent.port()));
  options.command_timeout = std::chrono::milliseconds(300);
  auto client = RedisClient::create(options);
  RedisDataStore::Args args{.index_name = "silent", .client = client};
  auto store = RedisDataStore::create(std::move(args));
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
  try {
    syncify(store->vector()->ensure_index());
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_core::TimeoutError);
  }
  caps::RetrieveArgs retrieve{.filters = eq("id", "x")};
  EXPECT_THROW(syncify(store->fulltext()->retrieve(std::move(retrieve))), tavlo_core::TimeoutError);
  // The lookups went out; no index was ever created on their silence.
  const std::string sent = silent.received();
  EXPECT_NE(sent.find("FT.INFO"), std::string::npos);
  EXPECT_EQ(sent.find("FT.CREATE"), std::string::npos);
  syncify(client->close());
}

}  // namespace
