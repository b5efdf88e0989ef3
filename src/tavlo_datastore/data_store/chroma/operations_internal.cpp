/*
 * Carries out the Chroma operations of the fulltext capability, the vector capability and the
 * store as coroutines over the shared client's REST interface, each against a collection handle.
 * Server answers become ChromaRecord lists through records_of. Writes from both capabilities go
 * through write_chunks, which makes each id hold exactly the record given. Deletes either send ids
 * or a where map directly, or list the matching ids first. The handle caches a dimension that
 * writes, queries and placeholder_dimension read and record, so zero vectors from fulltext writes
 * match the vector capability's vectors. The by-id operations treat a removed collection as empty.
 */
#include "tavlo_datastore/data_store/chroma/operations_internal.hpp"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/chroma/client_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/http.hpp"
#include "tavlo_datastore/utils/converter.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"

namespace tavlo_datastore::data_store::chroma {

namespace json = boost::json;
using core::filters::FilterInput;
using core::filters::QueryFilter;
using tavlo_core::Chunk;
using tavlo_core::Task;

// ---- answers ----------------------------------------------------------------------------

namespace {

// These are the names of the answer columns and request keys read below. DISTANCES appears only in
// query answers.
constexpr std::string_view DOCUMENTS = constants::METADATA_KEYS::DOCUMENTS;
constexpr std::string_view METADATAS = constants::METADATA_KEYS::METADATAS;
constexpr std::string_view EMBEDDINGS = constants::METADATA_KEYS::EMBEDDINGS;
constexpr std::string_view DISTANCES = "distances";
constexpr std::string_view IDS = ChromaCollectionKeys::IDS;

// A column of the answer: nullptr when absent or null.
const json::array* column(const json::object& answer, std::string_view name, bool nested) {
  const json::value* v = answer.if_contains(name);
  if (v == nullptr || v->is_null()) return nullptr;
  const json::array* list = v->if_array();
  if (list == nullptr) throw tavlo_core::ValueError("ChromaDB answered a '" + std::string(name) + "' column that is not a list");
  if (!nested) return list;
  if (list->empty()) return nullptr;
  const json::array* first = (*list)[0].if_array();
  if (first == nullptr) throw tavlo_core::ValueError("ChromaDB answered a '" + std::string(name) + "' column that is not a list");
  return first;
}

// The ids column fixes the record count, and every other present column must have the same length.
// For example, 2 ids with 3 documents raise "ChromaDB answered 3 documents for 2 ids". An entry of
// an unexpected type, such as a null document, leaves that field of the record unset instead of
// failing.
std::vector<ChromaRecord> records_of(const json::object& answer, bool nested) {
  const json::array* ids = column(answer, IDS, nested);
  std::vector<ChromaRecord> out;
  const std::size_t n = ids != nullptr ? ids->size() : 0;
  const json::array* documents = column(answer, DOCUMENTS, nested);
  const json::array* metadatas = column(answer, METADATAS, nested);
  const json::array* embeddings = column(answer, EMBEDDINGS, nested);
  const json::array* distances = column(answer, DISTANCES, nested);
  for (const auto& [name, list] : {std::pair{DOCUMENTS, documents}, std::pair{METADATAS, metadatas},
                                   std::pair{EMBEDDINGS, embeddings}, std::pair{DISTANCES, distances}}) {
    if (list != nullptr && list->size() != n) {
      throw tavlo_core::ValueError("ChromaDB answered " + std::to_string(list->size()) + " " + std::string(name) +
                                   " for " + std::to_string(n) + " ids");
    }
  }
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ChromaRecord record;
    // as_string throws when an id is not a text, so one malformed id fails the whole answer.
    record.id = std::string((*ids)[i].as_string());
    if (documents != nullptr && (*documents)[i].is_string()) record.document = std::string((*documents)[i].get_string());
    if (metadatas != nullptr && (*metadatas)[i].is_object()) record.metadata = (*metadatas)[i].get_object();
    if (embeddings != nullptr && (*embeddings)[i].is_array()) record.embedding = (*embeddings)[i].get_array();
    if (distances != nullptr && (*distances)[i].is_number()) record.distance = (*distances)[i].to_number<double>();
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

// A get answer is flat and a query answer nests per query, hence the two entry points.
std::vector<ChromaRecord> records_of_get(const json::object& answer) { return records_of(answer, false); }
std::vector<ChromaRecord> records_of_query(const json::object& answer) { return records_of(answer, true); }

// Each name is a key the operation sets itself. with_arguments would let the operation's own value
// win over a caller's argument of the same name, so such an argument is refused here, in Python's
// wording for a repeated keyword.
void refuse_repeated_arguments(const json::object& kwargs, std::initializer_list<std::string_view> names,
                               std::string_view function) {
  for (std::string_view name : names) {
    if (kwargs.contains(name)) {
      throw tavlo_core::TypeError(std::string(function) + "() got multiple values for keyword argument '" +
                                  std::string(name) + "'");
    }
  }
}

namespace {

json::array text_list(const std::vector<std::string>& texts) {
  json::array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

json::array include_of(std::initializer_list<std::string_view> columns) {
  json::array out;
  for (std::string_view c : columns) out.emplace_back(c);
  return out;
}

std::vector<std::string> ids_of(const std::vector<ChromaRecord>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const ChromaRecord& r : records) ids.push_back(r.id);
  return ids;
}

// A record without a document becomes a chunk with empty content. Stored metadata is decoded by
// deserialize_metadata, and the score stays unset.
Chunk chunk_of(ChromaRecord record) {
  return Chunk{.id = std::move(record.id),
               .content = record.document.value_or(""),
               .metadata = deserialize_metadata(std::move(record.metadata))};
}

// The text form of an update's content (a text as it is, anything else as Python's str).
std::string content_text(const json::value& content) {
  return content.is_string() ? std::string(content.get_string()) : internal::py_str(content);
}

// `body` over the caller's further arguments (which repeat none of its keys).
json::object with_arguments(json::object body, const json::object& kwargs) {
  // Keys already in body win, so a caller's argument never replaces the ids, documents, metadatas
  // or embeddings an operation builds.
  for (const auto& [key, value] : kwargs) {
    if (!body.contains(key)) body.emplace(key, value);
  }
  return body;
}

Task<std::vector<ChromaRecord>> get_records(std::shared_ptr<ChromaClient> client,
                                            std::shared_ptr<ChromaCollection> collection, json::object arguments) {
  json::object answer = co_await client->rest().get(collection->id(), std::move(arguments));
  co_return records_of_get(answer);
}

Task<void> delete_ids(std::shared_ptr<ChromaClient> client, std::shared_ptr<ChromaCollection> collection,
                      std::vector<std::string> ids) {
  // An empty id list sends no request at all.
  if (ids.empty()) co_return;
  json::object arguments{{"ids", text_list(ids)}};
  co_await client->rest().delete_records(collection->id(), std::move(arguments));
}

// The text a vector capability's invoker embeds to tell the dimension of its vectors.
constexpr std::string_view DIMENSION_PROBE = "dimension";

// The dimension of the zero vectors that stand in for the embeddings of records
// written without one: the collection's as the server knows it, else as a vector
// capability on it learnt, else that of the vectors its invoker makes (one text
// embedded, once: Chroma fixes a collection's dimension with its first embedding, so
// a guess would refuse every later vector of that capability), else 1.
Task<std::int64_t> placeholder_dimension(std::shared_ptr<ChromaClient> client,
                                         std::shared_ptr<ChromaCollection> collection) {
  // The cheapest source comes first: a dimension cached on the handle needs no request.
  if (std::optional<std::int64_t> known = collection->dimension()) co_return *known;
  // The server may have learnt the dimension from another writer since the handle was made. The
  // handle is therefore refreshed from a get-or-create of the collection name before the dimension
  // is asked for again.
  net::ChromaCollectionRef ref = co_await client->rest().get_or_create_collection(collection->name());
  collection->refresh(ref);
  if (std::optional<std::int64_t> known = collection->dimension()) co_return *known;
  // The embedder is reached only when neither the cache nor the server knows the dimension, and it
  // costs one embedding call.
  if (std::shared_ptr<tavlo_inference::BaseEMInvoker> invoker = collection->embedder()) {
    const tavlo_inference::Vector probe = co_await invoker->invoke(std::string(DIMENSION_PROBE));
    // An empty probe vector gives no dimension and falls through to 1.
    if (!probe.empty()) {
      // The result is cached so that later writes skip the probe.
      collection->remember_dimension(static_cast<std::int64_t>(probe.size()));
      co_return static_cast<std::int64_t>(probe.size());
    }
  }
  co_return 1;
}

json::array embedding_json(const tavlo_inference::Vector& vector) {
  json::array out;
  out.reserve(vector.size());
  for (double x : vector) out.emplace_back(x);
  return out;
}

// An embedding of a write, in the form the server reads (base64 where it takes it), so
// that the body is built once.
json::value embedding_for_write(const tavlo_inference::Vector& vector, bool base64) {
  // base64 holds the answer of base64_embeddings(), asked once per write, so every record in a
  // body uses the same form.
  if (base64) return json::value(net::ChromaRestClient::base64_embedding(vector));
  return embedding_json(vector);
}

// Writes chunks so that each id ends up holding exactly the given record, whether it
// was stored before or not: Chroma's `add` ignores an id it holds, and its `upsert`
// and `update` merge metadata keys into the stored ones (a key given as null is
// removed), so the stored keys the new metadata lacks are removed explicitly. With
// `vectors`, every record is upserted with its vector; without, new records are
// added and stored ones updated, each with a zero vector in place of an embedding.
Task<void> write_chunks(std::shared_ptr<ChromaClient> client, std::shared_ptr<ChromaCollection> collection,
                        std::vector<Chunk> chunks, std::optional<std::vector<tavlo_inference::Vector>> vectors,
                        json::object kwargs) {
  // One record per id: the last chunk given for it, at the place of the first.
  std::unordered_map<std::string, std::size_t> slot;
  std::vector<std::size_t> order;
  // Example: ids [a, b, a] first give order [0, 1]. The second a replaces index 0 with 2, giving
  // [2, 1], so a keeps the first position but takes the third chunk's content, metadata and
  // vector.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto [it, inserted] = slot.try_emplace(chunks[i].id, i);
    if (inserted) {
      order.push_back(i);
    } else {
      // std::replace scans order for the old index. Each index appears in order at most once, so
      // only that id's slot changes.
      std::replace(order.begin(), order.end(), it->second, i);
      it->second = i;
    }
  }
  std::vector<std::string> ids;
  ids.reserve(order.size());
  for (std::size_t i : order) ids.push_back(chunks[i].id);

  // Which ids are stored: their ids only. Then the metadata of those alone (none, on
  // the usual create of new records), for the keys to remove.
  json::object lookup{{"ids", text_list(ids)}, {"include", json::array{}}};
  const std::vector<ChromaRecord> stored = co_await get_records(client, collection, std::move(lookup));
  std::unordered_set<std::string> stored_ids;
  for (const ChromaRecord& r : stored) stored_ids.insert(r.id);
  std::unordered_map<std::string, json::object> stored_metadata;
  if (!stored.empty()) {
    json::object read{{"ids", text_list(ids_of(stored))}, {"include", include_of({METADATAS})}};
    std::vector<ChromaRecord> records = co_await get_records(client, collection, std::move(read));
    // A stored record without metadata counts as having no keys to remove.
    for (ChromaRecord& r : records) stored_metadata.emplace(r.id, r.metadata.value_or(json::object{}));
  }

  // Example: stored {x: 1, y: 2} and new {x: 3} give {x: 3, y: null}, and the null makes Chroma's
  // merge drop y. Records that were not stored get their sanitized metadata alone.
  auto metadata_for = [&](const Chunk& chunk) {
    json::object metadata = sanitize_metadata(chunk.metadata);
    if (auto it = stored_metadata.find(chunk.id); it != stored_metadata.end()) {
      for (const auto& [key, value] : it->second) {
        if (!metadata.contains(key)) metadata.emplace(key, nullptr);
      }
    }
    return metadata;
  };

  const bool base64 = co_await client->rest().base64_embeddings();
  // vectors is indexed by the chunks' original positions, so vectors[i] belongs to chunks[i]. A
  // repeated id therefore takes the vector of its last chunk along with its content.
  if (vectors) {
    json::array documents, metadatas, embeddings;
    documents.reserve(order.size());
    metadatas.reserve(order.size());
    embeddings.reserve(order.size());
    for (std::size_t i : order) {
      documents.emplace_back(chunks[i].content);
      metadatas.emplace_back(metadata_for(chunks[i]));
      embeddings.push_back(embedding_for_write((*vectors)[i], base64));
    }
    json::object body{{"ids", text_list(ids)},
                      {"documents", std::move(documents)},
                      {"metadatas", std::move(metadatas)},
                      {"embeddings", std::move(embeddings)}};
    // Upsert covers new and stored ids in one request, since every record here brings its own
    // embedding.
    co_await client->rest().upsert(collection->id(), with_arguments(std::move(body), kwargs));
    // The size of the first written vector is cached, so later zero vectors on this collection
    // match it.
    if (!order.empty()) collection->remember_dimension(static_cast<std::int64_t>((*vectors)[order.front()].size()));
    co_return;
  }

  // Without vectors, new and stored ids need different calls: add for ids Chroma does not hold,
  // and update for those it does.
  json::array new_ids, new_documents, new_metadatas, old_ids, old_documents, old_metadatas;
  for (std::size_t i : order) {
    const bool known = stored_ids.contains(chunks[i].id);
    (known ? old_ids : new_ids).emplace_back(chunks[i].id);
    (known ? old_documents : new_documents).emplace_back(chunks[i].content);
    (known ? old_metadatas : new_metadatas).emplace_back(metadata_for(chunks[i]));
  }
  // When there is nothing to write, returning here also skips the dimension lookup and its
  // possible probe embedding.
  if (order.empty()) co_return;
  const std::int64_t dimension = co_await placeholder_dimension(client, collection);
  // The zero vector is encoded once and copied into each record's slot.
  const json::value zero =
      embedding_for_write(tavlo_inference::Vector(static_cast<std::size_t>(dimension), 0.0), base64);
  auto zeros = [&zero](std::size_t n) {
    json::array embeddings;
    embeddings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) embeddings.push_back(zero);
    return embeddings;
  };
  if (!new_ids.empty()) {
    json::array embeddings = zeros(new_ids.size());
    json::object body{{"ids", std::move(new_ids)},
                      {"documents", std::move(new_documents)},
                      {"metadatas", std::move(new_metadatas)},
                      {"embeddings", std::move(embeddings)}};
    // The caller's arguments join both the add body and the update body.
    co_await client->rest().add(collection->id(), with_arguments(std::move(body), kwargs));
  }
  if (!old_ids.empty()) {
    // A re-created record is a new record: its old embedding (of its old content) goes too.
    json::array embeddings = zeros(old_ids.size());
    json::object body{{"ids", std::move(old_ids)},
                      {"documents", std::move(old_documents)},
                      {"metadatas", std::move(old_metadatas)},
                      {"embeddings", std::move(embeddings)}};
    co_await client->rest().update(collection->id(), with_arguments(std::move(body), kwargs));
  }
}

// Lists the records the get arguments select (their ids only), then deletes them.
Task<void> delete_listed(std::shared_ptr<ChromaClient> client, std::shared_ptr<ChromaCollection> collection,
                         json::object arguments) {
  // Any include among the arguments is replaced, so only ids come back.
  arguments.insert_or_assign(ChromaCollectionKeys::INCLUDE, json::array{});
  std::vector<ChromaRecord> records = co_await get_records(client, collection, std::move(arguments));
  co_await delete_ids(client, collection, ids_of(records));
}

// Deletes what the delete arguments select; nothing without arguments (filters that
// admit no record). Chroma's delete needs ids or a where map; a filter that admits
// every record (NIN over an empty list, say) gives neither, and its records are
// listed first.
Task<void> delete_selected(std::shared_ptr<ChromaClient> client, std::shared_ptr<ChromaCollection> collection,
                           std::optional<json::object> arguments) {
  // No arguments means the filters admit no record, so no request is sent.
  if (!arguments) co_return;
  const bool selects = arguments->contains(IDS) || arguments->contains(ChromaCollectionKeys::WHERE) ||
                       arguments->contains(ChromaCollectionKeys::WHERE_DOCUMENT);
  // With ids, where or where_document present, the server deletes the selection in one request.
  if (selects) {
    co_await client->rest().delete_records(collection->id(), std::move(*arguments));
    co_return;
  }
  // Otherwise the arguments select nothing specific, so every record matches. The records are
  // listed and then deleted by id.
  co_await delete_listed(std::move(client), std::move(collection), std::move(*arguments));
}

// True only when options exist and give at least one sort spec; an empty order list counts as
// unordered.
bool ordered(const caps::Options& options) { return options && options->order() && !options->order()->empty(); }

}  // namespace

// ---- fulltext -----------------------------------------------------------------------------

Task<void> FulltextOperations::create(Self self, std::vector<Chunk> chunks, caps::Kwargs kwargs) {
  // The names are the keys write_chunks sets, and they are refused before any request is made.
  refuse_repeated_arguments(kwargs, {"ids", "documents", "metadatas", "embeddings"}, "add");
  // No vectors are given: new ids are added and stored ones updated, each with a zero placeholder
  // embedding.
  co_await write_chunks(self->client_, self->collection_, std::move(chunks), std::nullopt, std::move(kwargs));
}

Task<std::vector<Chunk>> FulltextOperations::retrieve(Self self, caps::Filters filters, caps::Options options,
                                                      caps::Kwargs kwargs) {
  // These names are parameters that build_chroma_get_kwargs fills from its own arguments.
  refuse_repeated_arguments(kwargs, {"filters", "query_translator", "include", "limit", "offset"},
                            "build_chroma_get_kwargs");
  const caps::NormalizedFilters normalized = caps::DataStoreCapability::normalize_filters(filters);
  // Chroma pages in its own order; an ordering is applied here, over every match.
  const bool native = !ordered(options);
  // Unordered: limit and offset go to the server, and Chroma pages in its own order. Ordered:
  // neither is sent, every match comes back, and apply_options sorts and then pages. Example:
  // ordering by metadata.x with offset 20 and limit 10 fetches all matches and keeps sorted
  // positions 20 to 29.
  ChromaGetKwargsArgs args{.include = std::vector<std::string>{std::string(DOCUMENTS), std::string(METADATAS)},
                           .limit = native && options ? options->limit() : std::nullopt,
                           .offset = native && options ? options->offset() : std::nullopt,
                           .additional_kwargs = std::move(kwargs)};
  std::optional<json::object> arguments = build_chroma_get_kwargs(normalized, self->query_translator_, std::move(args));
  // No arguments means the filters can match nothing, so the answer is empty and no request is
  // made.
  if (!arguments) co_return std::vector<Chunk>{};
  std::vector<ChromaRecord> records = co_await get_records(self->client_, self->collection_, std::move(*arguments));
  std::vector<Chunk> chunks;
  chunks.reserve(records.size());
  for (ChromaRecord& r : records) chunks.push_back(chunk_of(std::move(r)));
  if (!native) co_return ChromaFulltextCapability::apply_options(std::move(chunks), *options);
  co_return chunks;
}

Task<std::vector<Chunk>> FulltextOperations::retrieve_fuzzy(Self self, std::string query, std::int64_t max_distance,
                                                            caps::Filters filters, caps::Options options,
                                                            caps::Kwargs kwargs) {
  // The server limit is num_candidates, so the limit and offset in the caller's options apply only
  // afterwards, through apply_options.
  refuse_repeated_arguments(kwargs, {"filters", "query_translator", "include", "limit"}, "build_chroma_get_kwargs");
  const caps::NormalizedFilters normalized = caps::DataStoreCapability::normalize_filters(filters);
  ChromaGetKwargsArgs args{.include = std::vector<std::string>{std::string(DOCUMENTS), std::string(METADATAS)},
                           .limit = self->num_candidates_,
                           .additional_kwargs = std::move(kwargs)};
  std::optional<json::object> arguments = build_chroma_get_kwargs(normalized, self->query_translator_, std::move(args));
  if (!arguments) co_return std::vector<Chunk>{};
  std::vector<ChromaRecord> records = co_await get_records(self->client_, self->collection_, std::move(*arguments));
  // A negative max_distance admits no content and answers empty, though the get has already been
  // sent.
  if (records.empty() || max_distance < 0) co_return std::vector<Chunk>{};
  const auto max = static_cast<std::size_t>(max_distance);
  std::vector<std::pair<std::size_t, Chunk>> kept;
  for (ChromaRecord& r : records) {
    Chunk chunk = chunk_of(std::move(r));
    // Only content within max edits of the whole query yields a distance; all other chunks are
    // dropped.
    if (std::optional<std::size_t> d = utils::levenshtein_distance_within(query, chunk.content, max)) {
      kept.emplace_back(*d, std::move(chunk));
    }
  }
  if (kept.empty()) co_return std::vector<Chunk>{};
  // The sort is stable, so chunks at equal distance keep Chroma's order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Chunk> chunks;
  chunks.reserve(kept.size());
  for (auto& [distance, chunk] : kept) chunks.push_back(std::move(chunk));
  // With options, a sort order replaces the distance order; ties keep the distance order because
  // the sort is stable. Limit and offset then cut the result, and an offset without a limit is not
  // applied.
  if (options) co_return ChromaFulltextCapability::apply_options(std::move(chunks), *options);
  co_return chunks;
}

Task<void> FulltextOperations::update(Self self, json::object update_values, caps::Filters filters,
                                      caps::BatchSize batch_size, caps::Kwargs) {
  const caps::NormalizedFilters normalized = caps::DataStoreCapability::normalize_filters(filters);
  // An update without filters returns here, before any request, whenever skip_unfiltered_update
  // says it should be skipped.
  if (ChromaFulltextCapability::skip_unfiltered_update(normalized, *self->logger_)) co_return;
  ChromaGetKwargsArgs args{.include = std::vector<std::string>{std::string(DOCUMENTS), std::string(METADATAS)}};
  std::optional<json::object> arguments = build_chroma_get_kwargs(normalized, self->query_translator_, std::move(args));
  std::vector<ChromaRecord> records;
  // Unmatchable filters leave records empty, which logs and returns the same way as an empty
  // answer.
  if (arguments) records = co_await get_records(self->client_, self->collection_, std::move(*arguments));
  if (records.empty()) {
    self->logger_->info("No records found matching the filters.");
    co_return;
  }
  // The template encrypts "content" and the configured entries of "metadata"; the
  // other top-level entries join the metadata too, so they are encrypted the same way.
  json::object direct;
  // Example: {"content": "x", "tag": "a"} puts tag in direct. A vector entry is dropped everywhere
  // on this path, and each record keeps its stored embedding.
  for (const auto& [key, value] : update_values) {
    if (key != constants::CHUNK_KEYS::CONTENT && key != constants::CHUNK_KEYS::METADATA &&
        key != constants::CHUNK_KEYS::VECTOR) {
      direct.emplace(key, value);
    }
  }
  json::object merge_values;
  if (const json::value* content = update_values.if_contains(constants::CHUNK_KEYS::CONTENT)) {
    merge_values.emplace(constants::CHUNK_KEYS::CONTENT, *content);
  }
  if (const json::value* metadata = update_values.if_contains(constants::CHUNK_KEYS::METADATA)) {
    merge_values.emplace(constants::CHUNK_KEYS::METADATA, *metadata);
  }
  if (!direct.empty()) {
    // Wrapping direct under metadata lets encrypt_update_values apply the metadata encryption
    // entries to it. The result is unwrapped back into top-level keys, which create_updated_chunk
    // folds into the metadata through include_direct_metadata_updates.
    json::object wrapped{{constants::CHUNK_KEYS::METADATA, std::move(direct)}};
    json::object encrypted = self->encrypt_update_values(std::move(wrapped));
    for (const auto& [key, value] : encrypted.at(constants::CHUNK_KEYS::METADATA).as_object()) merge_values.emplace(key, value);
  }
  std::vector<Chunk> updated;
  updated.reserve(records.size());
  for (ChromaRecord& r : records) {
    updated.push_back(caps::create_updated_chunk(chunk_of(std::move(r)), merge_values,
                                                 caps::CreateUpdatedChunkArgs{.include_direct_metadata_updates = true}));
  }
  const caps::BatchSize effective = self->resolve_batch_size(batch_size);
  // The shared pointers are copied into the batch function, so each batch holds the client and
  // collection without touching self.
  std::shared_ptr<ChromaClient> client = self->client_;
  std::shared_ptr<ChromaCollection> collection = self->collection_;
  // Chroma's update keeps each record's embedding; the merged metadata holds every
  // stored key, so nothing is lost to its merge.
  utils::AsyncBatchFn<Chunk> per_batch = [client, collection](std::vector<Chunk> batch) -> Task<void> {
    json::array ids, documents, metadatas;
    for (Chunk& c : batch) {
      ids.emplace_back(c.id);
      documents.emplace_back(c.content);
      metadatas.emplace_back(sanitize_metadata(c.metadata));
    }
    // No embeddings are sent, so Chroma keeps the stored ones. The whole merged metadata is sent
    // back.
    json::object body{{"ids", std::move(ids)}, {"documents", std::move(documents)}, {"metadatas", std::move(metadatas)}};
    co_await client->rest().update(collection->id(), std::move(body));
  };
  co_await self->run_batched<Chunk>(std::move(updated), effective, std::move(per_batch));
}

Task<json::value> FulltextOperations::delete_(Self self, caps::Filters filters, caps::Options options,
                                              caps::Kwargs kwargs) {
  const caps::NormalizedFilters normalized = caps::DataStoreCapability::normalize_filters(filters);
  // With no filters and no options nothing is deleted. The answer is JSON null here, as on every
  // path of this delete.
  if (caps::is_empty_delete_request(normalized, options)) {
    self->logger_->info("No filters or options provided, delete is a no-op.");
    co_return json::value();
  }
  // When the options call for a selection, the ids come from retrieve. The records removed are
  // then exactly those a retrieve with the same filters and options returns, ordering included.
  if (caps::requires_options_based_delete(options)) {
    // The normalized filters are passed back as a FilterInput, and absent filters stay absent.
    caps::RetrieveArgs args{.filters = normalized ? caps::Filters(FilterInput(*normalized)) : caps::Filters(),
                            .options = options,
                            .kwargs = std::move(kwargs)};
    std::vector<Chunk> selected = co_await self->retrieve(std::move(args));
    if (selected.empty()) {
      self->logger_->info("No records found matching the filters and options.");
      co_return json::value();
    }
    std::vector<std::string> ids;
    for (const Chunk& c : selected) ids.push_back(c.id);
    co_await delete_ids(self->client_, self->collection_, std::move(ids));
    co_return json::value();
  }
  // Otherwise the filters alone select, through the delete arguments.
  std::optional<json::object> arguments = build_chroma_delete_kwargs(normalized, self->query_translator_, std::move(kwargs));
  co_await delete_selected(self->client_, self->collection_, std::move(arguments));
  co_return json::value();
}

// Clearing lists every id and deletes them, since a delete with neither ids nor a where map
// selects nothing.
Task<void> FulltextOperations::clear(Self self, caps::Kwargs) {
  json::object arguments;
  co_await delete_listed(self->client_, self->collection_, std::move(arguments));
}

// ---- fulltext, by id ------------------------------------------------------------------------

namespace {

// Whether `failure` is the server's answer that the collection does not exist (removed
// since the capability got it).
bool is_missing_collection(const std::exception_ptr& failure) {
  // Only one shape counts: a DatastoreValueError whose cause is an HttpStatusError with status 404
  // and a JSON body whose "error" is the text "NotFoundError". Any other exception, a missing
  // cause or response, or a body that does not parse as JSON gives false.
  try {
    std::rethrow_exception(failure);
  } catch (const DatastoreValueError& e) {
    if (!e.cause()) return false;
    try {
      std::rethrow_exception(e.cause());
    } catch (const net::HttpStatusError& status) {
      const net::HttpResponse* response = status.response();
      if (response == nullptr || response->status_code != 404) return false;
      try {
        const json::value answer = response->json();
        const json::object* o = answer.if_object();
        const json::value* error = o != nullptr ? o->if_contains("error") : nullptr;
        return error != nullptr && error->is_string() && error->get_string() == "NotFoundError";
      } catch (const std::exception&) {
        return false;
      }
    } catch (...) {
      return false;
    }
  } catch (...) {
    return false;
  }
}

// Ids read or deleted per request.
constexpr std::size_t ID_BATCH = 1000;

}  // namespace

Task<std::optional<Chunk>> FulltextOperations::get_by_id(Self self, std::string id) {
  // Asks for one id with its document and metadata.
  json::object arguments{{"ids", json::array{json::value(json::string(id))}}, {"include", include_of({DOCUMENTS, METADATAS})}};
  std::vector<ChromaRecord> records;
  std::exception_ptr failure;
  // The failure is captured and classified after the handler. A cancellation is rethrown first, a
  // removed collection answers no chunk, and anything else is rethrown as it was.
  try {
    records = co_await get_records(self->client_, self->collection_, std::move(arguments));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    if (is_missing_collection(failure)) co_return std::nullopt;
    std::rethrow_exception(failure);
  }
  for (ChromaRecord& r : records) {
    // Only a record whose id equals the requested one is returned, decrypted through
    // decrypt_chunks on a one-chunk list.
    if (r.id != id) continue;
    std::vector<Chunk> one;
    one.push_back(chunk_of(std::move(r)));
    one = self->decrypt_chunks(std::move(one));
    co_return std::move(one.front());
  }
  co_return std::nullopt;
}

Task<bool> FulltextOperations::set_metadata_fields(Self self, std::string id, json::object metadata,
                                                   std::vector<std::string> changed) {
  // The values as every write stores them: encrypted where configured, then encoded.
  std::vector<Chunk> one;
  // The content is empty and unused. The chunk only carries the metadata through encrypt_chunks,
  // so the values match what a full write would store.
  one.push_back(Chunk{.id = id, .content = std::string(), .metadata = std::move(metadata)});
  one = self->encrypt_chunks(std::move(one));
  const json::object stored = sanitize_metadata(one.front().metadata);
  json::object touched;
  // Only the changed keys are sent. Example: changed [a, b] with metadata {a: 1} sends {a: the
  // stored form of 1, b: null}, which removes b.
  for (const std::string& key : changed) {
    // A key the new metadata lacks is removed (Chroma's update removes a key given as null).
    const json::value* v = stored.if_contains(key);
    touched.insert_or_assign(key, v != nullptr ? *v : json::value(nullptr));
  }
  // With no changed keys there is nothing to write, so the answer is false and no request is made.
  if (touched.empty()) co_return false;
  // Chroma's update ignores an id it does not hold: whether the record is there is
  // asked first. A record removed between that answer and the update stays removed.
  json::object lookup{{"ids", json::array{json::value(json::string(id))}}, {"include", json::array{}}};
  std::vector<ChromaRecord> present;
  std::exception_ptr failure;
  try {
    present = co_await get_records(self->client_, self->collection_, std::move(lookup));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    // A removed collection holds no record, so the answer is false, just as for an absent id.
    if (is_missing_collection(failure)) co_return false;
    std::rethrow_exception(failure);
  }
  if (std::none_of(present.begin(), present.end(), [&](const ChromaRecord& r) { return r.id == id; })) co_return false;
  // Only metadatas are sent, so the document and the embedding stay as stored.
  json::object body{{"ids", json::array{json::value(json::string(id))}},
                    {"metadatas", json::array{json::value(std::move(touched))}}};
  co_await self->client_->rest().update(self->collection_->id(), std::move(body));
  co_return true;
}

Task<void> FulltextOperations::delete_by_ids(Self self, std::vector<std::string> ids) {
  std::exception_ptr failure;
  try {
    // Example: 2500 ids go out as deletes of 1000, 1000 and 500. A failure stops the loop, and
    // batches already sent stay deleted.
    for (std::size_t begin = 0; begin < ids.size(); begin += ID_BATCH) {
      const std::size_t end = std::min(ids.size(), begin + ID_BATCH);
      std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                                     ids.begin() + static_cast<std::ptrdiff_t>(end));
      co_await delete_ids(self->client_, self->collection_, std::move(batch));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    // A removed collection ends the deletes quietly.
    if (is_missing_collection(failure)) co_return;
    std::rethrow_exception(failure);
  }
}

Task<std::int64_t> FulltextOperations::delete_by_ids_if_metadata(
    Self self, std::vector<std::pair<std::string, std::string>> expected, std::string metadata_key) {
  // One delete per expected text: the ids that expect it, and a where on the key (a
  // text is stored as it is, so the server compares it as given).
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::vector<std::string>> ids_of_text;
  // Ids are grouped by expected text, with the texts kept in first-seen order. Example: [(a, x),
  // (b, y), (c, x)] send a delete of [a, c] where the key equals x, then a delete of [b] where it
  // equals y.
  for (auto& [id, text] : expected) {
    auto [it, inserted] = ids_of_text.try_emplace(text);
    if (inserted) texts.push_back(text);
    it->second.push_back(std::move(id));
  }
  std::int64_t deleted = 0;
  std::exception_ptr failure;
  try {
    for (const std::string& text : texts) {
      json::object where{{metadata_key, json::string(text)}};
      json::object arguments{{"ids", text_list(ids_of_text.at(text))}, {"where", std::move(where)}};
      // delete_records answers how many records the server removed, and the counts are summed.
      deleted += co_await self->client_->rest().delete_records(self->collection_->id(), std::move(arguments));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tavlo_core::rethrow_if_cancelled(failure);
    // A removed collection ends the loop quietly and answers the count summed so far. Any other
    // failure is rethrown, and that count is lost.
    if (!is_missing_collection(failure)) std::rethrow_exception(failure);
  }
  co_return deleted;
}

// ---- vector -------------------------------------------------------------------------------

Task<void> VectorOperations::ensure_index(Self self) {
  // Gets or creates the collection by name and refreshes the shared handle from the answer, so a
  // dimension the server knows becomes visible to later writes.
  std::exception_ptr failure;
  try {
    net::ChromaCollectionRef ref = co_await self->client_->rest().get_or_create_collection(self->collection_name_);
    self->collection_->refresh(ref);
    self->logger_->info("Collection '{}' is available.", self->collection_name_);
  } catch (...) {
    // A cancellation leaves at once, unwrapped and unlogged.
    tavlo_core::rethrow_if_cancelled(std::current_exception());
    failure = std::current_exception();
  }
  if (!failure) co_return;
  std::string reason;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  self->logger_->error("Failed to ensure collection '{}': {}", self->collection_name_, reason);
  // Every other failure is logged with its message and rethrown as DatastoreRuntimeError, with the
  // original as its cause.
  throw DatastoreRuntimeError(tavlo_core::ErrorInit{
      .message = "Failed to ensure ChromaDB collection '" + self->collection_name_ +
                 "'. Check the datastore connection and configuration, then retry.",
      .cause = failure});
}

Task<void> VectorOperations::create_from_vector(Self self, std::vector<caps::ChunkVector> chunk_vectors,
                                                caps::Kwargs kwargs) {
  // The same names as in the fulltext create are refused before any request.
  refuse_repeated_arguments(kwargs, {"ids", "documents", "embeddings", "metadatas"}, "add");
  std::vector<Chunk> chunks;
  std::vector<tavlo_inference::Vector> vectors;
  chunks.reserve(chunk_vectors.size());
  vectors.reserve(chunk_vectors.size());
  // The pairs are split into parallel lists, so chunks[i] and vectors[i] still belong together
  // inside write_chunks.
  for (caps::ChunkVector& pair : chunk_vectors) {
    chunks.push_back(std::move(pair.first));
    vectors.push_back(std::move(pair.second));
  }
  co_await write_chunks(self->client_, self->collection_, std::move(chunks), std::move(vectors), std::move(kwargs));
}

Task<std::vector<Chunk>> VectorOperations::retrieve_by_vector(Self self, tavlo_inference::Vector vector,
                                                              caps::Filters filters, caps::Options options,
                                                              caps::Kwargs) {
  const caps::NormalizedFilters normalized = caps::DataStoreCapability::normalize_filters(filters);
  // Only the selection (ids, where, where_document) comes from the filters. Filters that match
  // nothing answer empty without a request.
  std::optional<json::object> selection = build_chroma_get_kwargs(normalized, self->query_translator_);
  if (!selection) co_return std::vector<Chunk>{};
  // A missing or zero limit falls back to DEFAULT_TOP_K.
  const std::int64_t top_k =
      options && options->limit() && *options->limit() != 0 ? *options->limit() : constants::DEFAULT_TOP_K;
  const std::int64_t offset = options && options->offset() ? *options->offset() : 0;
  // Every filter travels with the query (ids, where, where_document) and nothing is
  // dropped from its answer: the page is all that is asked.
  const std::int64_t k = top_k + offset;
  // A query vector also sets the cached dimension when none is known, so later fulltext writes on
  // this collection get zero vectors of the same size.
  if (!self->collection_->dimension() && !vector.empty()) {
    self->collection_->remember_dimension(static_cast<std::int64_t>(vector.size()));
  }
  // The identifiers go with the search, so that every stored record they name can be
  // among the nearest, not only those that happen to be among k unfiltered ones.
  json::object body = std::move(*selection);
  // The query embedding travels as JSON numbers, not in base64.
  body.emplace("query_embeddings", json::array{json::value(embedding_json(vector))});
  body.emplace("n_results", k);
  body.emplace("include", include_of({DOCUMENTS, METADATAS, DISTANCES}));
  if (const json::value* ids = body.if_contains(IDS)) {
    // Chroma's query fails (an internal error) on an id it does not hold: the ids
    // are narrowed to the stored ones first.
    json::object lookup{{"ids", *ids}, {"include", json::array{}}};
    std::vector<ChromaRecord> stored = co_await get_records(self->client_, self->collection_, std::move(lookup));
    // When none of the ids is stored nothing can match, so the answer is empty and no query is
    // sent.
    if (stored.empty()) co_return std::vector<Chunk>{};
    body.insert_or_assign(IDS, text_list(ids_of(stored)));
  }
  json::object answer = co_await self->client_->rest().query(self->collection_->id(), std::move(body));
  std::vector<ChromaRecord> records = records_of_query(answer);
  std::vector<Chunk> chunks;
  // Chroma answers the k nearest, and this slice drops the first offset of them. Example: limit 5
  // with offset 10 asks for 15 and keeps positions 10 to 14.
  const auto first = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
  for (std::size_t i = first; i < records.size() && i < first + static_cast<std::size_t>(top_k); ++i) {
    ChromaRecord& r = records[i];
    utils::Document document{.id = r.id,
                             .page_content = r.document.value_or(""),
                             .metadata = deserialize_metadata(std::move(r.metadata))};
    // The score comes from the L2 distance through l2_distance_to_similarity_score. A record
    // without a distance is scored as distance 0.
    chunks.push_back(utils::from_langchain(std::move(document),
                                           utils::l2_distance_to_similarity_score(r.distance.value_or(0.0))));
  }
  co_return chunks;
}

namespace {

// The upsert of one batch of a vector update: each record read whole, merged with the
// update values and written back with its (new or stored) embedding.
Task<void> update_single_batch(std::shared_ptr<ChromaClient> client,
                               std::shared_ptr<ChromaCollection> collection, std::vector<std::string> batch_ids,
                               json::object update_values) {
  // Embeddings are read too, because upsert rewrites them and a record without a new vector must
  // keep its stored one.
  json::object arguments{{"ids", text_list(batch_ids)}, {"include", include_of({DOCUMENTS, METADATAS, EMBEDDINGS})}};
  std::vector<ChromaRecord> records = co_await get_records(client, collection, std::move(arguments));
  // Ids removed since they were listed are simply absent from this answer, and an all-absent batch
  // writes nothing.
  if (records.empty()) co_return;
  json::object new_metadata;
  if (const json::value* m = update_values.if_contains(constants::CHUNK_KEYS::METADATA)) {
    // A metadata value that is not a map fails the batch, in Python's wording.
    if (!m->is_object()) {
      throw tavlo_core::TypeError("'" + std::string(internal::py_type_name(*m)) + "' object is not a mapping");
    }
    new_metadata = m->get_object();
  }
  const json::value* new_content = update_values.if_contains(constants::CHUNK_KEYS::CONTENT);
  const json::value* new_vector = update_values.if_contains(constants::CHUNK_KEYS::VECTOR);
  json::array ids, documents, metadatas, embeddings;
  for (ChromaRecord& r : records) {
    json::object merged = deserialize_metadata(std::move(r.metadata));
    // New keys overwrite stored ones, and every other stored key stays.
    for (const auto& [key, value] : new_metadata) merged.insert_or_assign(key, value);
    json::value embedding;
    // The embedding is chosen in order: a non-null new vector, else the stored one, else the batch
    // fails with DatastoreValueError.
    if (new_vector != nullptr && !new_vector->is_null()) {
      embedding = *new_vector;
    } else if (r.embedding) {
      embedding = std::move(*r.embedding);
    } else {
      throw DatastoreValueError("Missing embedding for update item. Base update orchestration should provide '" +
                                std::string(constants::CHUNK_KEYS::VECTOR) + "' when content is changed.");
    }
    ids.emplace_back(r.id);
    // The content is chosen in order: the new content in text form, else the stored document, else
    // null.
    if (new_content != nullptr && !new_content->is_null()) {
      documents.emplace_back(content_text(*new_content));
    } else if (r.document) {
      documents.emplace_back(*r.document);
    } else {
      documents.emplace_back(nullptr);
    }
    metadatas.emplace_back(sanitize_metadata(merged));
    embeddings.push_back(std::move(embedding));
  }
  json::object body{{"ids", std::move(ids)},
                    {"documents", std::move(documents)},
                    {"metadatas", std::move(metadatas)},
                    {"embeddings", std::move(embeddings)}};
  // Each record of the batch goes into this one upsert with its document, its full metadata and
  // its embedding.
  co_await client->rest().upsert(collection->id(), std::move(body));
}

}  // namespace

Task<void> VectorOperations::update(Self self, json::object update_values, caps::Filters filters,
                                    caps::BatchSize batch_size, caps::Kwargs) {
  const caps::NormalizedFilters normalized = caps::DataStoreCapability::normalize_filters(filters);
  // Unfiltered: returns before any request when skip_unfiltered_update says the update should be
  // skipped, with this message.
  if (ChromaVectorCapability::skip_unfiltered_update(normalized, *self->logger_,
                                                   "No filters provided for update operation. Skipping update.")) {
    co_return;
  }
  ChromaGetKwargsArgs args{.include = std::vector<std::string>{}};
  std::optional<json::object> arguments = build_chroma_get_kwargs(normalized, self->query_translator_, std::move(args));
  std::vector<std::string> ids;
  // The matching ids are listed first with an empty include; each batch then reads its own records
  // whole.
  if (arguments) ids = ids_of(co_await get_records(self->client_, self->collection_, std::move(*arguments)));
  if (ids.empty()) {
    self->logger_->info("No matching records found for update operation.");
    co_return;
  }
  const std::size_t total = ids.size();
  const caps::BatchSize effective = self->resolve_batch_size(batch_size);
  std::shared_ptr<ChromaClient> client = self->client_;
  std::shared_ptr<ChromaCollection> collection = self->collection_;
  // update_values is copied into the function and again into each batch call, so every batch sees
  // the same values.
  utils::AsyncBatchFn<std::string> per_batch = [client, collection,
                                                update_values](std::vector<std::string> batch) -> Task<void> {
    return update_single_batch(client, collection, std::move(batch), update_values);
  };
  co_await self->run_batched<std::string>(std::move(ids), effective, std::move(per_batch));
  // total counts the ids listed, including any that vanished before their batch ran.
  self->logger_->info("Updated {} records.", total);
}

Task<json::value> VectorOperations::delete_(Self self, caps::Filters filters, caps::Options options,
                                            caps::Kwargs kwargs) {
  // Any order_by or order is refused before any request. The fulltext delete, by contrast, orders
  // through retrieve.
  if (options && (options->order_by() || options->order())) {
    throw DatastoreValueError(
        "Chroma does not support ordering for delete operations. Use a datastore or option that supports it.");
  }
  const caps::NormalizedFilters normalized = caps::DataStoreCapability::normalize_filters(filters);
  if (caps::is_empty_delete_request(normalized, options)) {
    self->logger_->warn("No filters provided for delete operation. Skipping delete.");
    co_return json::value();
  }
  if (caps::requires_options_based_delete(options)) {
    // Limit and offset go to the server's get, so the ids removed are those on that page of
    // Chroma's own order.
    ChromaGetKwargsArgs args{.include = std::vector<std::string>{},
                             .limit = options->limit(),
                             .offset = options->offset(),
                             .additional_kwargs = std::move(kwargs)};
    std::optional<json::object> arguments = build_chroma_get_kwargs(normalized, self->query_translator_, std::move(args));
    std::vector<std::string> ids;
    if (arguments) ids = ids_of(co_await get_records(self->client_, self->collection_, std::move(*arguments)));
    if (ids.empty()) {
      self->logger_->info("No matching records found for delete operation.");
      co_return json::value();
    }
    // All the listed ids go out in one delete request.
    co_await delete_ids(self->client_, self->collection_, std::move(ids));
    co_return json::value();
  }
  std::optional<json::object> arguments = build_chroma_delete_kwargs(normalized, self->query_translator_, std::move(kwargs));
  co_await delete_selected(self->client_, self->collection_, std::move(arguments));
  co_return json::value();
}

Task<void> VectorOperations::clear(Self self, caps::Kwargs) {
  json::object arguments;
  co_await delete_listed(self->client_, self->collection_, std::move(arguments));
}

// ---- store --------------------------------------------------------------------------------

Task<std::int64_t> StoreOperations::get_size(std::shared_ptr<ChromaDataStore> self,
                                             std::optional<FilterInput> filters) {
  // The store's collection is got or created by name first, so an absent collection is created and
  // counts 0. Without filters the server's count is the answer. With filters, the answer is the
  // length of a get that returns ids only. Filters that match nothing leave 0 without sending that
  // get.
  std::exception_ptr failure;
  std::int64_t size = 0;
  try {
    net::ChromaRestClient& rest = self->client_->rest();
    net::ChromaCollectionRef collection = co_await rest.get_or_create_collection(self->collection_name_);
    if (!filters) {
      size = co_await rest.count(collection.id);
    } else {
      std::optional<QueryFilter> normalized = caps::DataStoreCapability::normalize_filters(filters);
      // A default translator is built here for this count.
      const ChromaQueryTranslator translator;
      ChromaGetKwargsArgs args{.include = std::vector<std::string>{}};
      std::optional<json::object> arguments = build_chroma_get_kwargs(normalized, translator, std::move(args));
      if (arguments) {
        json::object answer = co_await rest.get(collection.id, std::move(*arguments));
        const json::value* ids = answer.if_contains(IDS);
        // A missing ids column, or one that is not a list, counts as 0.
        size = ids != nullptr && ids->is_array() ? static_cast<std::int64_t>(ids->get_array().size()) : 0;
      }
    }
  } catch (...) {
    tavlo_core::rethrow_if_cancelled(std::current_exception());
    failure = std::current_exception();
  }
  // Every failure except cancellation goes to handle_get_size_error, with the collection named in
  // the message.
  if (failure) self->handle_get_size_error(failure, "collection '" + self->collection_name_ + "'");
  co_return size;
}

}  // namespace tavlo_datastore::data_store::chroma
