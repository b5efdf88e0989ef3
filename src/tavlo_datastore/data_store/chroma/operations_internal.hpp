#pragma once
// The operations of the Chroma store and its capabilities, over the store's client:
// every coroutine of the back end lives in operations_internal.cpp (one translation
// unit), the classes' hooks hand their arguments on to these.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/chroma/data_store.hpp"
#include "tavlo_datastore/data_store/chroma/fulltext.hpp"
#include "tavlo_datastore/data_store/chroma/vector.hpp"

namespace tavlo_datastore::data_store::chroma {

// One record of a Chroma answer: the position-aligned entries of its columns.
struct ChromaRecord {
  std::string id{};
  std::optional<std::string> document{};
  std::optional<boost::json::object> metadata{};  // as stored (tagged values still text)
  std::optional<boost::json::array> embedding{};
  std::optional<double> distance{};
};

// The records of a `get` answer ({"ids": [...], "documents": [...], ...}), or of the
// first query of a `query` answer ({"ids": [[...]], ...}). Columns that are absent or
// null count as absent; present columns of another length than "ids" raise
// tavlo_core::ValueError.
std::vector<ChromaRecord> records_of_get(const boost::json::object& answer);
std::vector<ChromaRecord> records_of_query(const boost::json::object& answer);

// Refuses named arguments that repeat one the operation sets itself, as Python
// refuses a keyword given twice (tavlo_core::TypeError "<function>() got multiple
// values for keyword argument '<name>'").
void refuse_repeated_arguments(const boost::json::object& kwargs, std::initializer_list<std::string_view> names,
                               std::string_view function);

struct FulltextOperations {
  using Self = std::shared_ptr<ChromaFulltextCapability>;
  static tavlo_core::Task<void> create(Self self, std::vector<caps::Chunk> chunks, caps::Kwargs kwargs);
  static tavlo_core::Task<std::vector<caps::Chunk>> retrieve(Self self, caps::Filters filters, caps::Options options,
                                                             caps::Kwargs kwargs);
  static tavlo_core::Task<std::vector<caps::Chunk>> retrieve_fuzzy(Self self, std::string query,
                                                                   std::int64_t max_distance, caps::Filters filters,
                                                                   caps::Options options, caps::Kwargs kwargs);
  static tavlo_core::Task<void> update(Self self, boost::json::object update_values, caps::Filters filters,
                                       caps::BatchSize batch_size, caps::Kwargs kwargs);
  static tavlo_core::Task<boost::json::value> delete_(Self self, caps::Filters filters, caps::Options options,
                                                      caps::Kwargs kwargs);
  static tavlo_core::Task<void> clear(Self self, caps::Kwargs kwargs);
  static tavlo_core::Task<std::optional<caps::Chunk>> get_by_id(Self self, std::string id);
  static tavlo_core::Task<bool> set_metadata_fields(Self self, std::string id, boost::json::object metadata,
                                                    std::vector<std::string> changed);
  static tavlo_core::Task<void> delete_by_ids(Self self, std::vector<std::string> ids);
  static tavlo_core::Task<std::int64_t> delete_by_ids_if_metadata(
      Self self, std::vector<std::pair<std::string, std::string>> expected, std::string metadata_key);
};

struct VectorOperations {
  using Self = std::shared_ptr<ChromaVectorCapability>;
  static tavlo_core::Task<void> ensure_index(Self self);
  static tavlo_core::Task<void> create_from_vector(Self self, std::vector<caps::ChunkVector> chunk_vectors,
                                                   caps::Kwargs kwargs);
  static tavlo_core::Task<std::vector<caps::Chunk>> retrieve_by_vector(Self self, tavlo_inference::Vector vector,
                                                                       caps::Filters filters, caps::Options options,
                                                                       caps::Kwargs kwargs);
  static tavlo_core::Task<void> update(Self self, boost::json::object update_values, caps::Filters filters,
                                       caps::BatchSize batch_size, caps::Kwargs kwargs);
  static tavlo_core::Task<boost::json::value> delete_(Self self, caps::Filters filters, caps::Options options,
                                                      caps::Kwargs kwargs);
  static tavlo_core::Task<void> clear(Self self, caps::Kwargs kwargs);
};

struct StoreOperations {
  static tavlo_core::Task<std::int64_t> get_size(std::shared_ptr<ChromaDataStore> self,
                                                 std::optional<core::filters::FilterInput> filters);
};

}  // namespace tavlo_datastore::data_store::chroma
