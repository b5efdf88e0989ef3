// The class is deprecated for its users; its own definitions use its name freely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "tavlo_datastore/vector_data_store/in_memory_vector_data_store.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/json/array.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::vector_data_store {

namespace json = boost::json;
namespace caps = core::capabilities;
namespace filters = core::filters;
using data_store::KeywordArguments;
using data_store::in_memory::ChunkMap;
using data_store::in_memory::InMemoryDataStore;

namespace {

// Metadata key under which add stores each chunk's vector; the vector travels inside the chunk
// rather than beside it.
constexpr std::string_view VECTOR_KEY = constants::CHUNK_KEYS::VECTOR;

// Copies the numbers one by one into a JSON array, so {0.1, 0.2} becomes [0.1, 0.2]. Typed vectors
// then reach add in the same form as the "vector" named argument.
json::value vector_value(const Vector& vector) {
  json::array out;
  out.reserve(vector.size());
  for (double x : vector) out.emplace_back(x);
  return out;
}

// One JSON array per vector, in the same order, so position i still pairs with chunk i in add.
std::vector<json::value> vector_values(const std::vector<Vector>& vectors) {
  std::vector<json::value> out;
  out.reserve(vectors.size());
  for (const Vector& v : vectors) out.push_back(vector_value(v));
  return out;
}

// Wraps a single chunk in a list so the single-chunk overloads can share add.
std::vector<Chunk> one_chunk(Chunk chunk) {
  std::vector<Chunk> chunks;
  chunks.push_back(std::move(chunk));
  return chunks;
}

// The "vector" named argument: a list whose first element is a list is a list of
// vectors; any other list is one vector; None is none.
std::optional<std::vector<json::value>> vectors_of_argument(const std::string& function, const json::value* value) {
  // Absent or null means no vectors, and add then relies on the embedding invoker.
  if (value == nullptr || value->is_null()) return std::nullopt;
  const json::array* list = value->if_array();
  if (list == nullptr) {
    throw tavlo_core::TypeError(function + "() argument 'vector' must be list or None, not " +
                                std::string(internal::py_type_name(*value)));
  }
  // A list whose first element is a list is split into its elements, so [[1,2],[3,4]] gives two
  // vectors. Any other list is kept whole, so [1,2] gives one vector, and [] also gives one
  // vector, of length 0.
  if (!list->empty() && (*list)[0].is_array()) return std::vector<json::value>(list->begin(), list->end());
  return std::vector<json::value>{*value};
}

// The stored chunks of the ids, in the order of the ids, under the map's shared lock.
std::vector<Chunk> find_chunks(const ChunkMap& map, const std::vector<std::string>& ids) {
  // The shared lock lets other readers run but keeps writers out for all the look-ups. Ids with no
  // chunk are skipped, and the found copies are moved into the result.
  std::shared_lock lock(map.mutex());
  std::vector<Chunk> found;
  found.reserve(ids.size());
  for (const std::string& id : ids) {
    if (std::optional<Chunk> chunk = map.find(id)) found.push_back(std::move(*chunk));
  }
  return found;
}

void erase_chunks(ChunkMap& map, const std::vector<std::string>& ids) {
  // The unique lock keeps readers and writers out until every id has been processed.
  std::unique_lock lock(map.mutex());
  for (const std::string& id : ids) map.erase(id);
}

std::int64_t size_of(const ChunkMap& map) {
  std::shared_lock lock(map.mutex());
  // The map's size_t count is cast to the int64 that do_get_size returns.
  return static_cast<std::int64_t>(map.size());
}

// Without a limit there are no options, so retrieval is not capped. Otherwise only the limit field
// is set, for example top_k = 3 gives limit 3.
std::optional<filters::QueryOptions> limit_options(std::optional<std::int64_t> limit) {
  if (!limit) return std::nullopt;
  return filters::QueryOptions(filters::QueryOptions::Fields{.limit = *limit});
}

}  // namespace

std::shared_ptr<InMemoryVectorDataStore> InMemoryVectorDataStore::create(
    std::shared_ptr<tavlo_inference::BaseEMInvoker> embedding) {
  return make<InMemoryVectorDataStore>(std::move(embedding));
}

InMemoryVectorDataStore::InMemoryVectorDataStore(ConstructionKey key,
                                                 std::shared_ptr<tavlo_inference::BaseEMInvoker> embedding)
    : BaseVectorDataStore(key, embedding, LoggerChoice::OWN), datastore_(InMemoryDataStore::create()) {
  datastore_->with_fulltext();
  if (embedding) datastore_->with_vector(std::move(embedding));
  store_ = datastore_->store();
}

std::optional<filters::QueryFilter> InMemoryVectorDataStore::_build_metadata_filters(
    const std::optional<json::object>& retrieval_params) {
  std::vector<filters::FilterInput> clauses;
  if (retrieval_params) {
    // Entries are visited in the object's insertion order. {"topic":"AI","filter":x,"lang":"en"}
    // becomes and_(eq("metadata.topic","AI"), eq("metadata.lang","en")).
    for (const auto& [key, value] : *retrieval_params) {
      if (key == "filter") continue;
      clauses.emplace_back(filters::eq(std::string(constants::CHUNK_KEYS::METADATA) + "." + std::string(key), value));
    }
  }
  // An absent object, an empty one or one holding only "filter" gives no filter, which means no
  // restriction.
  if (clauses.empty()) return std::nullopt;
  return filters::and_(std::move(clauses));
}

// ---- adding ------------------------------------------------------------------------------

Task<std::vector<std::string>> InMemoryVectorDataStore::add_chunks(Chunk chunk, Vector vector) {
  // One Vector becomes a one-element list, so this pairs with exactly one chunk. The result of
  // keep_alive() is handed to detail::holding together with the add task.
  std::vector<json::value> vectors{vector_value(vector)};
  return detail::holding(keep_alive(), add(one_chunk(std::move(chunk)), std::move(vectors)));
}

Task<std::vector<std::string>> InMemoryVectorDataStore::add_chunks(Chunk chunk, std::vector<Vector> vectors) {
  // Succeeds only when vectors holds exactly one entry; otherwise add reports the count mismatch.
  return detail::holding(keep_alive(), add(one_chunk(std::move(chunk)), vector_values(vectors)));
}

// Needs exactly one chunk; for example, 3 chunks against this single vector gives 3 != 1 and a
// DatastoreValueError.
Task<std::vector<std::string>> InMemoryVectorDataStore::add_chunks(std::vector<Chunk> chunks, Vector vector) {
  std::vector<json::value> vectors{vector_value(vector)};
  return detail::holding(keep_alive(), add(std::move(chunks), std::move(vectors)));
}

Task<std::vector<std::string>> InMemoryVectorDataStore::add_chunks(std::vector<Chunk> chunks,
                                                                   std::vector<Vector> vectors) {
  return detail::holding(keep_alive(), add(std::move(chunks), vector_values(vectors)));
}

Task<std::vector<std::string>> InMemoryVectorDataStore::do_add_chunks(std::vector<Chunk> chunks, Kwargs kwargs) {
  KeywordArguments in(class_name() + ".add_chunks", std::move(kwargs));
  const json::value* vector = in.optional("vector");
  // The argument is parsed and checked before any chunk is stored.
  std::optional<std::vector<json::value>> vectors = vectors_of_argument(in.function(), vector);
  in.finish();
  co_return co_await add(std::move(chunks), std::move(vectors));
}

Task<std::vector<std::string>> InMemoryVectorDataStore::add(std::vector<Chunk> chunks,
                                                            std::optional<std::vector<json::value>> vectors) {
  std::vector<std::string> ids;
  ids.reserve(chunks.size());
  // Ids are copied now because chunks is moved into a capability later on. The result is the
  // caller's ids, in input order.
  for (const Chunk& chunk : chunks) ids.push_back(chunk.id);

  if (vectors) {
    // Every check in this branch runs before anything is written, so a rejected call leaves the
    // store unchanged.
    if (chunks.size() != vectors->size()) {
      throw DatastoreValueError("The number of chunks and vectors must be the same. Correct the value and retry.");
    }
    if (!vectors->empty()) {
      // A vector that is not a list raises TypeError. For example, "vector": [[1,2], 3] is read as
      // a list of vectors, and then 3 fails here.
      const auto length_of = [](const json::value& v) {
        if (const json::array* list = v.if_array()) return list->size();
        throw tavlo_core::TypeError("object of type '" + std::string(internal::py_type_name(v)) + "' has no len()");
      };
      // Every vector is measured against the first one, so [[1,2],[3]] fails with 2 against 1. The
      // elements themselves are not checked to be numbers.
      const std::size_t length = length_of(vectors->front());
      for (const json::value& v : *vectors) {
        if (length_of(v) != length) {
          throw DatastoreValueError("All vectors must have the same length. Correct the value and retry.");
        }
      }
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // The vector overwrites any existing "vector" metadata entry. Only the local copies of the
      // chunks change, not the caller's.
      chunks[i].metadata.insert_or_assign(VECTOR_KEY, std::move((*vectors)[i]));
    }
    // Vectors supplied by the caller are stored through the fulltext capability, so no embedding
    // call is made.
    auto fulltext = datastore_->fulltext();
    Task<void> create = fulltext->create(std::move(chunks));
    co_await std::move(create);
  } else {
    // Without vectors, storing goes through the vector capability, which embeds the contents; that
    // needs an invoker.
    if (!embedding().em_invoker()) {
      throw DatastoreValueError(
          "Either embedding model or vector must be provided. Please initialize the store with an `embedding` "
          "parameter, or provide a `vector` when adding chunks.");
    }
    auto vector = datastore_->vector();
    Task<void> create = vector->create(std::move(chunks));
    co_await std::move(create);
  }
  // The count logged is the number of chunks passed in.
  logger()->info("Added {} chunks to the store.", ids.size());
  co_return ids;
}

// ---- reading -----------------------------------------------------------------------------

Task<std::int64_t> InMemoryVectorDataStore::do_get_size() { co_return size_of(*store_); }

Task<std::vector<Chunk>> InMemoryVectorDataStore::do_query(std::string query, QueryArgs args) {
  // The query text must be embedded, so an invoker is required. top_k becomes the limit and
  // retrieval_params become metadata filters.
  if (!embedding().em_invoker()) {
    throw DatastoreValueError("Embedding model is required for query operations. Provide the missing value and retry.");
  }
  caps::RetrieveArgs retrieve{.filters = _build_metadata_filters(args.retrieval_params),
                              .options = limit_options(args.top_k)};
  auto vector = datastore_->vector();
  co_return co_await vector->retrieve(std::move(query), std::move(retrieve));
}

Task<std::vector<Chunk>> InMemoryVectorDataStore::do_query_by_vector(Vector vector, QueryByVectorArgs args) {
  // Uses the same filter and limit building as do_query, but the given vector is ranked directly
  // and this method does no embedding.
  caps::RetrieveArgs retrieve{.filters = _build_metadata_filters(args.retrieval_params),
                              .options = limit_options(args.top_k)};
  auto capability = datastore_->vector();
  co_return co_await capability->retrieve_by_vector(std::move(vector), std::move(retrieve));
}

Task<std::vector<Chunk>> InMemoryVectorDataStore::do_query_by_field(json::object retrieval_params,
                                                                    QueryByFieldArgs args) {
  // Matches metadata only, with no ranking vector. The limit comes from args.limit, not top_k.
  caps::RetrieveArgs retrieve{.filters = _build_metadata_filters(retrieval_params),
                              .options = limit_options(args.limit)};
  auto fulltext = datastore_->fulltext();
  co_return co_await fulltext->retrieve(std::move(retrieve));
}

Task<std::vector<Chunk>> InMemoryVectorDataStore::do_query_by_id(std::vector<std::string> ids) {
  // Reads the chunk map directly under its shared lock and skips the capabilities.
  std::vector<Chunk> found = find_chunks(*store_, ids);
  logger()->info("Retrieved {} chunks from the store.", found.size());
  co_return found;
}

// ---- deleting ----------------------------------------------------------------------------

Task<void> InMemoryVectorDataStore::delete_chunks(std::optional<json::object> retrieval_params) {
  Kwargs kwargs;
  // The typed overload packs its argument into Kwargs, so it takes the same base path as a call
  // with named arguments.
  if (retrieval_params) kwargs.emplace("retrieval_params", std::move(*retrieval_params));
  return BaseVectorDataStore::delete_chunks(std::move(kwargs));
}

Task<void> InMemoryVectorDataStore::do_delete_chunks(Kwargs kwargs) {
  std::optional<json::object> retrieval_params;
  KeywordArguments in(class_name() + ".delete_chunks", std::move(kwargs));
  in.read("retrieval_params", retrieval_params);
  in.finish();
  // An object that holds only "filter" is not empty, so it continues and reaches delete_ with no
  // filters.
  if (!retrieval_params || retrieval_params->empty()) co_return;
  caps::DeleteArgs remove{.filters = _build_metadata_filters(retrieval_params)};
  auto fulltext = datastore_->fulltext();
  co_await fulltext->delete_(std::move(remove));
  logger()->info("Deleted chunks from the store.");
}

Task<void> InMemoryVectorDataStore::do_delete_chunks_by_ids(std::vector<std::string> ids, Kwargs) {
  // The count logged is the number of ids given, not the number of chunks actually removed.
  erase_chunks(*store_, ids);
  logger()->info("Deleted {} chunks from the store.", ids.size());
  co_return;
}

Task<void> InMemoryVectorDataStore::do_clear() {
  // Clearing goes through the fulltext capability.
  auto fulltext = datastore_->fulltext();
  co_await fulltext->clear();
  logger()->info("Cleared all chunks from the store.");
}

}  // namespace tavlo_datastore::vector_data_store

#pragma GCC diagnostic pop
