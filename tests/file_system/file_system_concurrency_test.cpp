// Calls on one key from several threads: the per-key locks keep each key a matching
// pair, and the lock table empties once the calls are done.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/python_runner.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/file_system/file.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::data_store::file_system;
using caps::FileValue;

TEST(FileSystemConcurrencyTest, OneKeyFromManyThreads) {
  TempDir dir;
  FileSystemFileCapability::Args args{.root_dir = dir.path().string()};
  auto cap = FileSystemFileCapability::create(args);
  boost::asio::io_context io;
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 16; ++i) {
    auto task = [cap, i, &created, &refused]() -> tavlo_core::Task<void> {
      // Half create the key (one wins), the others update it once it exists.
      json::object mine{{"writer", i}};
      try {
        caps::CreateFileArgs create_args{.metadata = mine};
        FileValue value(mine);
        co_await cap->create("shared/key", std::move(value), std::move(create_args));
        ++created;
      } catch (const tavlo_datastore::DatastoreValueError&) {
        ++refused;
      }
      caps::UpdateFileArgs update{.value = FileValue(mine), .metadata = mine};
      co_await cap->update("shared//key", std::move(update));
    };
    done.push_back(boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), boost::asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  for (auto& f : done) f.get();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 15);
  // The payload and the document were written by the same call.
  auto value = tavlo_core::syncify(cap->retrieve("shared/key"));
  auto document = tavlo_core::syncify(cap->retrieve_metadata("shared/key"));
  ASSERT_TRUE(value && document);
  EXPECT_EQ(value->as_json().at("writer"), document->at("writer"));
  EXPECT_EQ(cap->locked_keys(), 0u);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace tavlo_test
