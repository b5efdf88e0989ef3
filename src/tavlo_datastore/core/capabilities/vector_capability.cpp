/*
 * Implements BaseVectorCapability's template. The public create, create_from_vector, retrieve and
 * retrieve_by_vector calls hand per-batch or per-query lambdas to the shared run_batched_create
 * and run_observed_retrieval helpers. For create, each batch is embedded from plaintext,
 * encryption is applied, and the chunk-vector pairs go to do_create_from_vector. The default
 * do_retrieve embeds the query under a retry policy and delegates to do_retrieve_by_vector.
 * Updates that change content get a refreshed vector. The invoker is read on each call and checked
 * only when an embedding is needed, so a store fed only with caller vectors can be built without
 * one.
 */
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"

#include <algorithm>

#include <exception>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::core::capabilities {

namespace {

using constants::CHUNK_KEYS;
using tavlo_inference::Vector;

// A numeric vector (checked by the caller) as a Vector.
Vector to_vector(const boost::json::value& value) {
  // get_array throws on a non-array, so callers first pass the value through is_numeric_vector.
  // Booleans take their own branch because to_number<double> accepts only number kinds. For
  // example, [true, 2] becomes [1.0, 2.0].
  const auto& array = value.get_array();
  Vector out;
  out.reserve(array.size());
  for (const auto& element : array) {
    out.push_back(element.is_bool() ? (element.get_bool() ? 1.0 : 0.0) : element.to_number<double>());
  }
  return out;
}

// Each element becomes a JSON double. This is used both to write the update's "vector" entry and
// to give a single invoke() answer the array shape that normalize_invoker_vectors expects.
boost::json::array to_json_array(const Vector& vector) {
  boost::json::array out;
  out.reserve(vector.size());
  for (double x : vector) out.emplace_back(x);
  return out;
}

// The invoker, refused when the capability was built without one (a store used only
// with caller-supplied vectors never needs it).
const std::shared_ptr<tavlo_inference::BaseEMInvoker>& require_invoker(
    const std::shared_ptr<tavlo_inference::BaseEMInvoker>& invoker) {
  if (!invoker) throw DatastoreValueError(std::string(EM_INVOKER_REQUIRED_MESSAGE));
  return invoker;
}

// The name internal::py_type_name gives for the value's kind; it is used only to build error
// messages.
std::string type_name(const boost::json::value& value) { return std::string(internal::py_type_name(value)); }

// Starts with a space because it is appended directly after a sentence of a single-chunk count
// error.
constexpr std::string_view kSingleChunkHint =
    " Ensure the embedder returns either a single vector [0.1, 0.2, ...] or a single-element list [[0.1, 0.2, "
    "...]].";

}  // namespace

// A null invoker is accepted here; require_invoker refuses it later, and only on paths that must
// embed.
BaseVectorCapability::BaseVectorCapability(ConstructionKey key,
                                           std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                           CapabilityOptions options)
    : DataStoreCapability(std::move(key), std::move(options)), em_invoker_(std::move(em_invoker)) {}

// ---- public operations ----

Task<void> BaseVectorCapability::create(Chunk data, CreateArgs args) {
  // Wraps the chunk in a list of one so it goes through the same batching, span and embedding path
  // as a list.
  std::vector<Chunk> chunks;
  chunks.push_back(std::move(data));
  co_await create(std::move(chunks), std::move(args));
}

Task<void> BaseVectorCapability::create(std::vector<Chunk> data, CreateArgs args) {
  // Captures args by reference, which holds because run_batched_create is awaited while this frame
  // is alive. Each batch receives its own copy of args.kwargs.
  utils::AsyncBatchFn<Chunk> per_batch = [&](std::vector<Chunk> batch) -> Task<void> {
    return create_with_vectors(std::move(batch), args.kwargs);
  };
  co_await run_batched_create<Chunk>(SpanOperation::CREATE, std::move(data), args.batch_size, std::move(per_batch));
}

Task<void> BaseVectorCapability::create_from_vector(std::vector<ChunkVector> chunk_vectors, CreateArgs args) {
  // Like create, but nothing is embedded: each batch is only encrypted before the hook.
  utils::AsyncBatchFn<ChunkVector> per_batch = [&](std::vector<ChunkVector> batch) -> Task<void> {
    return create_from_vector_with_encryption(std::move(batch), args.kwargs);
  };
  co_await run_batched_create<ChunkVector>(SpanOperation::CREATE_FROM_VECTOR, std::move(chunk_vectors),
                                           args.batch_size, std::move(per_batch));
}

Task<std::vector<Chunk>> BaseVectorCapability::retrieve(std::string query, RetrieveArgs args) {
  // Moves query and kwargs out of this frame, so it yields them once. Filters and options arrive
  // as parameters because args.filters and args.options were moved into run_observed_retrieval.
  auto fetch = [&](Filters filters, Options options) {
    return do_retrieve(std::move(query), std::move(filters), std::move(options), std::move(args.kwargs));
  };
  co_return co_await run_observed_retrieval(SpanOperation::RETRIEVE, std::move(args.filters),
                                            std::move(args.options), std::move(fetch));
}

Task<std::vector<Chunk>> BaseVectorCapability::retrieve_by_vector(Vector vector, RetrieveArgs args) {
  // Same shape as retrieve. The vector is moved into the hook unchanged and is never encrypted.
  auto fetch = [&](Filters filters, Options options) {
    return do_retrieve_by_vector(std::move(vector), std::move(filters), std::move(options), std::move(args.kwargs));
  };
  co_return co_await run_observed_retrieval(SpanOperation::RETRIEVE_BY_VECTOR, std::move(args.filters),
                                            std::move(args.options), std::move(fetch));
}

// ---- hooks with bodies ----

Task<std::vector<Chunk>> BaseVectorCapability::do_retrieve(std::string query, Filters filters, Options options,
                                                           Kwargs kwargs) {
  // A local copy, so the lambda shares ownership of the invoker across every retry attempt.
  // Capturing query by value lets each attempt embed the same text.
  auto invoker = em_invoker();
  // A named callable: a lambda written inside a co_await expression is destroyed twice by g++ 12.
  // A missing invoker fails inside the attempt, so it is reported like any other
  // failure of the query embedding.
  std::function<Task<Vector>()> invoke_query = [invoker, query]() { return require_invoker(invoker)->invoke(query); };
  // Failures matching DEFAULT_RETRY_EXCEPTIONS are retried; any final failure surfaces as
  // EmbeddingInvocationError.
  auto vector = co_await invoke_with_retry(std::move(invoke_query));
  co_return co_await do_retrieve_by_vector(std::move(vector), std::move(filters), std::move(options),
                                           std::move(kwargs));
}

// The co_return only makes the body a coroutine. Callers that reach this base version observe
// DatastoreNotImplementedError.
Task<void> BaseVectorCapability::do_create_from_vector(std::vector<ChunkVector>, Kwargs) {
  throw DatastoreNotImplementedError();
  co_return;
}

Task<std::vector<Chunk>> BaseVectorCapability::do_retrieve_by_vector(Vector, Filters, Options, Kwargs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Chunk>{};
}

Task<void> BaseVectorCapability::ensure_index(Kwargs) {
  throw DatastoreNotImplementedError();
  co_return;
}

// ---- update preparation ----

Task<boost::json::object> BaseVectorCapability::prepare_update_values(boost::json::object update_values) {
  // update_values was taken by value, so the caller's map is untouched. For example, {"content":
  // "hi"} returns {"content": "hi", "vector": [...]}, while a map that already carries "vector"
  // comes back as given.
  auto vector = co_await generate_refreshed_vector(update_values);
  if (vector && !update_values.contains(CHUNK_KEYS::VECTOR)) {
    update_values.insert_or_assign(CHUNK_KEYS::VECTOR, to_json_array(*vector));
  }
  co_return update_values;
}

Task<std::optional<Vector>> BaseVectorCapability::generate_refreshed_vector(boost::json::object update_values) {
  // A const view makes if_contains return a const pointer and keeps the lookup read-only.
  const auto& values = std::as_const(update_values);
  if (values.contains(CHUNK_KEYS::VECTOR)) co_return std::nullopt;
  const auto* content = values.if_contains(CHUNK_KEYS::CONTENT);
  if (!content || content->is_null()) co_return std::nullopt;
  // Stored content may be encrypted; it is decrypted first so the vector reflects the plaintext.
  std::string text = get_decrypted_content_for_embedding(*content);
  // Whitespace-only content, as py_strip judges it, yields no vector and makes no invoker call.
  if (internal::py_strip(text).empty()) co_return std::nullopt;
  auto invoker = require_invoker(em_invoker());
  // One call, with no retry; invoker errors propagate unchanged.
  auto answer = co_await invoker->invoke(std::move(text));
  // Uses the same rules as batch answers with a count of 1, so an empty or non-numeric answer
  // raises DatastoreValueError. front() exists because a count of 1 either returns exactly one
  // vector or throws.
  auto vectors = normalize_invoker_vectors(boost::json::value(to_json_array(answer)), 1);
  co_return std::move(vectors.front());
}

std::string BaseVectorCapability::get_decrypted_content_for_embedding(const boost::json::value& content) const {
  // py_str gives non-string JSON content a text form as well, so any content kind can be embedded.
  auto text = internal::py_str(content);
  auto enc = encryption();
  // Decrypts only when encryption is enabled and "content" is among the configured fields;
  // otherwise the text is embedded as given.
  if (enc && enc->is_enabled() && enc->encryption_config().contains(std::string(CHUNK_KEYS::CONTENT))) {
    return enc->decrypt_field(text);
  }
  return text;
}

// ---- creation of one batch ----

Task<void> BaseVectorCapability::create_with_vectors(std::vector<Chunk> chunks, Kwargs kwargs) {
  auto enc = encryption();
  std::vector<ChunkVector> pairs;
  // The encryption object embeds the batch with the invoker and returns chunk-vector pairs. Only
  // the chunks are then encrypted; the vectors stay plain.
  if (enc && enc->is_enabled()) {
    auto plain_pairs = co_await enc->encrypt_embedded_chunks(std::move(chunks), em_invoker());
    std::vector<Chunk> plain;
    plain.reserve(plain_pairs.size());
    for (auto& pair : plain_pairs) plain.push_back(std::move(pair.first));
    auto encrypted = enc->encrypt_chunks(std::move(plain));
    // The pairs are rebuilt by position, so a count mismatch would give a chunk another chunk's
    // vector; it is refused instead.
    if (encrypted.size() != plain_pairs.size()) {
      throw tavlo_core::ValueError("encrypted chunk count does not match the number of vectors");
    }
    pairs.reserve(encrypted.size());
    for (std::size_t i = 0; i < encrypted.size(); ++i) {
      pairs.emplace_back(std::move(encrypted[i]), std::move(plain_pairs[i].second));
    }
  } else {
    // One invoke_raw call covers the whole batch, with texts in chunk order. Normalization demands
    // exactly chunks.size() vectors, so vector i belongs to chunk i.
    std::vector<std::string> texts;
    texts.reserve(chunks.size());
    for (const auto& chunk : chunks) texts.push_back(chunk.content);
    auto invoker = require_invoker(em_invoker());
    auto answer = co_await invoker->invoke_raw(std::move(texts));
    auto vectors = normalize_invoker_vectors(answer, chunks.size());
    pairs.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) pairs.emplace_back(std::move(chunks[i]), std::move(vectors[i]));
  }
  // The hook receives the pairs in the batch's order.
  co_await do_create_from_vector(std::move(pairs), std::move(kwargs));
}

Task<void> BaseVectorCapability::create_from_vector_with_encryption(std::vector<ChunkVector> chunk_vectors,
                                                                   Kwargs kwargs) {
  auto enc = encryption();
  // Only the chunks are encrypted, by position; the caller's vectors are stored as given.
  if (enc && enc->is_enabled()) {
    std::vector<Chunk> plain;
    plain.reserve(chunk_vectors.size());
    for (auto& pair : chunk_vectors) plain.push_back(std::move(pair.first));
    auto encrypted = enc->encrypt_chunks(std::move(plain));
    for (std::size_t i = 0; i < chunk_vectors.size(); ++i) chunk_vectors[i].first = std::move(encrypted[i]);
  }
  co_await do_create_from_vector(std::move(chunk_vectors), std::move(kwargs));
}

// ---- the invoker's answer ----

bool BaseVectorCapability::is_numeric_vector(const boost::json::value& values) noexcept {
  const auto* array = values.if_array();
  // An empty array counts as non-numeric, so [] is never accepted as a vector. A nested array or
  // string element also fails the check.
  if (!array || array->empty()) return false;
  for (const auto& element : *array) {
    if (!element.is_number() && !element.is_bool()) return false;
  }
  return true;
}

std::vector<Vector> BaseVectorCapability::normalize_invoker_vectors(const boost::json::value& vectors,
                                                                   std::size_t chunk_count) {
  // With no texts, the answer is not inspected at all.
  if (chunk_count == 0) return {};
  const auto* array = vectors.if_array();
  // A non-array answer, such as an object or a bare number, is refused.
  if (!array) {
    throw DatastoreValueError("Expected list of " + std::to_string(chunk_count) +
                              " vectors. Pass a value of the supported type and retry.");
  }
  // A single text may come back flat or wrapped in a list of one; several texts must come back as
  // a list of vectors.
  if (chunk_count == 1) return normalize_single_chunk_vectors(*array);
  return normalize_multi_chunk_vectors(*array, chunk_count);
}

std::vector<Vector> BaseVectorCapability::normalize_single_chunk_vectors(const boost::json::array& vectors) {
  // [0.1, 0.2] matches the flat case here, and [[0.1, 0.2]] matches the wrapped case on the next
  // line.
  const boost::json::value whole(vectors);
  if (is_numeric_vector(whole)) return {to_vector(whole)};
  if (vectors.size() == 1 && is_numeric_vector(vectors[0])) return {to_vector(vectors[0])};
  if (vectors.empty()) {
    throw DatastoreValueError("Expected 1 vector for a single chunk, but got empty list." +
                              std::string(kSingleChunkHint));
  }
  // [[0.1, "x"]] ends up here. find_if always finds an element, because the array is non-empty and
  // failed is_numeric_vector; the message reports element 1.
  if (vectors.size() == 1 && vectors[0].is_array()) {
    // The one vector given is not numeric: say what is wrong with it (the count
    // message below would read "got 1 vectors").
    const auto& only = vectors[0].get_array();
    if (only.empty()) {
      throw DatastoreValueError(
          "Expected 1 vector for a single chunk, but got an empty vector. Ensure the embedder returns a non-empty "
          "numeric vector [0.1, 0.2, ...].");
    }
    const auto bad = std::find_if(only.begin(), only.end(),
                                  [](const boost::json::value& x) { return !x.is_number() && !x.is_bool(); });
    throw DatastoreValueError("Expected 1 vector for a single chunk, but its element " +
                              std::to_string(bad - only.begin()) + " is of type " + type_name(*bad) +
                              ", not a number. Ensure the embedder returns a numeric vector [0.1, 0.2, ...].");
  }
  // For example, [[0.1], [0.2]] reports "got 2 vectors".
  if (vectors[0].is_array()) {
    throw DatastoreValueError("Expected 1 vector for a single chunk, but got " + std::to_string(vectors.size()) +
                              " vectors." + std::string(kSingleChunkHint));
  }
  // The first element is neither a number list nor an array, and its type is reported.
  throw DatastoreValueError(
      "Expected a numeric vector [0.1, 0.2, ...] or list of vectors for 1 chunk, but got invalid structure: " +
      type_name(vectors[0]) + ". Pass a value of the supported type and retry.");
}

std::vector<Vector> BaseVectorCapability::normalize_multi_chunk_vectors(const boost::json::array& vectors,
                                                                       std::size_t chunk_count) {
  const std::string count = std::to_string(chunk_count);
  // Checked first so that, with 2 chunks, a flat [0.1, 0.2] is reported as one vector and not as
  // two bad elements.
  if (is_numeric_vector(boost::json::value(vectors))) {
    throw DatastoreValueError("Expected " + count +
                              " vectors, got one numeric vector. Ensure batched embeddings return one vector per "
                              "chunk.");
  }
  // Every element's shape is checked before the count, so a malformed element is reported even
  // when the count is also wrong.
  for (const auto& element : vectors) {
    if (!is_numeric_vector(element)) {
      throw DatastoreValueError("Expected " + count + " numeric vectors, got invalid vector element " +
                                type_name(element) +
                                ". Ensure batched embeddings return one numeric vector per chunk. Correct the "
                                "value and retry.");
    }
  }
  // For example, 3 chunks with 2 valid vectors gives "Expected 3 vectors, got 2."
  if (vectors.size() != chunk_count) {
    throw DatastoreValueError("Expected " + count + " vectors, got " + std::to_string(vectors.size()) +
                              ". Correct the value and retry.");
  }
  std::vector<Vector> out;
  out.reserve(vectors.size());
  for (const auto& element : vectors) out.push_back(to_vector(element));
  return out;
}

// ---- the retried query embedding ----

Task<Vector> BaseVectorCapability::invoke_with_retry(std::function<Task<Vector>()> invoke_func) {
  // The delays are given in seconds as double-based durations.
  tavlo_core::RetryConfig config{
      .max_retries = DEFAULT_RETRY_MAX_RETRIES,
      .base_delay = std::chrono::duration<double>(DEFAULT_RETRY_BASE_DELAY),
      .max_delay = std::chrono::duration<double>(DEFAULT_RETRY_MAX_DELAY),
      .retry_on_exceptions = DEFAULT_RETRY_EXCEPTIONS,
  };
  std::optional<Vector> result;
  std::exception_ptr error;
  // Any exception is captured rather than propagated, so a cancellation can be told apart from an
  // embedding failure after the try.
  auto attempts = tavlo_core::retry(std::move(invoke_func), std::move(config));
  try {
    result.emplace(co_await std::move(attempts));
  } catch (...) {
    error = std::current_exception();
  }
  if (result) co_return std::move(*result);
  // A cancellation of the caller is no failure of the embedding.
  tavlo_core::rethrow_if_cancelled(error);
  // Records the last error's type and message; no traceback is kept.
  tavlo_core::DebugInfo info{.class_name = "EmbeddingInvocationError",
                             .error_type = tavlo_core::exception_type_name(error),
                             .original_message = tavlo_core::exception_message(error),
                             .traceback = std::nullopt};
  // The last error becomes the cause, so it stays reachable from the EmbeddingInvocationError.
  throw EmbeddingInvocationError(tavlo_core::ErrorInit{
      .message = std::string(EmbeddingInvocationError::DEFAULT_MESSAGE), .debug_info = info.to_object(),
      .cause = error});
}

}  // namespace tavlo_datastore::core::capabilities
