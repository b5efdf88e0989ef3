/*
 * Implements the tracing interface: insertion-ordered attribute maps, bare class names for errors,
 * a no-op back end, a process-wide installed provider, proxy tracers that follow it, and an
 * in-memory recording back end. set_tracer_provider replaces a shared Installed record (provider
 * plus generation counter) under a mutex. Each ProxyTracer compares its cached generation with the
 * current one when a span starts, and asks the provider for a new tracer only when the two differ.
 * Recording spans build their data under their own lock. On end they copy it into one Store shared
 * by the provider and the tracers and spans it made.
 */
#include "tavlo_datastore/observability/trace.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <random>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::observability::trace {

// ---- attributes -------------------------------------------------------------------

Attributes::Attributes(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

// A linear scan keeps first-insertion order, so replacing a key leaves its position unchanged:
// setting "a", "b", then "a" again gives [a, b] with the new value for a.
void Attributes::set(std::string key, AttributeValue value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

void Attributes::merge(const Attributes& other) {
  for (const auto& [key, value] : other) set(key, value);
}

const AttributeValue* Attributes::find(std::string_view key) const noexcept {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// Both ids must hold at least one nonzero byte; the default all-zero context counts as "no span",
// so a tracer starts a new trace from it.
bool SpanContext::is_valid() const noexcept {
  auto nonzero = [](const auto& bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
  };
  return nonzero(trace_id) && nonzero(span_id);
}

// ---- class names ----------------------------------------------------------------------

namespace {

// When demangling fails, this falls back to the raw type name and strips it the same way.
std::string demangled_bare_class_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string full = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);

  // Drop template arguments, then keep what follows the last scope separator.
  std::string flat;
  // Characters are kept only at nesting depth zero, so nested template arguments vanish whole:
  // "a::B<c::D<int>>::E" flattens to "a::B::E".
  int depth = 0;
  for (char c : full) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      flat.push_back(c);
    }
  }
  // Continuing the example, the last "::" sits before "E", so the result is "E"; a name without
  // "::" is returned whole.
  auto pos = flat.rfind("::");
  return pos == std::string::npos ? flat : flat.substr(pos + 2);
}

}  // namespace

// Every span of an operation names its back end's class: demangled once per class.
// The names are kept for the life of the process (never destroyed, so that a span
// ended while the process exits still finds them).
std::string bare_class_name(const std::type_info& type) {
  struct Names {
    std::shared_mutex mutex;
    std::unordered_map<std::type_index, std::string> by_type;
  };
  // This is deliberately leaked and never deleted, so no static destructor can run before a late
  // lookup.
  static Names* const names = new Names();
  const std::type_index index(type);
  {
    // The fast path takes only a shared lock; a demangled name is computed outside any lock.
    std::shared_lock lock(names->mutex);
    if (auto found = names->by_type.find(index); found != names->by_type.end()) return found->second;
  }
  std::string name = demangled_bare_class_name(type);
  std::unique_lock lock(names->mutex);
  // Two threads may demangle the same type at once; try_emplace keeps whichever name arrived
  // first, and both callers return that stored copy.
  return names->by_type.try_emplace(index, std::move(name)).first->second;
}

std::string exception_class_name(const std::exception& error) {
  // Library errors report their own class name rather than the demangled C++ type.
  if (const auto* base = tavlo_core::as_base_error(error)) return std::string(base->class_name());
  return bare_class_name(typeid(error));
}

std::string exception_class_name(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return exception_class_name(e);
  } catch (...) {
    // For a thrown value that does not derive from std::exception, the runtime's current exception
    // type is used; "Exception" is returned only when the runtime yields none.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? bare_class_name(*type) : std::string("Exception");
  }
}

// ---- span -------------------------------------------------------------------------------

void Span::end_on_exception(const std::exception_ptr& error) {
  // A null error skips straight to end(). A thrown value that is not a std::exception gets only
  // the ERROR status with its class name, never an exception event. A std::exception gets the
  // status "<class>: <what>".
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (record_exception_) record_exception(e);
      if (set_status_on_exception_) set_status(StatusCode::ERROR, exception_class_name(e) + ": " + e.what());
    } catch (...) {
      if (set_status_on_exception_) set_status(StatusCode::ERROR, exception_class_name(error));
    }
  }
  end();
}

namespace {

// ---- no-op ----------------------------------------------------------------------------

class NoopSpan final : public Span {
 public:
  // The parent's context is kept, so children started under a no-op span still name the same
  // parent ids.
  explicit NoopSpan(SpanContext context) : context_(context) {}
  SpanContext context() const override { return context_; }
  bool is_recording() const override { return false; }
  void set_attribute(std::string, AttributeValue) override {}
  void add_event(std::string, Attributes) override {}
  void set_status(StatusCode, std::string) override {}
  void record_exception(const std::exception&) override {}
  void end() override {}

 private:
  SpanContext context_;
};

class NoopTracer final : public Tracer {
 public:
  std::shared_ptr<Span> start_span(std::string, SpanOptions options) override {
    return std::make_shared<NoopSpan>(options.parent);
  }
};

std::shared_ptr<TracerProvider> noop_provider() {
  static const auto provider = std::make_shared<NoopTracerProvider>();
  return provider;
}

// ---- the installed provider -----------------------------------------------------------

struct Installed {
  std::shared_ptr<TracerProvider> provider;
  std::uint64_t generation = 0;
};

// A shared pointer guarded by a mutex. (libstdc++ 12's atomic<shared_ptr> hides its
// lock from ThreadSanitizer, which then reports races that are not there.)
template <class T>
class GuardedPtr {
 public:
  GuardedPtr() = default;
  explicit GuardedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    // Swapping moves the old pointer into the parameter, which is released only after the lock is
    // gone, so a provider's destructor never runs under this mutex.
    value_.swap(value);
  }
  template <class F>
  void update(F&& next) {
    std::lock_guard lock(mutex_);
    // next runs under the lock, so reading the previous generation and storing its successor
    // cannot interleave with another update.
    value_ = next(value_);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// Starts at the no-op provider with generation 0.
GuardedPtr<const Installed>& installed() {
  static GuardedPtr<const Installed> current{
      std::make_shared<const Installed>(Installed{noop_provider(), 0})};
  return current;
}

// Follows the installed provider: asks it for the real tracer once per installation.
class ProxyTracer final : public Tracer {
 public:
  ProxyTracer(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

  std::shared_ptr<Span> start_span(std::string name, SpanOptions options) override {
    return current()->start_span(std::move(name), std::move(options));
  }

 private:
  // The installed provider's tracer. The check and the request happen under one lock,
  // so concurrent first spans ask a newly installed provider once.
  std::shared_ptr<Tracer> current() {
    std::lock_guard lock(mutex_);
    const auto state = installed().load();
    // tracer_ being null forces the first request, even though generation_ starts equal to the
    // initial 0. For example, after the first installation the generation is 1; a proxy that
    // cached at 0 asks once and then reuses the result.
    if (!tracer_ || generation_ != state->generation) {
      tracer_ = state->provider->get_tracer(name_, version_);
      generation_ = state->generation;
    }
    return tracer_;
  }

  std::string name_;
  std::string version_;
  std::mutex mutex_;
  std::shared_ptr<Tracer> tracer_;
  std::uint64_t generation_ = 0;
};

// ---- recording ---------------------------------------------------------------------------

template <class Bytes>
Bytes random_bytes() {
  // Each thread seeds its own engine once, so no lock is needed to draw ids.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  Bytes out{};
  for (;;) {
    // Each 64-bit word fills up to eight bytes, low byte first: one word for a SpanId, two for a
    // TraceId.
    for (std::size_t i = 0; i < out.size(); i += 8) {
      std::uint64_t word = engine();
      for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) {
        out[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
      }
    }
    // An all-zero draw is retried, so generated ids always pass is_valid.
    if (std::any_of(out.begin(), out.end(), [](std::uint8_t b) { return b != 0; })) return out;
  }
}

}  // namespace

std::shared_ptr<Tracer> NoopTracerProvider::get_tracer(std::string, std::string) {
  static const auto tracer = std::make_shared<NoopTracer>();
  return tracer;
}

void set_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  // The generation increases on every call, including reinstalling the same provider or passing
  // nullptr, so each proxy tracer re-asks at its next span.
  installed().update([&](const std::shared_ptr<const Installed>& previous) {
    return std::make_shared<const Installed>(
        Installed{provider ? provider : noop_provider(), previous->generation + 1});
  });
}

std::shared_ptr<TracerProvider> get_tracer_provider() {
  return installed().load()->provider;
}

std::shared_ptr<Tracer> get_tracer(std::string name, std::string version) {
  return std::make_shared<ProxyTracer>(std::move(name), std::move(version));
}

struct RecordingTracerProvider::Store {
  mutable std::mutex mutex;
  std::vector<SpanData> finished;
  std::vector<std::pair<std::string, std::string>> requests;
};

namespace {

class RecordingSpan final : public Span {
 public:
  RecordingSpan(std::shared_ptr<RecordingTracerProvider::Store> store, SpanData data, const SpanOptions& options)
      : Span(options), store_(std::move(store)), data_(std::move(data)) {}
  // A span dropped without end() is still recorded here; end() is idempotent, so an explicit end
  // followed by destruction stores it once.
  ~RecordingSpan() override { end(); }

  SpanContext context() const override { return data_.context; }
  bool is_recording() const override {
    std::lock_guard lock(mutex_);
    return !ended_;
  }
  void set_attribute(std::string key, AttributeValue value) override {
    std::lock_guard lock(mutex_);
    if (!ended_) data_.attributes.set(std::move(key), std::move(value));
  }
  void add_event(std::string name, Attributes attributes) override {
    std::lock_guard lock(mutex_);
    if (!ended_) data_.events.push_back(Event{std::move(name), std::move(attributes)});
  }
  void set_status(StatusCode code, std::string description) override {
    std::lock_guard lock(mutex_);
    // UNSET never overwrites, and once OK is set every later status, ERROR included, is ignored.
    if (ended_ || code == StatusCode::UNSET || data_.status.code == StatusCode::OK) return;
    // Only ERROR keeps a description: set_status(OK, "x") stores OK with an empty description.
    if (code != StatusCode::ERROR) description.clear();
    data_.status = Status{code, std::move(description)};
  }
  void record_exception(const std::exception& error) override {
    add_event("exception", {{"exception.type", exception_class_name(error)},
                            {"exception.message", std::string(error.what())}});
  }
  void end() override {
    SpanData finished;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      // The data is copied under the span lock, and the span lock is released before the store
      // lock is taken, so the two locks are never held together.
      finished = data_;
    }
    std::lock_guard lock(store_->mutex);
    store_->finished.push_back(std::move(finished));
  }

 private:
  std::shared_ptr<RecordingTracerProvider::Store> store_;
  mutable std::mutex mutex_;
  SpanData data_;
  bool ended_ = false;
};

class RecordingTracer final : public Tracer {
 public:
  RecordingTracer(std::shared_ptr<RecordingTracerProvider::Store> store, std::string name, std::string version)
      : store_(std::move(store)), name_(std::move(name)), version_(std::move(version)) {}

  std::shared_ptr<Span> start_span(std::string name, SpanOptions options) override {
    SpanData data;
    data.name = std::move(name);
    data.tracer_name = name_;
    data.tracer_version = version_;
    data.parent = options.parent;
    // A valid parent passes on its trace id; otherwise a fresh trace id starts a new trace.
    data.context.trace_id = options.parent.is_valid() ? options.parent.trace_id : random_bytes<TraceId>();
    data.context.span_id = random_bytes<SpanId>();
    data.attributes = options.attributes;
    return std::make_shared<RecordingSpan>(store_, std::move(data), options);
  }

 private:
  std::shared_ptr<RecordingTracerProvider::Store> store_;
  std::string name_;
  std::string version_;
};

}  // namespace

RecordingTracerProvider::RecordingTracerProvider() : store_(std::make_shared<Store>()) {}

// The request is logged before the tracer is made, so tracer_requests shows each call in order,
// duplicates included.
std::shared_ptr<Tracer> RecordingTracerProvider::get_tracer(std::string name, std::string version) {
  {
    std::lock_guard lock(store_->mutex);
    store_->requests.emplace_back(name, version);
  }
  return std::make_shared<RecordingTracer>(store_, std::move(name), std::move(version));
}

// A copy is returned, so callers can read it while other spans keep ending.
std::vector<SpanData> RecordingTracerProvider::finished_spans() const {
  std::lock_guard lock(store_->mutex);
  return store_->finished;
}

std::vector<std::pair<std::string, std::string>> RecordingTracerProvider::tracer_requests() const {
  std::lock_guard lock(store_->mutex);
  return store_->requests;
}

void RecordingTracerProvider::clear() {
  std::lock_guard lock(store_->mutex);
  store_->finished.clear();
  store_->requests.clear();
}

}  // namespace tavlo_datastore::observability::trace
