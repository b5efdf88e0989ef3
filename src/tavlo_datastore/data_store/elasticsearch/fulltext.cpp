/*
 * Implements the fulltext capability over one Elasticsearch index: bulk writes, retrieval by
 * filter, BM25, fuzzy matching, autocomplete, autosuggest and shingle suggestions, updates,
 * deletes, and reads and conditional metadata writes by document id. It joins
 * BaseFulltextCapability, which carries encryption and batch size, with ElasticLikeCore, which
 * holds the index name, client and translator and supplies the request helpers used here. retrieve
 * dispatches on an explicit strategy, while do_retrieve reads strategy and query out of kwargs.
 * Before the first bulk write the index is created if missing, once per instance. Metadata writes
 * read the document first, then write only if it is still that version, retrying when another
 * writer got in between.
 */
#include "tavlo_datastore/data_store/elasticsearch/fulltext.hpp"

#include <map>
#include <utility>

#include "tavlo_datastore/data_store/elasticsearch/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

namespace json = boost::json;
using elastic_core::SearchRequest;
using tavlo_core::Chunk;
using tavlo_core::Task;

namespace {

// Source fields excluded from autocomplete and autosuggest searches, which return only strings.
const std::vector<std::string> SUGGESTION_EXCLUDES{"vector", "metadata"};

// Reads of a document before set_metadata_fields gives up on a document that every
// other writer keeps changing.
constexpr int METADATA_WRITE_ATTEMPTS = 16;

// Raises a TypeError worded like a Python call error. For example, ("_retrieve_shingles", "field")
// gives "_retrieve_shingles() missing 1 required positional argument: 'field'".
[[noreturn]] void missing_argument(std::string_view function, std::string_view name) {
  throw tavlo_core::TypeError(std::string(function) + "() missing 1 required positional argument: '" +
                              std::string(name) + "'");
}

// Moves a value out of kwargs and erases its key, so a later emptiness check sees only unconsumed
// keys. A missing key gives nullopt, but a key holding JSON null comes back as a null value.
std::optional<json::value> take(caps::Kwargs& kwargs, std::string_view key) {
  json::value* v = kwargs.if_contains(key);
  if (!v) return std::nullopt;
  json::value out = std::move(*v);
  kwargs.erase(key);
  return out;
}

}  // namespace

// Every strategy except BY_FIELD needs query text.
bool query_required(SupportedQueryMethods strategy) { return strategy != SupportedQueryMethods::BY_FIELD; }

std::shared_ptr<ElasticsearchFulltextCapability> ElasticsearchFulltextCapability::create(
    ElasticsearchFulltextArgs args) {
  return make<ElasticsearchFulltextCapability>(std::move(args));
}

// Sets up the Elasticsearch flavour: its own translator, its logger name, and "prefix" as the key
// for suggestion text. The three-argument constructor lets another flavour supply different
// values.
ElasticsearchFulltextCapability::ElasticsearchFulltextCapability(ConstructionKey key, ElasticsearchFulltextArgs args)
    : ElasticsearchFulltextCapability(std::move(key), std::move(args),
                                      Flavour{.translator = std::make_shared<ElasticsearchQueryTranslator>(),
                                              .logger_name = "ElasticsearchFulltextCapability",
                                              .suggestion_text_key = "prefix"}) {}

// The encryption and batch size go to the base capability, while the index, client and translator
// go to ElasticLikeCore. The logger is looked up by the flavour's name.
ElasticsearchFulltextCapability::ElasticsearchFulltextCapability(ConstructionKey key, ElasticsearchFulltextArgs args,
                                                                 Flavour flavour)
    : caps::BaseFulltextCapability(std::move(key), caps::CapabilityOptions{.encryption = args.encryption,
                                                                          .default_batch_size =
                                                                              args.default_batch_size}),
      ElasticLikeCore(args.index_name, args.client, std::move(flavour.translator), flavour.logger_name),
      query_field_(std::move(args.query_field)),
      suggestion_text_key_(std::move(flavour.suggestion_text_key)),
      logger_(tavlo_core::LoggerManager().get_logger(flavour.logger_name)) {}

const caps::QueryFeatureSupport& ElasticsearchFulltextCapability::query_features() const {
  return elastic_core::ELASTIC_FULLTEXT_FEATURES;
}

const caps::QueryFeatureSupport& ElasticsearchFulltextCapability::bm25_query_features() {
  return elastic_core::ELASTIC_FULLTEXT_BM25_FEATURES;
}

// A missing index counts as size 0. Any other API error is rethrown.
Task<std::int64_t> ElasticsearchFulltextCapability::get_size() {
  try {
    std::int64_t count = co_await get_index_count();
    co_return count;
  } catch (const net::ElasticApiError& e) {
    // An index that does not exist yet holds nothing.
    if (!elastic_core::is_missing_index(e)) throw;
  }
  co_return 0;
}

// index_known_ is set only after creation completes, so a failed creation is tried again on the
// next write.
Task<void> ElasticsearchFulltextCapability::make_index_once() {
  if (index_known_) co_return;
  // The properties of the vector capabilities' indexes that hold without a vector field;
  // a vector field is left to the capability that writes vectors.
  json::object properties{{query_field_, json::object{{"type", "text"}}},
                          {"metadata", json::object{{"type", "object"}, {"enabled", true}}}};
  co_await create_index_if_missing(std::move(properties));
  index_known_ = true;
}

Task<void> ElasticsearchFulltextCapability::do_create(std::vector<Chunk> chunks, caps::Kwargs kwargs) {
  // Empty input creates no index and sends no request.
  if (chunks.empty()) co_return;
  check_bulk_kwargs(kwargs);  // refused before any request
  co_await make_index_once();
  json::array entries;
  // Each chunk adds two bulk lines: an index action naming the index and id, then the source. Two
  // chunks therefore give four entries. Content and metadata are moved out of the chunks.
  for (Chunk& chunk : chunks) {
    entries.emplace_back(json::object{{"index", json::object{{"_index", index_name_}, {"_id", chunk.id}}}});
    entries.emplace_back(
        json::object{{query_field_, std::move(chunk.content)}, {"metadata", std::move(chunk.metadata)}});
  }
  co_await bulk_write(std::move(entries), std::move(kwargs));
}

Task<FulltextResult> ElasticsearchFulltextCapability::retrieve(FulltextRetrieveArgs args) {
  // An empty query string counts as missing. BY_FIELD skips this check.
  if (query_required(args.strategy) && (!args.query || args.query->empty())) {
    throw DatastoreValueError("Query is required for " + std::string(to_string(args.strategy)) +
                              " search. Provide the missing value and retry.");
  }
  if (args.extra_body && args.strategy != SupportedQueryMethods::BM25) {
    throw DatastoreValueError(
        "extra_body is only supported for BM25 strategy on Elasticsearch/OpenSearch. Use a datastore or option that "
        "supports it.");
  }
  // Holds a strong reference so the object outlives every suspension below.
  auto self = shared_from_this();
  switch (args.strategy) {
    case SupportedQueryMethods::BY_FIELD: {
      // BY_FIELD forwards only filters, options and kwargs to the base class's retrieve. The query
      // and the suggestion arguments are dropped.
      caps::RetrieveArgs traced{.filters = std::move(args.filters), .options = std::move(args.options),
                                .kwargs = std::move(args.kwargs)};
      std::vector<Chunk> chunks = co_await caps::BaseFulltextCapability::retrieve(std::move(traced));
      co_return FulltextResult(std::move(chunks));
    }
    case SupportedQueryMethods::BM25: {
      // Filters and options are checked against the narrower BM25 feature set before any request.
      bm25_query_features().validate_query_inputs(args.filters, args.options, "retrieve");
      std::vector<Chunk> chunks = co_await retrieve_bm25(std::move(args.query), std::move(args.filters),
                                                         std::move(args.options), std::move(args.k1),
                                                         std::move(args.b), std::move(args.extra_body));
      // Only this branch decrypts here; the suggestion branches return plain strings.
      co_return FulltextResult(decrypt_chunks(std::move(chunks)));
    }
    case SupportedQueryMethods::AUTOCOMPLETE: {
      std::vector<std::string> texts = co_await retrieve_autocomplete(std::move(args));
      co_return FulltextResult(std::move(texts));
    }
    case SupportedQueryMethods::AUTOSUGGEST: {
      std::vector<std::string> texts = co_await retrieve_autosuggest(std::move(args));
      co_return FulltextResult(std::move(texts));
    }
    case SupportedQueryMethods::SHINGLES: {
      std::vector<std::string> texts = co_await retrieve_shingles(std::move(args));
      co_return FulltextResult(std::move(texts));
    }
  }
  // Reached only for a strategy value outside the handled enumerators.
  throw DatastoreValueError("Unsupported query strategy. Use a supported query strategy and retry.");
}

Task<std::vector<Chunk>> ElasticsearchFulltextCapability::do_retrieve(caps::Filters filters, caps::Options options,
                                                                     caps::Kwargs kwargs) {
  // Query and strategy are taken out of kwargs first, so only BM25's own keys can remain. An
  // absent or null strategy means BY_FIELD. A non-string strategy is converted with py_str before
  // parsing.
  std::optional<json::value> query = take(kwargs, "query");
  std::optional<json::value> strategy_value = take(kwargs, "strategy");
  SupportedQueryMethods strategy = SupportedQueryMethods::BY_FIELD;
  if (strategy_value && !strategy_value->is_null()) {
    const std::string text = strategy_value->is_string() ? std::string(strategy_value->get_string())
                                                         : internal::py_str(*strategy_value);
    std::optional<SupportedQueryMethods> parsed = internal::try_parse_enum<SupportedQueryMethods>(text);
    if (!parsed) {
      logger_->error("Unsupported query strategy: {}", text);
      throw DatastoreValueError("Unsupported query strategy: " + text + ". Use a supported query strategy and retry.");
    }
    strategy = *parsed;
  }
  // BY_FIELD ignores the query and does not check the leftover kwargs.
  if (strategy == SupportedQueryMethods::BY_FIELD) co_return co_await retrieve_by_field(filters, options);
  if (strategy == SupportedQueryMethods::BM25) {
    if (!query || query->is_null()) {
      throw DatastoreValueError("Query is required for BM25 search. Provide the missing value and retry.");
    }
    // A non-string query such as a number is converted with py_str. An empty string passes this
    // check, and retrieve_bm25 then returns no chunks.
    std::optional<std::string> text = query->is_string() ? std::optional<std::string>(std::string(query->get_string()))
                                                         : std::optional<std::string>(internal::py_str(*query));
    std::optional<json::value> k1 = take(kwargs, "k1");
    std::optional<json::value> b = take(kwargs, "b");
    std::optional<json::value> extra_body = take(kwargs, "extra_body");
    // Once k1, b and extra_body are taken, any key left over is refused, and the message names the
    // first one.
    if (!kwargs.empty()) {
      throw tavlo_core::TypeError("_retrieve_bm25() got an unexpected keyword argument '" +
                                  std::string(kwargs.begin()->key()) + "'");
    }
    co_return co_await retrieve_bm25(std::move(text), std::move(filters), std::move(options), std::move(k1),
                                     std::move(b), std::move(extra_body));
  }
  // The autocomplete, autosuggest and shingle strategies return strings, not chunks, so they are
  // refused here.
  throw DatastoreValueError("Strategy " + std::string(to_string(strategy)) +
                            " is not supported by _retrieve (returns chunks). Use a datastore or option that "
                            "supports it.");
}

Task<std::vector<Chunk>> ElasticsearchFulltextCapability::retrieve_by_field(caps::Filters filters,
                                                                            caps::Options options) {
  // Filters that can match nothing return an empty list with no request. Filters that constrain
  // become the query. Otherwise the search has no query set.
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  auto walk = translator_->walk(normalized);
  if (walk.matches_nothing()) co_return std::vector<Chunk>{};
  SearchRequest search(index_name_);
  if (walk.constrains()) search.query(std::move(*std::move(walk).translation()));
  translator_->apply_options(search, options);
  // An empty result from safe_execute gives no chunks.
  std::optional<json::value> response = co_await safe_execute(std::move(search));
  if (!response) co_return std::vector<Chunk>{};
  co_return create_chunks_from_hits(response_hits(*response), query_field_);
}

Task<std::vector<Chunk>> ElasticsearchFulltextCapability::retrieve_bm25(std::optional<std::string> query,
                                                                        caps::Filters filters, caps::Options options,
                                                                        std::optional<json::value> k1,
                                                                        std::optional<json::value> b,
                                                                        std::optional<json::value> extra_body) {
  logger_->info("Running BM25 query");
  // An empty or absent query yields no chunks instead of an error.
  if (!query || query->empty()) co_return std::vector<Chunk>{};
  // Parameters that fail validation yield no chunks, and no request is sent.
  if (!validate_bm25_parameters(k1, b)) co_return std::vector<Chunk>{};
  if ((k1 && !k1->is_null()) || (b && !b->is_null())) {
    // k1 and b belong to the index's similarity settings: no query can carry them.
    logger_->warn(elastic_core::BM25_PARAMETERS_NOT_APPLIED);
  }
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  auto walk = translator_->walk(normalized);
  if (walk.matches_nothing()) co_return std::vector<Chunk>{};
  SearchRequest search(index_name_);
  if (walk.constrains()) search.query(std::move(*std::move(walk).translation()));
  translator_->apply_options(search, options);
  // The fields come from options.search_fields when that list is non-empty, else the query field
  // alone. For example, no options gives {query_field_}.
  std::vector<std::string> fields;
  if (options && options->search_fields() && !options->search_fields()->empty()) {
    fields = *options->search_fields();
  } else {
    fields.push_back(query_field_);
  }
  search.query(build_bm25_match_query(*query, fields));
  // extra_body is applied last, after the options and the match query.
  apply_search_extra_body(search, extra_body);
  std::optional<json::value> response = co_await safe_execute(std::move(search));
  if (!response) co_return std::vector<Chunk>{};
  co_return create_chunks_from_hits(response_hits(*response), query_field_);
}

Task<std::vector<std::string>> ElasticsearchFulltextCapability::retrieve_autocomplete(FulltextRetrieveArgs args) {
  if (!args.field) missing_argument("_retrieve_autocomplete", "field");
  // The suggestion name is used both to send the suggester and to read its results back. Field
  // "title" gives "title_suggestion".
  const std::string name = *args.field + "_suggestion";
  SearchRequest search = create_search_with_filters(std::nullopt, SUGGESTION_EXCLUDES);
  // The completion suggester uses the given fuzziness and minimum prefix length, returns up to
  // size entries and skips duplicates. Contexts are added only when filter_query is non-empty.
  json::object completion{{"field", *args.field},
                          {"fuzzy", json::object{{"fuzziness", args.fuzzy_tolerance},
                                                 {"min_length", args.min_prefix_length}}},
                          {"size", args.size},
                          {"skip_duplicates", true}};
  if (args.filter_query && !args.filter_query->empty()) completion["contexts"] = *args.filter_query;
  // A missing query is sent as an empty prefix.
  search.suggest(name, args.query.value_or(""), std::move(completion), suggestion_text_key_);
  std::optional<json::value> response = co_await safe_execute(std::move(search));
  // A request with only a suggestion gives no hits at all (the engine runs no query),
  // so the suggestions are read whatever the hits.
  if (!response) co_return std::vector<std::string>{};
  co_return extract_response_suggestions(*response, name);
}

Task<std::vector<std::string>> ElasticsearchFulltextCapability::retrieve_autosuggest(FulltextRetrieveArgs args) {
  if (!args.search_fields) missing_argument("_retrieve_autosuggest", "search_fields");
  if (!args.autocomplete_field) missing_argument("_retrieve_autosuggest", "autocomplete_field");
  // A query failing the length check returns nothing, and no request is sent.
  if (!validate_query_length(args.query, args.min_length)) co_return std::vector<std::string>{};
  const caps::NormalizedFilters normalized = normalize_filters(args.filters);
  // The walk here only decides whether to send a request; the search itself is built from the
  // normalized filters.
  if (translator_->walk(normalized).matches_nothing()) co_return std::vector<std::string>{};
  SearchRequest search = create_search_with_filters(std::nullopt, SUGGESTION_EXCLUDES);
  json::array fields;
  for (const auto& f : *args.search_fields) fields.emplace_back(f);
  // bool_prefix multi_match matches the query as prefixes across the search fields. The returned
  // strings are the keys of the "unique_titles" terms aggregation over autocomplete_field, with up
  // to size buckets.
  json::object main_query{{"multi_match", json::object{{"query", *args.query},
                                                       {"type", "bool_prefix"},
                                                       {"fields", std::move(fields)},
                                                       {"fuzzy_transpositions", true}}}};
  apply_filter_query_to_search(search, std::move(main_query), normalized);
  search.terms_aggregation("unique_titles", *args.autocomplete_field, args.size);
  std::optional<json::value> response = co_await safe_execute(std::move(search));
  // With no hits, an empty list is returned even if buckets exist.
  if (!response || response_hits(*response).empty()) co_return std::vector<std::string>{};
  std::vector<std::string> out;
  for (const json::value& key : extract_aggregation_buckets(*response, "unique_titles")) {
    // A non-string bucket key, such as a number, is converted with py_str.
    out.push_back(key.is_string() ? std::string(key.get_string()) : internal::py_str(key));
  }
  co_return out;
}

Task<std::vector<std::string>> ElasticsearchFulltextCapability::retrieve_shingles(FulltextRetrieveArgs args) {
  if (!args.field) missing_argument("_retrieve_shingles", "field");
  // The query must fit both the minimum and the maximum length.
  if (!validate_query_length(args.query, args.min_length, args.max_length)) co_return std::vector<std::string>{};
  const caps::NormalizedFilters normalized = normalize_filters(args.filters);
  if (translator_->walk(normalized).matches_nothing()) co_return std::vector<std::string>{};
  SearchRequest search = create_search_with_filters();
  search.size(args.size);
  // A hit needs at least one of two clauses: a prefix match on the field, or a match with AUTO
  // fuzziness.
  json::array should;
  should.emplace_back(json::object{{"prefix", json::object{{*args.field, json::object{{"value", *args.query}}}}}});
  should.emplace_back(json::object{
      {"match", json::object{{*args.field, json::object{{"query", *args.query}, {"fuzziness", "AUTO"}}}}}});
  json::object main_query{
      {"bool", json::object{{"should", std::move(should)}, {"minimum_should_match", 1}}}};
  apply_filter_query_to_search(search, std::move(main_query), normalized);
  search.highlight(*args.field, {""}, {""});
  std::optional<json::value> response = co_await safe_execute(std::move(search));
  if (!response || response_hits(*response).empty()) co_return std::vector<std::string>{};
  // The results are the highlighted fragments of the field.
  co_return extract_highlighted_text(*response, *args.field);
}

Task<std::vector<Chunk>> ElasticsearchFulltextCapability::do_retrieve_fuzzy(std::string query,
                                                                           std::int64_t max_distance,
                                                                           caps::Filters filters,
                                                                           caps::Options options, caps::Kwargs) {
  // Only 0, 1 and 2 are accepted. For example, 3 throws before any request.
  if (max_distance < 0 || max_distance > 2) {
    throw DatastoreValueError("Fuzzy max_distance must be 0, 1 or 2. Correct the value and retry.");
  }
  if (!validate_query_length(query)) co_return std::vector<Chunk>{};
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  auto walk = translator_->walk(normalized);
  if (walk.matches_nothing()) co_return std::vector<Chunk>{};
  SearchRequest search(index_name_);
  search.query(json::object{
      {"match", json::object{{query_field_, json::object{{"query", query}, {"fuzziness", max_distance}}}}}});
  // Unlike the by-field and BM25 paths, the filter translation goes into the filter and the fuzzy
  // match stays the query.
  if (walk.constrains()) search.filter(std::move(*std::move(walk).translation()));
  translator_->apply_options(search, options);
  std::optional<json::value> response = co_await safe_execute(std::move(search));
  if (!response) co_return std::vector<Chunk>{};
  co_return create_chunks_from_hits(response_hits(*response), query_field_);
}

Task<void> ElasticsearchFulltextCapability::do_update(json::object update_values, caps::Filters filters,
                                                      caps::BatchSize, caps::Kwargs kwargs) {
  // The filters are normalized first. The update is handed on with the query field name.
  co_await update_chunks(query_field_, std::move(update_values), normalize_filters(filters), std::move(kwargs));
}

Task<json::value> ElasticsearchFulltextCapability::do_delete(caps::Filters filters, caps::Options options,
                                                             caps::Kwargs kwargs) {
  co_return co_await delete_chunks(normalize_filters(filters), std::move(options), std::move(kwargs));
}

Task<void> ElasticsearchFulltextCapability::delete_by_id(std::vector<std::string> ids, caps::Kwargs kwargs) {
  co_await ElasticLikeCore::delete_by_id(std::move(ids), std::move(kwargs));
}

// A single id is wrapped in a one-element list for the shared path.
Task<void> ElasticsearchFulltextCapability::delete_by_id(std::string id, caps::Kwargs kwargs) {
  std::vector<std::string> ids{std::move(id)};
  co_await ElasticLikeCore::delete_by_id(std::move(ids), std::move(kwargs));
}

Task<void> ElasticsearchFulltextCapability::do_clear(caps::Kwargs kwargs) { co_await clear_chunks(std::move(kwargs)); }

// ---- by id ----------------------------------------------------------------------------------

Chunk ElasticsearchFulltextCapability::chunk_of(const elastic_core::StoredDocument& document) const {
  // Wraps the stored document as a one-element hit list shaped like search hits. That way the same
  // hit conversion and decryption apply as in search.
  json::array hit{json::object{{"_id", document.id}, {"_source", document.source}}};
  std::vector<Chunk> chunks = decrypt_chunks(create_chunks_from_hits(hit, query_field_));
  return std::move(chunks.front());
}

Task<std::optional<Chunk>> ElasticsearchFulltextCapability::get_by_id(std::string id) {
  auto self = shared_from_this();
  if (id_refusal(id)) co_return std::nullopt;  // no document can have it
  std::optional<elastic_core::StoredDocument> document = co_await get_document(std::move(id));
  // A document that is not found gives nullopt.
  if (!document) co_return std::nullopt;
  co_return chunk_of(*document);
}

Task<bool> ElasticsearchFulltextCapability::write_metadata_if(const elastic_core::StoredDocument& read,
                                                              json::object metadata,
                                                              const std::vector<std::string>& changed) {
  // The new metadata goes through encrypt_chunks inside a chunk with empty content. This yields
  // the form the index stores.
  std::vector<Chunk> one;
  one.push_back(Chunk{.id = read.id, .content = std::string(), .metadata = std::move(metadata)});
  const json::object stored = std::move(encrypt_chunks(std::move(one)).front().metadata);
  // A partial update merges a map into the map stored under its key and cannot remove
  // a key: such a change rewrites the whole source.
  bool merges = true;
  json::object touched;
  // A changed key that is absent from the new metadata is a removal. A key whose new value is an
  // object would be merged. Either case forces a full rewrite: with changed {"a","b"} and b
  // removed, the whole source is rewritten.
  for (const std::string& key : changed) {
    const json::value* v = stored.if_contains(key);
    if (v == nullptr || v->is_object()) {
      merges = false;
      break;
    }
    touched.insert_or_assign(key, *v);
  }
  if (merges) {
    // Only the changed keys are sent under metadata. The update is conditional on the version that
    // was read.
    json::object doc{{"metadata", std::move(touched)}};
    co_return co_await update_document_if(read, std::move(doc));
  }
  // Works on a copy of the source as read. A non-object metadata value becomes an empty object.
  // Each changed key is then set or erased, and the result is indexed only if the document is
  // unchanged.
  json::object source = read.source;
  json::value& kept = source["metadata"];
  if (!kept.is_object()) kept = json::object();
  for (const std::string& key : changed) {
    if (const json::value* v = stored.if_contains(key)) {
      kept.get_object().insert_or_assign(key, *v);
    } else {
      kept.get_object().erase(key);
    }
  }
  co_return co_await index_document_if(read, std::move(source));
}

Task<bool> ElasticsearchFulltextCapability::set_metadata_fields(std::string id, json::object metadata,
                                                               std::vector<std::string> changed) {
  auto self = shared_from_this();
  // A refused id returns false with no request.
  if (id_refusal(id)) co_return false;
  // Each attempt reads again, so the conditional write compares against the latest version. After
  // 16 failed writes it throws.
  for (int attempt = 0; attempt < METADATA_WRITE_ATTEMPTS; ++attempt) {
    // Read first: a write to an index that does not exist would make it.
    std::optional<elastic_core::StoredDocument> read = co_await get_document(id);
    // A document that is gone gives false, not a retry.
    if (!read) co_return false;
    if (co_await write_metadata_if(*read, metadata, changed)) co_return true;
  }
  throw DatastoreRuntimeError("The metadata of document '" + id + "' of index '" + index_name_ +
                              "' was not written: the document kept changing while it was written. Retry later.");
}

Task<bool> ElasticsearchFulltextCapability::set_metadata_fields_if_unchanged(std::string id, json::object read,
                                                                            json::object metadata,
                                                                            std::vector<std::string> changed) {
  auto self = shared_from_this();
  if (id_refusal(id)) co_return false;
  std::optional<elastic_core::StoredDocument> document = co_await get_document(std::move(id));
  // The decrypted current metadata must equal the caller's read. A missing document or a mismatch
  // returns false without writing. This path makes a single attempt and never retries.
  if (!document || chunk_of(*document).metadata != read) co_return false;
  co_return co_await write_metadata_if(*document, std::move(metadata), changed);
}

Task<void> ElasticsearchFulltextCapability::delete_by_ids(std::vector<std::string> ids) {
  auto self = shared_from_this();
  // Refused ids are dropped without an error.
  std::erase_if(ids, [this](const std::string& id) { return id_refusal(id).has_value(); });
  co_await delete_documents(std::move(ids));
}

Task<std::int64_t> ElasticsearchFulltextCapability::delete_by_ids_if_metadata(
    std::vector<std::pair<std::string, std::string>> expected, std::string metadata_key) {
  auto self = shared_from_this();
  // A multimap keeps every expected value per id, while ids lists each accepted id once, in order
  // of first appearance. For example, ("a","x") and ("a","y") give ids {"a"}, and either value
  // matches.
  std::multimap<std::string, std::string> wanted;
  std::vector<std::string> ids;
  for (auto& [id, text] : expected) {
    if (id_refusal(id)) continue;
    if (!wanted.contains(id)) ids.push_back(id);
    wanted.emplace(std::move(id), std::move(text));
  }
  std::vector<elastic_core::StoredDocument> found = co_await get_documents(std::move(ids));
  std::vector<elastic_core::StoredDocument> matching;
  for (elastic_core::StoredDocument& document : found) {
    const Chunk chunk = chunk_of(document);
    // The metadata is decrypted by chunk_of. A key that is missing or not a string never matches.
    const json::value* stored = chunk.metadata.if_contains(metadata_key);
    if (stored == nullptr || !stored->is_string()) continue;
    const auto [first, last] = wanted.equal_range(document.id);
    for (auto it = first; it != last; ++it) {
      if (std::string_view(stored->get_string()) == it->second) {
        // The document is moved out, and break stops it from being pushed twice.
        matching.push_back(std::move(document));
        break;
      }
    }
  }
  co_return co_await delete_documents_if(std::move(matching));
}

// Returns the reason an id can hold no document, or nullopt when it is acceptable. The length
// limit counts bytes, not characters.
std::optional<std::string> ElasticsearchFulltextCapability::id_refusal(const std::string& id) const {
  if (id.empty()) return std::string("the engine keeps no document under the empty id");
  if (!internal::is_valid_utf8(id)) return std::string("the id is not UTF-8 text");
  if (id.size() > elastic_core::MAX_ID_BYTES) {
    return "the id is " + std::to_string(id.size()) + " bytes long, and the engine keeps ids of at most " +
           std::to_string(elastic_core::MAX_ID_BYTES) + " bytes";
  }
  return std::nullopt;
}

}  // namespace tavlo_datastore::data_store::elasticsearch
