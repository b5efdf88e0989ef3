/*
 * Keeps chunks in one Elasticsearch index. Writes, kNN searches and deletions by id go through the
 * dense-vector adapter `vector_store_`. Counts and BM25 parameter checks go through the shared
 * `core_`. Raw searches and deletions by query go through the adapter's client. Vector queries
 * turn retrieval_params into ElasticsearchRetrievalParams, then into search params through
 * _prepare_search_params, and the scored documents come back as chunks. BM25, autocomplete,
 * autosuggest and shingles each build a query DSL body and read its response under
 * protected_search, so a failure answers an empty list. Cache entries are documents whose metadata
 * holds original_key: storing, look-ups and eviction select them by that field and treat an index
 * not yet created as empty.
 */
#include "tavlo_datastore/vector_data_store/elasticsearch_vector_data_store.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/data_store/_elastic_core/constants.hpp"
#include "tavlo_datastore/data_store/_elastic_core/data_store.hpp"
#include "tavlo_datastore/data_store/_elastic_core/dense_vector_store_internal.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"
#include "tavlo_datastore/utils/converter.hpp"

namespace tavlo_datastore::vector_data_store {

namespace json = boost::json;
namespace ec = data_store::elastic_core;
using constants::METADATA_KEYS;
using data_store::KeywordArguments;
using ec::ELASTIC_RESPONSE_KEYS;
using ec::ElasticLikeCore;
using ec::SimilaritySearchArgs;
using tavlo_inference::Vector;
using utils::Document;

namespace {

// The analysed path of a cache entry's key: fuzzy matching runs a match query on it, and
// cache_entries_clause tests that it exists.
constexpr std::string_view ORIGINAL_KEY_PATH = "metadata.original_key";
// The keyword sub-field of the key, matched by exact term queries (exact_match,
// delete_entries_by_key and the duplicate search of _store_cache).
constexpr std::string_view ORIGINAL_KEY_KEYWORD_PATH = "metadata.original_key.keyword";
// The source field BM25 searches when no search_fields are given, and the field its reader always
// takes the content from.
constexpr std::string_view DEFAULT_TEXT_FIELD = "text";
// Entries of one key under other ids read per search when a store removes them.
constexpr std::int64_t CACHE_DUPLICATES_PAGE = 1000;

// The query types of the Elasticsearch query DSL.
constexpr std::string_view QUERY_DSL_KEYS[] = {
    "bool", "boosting", "combined_fields", "common", "constant_score", "dis_max", "distance_feature", "exists",
    "function_score", "fuzzy", "geo_bounding_box", "geo_distance", "geo_grid", "geo_polygon", "geo_shape",
    "has_child", "has_parent", "ids", "intervals", "knn", "match", "match_all", "match_bool_prefix", "match_none",
    "match_phrase", "match_phrase_prefix", "more_like_this", "multi_match", "nested", "parent_id", "percolate",
    "pinned", "prefix", "query_string", "range", "rank_feature", "regexp", "rule", "script", "script_score",
    "semantic", "shape", "simple_query_string", "span_containing", "span_field_masking", "span_first", "span_multi",
    "span_near", "span_not", "span_or", "span_term", "span_within", "sparse_vector", "term", "terms", "terms_set",
    "text_expansion", "weighted_tokens", "wildcard", "wrapper"};

// Builds a one-clause query object `{kind: {path: value}}`; for example, clause("term",
// "x.keyword", "AI") gives {"term": {"x.keyword": "AI"}}.
json::object clause(std::string_view kind, std::string_view path, json::value value) {
  return json::object{{kind, json::object{{path, std::move(value)}}}};
}

// Joins METADATA_KEYS::METADATA, a dot and the key, which is the path under which a document's
// metadata fields are indexed.
std::string metadata_path(std::string_view key) {
  return std::string(METADATA_KEYS::METADATA) + "." + std::string(key);
}

// Selects cache entries: the records whose metadata holds "original_key".
json::object cache_entries_clause() {
  // Every cache query or eviction adds this clause, so application records that happen to share
  // field names with cache metadata are never touched.
  return json::object{{"exists", json::object{{"field", ORIGINAL_KEY_PATH}}}};
}

// The characters of a text as the engines count them (UTF-16 code units).
std::int64_t utf16_length(std::string_view text) {
  // A code point above U+FFFF counts as two units (a surrogate pair); for example, "a" followed by
  // one emoji counts 3, not 2.
  std::int64_t n = 0;
  for (char32_t c : internal::utf8_to_u32(text)) n += c > 0xFFFF ? 2 : 1;
  return n;
}

// The value under `key` of a map, or a KeyError naming it.
const json::value& at(const json::value& map, std::string_view key) {
  // ec::member gives null for an absent key. The KeyError carries the key in Python repr form, and
  // protected_search logs and swallows it.
  const json::value* value = ec::member(map, key);
  if (value == nullptr) throw tavlo_core::KeyError(internal::py_repr(std::string(key)));
  return *value;
}

// Like `at`, but the value must also be an array; anything else is a TypeError.
const json::array& array_at(const json::value& map, std::string_view key) {
  const json::value& value = at(map, key);
  if (!value.is_array()) throw tavlo_core::TypeError("'" + std::string(key) + "' is not a list");
  return value.get_array();
}

// Strings are taken without JSON quotes; any other value (a numeric _id, for example) is rendered
// by internal::py_str.
std::string text_of(const json::value& value) {
  return value.is_string() ? std::string(value.get_string()) : internal::py_str(value);
}

// Runs the search and reads its answer with `read`; any failure but a cancellation is
// logged as "Error during <operation>: <error>" and answers an empty list.
template <class T>
Task<std::vector<T>> protected_search(std::shared_ptr<net::ElasticClient> client, std::string index,
                                      json::object body, std::shared_ptr<tavlo_core::Logger> logger,
                                      std::string operation, std::function<std::vector<T>(const json::value&)> read) {
  // The failure is captured and handled after the try block because a coroutine cannot co_await
  // inside a catch handler. `read` runs inside the try, so a malformed response is treated like a
  // failed request.
  std::exception_ptr failure;
  try {
    json::value response = co_await client->search(index, std::move(body));
    co_return read(response);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation propagates unchanged; only other failures are logged and turned into an empty
  // answer.
  tavlo_core::rethrow_if_cancelled(failure);
  // The rethrow exists only to get what() for the log; a failure not derived from std::exception
  // leaves this try and the coroutine.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logger->error("Error during {}: {}", operation, e.what());
  }
  co_return std::vector<T>{};
}

// The store makes its index with its first write: until then its cache holds nothing.
// Answers the search's response, or none when the index does not exist yet.
Task<std::optional<json::value>> search_existing(std::shared_ptr<net::ElasticClient> client, std::string index,
                                                 json::object body) {
  // Only a missing-index error becomes nullopt; any other API error or failure propagates to the
  // caller.
  try {
    co_return co_await client->search(index, std::move(body));
  } catch (const net::ElasticApiError& e) {
    if (!ec::is_missing_index(e)) throw;
  }
  co_return std::nullopt;
}

// Each document keeps its relevance score through utils::from_langchain.
std::vector<Chunk> chunks_of(std::vector<std::pair<Document, double>> pairs) {
  std::vector<Chunk> chunks;
  chunks.reserve(pairs.size());
  for (auto& [document, score] : pairs) chunks.push_back(utils::from_langchain(std::move(document), score));
  return chunks;
}

// Copies the prepared parameters across. Callers then set either `query` (text to embed) or
// `query_vector`.
SimilaritySearchArgs search_args(ElasticsearchSearchParams params) {
  return SimilaritySearchArgs{.k = params.k,
                              .num_candidates = params.num_candidates,
                              .filter = std::move(params.filter),
                              .custom_query = std::move(params.custom_query),
                              .doc_builder = std::move(params.doc_builder)};
}

// Absent retrieval_params stay absent, so _prepare_search_params falls back to top_k and the
// default fetch_k.
std::optional<ElasticsearchRetrievalParams> typed(const std::optional<json::object>& retrieval_params) {
  if (!retrieval_params) return std::nullopt;
  return ElasticsearchRetrievalParams::from_json(*retrieval_params);
}

}  // namespace

// ---- retrieval parameters --------------------------------------------------------------------

ElasticsearchRetrievalParams ElasticsearchRetrievalParams::from_json(const json::object& params) {
  // Reads size, fetch_k, filter and filters by name through KeywordArguments. A filter or filters
  // that is present but null is left unset, as if absent.
  ElasticsearchRetrievalParams out;
  KeywordArguments in("ElasticsearchVectorDataStore.retrieval_params", params);
  in.read("size", out.size);
  in.read("fetch_k", out.fetch_k);
  if (const json::value* filter = in.optional("filter"); filter != nullptr && !filter->is_null()) out.filter = *filter;
  if (const json::value* filters = in.optional("filters"); filters != nullptr && !filters->is_null()) {
    out.filters = *filters;
  }
  return out;
}

// Takes the params by reference: a truthy deprecated `filters` is copied into `filter` of the
// caller's object, and it overrides any `filter` already there. When no params are given, a local
// default object is used instead.
ElasticsearchSearchParams ElasticsearchVectorDataStore::_prepare_search_params(
    std::int64_t top_k, std::optional<ElasticsearchRetrievalParams>& retrieval_params) {
  ElasticsearchRetrievalParams empty;
  ElasticsearchRetrievalParams& params = retrieval_params ? *retrieval_params : empty;
  // For example, top_k 5 with size 50 and fetch_k 20 gives k 50 and num_candidates max(50, 20) =
  // 50. With neither size nor fetch_k, k is 5 and num_candidates is max(5,
  // ELASTICSEARCH_DEFAULT_FETCH_K).
  const std::int64_t k = params.size.value_or(top_k);
  const std::int64_t fetch_k = params.fetch_k.value_or(ELASTICSEARCH_DEFAULT_FETCH_K);
  if (params.filters && internal::py_truthy(*params.filters)) {
    contract_logger()->warn(
        "The `filters` parameter from `retrieval_params` is deprecated and will be removed soon. Please use the "
        "`filter` parameter to pass the arg filter instead.");
    params.filter = *params.filters;
  }
  return ElasticsearchSearchParams{.k = k,
                                   .filter = params.filter,
                                   .num_candidates = std::max(k, fetch_k),
                                   .custom_query = params.custom_query,
                                   .doc_builder = params.doc_builder};
}

// ---- construction ---------------------------------------------------------------------------

std::shared_ptr<ElasticsearchVectorDataStore> ElasticsearchVectorDataStore::create(Args args) {
  // Building goes through make, which calls the ConstructionKey constructor below.
  return make<ElasticsearchVectorDataStore>(std::move(args));
}

namespace {

// The index name is checked before the connection, so a bad name is reported first. A connection
// is accepted only when ec::client_engine identifies it as Elasticsearch; without one, the adapter
// builds its own client from url, cloud_id and credentials.
std::shared_ptr<ElasticsearchDenseVectorStore> make_adapter(ElasticsearchVectorDataStoreArgs& args) {
  ec::validate_index_name(args.index_name);
  if (args.connection && ec::client_engine(*args.connection) != ec::EngineType::ELASTICSEARCH) {
    throw DatastoreTypeError(
        "`connection` must be an instance of AsyncElasticsearch. Pass a value of the supported type and retry.");
  }
  // An unset strategy becomes a default DenseVectorStrategy, and request_timeout reaches the
  // adapter through es_params.
  ec::ElasticsearchDenseVectorStoreArgs adapter{.index_name = args.index_name,
                                                .embedding = args.embedding.as_embeddings(),
                                                .client = args.connection,
                                                .es_url = args.url,
                                                .es_cloud_id = args.cloud_id,
                                                .es_user = args.user,
                                                .es_api_key = args.api_key,
                                                .es_password = args.password,
                                                .vector_query_field = args.vector_query_field,
                                                .query_field = args.query_field,
                                                .distance_strategy = args.distance_strategy,
                                                .strategy = args.strategy.value_or(DenseVectorStrategy{}),
                                                .es_params = json::object{{"request_timeout", args.request_timeout}}};
  return std::make_shared<ElasticsearchDenseVectorStore>(std::move(adapter));
}

}  // namespace

// core_ is built from vector_store_->client(), so vector_store_ must be initialised before core_;
// both then use the same client.
ElasticsearchVectorDataStore::ElasticsearchVectorDataStore(ConstructionKey key, Args args)
    : BaseVectorDataStore(key, args.embedding, LoggerChoice::OWN),
      index_name_(args.index_name),
      vector_store_(make_adapter(args)),
      core_(std::make_shared<ElasticLikeCore>(index_name_, vector_store_->client(), nullptr,
                                              "ElasticsearchVectorDataStore")) {}

ElasticsearchVectorDataStore::~ElasticsearchVectorDataStore() = default;

// Every raw search and deletion by query in this file goes through this client, which is the one
// the adapter owns.
const std::shared_ptr<net::ElasticClient>& ElasticsearchVectorDataStore::client() const {
  return vector_store_->client();
}

// ---- chunk management -----------------------------------------------------------------------

Task<std::int64_t> ElasticsearchVectorDataStore::do_get_size() { co_return co_await core_->get_index_count(); }

// Each chunk becomes a Document through utils::to_langchain, and the adapter embeds and writes
// them. Extra named arguments are not forwarded; the ids come from the adapter.
Task<std::vector<std::string>> ElasticsearchVectorDataStore::do_add_chunks(std::vector<Chunk> chunks, Kwargs) {
  std::vector<Document> documents;
  documents.reserve(chunks.size());
  for (Chunk& chunk : chunks) documents.push_back(utils::to_langchain(std::move(chunk)));
  co_return co_await vector_store_->add_documents(std::move(documents));
}

// Writes precomputed vectors straight through the adapter, with no embedding step, and holds
// keep_alive() for the task's lifetime.
Task<std::vector<std::string>> ElasticsearchVectorDataStore::add_embeddings(
    std::vector<std::pair<std::string, Vector>> text_embeddings, AddEmbeddingsArgs args) {
  return detail::holding(keep_alive(), vector_store_->add_embeddings(std::move(text_embeddings),
                                                                     std::move(args.metadatas), std::move(args.ids),
                                                                     std::move(args.kwargs)));
}

// Folds the query into the named arguments so it travels through
// BaseVectorDataStore::delete_chunks. do_delete_chunks reads it back. A second "query" is refused
// with a Python-style TypeError.
Task<void> ElasticsearchVectorDataStore::delete_chunks(json::object query, Kwargs kwargs) {
  if (kwargs.contains("query")) {
    throw tavlo_core::TypeError("delete_chunks() got multiple values for argument 'query'");
  }
  kwargs.insert_or_assign("query", std::move(query));
  return BaseVectorDataStore::delete_chunks(std::move(kwargs));
}

// "query" must be present and must be a map. The remaining named arguments become request
// parameters of the delete-by-query call.
Task<void> ElasticsearchVectorDataStore::do_delete_chunks(Kwargs kwargs) {
  const json::value* query = kwargs.if_contains("query");
  if (query == nullptr) throw tavlo_core::TypeError("delete_chunks() missing 1 required positional argument: 'query'");
  if (!query->is_object()) {
    throw DatastoreTypeError("`query` must be a query clause (a map). Pass a value of the supported type and retry.");
  }
  json::object body{{"query", query->get_object()}};
  kwargs.erase("query");
  co_await delete_by_query(std::move(body), std::move(kwargs));
}

Task<void> ElasticsearchVectorDataStore::delete_by_query(json::object body, Kwargs kwargs) {
  // Unless the caller sets "refresh", the index is refreshed, so deleted documents are gone from
  // the next search.
  if (!kwargs.contains("refresh")) kwargs["refresh"] = true;
  co_await client()->delete_by_query(index_name_, std::move(body), ec::to_params(kwargs));
}

// Used by cache eviction: before the first write there is no index, so there is nothing to delete
// and no error.
Task<void> ElasticsearchVectorDataStore::delete_cache_entries(json::object body) {
  try {
    co_await delete_by_query(std::move(body), Kwargs{});
  } catch (const net::ElasticApiError& e) {
    if (!ec::is_missing_index(e)) throw;  // no index yet: nothing to delete
  }
}

// Deletion by id is left to the adapter, named arguments included.
Task<void> ElasticsearchVectorDataStore::do_delete_chunks_by_ids(std::vector<std::string> ids, Kwargs kwargs) {
  co_await vector_store_->delete_ids(std::move(ids), std::move(kwargs));
}

// The unreachable co_return below is what makes this body a coroutine.
Task<void> ElasticsearchVectorDataStore::do_clear() {
  throw DatastoreNotImplementedError();
  co_return;
}

// ---- vector, identifier and field queries -----------------------------------------------------

Task<std::vector<Chunk>> ElasticsearchVectorDataStore::query(std::string query, ElasticsearchQueryArgs args) {
  // The public typed entry point. It holds keep_alive() while knn_query runs.
  return detail::holding(keep_alive(), knn_query(std::move(query), std::move(args)));
}

Task<std::vector<Chunk>> ElasticsearchVectorDataStore::do_query(std::string query, QueryArgs args) {
  // An absent top_k becomes constants::DEFAULT_TOP_K, and the untyped retrieval_params are parsed
  // by ElasticsearchRetrievalParams::from_json.
  ElasticsearchQueryArgs typed_args{.top_k = args.top_k.value_or(constants::DEFAULT_TOP_K),
                                    .retrieval_params = typed(args.retrieval_params)};
  co_return co_await knn_query(std::move(query), std::move(typed_args));
}

// The adapter embeds the query text and answers (document, relevance score) pairs. This path
// applies no extra cut to top_k and no similarity floor.
Task<std::vector<Chunk>> ElasticsearchVectorDataStore::knn_query(std::string query, ElasticsearchQueryArgs args) {
  SimilaritySearchArgs search = search_args(_prepare_search_params(args.top_k, args.retrieval_params));
  search.query = std::move(query);
  auto pairs = co_await ec::asimilarity_search_with_relevance_scores(vector_store_, std::move(search));
  co_return chunks_of(std::move(pairs));
}

// Typed vector search; it holds keep_alive() like query.
Task<std::vector<Chunk>> ElasticsearchVectorDataStore::query_by_vector(Vector vector,
                                                                      ElasticsearchQueryByVectorArgs args) {
  return detail::holding(keep_alive(), knn_query_by_vector(std::move(vector), std::move(args)));
}

// Passes min_similarity through, which the untyped do_query path has no equivalent for.
Task<std::vector<Chunk>> ElasticsearchVectorDataStore::do_query_by_vector(Vector vector, QueryByVectorArgs args) {
  ElasticsearchQueryByVectorArgs typed_args{.top_k = args.top_k.value_or(constants::DEFAULT_TOP_K),
                                            .min_similarity = args.min_similarity,
                                            .retrieval_params = typed(args.retrieval_params)};
  co_return co_await knn_query_by_vector(std::move(vector), std::move(typed_args));
}

Task<std::vector<Chunk>> ElasticsearchVectorDataStore::knn_query_by_vector(Vector vector,
                                                                          ElasticsearchQueryByVectorArgs args) {
  SimilaritySearchArgs search = search_args(_prepare_search_params(args.top_k, args.retrieval_params));
  search.query_vector = std::move(vector);
  auto pairs = co_await ec::asimilarity_search_with_relevance_scores(vector_store_, std::move(search));
  // The cut to top_k comes before the similarity floor; a negative top_k means no cut. For
  // example, top_k 3 with scores 0.9, 0.8, 0.4, 0.3 and min_similarity 0.5 keeps 0.9, 0.8, 0.4,
  // then drops 0.4, leaving two.
  if (args.top_k >= 0 && pairs.size() > static_cast<std::size_t>(args.top_k)) {
    pairs.resize(static_cast<std::size_t>(args.top_k));
  }
  std::erase_if(pairs, [&](const auto& pair) { return pair.second < args.min_similarity; });
  co_return chunks_of(std::move(pairs));
}

Task<std::vector<Chunk>> ElasticsearchVectorDataStore::do_query_by_field(json::object retrieval_params,
                                                                        QueryByFieldArgs args) {
  // index, query and size are set by this method itself, so the caller's extra arguments may not
  // repeat them.
  for (std::string_view own : {"index", "query", "size"}) {
    if (args.kwargs.contains(own)) {
      throw tavlo_core::TypeError("search() got multiple values for keyword argument '" + std::string(own) + "'");
    }
  }
  std::optional<ElasticsearchRetrievalParams> params = ElasticsearchRetrievalParams::from_json(retrieval_params);
  // A limit of 0, or none, means DEFAULT_TOP_K. A "size" in retrieval_params still overrides it
  // through _prepare_search_params, as in a search with limit 3 and size 7, which returns up to 7.
  const std::int64_t top_k = args.limit && *args.limit != 0 ? *args.limit : constants::DEFAULT_TOP_K;
  ElasticsearchSearchParams search = _prepare_search_params(top_k, params);
  // Without a truthy filter every document matches. A map filter is used as the whole query; a
  // list is wrapped as the filter clauses of a bool query, so all of them must hold.
  json::object query{{"match_all", json::object()}};
  if (search.filter && internal::py_truthy(*search.filter)) {
    if (search.filter->is_object()) {
      query = search.filter->get_object();
    } else {
      // A list of clauses, all required.
      query = json::object{{"bool", json::object{{"filter", *search.filter}}}};
    }
  }
  json::object body{{"query", std::move(query)}, {"size", search.k}};
  json::value response = co_await client()->search(index_name_, std::move(body), ec::to_params(args.kwargs));
  std::vector<Chunk> chunks;
  // Hits are built without a score. A hit that is not an object is read as an empty one, and a
  // document with no id gets an empty id.
  for (const json::value& hit : ElasticLikeCore::response_hits(response)) {
    Document document = ec::default_doc_builder(hit.is_object() ? hit.get_object() : json::object(),
                                                 vector_store_->query_field());
    chunks.push_back(Chunk{.id = document.id.value_or(""),
                           .content = std::move(document.page_content),
                           .metadata = std::move(document.metadata)});
  }
  co_return chunks;
}

// Looking records up by id is refused. The unreachable co_return keeps the body a coroutine.
Task<std::vector<Chunk>> ElasticsearchVectorDataStore::do_query_by_id(std::vector<std::string>) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Chunk>{};
}

// ---- BM25 ------------------------------------------------------------------------------------

std::set<std::string> ElasticsearchVectorDataStore::_get_supported_query_dsl_keys() {
  // The set is rebuilt from QUERY_DSL_KEYS on every call.
  return std::set<std::string>(std::begin(QUERY_DSL_KEYS), std::end(QUERY_DSL_KEYS));
}

// A map counts as raw DSL only with exactly one key that is a query type. For example, {"range":
// {...}} is raw, while {"topic": "AI"} or a two-key map goes through _create_metadata_filter.
bool ElasticsearchVectorDataStore::_is_raw_dsl_filter(const json::object& filter_value) {
  if (filter_value.size() != 1) return false;
  return _get_supported_query_dsl_keys().contains(std::string(filter_value.begin()->key()));
}

std::pair<std::int64_t, std::optional<json::value>> ElasticsearchVectorDataStore::_normalize_bm25_query_inputs(
    std::int64_t top_k, std::optional<json::value> filter, std::optional<json::object> metadata,
    Kwargs& kwargs) const {
  // Precedence: a non-null filter wins over the deprecated "filters". Both "filters" and "size"
  // are erased from the caller's kwargs whichever is used, so they never reach the
  // unsupported-parameters warning.
  if (filter && filter->is_null()) filter.reset();
  if (json::value* filters = kwargs.if_contains("filters")) {
    json::value given = std::move(*filters);
    kwargs.erase("filters");
    if (!given.is_null()) {
      if (filter) {
        logger()->warn("Both `filter` and `filters` parameters provided. Using `filter` and ignoring `filters`.");
      } else {
        filter = std::move(given);
        logger()->warn(
            "The `filters` parameter is deprecated and will be removed in a future version. Please use `filter` "
            "instead.");
      }
    }
  }
  if (json::value* size = kwargs.if_contains("size")) {
    json::value given = std::move(*size);
    kwargs.erase("size");
    if (!given.is_null()) {
      // A size can only apply when top_k still holds DEFAULT_TOP_K, because a caller's explicit
      // top_k cannot be told apart from the default. For example, the default top_k with size 20
      // gives 20, while top_k 5 with size 20 gives 5 and a warning.
      if (top_k != constants::DEFAULT_TOP_K) {
        logger()->warn("Both `top_k` and `size` provided. Using `top_k` and ignoring `size`.");
      } else {
        // Only integer JSON values are taken; 20.0 or "20" raises a Python-style TypeError naming
        // the type.
        if (!given.is_int64() && !given.is_uint64()) {
          throw tavlo_core::TypeError("bm25_query() argument 'size' must be int, not " +
                                      std::string(internal::py_type_name(given)));
        }
        top_k = given.to_number<std::int64_t>();
      }
    }
  }
  // Any other leftover arguments are listed, sorted by name, in one warning and otherwise ignored.
  if (!kwargs.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : kwargs) names.emplace_back(name);
    std::sort(names.begin(), names.end());
    json::array list(names.begin(), names.end());
    logger()->warn("Ignoring unsupported BM25 parameters: {}", internal::py_repr(json::value(std::move(list))));
  }
  // Non-empty metadata becomes the filter only when no truthy filter exists; the map is then
  // normalised later like any other map filter.
  if (metadata && !metadata->empty()) {
    if (filter && internal::py_truthy(*filter)) {
      logger()->warn(
          "Both `metadata` and `filter` parameters provided. Using `filter` parameter and ignoring `metadata` "
          "parameter.");
    } else {
      filter = json::value(std::move(*metadata));
      logger()->warn(
          "The `metadata` parameter is deprecated and will be removed in a future version. Metadata will be "
          "converted to filter, but please use the `filter` parameter next time.");
    }
  }
  return {top_k, std::move(filter)};
}

// An empty or falsy filter gives no clauses. A list is taken as clauses as it is, a raw DSL map is
// wrapped as one clause, and any other map becomes term clauses. Other types are ignored with a
// warning.
std::optional<json::array> ElasticsearchVectorDataStore::_normalize_bm25_filter(
    const std::optional<json::value>& filter_value) const {
  if (!filter_value || !internal::py_truthy(*filter_value)) return std::nullopt;
  if (filter_value->is_array()) return filter_value->get_array();
  if (filter_value->is_object()) {
    const json::object& map = filter_value->get_object();
    if (_is_raw_dsl_filter(map)) return json::array{json::value(map)};
    return _create_metadata_filter(map);
  }
  logger()->warn("Ignoring unsupported filter type: {}", internal::py_type_name(*filter_value));
  return std::nullopt;
}

// An empty query answers nothing before any argument is normalised, so no deprecation warnings are
// logged for it; a query of only spaces is still sent.
Task<std::vector<Chunk>> ElasticsearchVectorDataStore::bm25_query(std::string query, Bm25QueryArgs args) {
  auto self = keep_alive();
  logger()->info("Running BM25 query");
  if (query.empty()) co_return std::vector<Chunk>{};
  auto [top_k, filter] =
      _normalize_bm25_query_inputs(args.top_k, std::move(args.filter), std::move(args.metadata), args.kwargs);
  std::vector<std::string> search_fields =
      args.search_fields && !args.search_fields->empty() ? std::move(*args.search_fields)
                                                         : std::vector<std::string>{std::string(DEFAULT_TEXT_FIELD)};
  // When core_ rejects k1 or b, the answer is empty. Valid values are still only warned about,
  // because the index's similarity settings are not changed per query.
  if (!core_->validate_bm25_parameters(args.k1, args.b)) co_return std::vector<Chunk>{};
  if ((args.k1 && !args.k1->is_null()) || (args.b && !args.b->is_null())) {
    logger()->warn(ec::BM25_PARAMETERS_NOT_APPLIED);
  }
  json::object text_query;
  // One field uses a match query; several use multi_match over all of them.
  if (search_fields.size() == 1) {
    text_query = json::object{{"match", json::object{{search_fields.front(), query}}}};
  } else {
    json::array fields(search_fields.begin(), search_fields.end());
    text_query = json::object{{"multi_match", json::object{{"query", query}, {"fields", std::move(fields)}}}};
  }
  json::object body{{"size", top_k}, {"query", text_query}};
  // With filter clauses, the text query moves into "must" and the clauses go into the non-scoring
  // "filter" of a bool query. A filter that normalises to nothing leaves the plain text query in
  // place.
  if (filter && internal::py_truthy(*filter)) {
    std::optional<json::array> clauses = _normalize_bm25_filter(filter);
    if (clauses && !clauses->empty()) {
      json::array must{json::value(std::move(text_query))};
      body["query"] = json::object{{"bool", json::object{{"must", std::move(must)}, {"filter", std::move(*clauses)}}}};
    }
  }
  auto logger = this->logger();
  // The reader throws on a hit without a string text or a map metadata. protected_search turns
  // that into an error log and an empty result, so one malformed hit empties the whole answer.
  // Text that is blank after stripping is skipped with a warning.
  std::function<std::vector<Chunk>(const json::value&)> read = [logger](const json::value& response) {
    std::vector<Chunk> chunks;
    for (const json::value& hit : array_at(at(response, ELASTIC_RESPONSE_KEYS::HITS), ELASTIC_RESPONSE_KEYS::HITS)) {
      const json::value& source = at(hit, ELASTIC_RESPONSE_KEYS::SOURCE);
      const json::value& text = at(source, DEFAULT_TEXT_FIELD);
      if (!text.is_string()) throw tavlo_core::TypeError("the document text is not a string");
      const std::string id = text_of(at(hit, ELASTIC_RESPONSE_KEYS::ID));
      if (internal::py_strip(text.get_string()).empty()) {
        logger->warn("Skipping document {} with empty content", id);
        continue;
      }
      const json::value& metadata = at(source, METADATA_KEYS::METADATA);
      if (!metadata.is_object()) throw tavlo_core::TypeError("the document metadata is not a map");
      chunks.push_back(Chunk{.id = id, .content = std::string(text.get_string()), .metadata = metadata.get_object()});
    }
    return chunks;
  };
  co_return co_await protected_search<Chunk>(client(), index_name_, std::move(body), logger, "bm25_query",
                                             std::move(read));
}

// ---- type-ahead ------------------------------------------------------------------------------

namespace {

// Trimmed of white space at both ends, in characters.
std::int64_t trimmed_length(const std::string& text) {
  // Counts code points after internal::py_strip; for example, "  abc " counts 3.
  return static_cast<std::int64_t>(internal::code_point_count(internal::py_strip(text)));
}

json::object source_excludes() {
  // These requests read only suggestions, aggregation buckets or highlights, so the vector and the
  // metadata are left out of each returned source.
  return json::object{{"excludes", json::array{"vector", METADATA_KEYS::METADATA}}};
}

}  // namespace

// Uses the completion suggester named "<field>_suggestion" with fuzziness and min_length, and
// skips duplicate suggestions. A non-empty filter_query is sent as the suggester's contexts.
Task<std::vector<std::string>> ElasticsearchVectorDataStore::autocomplete(std::string query, AutocompleteArgs args) {
  auto self = keep_alive();
  const std::string name = args.field + "_suggestion";
  json::object completion{
      {"field", args.field},
      {"fuzzy", json::object{{"fuzziness", args.fuzzy_tolerance}, {"min_length", args.min_prefix_length}}},
      {"size", args.size},
      {"skip_duplicates", true}};
  if (args.filter_query && !args.filter_query->empty()) completion["contexts"] = std::move(*args.filter_query);
  json::object body{{"_source", source_excludes()},
                    {"suggest", json::object{{name, json::object{{"prefix", std::move(query)},
                                                                 {"completion", std::move(completion)}}}}}};
  // Takes the options of the first suggest entry. A response with no entries raises ValueError,
  // which protected_search logs before answering an empty list.
  std::function<std::vector<std::string>(const json::value&)> read = [name](const json::value& response) {
    const json::array& entries = array_at(at(response, ELASTIC_RESPONSE_KEYS::SUGGEST), name);
    if (entries.empty()) throw tavlo_core::ValueError("list index out of range");
    std::vector<std::string> out;
    for (const json::value& option : array_at(entries.front(), ELASTIC_RESPONSE_KEYS::OPTIONS)) {
      out.push_back(text_of(at(option, ELASTIC_RESPONSE_KEYS::TEXT)));
    }
    return out;
  };
  co_return co_await protected_search<std::string>(client(), index_name_, std::move(body), logger(), "autocomplete",
                                                   std::move(read));
}

Task<std::vector<std::string>> ElasticsearchVectorDataStore::autosuggest(std::string query, AutosuggestArgs args) {
  auto self = keep_alive();
  // A query shorter than min_length code points after trimming answers nothing without a request.
  if (query.empty() || trimmed_length(query) < args.min_length) co_return std::vector<std::string>{};
  json::object match{{"multi_match", json::object{{"query", std::move(query)},
                                                  {"type", "bool_prefix"},
                                                  {"fields", json::array(args.search_fields.begin(),
                                                                         args.search_fields.end())},
                                                  {"fuzzy_transpositions", true}}}};
  // The bool_prefix match is the first "must" clause. A non-empty filter_query becomes a second
  // clause that must also hold.
  json::array must{json::object{{"bool", json::object{{"must", std::move(match)}}}}};
  if (args.filter_query && !args.filter_query->empty()) must.emplace_back(std::move(*args.filter_query));
  json::object body{
      {"_source", source_excludes()},
      {"query", json::object{{"bool", json::object{{"must", std::move(must)}}}}},
      {"aggs", json::object{{"unique_titles", json::object{{"terms", json::object{{"field", args.autocomplete_field},
                                                                                  {"size", args.size}}}}}}}};
  // Only the bucket keys of the "unique_titles" terms aggregation on autocomplete_field are
  // answered, at most args.size of them, in the order the engine lists them; the hits themselves
  // are not read.
  std::function<std::vector<std::string>(const json::value&)> read = [](const json::value& response) {
    std::vector<std::string> out;
    const json::value& aggregation = at(at(response, ELASTIC_RESPONSE_KEYS::AGGREGATIONS), "unique_titles");
    for (const json::value& bucket : array_at(aggregation, ELASTIC_RESPONSE_KEYS::BUCKETS)) {
      out.push_back(text_of(at(bucket, "key")));
    }
    return out;
  };
  co_return co_await protected_search<std::string>(client(), index_name_, std::move(body), logger(), "autosuggest",
                                                   std::move(read));
}

Task<std::vector<std::string>> ElasticsearchVectorDataStore::shingles(std::string query, ShinglesArgs args) {
  auto self = keep_alive();
  if (query.empty()) co_return std::vector<std::string>{};
  // Both bounds are inclusive on the trimmed length; for example, min_length 2 and max_length 5
  // accept "  abc " (3) and reject "abcdef" (6).
  const std::int64_t length = trimmed_length(query);
  if (length < args.min_length || length > args.max_length) co_return std::vector<std::string>{};
  const std::string& field = args.field;
  // A hit must match the field either by prefix or by a fuzzy match with AUTO fuzziness, since
  // minimum_should_match is 1.
  json::array should{
      json::object{{"prefix", json::object{{field, json::object{{"value", query}}}}}},
      json::object{{"match", json::object{{field, json::object{{"query", query}, {"fuzziness", "AUTO"}}}}}}};
  json::array must{
      json::object{{"bool", json::object{{"should", std::move(should)}, {"minimum_should_match", 1}}}}};
  if (args.filter_query && !args.filter_query->empty()) must.emplace_back(std::move(*args.filter_query));
  // Empty pre and post tags make the highlight fragments plain field text, with no markup around
  // the matched terms.
  json::object body{{"size", args.size},
                    {"query", json::object{{"bool", json::object{{"must", std::move(must)}}}}},
                    {"highlight", json::object{{"fields", json::object{{field, json::object()}}},
                                               {"pre_tags", json::array{""}},
                                               {"post_tags", json::array{""}}}}};
  // Fragments are de-duplicated in first-seen order across hits. A hit without a highlight for the
  // field raises KeyError, which empties the whole answer through protected_search.
  std::function<std::vector<std::string>(const json::value&)> read = [field](const json::value& response) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const json::value& hit : array_at(at(response, ELASTIC_RESPONSE_KEYS::HITS), ELASTIC_RESPONSE_KEYS::HITS)) {
      for (const json::value& fragment : array_at(at(hit, ELASTIC_RESPONSE_KEYS::HIGHLIGHT), field)) {
        std::string text = text_of(fragment);
        if (seen.insert(text).second) out.push_back(std::move(text));
      }
    }
    return out;
  };
  co_return co_await protected_search<std::string>(client(), index_name_, std::move(body), logger(), "shingles",
                                                   std::move(read));
}

// ---- cache operations ------------------------------------------------------------------------

std::optional<json::array> ElasticsearchVectorDataStore::_create_metadata_filter(
    const std::optional<json::object>& metadata) {
  // Absent or empty metadata gives no clauses. Arrays give a terms clause on the field, strings a
  // term clause on its unanalysed .keyword sub-field, and any other value a term clause on the
  // field itself. For example, {"topic": "AI", "year": [2023, 2024]} gives a term on the topic's
  // .keyword path and a terms on the year path.
  if (!metadata || metadata->empty()) return std::nullopt;
  json::array clauses;
  clauses.reserve(metadata->size());
  for (const auto& [key, value] : *metadata) {
    if (value.is_array()) {
      clauses.emplace_back(clause("terms", metadata_path(key), value));
    } else if (value.is_string()) {
      clauses.emplace_back(clause("term", metadata_path(key) + ".keyword", value));
    } else {
      clauses.emplace_back(clause("term", metadata_path(key), value));
    }
  }
  return clauses;
}

Task<void> ElasticsearchVectorDataStore::_store_cache(std::string key, json::value, json::object metadata) {
  // The keyword sub-field does not index values longer than METADATA_KEYWORD_IGNORE_ABOVE, so a
  // longer key could never be found by exact match. It is refused before anything is written.
  if (utf16_length(key) > ec::METADATA_KEYWORD_IGNORE_ABOVE) {
    throw DatastoreValueError("Cache key is longer than " + std::to_string(ec::METADATA_KEYWORD_IGNORE_ABOVE) +
                              " characters (UTF-16 code units), which the index keeps for exact look-ups. Correct "
                              "the value and retry.");
  }
  // Indexed under the key's id, the whole document replaced (and the index refreshed):
  // a second store of the key, from this program or another, leaves one entry.
  std::string id = cache_entry_id(key);
  // The duplicate query is built while `key` is still intact, because the key is moved into the
  // document just below. It selects the key's entries under every id but this one.
  json::array of_key{clause("term", ORIGINAL_KEY_KEYWORD_PATH, json::value(key))};
  json::array this_entry{clause("ids", "values", json::array{json::value(id)})};
  json::object others_query{
      {"bool", json::object{{"filter", std::move(of_key)}, {"must_not", std::move(this_entry)}}}};
  std::vector<Document> documents;
  documents.push_back(Document{.id = id, .page_content = std::move(key), .metadata = std::move(metadata)});
  // A write under an existing id replaces the whole stored document, so stale metadata of the same
  // key does not survive.
  co_await vector_store_->add_documents(std::move(documents));
  // Entries of the key under other ids (kept beside it by earlier versions) are
  // searched, then deleted by id, page by page (no delete by query: not every engine
  // of the family serves one).
  for (;;) {
    // Pages of up to CACHE_DUPLICATES_PAGE ids are searched and deleted until a page comes back
    // short. For example, 2500 duplicates take pages of 1000, 1000 and 500. With no duplicates,
    // the first page is empty and delete_ids is called with no ids.
    json::object body{{"size", CACHE_DUPLICATES_PAGE}, {"_source", false}, {"query", others_query}};
    json::value response = co_await client()->search(index_name_, std::move(body));
    std::vector<std::string> ids;
    for (const json::value& hit : ElasticLikeCore::response_hits(response)) ids.push_back(text_of(at(hit, "_id")));
    const bool last = static_cast<std::int64_t>(ids.size()) < CACHE_DUPLICATES_PAGE;
    co_await vector_store_->delete_ids(std::move(ids));
    if (last) break;
  }
}

// A missing index or no hit answers null, as does a first hit whose metadata lacks the cache
// value. A stored null value therefore looks the same as a miss.
Task<json::value> ElasticsearchVectorDataStore::_search_cache_by_query(json::object search_query) {
  auto self = keep_alive();
  std::optional<json::value> response = co_await search_existing(client(), index_name_, std::move(search_query));
  if (!response) co_return json::value();
  const json::array& hits = ElasticLikeCore::response_hits(*response);
  if (hits.empty()) co_return json::value();
  const json::value* source = ec::member(hits.front(), ELASTIC_RESPONSE_KEYS::SOURCE);
  const json::value* metadata = source ? ec::member(*source, METADATA_KEYS::METADATA) : nullptr;
  const json::value* value = metadata ? ec::member(*metadata, METADATA_KEYS::CACHE_VALUE) : nullptr;
  co_return value ? *value : json::value();
}

Task<json::value> ElasticsearchVectorDataStore::do_exact_match(std::string key, mixin::ExactMatchOptions options) {
  // All metadata clauses and the exact key term are "must" clauses, so an entry needs every one;
  // only the best-scoring hit is read.
  json::array clauses = _create_metadata_filter(options.metadata).value_or(json::array());
  clauses.emplace_back(clause("term", ORIGINAL_KEY_KEYWORD_PATH, json::value(std::move(key))));
  json::object body{{"query", json::object{{"bool", json::object{{"must", std::move(clauses)}}}}}};
  co_return co_await _search_cache_by_query(std::move(body));
}

Task<json::value> ElasticsearchVectorDataStore::do_fuzzy_match(std::string key, mixin::FuzzyMatchOptions options) {
  json::array clauses = _create_metadata_filter(options.metadata).value_or(json::array());
  // max_distance becomes the match query's fuzziness, that is, the edit distance allowed per
  // analysed term of the key.
  json::object match{
      {"match", json::object{{ORIGINAL_KEY_PATH, json::object{{"query", std::move(key)},
                                                              {"fuzziness", options.max_distance}}}}}};
  // Without "minimum_should_match", metadata clauses in "must" make the match optional:
  // the best entry of that metadata would be answered whatever its key.
  json::object query{{"must", std::move(clauses)},
                     {"should", json::array{json::value(std::move(match))}},
                     {"minimum_should_match", 1}};
  json::object body{{"query", json::object{{"bool", std::move(query)}}}};
  co_return co_await _search_cache_by_query(std::move(body));
}

Task<json::value> ElasticsearchVectorDataStore::do_semantic_match(std::string key,
                                                                  mixin::SemanticMatchOptions options) {
  // Only the nearest result is compared against min_similarity. For example, with the default
  // floor and a nearest score below it, the answer is a miss even if later results would pass.
  const double min_similarity = options.min_similarity.value_or(DEFAULT_MIN_SIMILARITY);
  SimilaritySearchArgs search{.k = constants::DEFAULT_TOP_K,
                              .num_candidates = std::max<std::int64_t>(constants::DEFAULT_TOP_K, ELASTICSEARCH_DEFAULT_FETCH_K),
                              .query = std::move(key)};
  if (std::optional<json::array> filter = _create_metadata_filter(options.metadata)) {
    search.filter = json::value(std::move(*filter));
  }
  std::vector<std::pair<Document, double>> pairs;
  try {
    // Before the first write there is no index; that error alone counts as a miss, and any other
    // error propagates.
    pairs = co_await ec::asimilarity_search_with_relevance_scores(vector_store_, std::move(search));
  } catch (const net::ElasticApiError& e) {
    if (!ec::is_missing_index(e)) throw;  // no index yet: a miss
  }
  if (pairs.empty()) co_return json::value();
  const auto& [document, score] = pairs.front();
  if (score < min_similarity) co_return json::value();
  const json::value* value = document.metadata.if_contains(METADATA_KEYS::CACHE_VALUE);
  co_return value ? *value : json::value();
}

Task<void> ElasticsearchVectorDataStore::do_delete_expired_entries(std::chrono::system_clock::time_point now,
                                                                   std::int64_t max_size) {
  // Entries whose expire_at is before `now` (written by internal::py_local_isoformat) are
  // selected. delete_cache_entries treats a missing index as nothing to delete.
  json::object range{{metadata_path(METADATA_KEYS::EXPIRE_AT), json::object{{"lt", internal::py_local_isoformat(now)}}}};
  // Cache entries alone: a record of the application's with an "expire_at" of its own
  // stays.
  json::array filter{cache_entries_clause(), json::object{{"range", std::move(range)}}};
  json::object query{{"bool", json::object{{"filter", std::move(filter)}}}};
  // "max_docs" bounds a delete by query ("size" there is the scroll batch, no bound).
  json::object body{{"query", std::move(query)}, {"_source", false}, {"max_docs", max_size}};
  co_await delete_cache_entries(std::move(body));
}

Task<void> ElasticsearchVectorDataStore::do_delete_least_frequently_used_entries(std::int64_t num_entries) {
  // Access counts are sorted as "long" when the field is not mapped yet.
  co_await delete_least_used(metadata_path(METADATA_KEYS::ACCESS_COUNT), "long", num_entries);
}

Task<void> ElasticsearchVectorDataStore::do_delete_least_recently_used_entries(std::int64_t num_entries) {
  // Last-use times are sorted as "date" when the field is not mapped yet.
  co_await delete_least_used(metadata_path(METADATA_KEYS::LAST_USED_AT), "date", num_entries);
}

Task<void> ElasticsearchVectorDataStore::delete_least_used(std::string field, std::string unmapped_type,
                                                           std::int64_t num_entries) {
  // A count of zero or less is refused before any request.
  if (num_entries <= 0) throw DatastoreValueError("Number of entries must be greater than 0. Correct the value and retry.");
  // A delete by query neither orders nor bounds by "sort" and "size": the entries are
  // chosen by a search, and exactly those are deleted.
  // A look-up writes neither field, and an index of the application's records alone
  // has no "cache_created": the engine maps a field only once a document carries it,
  // and a sort on a field it has not mapped fails the whole search. With an unmapped
  // type the sort takes such a field as absent from every document, and the search
  // answers what it selects: where no entry carries the field, nothing to delete.
  const auto ascending = [](std::string_view type) {
    return json::object{{"order", "asc"}, {"unmapped_type", type}};
  };
  // The lowest value of the field comes first, and ties are broken by the oldest cache_created.
  // For example, access counts 1, 1 and 3 with num_entries 2 evict the two entries with count 1.
  json::array sort{json::object{{field, ascending(unmapped_type)}},
                   json::object{{metadata_path(METADATA_KEYS::CACHE_CREATED), ascending("date")}}};
  // Cache entries alone: records of the application's that carry the field stay.
  json::array filter{json::object{{"exists", json::object{{"field", field}}}}, cache_entries_clause()};
  json::object body{{"size", num_entries},
                    {"sort", std::move(sort)},
                    {"_source", false},
                    {"query", json::object{{"bool", json::object{{"filter", std::move(filter)}}}}}};
  // Before the first write there is no index, so there is nothing to evict.
  std::optional<json::value> response = co_await search_existing(client(), index_name_, std::move(body));
  if (!response) co_return;  // no index yet: nothing to evict
  std::vector<std::string> ids;
  for (const json::value& hit : ElasticLikeCore::response_hits(*response)) ids.push_back(text_of(at(hit, "_id")));
  // Deletes by id exactly the entries the sorted search chose, at most num_entries of them.
  co_await vector_store_->delete_ids(std::move(ids));
}

Task<void> ElasticsearchVectorDataStore::do_delete_entries_by_key(std::vector<std::string> keys,
                                                                  std::optional<json::object> metadata) {
  json::array clauses = _create_metadata_filter(metadata).value_or(json::array());
  // One key becomes a term clause and several become a terms clause, both on the keyword path.
  // Together with the metadata clauses they all sit in "must", so an entry is deleted only when
  // every clause holds.
  if (keys.size() == 1) {
    clauses.emplace_back(clause("term", ORIGINAL_KEY_KEYWORD_PATH, json::value(std::move(keys.front()))));
  } else {
    clauses.emplace_back(clause("terms", ORIGINAL_KEY_KEYWORD_PATH, json::array(keys.begin(), keys.end())));
  }
  json::object body{{"query", json::object{{"bool", json::object{{"must", std::move(clauses)}}}}}};
  co_await delete_cache_entries(std::move(body));
}

}  // namespace tavlo_datastore::vector_data_store
