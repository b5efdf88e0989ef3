/*
 * Checks how the library's tracer and the global tracer provider behave when several threads use
 * them at once, plus how the tracer's version string falls back. The first test expects one cached
 * tracer that sends spans to whatever provider is installed later. The slow-provider test expects
 * a provider installed late to be asked only once. The last test expects every span and attribute
 * written by many threads to be kept. Each test restores the provider that was installed before
 * it, so later tests are not affected.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/observability/tracing.hpp"

namespace {

using namespace tavlo_datastore::observability;
namespace trace = tavlo_datastore::observability::trace;

TEST(Tracer, LibraryTracerIsOneObjectAcrossThreadsAndFollowsTheProvider) {
  std::vector<std::shared_ptr<trace::Tracer>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot i, and `seen` is sized before any thread starts, so the
  // threads never share an element.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = get_tracer(); });
  for (auto& t : threads) t.join();
  // This compares shared_ptr identity: all eight threads must have received the same tracer
  // object.
  for (const auto& t : seen) EXPECT_EQ(t, seen[0]);

  // Installed after the tracer was cached: its spans still reach the provider, which is
  // asked for the library's tracer once, by name and this build's version.
  auto recorder = std::make_shared<trace::RecordingTracerProvider>();
  auto previous = trace::get_tracer_provider();
  trace::set_tracer_provider(recorder);
  get_tracer()->start_span("a")->end();
  get_tracer()->start_span("b")->end();
  trace::set_tracer_provider(previous);
  EXPECT_EQ(recorder->finished_spans().size(), 2u);
  EXPECT_EQ(recorder->tracer_requests(),
            (std::vector<std::pair<std::string, std::string>>{{"tavlo-datastore", TAVLO_DATASTORE_VERSION}}));
}

TEST(Tracer, VersionFallsBackWhenTheBuildDoesNotKnowIt) {
  // A null version and an empty version both become "0.0.0"; any other text is passed through
  // unchanged.
  EXPECT_EQ(detail::tracer_version(nullptr), "0.0.0");
  EXPECT_EQ(detail::tracer_version(""), "0.0.0");
  EXPECT_EQ(detail::tracer_version("1.2.3"), "1.2.3");
}

// A provider that is slow to hand out a tracer, so that concurrent first spans overlap.
class SlowProvider : public trace::TracerProvider {
 public:
  std::shared_ptr<trace::Tracer> get_tracer(std::string name, std::string version) override {
    // The 20 ms delay keeps the first provider lookup open long enough for the other threads'
    // first spans to arrive during it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return recorder->get_tracer(std::move(name), std::move(version));
  }
  std::shared_ptr<trace::RecordingTracerProvider> recorder = std::make_shared<trace::RecordingTracerProvider>();
};

TEST(Tracer, ConcurrentFirstSpansAskANewProviderOnce) {
  auto provider = std::make_shared<SlowProvider>();
  auto previous = trace::get_tracer_provider();
  // The tracer is obtained before the slow provider is installed, so the provider is first
  // consulted during the concurrent first spans.
  auto tracer = trace::get_tracer("first-use", "1.0");
  trace::set_tracer_provider(provider);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&tracer] { tracer->start_span("s")->end(); });
  for (auto& t : threads) t.join();
  trace::set_tracer_provider(previous);
  // Eight threads started spans, but only one tracer request may reach the provider.
  EXPECT_EQ(provider->recorder->tracer_requests(),
            (std::vector<std::pair<std::string, std::string>>{{"first-use", "1.0"}}));
  EXPECT_EQ(provider->recorder->finished_spans().size(), 8u);
}

TEST(Tracer, SpansFromManyThreadsAreAllRecorded) {
  auto recorder = std::make_shared<trace::RecordingTracerProvider>();
  auto previous = trace::get_tracer_provider();
  trace::set_tracer_provider(recorder);
  // The shared span stays open while 4 threads each create 50 children under it, so 4 × 50 + 1 =
  // 201 spans finish.
  auto shared = get_tracer()->start_span("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 50; ++i) {
        auto span = get_tracer()->start_span("s", {.parent = shared->context()});
        // Thread t only ever writes key "t0" to "t3", so repeated writes overwrite one key and the
        // shared span ends with exactly 4 attributes.
        shared->set_attribute("t" + std::to_string(t), std::int64_t{i});
        // The child span is never ended explicitly; it ends when released at the end of each
        // iteration, which the 201 count relies on.
        set_span_success(*span, std::vector<int>(static_cast<std::size_t>(i)));
      }
    });
  }
  for (auto& t : threads) t.join();
  shared->end();
  trace::set_tracer_provider(previous);
  const auto spans = recorder->finished_spans();
  ASSERT_EQ(spans.size(), 201u);
  // `shared` is ended after all threads have joined, so it is the last finished span.
  EXPECT_EQ(spans.back().attributes.size(), 4u);
}

}  // namespace
