/*
 * Runs the Redis vector store on one RedisSemanticCache, whose single index holds chunks and cache
 * entries alike as hashes. A chunk is written with its content as prompt and response, a chunk_id
 * filter field and its metadata as JSON text; a cache entry with the escaped key as prompt, the
 * raw key's embedding, the value's text as response and no metadata text. That metadata text tells
 * them apart: entries_of_prompts drops hits holding it, so exact matching and key deletion see
 * only cache entries. Deletions by query, id or key read every match before dropping keys.
 */
#include "tavlo_datastore/vector_data_store/redis_vector_data_store.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/redis.hpp"
#include "tavlo_datastore/utils/converter.hpp"
#include "tavlo_datastore/vector_data_store/redis_semantic_cache_internal.hpp"

namespace tavlo_datastore::vector_data_store {

namespace json = boost::json;
namespace redis = data_store::redis;
using constants::METADATA_KEYS;
using core::filters::FilterClause;
using core::filters::FilterOperator;
using redis::SearchDocument;


namespace {

constexpr std::string_view CHUNK_ID = "chunk_id";
constexpr std::string_view PROMPT = "prompt";
constexpr std::string_view RESPONSE = "response";
constexpr std::string_view ENTRY_ID = "entry_id";
// A chunk id longer than this is looked up by reading every entry's id: the index
// keeps at most 128 bytes of a word.
constexpr std::size_t LONGEST_SEARCHED_ID = 100;

// A client given in the arguments is shared as is; otherwise one is created from url, or from the
// default host, port and database when no url is given.
std::shared_ptr<net::RedisClient> client_of(const RedisVectorDataStoreArgs& args) {
  if (args.client) return args.client;
  const std::string url = args.url.value_or("redis://" + std::string(constants::REDIS_DEFAULT_HOST) + ":" +
                                            std::to_string(constants::REDIS_DEFAULT_PORT) + "/" +
                                            std::to_string(constants::REDIS_DEFAULT_DB));
  return net::RedisClient::create(net::RedisClientOptions::from_url(url));
}

std::vector<FieldDescription> filterable_fields_of(const RedisVectorDataStoreArgs& args) {
  std::vector<FieldDescription> fields = args.additional_filter_fields.value_or(std::vector<FieldDescription>{});
  // chunk_id is always appended as a TEXT field, so every index this store builds can find chunks
  // by id whatever additional_filter_fields holds.
  fields.push_back(FieldDescription{.name = std::string(CHUNK_ID), .type = "text"});
  return fields;
}

// The ids once each, in their first order.
std::vector<std::string> distinct(std::vector<std::string> ids) {
  // E.g. ["b", "a", "b"] gives ["b", "a"]; each id is copied into the set before being moved into
  // the output.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

// The entry id of a cache value whose prompt (escaped key) is `prompt`: that of an
// entry without filter fields in earlier versions, which kept one entry per prompt and
// filter values.
std::string cache_entry_id_of(const std::string& prompt) {
  // Equals the default id RedisSemanticCache::store gives a prompt with empty filters, so an entry
  // written without filter fields and a cache entry of that prompt share a key.
  return redis_cache_digest(internal::py_json_dumps(json::array{json::value(prompt), json::object()}));
}

// The hash's text of a response value: a text as it is, any other value as JSON.
std::string response_text(const json::value& value) {
  // The string "hi" stays hi, while the number 3 becomes "3" and an object its JSON text; the
  // matches return the stored text as a string, so a non-string value comes back as that text.
  return value.is_string() ? std::string(value.get_string()) : internal::py_json_dumps(value);
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

std::shared_ptr<RedisVectorDataStore> RedisVectorDataStore::create(Args args) {
  return make<RedisVectorDataStore>(std::move(args));
}

RedisVectorDataStore::RedisVectorDataStore(ConstructionKey key, Args args)
    : BaseVectorDataStore(key, args.embedding, LoggerChoice::OWN),
      index_name_(args.index_name),
      url_(args.url),
      client_(client_of(args)),
      filterable_fields_(filterable_fields_of(args)) {
  // The semantic cache gets the store's client, index name, invoker and field list, and the
  // store's class name for its error about a missing invoker.
  cache_store_ = std::make_shared<RedisSemanticCache>(client_, index_name_, args.embedding, filterable_fields_,
                                                      class_name());
}

RedisVectorDataStore::~RedisVectorDataStore() = default;

// The escaped key is the prompt of a cache entry and the term of a fuzzy search.
std::string RedisVectorDataStore::_sanitize_key(std::string_view key) { return redis::sanitize_key(key); }

std::optional<std::string> RedisVectorDataStore::_generate_filter_expression(
    const std::optional<json::object>& metadata) const {
  // Builds one clause per metadata entry and nests them, so {a: 1, b: 2, c: 3} becomes "((A B) C)"
  // where A, B and C are the clauses, a space inside parentheses intersecting them. No metadata or
  // an empty map gives no filter.
  if (!metadata || metadata->empty()) return std::nullopt;
  const redis::RedisQueryTranslator translator([fields = filterable_fields_] { return fields; });
  std::string expression;
  for (const auto& [key, value] : *metadata) {
    // Only strings, numbers and booleans are allowed; null, arrays and objects are refused with
    // the host language's type name.
    if (!value.is_string() && !value.is_number() && !value.is_bool()) {
      throw DatastoreValueError("Unsupported metadata value type for key '" + std::string(key) +
                                "': <class '" + std::string(internal::py_type_name(value)) +
                                "'>. Pass a value of the supported type and retry.");
    }
    const auto field = std::find_if(filterable_fields_.begin(), filterable_fields_.end(),
                                    [&](const FieldDescription& f) { return f.name == key; });
    if (field == filterable_fields_.end()) {
      // The index answers nothing for a field it does not hold.
      throw DatastoreValueError("Metadata key '" + std::string(key) + "' is not a filterable field of the index " +
                                index_name_ + ". Filter on a field given in additional_filter_fields and retry.");
    }
    std::string clause;
    // A text field is matched as a phrase of the value's words as stored; a value with no word
    // gives MATCH_NOTHING_QUERY, so the whole filter finds nothing. Tag and numeric fields use the
    // translator's equality clause.
    if (redis::get_filterable_field_type(key, filterable_fields_) == "text") {
      // The index keeps stop words: every word of the value is searched.
      const std::optional<std::string> phrase = redis::text_phrase(stored_text(value), false);
      if (phrase) {
        clause = "@";
        clause += redis::sanitize_key(redis::normalize_field_name_for_schema(key));
        clause += ':';
        clause += *phrase;
      } else {
        clause = redis::MATCH_NOTHING_QUERY;
      }
    } else {
      clause = translator.translate_clause(FilterClause(std::string(key), value, FilterOperator::EQ));
    }
    expression = expression.empty() ? clause : "(" + expression + " " + clause + ")";
  }
  return expression;
}

// ---- chunks ---------------------------------------------------------------------------------

Task<std::vector<std::string>> RedisVectorDataStore::do_add_chunks(std::vector<Chunk> chunks, Kwargs) {
  // Each chunk's content is both its prompt, which is embedded and searched, and its response,
  // which queries return; no ttl is set, so chunks do not expire. The ids come back in input
  // order, duplicates included.
  std::vector<RedisSemanticCache::StoreArgs> entries;
  std::vector<std::string> ids;
  entries.reserve(chunks.size());
  ids.reserve(chunks.size());
  for (Chunk& chunk : chunks) {
    // One entry per chunk id: adding the id again replaces it.
    std::string entry_id = redis_cache_digest(std::string(CHUNK_ID) + ":" + chunk.id);
    // Metadata is always set, even when empty, and that metadata text is what marks the hash as a
    // chunk for entries_of_prompts.
    entries.push_back(RedisSemanticCache::StoreArgs{.prompt = chunk.content,
                                                    .response = chunk.content,
                                                    .metadata = std::move(chunk.metadata),
                                                    .filters = json::object{{CHUNK_ID, chunk.id}},
                                                    .entry_id = std::move(entry_id)});
    ids.push_back(std::move(chunk.id));
  }
  co_await cache_store_->store(std::move(entries));
  co_return ids;
}

Task<std::vector<Chunk>> RedisVectorDataStore::do_query(std::string query, QueryArgs args) {
  std::optional<std::string> filter;
  // A retrieval_params filter must be a Redis query text or null; it becomes check's pre-filter.
  if (args.retrieval_params) {
    if (const json::value* f = args.retrieval_params->if_contains("filter"); f != nullptr && !f->is_null()) {
      if (!f->is_string()) {
        throw DatastoreTypeError(
            "`filter` of `retrieval_params` must be a Redis search query text. Pass a value of the supported type "
            "and retry.");
      }
      filter = std::string(f->get_string());
    }
  }
  // No distance threshold is set, so up to top_k hits (DEFAULT_TOP_K when unset) come back,
  // nearest first.
  RedisSemanticCache::CheckArgs check{.prompt = std::move(query),
                                      .num_results = args.top_k.value_or(constants::DEFAULT_TOP_K),
                                      .filter_expression = std::move(filter)};
  std::vector<RedisSemanticCache::Hit> hits = co_await cache_store_->check(std::move(check));
  std::vector<Chunk> chunks;
  chunks.reserve(hits.size());
  for (RedisSemanticCache::Hit& hit : hits) {
    Chunk chunk;
    // Fields a hit lacks leave the chunk's defaults; metadata text that is not a JSON object is
    // dropped.
    if (const std::string* id = hit.document.field(CHUNK_ID)) chunk.id = *id;
    if (const std::string* response = hit.document.field(RESPONSE)) chunk.content = *response;
    if (const std::string* metadata = hit.document.field(METADATA_KEYS::METADATA)) {
      json::value parsed = internal::py_json_loads(*metadata);
      if (parsed.is_object()) chunk.metadata = std::move(parsed.get_object());
    }
    chunk.score = utils::cosine_distance_to_similarity_score(hit.vector_distance);
    chunks.push_back(std::move(chunk));
  }
  co_return chunks;
}

Task<std::vector<SearchDocument>> RedisVectorDataStore::documents_of_id(std::string id) {
  // The id's words as a phrase (the index keeps stop words); an id without a word, or
  // too long for the index's words, is found by reading every entry's id.
  std::optional<std::string> phrase;
  // The search is verbatim, so the id's words are not stemmed; an id over LONGEST_SEARCHED_ID
  // characters, say 150, skips the phrase and reads every entry. Either way the erase below keeps
  // only documents whose chunk_id equals the id exactly.
  if (id.size() <= LONGEST_SEARCHED_ID) phrase = redis::text_phrase(id, false);
  std::string query = phrase ? "@chunk_id:" + *phrase : "*";
  std::vector<std::string> fields{std::string(CHUNK_ID), std::string(RESPONSE), std::string(METADATA_KEYS::METADATA),
                                  std::string(ENTRY_ID)};
  std::vector<SearchDocument> docs = co_await cache_store_->search_all(std::move(query), true, std::move(fields));
  std::erase_if(docs, [&](const SearchDocument& doc) {
    const std::string* stored = doc.field(CHUNK_ID);
    return stored == nullptr || *stored != id;
  });
  co_return docs;
}

Task<std::vector<Chunk>> RedisVectorDataStore::do_query_by_id(std::vector<std::string> ids) {
  std::vector<Chunk> chunks;
  // Each distinct id is searched on its own; documents without a response are skipped.
  for (std::string& id : distinct(std::move(ids))) {
    std::vector<SearchDocument> docs = co_await documents_of_id(std::move(id));
    for (SearchDocument& doc : docs) {
      const std::string* response = doc.field(RESPONSE);
      if (response == nullptr) continue;
      json::object metadata;
      if (const std::string* stored = doc.field(METADATA_KEYS::METADATA)) {
        json::value parsed = internal::py_json_loads(*stored);
        if (parsed.is_object()) metadata = std::move(parsed.get_object());
      }
      const std::string* entry_id = doc.field(ENTRY_ID);
      // The entry_id, or an empty text when missing, overrides any metadata key of that name;
      // do_delete_chunks_by_ids reads it back from there.
      metadata.insert_or_assign(ENTRY_ID, entry_id ? *entry_id : std::string());
      // Dereferencing chunk_id holds because documents_of_id drops every document without it.
      chunks.push_back(Chunk{.id = *doc.field(CHUNK_ID), .content = *response, .metadata = std::move(metadata)});
    }
  }
  co_return chunks;
}

Task<void> RedisVectorDataStore::delete_chunks(std::string query, Kwargs kwargs) {
  // Merges the positional query into kwargs, refusing a second one the way the host language
  // reports a duplicate argument, then forwards to the base class's delete_chunks.
  if (kwargs.contains("query")) {
    throw tavlo_core::TypeError("delete_chunks() got multiple values for argument 'query'");
  }
  kwargs.insert_or_assign("query", std::move(query));
  return BaseVectorDataStore::delete_chunks(std::move(kwargs));
}

Task<void> RedisVectorDataStore::do_delete_chunks(Kwargs kwargs) {
  // The query is not verbatim, so stemming applies, and it is not limited to chunks: every matched
  // hash, cache entries included, is deleted by its key. Reading all pages first keeps the page
  // offsets from shifting as documents go.
  const json::value* query = kwargs.if_contains("query");
  if (query == nullptr) throw tavlo_core::TypeError("delete_chunks() missing 1 required positional argument: 'query'");
  if (!query->is_string()) {
    throw DatastoreTypeError("`query` must be a Redis search query text. Pass a value of the supported type and retry.");
  }
  // Every match is read before the first key goes.
  std::vector<std::string> fields{std::string(ENTRY_ID)};
  std::vector<SearchDocument> docs =
      co_await cache_store_->search_all(std::string(query->get_string()), false, std::move(fields));
  std::vector<std::string> keys;
  keys.reserve(docs.size());
  for (SearchDocument& doc : docs) keys.push_back(std::move(doc.key));
  co_await cache_store_->drop_keys(std::move(keys));
}

Task<void> RedisVectorDataStore::do_delete_chunks_by_ids(std::vector<std::string> ids, Kwargs) {
  // Reuses the id lookup to learn each chunk's entry_id and deletes by id; ids with no stored
  // chunk contribute nothing.
  std::vector<Chunk> chunks = co_await do_query_by_id(std::move(ids));
  std::vector<std::string> entry_ids;
  entry_ids.reserve(chunks.size());
  for (Chunk& chunk : chunks) {
    if (const json::value* id = chunk.metadata.if_contains(ENTRY_ID); id != nullptr && id->is_string()) {
      entry_ids.emplace_back(id->get_string());
    }
  }
  co_await cache_store_->drop_ids(std::move(entry_ids));
}

// Drops the index together with every hash, chunks and cache entries alike.
Task<void> RedisVectorDataStore::do_clear() { co_await cache_store_->clear(); }

// ---- cache operations ------------------------------------------------------------------------

Task<void> RedisVectorDataStore::_store_cache(std::string key, json::value value, json::object metadata) {
  std::optional<std::int64_t> ttl;
  // The ttl entry, when present and not null, must be an integer JSON number: 60 sets 60 seconds,
  // while 60.0 or "60" is refused.
  if (const json::value* given = metadata.if_contains(METADATA_KEYS::TTL); given != nullptr && !given->is_null()) {
    if (!given->is_int64() && !given->is_uint64()) {
      throw DatastoreValueError("The `ttl` metadata entry must be a whole number of seconds, got " +
                                internal::py_repr(*given) + ". Correct the value and retry.");
    }
    ttl = given->to_number<std::int64_t>();
  }
  json::object filters;
  // Only metadata entries named by a filterable field reach the hash, as filter fields; the
  // reserved cache entries and any others are not kept unless a field of that name exists.
  for (const auto& [name, entry] : metadata) {
    const bool filterable = std::any_of(filterable_fields_.begin(), filterable_fields_.end(),
                                        [&](const FieldDescription& f) { return f.name == name; });
    if (filterable) filters.emplace(name, entry);
  }
  // A value a NUMERIC field cannot hold would keep the whole entry out of the index.
  redis::validate_metadata_dict(filters, filterable_fields_);
  // The prompt is the escaped key, one word of the index's TEXT field for the fuzzy
  // match; the vector is the key's own, as semantic_match embeds the key it is given.
  // The entry id follows from the key alone, so a store of the key, from this program
  // or another, writes over its entry whatever its filter fields.
  std::string prompt = _sanitize_key(key);
  std::string entry_id = cache_entry_id_of(prompt);
  // The new entry's key is known before writing so that the sweep below spares it.
  const std::string entry_key = cache_store_->key_of(entry_id);
  std::vector<RedisSemanticCache::StoreArgs> entries;
  // The response holds the value as text and no metadata text is set, so entries_of_prompts counts
  // this hash as a cache entry.
  entries.push_back(RedisSemanticCache::StoreArgs{.prompt = prompt,
                                                  .embed_text = std::move(key),
                                                  .response = response_text(value),
                                                  .filters = std::move(filters),
                                                  .ttl = ttl,
                                                  .entry_id = std::move(entry_id)});
  co_await cache_store_->store(std::move(entries));
  // Entries of the key under other ids (an earlier version kept one per filter values)
  // go once the new one is written.
  std::vector<std::string> prompts{std::move(prompt)};
  // Every other cache entry with the same prompt is deleted, leaving this key's hash as the one
  // entry of that prompt.
  std::vector<SearchDocument> docs = co_await entries_of_prompts(std::move(prompts), std::nullopt);
  std::vector<std::string> others;
  for (SearchDocument& doc : docs) {
    if (doc.key != entry_key) others.push_back(std::move(doc.key));
  }
  co_await cache_store_->drop_keys(std::move(others));
}

Task<std::vector<SearchDocument>> RedisVectorDataStore::entries_of_prompts(std::vector<std::string> prompts,
                                                                        std::optional<std::string> filter) {
  std::vector<SearchDocument> docs;
  if (prompts.empty()) co_return docs;
  // The prompts' digests find them whatever their length; the case, inflections and
  // stop words of a TEXT search never come into it.
  std::string query = "@prompt_hash:{";
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    if (i) query += " | ";
    query += redis_cache_digest(prompts[i]);
  }
  query += "}";
  if (filter) query += " " + *filter;
  std::vector<std::string> fields{std::string(PROMPT), std::string(RESPONSE), std::string(METADATA_KEYS::METADATA)};
  docs = co_await cache_store_->search_all(std::move(query), true, std::move(fields));
  // A stored prompt must equal one of the asked texts, not just share a digest.
  const std::set<std::string> wanted(prompts.begin(), prompts.end());
  // A chunk's entry (it always holds its metadata text) is the application's record,
  // never a cache value of the key, however its content reads.
  std::erase_if(docs, [&](const SearchDocument& doc) {
    const std::string* prompt = doc.field(PROMPT);
    return prompt == nullptr || !wanted.contains(*prompt) || doc.field(METADATA_KEYS::METADATA) != nullptr;
  });
  co_return docs;
}

Task<json::value> RedisVectorDataStore::do_exact_match(std::string key, mixin::ExactMatchOptions options) {
  // The filter is built before any search, so a refused filter raises even when nothing is stored;
  // the response text of the first remaining document is returned, or null.
  std::optional<std::string> filter = _generate_filter_expression(options.metadata);
  std::vector<std::string> prompts{_sanitize_key(key)};
  std::vector<SearchDocument> docs = co_await entries_of_prompts(std::move(prompts), std::move(filter));
  if (docs.empty()) co_return json::value();
  const std::string* response = docs.front().field(RESPONSE);
  co_return response ? json::value(*response) : json::value();
}

Task<json::value> RedisVectorDataStore::do_fuzzy_match(std::string key, mixin::FuzzyMatchOptions options) {
  // A max_distance above FUZZY_MATCH_MAX_DISTANCE is refused; zero or a negative value adds no %
  // and searches the exact term.
  if (options.max_distance > FUZZY_MATCH_MAX_DISTANCE) {
    throw DatastoreValueError("max_distance must be " + std::to_string(FUZZY_MATCH_MAX_DISTANCE) +
                              " or less. Correct the value and retry.");
  }
  std::optional<std::string> filter = _generate_filter_expression(options.metadata);
  std::string term = _sanitize_key(key);
  if (term.empty()) co_return json::value();  // no term to match
  // Each allowed edit adds one pair of %: key "kitten" with max_distance 2 gives "@prompt:
  // %%kitten%%".
  for (std::int64_t i = 0; i < options.max_distance; ++i) term = "%" + term + "%";
  std::string query = "@prompt: " + term;
  if (filter) query += " " + *filter;
  // Only the first document the search returns is read; the search is not verbatim, and a missing
  // index gives null.
  redis::SearchQuery search{.text = std::move(query),
                            .return_fields = {std::string(RESPONSE)},
                            .limit = std::pair<std::int64_t, std::int64_t>(0, 1)};
  std::optional<redis::SearchResult> result;
  std::exception_ptr failure;
  try {
    result = co_await redis::search(client_, index_name_, std::move(search));
  } catch (const net::RedisResponseError&) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!redis::is_unknown_index_error(failure)) std::rethrow_exception(failure);
    co_return json::value();
  }
  if (result->docs.empty()) co_return json::value();
  const std::string* response = result->docs.front().field(RESPONSE);
  co_return response ? json::value(*response) : json::value();
}

Task<json::value> RedisVectorDataStore::do_semantic_match(std::string key, mixin::SemanticMatchOptions options) {
  // min_similarity, or DEFAULT_MIN_SIMILARITY when unset, becomes check's cosine distance limit;
  // the raw key is embedded, as _store_cache does, and only the nearest hit is asked for.
  const double min_similarity = options.min_similarity.value_or(DEFAULT_MIN_SIMILARITY);
  RedisSemanticCache::CheckArgs check{.prompt = key,
                                      .num_results = 1,
                                      .distance_threshold = utils::similarity_score_to_cosine_distance(min_similarity),
                                      .filter_expression = _generate_filter_expression(options.metadata)};
  std::vector<RedisSemanticCache::Hit> hits = co_await cache_store_->check(std::move(check));
  if (!hits.empty()) {
    const std::string* response = hits.front().document.field(RESPONSE);
    co_return response ? json::value(*response) : json::value();
  }
  // A miss is logged at debug level with the similarity in the host language's float form before
  // null is returned.
  logger()->debug("No match found for key {} with min_similarity {}", key, internal::py_float_repr(min_similarity));
  co_return json::value();
}

// Eviction driven by the application is not supported: entries expire by their ttl.

Task<void> RedisVectorDataStore::do_delete_expired_entries(std::chrono::system_clock::time_point now,
                                                           std::int64_t max_size) {
  // Each of these three hooks calls the mixin's own body, which raises
  // DatastoreNotImplementedError, so eviction by expiry or usage fails on this store.
  return CacheCompatibleMixin::do_delete_expired_entries(now, max_size);
}

Task<void> RedisVectorDataStore::do_delete_least_frequently_used_entries(std::int64_t num_entries) {
  return CacheCompatibleMixin::do_delete_least_frequently_used_entries(num_entries);
}

Task<void> RedisVectorDataStore::do_delete_least_recently_used_entries(std::int64_t num_entries) {
  return CacheCompatibleMixin::do_delete_least_recently_used_entries(num_entries);
}

Task<void> RedisVectorDataStore::do_delete_entries_by_key(std::vector<std::string> keys,
                                                          std::optional<json::object> metadata) {
  // A metadata filter is only warned about and ignored: every cache entry of each key is deleted
  // whatever its fields.
  if (metadata && !metadata->empty()) logger()->warn("Metadata filter is not supported for RedisVectorDataStore");
  std::vector<std::string> prompts;
  prompts.reserve(keys.size());
  // Keys are escaped as _store_cache escapes them, so each finds its own prompt; chunk entries
  // with the same text are excluded by entries_of_prompts.
  for (const std::string& key : keys) prompts.push_back(_sanitize_key(key));
  // Every entry of every key is found before the first one goes.
  std::vector<SearchDocument> docs = co_await entries_of_prompts(std::move(prompts), std::nullopt);
  std::vector<std::string> drop;
  drop.reserve(docs.size());
  for (SearchDocument& doc : docs) drop.push_back(std::move(doc.key));
  co_await cache_store_->drop_keys(std::move(drop));
}

}  // namespace tavlo_datastore::vector_data_store
