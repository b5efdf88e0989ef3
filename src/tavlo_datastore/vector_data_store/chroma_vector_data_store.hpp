#pragma once
// ChromaVectorDataStore: the older vector-store contract and the cache mixin over one
// Chroma collection, through a Chroma client of its own (the three kinds of
// data_store/chroma: HTTP to a server; MEMORY and PERSISTENT on a private `chroma
// run`).
//
//   ChromaVectorDataStore::Args args{.collection_name = "docs", .embedding = invoker,
//                                    .client_type = ChromaClientType::HTTP, .host = "127.0.0.1", .port = 8000};
//   auto store = ChromaVectorDataStore::create(std::move(args));   // gets or creates the collection now
//   std::vector<std::string> ids = co_await store->add_chunks(std::move(chunks));
//   QueryArgs query{.top_k = 5, .retrieval_params = json::object{{"filter", {{"topic", "AI"}}}}};
//   std::vector<Chunk> found = co_await store->query("question", std::move(query));
//
// A chunk is one record: its id, its content as the document, its metadata as the
// record's metadata (handed to Chroma unchanged: Chroma keeps texts, numbers and
// booleans), and the embedding of its content. The store embeds with its `embedding`
// (an invoker, wrapped in EMInvokerEmbeddings, or an Embeddings object) and sends the
// vectors; without one, the operations that must embed (add_chunks, query,
// store_cache, semantic_match) raise DatastoreValueError before any request, and the
// others work. Every request is awaited; no thread is held.
//
// Searches ask Chroma for num_candidates results and cut them to top_k; a hit's score
// is 1 / (1 + distance + 1e-05) for the distance Chroma reports (whatever the
// collection's space). retrieval_params: "filter" (a Chroma where map) and
// "where_document" (a Chroma where_document map) go to Chroma unchanged, an empty map
// as none; other keys are ignored.
//
// A cache entry (store_cache) is the record with the key's id (cache_entry_id: a
// second store of the key, from any program, writes over it, leaving exactly the new
// metadata), the key as document and the entry metadata; records of the key under
// other ids (kept beside it by earlier versions) are deleted once it is written.
// exact_match, fuzzy_match and semantic_match take a metadata filter in Chroma's where
// form; a map of several keys is sent as the "$and" of one-key clauses (Chroma refuses
// a where with several top-level keys). The four deletions of the mixin, and clear,
// raise DatastoreNotImplementedError.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/data_store/chroma/options.hpp"
#include "tavlo_datastore/utils/document.hpp"
#include "tavlo_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

namespace tavlo_datastore::data_store::chroma {
class ChromaClient;
}  // namespace tavlo_datastore::data_store::chroma

namespace tavlo_datastore::vector_data_store {

using data_store::chroma::ChromaClientKind;
using data_store::chroma::ChromaClientType;
using data_store::chroma::DEFAULT_NUM_CANDIDATES;

// The default least similarity of ChromaVectorDataStore::semantic_match.
inline constexpr double CHROMA_SEMANTIC_MIN_SIMILARITY = 0.2;

// Construction options of ChromaVectorDataStore.
struct ChromaVectorDataStoreArgs {
  // Chroma takes 3 to 512 characters of [a-zA-Z0-9._-].
  std::string collection_name{};
  StoreEmbedding embedding{};
  ChromaClientKind client_type{ChromaClientType::MEMORY};
  // Required by PERSISTENT; ignored by the other kinds.
  std::optional<std::string> persist_directory{};
  // Both required by HTTP; ignored by the other kinds.
  std::optional<std::string> host{};
  std::optional<std::int64_t> port{};
  // Sent by the HTTP client with every request; ignored by the other kinds.
  std::optional<std::vector<std::pair<std::string, std::string>>> headers{};
  // The results every search asks Chroma for before cutting to top_k (not checked).
  std::int64_t num_candidates = DEFAULT_NUM_CANDIDATES;
  // Further named options: "client_settings" (a map of Chroma client settings, as
  // ChromaDataStoreArgs::client_settings takes them) for the client, and
  // "collection_metadata" (a map given to the collection when it is created, such as
  // {"hnsw:space": "cosine"}). Any other, and one repeating "client",
  // "collection_name" or "embedding_function", is refused (tavlo_core::TypeError).
  Kwargs kwargs{};
};

// Named arguments of ChromaVectorDataStore::delete_chunks.
struct ChromaDeleteChunksArgs {
  // Chroma's where and where_document maps (an empty map counts as none).
  std::optional<boost::json::value> where{};
  std::optional<boost::json::value> where_document{};
  // Further arguments of the delete request (none may repeat "where" or
  // "where_document").
  Kwargs kwargs{};
};

class ChromaVectorDataStore : public BaseVectorDataStore, public mixin::CacheCompatibleMixin {
 public:
  using Args = ChromaVectorDataStoreArgs;

  // Makes the client and gets or creates the collection (a blocking request; not on
  // the library's I/O thread). Refusals: DatastoreValueError for a missing
  // persist_directory, host or port, or an unknown client type ("Unknown client
  // type: <text>. Check the name or id and retry."); tavlo_core::TypeError for an
  // extra option it does not take; the client's and the server's errors unchanged.
  static std::shared_ptr<ChromaVectorDataStore> create(Args args);
  ChromaVectorDataStore(ConstructionKey key, Args args);
  ~ChromaVectorDataStore() override;

  const std::string& collection_name() const noexcept { return collection_name_; }
  std::int64_t num_candidates() const noexcept { return num_candidates_; }
  const std::shared_ptr<data_store::chroma::ChromaClient>& client() const noexcept { return client_; }
  // The server's id of the collection.
  const std::string& collection_id() const noexcept { return collection_id_; }

  // Deletes the records that meet `where` and `where_document`; with neither (and no
  // further arguments) nothing is sent. (Through BaseVectorDataStore, delete_chunks
  // takes the named arguments "where", "where_document" and further ones.)
  Task<void> delete_chunks(ChromaDeleteChunksArgs args = {});

  // ("filter", "where_document") of retrieval_params, each none when absent, null or
  // an empty map.
  static std::pair<std::optional<boost::json::value>, std::optional<boost::json::value>> _get_filter_params(
      const std::optional<boost::json::object>& retrieval_params);

 protected:
  Task<std::int64_t> do_get_size() override;
  Task<std::vector<Chunk>> do_query(std::string query, QueryArgs args) override;
  // The records of the ids, in Chroma's order (missing ids give nothing).
  Task<std::vector<Chunk>> do_query_by_id(std::vector<std::string> ids) override;
  // Writes the chunks; an id already stored is left holding exactly the new record.
  // Further named arguments join the write request.
  Task<std::vector<std::string>> do_add_chunks(std::vector<Chunk> chunks, Kwargs kwargs) override;
  Task<void> do_delete_chunks(Kwargs kwargs) override;
  // An empty list sends nothing.
  Task<void> do_delete_chunks_by_ids(std::vector<std::string> ids, Kwargs kwargs) override;
  // Refuses: DatastoreNotImplementedError.
  Task<void> do_clear() override;
  // Further named arguments join the get request ("offset", say).
  Task<std::vector<Chunk>> do_query_by_field(boost::json::object retrieval_params, QueryByFieldArgs args) override;
  // Hits below min_similarity are dropped after the cut to top_k.
  Task<std::vector<Chunk>> do_query_by_vector(tavlo_inference::Vector vector, QueryByVectorArgs args) override;

  Task<void> _store_cache(std::string key, boost::json::value value, boost::json::object metadata) override;
  Task<boost::json::value> do_exact_match(std::string key, mixin::ExactMatchOptions options) override;
  Task<boost::json::value> do_fuzzy_match(std::string key, mixin::FuzzyMatchOptions options) override;
  // min_similarity defaults to CHROMA_SEMANTIC_MIN_SIMILARITY.
  Task<boost::json::value> do_semantic_match(std::string key, mixin::SemanticMatchOptions options) override;
  Task<void> do_delete_expired_entries(std::chrono::system_clock::time_point now, std::int64_t max_size) override;
  Task<void> do_delete_least_frequently_used_entries(std::int64_t num_entries) override;
  Task<void> do_delete_least_recently_used_entries(std::int64_t num_entries) override;
  Task<void> do_delete_entries_by_key(std::vector<std::string> keys,
                                      std::optional<boost::json::object> metadata) override;

 private:
  // The metadata keys of stored records, by record id.
  using StoredKeys = std::map<std::string, std::vector<std::string>, std::less<>>;
  // Writes the chunks' records with their embeddings (refused without an embedding,
  // naming `operation`). The keys of a stored record that the new metadata lacks are
  // sent as null, which Chroma's upsert removes: those of `stored` when given (ids
  // missing there are new), else read first by the chunks' ids.
  Task<std::vector<std::string>> write(std::vector<Chunk> chunks, Kwargs kwargs, std::optional<StoredKeys> stored,
                                       std::string_view operation);
  // The nearest records of the vector with their distances, nearest first, at most
  // n_results.
  Task<std::vector<std::pair<utils::Document, double>>> search(tavlo_inference::Vector vector,
                                                               std::optional<boost::json::value> where,
                                                               std::optional<boost::json::value> where_document,
                                                               std::int64_t n_results);
  // The embeddings through which the store embeds; DatastoreValueError naming
  // `operation` without one.
  std::shared_ptr<tavlo_inference::Embeddings> embedder(std::string_view operation) const;

  std::shared_ptr<data_store::chroma::ChromaClient> client_;
  std::string collection_id_;
  std::string collection_name_;
  std::int64_t num_candidates_;
  std::shared_ptr<tavlo_inference::Embeddings> embeddings_;  // null without an embedding
};

}  // namespace tavlo_datastore::vector_data_store
