#pragma once
// The conformance suite of the chunk stores: every back end with fulltext and vector
// capabilities runs the same generated cases (creates plain, with vectors and with
// embeddings; filtered, ordered and paged retrievals; counts; fuzzy and vector
// retrievals; updates, deletes and clears through either capability) plus fixed
// regression rows, encryption round trips and error kinds, and must answer as the
// Python oracle beside this file (reference_query.py), which restates the in-memory
// store's semantics, except where the back end declares a deviation.
//
// A back end instantiates it once, in its test folder:
//
//   tavlo_conformance::Backend in_memory_backend() {
//     tavlo_conformance::Backend backend;
//     backend.factory = [](tavlo_conformance::StoreRequest request) -> tavlo_core::Task<StorePtr> { ... };
//     backend.deviations.tie_order = tavlo_conformance::TieOrder::UNSPECIFIED;  // and so on
//     return backend;
//   }
//   TAVLO_CONFORMANCE_SUITE(InMemory, in_memory_backend())
//
// Deviations are named fields whose defaults mean "exactly as the in-memory store".
// The generator keeps every case inside what the back end declares (its feature
// support, the values it can store), apart from a few requests outside its feature
// support that must be refused; the oracle gets the deviations that change expected
// answers; the comparison applies the rest (tie order, score scale and tolerance,
// null handling). Cases are deterministic: fixed seeds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_conformance {

using StorePtr = std::shared_ptr<tavlo_datastore::data_store::BaseDataStore>;
using tavlo_datastore::core::filters::EnumSet;
using tavlo_datastore::core::filters::FilterOperator;
using tavlo_datastore::core::filters::QueryFeatureSupport;

// What the suite asks of a back end's factory for each case.
struct StoreRequest {
  // The invoker to register the vector capability with (deterministic: see
  // tests/support/fake_em_invoker.hpp).
  std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker{};
  // Facts about the case a back end may use: "dimension" (the length of the case's
  // vectors, for stores whose index has a fixed dimension), "indexed_fields" (the
  // equality index the in-memory store builds, a list of paths or null) and, when each
  // metadata field holds one kind, "kinds" (metadata key -> "bool", "int", "float",
  // "text", "text_list", "int_list" or "bool_list", for stores with typed fields).
  boost::json::object hints{};
};

// Makes an empty store (a new one, or one cleared) with the fulltext and vector
// capabilities registered through the public API.
using StoreFactory = std::function<tavlo_core::Task<StorePtr>(StoreRequest)>;

// The order of results whose sort keys (or scores, or fuzzy distances) are equal, and
// of results without ordering.
enum class TieOrder {
  STORE_ORDER,  // the order of first insertion, as the in-memory store keeps it
  UNSPECIFIED,  // any order: equal keys are compared as sets, also across a page's edge
};

// How fuzzy retrieval (retrieve_fuzzy) and FUZZY filter clauses match.
enum class FuzzySemantics {
  EXACT,        // edit distance on code points, as the in-memory store computes it
  RECALL_ONLY,  // every exact match is found; more may come; order not compared
  SKIP,         // not compared (give the reason in `fuzzy_skip_reason`)
};

// How TEXT_CONTAINS matches.
enum class TextMatch {
  SUBSTRING,                 // the value occurs in the field's text, case and all
  TOKENS,                    // every word of the value (lower-cased, split on non-word characters) is a word of the field
  SUBSTRING_ASCII_CASELESS,  // a substring, ASCII letters matching either case (SQLite's LIKE)
};

// How filter clauses read values.
enum class FilterLogic {
  PYTHON,  // the in-memory store: Python's values and equality (1 == 1.0 == True)
  // A relational store: SQL's three-valued logic (a clause on a key a chunk lacks is
  // unknown, and so is its negation by NE, NIN or NOT); a metadata value is read as the
  // kind of the filter value (text, number, boolean; an IN list by its members' kinds)
  // and a value of another kind reads as unknown; "id" and "content" are text columns
  // (a number or boolean never equals them); TEXT_CONTAINS looks for the text form of
  // any value (str()); ordering puts numbers, then booleans, then texts of a key, and
  // missing values where the database puts NULL (see nulls_first_ascending).
  SQL,
};

// How vector retrieval ranks and scores.
enum class VectorMetric {
  COSINE,      // cosine similarity, the score
  L2_SQUARED,  // squared Euclidean distance d, nearest first, score 1 / (1 + d + 1e-05)
};

// What becomes of a null metadata value.
enum class NullValues {
  KEPT,     // retrieved as null
  DROPPED,  // the key is absent on retrieval (a null and an absent key filter alike anyway)
};

// The metadata values a back end can store and give back unchanged. Every false field
// keeps such values out of the generated cases.
struct ValueKinds {
  bool nested_maps = true;            // maps inside metadata values ("user": {"name": ...})
  bool nested_lists = true;           // lists inside lists
  bool mixed_type_lists = true;       // lists mixing texts, numbers and booleans
  bool mixed_kinds_per_field = true;  // one key holding texts in one chunk and numbers in another
  bool big_integers = true;           // integers beyond 2^53 (up to 2^64 - 1 and down to -2^63)
  bool dotted_keys = true;            // metadata keys holding "." and the empty key
  bool exact_number_kinds = true;     // 1 comes back as an integer and 1.0 as a float
  NullValues nulls = NullValues::KEPT;
};

struct Deviations {
  // The declared feature support of each capability; the suite also checks that the
  // capabilities declare exactly these. Defaults: the in-memory store's.
  QueryFeatureSupport fulltext_features = in_memory_fulltext_features();
  QueryFeatureSupport vector_features = in_memory_vector_features();

  TieOrder tie_order = TieOrder::STORE_ORDER;

  // Vector scores: the store's score for a cosine similarity c is score_scale(c)
  // (identity when unset); scores agree within score_tolerance * max(1, |expected|),
  // and results whose expected scores lie within that tolerance of each other may
  // come in either order (float32 storage). 0: exactly equal.
  std::function<double(double)> score_scale{};
  double score_tolerance = 0.0;

  FuzzySemantics fuzzy = FuzzySemantics::EXACT;
  std::string fuzzy_skip_reason{};
  TextMatch text_contains = TextMatch::SUBSTRING;
  // True: TEXT_CONTAINS on a field that is not text, or ARRAY_CONTAINS on one that is
  // not a list, fails the query with DatastoreTypeError (the in-memory evaluator);
  // false: such a clause does not match.
  bool evaluation_type_errors = true;

  FilterLogic filter_logic = FilterLogic::PYTHON;
  // FilterLogic::SQL: missing sort values (NULL) come first in ascending order (SQLite,
  // MySQL) or last (PostgreSQL); a sort key's "nulls" overrides it.
  bool nulls_first_ascending = true;
  // The store has a vector capability (false: fulltext only, no vector operations).
  bool vector_capability = true;
  // An update's "metadata" map replaces the stored map (false: it is merged into it).
  bool update_replaces_metadata = false;
  // A delete without filters deletes nothing, whatever its options.
  bool delete_needs_filters = false;
  // An update through the fulltext capability whose filters are absent, or constrain
  // nothing by the filter walker's rules, changes every chunk (deletes keep their rule).
  bool fulltext_updates_without_filters_reach_all = false;
  // Vector search as a table with a vector column answers it (pgvector): a search
  // whose options give no limit, or 0, returns at most this many from the offset
  // (unset: every match, and limit 0 none).
  std::optional<std::size_t> vector_default_limit{};
  // With vector_default_limit: a limit of 0 also gives the default (false: a limit of
  // 0 gives nothing, as without a default).
  bool vector_zero_limit_means_default = false;
  // A delete whose given filters constrain nothing is the logged no-op even when its
  // options select a window (false: the window is deleted).
  bool unconstrained_deletes_ignore_options = false;
  // Chunks stored without a vector take part in vector searches, after every chunk
  // with one, in any order, without a score (false: they are left out).
  bool vector_search_keeps_unembedded = false;
  // A zero vector (stored or queried) has no direction: its chunks rank after every
  // other chunk with a vector, with the score of cosine -1 (false: cosine 0).
  bool zero_vectors_rank_last = false;
  // A vector search on an empty store still refuses a filter the walker refuses (NOT
  // over several members) (false: an empty store answers at once).
  bool empty_vector_search_checks_filters = false;
  // A create whose chunks hold an id already stored (or one id twice) replaces the
  // stored chunk (false: the create fails as a DatastoreRuntimeError and stores none
  // of its chunks).
  bool create_replaces_existing = true;

  ValueKinds values{};
  // The score given to a chunk at creation is stored, given back by fulltext
  // retrieval, and can be filtered and sorted on ("score").
  bool stored_scores = true;
  // Filter keys without the "metadata." prefix ("tags", "a.b", "ID") name top-level
  // metadata keys, and sorting by a field that names nothing fails with TypeError.
  bool unprefixed_keys = true;
  // Sorting on fields that some chunks lack or that hold values of several kinds, with
  // a missing value sorting as the empty text.
  bool sparse_sort_fields = true;
  // The vector is kept in the chunk's metadata under "vector": retrieval gives it
  // back there, and any list stored there through the fulltext capability is a vector.
  bool vector_in_metadata = true;
  // Vectors and query vectors of several lengths in one store (a query meets a
  // vector of another length).
  bool mixed_dimensions = true;
  VectorMetric vector_metric = VectorMetric::COSINE;
  // Chunks stored without a vector (through the fulltext capability) take part in
  // vector retrievals with a zero vector of the case's dimension, ranked and scored
  // like any other (with L2_SQUARED).
  bool placeholder_vectors = false;
  // Filters the back end can express (a translation that refuses the others with
  // DatastoreNotImplementedError, or a server that refuses them): the generator draws
  // every filter again until this holds, and the fixed tests skip their filters for
  // which it does not. Unset: every filter.
  std::function<bool(const tavlo_datastore::core::filters::FilterInput&)> expressible{};
  // The comparison operators on "content" (EQ with a whole text, say) in the fixed
  // tests.
  bool content_filters = true;
  // NIN matches a record whose field is missing or null (as NE does).
  bool nin_matches_missing = false;
  // NOT over one clause (or a group standing for one) is that clause with the inverse
  // operator (EQ and NE, GT and LTE, LT and GTE, IN and NIN), so a missing field
  // follows the inverse operator's rule rather than negating the clause's.
  bool negation_by_inverse = false;
  // The store narrows candidates by the hinted equality index before evaluating
  // (only visible in which evaluation errors surface).
  bool index_hint = true;
  // delete_ with limit, offset and ordering deletes the selected window.
  bool delete_by_options = true;
  // Creates, updates, deletes and clears go through the fulltext capability too
  // (false: only through the vector capability, whose collection the fulltext
  // capability reads but cannot write to).
  bool fulltext_writes = true;
  // NOT trees are evaluated (false: the back end's server has no negation; the
  // generator makes none).
  bool not_condition = true;
  // Declared operators the back end refuses when it translates a filter (its
  // translator raises DatastoreNotImplementedError): the generator leaves them out.
  EnumSet<FilterOperator> untranslated_operators{};
  // The largest offset + limit a retrieval may ask for, and the most chunks a case
  // holds; unset: no limit.
  std::optional<std::size_t> max_result_window{};

  // Search engines with analysed text (the Elasticsearch family):
  // - false: range operators (>, <, >=, <=) never meet text values (the engine compares
  //   analysed terms, not code points), and only numbers are sort keys (text fields
  //   cannot be sorted on);
  bool text_ranges_and_sorts = true;
  // - false: a clause on "id" uses only ==, !=, in, nin and exists (the document id
  //   admits no ranges or text matching: the store refuses them);
  bool id_range_filters = true;
  // - false: != and nin never meet a field that some chunk lacks (the engine's negation
  //   admits chunks without the field, the evaluator does not), and neither exists nor
  //   all meets a list field or an empty list (an empty list counts as absent, and an
  //   empty conjunction admits every chunk);
  bool negations_on_missing_fields = true;
  // - false: text_contains and fuzzy values and fuzzy queries are ASCII words (analysers
  //   tokenise and fold other scripts and symbols their own way);
  bool unicode_text_matching = true;
  // - the number of results a retrieval without a limit gives (the engine's page size):
  //   every generated retrieval then carries a limit; unset: all results;
  std::optional<std::size_t> default_page_size{};
  // - false: no vector (stored or queried) has zero magnitude (cosine similarity is
  //   undefined there and the engine refuses it);
  bool zero_vectors = true;
  // - false: clauses never carry a null value (the store refuses them, or its filter
  //   language has no null: Milvus);
  bool null_filter_values = true;
  // - the largest fuzzy edit distance the store accepts (larger ones are refused);
  std::int64_t max_fuzzy_distance = 3;
  // - false: the server cannot update or delete by query (a test server without those
  //   endpoints): no update, delete or clear is generated; the back end tests those
  //   paths elsewhere.
  bool writes_by_query = true;

  // Stores whose index fields have a type each (the Redis store):
  // - keys the back end matches as analysed text (tokenised, case-folded, stemmed):
  //   generated cases neither filter nor sort on them;
  std::vector<std::string> analysed_keys{};
  // - false: TEXT_CONTAINS is left out (the back end takes it on analysed text only);
  bool text_contains_on_exact_fields = true;
  // - false: the empty text is kept out of stored and filter values (an index holds no
  //   empty value);
  bool empty_texts = true;
  // - false: a field of one kind never holds null.
  bool typed_nulls = true;

  // Awaited after every write before the next operation (eventual consistency).
  std::function<tavlo_core::Task<void>(StorePtr)> refresh{};

  static QueryFeatureSupport in_memory_fulltext_features();
  static QueryFeatureSupport in_memory_vector_features();
};

struct Backend {
  StoreFactory factory{};
  Deviations deviations{};
  // A reason to skip the whole suite (a test server's variable unset), or nullopt.
  std::function<std::optional<std::string>()> skip_reason{};
  // Number of generated cases: small stores with mixed operations, and bulk vector
  // stores (80 to 160 chunks). The cases are split over three tests (shards), which
  // CTest can run in parallel.
  int random_cases = 300;
  int bulk_cases = 12;
};

// Setup the instantiations share.
//
// The skip reason of a suite on a test server: "<variable> is not set" while that
// environment variable is unset or empty.
std::function<std::optional<std::string>()> skip_unless_set(std::string variable);
// The request's "dimension" hint, or `fallback` without one.
std::int64_t dimension_hint(const StoreRequest& request, std::int64_t fallback = 3);
// The deviations of a store on a server that keeps each chunk in fields of its own:
// ties in the server's order; no type errors from evaluation; integers beyond 2^53
// and keys holding "." are not kept exactly; no stored scores; keys need the
// "metadata." prefix; the vector is not part of the metadata; one dimension per store;
// no index hint.
void declare_server_schema(Deviations& d);

// Chunks as the suite's generator makes them, for tests outside the suite (such as
// differential tests of other store interfaces): `count` chunks with ids "c0", "c1",
// ..., contents and metadata as the generated cases hold them within `deviations`
// (values, sparse fields, stored scores), and one vector of `dimension` per chunk,
// never all zeros: small integers (many ties) or, with `continuous_vectors`, uniform
// reals in [-0.5, 0.5). Deterministic for a seed.
struct GeneratedChunks {
  std::vector<tavlo_core::Chunk> chunks;
  std::vector<std::vector<double>> vectors;
};
GeneratedChunks generate_chunks(std::uint64_t seed, std::size_t count, std::size_t dimension,
                                const Deviations& deviations = {}, bool continuous_vectors = false);

// The suite's tests. Each skips (GTEST_SKIP) when the back end gives a skip reason.
void run_random_operations(const Backend& backend, int shard);
void run_regression_rows(const Backend& backend);
void run_encryption_round_trips(const Backend& backend);
void run_error_kinds(const Backend& backend);
void run_declared_features(const Backend& backend);
// Filters whose key or value text is not UTF-8 (the rows of
// tests/support/translation_golden.hpp) are refused by retrievals, counts, updates and
// deletes with the walker's DatastoreValueError, and nothing changes, while the stored
// texts hold a well-formed character that ends with those bytes.
void run_invalid_text_filters(const Backend& backend);

}  // namespace tavlo_conformance

// Defines the tests of the suite for a back end: Name##Conformance.<test>.
#define TAVLO_CONFORMANCE_SUITE(Name, backend_expression)                                    \
  namespace {                                                                                \
  const ::tavlo_conformance::Backend& Name##_conformance_backend() {                         \
    static const ::tavlo_conformance::Backend backend = (backend_expression);                \
    return backend;                                                                          \
  }                                                                                          \
  }                                                                                          \
  TEST(Name##Conformance, RandomOperationsShard0) {                                          \
    ::tavlo_conformance::run_random_operations(Name##_conformance_backend(), 0);             \
  }                                                                                          \
  TEST(Name##Conformance, RandomOperationsShard1) {                                          \
    ::tavlo_conformance::run_random_operations(Name##_conformance_backend(), 1);             \
  }                                                                                          \
  TEST(Name##Conformance, RandomOperationsShard2) {                                          \
    ::tavlo_conformance::run_random_operations(Name##_conformance_backend(), 2);             \
  }                                                                                          \
  TEST(Name##Conformance, RegressionRows) {                                                  \
    ::tavlo_conformance::run_regression_rows(Name##_conformance_backend());                  \
  }                                                                                          \
  TEST(Name##Conformance, EncryptionRoundTrips) {                                            \
    ::tavlo_conformance::run_encryption_round_trips(Name##_conformance_backend());           \
  }                                                                                          \
  TEST(Name##Conformance, ErrorKinds) { ::tavlo_conformance::run_error_kinds(Name##_conformance_backend()); } \
  TEST(Name##Conformance, DeclaredFeatures) {                                                \
    ::tavlo_conformance::run_declared_features(Name##_conformance_backend());                \
  }                                                                                          \
  TEST(Name##Conformance, InvalidTextFilters) {                                              \
    ::tavlo_conformance::run_invalid_text_filters(Name##_conformance_backend());             \
  }
