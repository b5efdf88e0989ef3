// Capability operations from several threads of one io_context while the encryption
// capability is replaced: every operation sees one whole encryption capability.

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/recording_capabilities.hpp"

namespace tavlo_test {
namespace {

namespace caps = tavlo_datastore::core::capabilities;

TEST(CapabilityConcurrencyTest, OperationsOnSeveralThreadsWhileEncryptionIsReplaced) {
  // The recorder answers every retrieve with the stored form "enc(x)", so each task must decrypt
  // it back to x using whichever encryption capability is current at that moment.
  auto rec = std::make_shared<Recorder>(nullptr);
  rec->retrieve_result = {tavlo_core::Chunk{.id = "c", .content = "enc(x)", .metadata = {}, .score = 1.0}};
  // Makes a new capability that encrypts the content field, so each swap installs a different
  // object.
  auto encryption = [] {
    return std::make_shared<caps::EncryptionCapability>(std::make_shared<FakeEncryptor>(),
                                                        std::set<std::string>{"content"});
  };
  auto cap = RecordingFulltextCapability::create(rec, caps::CapabilityOptions{.encryption = encryption()});

  boost::asio::io_context ctx;
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  // 64 coroutines, each running one create and then one retrieve.
  constexpr int kTasks = 64;
  for (int i = 0; i < kTasks; ++i) {
    auto op = [](std::shared_ptr<RecordingFulltextCapability> c, int n) -> tavlo_core::Task<void> {
      std::vector<tavlo_core::Chunk> chunks{tavlo_core::Chunk{.id = std::to_string(n), .content = "x", .metadata = {},
                                                              .score = std::nullopt}};
      caps::CreateArgs args{.batch_size = 1};
      co_await c->create(std::move(chunks), std::move(args));
      auto found = co_await c->retrieve();
      if (found.size() != 1 || found[0].content != "x") throw std::runtime_error("bad decryption");
    };
    // The completion handler counts successes and failures in atomics, since it runs on any of the
    // runner threads.
    boost::asio::co_spawn(ctx, op(cap, i), [&](std::exception_ptr e) { (e ? failed : ok)++; });
  }
  // Replaces the encryption 50 times while the tasks are running.
  std::thread swapper([&] {
    for (int i = 0; i < 50; ++i) cap->update_encryption(encryption());
  });
  std::vector<std::thread> runners;
  // Four threads run the same io_context, so the coroutines resume on different threads.
  for (int t = 0; t < 4; ++t) runners.emplace_back([&] { ctx.run(); });
  for (auto& t : runners) t.join();
  swapper.join();
  EXPECT_EQ(ok.load(), kTasks);
  EXPECT_EQ(failed.load(), 0);
  // Each task makes two hook calls, create and retrieve, giving 2×64 = 128.
  EXPECT_EQ(rec->calls().size(), 2u * kTasks);
}

}  // namespace
}  // namespace tavlo_test
