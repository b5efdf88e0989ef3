// One Milvus store used from an io_context run by several threads: the shared client
// serves calls from every thread at once, concurrent first writes make the collection
// once, and the hybrid capability's recorded dimensions stay consistent.
//
// Not a *_concurrency_test: the thread-sanitizer build would run it over gRPC's
// libraries, which are not built for the sanitizer and whose own synchronisation it
// cannot see (it reports each message gRPC hands between its threads). The address
// sanitizer build runs it with the other integration tests.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "integration/milvus/milvus_fixture.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"

namespace {

namespace asio = boost::asio;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;

class MilvusThreads : public tavlo_test::MilvusServer {};
TAVLO_MILVUS_SERVERS(MilvusThreads);

// Runs `make(i)` for i in [0, count) as coroutines on strands of an io_context run by
// four threads; counts the failures.
template <class Make>
int run_concurrently(int count, Make make) {
  asio::io_context io;
  std::atomic<int> failures{0};
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(asio::make_strand(io), make(i), [&failures](std::exception_ptr e) {
      if (e) ++failures;
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (std::thread& t : threads) t.join();
  return failures.load();
}

TEST_P(MilvusThreads, OneStoreServesManyCallersAtOnce) {
  auto s = store();
  s->with_fulltext();
  auto cap = s->fulltext();
  // Concurrent first creates: the collection is made once, every chunk is stored.
  const int failures = run_concurrently(32, [cap](int i) -> Task<void> {
    Chunk chunk{.id = "c" + std::to_string(i), .content = "text " + std::to_string(i), .metadata = {{"i", i}}};
    co_await cap->create(std::move(chunk));
    caps::RetrieveArgs args{.filters = eq("metadata.i", i)};  // named: see the g++ 12 traps
    std::vector<Chunk> found = co_await cap->retrieve(std::move(args));
    if (found.size() != 1) throw std::runtime_error("not found");
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(syncify(s->get_size()), 32);
}

TEST_P(MilvusThreads, HybridWritesRecordOneDimension) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto s = store();
  s->with_hybrid({caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "content"}),
                  caps::SearchConfig({.search_type = caps::HybridSearchType::VECTOR, .field = "dense", .em_invoker = invoker})});
  auto cap = s->hybrid();
  const int failures = run_concurrently(16, [cap](int i) -> Task<void> {
    std::vector<Chunk> chunks{Chunk{.id = "h" + std::to_string(i), .content = "word " + std::to_string(i)}};
    co_await cap->create(std::move(chunks));
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(cap->vector_dimension("dense"), 3);
  EXPECT_EQ(syncify(s->get_size()), 16);
}

}  // namespace
