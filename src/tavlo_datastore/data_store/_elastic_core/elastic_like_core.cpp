/*
 * Shared engine code for Elasticsearch-like stores, built around ElasticLikeCore, which keeps one
 * index name, one client and one filter translator and sends every call through that client. Reads
 * turn responses into chunks, suggestions, buckets or stored documents, and treat a missing level
 * or a missing index as "nothing found". Deletes and updates go by query; where the server has no
 * delete_by_query handler, they fall back to paged searches followed by bulk deletes conditioned
 * on seq_no and primary_term. Writes, deletes and updates refresh the index, and bulk item
 * failures become DatastoreRuntimeError naming the first reason. Free functions create or delete
 * indices and sort API errors into missing index, existing index and missing endpoint.
 */
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/data_store/_elastic_core/index_manager.hpp"

#include "tavlo_datastore/net/elastic_client_internal.hpp"
#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <boost/json/serialize.hpp>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/capabilities/encryption_capability.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/utils/dict.hpp"

namespace tavlo_datastore::data_store::elastic_core {

namespace json = boost::json;

// Answers the member `key` of `v` when `v` is an object holding it, else null, so every response
// reader can step through levels and get "absent" instead of a throw when a level is missing or
// not a map.
const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// Copies an embedding into a JSON array of doubles, element by element, in order.
json::array vector_json(const tavlo_inference::Vector& v) {
  json::array out;
  out.reserve(v.size());
  for (double x : v) out.emplace_back(x);
  return out;
}

// Dynamic templates of a new index: one per cache key, matched only when the engine would map the
// value as a date, then a catch-all for metadata strings. All three map to text with a keyword
// sub-field capped at METADATA_KEYWORD_IGNORE_ABOVE. The engine applies the first matching
// template, so the specific rules come first.
json::array metadata_dynamic_templates() {
  json::object keyword{{"type", "keyword"}, {"ignore_above", METADATA_KEYWORD_IGNORE_ABOVE}};
  const json::object mapping{{"type", "text"}, {"fields", json::object{{"keyword", std::move(keyword)}}}};
  json::array templates;
  // A cache entry's key and value are whatever the caller gave: a first one that looks
  // like a date would make the field a date, and every later one that does not would be
  // refused. They stay texts (the engine's date detection is left on for the rest).
  for (std::string_view key : {constants::METADATA_KEYS::ORIGINAL_KEY, constants::METADATA_KEYS::CACHE_VALUE}) {
    // The path is exact, for example "metadata.original_key". A value of that key that is not
    // date-like falls through to the metadata_strings rule, which gives the same mapping.
    json::object rule{{"path_match", "metadata." + std::string(key)}, {"match_mapping_type", "date"}, {"mapping", mapping}};
    templates.emplace_back(json::object{{"metadata_" + std::string(key), std::move(rule)}});
  }
  // Every other string under metadata gets text plus keyword; numbers, booleans and nested objects
  // are left to the engine's dynamic mapping.
  json::object rule{{"path_match", "metadata.*"}, {"match_mapping_type", "string"}, {"mapping", mapping}};
  templates.emplace_back(json::object{{"metadata_strings", std::move(rule)}});
  return templates;
}

namespace {

// Returned by reference from response_hits when a response holds no hits list, so callers can
// always iterate over the result.
const json::array EMPTY_ARRAY;

// Any of the three JSON number kinds; callers then convert with to_number.
bool is_number(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Text form of a non-string value, made by the py_str helper; used for ids, contents and log
// messages.
std::string value_text(const json::value& v) { return internal::py_str(v); }

// The number of code points of `text` without surrounding white space.
std::int64_t stripped_length(const std::string& text) {
  // Trims only ASCII white-space bytes from both ends, then counts code points. For example, "
  // héllo " keeps 6 bytes, one of them a continuation byte of é, which gives 5.
  std::size_t start = 0;
  std::size_t end = text.size();
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (start < end && space(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && space(static_cast<unsigned char>(text[end - 1]))) --end;
  std::int64_t n = 0;
  for (std::size_t i = start; i < end; ++i) {
    // A byte counts only when it begins a code point, that is, ASCII (0xxxxxxx) or a lead byte
    // (11xxxxxx); continuation bytes (10xxxxxx) are skipped.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Whether the server has no handler for the request's path (a distribution without
// the module that serves it).
bool is_missing_endpoint(const net::ElasticApiError& error) {
  // Status 400 or 405 counts only together with the reason; rfind at position 0 is a prefix test
  // on "no handler found for uri".
  return (error.status() == 400 || error.status() == 405) && error.reason().rfind("no handler found for uri", 0) == 0;
}

// Builds "/<index>/<endpoint>/<id>", with the index and the id passed through the client's segment
// encoders, so an id holding '/' stays a single segment.
std::string document_path(const std::string& index, const std::string& endpoint, const std::string& id) {
  std::string path = "/";
  path += net::elastic_path_segment(index);
  path += '/';
  path += endpoint;
  path += '/';
  path += net::elastic_id_segment(id);
  return path;
}

// The document of a get or multi-get entry, or none when it was not found.
std::optional<StoredDocument> stored_document(const json::value& entry) {
  // Only an explicit boolean true counts as found. A null response, which get_document leaves on a
  // 404, or an entry without "found" gives none.
  const json::value* found = member(entry, "found");
  if (!found || !found->is_bool() || !found->get_bool()) return std::nullopt;
  // Fields that are absent or of another type keep StoredDocument's defaults.
  StoredDocument document;
  if (const json::value* id = member(entry, ELASTIC_RESPONSE_KEYS::ID); id && id->is_string()) {
    document.id = std::string(id->get_string());
  }
  if (const json::value* source = member(entry, ELASTIC_RESPONSE_KEYS::SOURCE); source && source->is_object()) {
    document.source = source->get_object();
  }
  // seq_no and primary_term are sent back as if_seq_no and if_primary_term by the conditional
  // writes and deletes; version is compared by write_document_if.
  if (const json::value* seq = member(entry, "_seq_no"); seq && is_number(*seq)) {
    document.seq_no = seq->to_number<std::int64_t>();
  }
  if (const json::value* term = member(entry, "_primary_term"); term && is_number(*term)) {
    document.primary_term = term->to_number<std::int64_t>();
  }
  if (const json::value* version = member(entry, "_version"); version && is_number(*version)) {
    document.version = version->to_number<std::int64_t>();
  }
  return document;
}

// `doc` merged into `source` as a partial update merges it: a map into a map key by
// key, every other value replaced.
json::object merged(json::object source, const json::object& doc) {
  // Recurses only where both sides are maps. For example, source {"a":{"x":1,"y":2}} with doc
  // {"a":{"y":3},"b":4} gives {"a":{"x":1,"y":3},"b":4}. A map written over a number, or an array,
  // replaces the old value whole.
  for (const auto& [key, value] : doc) {
    json::value* kept = source.if_contains(key);
    if (kept && kept->is_object() && value.is_object()) {
      // The kept map is moved out, merged and assigned back in place, so the key keeps its
      // position.
      json::object inner = merged(std::move(kept->get_object()), value.get_object());
      *kept = std::move(inner);
    } else {
      source.insert_or_assign(key, value);
    }
  }
  return source;
}

// The error of a failed bulk item or multi-get entry: its status and type.
std::pair<long, std::string> item_error(const json::value& item) {
  // A bulk item holds one key, the action name such as "delete", whose value carries status and
  // error; the first member is taken as that result.
  const json::value* result = item.is_object() && !item.get_object().empty() ? &item.get_object().begin()->value()
                                                                             : nullptr;
  long status = 0;
  std::string type;
  // Without a numeric status the answer is 0 and the type stays empty. Such an item matches
  // neither 409 nor 404 in send_deletes, so it counts as a real failure.
  if (const json::value* s = result ? member(*result, "status") : nullptr; s && is_number(*s)) {
    status = s->to_number<long>();
  }
  if (const json::value* e = result ? member(*result, "error") : nullptr) {
    if (const json::value* t = member(*e, "type"); t && t->is_string()) type = std::string(t->get_string());
  }
  return {status, std::move(type)};
}

// What a bulk call of deletes left undone: how many items were refused, and the ids of
// the conflicts (409) of items sent again after an attempt the server may have carried
// out, which may be that attempt's own deletion.
struct RefusedDeletes {
  // Every refused item, including tolerated conflicts and a missing index, so a caller can
  // subtract it from what it sent.
  std::size_t refused = 0;
  std::vector<std::string> resent_conflicts{};
};

// One bulk call of deletes, refreshed. Items refused because the document changed or
// is gone (409) or because the index does not exist are not failures; any other
// refused item fails the call ("Bulk indexing failed. ...").
Task<RefusedDeletes> send_deletes(std::shared_ptr<net::ElasticClient> client, json::array entries) {
  // Only ElasticBulkIndexError is caught here; every other client error propagates to the caller
  // unchanged.
  std::exception_ptr failure;
  json::array failed;
  std::vector<bool> resent;
  try {
    // Forced refresh, so a following search, such as the next round of delete_by_searches, no
    // longer sees the deleted documents.
    net::ElasticParams params{{"refresh", "true"}};
    co_await client->bulk(std::move(entries), std::move(params));
  } catch (const net::ElasticBulkIndexError& e) {
    failure = std::current_exception();
    failed = e.errors();
    // resent(k) says whether item k was sent again after an earlier attempt; the vector stays
    // parallel to `failed` by index.
    for (std::size_t k = 0; k < failed.size(); ++k) resent.push_back(e.resent(k));
  }
  RefusedDeletes out;
  if (!failure) co_return out;
  json::array others;
  for (std::size_t k = 0; k < failed.size(); ++k) {
    const json::value& item = failed[k];
    const auto [status, type] = item_error(item);
    // Only resent conflicts are collected, because only then can the 409 be this call's own
    // earlier deletion; delete_documents_if checks them afterwards.
    if (status == 409 && resent[k]) {
      const json::object* result = item.is_object() && !item.get_object().empty()
                                       ? item.get_object().begin()->value().if_object()
                                       : nullptr;
      const json::value* id = result ? result->if_contains(ELASTIC_RESPONSE_KEYS::ID) : nullptr;
      if (id && id->is_string()) out.resent_conflicts.emplace_back(id->get_string());
    }
    // A conflict (the document changed or is gone) or a missing index is an outcome, not an error,
    // and is left out of the failures.
    if (status == 409 || (status == 404 && type == "index_not_found_exception")) continue;
    others.push_back(item);
  }
  if (!others.empty()) {
    const std::string message = std::to_string(others.size()) + " document(s) failed to delete.";
    // raise_bulk_failure turns the remaining items into DatastoreRuntimeError naming the first
    // reason, or rethrows the bulk error when no item carries a reason.
    raise_bulk_failure(std::make_exception_ptr(net::ElasticBulkIndexError(message, std::move(others))));
  }
  // All refused items, tolerated ones included, so delete_documents_if can compute how many were
  // actually deleted.
  out.refused = failed.size();
  co_return out;
}

// Retry policy of update_by_query: 5 retries with delays from 0.5 s to 5 s. A "retry_config" map
// in kwargs overrides max_retries, base_delay and max_delay, each only when given as a number;
// other members are ignored.
tavlo_core::RetryConfig conflict_retry(const Kwargs& kwargs) {
  tavlo_core::RetryConfig config;
  config.max_retries = 5;
  config.base_delay = std::chrono::duration<double>(0.5);
  config.max_delay = std::chrono::duration<double>(5.0);
  if (const json::value* given = kwargs.if_contains("retry_config"); given && given->is_object()) {
    const json::object& o = given->get_object();
    if (const json::value* v = o.if_contains("max_retries"); v && is_number(*v)) config.max_retries = v->to_number<int>();
    if (const json::value* v = o.if_contains("base_delay"); v && is_number(*v)) {
      config.base_delay = std::chrono::duration<double>(v->to_number<double>());
    }
    if (const json::value* v = o.if_contains("max_delay"); v && is_number(*v)) {
      config.max_delay = std::chrono::duration<double>(v->to_number<double>());
    }
  }
  // Only ElasticConflictError is retried; any other error ends the update at once.
  config.retry_on_exceptions = {tavlo_core::error_kind<net::ElasticConflictError>()};
  return config;
}

}  // namespace

// Needs both the 404 and the error type, so a 404 for a missing document is not taken as a missing
// index.
bool is_missing_index(const net::ElasticApiError& error) {
  return error.status() == 404 && error.error_type() == "index_not_found_exception";
}

// Matched by error type alone, whatever the status.
bool is_existing_index(const net::ElasticApiError& error) {
  return error.error_type() == "resource_already_exists_exception";
}

// Each kwarg becomes a query parameter in map order, with its value written as text by
// elastic_param_text; refresh: true, for example, becomes a "refresh" parameter.
net::ElasticParams to_params(const Kwargs& kwargs) {
  net::ElasticParams params;
  for (const auto& [k, v] : kwargs) params.emplace_back(std::string(k), net::elastic_param_text(v));
  return params;
}

// Looks only at the first error item, scanning its actions in order. An error given as a map
// yields its "reason"; an error given as a string yields itself. Empty reasons are passed over and
// the scan goes on.
std::optional<std::string> first_bulk_error_reason(const json::array& errors) {
  if (errors.empty()) return std::nullopt;
  const json::object* first = errors.front().if_object();
  if (!first) return std::nullopt;
  for (const auto& [action, result] : *first) {
    const json::object* r = result.if_object();
    if (!r) continue;
    const json::value* error = r->if_contains("error");
    if (!error) continue;
    const json::value* candidate = error;
    // A map without "reason" leaves candidate null, and the loop moves to the next action.
    if (const json::object* e = error->if_object()) candidate = e->if_contains("reason");
    if (candidate && candidate->is_string() && !candidate->get_string().empty()) {
      return std::string(candidate->get_string());
    }
  }
  return std::nullopt;
}

// Always throws. A bulk error with a readable first reason becomes DatastoreRuntimeError, with all
// item errors as debug info and the original exception as cause. Any other exception, or a bulk
// error without a reason, is rethrown as it is.
void raise_bulk_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::ElasticBulkIndexError& e) {
    if (std::optional<std::string> reason = first_bulk_error_reason(e.errors())) {
      throw DatastoreRuntimeError(tavlo_core::ErrorInit{
          .message = "Bulk indexing failed. First error reason: " + *reason +
                     ". Check the documents and index mapping, then retry.",
          .debug_info = json::object{{"errors", e.errors()}},
          .cause = error});
    }
    // Rethrows the caught ElasticBulkIndexError itself; exceptions of other types never enter this
    // handler and leave rethrow_exception unchanged.
    throw;
  }
}

// The logger is looked up once by name; the index, client and translator stay fixed for the
// object's lifetime.
ElasticLikeCore::ElasticLikeCore(std::string index_name, std::shared_ptr<net::ElasticClient> client,
                                 std::shared_ptr<const ElasticLikeQueryTranslator> translator,
                                 std::string logger_name)
    : index_name_(std::move(index_name)),
      client_(std::move(client)),
      translator_(std::move(translator)),
      core_logger_(tavlo_core::LoggerManager().get_logger(logger_name)) {}

// ---- index and counts ----------------------------------------------------------------

Task<bool> ElasticLikeCore::check_index_exists() { co_return co_await client_->index_exists(index_name_); }

// Counts the whole index. A response without a numeric count raises KeyError instead of answering
// zero; client errors, such as a missing index, pass through.
Task<std::int64_t> ElasticLikeCore::get_index_count() {
  json::value response = co_await client_->count(index_name_);
  const json::value* count = member(response, ELASTIC_RESPONSE_KEYS::COUNT);
  if (!count || !is_number(*count)) throw tavlo_core::KeyError("'count'");
  co_return count->to_number<std::int64_t>();
}

Task<std::int64_t> ElasticLikeCore::get_index_count_with_filters(std::optional<json::object> query) {
  std::optional<json::object> body;
  // An absent or empty query sends no body, so every document is counted.
  if (query && !query->empty()) body = json::object{{"query", std::move(*query)}};
  json::value response = co_await client_->count(index_name_, std::move(body));
  const json::value* count = member(response, ELASTIC_RESPONSE_KEYS::COUNT);
  if (!count || !is_number(*count)) throw tavlo_core::KeyError("'count'");
  co_return count->to_number<std::int64_t>();
}

// ---- responses -----------------------------------------------------------------------

const json::array& ElasticLikeCore::response_hits(const json::value& response) {
  // Reads hits.hits. A missing level or a non-array gives the shared empty array, so a null
  // response, as left by a missing index, yields no hits.
  const json::value* outer = member(response, ELASTIC_RESPONSE_KEYS::HITS);
  if (!outer) return EMPTY_ARRAY;
  const json::value* inner = member(*outer, ELASTIC_RESPONSE_KEYS::HITS);
  if (!inner || !inner->is_array()) return EMPTY_ARRAY;
  return inner->get_array();
}

// One Chunk per hit, in hit order. The id is the string id, or the text of a non-string id;
// content is the query_field of the source; metadata is copied whole. A hit without a source gives
// a chunk holding only its id.
std::vector<Chunk> ElasticLikeCore::create_chunks_from_hits(const json::array& hits, std::string_view query_field) {
  std::vector<Chunk> chunks;
  chunks.reserve(hits.size());
  for (const json::value& hit : hits) {
    const json::value* id = member(hit, ELASTIC_RESPONSE_KEYS::ID);
    const json::value* source = member(hit, ELASTIC_RESPONSE_KEYS::SOURCE);
    Chunk chunk;
    chunk.id = id && id->is_string() ? std::string(id->get_string()) : (id ? value_text(*id) : std::string());
    if (source) {
      if (const json::value* content = member(*source, query_field)) {
        chunk.content = content->is_string() ? std::string(content->get_string()) : value_text(*content);
      }
      if (const json::value* metadata = member(*source, "metadata")) {
        // Metadata that is present but not a map is refused, naming the document, rather than
        // dropped.
        if (!metadata->is_object()) {
          throw tavlo_core::TypeError("'metadata' of document " + chunk.id + " is not a map");
        }
        chunk.metadata = metadata->get_object();
      }
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Takes the options of the first entry under suggest.<key>, in order. Any missing level gives an
// empty list, but an option without text raises KeyError.
std::vector<std::string> ElasticLikeCore::extract_response_suggestions(const json::value& response,
                                                                       std::string_view suggestion_key) {
  std::vector<std::string> out;
  const json::value* suggest = member(response, ELASTIC_RESPONSE_KEYS::SUGGEST);
  if (!suggest) return out;
  const json::value* entries = member(*suggest, suggestion_key);
  if (!entries || !entries->is_array() || entries->get_array().empty()) return out;
  const json::value* options = member(entries->get_array().front(), ELASTIC_RESPONSE_KEYS::OPTIONS);
  if (!options || !options->is_array()) return out;
  for (const json::value& option : options->get_array()) {
    const json::value* text = member(option, ELASTIC_RESPONSE_KEYS::TEXT);
    if (!text) throw tavlo_core::KeyError("'text'");
    out.push_back(text->is_string() ? std::string(text->get_string()) : value_text(*text));
  }
  return out;
}

// The key of each bucket in aggregations.<name>.buckets, in bucket order, as JSON of any kind. A
// missing level gives an empty list; a bucket without a key raises KeyError.
std::vector<json::value> ElasticLikeCore::extract_aggregation_buckets(const json::value& response,
                                                                      std::string_view aggregation_name) {
  std::vector<json::value> out;
  const json::value* aggregations = member(response, ELASTIC_RESPONSE_KEYS::AGGREGATIONS);
  if (!aggregations) return out;
  const json::value* aggregation = member(*aggregations, aggregation_name);
  if (!aggregation) return out;
  const json::value* buckets = member(*aggregation, ELASTIC_RESPONSE_KEYS::BUCKETS);
  if (!buckets || !buckets->is_array()) return out;
  for (const json::value& bucket : buckets->get_array()) {
    const json::value* key = member(bucket, "key");
    if (!key) throw tavlo_core::KeyError("'key'");
    out.push_back(*key);
  }
  return out;
}

// Highlight snippets of `field` across all hits, in order, each text kept once at its first
// occurrence. For example, snippets ["a","b"] and then ["b","c"] give ["a","b","c"]. Non-string
// snippets and hits without highlights are skipped.
std::vector<std::string> ElasticLikeCore::extract_highlighted_text(const json::value& response,
                                                                   std::string_view field) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  const json::value* outer = member(response, ELASTIC_RESPONSE_KEYS::HITS);
  if (!outer || !outer->is_object()) return out;
  const json::value* hits = member(*outer, ELASTIC_RESPONSE_KEYS::HITS);
  if (!hits || !hits->is_array()) return out;
  for (const json::value& hit : hits->get_array()) {
    const json::value* highlight = member(hit, ELASTIC_RESPONSE_KEYS::HIGHLIGHT);
    if (!highlight) continue;
    const json::value* snippets = member(*highlight, field);
    if (!snippets || !snippets->is_array()) continue;
    for (const json::value& s : snippets->get_array()) {
      if (!s.is_string()) continue;
      std::string text(s.get_string());
      if (seen.insert(text).second) out.push_back(std::move(text));
    }
  }
  return out;
}

// ---- checks and shaping -------------------------------------------------------------

bool ElasticLikeCore::validate_bm25_parameters(const std::optional<json::value>& k1,
                                               const std::optional<json::value>& b) const {
  // Null counts as not given. k1 must be a number above 0, and b a number in [0, 1]; b = 1.2, for
  // example, is logged and refused. Refusal answers false rather than throwing.
  if (k1 && !k1->is_null()) {
    if (!is_number(*k1) || k1->to_number<double>() <= 0) {
      core_logger_->error("Invalid k1 parameter: k1 must be a positive number, got: {}", value_text(*k1));
      return false;
    }
  }
  if (b && !b->is_null()) {
    if (!is_number(*b) || b->to_number<double>() < 0.0 || b->to_number<double>() > 1.0) {
      core_logger_->error("Invalid b parameter: b must be a number between 0.0 and 1.0, got: {}", value_text(*b));
      return false;
    }
  }
  return true;
}

// Only given, non-null values appear: k1 alone gives {"k1": ...}, and neither gives an empty map.
json::object ElasticLikeCore::build_bm25_params(const std::optional<json::value>& k1,
                                                const std::optional<json::value>& b) {
  json::object params;
  if (k1 && !k1->is_null()) params["k1"] = *k1;
  if (b && !b->is_null()) params["b"] = *b;
  return params;
}

json::object ElasticLikeCore::build_bm25_match_query(const std::string& query,
                                                     const std::vector<std::string>& search_fields) {
  // A single plain field gives a match query; several fields, or one with a boost such as
  // "title^2", need multi_match, which reads the ^ suffix. For example, ["text"] gives
  // {"match":{"text":{"query":q}}}.
  if (search_fields.size() == 1 && search_fields.front().find('^') == std::string::npos) {
    return json::object{{"match", json::object{{search_fields.front(), json::object{{"query", query}}}}}};
  }
  json::array fields;
  for (const auto& f : search_fields) fields.emplace_back(f);
  return json::object{{"multi_match", json::object{{"query", query}, {"fields", std::move(fields)}}}};
}

bool ElasticLikeCore::validate_query_length(const std::optional<std::string>& query, std::int64_t min_length,
                                            std::optional<std::int64_t> max_length) const {
  // An absent or empty query is refused before trimming. A query of only spaces passes this test
  // and is then counted as length 0.
  if (!query || query->empty()) {
    core_logger_->warn("Query validation failed: query string is empty or None");
    return false;
  }
  // Trimmed length in code points, checked against inclusive bounds: with min 3 and max 10, "abc"
  // passes and an 11-code-point query is refused.
  const std::int64_t n = stripped_length(*query);
  if (n < min_length) {
    core_logger_->warn("Query validation failed: query length {} is less than minimum required length {}", n,
                       min_length);
    return false;
  }
  if (max_length && n > *max_length) {
    core_logger_->warn("Query validation failed: query length {} exceeds maximum allowed length {}", n, *max_length);
    return false;
  }
  return true;
}

// Extra keys are merged into the search only when none of them is reserved. All reserved keys
// found are named together in one error, in the order of RESERVED_EXTRA_BODY_KEYS, such as
// ['query', 'size'].
void ElasticLikeCore::apply_search_extra_body(SearchRequest& search, const std::optional<json::value>& extra_body) {
  if (!extra_body || extra_body->is_null()) return;
  if (!extra_body->is_object()) throw DatastoreValueError(std::string(EXTRA_BODY_TYPE_ERROR));
  const json::object& extras = extra_body->get_object();
  std::vector<std::string_view> reserved;
  for (std::string_view key : RESERVED_EXTRA_BODY_KEYS) {
    if (extras.contains(key)) reserved.push_back(key);
  }
  if (!reserved.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < reserved.size(); ++i) {
      if (i) list += ", ";
      list += '\'';
      list += reserved[i];
      list += '\'';
    }
    throw DatastoreValueError("extra_body cannot override reserved search body keys: " + list + "]");
  }
  // Each extra key goes into the request unchanged, after the check has passed for all of them.
  for (const auto& [k, v] : extras) search.extra(k, v);
}

// At least DEFAULT_FETCH_K candidates, or k when k is larger.
std::int64_t ElasticLikeCore::calculate_fetch_k(std::int64_t k) { return std::max<std::int64_t>(k, DEFAULT_FETCH_K); }

// A missing index, an API error or an HTTP error each give none; the last two are logged as
// errors. Exceptions of other types propagate.
Task<std::optional<json::value>> ElasticLikeCore::safe_execute(SearchRequest search) {
  std::exception_ptr failure;
  try {
    json::value response = co_await client_->search(search.index(), search.to_body(), search.request_params());
    co_return response;
  } catch (const net::ElasticApiError& e) {
    // An index that does not exist yet holds nothing to find: no failure.
    if (is_missing_index(e)) {
      core_logger_->debug("Index '{}' does not exist yet: the search finds nothing.", search.index());
      co_return std::nullopt;
    }
    failure = std::current_exception();
  } catch (const net::HttpRequestError&) {
    failure = std::current_exception();
  }
  // The stored error is rethrown here, so one place logs the message for both caught kinds.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    core_logger_->error("Error during DSL search: {}", e.what());
  }
  co_return std::nullopt;
}

// ---- query helpers --------------------------------------------------------------------

SearchRequest ElasticLikeCore::create_search_with_filters(const NormalizedFilters& filters,
                                                          std::vector<std::string> exclude_fields) const {
  // Excluded source fields are kept out of the hits. Filters that translate to nothing leave the
  // search without a query, so it matches every document.
  SearchRequest search(index_name_);
  if (!exclude_fields.empty()) search.source_excludes(std::move(exclude_fields));
  if (filters) {
    if (std::optional<json::object> query = translator_->translate(filters)) search.query(std::move(*query));
  }
  return search;
}

SearchRequest& ElasticLikeCore::apply_filter_query_to_search(SearchRequest& search, json::object main_query,
                                                             const NormalizedFilters& filters) const {
  std::optional<json::object> filter;
  if (filters) filter = translator_->translate(filters);
  if (filter) {
    // The main query scores; the filter only restricts.
    if (const json::value* b = main_query.if_contains("bool"); b && b->is_object() && main_query.size() == 1) {
      search.query(std::move(main_query));
    } else {
      json::array must;
      must.emplace_back(std::move(main_query));
      search.query(json::object{{"bool", json::object{{"must", std::move(must)}}}});
    }
    search.filter(std::move(*filter));
    return search;
  }
  return search.query(std::move(main_query));
}

// No filters, or filters that constrain nothing, delete nothing and answer none; they are never
// turned into a delete of every document. refresh defaults to true unless the caller sets it.
Task<std::optional<json::value>> ElasticLikeCore::delete_by_query(NormalizedFilters filters, Kwargs kwargs) {
  if (!filters) co_return std::nullopt;
  FilterWalk<json::object> walk = translator_->walk(filters);
  if (!walk.constrains()) co_return std::nullopt;
  if (!kwargs.contains("refresh")) kwargs["refresh"] = true;
  // The translation is moved out of the walk, which is no longer used afterwards.
  json::value response = co_await send_delete_by_query(std::move(*std::move(walk).translation()), to_params(kwargs));
  co_return response;
}

// Deletes through a terms filter on _id, so ids that name no document simply match nothing. The
// kwargs become parameters as they are, with no refresh default here.
Task<void> ElasticLikeCore::delete_by_id(std::vector<std::string> ids, Kwargs kwargs) {
  json::array id_list;
  for (auto& id : ids) id_list.emplace_back(std::move(id));
  json::array filter;
  filter.emplace_back(json::object{{"terms", json::object{{"_id", std::move(id_list)}}}});
  json::object query{{"bool", json::object{{"filter", std::move(filter)}}}};
  co_await send_delete_by_query(std::move(query), to_params(kwargs));
}

// The query is copied into the body so it is still available for the fallback. A missing index
// answers null. A server without a delete_by_query handler falls back to search-and-delete; every
// other API error propagates.
Task<json::value> ElasticLikeCore::send_delete_by_query(json::object query, net::ElasticParams params) {
  json::object body{{"query", query}};
  try {
    json::value response = co_await client_->delete_by_query(index_name_, std::move(body), std::move(params));
    co_return response;
  } catch (const net::ElasticApiError& e) {
    if (is_missing_index(e)) co_return json::value(nullptr);
    if (!is_missing_endpoint(e)) throw;
  }
  co_return co_await delete_by_searches(std::move(query));
}

// Fallback delete: pages of up to ID_BATCH hits, sorted by _doc and carrying seq_no and
// primary_term, are deleted by conditional bulk deletes. It stops when a search finds nothing or a
// round deletes nothing, and answers {"deleted": n}, the same key delete_by_query answers with.
Task<json::value> ElasticLikeCore::delete_by_searches(json::object query) {
  std::int64_t deleted = 0;
  for (;;) {
    // _source is off because only ids and version fields are needed. Each round searches from the
    // start, since the refresh in send_deletes makes the deleted documents drop out.
    json::object body{{"query", query},
                      {"size", static_cast<std::int64_t>(ID_BATCH)},
                      {"_source", false},
                      {"seq_no_primary_term", true},
                      {"sort", json::array{"_doc"}}};
    json::value response;
    try {
      response = co_await client_->search(index_name_, std::move(body));
    } catch (const net::ElasticApiError& e) {
      if (!is_missing_index(e)) throw;
      break;
    }
    std::vector<StoredDocument> found;
    for (const json::value& hit : response_hits(response)) {
      StoredDocument document;
      const json::value* id = member(hit, ELASTIC_RESPONSE_KEYS::ID);
      const json::value* seq = member(hit, "_seq_no");
      const json::value* term = member(hit, "_primary_term");
      // A hit without a string id or numeric seq_no and primary_term cannot be deleted
      // conditionally and is skipped.
      if (!id || !id->is_string() || !seq || !is_number(*seq) || !term || !is_number(*term)) continue;
      document.id = std::string(id->get_string());
      document.seq_no = seq->to_number<std::int64_t>();
      document.primary_term = term->to_number<std::int64_t>();
      found.push_back(std::move(document));
    }
    if (found.empty()) break;
    const std::int64_t now = co_await delete_documents_if(std::move(found));
    deleted += now;
    // Documents changed since the search are searched for again; none deleted at all
    // means none can be.
    if (now == 0) break;
  }
  co_return json::object{{"deleted", deleted}};
}

// ---- documents by id --------------------------------------------------------------------

Task<std::optional<StoredDocument>> ElasticLikeCore::get_document(std::string id) {
  // Stays null on a 404 (no such document or no index), which stored_document reads as not found.
  json::value response;
  try {
    std::string path = document_path(index_name_, "_doc", id);
    response = co_await client_->request("GET", std::move(path));
  } catch (const net::ElasticApiError& e) {
    // The document or its index does not exist.
    if (e.status() != 404) throw;
  }
  co_return stored_document(response);
}

// Multi-gets in batches of ID_BATCH ids and keeps the found documents in the server's order,
// leaving out ids that were not found. A missing index ends the read with what has been gathered;
// any other entry error raises DatastoreRuntimeError.
Task<std::vector<StoredDocument>> ElasticLikeCore::get_documents(std::vector<std::string> ids) {
  std::vector<StoredDocument> out;
  const std::string path = "/" + net::elastic_path_segment(index_name_) + "/_mget";
  for (std::size_t begin = 0; begin < ids.size(); begin += ID_BATCH) {
    json::array part;
    // Slices [begin, begin + ID_BATCH) clipped to the end: with a batch of 2 and ids a, b, c, the
    // calls ask for [a, b] and then [c].
    for (std::size_t i = begin; i < std::min(ids.size(), begin + ID_BATCH); ++i) part.emplace_back(ids[i]);
    json::value response;
    try {
      json::value body = json::object{{"ids", std::move(part)}};
      net::ElasticParams params;
      response = co_await client_->request("POST", path, std::move(params), std::move(body));
    } catch (const net::ElasticApiError& e) {
      if (!is_missing_index(e)) throw;
      co_return out;
    }
    const json::value* docs = member(response, "docs");
    // A response without a docs array skips that batch rather than failing.
    if (!docs || !docs->is_array()) continue;
    for (const json::value& entry : docs->get_array()) {
      if (const json::value* error = member(entry, "error")) {
        const json::value* type = member(*error, "type");
        if (type && type->is_string() && type->get_string() == "index_not_found_exception") co_return out;
        throw DatastoreRuntimeError(tavlo_core::ErrorInit{
            .message = "Failed to read documents of index '" + index_name_ + "': " + json::serialize(*error) +
                       ". Check the datastore connection and configuration, then retry.",
            .debug_info = json::object{{"error", *error}}});
      }
      if (std::optional<StoredDocument> document = stored_document(entry)) out.push_back(std::move(*document));
    }
  }
  co_return out;
}

// Partial update conditioned on the version read. `written` is what the source should become, the
// read source merged with doc, and is used only to recognise a resent write's own earlier attempt.
Task<bool> ElasticLikeCore::update_document_if(const StoredDocument& read, json::object doc) {
  json::object written = merged(read.source, doc);
  // `read` is copied into write_document_if's by-value parameter, so the returned task does not
  // depend on the caller's object.
  return write_document_if("POST", "_update", read, json::object{{"doc", std::move(doc)}}, std::move(written));
}

// Whole-document replace conditioned on the version read; `written` equals the new source.
Task<bool> ElasticLikeCore::index_document_if(const StoredDocument& read, json::object source) {
  json::object written = source;
  return write_document_if("PUT", "_doc", read, json::value(std::move(source)), std::move(written));
}

// Answers true when the write landed, and false when the document changed meanwhile (a conflict on
// a first sending) or is gone (404). Other errors propagate. The index is always refreshed.
Task<bool> ElasticLikeCore::write_document_if(std::string method, std::string endpoint, StoredDocument read,
                                              json::value body, json::object written) {
  const std::string path = document_path(index_name_, endpoint, read.id);
  net::ElasticParams params{{"if_seq_no", std::to_string(read.seq_no)},
                            {"if_primary_term", std::to_string(read.primary_term)},
                            {"refresh", "true"}};
  try {
    co_await client_->request(method, path, std::move(params), std::move(body));
    co_return true;
  } catch (const net::ElasticConflictError& e) {
    // A conflict on a write that was not sent again means another writer changed the document.
    if (!e.resent()) co_return false;
  } catch (const net::ElasticApiError& e) {
    if (e.status() != 404) throw;
    co_return false;
  }
  // The write was sent again after an answer that can have come once the server had made
  // it (a proxy's 502, say): the conflict is then the write's own earlier attempt. It is
  // when the document is now the version after the one read and holds what this write
  // gives it; a write of another writer in between would have made it a later version.
  std::optional<StoredDocument> now = co_await get_document(read.id);
  // For example, a read at version 4 whose own earlier attempt made version 5 holding `written`
  // counts as success. Version 6, or version 5 with other content, means another writer, and the
  // answer is false.
  co_return now && now->version == read.version + 1 &&
      internal::py_equal(json::value(std::move(now->source)), json::value(std::move(written)));
}

// Unconditional bulk deletes by id. send_deletes tolerates missing documents, conflicts and a
// missing index; any other item failure throws.
Task<void> ElasticLikeCore::delete_documents(std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  json::array entries;
  entries.reserve(ids.size());
  for (std::string& id : ids) {
    entries.emplace_back(json::object{{"delete", json::object{{"_index", index_name_}, {"_id", std::move(id)}}}});
  }
  co_await send_deletes(client_, std::move(entries));
}

// Conditional deletes, answering how many were actually deleted: sent minus refused, with resent
// conflicts whose documents are now gone counted as deleted. For example, 10 sent and 3 refused, 2
// of them resent conflicts with 1 still present, gives 3 − (2 − 1) = 2 refused and an answer of 8.
Task<std::int64_t> ElasticLikeCore::delete_documents_if(std::vector<StoredDocument> read) {
  if (read.empty()) co_return 0;
  json::array entries;
  entries.reserve(read.size());
  for (StoredDocument& document : read) {
    entries.emplace_back(json::object{{"delete", json::object{{"_index", index_name_},
                                                              {"_id", std::move(document.id)},
                                                              {"if_seq_no", document.seq_no},
                                                              {"if_primary_term", document.primary_term}}}});
  }
  const std::size_t sent = entries.size();
  RefusedDeletes outcome = co_await send_deletes(client_, std::move(entries));
  std::size_t refused = outcome.refused;
  if (!outcome.resent_conflicts.empty()) {
    // A conditional delete sent again after an answer that can have come once the server
    // had deleted the document meets its own deletion as a conflict: one now gone was
    // deleted.
    const std::size_t asked = outcome.resent_conflicts.size();
    // Documents still present are genuine conflicts; those now absent were deleted by the earlier
    // attempt.
    const std::vector<StoredDocument> kept = co_await get_documents(std::move(outcome.resent_conflicts));
    refused -= asked - kept.size();
  }
  co_return static_cast<std::int64_t>(sent - refused);
}

// ---- writes -----------------------------------------------------------------------------

// Keys move with stable_erase: the script assigns the paths in the order of the map.
json::object& ElasticLikeCore::prepare_update_values(json::object& update_values, std::string_view query_field) {
  // The query field's value is renamed "content" and moved to the end; failing that, "text" is
  // renamed when the query field is something else. For example, query_field "body" turns
  // {"body":"x","a":1} into {"a":1,"content":"x"}.
  if (json::value* v = update_values.if_contains(query_field)) {
    json::value moved = std::move(*v);
    update_values.stable_erase(query_field);
    update_values["content"] = std::move(moved);
  } else if (query_field != "text") {
    if (json::value* t = update_values.if_contains("text")) {
      json::value moved = std::move(*t);
      update_values.stable_erase("text");
      update_values["content"] = std::move(moved);
    }
  }
  return update_values;
}

// One Painless assignment per flattened key, joined by "; " in map order. Dotted keys read params
// with brackets, since a dot would be member access. For example, {"a":1,"m.k":2} gives
// "ctx._source.a = params.a; ctx._source.m.k = params['m.k']".
std::string ElasticLikeCore::update_script(const json::object& flattened) {
  std::string source;
  for (const auto& [key, value] : flattened) {
    (void)value;
    if (!source.empty()) source += "; ";
    const std::string path(key);
    if (path.find('.') != std::string::npos) {
      source += "ctx._source." + path + " = params['" + path + "']";
    } else {
      source += "ctx._source." + path + " = params." + path;
    }
  }
  return source;
}

// Moves the value of the query field, or of "text" as an alias, under "content" at the end of the
// map, passing it through encryption when encryption is enabled and replacing any existing
// content. Returns false and changes nothing when no alias applies or the query field is already
// "content".
bool ElasticLikeCore::adopt_content_alias(json::object& update_values, std::string_view query_field,
                                          const std::shared_ptr<core::capabilities::EncryptionCapability>& encryption) {
  std::string_view alias;
  if (update_values.contains(query_field)) {
    if (query_field == "content") return false;
    alias = query_field;
  } else if (query_field != "text" && update_values.contains("text")) {
    alias = "text";
  } else {
    return false;
  }
  json::object content{{"content", std::move(update_values[alias])}};
  update_values.stable_erase(alias);
  content = core::capabilities::encrypt_update_values_if_enabled(encryption, std::move(content));
  update_values.stable_erase("content");
  update_values["content"] = std::move(content["content"]);
  return true;
}

// Renames for vector stores: the query field or text becomes content, and "vector" replaces any
// entry under the store's vector field. update_chunks then turns content back into the query
// field.
Task<void> ElasticLikeCore::update_vector_chunks(std::string query_field, std::string vector_query_field,
                                                 json::object update_values, NormalizedFilters filters,
                                                 Kwargs kwargs) {
  prepare_update_values(update_values, query_field);
  if (json::value* v = update_values.if_contains("vector")) {
    json::value moved = std::move(*v);
    update_values.stable_erase("vector");
    update_values.stable_erase(vector_query_field);
    update_values[vector_query_field] = std::move(moved);
  }
  co_await update_chunks(std::move(query_field), std::move(update_values), std::move(filters), std::move(kwargs));
}

Task<void> ElasticLikeCore::update_chunks(std::string query_field, json::object update_values,
                                          NormalizedFilters filters, Kwargs kwargs) {
  // content goes back under the store's query field, replacing any value already there, so the
  // script writes the store's own field names.
  if (json::value* content = update_values.if_contains("content")) {
    json::value moved = std::move(*content);
    update_values.stable_erase("content");
    update_values.stable_erase(query_field);
    update_values[query_field] = std::move(moved);
  }
  co_await update_by_query(std::move(update_values), std::move(filters), std::move(kwargs));
}

// Checks every flattened path, translates the filters and sends one update_by_query whose script
// assigns each path, retried on conflicts. The index is refreshed afterwards, and failures or a
// timeout then raise DatastoreRuntimeError.
Task<void> ElasticLikeCore::update_by_query(json::object update_values, NormalizedFilters filters, Kwargs kwargs) {
  // The flattened keys are the paths the script assigns and the names of its params; each must
  // pass is_valid_field_path before anything is sent.
  const json::object flattened = utils::flatten_dict(update_values);
  for (const auto& [key, value] : flattened) {
    (void)value;
    if (!is_valid_field_path(key)) {
      const std::string message = "Invalid field path: '" + std::string(key) + std::string(INVALID_FIELD_PATH_TAIL);
      core_logger_->error("{}", message);
      throw DatastoreValueError(message);
    }
  }
  FilterWalk<json::object> walk = translator_->walk(filters);
  if (walk.matches_nothing()) co_return;  // no document can match: nothing to send
  // Filters that constrain nothing update every document through match_all.
  json::object query = walk.constrains() ? std::move(*std::move(walk).translation()) : match_all_query();
  const tavlo_core::RetryConfig retry_config = conflict_retry(kwargs);
  // retry_config is an option of this method, not a request parameter, so it is removed before the
  // rest become parameters.
  kwargs.erase("retry_config");
  json::object body{{"query", std::move(query)},
                    {"script", json::object{{"source", update_script(flattened)},
                                            {"params", flattened},
                                            {"lang", "painless"}}}};
  auto client = client_;
  std::string index = index_name_;
  net::ElasticParams params = to_params(kwargs);
  // The lambda captures copies, so every retry attempt sends the same request.
  auto attempt = [client, index, body, params]() -> Task<json::value> {
    co_return co_await client->update_by_query(index, body, params);
  };
  json::value response = co_await tavlo_core::retry(attempt, retry_config);
  json::array failures;
  bool timed_out = false;
  // Failures and timed_out are read from the response; the refresh below still runs, so the
  // documents that were updated become visible before the error is raised.
  if (const json::value* f = member(response, "failures"); f && f->is_array()) failures = f->get_array();
  if (const json::value* t = member(response, "timed_out"); t && t->is_bool()) timed_out = t->get_bool();
  if (!failures.empty() || timed_out) {
    core_logger_->warn("Update method encountered failures: {}", internal::py_repr(json::value(failures)));
  }
  co_await client_->refresh(index_name_);
  if (!failures.empty() || timed_out) {
    // A timeout without item failures is named as such; otherwise the serialized failures are
    // reported.
    std::string reason = timed_out && failures.empty() ? "the request timed out" : json::serialize(failures);
    throw DatastoreRuntimeError(tavlo_core::ErrorInit{
        .message = "Update by query did not update every matching document: " + reason +
                   ". Check the documents and the update values, then retry.",
        .debug_info = json::object{{"failures", failures}}});
  }
}

// With neither filters nor options, or with no limit and no filters, nothing happens and null is
// answered. Without a limit, the delete goes by query. With a limit, the ids selected by a search
// shaped by the options are found first and then deleted by id. Only the unlimited path answers
// the delete response.
Task<json::value> ElasticLikeCore::delete_chunks(NormalizedFilters filters, Options options, Kwargs kwargs) {
  if (!filters && !options) {
    core_logger_->info("{}", DELETE_NO_OP_MESSAGE);
    co_return json::value(nullptr);
  }
  // Options without a limit bound nothing: the delete goes by the filter alone.
  if (!options || !options->limit()) {
    if (!filters) {
      core_logger_->info("{}", DELETE_NO_OP_MESSAGE);
      co_return json::value(nullptr);
    }
    std::optional<json::value> response = co_await delete_by_query(std::move(filters), std::move(kwargs));
    co_return response ? std::move(*response) : json::value(nullptr);
  }
  FilterWalk<json::object> walk = translator_->walk(filters);
  if (walk.matches_nothing()) co_return json::value(nullptr);
  SearchRequest search(index_name_);
  if (walk.constrains()) search.query(std::move(*std::move(walk).translation()));
  translator_->apply_options(search, options);
  // The selection must not fail quietly: a delete that deleted nothing because its
  // search failed would pass for a success.
  json::value response;
  try {
    // API errors other than a missing index propagate; a missing index leaves the response null,
    // which gives no hits and so deletes nothing.
    response = co_await client_->search(index_name_, search.to_body(), search.request_params());
  } catch (const net::ElasticApiError& e) {
    if (!is_missing_index(e)) throw;
  }
  std::vector<std::string> ids;
  for (const json::value& hit : response_hits(response)) {
    if (const json::value* id = member(hit, ELASTIC_RESPONSE_KEYS::ID); id && id->is_string()) {
      ids.emplace_back(id->get_string());
    }
  }
  if (ids.empty()) co_return json::value(nullptr);
  co_await delete_by_id(std::move(ids), std::move(kwargs));
  co_return json::value(nullptr);
}

// bulk_write sets body and refresh itself, so passing either raises the same TypeError text as a
// duplicated keyword argument.
void ElasticLikeCore::check_bulk_kwargs(const Kwargs& kwargs) {
  for (std::string_view reserved : {"body", "refresh"}) {
    if (kwargs.contains(reserved)) {
      throw tavlo_core::TypeError("bulk() got multiple values for keyword argument '" + std::string(reserved) + "'");
    }
  }
}

// Sends refresh=true followed by the caller's parameters. The kwargs check runs even for empty
// entries, which then send nothing. Item failures go through raise_bulk_failure.
Task<void> ElasticLikeCore::bulk_write(json::array entries, Kwargs kwargs) {
  check_bulk_kwargs(kwargs);
  if (entries.empty()) co_return;
  net::ElasticParams params{{"refresh", "true"}};
  for (auto& p : to_params(kwargs)) params.push_back(std::move(p));
  std::exception_ptr failure;
  try {
    co_await client_->bulk(std::move(entries), std::move(params));
  } catch (const net::ElasticBulkIndexError&) {
    failure = std::current_exception();
  }
  if (failure) raise_bulk_failure(failure);
}

// Unless the index exists, creates it with the given properties and the metadata dynamic
// templates. An "already exists" answer from a concurrent creator is accepted; other API errors
// and non-API errors propagate as they are.
Task<void> ElasticLikeCore::create_index_if_missing(json::object properties, std::optional<json::object> settings) {
  const bool exists = co_await client_->index_exists(index_name_);
  if (exists) co_return;
  json::object body{{"mappings", json::object{{"properties", std::move(properties)},
                                              {"dynamic_templates", metadata_dynamic_templates()}}}};
  if (settings && !settings->empty()) body["settings"] = std::move(*settings);
  std::exception_ptr failure;
  try {
    co_await client_->create_index(index_name_, std::move(body));
  } catch (const net::ElasticApiError& e) {
    if (!is_existing_index(e)) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

Task<void> ElasticLikeCore::clear_chunks(Kwargs kwargs) {
  // refresh defaults to true. Every document is deleted; the index and its mapping stay.
  if (!kwargs.contains("refresh")) kwargs["refresh"] = true;
  co_await send_delete_by_query(match_all_query(), to_params(kwargs));
}

// ---- index management -----------------------------------------------------------------

Task<void> create_index_if_not_exists(std::shared_ptr<net::ElasticClient> client, std::string index_name,
                                      std::optional<json::object> mapping, std::optional<json::object> settings) {
  // An empty mapping or empty settings are left out of the body. Every failure except an existing
  // index becomes DatastoreRuntimeError with the original as cause; cancellation is the exception,
  // rethrown as it is.
  const bool exists = co_await client->index_exists(index_name);
  if (exists) co_return;
  json::object body;
  if (mapping && !mapping->empty()) body["mappings"] = std::move(*mapping);
  if (settings && !settings->empty()) body["settings"] = std::move(*settings);
  std::exception_ptr failure;
  try {
    co_await client->create_index(index_name, std::move(body));
  } catch (const net::ElasticApiError& e) {
    // Made meanwhile by another program: left as it is, as one found.
    if (!is_existing_index(e)) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation passes as itself instead of being wrapped.
    tavlo_core::rethrow_if_cancelled(failure);
    throw DatastoreRuntimeError(tavlo_core::ErrorInit{
        .message = "Failed to create index '" + index_name +
                   "'. Check the datastore connection and configuration, then retry.",
        .cause = failure});
  }
}

// Answers true when this call made the index, and false when it already existed; no existence
// check is made first. Failures are logged and raised as DatastoreRuntimeError naming the engine,
// while cancellation is rethrown as it is.
Task<bool> create_index_or_raise(std::shared_ptr<net::ElasticClient> client, std::string index_name,
                                 json::object body, std::shared_ptr<tavlo_core::Logger> logger, std::string engine) {
  std::exception_ptr failure;
  std::string reason;
  bool existed = false;
  try {
    co_await client->create_index(index_name, std::move(body));
  } catch (const net::ElasticApiError& e) {
    existed = is_existing_index(e);
    if (!existed) {
      failure = std::current_exception();
      reason = e.what();
    }
  } catch (const std::exception& e) {
    failure = std::current_exception();
    reason = e.what();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    logger->error("Failed to create index '{}': {}", index_name, reason);
    throw DatastoreRuntimeError(tavlo_core::ErrorInit{
        .message = "Failed to create " + engine + " index '" + index_name +
                   "'. Check the datastore connection and configuration, then retry.",
        .cause = failure});
  }
  // An index that existed already is neither logged nor treated as an error.
  if (existed) co_return false;
  logger->info("Successfully created index '{}'.", index_name);
  co_return true;
}

// Deletes the index only after an existence check finds it; the deletion response is discarded.
Task<void> delete_index_if_exists(std::shared_ptr<net::ElasticClient> client, std::string index_name) {
  const bool exists = co_await client->index_exists(index_name);
  if (!exists) co_return;
  json::value response = co_await client->delete_index(index_name);
  (void)response;
}

}  // namespace tavlo_datastore::data_store::elastic_core
