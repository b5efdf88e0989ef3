#pragma once
// ElasticsearchVectorDataStore: the older vector-store contract and the cache mixin
// over one Elasticsearch index, through a dense-vector adapter (an ElasticClient given
// as `connection`, which stays the caller's and is never closed, or one the adapter
// makes from the URL or cloud id and credentials).
//
//   ElasticsearchVectorDataStore::Args args{.index_name = "docs", .embedding = invoker,
//                                           .url = "http://127.0.0.1:9200"};
//   auto store = ElasticsearchVectorDataStore::create(std::move(args));
//   std::vector<std::string> ids = co_await store->add_chunks(std::move(chunks));
//   ElasticsearchQueryArgs query{.top_k = 5};
//   std::vector<Chunk> found = co_await store->query("solar", std::move(query));
//
// A chunk is one document under the chunk's id: {<query_field>: content,
// <vector_query_field>: the embedding of the content, "metadata": {...}}. The adapter
// embeds with the store's `embedding` (an invoker, wrapped in EMInvokerEmbeddings, or an
// Embeddings object); without one, add_chunks, query and the cache's store and
// semantic match raise DatastoreValueError, and every other operation works. The first
// add into a missing index creates it (see dense_vector_store_internal.hpp): vectors
// as a dense_vector of the first vector's length, metadata texts with a keyword
// sub-field of METADATA_KEYWORD_IGNORE_ABOVE (10,922) UTF-16 units.
//
// Reads:
// - query / query_by_vector: kNN searches; scores are the engine's (for cosine, (1 + c)
//   / 2). A hit's chunk id is its metadata's "chunk_id", else the document id, else its
//   metadata's "id". Retrieval parameters (ElasticsearchRetrievalParams, or the JSON
//   map of the contract): "size", "fetch_k", "filter" (query DSL, a clause or a list),
//   "filters" (its former name, with a warning), and as callables custom_query and
//   doc_builder.
// - query_by_field: a plain search of the parameters' "filter" (match_all without one).
// - query_by_id and clear: DatastoreNotImplementedError.
// - bm25_query, autocomplete, autosuggest, shingles: log a failed request and answer an
//   empty list. The engine takes no BM25 k1/b inside a query: valid values are logged
//   once as not applied and the query runs without them; invalid ones give the error
//   line and an empty list.
// A cache entry is the document with the key's id (cache_entry_id), the key as content
// and the entry metadata: a second store of the key, from any program, replaces the
// whole document, and then deletes the documents of the key under other ids (kept
// beside it by earlier versions), found by a search. Exact look-ups and deletions by
// key use "metadata.original_key.keyword" (a key longer than the keyword sub-field
// keeps is refused by store_cache). The evictions take cache entries only (documents
// whose metadata holds "original_key"): the LRU and LFU evictions search the entries
// to delete among those that carry "last_used_at" / "access_count" (none, also on an
// index that has never held the field: nothing is deleted), then delete exactly those.
// Before the first write makes the index, the cache holds nothing: its look-ups miss,
// and its evictions and deletions by key delete nothing (get_size, query,
// query_by_vector and query_by_field fail there: no index).
// Deletions and writes refresh the index unless the caller passes "refresh".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/_elastic_core/search.hpp"
#include "tavlo_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

namespace tavlo_datastore::net {
class ElasticClient;
}  // namespace tavlo_datastore::net

namespace tavlo_datastore::data_store::elastic_core {
class ElasticLikeCore;
}  // namespace tavlo_datastore::data_store::elastic_core

namespace tavlo_datastore::vector_data_store {

using data_store::elastic_core::CustomQuery;
using data_store::elastic_core::DenseVectorStrategy;
using data_store::elastic_core::DocBuilder;
using data_store::elastic_core::ElasticsearchDenseVectorStore;

// The least number of candidates of the store's kNN searches.
inline constexpr std::int64_t ELASTICSEARCH_DEFAULT_FETCH_K = 50;

// Construction options of ElasticsearchVectorDataStore.
struct ElasticsearchVectorDataStoreArgs {
  // One index of lowercase letters, digits, '-', '_' and '.' (no pattern, list or
  // "_all": DatastoreValueError).
  std::string index_name{};
  StoreEmbedding embedding{};
  // A client of the Elasticsearch engine (another engine's: DatastoreTypeError); none:
  // the adapter makes one from the options below.
  std::shared_ptr<net::ElasticClient> connection{};
  std::optional<std::string> url{};
  std::optional<std::string> cloud_id{};
  std::optional<std::string> user{};
  std::optional<std::string> api_key{};
  std::optional<std::string> password{};
  std::string vector_query_field{"vector"};
  std::string query_field{"text"};
  // The vector field's similarity when the store creates the index: "COSINE" (the
  // default), "DOT_PRODUCT", "EUCLIDEAN_DISTANCE", "MAX_INNER_PRODUCT".
  std::optional<std::string> distance_strategy{};
  // None: a dense-vector strategy that is not hybrid.
  std::optional<DenseVectorStrategy> strategy{};
  // Seconds; the time-out of the client the adapter makes.
  std::int64_t request_timeout = constants::DEFAULT_REQUEST_TIMEOUT;
};

// Retrieval parameters of query, query_by_vector and query_by_field.
struct ElasticsearchRetrievalParams {
  // Hits asked for, in place of the operation's own count.
  std::optional<std::int64_t> size{};
  // The least number of kNN candidates (none: ELASTICSEARCH_DEFAULT_FETCH_K).
  std::optional<std::int64_t> fetch_k{};
  // A query-DSL clause or a list of them (query_by_field's whole query).
  std::optional<boost::json::value> filter{};
  // The former name of `filter`: when set and not empty it takes filter's place, with
  // a deprecation warning.
  std::optional<boost::json::value> filters{};
  CustomQuery custom_query{};
  DocBuilder doc_builder{};

  // Reads "size" and "fetch_k" (integers or null), "filter" and "filters"; other keys
  // are ignored (a callable cannot travel in JSON).
  static ElasticsearchRetrievalParams from_json(const boost::json::object& params);
};

// The arguments of the kNN search that _prepare_search_params gives.
struct ElasticsearchSearchParams {
  std::int64_t k = 0;
  std::optional<boost::json::value> filter{};
  std::int64_t num_candidates = 0;
  CustomQuery custom_query{};
  DocBuilder doc_builder{};
};

struct ElasticsearchQueryArgs {
  std::int64_t top_k = constants::DEFAULT_TOP_K;
  std::optional<ElasticsearchRetrievalParams> retrieval_params{};
};

struct ElasticsearchQueryByVectorArgs {
  std::int64_t top_k = constants::DEFAULT_TOP_K;
  double min_similarity = DEFAULT_MIN_SIMILARITY;
  std::optional<ElasticsearchRetrievalParams> retrieval_params{};
};

struct Bm25QueryArgs {
  std::int64_t top_k = constants::DEFAULT_TOP_K;
  // None or empty: ["text"].
  std::optional<std::vector<std::string>> search_fields{};
  // A query-DSL clause, a list of clauses, or a map of metadata values.
  std::optional<boost::json::value> filter{};
  // Former way to give a metadata map (with a warning).
  std::optional<boost::json::object> metadata{};
  std::optional<boost::json::value> k1{};
  std::optional<boost::json::value> b{};
  // Former names "filters" and "size"; any other is ignored with a warning.
  Kwargs kwargs{};
};

struct AutocompleteArgs {
  // The completion field.
  std::string field{};
  std::int64_t size = 20;
  std::int64_t fuzzy_tolerance = 1;
  std::int64_t min_prefix_length = 3;
  // The suggester's contexts (context name -> accepted values).
  std::optional<boost::json::object> filter_query{};
};

struct AutosuggestArgs {
  std::vector<std::string> search_fields{};
  // The field whose values the suggestions are.
  std::string autocomplete_field{};
  std::int64_t size = 20;
  std::int64_t min_length = 3;
  // One query-DSL clause the matching documents must meet.
  std::optional<boost::json::object> filter_query{};
};

struct ShinglesArgs {
  std::string field{};
  std::int64_t size = 20;
  std::int64_t min_length = 3;
  std::int64_t max_length = 30;
  std::optional<boost::json::object> filter_query{};
};

struct AddEmbeddingsArgs {
  // One map and one id per pair (none: empty maps, new ids).
  std::optional<std::vector<boost::json::object>> metadatas{};
  std::optional<std::vector<std::string>> ids{};
  // Parameters of the bulk request ("refresh", ...).
  Kwargs kwargs{};
};

class ElasticsearchVectorDataStore : public BaseVectorDataStore, public mixin::CacheCompatibleMixin {
 public:
  using Args = ElasticsearchVectorDataStoreArgs;

  // Sends no request. Refusals: the index name (DatastoreValueError), a connection of
  // another engine (DatastoreTypeError "`connection` must be an instance of
  // AsyncElasticsearch. Pass a value of the supported type and retry."), an unknown
  // distance strategy (DatastoreValueError), the client factory's errors.
  static std::shared_ptr<ElasticsearchVectorDataStore> create(Args args);
  ElasticsearchVectorDataStore(ConstructionKey key, Args args);
  ~ElasticsearchVectorDataStore() override;

  const std::string& index_name() const noexcept { return index_name_; }
  const std::shared_ptr<ElasticsearchDenseVectorStore>& vector_store() const noexcept { return vector_store_; }
  // The adapter's client (the connection given, or its own).
  const std::shared_ptr<net::ElasticClient>& client() const;

  // kNN search of the text: up to `size` (else top_k) chunks with the engine's scores,
  // best first. (These typed overloads hide the contract's; through
  // BaseVectorDataStore the parameters are a JSON map.)
  Task<std::vector<Chunk>> query(std::string query, ElasticsearchQueryArgs args = {});
  // kNN search of the vector: of the first top_k hits, those scoring at least
  // min_similarity.
  Task<std::vector<Chunk>> query_by_vector(tavlo_inference::Vector vector, ElasticsearchQueryByVectorArgs args = {});
  // Deletes every document the query clause matches (a delete by query); the named
  // arguments are its parameters. (Through BaseVectorDataStore: the named argument
  // "query" and further ones.)
  Task<void> delete_chunks(boost::json::object query, Kwargs kwargs = {});
  // Writes the (text, vector) pairs as they are; answers the ids written.
  Task<std::vector<std::string>> add_embeddings(
      std::vector<std::pair<std::string, tavlo_inference::Vector>> text_embeddings, AddEmbeddingsArgs args = {});

  // BM25 search of the text: chunks (id, content, metadata; no score) in the engine's
  // order; an empty list for an empty text and after a failed request.
  Task<std::vector<Chunk>> bm25_query(std::string query, Bm25QueryArgs args = {});
  // Completion suggestions of the field; [] after a failed request.
  Task<std::vector<std::string>> autocomplete(std::string query, AutocompleteArgs args);
  // The values of autocomplete_field of the documents whose search fields match the
  // text as a prefix; [] for a text shorter than min_length, or after a failure.
  Task<std::vector<std::string>> autosuggest(std::string query, AutosuggestArgs args);
  // Distinct highlighted fragments of the field for the text (prefix or fuzzy), in no
  // given order; [] outside min_length..max_length, or after a failure.
  Task<std::vector<std::string>> shingles(std::string query, ShinglesArgs args);

  // ---- the operations' parts, public for callers that compose requests ----

  // The kNN arguments of top_k and the parameters; writes a non-empty "filters" into
  // the parameters' `filter` (with the deprecation warning).
  static ElasticsearchSearchParams _prepare_search_params(std::int64_t top_k,
                                                          std::optional<ElasticsearchRetrievalParams>& retrieval_params);
  // One clause per metadata entry: a list -> terms on metadata.<key>, a text -> term
  // on metadata.<key>.keyword, anything else -> term on metadata.<key>; none for none
  // or an empty map.
  static std::optional<boost::json::array> _create_metadata_filter(
      const std::optional<boost::json::object>& metadata);
  // The names of the query DSL's query types.
  static std::set<std::string> _get_supported_query_dsl_keys();
  // A map of exactly one key that is a query type.
  static bool _is_raw_dsl_filter(const boost::json::object& filter_value);
  // (top_k, filter) once the former names in `kwargs` ("filters", "size"; removed from
  // it) and `metadata` are resolved, with their warnings.
  std::pair<std::int64_t, std::optional<boost::json::value>> _normalize_bm25_query_inputs(
      std::int64_t top_k, std::optional<boost::json::value> filter, std::optional<boost::json::object> metadata,
      Kwargs& kwargs) const;
  // The filter clauses of a BM25 filter payload, or none (with a warning for a payload
  // that is neither a map nor a list).
  std::optional<boost::json::array> _normalize_bm25_filter(const std::optional<boost::json::value>& filter_value) const;
  // The "cache_value" of the best hit of the search, or null.
  Task<boost::json::value> _search_cache_by_query(boost::json::object search_query);

 protected:
  Task<std::int64_t> do_get_size() override;
  Task<std::vector<Chunk>> do_query(std::string query, QueryArgs args) override;
  Task<std::vector<Chunk>> do_query_by_id(std::vector<std::string> ids) override;
  // Further named arguments are not used.
  Task<std::vector<std::string>> do_add_chunks(std::vector<Chunk> chunks, Kwargs kwargs) override;
  Task<void> do_delete_chunks(Kwargs kwargs) override;
  // Further named arguments are the bulk request's parameters.
  Task<void> do_delete_chunks_by_ids(std::vector<std::string> ids, Kwargs kwargs) override;
  Task<void> do_clear() override;
  // Further named arguments are the search request's parameters ("index", "query",
  // "size": TypeError).
  Task<std::vector<Chunk>> do_query_by_field(boost::json::object retrieval_params, QueryByFieldArgs args) override;
  Task<std::vector<Chunk>> do_query_by_vector(tavlo_inference::Vector vector, QueryByVectorArgs args) override;

  // A key longer than the keyword sub-field keeps is refused (DatastoreValueError).
  Task<void> _store_cache(std::string key, boost::json::value value, boost::json::object metadata) override;
  Task<boost::json::value> do_exact_match(std::string key, mixin::ExactMatchOptions options) override;
  Task<boost::json::value> do_fuzzy_match(std::string key, mixin::FuzzyMatchOptions options) override;
  Task<boost::json::value> do_semantic_match(std::string key, mixin::SemanticMatchOptions options) override;
  Task<void> do_delete_expired_entries(std::chrono::system_clock::time_point now, std::int64_t max_size) override;
  Task<void> do_delete_least_frequently_used_entries(std::int64_t num_entries) override;
  Task<void> do_delete_least_recently_used_entries(std::int64_t num_entries) override;
  Task<void> do_delete_entries_by_key(std::vector<std::string> keys,
                                      std::optional<boost::json::object> metadata) override;

 private:
  Task<std::vector<Chunk>> knn_query(std::string query, ElasticsearchQueryArgs args);
  Task<std::vector<Chunk>> knn_query_by_vector(tavlo_inference::Vector vector, ElasticsearchQueryByVectorArgs args);
  Task<void> delete_by_query(boost::json::object body, Kwargs kwargs);
  // A delete by query of cache entries: nothing to delete while the index does not exist.
  Task<void> delete_cache_entries(boost::json::object body);
  // Searches the num_entries entries with the least `field` (older first among equals),
  // then deletes exactly those. `unmapped_type` is the field's type for the sort while
  // the index has no mapping for it (no document carries it yet).
  Task<void> delete_least_used(std::string field, std::string unmapped_type, std::int64_t num_entries);
  // The search of one type-ahead operation, or none after the operation's error line.
  Task<std::optional<boost::json::value>> search_or_log(std::string operation, boost::json::object body);

  std::string index_name_;
  std::shared_ptr<ElasticsearchDenseVectorStore> vector_store_;
  std::shared_ptr<data_store::elastic_core::ElasticLikeCore> core_;
};

}  // namespace tavlo_datastore::vector_data_store
