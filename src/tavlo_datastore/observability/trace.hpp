#pragma once
// The tracing interface the library emits spans through, shaped after OpenTelemetry
// so that an application can bridge it to an exporter of its choice.
//
// - TracerProvider hands out Tracers; Tracer starts Spans; a Span carries attributes
//   (bool, int64, double or text, in insertion order), events with attributes and a
//   status (UNSET, OK, ERROR with a description), and ends once.
// - Until an application installs a provider with set_tracer_provider, spans record
//   nothing. Tracers obtained through trace::get_tracer follow the provider installed
//   at the time each span starts, so a tracer cached early reports to a provider
//   installed later.
// - There is no implicit "current span": a nested span names its parent explicitly
//   through SpanOptions::parent (a thread-local current span is wrong across co_await
//   and on pool threads).
// - RecordingTracerProvider keeps finished spans in memory, for tests.
//
//   auto span = trace::get_tracer("my-lib", "1.0")->start_span(
//       "op", {.attributes = {{"k", std::int64_t{1}}}, .parent = outer->context()});
//   span->add_event("step", {{"n", std::int64_t{2}}});
//   span->set_status(trace::StatusCode::OK);
//   span->end();

#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace tavlo_datastore::observability::trace {

// ---- attributes -------------------------------------------------------------------

using AttributeValue = std::variant<bool, std::int64_t, double, std::string>;

// An insertion-ordered map from key text to an attribute value. Setting a key that is
// already present replaces its value in place.
class Attributes {
 public:
  using Entry = std::pair<std::string, AttributeValue>;

  Attributes() = default;
  // Later duplicates replace earlier values in place.
  Attributes(std::initializer_list<Entry> entries);

  void set(std::string key, AttributeValue value);
  // Every entry of `other`, in its order, through set().
  void merge(const Attributes& other);

  const AttributeValue* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }

  friend bool operator==(const Attributes&, const Attributes&) = default;

 private:
  std::vector<Entry> entries_;
};

// ---- span data ----------------------------------------------------------------------

enum class StatusCode { UNSET, OK, ERROR };

struct Status {
  StatusCode code = StatusCode::UNSET;
  std::string description{};
  friend bool operator==(const Status&, const Status&) = default;
};

struct Event {
  std::string name{};
  Attributes attributes{};
  friend bool operator==(const Event&, const Event&) = default;
};

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// Identity of a span. All-zero ids (the default) mean "no span".
struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};

  bool is_valid() const noexcept;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

struct SpanOptions {
  Attributes attributes{};
  // The parent span; an invalid context starts a new trace.
  SpanContext parent{};
  // What end_on_exception does with an error that ends the span's scope: add an
  // "exception" event, and set the status to ERROR "<type>: <message>".
  bool record_exception = true;
  bool set_status_on_exception = true;
};

// ---- the interface ---------------------------------------------------------------------

// A span. Thread-safe. Once ended, every change is ignored. A span that is destroyed
// without having been ended ends then.
class Span {
 public:
  virtual ~Span() = default;

  virtual SpanContext context() const = 0;
  // False for spans that record nothing.
  virtual bool is_recording() const = 0;
  virtual void set_attribute(std::string key, AttributeValue value) = 0;
  virtual void add_event(std::string name, Attributes attributes = {}) = 0;
  // OK is final; a description is kept only with ERROR.
  virtual void set_status(StatusCode code, std::string description = {}) = 0;
  // Adds the event "exception" with "exception.type" (bare class name) and
  // "exception.message" (what()).
  virtual void record_exception(const std::exception& error) = 0;
  virtual void end() = 0;

  // Ends the span for a scope that `error` leaves, applying the automatic exception
  // handling its options asked for.
  void end_on_exception(const std::exception_ptr& error);

 protected:
  Span() = default;
  explicit Span(const SpanOptions& options)
      : record_exception_(options.record_exception),
        set_status_on_exception_(options.set_status_on_exception) {}

 private:
  bool record_exception_ = true;
  bool set_status_on_exception_ = true;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::shared_ptr<Span> start_span(std::string name, SpanOptions options = {}) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // The tracer of an instrumentation library, by name and version.
  virtual std::shared_ptr<Tracer> get_tracer(std::string name, std::string version = {}) = 0;
};

// Installs the application's provider; nullptr goes back to recording nothing.
void set_tracer_provider(std::shared_ptr<TracerProvider> provider);
// The installed provider, or the one that records nothing.
std::shared_ptr<TracerProvider> get_tracer_provider();
// A tracer whose spans go to the provider installed when each span starts. It asks
// a provider for its tracer once per installation.
std::shared_ptr<Tracer> get_tracer(std::string name, std::string version = {});

// Runs `body(span)` inside a new span: ends it when the body returns, or through
// end_on_exception when the body throws (the error then propagates).
template <class F>
decltype(auto) with_span(Tracer& tracer, std::string name, SpanOptions options, F&& body) {
  auto span = tracer.start_span(std::move(name), std::move(options));
  try {
    if constexpr (std::is_void_v<decltype(body(*span))>) {
      body(*span);
      span->end();
    } else {
      decltype(auto) result = body(*span);
      span->end();
      return result;
    }
  } catch (...) {
    span->end_on_exception(std::current_exception());
    throw;
  }
}

// ---- class names --------------------------------------------------------------------------

// The bare name of a class: demangled, without namespaces or template arguments
// ("tavlo_datastore::Foo<int>" gives "Foo").
std::string bare_class_name(const std::type_info& type);
// The bare class name of an error's most-derived class (a library error's own class
// name).
std::string exception_class_name(const std::exception& error);
// The same for an error held in an exception_ptr ("" for a null pointer).
std::string exception_class_name(const std::exception_ptr& error);

// ---- the no-op and recording implementations ----------------------------------------------

// Spans that record nothing (they keep the parent's context so nesting stays intact).
class NoopTracerProvider : public TracerProvider {
 public:
  std::shared_ptr<Tracer> get_tracer(std::string name, std::string version = {}) override;
};

// A finished span as the recording provider keeps it.
struct SpanData {
  std::string name{};
  std::string tracer_name{};
  std::string tracer_version{};
  SpanContext context{};
  SpanContext parent{};
  Attributes attributes{};
  std::vector<Event> events{};
  Status status{};
};

// Keeps every finished span in memory, in the order spans end.
class RecordingTracerProvider : public TracerProvider {
 public:
  RecordingTracerProvider();

  std::shared_ptr<Tracer> get_tracer(std::string name, std::string version = {}) override;

  std::vector<SpanData> finished_spans() const;
  // Every get_tracer call, as (name, version), in order.
  std::vector<std::pair<std::string, std::string>> tracer_requests() const;
  // Forgets the finished spans and tracer requests.
  void clear();

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace tavlo_datastore::observability::trace
