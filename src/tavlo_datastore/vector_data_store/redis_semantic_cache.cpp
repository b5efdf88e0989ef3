/*
 * Writes and reads a Redis search index of hashes for RedisSemanticCache: store embeds all prompts
 * in one call, makes the index on first use from the first vector's length, and writes each batch
 * in one transaction ending with an index probe; check runs a KNN vector search, search_all pages
 * through any text query, and drop_keys, drop_ids and clear delete. The one state kept across
 * calls is index_known_, under mutex_: create_index sets it once the index exists, and clear or a
 * write batch that finds the index gone clears it, so the next store makes it again.
 */
#include "tavlo_datastore/vector_data_store/redis_semantic_cache_internal.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include <openssl/sha.h>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::vector_data_store {

namespace json = boost::json;
namespace redis = data_store::redis;
using tavlo_core::Task;

namespace {

// Entries written per transaction.
constexpr std::size_t WRITE_BATCH = 500;
// Documents read per search.
constexpr std::int64_t PAGE = constants::DEFAULT_REDIS_QUERY_BATCH_SIZE;

// Hash field names of an entry; create_index and the KNN query in check also spell prompt_hash,
// prompt_vector and vector_distance inline, so a rename must change those texts too.
constexpr std::string_view PROMPT = "prompt";
constexpr std::string_view RESPONSE = "response";
constexpr std::string_view PROMPT_VECTOR = "prompt_vector";
constexpr std::string_view PROMPT_HASH = "prompt_hash";
constexpr std::string_view ENTRY_ID = "entry_id";
constexpr std::string_view VECTOR_DISTANCE = "vector_distance";

// Reads a whole field text as a double: none when the field is absent, when from_chars fails, or
// when characters remain after the number, so "0.25" gives 0.25 but "0.25 " gives none.
std::optional<double> number_of(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

// Strings pass through unchanged, so a filter text is stored as given; booleans become the two
// truth constants, and numbers and anything else go through redis::text_form.
std::string stored_text(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_bool()) return std::string(value.get_bool() ? constants::BOOL_TRUE_STR : constants::BOOL_FALSE_STR);
  return redis::text_form(value);
}

// Each of the 32 digest bytes becomes two lowercase hex digits, high nibble first (a byte 0xa3
// gives "a3"), so the result is 64 characters whatever the input length; it serves as prompt_hash
// and as the default entry id.
std::string redis_cache_digest(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

// The embedding invoker may be null; that is checked only when store or check needs a vector.
RedisSemanticCache::RedisSemanticCache(std::shared_ptr<net::RedisClient> client, std::string name,
                                       std::shared_ptr<tavlo_inference::BaseEMInvoker> embedding,
                                       FieldDescriptions filterable_fields, std::string owner)
    : client_(std::move(client)),
      name_(std::move(name)),
      embedding_(std::move(embedding)),
      fields_(std::move(filterable_fields)),
      owner_(std::move(owner)) {}

// The flag is read and written only under mutex_, so calls from several threads see one value.
bool RedisSemanticCache::index_known() const {
  std::lock_guard lock(mutex_);
  return index_known_;
}

void RedisSemanticCache::set_index_known(bool known) {
  std::lock_guard lock(mutex_);
  index_known_ = known;
}

// Throws rather than returning null, so store and check fail before any Redis command when the
// store was built without an invoker.
const std::shared_ptr<tavlo_inference::BaseEMInvoker>& RedisSemanticCache::embedder() const {
  if (!embedding_) {
    throw DatastoreValueError(owner_ +
                              " needs an embedding invoker to embed texts: initialize the store with an `embedding` "
                              "parameter. Provide the missing value and retry.");
  }
  return embedding_;
}

// Builds the fixed schema plus the arguments of each filterable field; the prefix "<name>:" puts
// every hash written through key_of into the index, and the dimension comes from the caller.
Task<void> RedisSemanticCache::create_index(std::int64_t dimension) {
  net::RedisCommand create{"FT.CREATE", name_, "ON", "HASH", "PREFIX", "1", name_ + ":", "STOPWORDS", "0", "SCHEMA"};
  for (std::string_view field : {PROMPT, RESPONSE}) {
    create.emplace_back(field);
    create.emplace_back("TEXT");
  }
  for (const char* part : {"prompt_hash", "TAG", "CASESENSITIVE"}) create.emplace_back(part);
  for (std::string part : {std::string(PROMPT_VECTOR), std::string("VECTOR"), std::string("FLAT"), std::string("6"),
                           std::string("TYPE"), std::string("FLOAT32"), std::string("DIM"), std::to_string(dimension),
                           std::string("DISTANCE_METRIC"), std::string("COSINE")}) {
    create.push_back(std::move(part));
  }
  for (const redis::FieldDescription& field : fields_) {
    for (std::string& part : redis::schema_field_arguments(field)) create.push_back(std::move(part));
  }
  std::exception_ptr failure;
  try {
    co_await client_->command(std::move(create));
  } catch (const net::RedisResponseError& e) {
    // Made meanwhile by another writer: fine.
    if (std::string_view(e.what()).find("already exists") == std::string_view::npos) failure = std::current_exception();
  }
  // Any error other than an existing index leaves index_known_ false, so the next store tries to
  // create the index again.
  if (failure) std::rethrow_exception(failure);
  set_index_known(true);
}

Task<std::vector<std::string>> RedisSemanticCache::store(std::vector<StoreArgs> entries) {
  std::vector<std::string> keys;
  // An empty batch returns before the embedder is checked, so even a store without an invoker
  // accepts no entries.
  if (entries.empty()) co_return keys;
  const auto& embedding = embedder();
  std::vector<std::string> prompts;
  prompts.reserve(entries.size());
  // embed_text replaces the prompt only for the vector; the hash still stores the prompt itself,
  // e.g. a cache entry's escaped key with the raw key's embedding.
  for (const StoreArgs& e : entries) prompts.push_back(e.embed_text.value_or(e.prompt));
  std::vector<tavlo_inference::Vector> vectors = co_await embedding->invoke(std::move(prompts));
  // A count mismatch would pair vectors[i] with the wrong entry, so it is refused before anything
  // is written; it also guarantees vectors.front() below exists.
  if (vectors.size() != entries.size()) {
    throw DatastoreValueError("The embedding invoker gave " + std::to_string(vectors.size()) + " vectors for " +
                              std::to_string(entries.size()) + " texts. Check the embedding model, then retry.");
  }
  // The dimension is taken from the first vector only and is used only when the index must be
  // created.
  const auto dimension = static_cast<std::int64_t>(vectors.front().size());
  if (!index_known()) co_await create_index(dimension);

  keys.reserve(entries.size());
  bool index_lost = false;
  for (std::size_t start = 0; start < entries.size(); start += WRITE_BATCH) {
    const std::size_t end = std::min(entries.size(), start + WRITE_BATCH);
    std::vector<net::RedisCommand> commands;
    // Room for DEL, HSET and an optional EXPIRE per entry, plus the closing FT.EXPLAIN probe.
    commands.reserve(3 * (end - start) + 1);
    for (std::size_t i = start; i < end; ++i) {
      StoreArgs& e = entries[i];
      // A given entry_id is moved out; otherwise the id is the digest of the JSON of [prompt,
      // filters], so storing the same prompt with the same filter values reuses one key.
      std::string entry_id = e.entry_id ? std::move(*e.entry_id)
                                        : redis_cache_digest(internal::py_json_dumps(
                                              json::array{json::value(e.prompt), json::value(e.filters)}));
      std::string key = key_of(entry_id);
      net::RedisCommand hset{"HSET", key};
      const auto put = [&hset](std::string_view field, std::string value) {
        hset.emplace_back(field);
        hset.push_back(std::move(value));
      };
      // The digest is taken before the prompt is moved into the command.
      put(PROMPT_HASH, redis_cache_digest(e.prompt));
      put(PROMPT, std::move(e.prompt));
      put(RESPONSE, std::move(e.response));
      put(PROMPT_VECTOR, redis::pack_vector(vectors[i]));
      put(ENTRY_ID, entry_id);
      if (e.metadata) put(constants::METADATA_KEYS::METADATA, internal::py_json_dumps(*e.metadata));
      // Filter values go under their schema names ("a.b" as "a_b") so the index fields built from
      // the same descriptions pick them up.
      for (const auto& [field, value] : e.filters) put(redis::normalize_field_name_for_schema(field), stored_text(value));
      // The whole hash is rewritten: nothing of an earlier entry at the key is kept.
      commands.push_back({"DEL", key});
      commands.push_back(std::move(hset));
      // EXPIRE follows HSET because the DEL above drops any earlier expiry and Redis ignores
      // EXPIRE on a key that does not exist.
      if (e.ttl) commands.push_back({"EXPIRE", key, std::to_string(*e.ttl)});
      // Keys are collected in input order, one per entry.
      keys.push_back(std::move(key));
    }
    // Fails when the index is gone: it is made again below and indexes these entries.
    commands.push_back({"FT.EXPLAIN", name_, "*", "DIALECT", "2"});
    std::exception_ptr failure;
    try {
      co_await client_->transaction(std::move(commands));
    } catch (const net::RedisResponseError&) {
      failure = std::current_exception();
    }
    // A lost index does not stop the remaining batches; the index is made once after all of them,
    // and FT.CREATE indexes the hashes already under the prefix.
    if (failure) {
      if (!redis::is_unknown_index_error(failure)) std::rethrow_exception(failure);
      index_lost = true;
    }
  }
  if (index_lost) {
    // Clearing the flag first means a failing create_index leaves it false for the next store.
    set_index_known(false);
    co_await create_index(dimension);
  }
  co_return keys;
}

Task<std::vector<RedisSemanticCache::Hit>> RedisSemanticCache::check(CheckArgs args) {
  // The prompt is embedded before num_results is checked, so a missing invoker raises even for a
  // request of no results.
  tavlo_inference::Vector vector = co_await embedder()->invoke(args.prompt);
  std::vector<Hit> hits;
  if (args.num_results <= 0) co_return hits;
  // The filter is parenthesized so it binds as one pre-filter of the KNN clause; with none, "*"
  // lets KNN rank every entry. E.g. num_results 3 and filter "@chunk_id:a" give
  // "(@chunk_id:a)=>[KNN 3 @prompt_vector $vector AS vector_distance]".
  const std::string filter = args.filter_expression ? "(" + *args.filter_expression + ")" : "*";
  redis::SearchQuery query{
      .text = filter + "=>[KNN " + std::to_string(args.num_results) + " @prompt_vector $vector AS vector_distance]",
      .return_fields = {"chunk_id", std::string(RESPONSE), std::string(constants::METADATA_KEYS::METADATA),
                        std::string(ENTRY_ID), std::string(PROMPT), std::string(VECTOR_DISTANCE)},
      .sort_by = std::pair<std::string, bool>(std::string(VECTOR_DISTANCE), false),
      .limit = std::pair<std::int64_t, std::int64_t>(0, args.num_results),
      .params = {{"vector", redis::pack_vector(vector)}}};
  std::optional<redis::SearchResult> result;
  std::exception_ptr failure;
  try {
    result = co_await redis::search(client_, name_, std::move(query));
  } catch (const net::RedisResponseError&) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!redis::is_unknown_index_error(failure)) std::rethrow_exception(failure);
    co_return hits;
  }
  for (SearchDocument& doc : result->docs) {
    const std::optional<double> distance = number_of(doc.field(VECTOR_DISTANCE));
    // A missing or non-numeric distance raises rather than being taken as zero.
    if (!distance) throw DatastoreRuntimeError("A vector search hit of index " + name_ + " carries no distance.");
    // Cosine distance grows as similarity falls, so a hit beyond the threshold is dropped;
    // threshold 0.2 keeps 0.15 and drops 0.3, and the order of kept hits is unchanged.
    if (args.distance_threshold && *distance > *args.distance_threshold) continue;
    hits.push_back(Hit{.document = std::move(doc), .vector_distance = *distance});
  }
  co_return hits;
}

// Reads pages until one comes back short or offset plus PAGE reaches the reported total; were PAGE
// 100 and the total 250, it reads offsets 0, 100 and 200 and stops after the third page of 50.
Task<std::vector<SearchDocument>> RedisSemanticCache::search_all(std::string query, bool verbatim,
                                                                 std::vector<std::string> return_fields) {
  std::vector<SearchDocument> out;
  for (std::int64_t offset = 0;; offset += PAGE) {
    redis::SearchQuery page{.text = query,
                            .verbatim = verbatim,
                            .return_fields = return_fields,
                            .limit = std::pair<std::int64_t, std::int64_t>(offset, PAGE)};
    std::optional<redis::SearchResult> result;
    std::exception_ptr failure;
    try {
      result = co_await redis::search(client_, name_, std::move(page));
    } catch (const net::RedisResponseError&) {
      failure = std::current_exception();
    }
    // A missing index ends the read with what was gathered so far.
    if (failure) {
      if (!redis::is_unknown_index_error(failure)) std::rethrow_exception(failure);
      co_return out;
    }
    const std::size_t n = result->docs.size();
    for (SearchDocument& doc : result->docs) out.push_back(std::move(doc));
    if (n < static_cast<std::size_t>(PAGE) || offset + PAGE >= result->total) break;
  }
  co_return out;
}

Task<void> RedisSemanticCache::drop_keys(std::vector<std::string> keys) {
  co_await redis::delete_keys_batched(client_, std::move(keys));
}

// Entry ids become hash keys through key_of ("<name>:<id>"), then go through the same batched
// delete.
Task<void> RedisSemanticCache::drop_ids(std::vector<std::string> entry_ids) {
  std::vector<std::string> keys;
  keys.reserve(entry_ids.size());
  for (const std::string& id : entry_ids) keys.push_back(key_of(id));
  co_await drop_keys(std::move(keys));
}

Task<void> RedisSemanticCache::clear() {
  std::exception_ptr failure;
  try {
    // DD deletes the indexed hashes with the index, so chunks and cache entries alike are gone.
    net::RedisCommand drop{"FT.DROPINDEX", name_, "DD"};
    co_await client_->command(std::move(drop));
  } catch (const net::RedisResponseError&) {
    failure = std::current_exception();
  }
  // The flag is cleared whatever the outcome, so the next store recreates the index; only an
  // unknown-index error, meaning nothing was there, is tolerated.
  set_index_known(false);
  if (failure && !redis::is_unknown_index_error(failure)) std::rethrow_exception(failure);
}

}  // namespace tavlo_datastore::vector_data_store
