#pragma once
// Hybrid search: several searches (full-text and vector components) over one index.
//
// SearchConfig describes one component; the back ends' hybrid capabilities keep a list
// of them and read it. BaseHybridCapability is the template of every hybrid
// capability: it neither embeds nor combines scores. Back ends embed before calling
// create (handing the embeddings to do_create through kwargs) and fuse their component
// searches in do_retrieve. They fill do_create, do_create_from_vector, do_retrieve and
// do_retrieve_by_vector besides the template's do_update, do_delete and do_clear.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/enum.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::core::capabilities {

// The kind of one hybrid search component.
enum class HybridSearchType { FULLTEXT, VECTOR };
TAVLO_ENUM_TEXT(HybridSearchType)

inline constexpr std::string_view FIELD_EMPTY_MESSAGE = "Field name cannot be empty. Check the input and retry.";
inline constexpr std::string_view TOP_K_MESSAGE =
    "If provided, top_k must be greater than 0. Correct the value and retry.";
inline constexpr std::string_view VECTOR_INVOKER_MESSAGE =
    "Embedding model invoker is required for VECTOR search type. Provide the missing value and retry.";

// One component of a hybrid search. A validated record: construction checks every
// field (reporting all failing fields together in a tavlo_core::ValidationError), then
// the record-level rule that a VECTOR component has an invoker. The fields stay
// assignable through setters, which run the same checks (a blank field name, a
// negative weight, a top_k not above 0, a VECTOR component without an invoker raise
// tavlo_core::ValidationError) and leave the record unchanged when they refuse.
class SearchConfig {
 public:
  struct Fields {
    // Required.
    std::optional<HybridSearchType> search_type{};
    // Required; not empty or blank; stored stripped.
    std::optional<std::string> field{};
    // At least 0.
    double weight = 1.0;
    // Required for VECTOR.
    std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker{};
    // Greater than 0 when given.
    std::optional<std::int64_t> top_k{};
    boost::json::object extra_kwargs{};
  };

  explicit SearchConfig(Fields fields);
  // The dictionary form (keys as the fields; "search_type" as its text). An invoker
  // cannot be written in a dictionary: pass it as `em_invoker`. Unknown keys are ignored.
  static SearchConfig from_json(const boost::json::value& input,
                                std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker = {});

  // The field name without surrounding white space; refuses an empty or blank name.
  static std::string validate_field_not_empty(std::string field);
  // Refuses a top_k that is given and not above 0.
  static std::optional<std::int64_t> validate_top_k(std::optional<std::int64_t> top_k);
  // Refuses a VECTOR component without an invoker.
  const SearchConfig& validate_search_requirements() const;

  // The description of each field, in field order, as the record's schema publishes it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> field_descriptions() {
    return {{{"search_type", "Type of search (FULLTEXT or VECTOR)."},
             {"field", "Field name in the index (e.g., 'text', 'embedding')."},
             {"weight", "Weight for this search in hybrid search."},
             {"em_invoker", "Embedding model invoker required for VECTOR type."},
             {"top_k", "Per-search top_k limit (must be > 0 if provided)."},
             {"extra_kwargs", "Additional search-specific parameters."}}};
  }

  HybridSearchType search_type() const noexcept { return search_type_; }
  const std::string& field() const noexcept { return field_; }
  double weight() const noexcept { return weight_; }
  const std::shared_ptr<tavlo_inference::BaseEMInvoker>& em_invoker() const noexcept { return em_invoker_; }
  std::optional<std::int64_t> top_k() const noexcept { return top_k_; }
  const boost::json::object& extra_kwargs() const noexcept { return extra_kwargs_; }

  // Each checks the record with the new value as construction does.
  void set_search_type(HybridSearchType v);
  void set_field(std::string v);
  void set_weight(double v);
  void set_em_invoker(std::shared_ptr<tavlo_inference::BaseEMInvoker> v);
  void set_top_k(std::optional<std::int64_t> v);
  void set_extra_kwargs(boost::json::object v);

 private:
  SearchConfig() = default;
  Fields fields() const;

  HybridSearchType search_type_ = HybridSearchType::FULLTEXT;
  std::string field_{};
  double weight_ = 1.0;
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker_{};
  std::optional<std::int64_t> top_k_{};
  boost::json::object extra_kwargs_{};
};

// Per-field chunk-vector pairs, in the caller's field order. Position i of every
// field's list belongs to chunk i of the call's chunk list.
using FieldChunkVectors = std::vector<std::pair<std::string, std::vector<ChunkVector>>>;
// Per-field query vectors.
using FieldVectors = std::vector<std::pair<std::string, tavlo_inference::Vector>>;

struct HybridCreateFromVectorArgs {
  std::optional<FieldChunkVectors> dense_vectors{};
  BatchSize batch_size{};
  Kwargs kwargs{};
};

struct HybridRetrieveByVectorArgs {
  std::optional<std::string> query{};
  std::optional<FieldVectors> dense_vectors{};
  Filters filters{};
  Options options{};
  Kwargs kwargs{};
};

class BaseHybridCapability : public DataStoreCapability {
 public:
  // (ConstructionKey, CapabilityOptions): see DataStoreCapability.
  using DataStoreCapability::DataStoreCapability;

  // Stores chunks in batches, each encrypted then handed to do_create. An empty list
  // returns at once, without a span or any check.
  Task<void> create(std::vector<Chunk> chunks, CreateArgs args = {});
  // Stores chunks with precomputed per-field vectors, in batches. `chunks` may be
  // empty when the pairs carry the chunks (those of the first non-empty field list).
  // Pairs are matched to chunks by position; each batch gets the pairs at its own
  // positions in every field. A field list too short for a batch fails that batch
  // before its hook call (DatastoreValueError).
  Task<void> create_from_vector(std::vector<Chunk> chunks, HybridCreateFromVectorArgs args = {});
  // Validates ("retrieve"), then do_retrieve, then decrypts in the hook's order.
  Task<std::vector<Chunk>> retrieve(std::string query, RetrieveArgs args = {});
  // Validates ("retrieve_by_vector"), then do_retrieve_by_vector, then decrypts.
  Task<std::vector<Chunk>> retrieve_by_vector(HybridRetrieveByVectorArgs args = {});

  // The pairs at positions [start, start + count) of every field, fields in order.
  static FieldChunkVectors slice_dense_vectors_for_batch(const FieldChunkVectors& dense_vectors,
                                                         std::size_t start, std::size_t count);

 protected:
  SpanCapability observability_capability() const override { return SpanCapability::HYBRID; }

  // One batch, encrypted when enabled.
  virtual Task<void> do_create(std::vector<Chunk> chunks, Kwargs kwargs) = 0;
  // One batch and the per-field pairs of exactly this batch (or none); chunks and the
  // chunks inside the pairs encrypted when enabled, vectors as the caller gave them.
  virtual Task<void> do_create_from_vector(std::vector<Chunk> chunks, std::optional<FieldChunkVectors> dense_vectors,
                                           Kwargs kwargs) = 0;
  // Hybrid search by query text; chunks as stored.
  virtual Task<std::vector<Chunk>> do_retrieve(std::string query, Filters filters, Options options,
                                               Kwargs kwargs) = 0;
  // Hybrid search with per-field query vectors and an optional query text.
  virtual Task<std::vector<Chunk>> do_retrieve_by_vector(std::optional<std::string> query,
                                                         std::optional<FieldVectors> dense_vectors, Filters filters,
                                                         Options options, Kwargs kwargs) = 0;

  Task<void> create_with_encryption(std::vector<Chunk> chunks, Kwargs kwargs);
  Task<void> create_from_vector_with_encryption(std::vector<Chunk> chunks,
                                                std::optional<FieldChunkVectors> dense_vectors, Kwargs kwargs);
};

}  // namespace tavlo_datastore::core::capabilities

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::core::capabilities::HybridSearchType> {
  using E = tavlo_datastore::core::capabilities::HybridSearchType;
  static constexpr std::string_view name = "HybridSearchType";
  static constexpr std::array<std::pair<E, std::string_view>, 2> items{
      {{E::FULLTEXT, "fulltext"}, {E::VECTOR, "vector"}}};
  static constexpr std::array<std::string_view, 2> member_names{"FULLTEXT", "VECTOR"};
};
