// The Chroma store used from several threads at once, against the recording stand-in:
// one client, its collection handles and its server facts are shared by every
// operation in flight (the thread sanitizer build runs this).

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chroma/fake_chroma.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/chroma/data_store.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::data_store::chroma::ChromaClientType;
using tavlo_datastore::data_store::chroma::ChromaDataStore;

// Runs creates, an index check and three kinds of read on one ChromaDataStore from four threads,
// five rounds each, against a FakeChroma behind a RecordingServer. Meanwhile the main thread
// registers fulltext capabilities on other collections. Each thread drives its own tasks to
// completion with syncify, so the client and its collection handles are what the threads share. A
// failure counts whether it comes back as an error inside the gathered results or as a thrown
// exception, and the total must stay at zero. Afterwards the server must have seen exactly one add
// per thread and round.
TEST(ChromaConcurrency, OperationsFromManyThreadsShareOneClient) {
  chroma_fake::FakeChroma fake;
  fake.dimension = 2;
  tavlo_test::RecordingServer server([&fake](const tavlo_test::RecordedRequest& r) { return fake.answer(r); });
  auto store = ChromaDataStore::create(ChromaDataStore::Args{
      .collection_name = "chunks", .client_type = ChromaClientType::HTTP, .host = "127.0.0.1", .port = server.port()});
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  auto full = store->fulltext();
  auto vec = store->vector();

  constexpr int THREADS = 4;
  constexpr int ROUNDS = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        try {
          const std::string id = "t" + std::to_string(t) + "-" + std::to_string(round);
          std::vector<Task<void>> tasks;
          tasks.push_back(full->create(std::vector<Chunk>{Chunk{.id = id, .content = "x"}, Chunk{.id = id + "b", .content = "y"}}));
          tasks.push_back(vec->create_from_vector(std::vector<caps::ChunkVector>{{Chunk{.id = id + "v", .content = "z"}, {1.0, 0.0}}}));
          tasks.push_back(vec->ensure_index());
          // gather returns an outcome for each of the three tasks, so one failing task does not
          // hide the others; the loop below checks every outcome for an error.
          auto results = syncify(tavlo_core::gather(std::move(tasks)));
          for (const auto& r : results) {
            if (r.error()) ++failures;
          }
          caps::RetrieveArgs args{.filters = eq("metadata.n", round), .options = QueryOptions({.limit = 3})};
          syncify(full->retrieve(std::move(args)));
          syncify(vec->retrieve_by_vector({0.0, 1.0}));
          syncify(store->get_size());
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  // Registrations on other collections meanwhile: the client's handles are shared.
  for (int i = 0; i < 3; ++i) store->with_fulltext(json::object{{"collection_name", "other-" + std::to_string(i)}});
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int adds = 0;
  for (const auto& r : server.requests()) adds += r.target.ends_with("/add") ? 1 : 0;
  EXPECT_EQ(adds, THREADS * ROUNDS);  // two records each, within the batch size of 2
}

}  // namespace
