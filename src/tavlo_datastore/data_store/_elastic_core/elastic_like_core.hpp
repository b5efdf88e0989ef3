#pragma once
// ElasticLikeCore: what the capabilities of the Elasticsearch and OpenSearch stores
// share. It acts on one index through one client (borrowed, never closed): counts,
// hits to chunks, the readers of suggestion, aggregation and highlight responses, the
// checks that guard a search, request shaping (BM25 match queries, body extras,
// candidate counts), searches that survive client errors, and the update, delete and
// clear by query. Every capability of the family derives from it beside its
// capability contract; a store keeps one for its counts.
//
// Writes let client errors through. Searches (safe_execute) log an API or transport
// error and give no response, which callers answer with an empty result. Where a write
// depends on a search (the bounded delete), a failed search fails the delete.
//
// An index that does not exist yet holds nothing: a search or count of it finds
// nothing and a delete deletes nothing, without an error line (the first write makes
// it). Where the server has no delete by query (Elasticsearch without its reindex
// module), the deletes by query select the documents by searches and delete them by
// bulk requests instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_inference/em_invoker.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/data_store/_elastic_core/constants.hpp"
#include "tavlo_datastore/data_store/_elastic_core/query_translator.hpp"
#include "tavlo_datastore/data_store/_elastic_core/search_request.hpp"
#include "tavlo_datastore/net/elastic.hpp"

namespace tavlo_datastore::data_store::elastic_core {

using core::capabilities::Kwargs;
using tavlo_core::Chunk;
using tavlo_core::Task;

inline constexpr std::string_view DELETE_NO_OP_MESSAGE = "No filters or options provided, delete is a no-op.";
inline constexpr std::string_view INVALID_FIELD_PATH_TAIL =
    "'. Field paths must contain only letters, numbers, underscores, and dots. They cannot start or end with a dot, "
    "contain consecutive dots, or include special characters. Correct the field path and retry.";

// The member `key` of `v` when `v` is a map holding it, else null.
const boost::json::value* member(const boost::json::value& v, std::string_view key);
// A vector as the JSON array of its numbers.
boost::json::array vector_json(const tavlo_inference::Vector& v);

// The "dynamic_templates" of the indexes the stores create: every text under
// "metadata" as text with a "keyword" sub-field of METADATA_KEYWORD_IGNORE_ABOVE, and so
// the cache entries' "original_key" and "cache_value" also when they look like dates.
boost::json::array metadata_dynamic_templates();

// The request parameters of named arguments (texts as they are, booleans as
// "true"/"false", numbers in their JSON form).
net::ElasticParams to_params(const Kwargs& kwargs);

// Whether the server answered that the index does not exist (404
// "index_not_found_exception").
bool is_missing_index(const net::ElasticApiError& error);

// Whether the server refused to create an index because it exists
// ("resource_already_exists_exception"): made meanwhile by another program when the
// creator had found none.
bool is_existing_index(const net::ElasticApiError& error);

// A document as the server holds it when it is read by id (a realtime read, which sees
// every write the server acknowledged, refreshed or not): its source and the sequence
// number and primary term that a conditional write names.
struct StoredDocument {
  std::string id;
  boost::json::object source;
  std::int64_t seq_no = 0;
  std::int64_t primary_term = 0;
  // The document's version, one more with each write of it.
  std::int64_t version = 0;
};

// The "Bulk indexing failed. ..." error of a bulk failure that names a reason, else the
// failure itself (rethrown).
[[noreturn]] void raise_bulk_failure(std::exception_ptr error);
// The reason of the first failed item of a bulk failure, or nullopt.
std::optional<std::string> first_bulk_error_reason(const boost::json::array& errors);

class ElasticLikeCore {
 public:
  ElasticLikeCore(std::string index_name, std::shared_ptr<net::ElasticClient> client,
                  std::shared_ptr<const ElasticLikeQueryTranslator> translator = nullptr,
                  std::string logger_name = "ElasticLikeCore");
  virtual ~ElasticLikeCore() = default;

  const std::string& index_name() const noexcept { return index_name_; }
  const std::shared_ptr<net::ElasticClient>& client() const noexcept { return client_; }
  const std::shared_ptr<const ElasticLikeQueryTranslator>& query_translator() const noexcept { return translator_; }

  // ---- index and counts ----
  Task<bool> check_index_exists();
  Task<std::int64_t> get_index_count();
  // The count of the documents the query admits (all without a query or with an
  // empty one).
  Task<std::int64_t> get_index_count_with_filters(std::optional<boost::json::object> query = std::nullopt);

  // ---- responses ----
  // One chunk per hit: id "_id", content the source's `query_field` (empty when
  // absent), metadata a copy of the source's "metadata" (empty when absent); no score.
  static std::vector<Chunk> create_chunks_from_hits(const boost::json::array& hits,
                                                    std::string_view query_field = "text");
  static std::vector<std::string> extract_response_suggestions(const boost::json::value& response,
                                                               std::string_view suggestion_key);
  static std::vector<boost::json::value> extract_aggregation_buckets(const boost::json::value& response,
                                                                     std::string_view aggregation_name);
  // Each distinct fragment once, in first-seen order.
  static std::vector<std::string> extract_highlighted_text(const boost::json::value& response,
                                                           std::string_view field);
  // The "hits"."hits" list of a response (empty when absent).
  static const boost::json::array& response_hits(const boost::json::value& response);

  // ---- checks and shaping ----
  bool validate_bm25_parameters(const std::optional<boost::json::value>& k1,
                                const std::optional<boost::json::value>& b) const;
  static boost::json::object build_bm25_params(const std::optional<boost::json::value>& k1,
                                               const std::optional<boost::json::value>& b);
  // {"match": {field: {"query": q}}} for one plain field, else {"multi_match": ...}.
  static boost::json::object build_bm25_match_query(const std::string& query,
                                                    const std::vector<std::string>& search_fields);
  bool validate_query_length(const std::optional<std::string>& query, std::int64_t min_length = 0,
                             std::optional<std::int64_t> max_length = std::nullopt) const;
  static void apply_search_extra_body(SearchRequest& search, const std::optional<boost::json::value>& extra_body);
  static std::int64_t calculate_fetch_k(std::int64_t k);

  // The response of the search, or nullopt after logging "Error during DSL search: ..."
  // when the engine refused it or the transport failed.
  Task<std::optional<boost::json::value>> safe_execute(SearchRequest search);

  // ---- query helpers (one translator per core) ----
  // A search on the index whose query is the translated filter (none: every document).
  SearchRequest create_search_with_filters(const NormalizedFilters& filters = std::nullopt,
                                           std::vector<std::string> exclude_fields = {}) const;
  // `main_query` as the query, the translated filter as a non-scoring filter.
  SearchRequest& apply_filter_query_to_search(SearchRequest& search, boost::json::object main_query,
                                              const NormalizedFilters& filters) const;
  // A delete by query of the translated filter, "refresh" true unless given; nullopt
  // (nothing sent) when the filter constrains nothing or admits nothing.
  Task<std::optional<boost::json::value>> delete_by_query(NormalizedFilters filters, Kwargs kwargs = {});
  // A delete by query of {"terms": {"_id": ids}} as a filter; no refresh unless asked.
  Task<void> delete_by_id(std::vector<std::string> ids, Kwargs kwargs = {});

  // ---- documents by id ----
  // Each id goes into the path percent-encoded (net::elastic_id_segment). Every write
  // here asks for a refresh, so that searches see it when it returns.
  // GET /<index>/_doc/<id>: none when the index or the document does not exist.
  Task<std::optional<StoredDocument>> get_document(std::string id);
  // POST /<index>/_mget (in parts of ID_BATCH ids): the documents found, in the order
  // of `ids`; none of an index that does not exist.
  Task<std::vector<StoredDocument>> get_documents(std::vector<std::string> ids);
  // POST /<index>/_update/<id> with {"doc": doc}, which the server merges into the
  // source (maps key by key, every other value replaced, the fields `doc` does not
  // name kept), made only while the document is still the version `read` gave: false
  // when it changed since or is gone.
  Task<bool> update_document_if(const StoredDocument& read, boost::json::object doc);
  // PUT /<index>/_doc/<id> of a whole new source, under the same condition.
  Task<bool> index_document_if(const StoredDocument& read, boost::json::object source);
  // One bulk delete (in parts) of the documents; unknown ids and an index that does
  // not exist are ignored.
  Task<void> delete_documents(std::vector<std::string> ids);
  // One bulk delete of each document only while it is still the version read (a
  // document changed or removed since stays as it is); answers how many were deleted.
  Task<std::int64_t> delete_documents_if(std::vector<StoredDocument> read);

  // ---- writes ----
  // One bulk call of action/document pairs (sent in parts, see ElasticClient::bulk)
  // with "refresh" true and the named arguments as further parameters ("body" or
  // "refresh" among them: TypeError).
  // Items the engine rejects raise DatastoreRuntimeError "Bulk indexing failed. First
  // error reason: ...".
  Task<void> bulk_write(boost::json::array entries, Kwargs kwargs = {});
  // The TypeError bulk_write raises for named arguments it cannot take (for writers
  // that send another request first).
  static void check_bulk_kwargs(const Kwargs& kwargs);
  // Creates the index when it does not exist, with `properties` and the metadata
  // templates as its mapping (and `settings` when given); an index created meanwhile
  // by someone else is fine.
  Task<void> create_index_if_missing(boost::json::object properties,
                                     std::optional<boost::json::object> settings = std::nullopt);
  // Moves the value under `query_field` (else "text" when the field is another) to
  // "content".
  static boost::json::object& prepare_update_values(boost::json::object& update_values,
                                                    std::string_view query_field);
  // The update template encrypts and embeds "content" only, so content given under an
  // alias of it (the query field's name, which wins over "content"; else "text" when
  // the query field is another) moves to "content" before the embedding, encrypted as
  // the template encrypts "content". Gives whether a value moved.
  static bool adopt_content_alias(boost::json::object& update_values, std::string_view query_field,
                                  const std::shared_ptr<core::capabilities::EncryptionCapability>& encryption);
  // The vector capabilities' update once the filters constrain something: the aliases
  // of the content to "content", "vector" to `vector_query_field` (last), then
  // update_chunks.
  Task<void> update_vector_chunks(std::string query_field, std::string vector_query_field,
                                  boost::json::object update_values, NormalizedFilters filters, Kwargs kwargs);
  // Moves "content" to `query_field` and updates by query.
  Task<void> update_chunks(std::string query_field, boost::json::object update_values, NormalizedFilters filters,
                           Kwargs kwargs = {});
  // One update-by-query over the documents the filter selects (every document
  // without one; nothing is sent when it admits none): flattened paths checked
  // against VALID_FIELD_PATH, one painless assignment per path, values as params;
  // retried on version conflicts (kwargs "retry_config": {"max_retries", "base_delay",
  // "max_delay"}), then the index is refreshed. Failures the engine reports raise
  // DatastoreRuntimeError after the refresh.
  Task<void> update_by_query(boost::json::object update_values, NormalizedFilters filters, Kwargs kwargs = {});
  // The shared delete: nothing (no-op line) without filters and options; by query
  // without a limit; with a limit, a search for the window's ids then a delete by ids.
  Task<boost::json::value> delete_chunks(NormalizedFilters filters, Options options, Kwargs kwargs = {});
  // Every document by query, "refresh" true unless given.
  Task<void> clear_chunks(Kwargs kwargs = {});

  // The painless script of flattened update values (for tests of the request shape).
  static std::string update_script(const boost::json::object& flattened);

 protected:
  // A delete by query of `query` with `params` (see the class comment for a missing
  // index and a server without the endpoint); null when the index does not exist.
  Task<boost::json::value> send_delete_by_query(boost::json::object query, net::ElasticParams params);
  // The documents `query` admits, deleted by searches and conditional bulk deletes,
  // each refreshed, until a search finds none or none of those it found could be
  // deleted; answers {"deleted": n}.
  Task<boost::json::value> delete_by_searches(boost::json::object query);
  // `method` /<index>/<endpoint>/<id> with `body`, refreshed, made only while the document
  // is the version `read` gave: false when it changed since or is gone. `written` is the
  // source the write leaves, by which a conflict that is the write's own earlier attempt
  // is told from another writer's (see the definition).
  Task<bool> write_document_if(std::string method, std::string endpoint, StoredDocument read,
                               boost::json::value body, boost::json::object written);

  std::string index_name_;
  std::shared_ptr<net::ElasticClient> client_;
  std::shared_ptr<const ElasticLikeQueryTranslator> translator_;
  std::shared_ptr<tavlo_core::Logger> core_logger_;
};

// Creates the index with `body`, logging the outcome; true when it did, false when the
// engine answered that the index exists (made meanwhile by another program: the caller
// takes it as found). Any other failure is logged and raised as DatastoreRuntimeError
// "Failed to create <engine> index '<name>'. Check the datastore connection and
// configuration, then retry." caused by the engine's error; a cancellation passes
// unchanged.
Task<bool> create_index_or_raise(std::shared_ptr<net::ElasticClient> client, std::string index_name,
                                 boost::json::object body, std::shared_ptr<tavlo_core::Logger> logger,
                                 std::string engine);

}  // namespace tavlo_datastore::data_store::elastic_core
