// Calls on one key from several threads: the per-key locks keep each key a matching
// pair, and the lock table empties once the calls are done. A caller cancelled while
// its write runs on the worker pool: the write ends whole, the caller gets the
// cancellation on its own context.

#include <atomic>
#include <exception>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

// ---- a caller cancelled while the writes run ----------------------------------------

// A capability that cancels the caller of a write, the standard way, once the write
// reaches one named step: the signal is emitted on the caller's context, and the step
// goes on only once it has been.
class CancellingCapability : public FileSystemFileCapability {
 public:
  CancellingCapability(Args args, std::string step) : FileSystemFileCapability(std::move(args)), step_(std::move(step)) {}

  // Runs `task` on a context of this thread, cancelled at the step; gives its error.
  std::exception_ptr run_cancelled(tavlo_core::Task<void> task) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    io_ = &io;
    signal_ = &signal;
    reached_ = false;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                            error = e;
                            done = true;
                          }));
    io.run();
    io_ = nullptr;
    signal_ = nullptr;
    EXPECT_TRUE(done);
    EXPECT_TRUE(reached_.load()) << "the write never reached " << step_;
    return error;
  }

 protected:
  void before_step(std::string_view step) override {
    if (step != step_ || io_ == nullptr) return;
    reached_ = true;
    std::promise<void> emitted;
    boost::asio::post(*io_, [this, &emitted] {
      signal_->emit(boost::asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }

 private:
  std::string step_;
  boost::asio::io_context* io_ = nullptr;
  boost::asio::cancellation_signal* signal_ = nullptr;
  std::atomic<bool> reached_{false};
};

TEST(FileSystemConcurrencyTest, ACallerCancelledAtEveryStepOfAWriteLeavesMatchingPairs) {
  const std::vector<std::string> steps = {"write_temp_payload", "backup_payload",      "place_payload",
                                          "sync_payload_dir",   "write_temp_metadata", "place_metadata"};
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    TempDir dir;
    FileSystemFileCapability::Args args{.root_dir = dir.path().string()};
    auto plain = FileSystemFileCapability::create(args);
    auto cancelling = std::make_shared<CancellingCapability>(args, step);

    // A create (no backup step: there is no old payload).
    if (step != "backup_payload") {
      caps::CreateFileArgs create_args{.metadata = json::object{{"v", 1}}};
      std::exception_ptr error =
          cancelling->run_cancelled(cancelling->create("new", FileValue(json::object{{"v", 1}}), create_args));
      EXPECT_TRUE(tavlo_core::is_cancellation(error)) << tavlo_core::exception_message(error);
    } else {
      caps::CreateFileArgs create_args{.metadata = json::object{{"v", 1}}};
      tavlo_core::syncify(plain->create("new", FileValue(json::object{{"v", 1}}), create_args));
    }
    // An update of a key with a payload.
    caps::CreateFileArgs old_args{.metadata = json::object{{"v", 1}}};
    tavlo_core::syncify(plain->create("old", FileValue(json::object{{"v", 1}}), old_args));
    caps::UpdateFileArgs change{.value = FileValue(json::object{{"v", 2}}), .metadata = json::object{{"v", 2}}};
    std::exception_ptr error = cancelling->run_cancelled(cancelling->update("old", change));
    EXPECT_TRUE(tavlo_core::is_cancellation(error)) << tavlo_core::exception_message(error);

    // Each key is absent or a payload and a document written by the same call.
    for (const char* key : {"new", "old"}) {
      SCOPED_TRACE(key);
      auto value = tavlo_core::syncify(plain->retrieve(key));
      auto document = tavlo_core::syncify(plain->retrieve_metadata(key));
      ASSERT_EQ(value.has_value(), document.has_value());
      if (value) {
        EXPECT_EQ(value->as_json().at("v"), document->at("v"));
      }
    }
    // No temporary or backup file is left; the lock table is empty; the key takes
    // writes again.
    std::set<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (e.is_regular_file()) files.insert(std::filesystem::relative(e.path(), dir.path()).string());
    }
    const std::set<std::string> pairs{"v1/new.gz", "v1_metadata/new.json", "v1/old.gz", "v1_metadata/old.json"};
    for (const std::string& f : files) EXPECT_TRUE(pairs.contains(f)) << f;
    EXPECT_EQ(cancelling->locked_keys(), 0u);
    caps::UpdateFileArgs again{.value = FileValue(json::object{{"v", 3}}), .metadata = json::object{{"v", 3}}};
    tavlo_core::syncify(cancelling->update("old", again));
    EXPECT_EQ(tavlo_core::syncify(plain->retrieve("old"))->as_json().at("v"), 3);
  }
}

}  // namespace
}  // namespace tavlo_test
