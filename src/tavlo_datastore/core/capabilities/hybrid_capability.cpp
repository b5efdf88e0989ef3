/*
 * Defines SearchConfig, a validated record of one hybrid search leg, and the template methods of
 * the hybrid capability. The constructor, every setter and from_json all end in
 * build_search_config. It gathers per-field errors in a RecordValidator, raises them together, and
 * then applies the cross-field rule. On the capability side, the create paths batch and encrypt
 * chunks before the do_ hooks. create_from_vector also slices each field's dense chunk-vector
 * pairs so they line up with each batch. The retrievals pass a fetch closure over their hook to
 * run_observed_retrieval.
 */
#include "tavlo_datastore/core/capabilities/hybrid_capability.hpp"

#include <algorithm>

#include "tavlo_core/record.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::core::capabilities {

namespace {

namespace ri = tavlo_core::record_input;

// The same message is used for a negative weight by the constructor and by from_json.
constexpr std::string_view kWeightBound = "Input should be greater than or equal to 0";

// Checks the fields in their order, each failure reported at its field; then the
// record-level rule, only when every field passed.
SearchConfig build_search_config(tavlo_core::RecordValidator& v, SearchConfig::Fields fields,
                                 SearchConfig (*make)(SearchConfig::Fields)) {
  // A missing search type is recorded but checking goes on, so one call can report several fields
  // at once.
  if (!fields.search_type) v.add("search_type", "Field required", "missing");
  if (!fields.field) {
    v.add("field", "Field required", "missing");
  } else {
    v.check("field", [&] { fields.field = SearchConfig::validate_field_not_empty(std::move(*fields.field)); });
  }
  // Written as a negated comparison, this also rejects NaN, since NaN >= 0.0 is false. So -0.5 and
  // NaN fail while 0.0 passes.
  if (!(fields.weight >= 0.0)) v.add("weight", std::string(kWeightBound), "greater_than_equal");
  v.check("top_k", [&] { fields.top_k = SearchConfig::validate_top_k(fields.top_k); });
  // This first raise stops before make, so make may dereference search_type and field without
  // checking them.
  v.raise_if_failed();
  SearchConfig config = make(std::move(fields));
  // The record-level rule is reported under an empty field name. It is reached only when every
  // field passed, for example a VECTOR search without an invoker.
  v.check("", [&] { config.validate_search_requirements(); });
  v.raise_if_failed();
  return config;
}

}  // namespace

SearchConfig::SearchConfig(Fields fields) {
  tavlo_core::RecordValidator v("SearchConfig");
  *this = build_search_config(v, std::move(fields), [](Fields f) {
    // The lambda captures nothing, so it converts to the function pointer that build_search_config
    // takes. It runs only after the field checks have passed.
    SearchConfig out;
    out.search_type_ = *f.search_type;
    out.field_ = std::move(*f.field);
    out.weight_ = f.weight;
    out.em_invoker_ = std::move(f.em_invoker);
    out.top_k_ = f.top_k;
    out.extra_kwargs_ = std::move(f.extra_kwargs);
    return out;
  });
}

// Gives copies of all members. The copied em_invoker pointer shares the same invoker object.
SearchConfig::Fields SearchConfig::fields() const {
  return {.search_type = search_type_,
          .field = field_,
          .weight = weight_,
          .em_invoker = em_invoker_,
          .top_k = top_k_,
          .extra_kwargs = extra_kwargs_};
}

// A setter builds the record anew from its fields with the one value replaced, so
// that every check of construction applies; a refusal leaves *this untouched.
void SearchConfig::set_search_type(HybridSearchType v) {
  auto f = fields();
  f.search_type = v;
  *this = SearchConfig(std::move(f));
}

void SearchConfig::set_field(std::string v) {
  auto f = fields();
  f.field = std::move(v);
  *this = SearchConfig(std::move(f));
}

void SearchConfig::set_weight(double v) {
  auto f = fields();
  f.weight = v;
  *this = SearchConfig(std::move(f));
}

// Clearing the invoker on a VECTOR config fails the record rule and throws, and *this keeps its
// old invoker.
void SearchConfig::set_em_invoker(std::shared_ptr<tavlo_inference::BaseEMInvoker> v) {
  auto f = fields();
  f.em_invoker = std::move(v);
  *this = SearchConfig(std::move(f));
}

// nullopt removes the limit; 0 or a negative value throws TOP_K_MESSAGE and leaves *this
// unchanged.
void SearchConfig::set_top_k(std::optional<std::int64_t> v) {
  auto f = fields();
  f.top_k = v;
  *this = SearchConfig(std::move(f));
}

void SearchConfig::set_extra_kwargs(boost::json::object v) {
  auto f = fields();
  f.extra_kwargs = std::move(v);
  *this = SearchConfig(std::move(f));
}

// Each key is read only if present. A missing search_type or field is reported as "missing", while
// weight, top_k and extra_kwargs keep the Fields defaults. The invoker comes only from the
// em_invoker parameter.
SearchConfig SearchConfig::from_json(const boost::json::value& input,
                                     std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker) {
  tavlo_core::RecordValidator v("SearchConfig");
  const auto& obj = ri::as_object(input);
  Fields fields;
  fields.em_invoker = std::move(em_invoker);
  if (const auto* type = obj.if_contains("search_type")) {
    v.check("search_type", [&] {
      const auto text = ri::as_string(*type);
      // Text that names no HybridSearchType member becomes the ValueError recorded at
      // "search_type".
      auto member = internal::try_parse_enum<HybridSearchType>(text);
      if (!member) throw tavlo_core::ValueError("Input should be 'fulltext' or 'vector'");
      fields.search_type = *member;
    });
  } else {
    v.add("search_type", "Field required", "missing");
  }
  if (const auto* field = obj.if_contains("field")) {
    v.check("field", [&] { fields.field = validate_field_not_empty(ri::as_string(*field)); });
  } else {
    v.add("field", "Field required", "missing");
  }
  if (const auto* weight = obj.if_contains("weight")) {
    v.check("weight", [&] {
      fields.weight = ri::as_double(*weight);
      // The same NaN-rejecting comparison as in build_search_config.
      if (!(fields.weight >= 0.0)) throw tavlo_core::ValueError(std::string(kWeightBound));
    });
  }
  // A JSON value cannot be an invoker instance, so any non-null em_invoker key is an error. A null
  // one is ignored and the parameter is kept.
  if (const auto* invoker = obj.if_contains("em_invoker"); invoker && !invoker->is_null()) {
    v.add("em_invoker", "Input should be an instance of BaseEMInvoker", "is_instance_of");
  }
  // A null top_k counts as absent and leaves the limit unset.
  if (const auto* top_k = obj.if_contains("top_k"); top_k && !top_k->is_null()) {
    v.check("top_k", [&] { fields.top_k = validate_top_k(ri::as_int(*top_k)); });
  }
  if (const auto* extra = obj.if_contains("extra_kwargs")) {
    v.check("extra_kwargs", [&] { fields.extra_kwargs = ri::as_object(*extra); });
  }
  // All JSON errors are raised together here. The constructor that follows checks field and top_k
  // again and applies the record rule.
  v.raise_if_failed();
  return SearchConfig(std::move(fields));
}

std::string SearchConfig::validate_field_not_empty(std::string field) {
  // What is returned and stored is the py_strip result, not the input. The emptiness check applies
  // to that result.
  auto stripped = internal::py_strip(field);
  if (stripped.empty()) throw DatastoreValueError(std::string(FIELD_EMPTY_MESSAGE));
  return stripped;
}

std::optional<std::int64_t> SearchConfig::validate_top_k(std::optional<std::int64_t> top_k) {
  // Only a present value of zero or less is rejected: 5 passes, 0 and -1 throw, and nullopt
  // passes.
  if (top_k && *top_k <= 0) throw DatastoreValueError(std::string(TOP_K_MESSAGE));
  return top_k;
}

const SearchConfig& SearchConfig::validate_search_requirements() const {
  // Only VECTOR searches need an invoker; a FULLTEXT config with a null invoker passes.
  if (search_type_ == HybridSearchType::VECTOR && !em_invoker_) {
    throw DatastoreValueError(std::string(VECTOR_INVOKER_MESSAGE));
  }
  return *this;
}

// ---- the hybrid template ----

Task<void> BaseHybridCapability::create(std::vector<Chunk> chunks, CreateArgs args) {
  // This has the same shape as the fulltext create. args lives in the coroutine frame while the
  // batches run, and each batch gets a copy of kwargs.
  utils::AsyncBatchFn<Chunk> per_batch = [&](std::vector<Chunk> batch) -> Task<void> {
    return create_with_encryption(std::move(batch), args.kwargs);
  };
  co_await run_batched_create<Chunk>(SpanOperation::CREATE, std::move(chunks), args.batch_size, std::move(per_batch));
}

Task<void> BaseHybridCapability::create_with_encryption(std::vector<Chunk> chunks, Kwargs kwargs) {
  auto encrypted = encrypt_chunks(std::move(chunks));
  co_await do_create(std::move(encrypted), std::move(kwargs));
}

Task<void> BaseHybridCapability::create_from_vector(std::vector<Chunk> chunks, HybridCreateFromVectorArgs args) {
  // Uses the first field, in the map's iteration order, whose pairs list is non-empty.
  const FieldChunkVectors* dense = args.dense_vectors ? &*args.dense_vectors : nullptr;
  const std::vector<ChunkVector>* first_pairs = nullptr;
  if (dense) {
    for (const auto& [field, pairs] : *dense) {
      if (!pairs.empty()) {
        first_pairs = &pairs;
        break;
      }
    }
  }
  // With no chunks and no non-empty pairs there is nothing to store. The call returns without
  // batching.
  if (chunks.empty() && !first_pairs) co_return;
  // Without explicit chunks, the chunks are taken from the first non-empty field. For example,
  // dense {"body": [(c1, v1), (c2, v2)]} gives chunks [c1, c2].
  if (chunks.empty()) {
    chunks.reserve(first_pairs->size());
    for (const auto& pair : *first_pairs) chunks.push_back(pair.first);
  }
  // Slicing happens only when the dense map has at least one field. Otherwise each batch gets
  // nullopt.
  const bool slice = dense && !dense->empty();
  // Batches run in order, one after another: the offset is the position of the
  // batch's first chunk in the chunk list of the call.
  std::size_t offset = 0;
  // offset is captured by reference and advanced after each slice. With 5 chunks and batch size 2,
  // the batches get (start 0, count 2), (2, 2) and (4, 1).
  utils::AsyncBatchFn<Chunk> per_batch = [&](std::vector<Chunk> batch) -> Task<void> {
    std::optional<FieldChunkVectors> batch_pairs;
    // A field with too few pairs throws here, failing this batch. Batches before it have already
    // been handed on.
    if (slice) batch_pairs = slice_dense_vectors_for_batch(*dense, offset, batch.size());
    offset += batch.size();
    return create_from_vector_with_encryption(std::move(batch), std::move(batch_pairs), args.kwargs);
  };
  co_await run_batched_create<Chunk>(SpanOperation::CREATE_FROM_VECTOR, std::move(chunks), args.batch_size,
                                     std::move(per_batch));
}

// Each field keeps the pairs in [start, start + count). In the error, the position reported is
// max(size, start): with 3 pairs, start 4 and count 1, the message names position 4.
FieldChunkVectors BaseHybridCapability::slice_dense_vectors_for_batch(const FieldChunkVectors& dense_vectors,
                                                                      std::size_t start, std::size_t count) {
  FieldChunkVectors out;
  out.reserve(dense_vectors.size());
  for (const auto& [field, pairs] : dense_vectors) {
    if (pairs.size() < start + count) {
      throw DatastoreValueError("Dense vectors for field '" + field + "' hold " + std::to_string(pairs.size()) +
                                " pairs, but chunk position " + std::to_string(std::max(pairs.size(), start)) +
                                " needs one. Provide one chunk-vector pair per chunk and retry.");
    }
    // The pairs are copied, so the caller's map stays whole for later batches.
    out.emplace_back(field, std::vector<ChunkVector>(pairs.begin() + static_cast<std::ptrdiff_t>(start),
                                                     pairs.begin() + static_cast<std::ptrdiff_t>(start + count)));
  }
  return out;
}

Task<void> BaseHybridCapability::create_from_vector_with_encryption(std::vector<Chunk> chunks,
                                                                   std::optional<FieldChunkVectors> dense_vectors,
                                                                   Kwargs kwargs) {
  // Without encryption, or when it is disabled, the chunks and vectors pass through unchanged, and
  // even an empty dense map is passed on as is.
  auto enc = encryption();
  if (enc && enc->is_enabled()) {
    if (!chunks.empty()) chunks = enc->encrypt_chunks(std::move(chunks));
    // With encryption on, an empty map is passed on as nullopt.
    if (dense_vectors && dense_vectors->empty()) dense_vectors.reset();
    if (dense_vectors) {
      // One encryption call per field, separate from the chunk list's.
      for (auto& [field, pairs] : *dense_vectors) {
        std::vector<Chunk> plain;
        plain.reserve(pairs.size());
        // Each pair's chunk is moved out, encrypted with the rest of its field's chunks, and
        // written back by position, so the vectors stay with their pairs.
        for (auto& pair : pairs) plain.push_back(std::move(pair.first));
        auto encrypted = enc->encrypt_chunks(std::move(plain));
        for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i].first = std::move(encrypted[i]);
      }
    }
  }
  co_await do_create_from_vector(std::move(chunks), std::move(dense_vectors), std::move(kwargs));
}

Task<std::vector<Chunk>> BaseHybridCapability::retrieve(std::string query, RetrieveArgs args) {
  auto fetch = [&](Filters filters, Options options) {
    return do_retrieve(std::move(query), std::move(filters), std::move(options), std::move(args.kwargs));
  };
  co_return co_await run_observed_retrieval(SpanOperation::RETRIEVE, std::move(args.filters),
                                            std::move(args.options), std::move(fetch));
}

// The query and dense vectors reach the hook unchecked; only filters and options go through
// run_observed_retrieval.
Task<std::vector<Chunk>> BaseHybridCapability::retrieve_by_vector(HybridRetrieveByVectorArgs args) {
  auto fetch = [&](Filters filters, Options options) {
    return do_retrieve_by_vector(std::move(args.query), std::move(args.dense_vectors), std::move(filters),
                                 std::move(options), std::move(args.kwargs));
  };
  co_return co_await run_observed_retrieval(SpanOperation::RETRIEVE_BY_VECTOR, std::move(args.filters),
                                            std::move(args.options), std::move(fetch));
}

// The declared bodies: reached only when a back end defers to them.
Task<void> BaseHybridCapability::do_create(std::vector<Chunk>, Kwargs) {
  // The unreached co_return makes these bodies coroutines that return the declared Task.
  throw DatastoreNotImplementedError();
  co_return;
}
Task<void> BaseHybridCapability::do_create_from_vector(std::vector<Chunk>, std::optional<FieldChunkVectors>, Kwargs) {
  throw DatastoreNotImplementedError();
  co_return;
}
Task<std::vector<Chunk>> BaseHybridCapability::do_retrieve(std::string, Filters, Options, Kwargs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Chunk>{};
}
Task<std::vector<Chunk>> BaseHybridCapability::do_retrieve_by_vector(std::optional<std::string>,
                                                                     std::optional<FieldVectors>, Filters, Options,
                                                                     Kwargs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Chunk>{};
}

}  // namespace tavlo_datastore::core::capabilities
