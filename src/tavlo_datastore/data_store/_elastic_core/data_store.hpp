#pragma once
// ElasticLikeDataStore: what the Elasticsearch and OpenSearch stores share. One index
// through one client: the client the caller gave (never closed by the store) or one
// built by the client factory for the store's engine, which every capability the store
// registers shares and which the store closes only when it built it; counts by filter;
// and the check of index names before they reach a URL (a name that targets several
// indexes ("*", "a,b", "_all") or leaves its path segment is refused). Each store adds
// its capabilities, their options and its own translator. The errors the stores' calls
// raise beside the library's own are those of net/elastic.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo_datastore/data_store/_elastic_core/client_factory.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/data_store/_elastic_core/options.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/net/elastic.hpp"

namespace tavlo_datastore::data_store::elastic_core {

// Refuses (DatastoreValueError) an index name that could reach another index or
// endpoint: empty, ".", "..", "_all", longer than 255 bytes, holding one of
// \ / * ? " < > | , # : or a blank or control character, or starting with -, _ or +.
void validate_index_name(const std::string& index_name);

class ElasticLikeDataStore : public BaseDataStore {
 public:
  const std::string& index_name() const noexcept { return index_name_; }
  const std::shared_ptr<net::ElasticClient>& client() const noexcept { return client_; }
  bool owns_client() const noexcept { return owns_client_; }

  // The documents of the index that the filters admit (a count request; none without
  // filters); 0 while the index does not exist. Any failure: DatastoreRuntimeError
  // "Failed to get size. ...".
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

  // Closes the client when the store built it (again on every call).
  Task<void> close();

 protected:
  // Checks the index name, then takes or builds the client (the factory's errors pass).
  ElasticLikeDataStore(ConstructionKey key, EngineType engine, ElasticLikeDataStoreArgs args,
                       std::shared_ptr<const ElasticLikeQueryTranslator> translator);

  // The registration's index (checked), else the store's.
  std::string index_or(const std::optional<std::string>& index) const;
  std::string size_error_source() const override { return std::string(to_string(engine_)); }

 private:
  EngineType engine_;
  bool owns_client_;
  std::shared_ptr<net::ElasticClient> client_;
  std::string index_name_;
  std::shared_ptr<ElasticLikeCore> core_;
};

}  // namespace tavlo_datastore::data_store::elastic_core
