/*
 * Recording back ends for the fulltext, vector and hybrid capability templates, plus a reversible
 * fake encryptor, used to test the templates from the outside. Each hook override builds a
 * HookCall from its arguments and hands it to a shared Recorder. The Recorder stores the call,
 * adds "hook:<name>" to its event log, runs on_call, and the hook then returns whatever result the
 * Recorder holds. The recorder, its log and the encryptor's log are shared pointers, so several
 * capabilities and an encryptor can write to one ordered event log that a test reads afterwards.
 * FeatureOverride and the TAVLO_TEST_EXPOSE_TEMPLATE macro give the three capabilities the same
 * query-feature answer and the same update, delete and clear hooks.
 */
#pragma once
// Recording back ends of the capability contracts, for tests of the capability
// templates and of code built on them.
//
// Each back end fills every hook of its contract by recording the call (hook name and
// arguments) in a shared Recorder, appending "hook:<name>" to the recorder's event
// log, then running the recorder's `on_call` (which may throw to make the hook fail)
// and answering the recorder's scripted result. The building blocks of the template
// are made public so tests can call them directly. Make them with their static
// `create`, as every capability (see DataStoreCapability).
//
//   auto rec = std::make_shared<tavlo_test::Recorder>();
//   auto cap = tavlo_test::RecordingFulltextCapability::create(rec);
//   syncify(cap->create(chunks, {.batch_size = 2}));
//   EXPECT_EQ(rec->calls().size(), 3u);
//
// FakeEncryptor is a reversible encryptor ("enc(<text>)") that logs "encrypt:<text>" and
// "decrypt:<text>" and can be told to fail on one plaintext.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "fake_em_invoker.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/core/capabilities/encryption_capability.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/core/capabilities/hybrid_capability.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/encryptor/encryptor.hpp"

namespace tavlo_test {

namespace caps = tavlo_datastore::core::capabilities;

// One recorded hook call; members a hook does not take stay at their defaults.
struct HookCall {
  // The hook's name, such as "do_create" or "ensure_index"; it also makes up the "hook:<name>"
  // entry in the event log.
  std::string hook{};
  std::vector<tavlo_core::Chunk> chunks{};
  std::vector<caps::ChunkVector> chunk_vectors{};
  // Set only by the hybrid do_create_from_vector; it holds the per-chunk vectors supplied at
  // creation, not query vectors.
  std::optional<caps::FieldChunkVectors> dense_vectors{};
  // Set only by the hybrid do_retrieve_by_vector, from its dense_vectors argument.
  std::optional<caps::FieldVectors> query_vectors{};
  std::optional<std::string> query{};
  std::optional<tavlo_inference::Vector> vector{};
  // Set only by do_retrieve_fuzzy; std::nullopt elsewhere tells a zero distance apart from no
  // distance.
  std::optional<std::int64_t> max_distance{};
  boost::json::object update_values{};
  caps::Filters filters{};
  caps::Options options{};
  caps::BatchSize batch_size{};
  caps::Kwargs kwargs{};
};

// One Recorder can serve several capabilities; their calls then land in one list in the order the
// hooks ran.
class Recorder {
 public:
  // By default each Recorder gets its own EventLog; pass a shared one to interleave hook events
  // with the encryptor's "encrypt:"/"decrypt:" entries.
  explicit Recorder(std::shared_ptr<EventLog> log = std::make_shared<EventLog>()) : log(std::move(log)) {}

  // Records the call, logs it, then runs on_call (which may throw).
  void record(HookCall call) {
    if (keep_calls) {
      std::lock_guard lock(mutex_);
      // The call is copied rather than moved because the log entry and on_call below still read
      // it.
      calls_.push_back(call);
    }
    // The log entry is written even when keep_calls is false, so event-order checks still work in
    // loops that drop the call list.
    if (log) log->add("hook:" + call.hook);
    // on_call runs last, so a hook made to fail by a throwing on_call has already been stored and
    // logged; the exception leaves the hook and reaches the template as that hook's failure.
    if (on_call) on_call(call);
  }
  // Returns a copy taken under the lock, so a test can inspect calls while hooks on other threads
  // keep recording.
  std::vector<HookCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Empties only the call list; the event log, on_call and the scripted results stay as they were.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Null: nothing is logged.
  std::shared_ptr<EventLog> log;
  // False: calls are not kept (for long benchmark loops).
  bool keep_calls = true;
  // Gets the call after it has been stored and logged; leave it empty to make every hook succeed.
  std::function<void(const HookCall&)> on_call{};
  // Answers of the retrieval hooks and of do_delete.
  std::vector<tavlo_core::Chunk> retrieve_result{};
  // Returned as-is by every do_delete; a default boost::json::value is null.
  boost::json::value delete_result{};

 private:
  // Guards calls_ only; the public members are read without it, so set them before hooks run.
  mutable std::mutex mutex_;
  std::vector<HookCall> calls_;
};

// A reversible encryptor: "enc(<plaintext>)".
class FakeEncryptor : public tavlo_datastore::encryptor::BaseEncryptor {
 public:
  // With no log, encrypt and decrypt only transform the text.
  explicit FakeEncryptor(std::shared_ptr<EventLog> log = nullptr) : log_(std::move(log)) {}

  std::string encrypt(std::string_view plaintext) override {
    if (log_) log_->add("encrypt:" + std::string(plaintext));
    // The plaintext is logged before this check, so a refused encryption still shows as
    // "encrypt:<text>" in the log.
    if (fail_on && *fail_on == plaintext) throw tavlo_core::RuntimeError("encryptor refused " + std::string(plaintext));
    return "enc(" + std::string(plaintext) + ")";
  }
  std::string decrypt(std::string_view ciphertext) override {
    if (log_) log_->add("decrypt:" + std::string(ciphertext));
    // Any text that is not exactly "enc(" + inner + ")" is rejected; "enc(x" fails the ')' test,
    // and "enc()" (size 5) passes and decrypts to an empty string.
    if (ciphertext.size() < 5 || ciphertext.substr(0, 4) != "enc(" || ciphertext.back() != ')') {
      throw tavlo_core::ValueError("not a ciphertext: " + std::string(ciphertext));
    }
    // Removes the 4-character prefix and the closing parenthesis, e.g. "enc(ab)" has size 7, so
    // substr(4, 2) gives "ab".
    return std::string(ciphertext.substr(4, ciphertext.size() - 5));
  }

  // A plaintext whose encryption fails with a RuntimeError.
  std::optional<std::string> fail_on{};

 private:
  std::shared_ptr<EventLog> log_;
};

// The declared support the recording back ends answer: every feature unless narrowed.
class FeatureOverride {
 public:
  // Set this to narrow what query_features reports; while it is empty every feature is declared
  // supported.
  std::optional<caps::QueryFeatureSupport> features{};

 protected:
  const caps::QueryFeatureSupport& features_or_all() const {
    // Returns a reference either to this member or to the library-wide ALL_QUERY_FEATURES;
    // reassigning features changes what later callers see.
    return features ? *features : caps::ALL_QUERY_FEATURES;
  }
};

// Template building blocks made public for tests, and the three template hooks.
#define TAVLO_TEST_EXPOSE_TEMPLATE(Base)                                                                  \
 public:                                                                                                  \
  using Base::backend_name;                                                                               \
  using Base::decrypt_chunks;                                                                             \
  using Base::encrypt_chunks;                                                                             \
  using Base::encrypt_update_values;                                                                      \
  using Base::resolve_batch_size;                                                                         \
  using Base::run_batched;                                                                                \
  using Base::run_observed_operation;                                                                     \
  const caps::QueryFeatureSupport& query_features() const override { return features_or_all(); }        \
                                                                                                          \
 protected:                                                                                               \
  tavlo_core::Task<void> do_update(boost::json::object update_values, caps::Filters filters,             \
                                   caps::BatchSize batch_size, caps::Kwargs kwargs) override {            \
    recorder->record({.hook = "do_update",                                                                \
                      .update_values = std::move(update_values),                                          \
                      .filters = std::move(filters),                                                      \
                      .batch_size = batch_size,                                                           \
                      .kwargs = std::move(kwargs)});                                                      \
    co_return;                                                                                            \
  }                                                                                                       \
  tavlo_core::Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options,           \
                                                 caps::Kwargs kwargs) override {                          \
    recorder->record(                                                                                     \
        {.hook = "do_delete", .filters = std::move(filters), .options = std::move(options), .kwargs = std::move(kwargs)}); \
    co_return recorder->delete_result;                                                                    \
  }                                                                                                       \
  tavlo_core::Task<void> do_clear(caps::Kwargs kwargs) override {                                         \
    recorder->record({.hook = "do_clear", .kwargs = std::move(kwargs)});                                  \
    co_return;                                                                                            \
  }                                                                                                       \
                                                                                                          \
 public:

// The only recording back end that also implements ExistingIdRefusal, letting tests control how a
// failed create is classified.
class RecordingFulltextCapability : public caps::BaseFulltextCapability,
                                    public FeatureOverride,
                                    public caps::ExistingIdRefusal {
 public:
  // With no arguments it builds a fresh Recorder; pass a shared one to watch several capabilities
  // together.
  static std::shared_ptr<RecordingFulltextCapability> create(
      std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(), caps::CapabilityOptions options = {}) {
    return make<RecordingFulltextCapability>(std::move(recorder), std::move(options));
  }
  using caps::BaseFulltextCapability::create;
  // Public so make can reach it; tests should build through create, as other capabilities are
  // built.
  RecordingFulltextCapability(ConstructionKey key, std::shared_ptr<Recorder> recorder, caps::CapabilityOptions options)
      : caps::BaseFulltextCapability(std::move(key), std::move(options)), recorder(std::move(recorder)) {}

  std::shared_ptr<Recorder> recorder;
  // What is_existing_id_refusal answers (none: false), as a store whose create refuses
  // an id it holds would.
  std::function<bool(const std::exception_ptr&)> existing_id_refusal{};
  bool is_existing_id_refusal(const std::exception_ptr& error) const override {
    // An empty function answers false for every error; otherwise the test's predicate decides.
    return existing_id_refusal && existing_id_refusal(error);
  }
  using caps::BaseFulltextCapability::create_with_encryption;
  // Adds public access to the template's helpers, the query_features answer, and recording
  // do_update, do_delete and do_clear hooks; the macro ends in public, so the protected section
  // below has to be opened explicitly.
  TAVLO_TEST_EXPOSE_TEMPLATE(caps::BaseFulltextCapability)

 protected:
  // Records the chunks as the template hands them over, after any encryption it applied, so tests
  // can check ciphertexts here.
  tavlo_core::Task<void> do_create(std::vector<tavlo_core::Chunk> chunks, caps::Kwargs kwargs) override {
    recorder->record({.hook = "do_create", .chunks = std::move(chunks), .kwargs = std::move(kwargs)});
    co_return;
  }
  tavlo_core::Task<std::vector<tavlo_core::Chunk>> do_retrieve(caps::Filters filters, caps::Options options,
                                                               caps::Kwargs kwargs) override {
    recorder->record(
        {.hook = "do_retrieve", .filters = std::move(filters), .options = std::move(options), .kwargs = std::move(kwargs)});
    // Each retrieval returns a copy of the same scripted chunks until the test changes
    // retrieve_result.
    co_return recorder->retrieve_result;
  }
  // query and max_distance are stored in their optional fields, which other hooks leave empty.
  tavlo_core::Task<std::vector<tavlo_core::Chunk>> do_retrieve_fuzzy(std::string query, std::int64_t max_distance,
                                                                     caps::Filters filters, caps::Options options,
                                                                     caps::Kwargs kwargs) override {
    recorder->record({.hook = "do_retrieve_fuzzy",
                      .query = std::move(query),
                      .max_distance = max_distance,
                      .filters = std::move(filters),
                      .options = std::move(options),
                      .kwargs = std::move(kwargs)});
    co_return recorder->retrieve_result;
  }
};

// Implements no existing-id refusal; apart from the embedding invoker its construction matches the
// fulltext back end.
class RecordingVectorCapability : public caps::BaseVectorCapability, public FeatureOverride {
 public:
  // Any invoker, null included (the template's own checks are under test).
  static std::shared_ptr<RecordingVectorCapability> create(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                                           std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(),
                                                           caps::CapabilityOptions options = {}) {
    // The invoker is forwarded as given, so the base template's handling of a missing invoker can
    // be tested.
    return make<RecordingVectorCapability>(std::move(em_invoker), std::move(recorder), std::move(options));
  }
  using caps::BaseVectorCapability::create;
  RecordingVectorCapability(ConstructionKey key, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                            std::shared_ptr<Recorder> recorder, caps::CapabilityOptions options)
      : caps::BaseVectorCapability(std::move(key), std::move(em_invoker), std::move(options)),
        recorder(std::move(recorder)) {}

  // Shared with the test, which reads calls and sets results through it while the capability is
  // alive.
  std::shared_ptr<Recorder> recorder;
  using caps::BaseVectorCapability::generate_refreshed_vector;
  using caps::BaseVectorCapability::get_decrypted_content_for_embedding;
  using caps::BaseVectorCapability::invoke_with_retry;
  using caps::BaseVectorCapability::prepare_update_values;
  // Because the macro ends in public, ensure_index below stays public without another access
  // label.
  TAVLO_TEST_EXPOSE_TEMPLATE(caps::BaseVectorCapability)

  tavlo_core::Task<void> ensure_index(caps::Kwargs kwargs = {}) override {
    // Records only the kwargs; the call adds the "hook:ensure_index" entry to the same event log
    // as the data hooks.
    recorder->record({.hook = "ensure_index", .kwargs = std::move(kwargs)});
    co_return;
  }

 protected:
  // Chunk-vector pairs go into chunk_vectors; the chunks field stays empty for this hook.
  tavlo_core::Task<void> do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors,
                                               caps::Kwargs kwargs) override {
    recorder->record(
        {.hook = "do_create_from_vector", .chunk_vectors = std::move(chunk_vectors), .kwargs = std::move(kwargs)});
    co_return;
  }
  // The query vector is stored in the vector field, which is separate from the hybrid back end's
  // query_vectors.
  tavlo_core::Task<std::vector<tavlo_core::Chunk>> do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                         caps::Filters filters, caps::Options options,
                                                                         caps::Kwargs kwargs) override {
    recorder->record({.hook = "do_retrieve_by_vector",
                      .vector = std::move(vector),
                      .filters = std::move(filters),
                      .options = std::move(options),
                      .kwargs = std::move(kwargs)});
    co_return recorder->retrieve_result;
  }
};

// Has two creation hooks and two retrieval hooks, each recording a different combination of
// HookCall fields.
class RecordingHybridCapability : public caps::BaseHybridCapability, public FeatureOverride {
 public:
  static std::shared_ptr<RecordingHybridCapability> create(
      std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(), caps::CapabilityOptions options = {}) {
    return make<RecordingHybridCapability>(std::move(recorder), std::move(options));
  }
  using caps::BaseHybridCapability::create;
  // Takes no invoker, unlike the vector back end.
  RecordingHybridCapability(ConstructionKey key, std::shared_ptr<Recorder> recorder, caps::CapabilityOptions options)
      : caps::BaseHybridCapability(std::move(key), std::move(options)), recorder(std::move(recorder)) {}

  std::shared_ptr<Recorder> recorder;
  // The shared update, delete and clear hooks and the query_features answer are the same here as
  // in the other two back ends.
  TAVLO_TEST_EXPOSE_TEMPLATE(caps::BaseHybridCapability)

 protected:
  tavlo_core::Task<void> do_create(std::vector<tavlo_core::Chunk> chunks, caps::Kwargs kwargs) override {
    recorder->record({.hook = "do_create", .chunks = std::move(chunks), .kwargs = std::move(kwargs)});
    co_return;
  }
  tavlo_core::Task<void> do_create_from_vector(std::vector<tavlo_core::Chunk> chunks,
                                               std::optional<caps::FieldChunkVectors> dense_vectors,
                                               caps::Kwargs kwargs) override {
    // An absent dense_vectors argument is recorded as std::nullopt, so tests can tell it apart
    // from an empty set of vectors.
    recorder->record({.hook = "do_create_from_vector",
                      .chunks = std::move(chunks),
                      .dense_vectors = std::move(dense_vectors),
                      .kwargs = std::move(kwargs)});
    co_return;
  }
  tavlo_core::Task<std::vector<tavlo_core::Chunk>> do_retrieve(std::string query, caps::Filters filters,
                                                               caps::Options options, caps::Kwargs kwargs) override {
    recorder->record({.hook = "do_retrieve",
                      .query = std::move(query),
                      .filters = std::move(filters),
                      .options = std::move(options),
                      .kwargs = std::move(kwargs)});
    co_return recorder->retrieve_result;
  }
  tavlo_core::Task<std::vector<tavlo_core::Chunk>> do_retrieve_by_vector(
      std::optional<std::string> query, std::optional<caps::FieldVectors> dense_vectors, caps::Filters filters,
      caps::Options options, caps::Kwargs kwargs) override {
    // The designated initializers follow HookCall's declaration order, so query_vectors comes
    // before query; the dense query vectors go into query_vectors, not dense_vectors.
    recorder->record({.hook = "do_retrieve_by_vector",
                      .query_vectors = std::move(dense_vectors),
                      .query = std::move(query),
                      .filters = std::move(filters),
                      .options = std::move(options),
                      .kwargs = std::move(kwargs)});
    // Answers the same scripted chunks as do_retrieve, so tests tell the two paths apart by hook
    // name, not by the result.
    co_return recorder->retrieve_result;
  }
};

#undef TAVLO_TEST_EXPOSE_TEMPLATE

}  // namespace tavlo_test
