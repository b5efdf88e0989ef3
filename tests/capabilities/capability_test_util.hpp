#pragma once
// Shared helpers of the capability tests: a recording tracer installed per test,
// attribute readers, running tasks, and catching errors by type.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "support/recording_capabilities.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/observability/trace.hpp"
#include "tavlo_datastore/observability/tracing.hpp"

namespace tavlo_test {

namespace trace = tavlo_datastore::observability::trace;
using tavlo_datastore::observability::SpanAttributes;

template <class T>
T run(tavlo_core::Task<T> task) {
  return tavlo_core::syncify(std::move(task));
}

// Runs `task` on a private io_context; once `ready()` is true (polled between
// handlers), emits a terminal cancellation. Gives the error the task ended with.
inline std::exception_ptr run_and_cancel(tavlo_core::Task<void> task, std::function<bool()> ready) {
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal signal;
  std::exception_ptr result;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(task),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                          result = e;
                          done = true;
                        }));
  bool emitted = false;
  while (!done) {
    ctx.run_one_for(std::chrono::milliseconds(50));
    if (!emitted && ready()) {
      signal.emit(boost::asio::cancellation_type::terminal);
      emitted = true;
    }
  }
  return result;
}

// Catches an error of type E thrown by `f`; fails the test when none or another is thrown.
template <class E, class F>
std::optional<E> catch_as(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error was thrown";
  return std::nullopt;
}

// Installs a recording tracer provider for each test.
class TracedTest : public ::testing::Test {
 protected:
  void SetUp() override { trace::set_tracer_provider(provider); }
  void TearDown() override { trace::set_tracer_provider(nullptr); }

  std::vector<trace::SpanData> spans() const { return provider->finished_spans(); }
  trace::SpanData only_span() const {
    auto all = spans();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? trace::SpanData{} : all.front();
  }

  std::shared_ptr<trace::RecordingTracerProvider> provider = std::make_shared<trace::RecordingTracerProvider>();
};

inline std::optional<std::int64_t> int_attr(const trace::SpanData& span, std::string_view key) {
  const auto* v = span.attributes.find(key);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  return std::nullopt;
}
inline std::optional<bool> bool_attr(const trace::SpanData& span, std::string_view key) {
  const auto* v = span.attributes.find(key);
  if (!v) return std::nullopt;
  if (const auto* b = std::get_if<bool>(v)) return *b;
  return std::nullopt;
}
inline std::optional<std::string> text_attr(const trace::SpanData& span, std::string_view key) {
  const auto* v = span.attributes.find(key);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

// The error type recorded by the span's error event, or nullopt without one.
inline std::optional<std::string> error_event_type(const trace::SpanData& span) {
  for (const auto& event : span.events) {
    if (event.name == "tavlo.datastore.error") {
      const auto* v = event.attributes.find("error_type");
      if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
      return std::string();
    }
  }
  return std::nullopt;
}

inline tavlo_core::Chunk chunk(std::string id, std::string content, boost::json::object metadata = {}) {
  return tavlo_core::Chunk{.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata),
                           .score = std::nullopt};
}

inline std::vector<std::string> ids(const std::vector<tavlo_core::Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

}  // namespace tavlo_test
