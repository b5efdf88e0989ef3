#pragma once
// The vector capability contract: store chunks with an embedding of their content and
// find them by a query text or a query vector.
//
// Back ends fill do_create_from_vector, do_retrieve_by_vector and ensure_index besides
// the template's do_update, do_delete and do_clear; do_retrieve has a default that
// embeds the query (with retries) and searches by vector. Embeddings are always made
// from plaintext and vectors are never encrypted: with encryption enabled the hooks
// receive encrypted chunks beside plain vectors, and an update that changes the
// content carries a vector computed from its plaintext.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::core::capabilities {

// The retry policy of the query embedding.
inline constexpr int DEFAULT_RETRY_MAX_RETRIES = 3;
inline constexpr double DEFAULT_RETRY_BASE_DELAY = 0.5;  // seconds
inline constexpr double DEFAULT_RETRY_MAX_DELAY = 5.0;   // seconds
// Time-out, connection and runtime errors, each with its sub-kinds.
inline const std::vector<tavlo_core::ErrorMatcher> DEFAULT_RETRY_EXCEPTIONS =
    tavlo_core::error_kinds<tavlo_core::TimeoutError, tavlo_core::ConnectionError, tavlo_core::RuntimeError>();

class BaseVectorCapability : public DataStoreCapability {
 public:
  // The embedding invoker given at construction (never replaced, never closed).
  const std::shared_ptr<tavlo_inference::BaseEMInvoker>& em_invoker() const noexcept { return em_invoker_; }

  // Embeds each batch's contents with one invoker call (no retry) and stores the
  // chunks with their vectors. An empty list returns at once, without a span.
  Task<void> create(std::vector<Chunk> data, CreateArgs args = {});
  Task<void> create(Chunk data, CreateArgs args = {});
  // Stores chunks with vectors the caller already has (never embeds; vectors unchecked).
  Task<void> create_from_vector(std::vector<ChunkVector> chunk_vectors, CreateArgs args = {});
  // Validates ("retrieve"), then do_retrieve (by default: embed the query with
  // retries, then search by vector), then decrypts.
  Task<std::vector<Chunk>> retrieve(std::string query, RetrieveArgs args = {});
  // Validates ("retrieve_by_vector"), then do_retrieve_by_vector, then decrypts.
  Task<std::vector<Chunk>> retrieve_by_vector(tavlo_inference::Vector vector, RetrieveArgs args = {});

  // Makes sure the back end's index or collection exists. Neither called nor traced
  // by this class.
  virtual Task<void> ensure_index(Kwargs kwargs = {}) = 0;

  // The invoker's raw answer for `chunk_count` texts as that many vectors: a list of
  // exactly that many numeric vectors, or for one text also one flat numeric vector.
  // Any other shape raises DatastoreValueError.
  static std::vector<tavlo_inference::Vector> normalize_invoker_vectors(const boost::json::value& vectors,
                                                                        std::size_t chunk_count);
  static std::vector<tavlo_inference::Vector> normalize_single_chunk_vectors(const boost::json::array& vectors);
  static std::vector<tavlo_inference::Vector> normalize_multi_chunk_vectors(const boost::json::array& vectors,
                                                                            std::size_t chunk_count);
  // A non-empty list of numbers (booleans count as numbers).
  static bool is_numeric_vector(const boost::json::value& values) noexcept;

  // Refuses a default batch size that is given and not positive (DatastoreValueError).
  BaseVectorCapability(ConstructionKey key, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                       CapabilityOptions options = {});

 protected:

  SpanCapability observability_capability() const override { return SpanCapability::VECTOR; }

  // Stores each chunk with its vector (chunks already encrypted when enabled).
  virtual Task<void> do_create_from_vector(std::vector<ChunkVector> chunk_vectors, Kwargs kwargs) = 0;
  // The chunks nearest `vector`, as stored (not decrypted).
  virtual Task<std::vector<Chunk>> do_retrieve_by_vector(tavlo_inference::Vector vector, Filters filters,
                                                         Options options, Kwargs kwargs) = 0;
  // Embeds `query` through invoke_with_retry and delegates to do_retrieve_by_vector.
  virtual Task<std::vector<Chunk>> do_retrieve(std::string query, Filters filters, Options options,
                                               Kwargs kwargs);

  // Adds a "vector" computed from the plaintext of new content (when the values carry
  // content and no vector); the given map is not modified.
  Task<boost::json::object> prepare_update_values(boost::json::object update_values) override;
  // The vector of the new content, or nullopt (no content, null, blank, or a vector
  // given). One invoker call, no retry; invoker errors pass unchanged.
  Task<std::optional<tavlo_inference::Vector>> generate_refreshed_vector(boost::json::object update_values);

  // One batch of create: embed from plaintext, encrypt, then do_create_from_vector.
  Task<void> create_with_vectors(std::vector<Chunk> chunks, Kwargs kwargs);
  // One batch of create_from_vector: encrypt the chunks (vectors untouched), then the hook.
  Task<void> create_from_vector_with_encryption(std::vector<ChunkVector> chunk_vectors, Kwargs kwargs);
  // The text to embed for an update's content: decrypted when content is encrypted.
  std::string get_decrypted_content_for_embedding(const boost::json::value& content) const;
  // Awaits `invoke_func` under the retry policy; any failure but a cancellation
  // becomes EmbeddingInvocationError caused by the last error.
  Task<tavlo_inference::Vector> invoke_with_retry(std::function<Task<tavlo_inference::Vector>()> invoke_func);

 private:
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker_;
};

}  // namespace tavlo_datastore::core::capabilities
