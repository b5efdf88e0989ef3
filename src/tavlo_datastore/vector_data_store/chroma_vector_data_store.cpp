/*
 * Implements the vector store contract and the cache mixin over one Chroma collection through the
 * REST client created at construction. The constructor resolves the collection id, blocking until
 * it has it, and every later request is addressed by that id. Text queries are embedded, sent as a
 * single query embedding, sliced to top_k and scored from their L2 distances. Writes are upserts
 * that set stale metadata keys to null, so that a stored record matches what was written. Cache
 * entries keep the key as the document text and the value in metadata, which is what exact, fuzzy
 * and semantic matching read back.
 */
#include "tavlo_datastore/vector_data_store/chroma_vector_data_store.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/json/array.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/chroma/client_internal.hpp"
#include "tavlo_datastore/data_store/chroma/operations_internal.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/utils/converter.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"

namespace tavlo_datastore::vector_data_store {

namespace json = boost::json;
using constants::METADATA_KEYS;
using data_store::KeywordArguments;
using data_store::chroma::ChromaClient;
using data_store::chroma::ChromaRecord;
using data_store::chroma::records_of_get;
using data_store::chroma::records_of_query;
using data_store::chroma::refuse_repeated_arguments;
using tavlo_inference::Vector;
using utils::Document;

namespace {

// Keyword names used both in request bodies and in the lists of caller arguments refused as
// repeats.
constexpr std::string_view WHERE = "where";
constexpr std::string_view WHERE_DOCUMENT = "where_document";
constexpr std::string_view INCLUDE = "include";
constexpr std::string_view IDS = "ids";
constexpr std::string_view LIMIT = "limit";
// Records per request while fuzzy_match reads the collection.
constexpr std::int64_t FUZZY_PAGE_SIZE = 1000;

// Builds Chroma's "include" list naming the columns an answer should carry.
json::array include_of(std::initializer_list<std::string_view> columns) {
  json::array out;
  for (std::string_view c : columns) out.emplace_back(c);
  return out;
}

json::array vector_json(const Vector& vector) {
  json::array out;
  out.reserve(vector.size());
  for (double x : vector) out.emplace_back(x);
  return out;
}

// A where or where_document as Chroma gets it: none for none, null or an empty map.
std::optional<json::value> present(std::optional<json::value> filter) {
  // Absent, null and empty-object filters all become none, so put leaves the key out of the body;
  // any other value passes through unchanged.
  if (!filter || filter->is_null()) return std::nullopt;
  if (const json::object* o = filter->if_object(); o != nullptr && o->empty()) return std::nullopt;
  return filter;
}

// A where from a map of conditions: one key as it is, several as the "$and" of
// one-key clauses in their order (Chroma refuses a where with several top-level
// keys), none for an empty map.
std::optional<json::value> where_of(const json::object& conditions) {
  if (conditions.empty()) return std::nullopt;
  // Example: {"a": 1} is sent as it is, while {"a": 1, "b": 2} becomes {"$and": [{"a": 1}, {"b":
  // 2}]}.
  if (conditions.size() == 1) return json::value(conditions);
  json::array clauses;
  clauses.reserve(conditions.size());
  for (const auto& [key, value] : conditions) clauses.emplace_back(json::object{{key, value}});
  return json::value(json::object{{"$and", std::move(clauses)}});
}

// A none value leaves the body without the key, rather than sending a null.
void put(json::object& body, std::string_view key, std::optional<json::value> value) {
  if (value) body.insert_or_assign(key, std::move(*value));
}

// The end of Python's slice [:top_k] of `size` results (none: all; negative: from
// the end).
std::size_t slice_end(std::size_t size, std::optional<std::int64_t> top_k) {
  if (!top_k) return size;
  if (*top_k >= 0) return std::min(size, static_cast<std::size_t>(*top_k));
  const auto back = static_cast<std::size_t>(-*top_k);
  return back >= size ? 0 : size - back;
}

json::object metadata_or_empty(std::optional<json::object> metadata) {
  return metadata ? std::move(*metadata) : json::object{};
}

// The keys of a record's metadata.
std::vector<std::string> metadata_keys(const ChromaRecord& record) {
  std::vector<std::string> keys;
  if (record.metadata) {
    for (const auto& [key, value] : *record.metadata) keys.emplace_back(key);
  }
  return keys;
}

// A record without document text gets empty content, and one without metadata gets an empty map.
std::vector<Chunk> chunks_of(std::vector<ChromaRecord> records) {
  std::vector<Chunk> chunks;
  chunks.reserve(records.size());
  for (ChromaRecord& r : records) {
    chunks.push_back(Chunk{.id = std::move(r.id),
                           .content = r.document.value_or(""),
                           .metadata = metadata_or_empty(std::move(r.metadata))});
  }
  return chunks;
}

// The "cache_value" of a record's metadata when it is not empty (Python's truth),
// else null.
json::value cache_value_of(const json::object& metadata) {
  const json::value* value = metadata.if_contains(METADATA_KEYS::CACHE_VALUE);
  // A present but falsy value, such as "", 0 or an empty list, is answered as null, the same as no
  // value.
  return value != nullptr && internal::py_truthy(*value) ? *value : json::value();
}

std::vector<Chunk> scored_chunks(std::vector<std::pair<Document, double>> hits, std::optional<std::int64_t> top_k) {
  // Hits are cut before conversion, so only the kept ones get a similarity score derived from
  // their distance.
  hits.resize(slice_end(hits.size(), top_k));
  std::vector<Chunk> chunks;
  chunks.reserve(hits.size());
  for (auto& [document, distance] : hits) {
    chunks.push_back(utils::from_langchain(std::move(document), utils::l2_distance_to_similarity_score(distance)));
  }
  return chunks;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

std::shared_ptr<ChromaVectorDataStore> ChromaVectorDataStore::create(Args args) {
  return make<ChromaVectorDataStore>(std::move(args));
}

// The embedding may be absent: embeddings_ can then be null, and every operation that embeds goes
// through embedder, which refuses it.
ChromaVectorDataStore::ChromaVectorDataStore(ConstructionKey key, Args args)
    : BaseVectorDataStore(key, args.embedding, LoggerChoice::OWN),
      collection_name_(args.collection_name),
      num_candidates_(args.num_candidates),
      embeddings_(args.embedding.as_embeddings()) {
  // The client's settings, then the adapter's options (here: the collection's
  // metadata), which may not repeat what the store gives the adapter itself.
  std::optional<json::object> client_settings;
  json::object adapter_options;
  // client_settings is read through its own one-entry KeywordArguments so that its kind is checked
  // under the store's label; every other keyword goes to the adapter options.
  for (auto& [name, value] : args.kwargs) {
    if (name == "client_settings") {
      KeywordArguments settings("ChromaVectorDataStore.__init__", json::object{{name, std::move(value)}});
      settings.read("client_settings", client_settings);
    } else {
      adapter_options.emplace(name, std::move(value));
    }
  }
  // These three are set by the store itself, so a caller may not pass them as adapter options.
  refuse_repeated_arguments(adapter_options, {"client", "collection_name", "embedding_function"}, "Chroma.__init__");
  std::optional<json::object> collection_metadata;
  KeywordArguments adapter("Chroma.__init__", std::move(adapter_options));
  adapter.read("collection_metadata", collection_metadata);
  adapter.finish();

  data_store::chroma::ChromaDataStoreArgs client_args{.collection_name = collection_name_,
                                                      .client_type = std::move(args.client_type),
                                                      .persist_directory = std::move(args.persist_directory),
                                                      .host = std::move(args.host),
                                                      .port = args.port,
                                                      .headers = std::move(args.headers),
                                                      .client_settings = std::move(client_settings)};
  // The client must exist before the collection call below, which uses its REST interface.
  client_ = ChromaClient::create(client_args);
  json::object metadata = collection_metadata.value_or(json::object{});
  // Blocks construction until the collection is found or created, with empty metadata when none
  // was given; the id is kept for every later request.
  collection_id_ = client_->rest().get_or_create_collection_blocking(collection_name_, std::move(metadata)).id;
}

ChromaVectorDataStore::~ChromaVectorDataStore() = default;

std::pair<std::optional<json::value>, std::optional<json::value>> ChromaVectorDataStore::_get_filter_params(
    const std::optional<json::object>& retrieval_params) {
  // Absent or empty retrieval parameters mean no where and no where_document.
  if (!retrieval_params || retrieval_params->empty()) return {std::nullopt, std::nullopt};
  const auto entry = [&](std::string_view key) -> std::optional<json::value> {
    const json::value* value = retrieval_params->if_contains(key);
    return present(value != nullptr ? std::optional<json::value>(*value) : std::nullopt);
  };
  // The "filter" entry becomes Chroma's where, while where_document keeps its name; both pass
  // through present.
  return {entry("filter"), entry(WHERE_DOCUMENT)};
}

std::shared_ptr<tavlo_inference::Embeddings> ChromaVectorDataStore::embedder(std::string_view operation) const {
  // The operation name goes into the message, e.g. "ChromaVectorDataStore.query needs an embedding
  // model ...".
  if (!embeddings_) {
    throw DatastoreValueError(class_name() + "." + std::string(operation) +
                              " needs an embedding model to embed texts: initialize the store with an `embedding` "
                              "parameter. Provide the missing value and retry.");
  }
  return embeddings_;
}

// ---- chunks and queries ----------------------------------------------------------------------

Task<std::int64_t> ChromaVectorDataStore::do_get_size() { co_return co_await client_->rest().count(collection_id_); }

Task<std::vector<std::pair<Document, double>>> ChromaVectorDataStore::search(Vector vector,
                                                                           std::optional<json::value> where,
                                                                           std::optional<json::value> where_document,
                                                                           std::int64_t n_results) {
  // One query embedding per request, hence the one-element array, with distances included because
  // the scores are derived from them.
  json::object body{{"query_embeddings", json::array{vector_json(vector)}},
                    {"n_results", n_results},
                    {INCLUDE, include_of({METADATA_KEYS::DOCUMENTS, METADATA_KEYS::METADATAS, "distances"})}};
  put(body, WHERE, std::move(where));
  put(body, WHERE_DOCUMENT, std::move(where_document));
  json::object answer = co_await client_->rest().query(collection_id_, std::move(body));
  std::vector<ChromaRecord> records = records_of_query(answer);
  std::vector<std::pair<Document, double>> hits;
  hits.reserve(records.size());
  for (ChromaRecord& r : records) {
    // A hit without a distance cannot be scored, so the whole search fails instead of guessing a
    // score.
    if (!r.distance) throw tavlo_core::ValueError("ChromaDB answered a search hit without a distance");
    hits.emplace_back(Document{.id = std::move(r.id),
                               .page_content = r.document.value_or(""),
                               .metadata = metadata_or_empty(std::move(r.metadata))},
                      *r.distance);
  }
  co_return hits;
}

Task<std::vector<Chunk>> ChromaVectorDataStore::do_query(std::string query, QueryArgs args) {
  // The embedder is checked before any embedding or request. The search always asks for
  // num_candidates_ hits and top_k slices them afterwards, e.g. 50 candidates and top_k 5 keep the
  // first five.
  auto embeddings = embedder("query");
  auto [where, where_document] = _get_filter_params(args.retrieval_params);
  Vector vector = co_await embeddings->embed_query(std::move(query));
  auto hits = co_await search(std::move(vector), std::move(where), std::move(where_document), num_candidates_);
  co_return scored_chunks(std::move(hits), args.top_k);
}

Task<std::vector<Chunk>> ChromaVectorDataStore::do_query_by_vector(Vector vector, QueryByVectorArgs args) {
  auto [where, where_document] = _get_filter_params(args.retrieval_params);
  auto hits = co_await search(std::move(vector), std::move(where), std::move(where_document), num_candidates_);
  std::vector<Chunk> chunks = scored_chunks(std::move(hits), args.top_k);
  // The similarity cut runs after slicing, so fewer than top_k chunks can remain; every chunk from
  // scored_chunks has its score set.
  std::erase_if(chunks, [&](const Chunk& c) { return *c.score < args.min_similarity; });
  co_return chunks;
}

Task<std::vector<Chunk>> ChromaVectorDataStore::do_query_by_id(std::vector<std::string> ids) {
  // Looks the records up by id; the chunks follow the records as records_of_get returns them.
  json::array id_list(ids.begin(), ids.end());
  json::array include = include_of({METADATA_KEYS::DOCUMENTS, METADATA_KEYS::METADATAS, METADATA_KEYS::EMBEDDINGS});
  json::object body{{IDS, std::move(id_list)}, {INCLUDE, std::move(include)}};
  json::object answer = co_await client_->rest().get(collection_id_, std::move(body));
  co_return chunks_of(records_of_get(answer));
}

Task<std::vector<Chunk>> ChromaVectorDataStore::do_query_by_field(json::object retrieval_params,
                                                                  QueryByFieldArgs args) {
  // The store sets where, where_document and limit itself, so a caller may not also pass them
  // among the extra arguments.
  refuse_repeated_arguments(args.kwargs, {WHERE, WHERE_DOCUMENT, LIMIT}, "Chroma.get");
  auto [where, where_document] = _get_filter_params(retrieval_params);
  json::object body = std::move(args.kwargs);
  // A caller's own include is kept; otherwise metadatas and documents are requested.
  if (!body.contains(INCLUDE)) body.emplace(INCLUDE, include_of({METADATA_KEYS::METADATAS, METADATA_KEYS::DOCUMENTS}));
  put(body, WHERE, std::move(where));
  put(body, WHERE_DOCUMENT, std::move(where_document));
  if (args.limit) body.insert_or_assign(LIMIT, *args.limit);
  json::object answer = co_await client_->rest().get(collection_id_, std::move(body));
  co_return chunks_of(records_of_get(answer));
}

Task<std::vector<std::string>> ChromaVectorDataStore::do_add_chunks(std::vector<Chunk> chunks, Kwargs kwargs) {
  // No stored keys are given, so write fetches those of the existing records itself.
  co_return co_await write(std::move(chunks), std::move(kwargs), std::nullopt, "add_chunks");
}

Task<std::vector<std::string>> ChromaVectorDataStore::write(std::vector<Chunk> chunks, Kwargs kwargs,
                                                            std::optional<StoredKeys> stored, std::string_view operation) {
  // These four columns are built from the chunks, so a caller may not pass them as well.
  refuse_repeated_arguments(kwargs,
                            {IDS, METADATA_KEYS::DOCUMENTS, METADATA_KEYS::METADATAS, METADATA_KEYS::EMBEDDINGS},
                            "Chroma.add_texts");
  auto embeddings = embedder(operation);
  std::vector<std::string> ids;
  std::vector<std::string> documents;
  std::vector<json::object> metadatas;
  ids.reserve(chunks.size());
  documents.reserve(chunks.size());
  metadatas.reserve(chunks.size());
  // ids, documents and metadatas stay index-aligned with the chunks, and the embedding vectors
  // follow the same order.
  for (Chunk& chunk : chunks) {
    Document document = utils::to_langchain(std::move(chunk));
    ids.push_back(std::move(*document.id));
    documents.push_back(std::move(document.page_content));
    metadatas.push_back(std::move(document.metadata));
  }
  // No chunks means no embedding call and no request, and an empty id list is returned.
  if (ids.empty()) co_return ids;
  std::vector<Vector> vectors = co_await embeddings->embed_documents(documents);

  // The keys of the records already stored under these ids: those the new metadata
  // lacks go as null, which the upsert removes, so that exactly the new record is left
  // (an upsert alone keeps the old keys beside the new ones).
  StoredKeys stored_keys;
  // store_cache passes the keys it already read, which saves this look-up request.
  if (stored) {
    stored_keys = std::move(*stored);
  } else {
    json::object body{{IDS, json::array(ids.begin(), ids.end())}, {INCLUDE, include_of({METADATA_KEYS::METADATAS})}};
    json::object answer = co_await client_->rest().get(collection_id_, std::move(body));
    for (ChromaRecord& r : records_of_get(answer)) stored_keys[r.id] = metadata_keys(r);
  }

  json::array metadata_column;
  metadata_column.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    json::object& metadata = metadatas[i];
    // Example: stored keys {a, b} and new metadata {a: 1} are sent as {a: 1, b: null}, so the
    // upsert drops b.
    if (auto stored = stored_keys.find(ids[i]); stored != stored_keys.end()) {
      for (const std::string& key : stored->second) {
        if (!metadata.contains(key)) metadata.emplace(key, nullptr);
      }
    }
    // A record whose metadata ends up empty is sent with null metadata instead of an empty map.
    metadata_column.emplace_back(metadata.empty() ? json::value() : json::value(std::move(metadata)));
  }
  json::array vector_column;
  vector_column.reserve(vectors.size());
  for (const Vector& v : vectors) vector_column.emplace_back(vector_json(v));

  // The caller's extra arguments form the base of the body, and the four columns overwrite any
  // same-named entries.
  json::object records = std::move(kwargs);
  records.insert_or_assign(IDS, json::array(ids.begin(), ids.end()));
  records.insert_or_assign(METADATA_KEYS::DOCUMENTS, json::array(documents.begin(), documents.end()));
  records.insert_or_assign(METADATA_KEYS::METADATAS, std::move(metadata_column));
  records.insert_or_assign(METADATA_KEYS::EMBEDDINGS, std::move(vector_column));
  // Returns the ids in input order, as taken from the chunks.
  co_await client_->rest().upsert(collection_id_, std::move(records));
  co_return ids;
}

Task<void> ChromaVectorDataStore::delete_chunks(ChromaDeleteChunksArgs args) {
  // The filters come as their own arguments and are folded into the keyword map handed to the
  // base's delete_chunks; they may not also be among the extra arguments.
  refuse_repeated_arguments(args.kwargs, {WHERE, WHERE_DOCUMENT}, "Chroma.delete");
  Kwargs kwargs = std::move(args.kwargs);
  if (args.where) kwargs.insert_or_assign(WHERE, std::move(*args.where));
  if (args.where_document) kwargs.insert_or_assign(WHERE_DOCUMENT, std::move(*args.where_document));
  return BaseVectorDataStore::delete_chunks(std::move(kwargs));
}

Task<void> ChromaVectorDataStore::do_delete_chunks(Kwargs kwargs) {
  json::object body;
  for (auto& [key, value] : kwargs) {
    if (key == WHERE || key == WHERE_DOCUMENT) {
      // Null or empty filters are dropped through present, while ids and any other entries are
      // copied unchanged.
      put(body, key, present(std::move(value)));
    } else {
      body.insert_or_assign(key, std::move(value));
    }
  }
  if (body.empty()) co_return;  // neither filter nor ids: nothing to send
  co_await client_->rest().delete_records(collection_id_, std::move(body));
}

Task<void> ChromaVectorDataStore::do_delete_chunks_by_ids(std::vector<std::string> ids, Kwargs kwargs) {
  refuse_repeated_arguments(kwargs, {IDS}, "Chroma.delete");
  // No ids means no request is sent.
  if (ids.empty()) co_return;
  json::object body = std::move(kwargs);
  body.insert_or_assign(IDS, json::array(ids.begin(), ids.end()));
  co_await client_->rest().delete_records(collection_id_, std::move(body));
}

Task<void> ChromaVectorDataStore::do_clear() {
  // Clearing the collection is always refused; the co_return makes the function a coroutine that
  // returns Task<void>.
  throw DatastoreNotImplementedError();
  co_return;
}

// ---- cache entries ---------------------------------------------------------------------------

Task<void> ChromaVectorDataStore::_store_cache(std::string key, json::value, json::object metadata) {
  embedder("store_cache");  // refused before any request
  const std::string id = cache_entry_id(key);
  // Every record of the key: its entry under the key's id, and any an earlier version
  // of this store kept beside it under ids of their own.
  json::object where{{METADATA_KEYS::ORIGINAL_KEY, key}};
  json::object body{{WHERE, std::move(where)}, {INCLUDE, include_of({METADATA_KEYS::METADATAS})}};
  json::object answer = co_await client_->rest().get(collection_id_, std::move(body));
  StoredKeys stored;
  std::vector<std::string> others;
  // Only the record under the entry's own id keeps its keys for the write; every other record of
  // the same key is marked for deletion.
  for (ChromaRecord& r : records_of_get(answer)) {
    if (r.id == id) {
      stored[r.id] = metadata_keys(r);
    } else {
      others.push_back(std::move(r.id));
    }
  }
  // The entry is written over first, then the others go: a look-up in between answers
  // the new value or an old one, never nothing.
  std::vector<Chunk> entry;
  // The key becomes the document text, which fuzzy and semantic matching compare against.
  entry.push_back(Chunk{.id = id, .content = std::move(key), .metadata = std::move(metadata)});
  // The stored keys are handed over so the write sends no second look-up and nulls the entry's
  // stale metadata keys.
  co_await write(std::move(entry), Kwargs{}, std::move(stored), "store_cache");
  if (!others.empty()) {
    json::object remove{{IDS, json::array(others.begin(), others.end())}};
    co_await client_->rest().delete_records(collection_id_, std::move(remove));
  }
}

Task<json::value> ChromaVectorDataStore::do_exact_match(std::string key, mixin::ExactMatchOptions options) {
  // The caller's metadata entries are added to the key condition, replacing any condition of the
  // same name; where_of joins several into "$and".
  json::object conditions{{METADATA_KEYS::ORIGINAL_KEY, key}};
  if (options.metadata) {
    for (const auto& [k, v] : *options.metadata) conditions.insert_or_assign(k, v);
  }
  // Only the first matching record is read.
  json::object body{{INCLUDE, include_of({METADATA_KEYS::DOCUMENTS, METADATA_KEYS::METADATAS})}, {LIMIT, 1}};
  put(body, WHERE, where_of(conditions));
  json::object answer = co_await client_->rest().get(collection_id_, std::move(body));
  std::vector<ChromaRecord> records = records_of_get(answer);
  if (records.empty()) co_return json::value();
  co_return cache_value_of(metadata_or_empty(std::move(records.front().metadata)));
}

Task<json::value> ChromaVectorDataStore::do_fuzzy_match(std::string key, mixin::FuzzyMatchOptions options) {
  // An empty key or a negative bound cannot match anything, so null is returned without any
  // request.
  if (key.empty() || options.max_distance < 0) co_return json::value();  // nothing can match
  const auto max_distance = static_cast<std::size_t>(options.max_distance);
  // Both the key and each document are lower-cased and compared by code points.
  const utils::LevenshteinPattern pattern(internal::utf8_to_u32(internal::py_lower(key)));
  std::optional<json::value> where = where_of(metadata_or_empty(std::move(options.metadata)));

  // Entries within the bound improve the answer only while none gave a value yet, or
  // when strictly closer than the best so far; a value at distance 0 ends the walk.
  bool found = false;
  std::size_t best_distance = 0;
  json::value best_value;
  // Reads the collection page by page with offsets of FUZZY_PAGE_SIZE until a short page arrives
  // or an exact match has a value.
  for (std::int64_t offset = 0;; offset += FUZZY_PAGE_SIZE) {
    json::object body{{INCLUDE, include_of({METADATA_KEYS::DOCUMENTS, METADATA_KEYS::METADATAS})},
                      {LIMIT, FUZZY_PAGE_SIZE},
                      {"offset", offset}};
    put(body, WHERE, where);
    json::object answer = co_await client_->rest().get(collection_id_, std::move(body));
    std::vector<ChromaRecord> records = records_of_get(answer);
    for (ChromaRecord& r : records) {
      // Records without document text, or with empty text, are never compared.
      if (!r.document || r.document->empty()) continue;
      if (found && best_distance == 0) co_return best_value;
      // Once a value is found only strictly closer entries count, e.g. a best distance of 3 gives
      // a bound of 2; before that, the bound is max_distance.
      const std::size_t bound = found ? best_distance - 1 : max_distance;
      const std::optional<std::size_t> distance =
          pattern.distance_within(internal::utf8_to_u32(internal::py_lower(*r.document)), bound);
      if (!distance) continue;
      // The best distance moves even for an entry without a cache value. After a value was found,
      // later entries must then beat this closer distance, while best_value keeps the earlier
      // value.
      best_distance = *distance;
      json::value value = cache_value_of(metadata_or_empty(std::move(r.metadata)));
      if (!value.is_null()) {
        best_value = std::move(value);
        found = true;
      }
    }
    // A page shorter than FUZZY_PAGE_SIZE is the last one, and a value at distance 0 cannot be
    // improved on.
    if (records.size() < static_cast<std::size_t>(FUZZY_PAGE_SIZE) || (found && best_distance == 0)) break;
  }
  co_return best_value;
}

Task<json::value> ChromaVectorDataStore::do_semantic_match(std::string key, mixin::SemanticMatchOptions options) {
  // Without a given threshold the default CHROMA_SEMANTIC_MIN_SIMILARITY applies.
  const double min_similarity = options.min_similarity.value_or(CHROMA_SEMANTIC_MIN_SIMILARITY);
  auto embeddings = embedder("semantic_match");
  std::optional<json::value> where = where_of(metadata_or_empty(std::move(options.metadata)));
  Vector vector = co_await embeddings->embed_query(key);
  // Only the single nearest record is considered, with no document filter.
  auto hits = co_await search(std::move(vector), std::move(where), std::nullopt, 1);
  if (hits.empty()) co_return json::value();
  const auto& [document, distance] = hits.front();
  // At or above the threshold the stored value is returned as it is, without the truthiness test
  // that cache_value_of applies.
  if (utils::l2_distance_to_similarity_score(distance) >= min_similarity) {
    const json::value* value = document.metadata.if_contains(METADATA_KEYS::CACHE_VALUE);
    co_return value != nullptr ? *value : json::value();
  }
  logger()->debug("No match found for key {} with min_similarity {}", key, internal::py_float_repr(min_similarity));
  co_return json::value();
}

// The four deletions are the mixin's own refusals (DatastoreNotImplementedError).

Task<void> ChromaVectorDataStore::do_delete_expired_entries(std::chrono::system_clock::time_point now,
                                                            std::int64_t max_size) {
  return CacheCompatibleMixin::do_delete_expired_entries(now, max_size);
}

Task<void> ChromaVectorDataStore::do_delete_least_frequently_used_entries(std::int64_t num_entries) {
  return CacheCompatibleMixin::do_delete_least_frequently_used_entries(num_entries);
}

Task<void> ChromaVectorDataStore::do_delete_least_recently_used_entries(std::int64_t num_entries) {
  return CacheCompatibleMixin::do_delete_least_recently_used_entries(num_entries);
}

Task<void> ChromaVectorDataStore::do_delete_entries_by_key(std::vector<std::string> keys,
                                                           std::optional<json::object> metadata) {
  return CacheCompatibleMixin::do_delete_entries_by_key(std::move(keys), std::move(metadata));
}

}  // namespace tavlo_datastore::vector_data_store
