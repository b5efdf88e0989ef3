// The Redis store's row of the build_data_store table: the name is the index, the
// credentials a URL (a text, or a map whose only key is "url").

#include <memory>
#include <utility>

#include "tavlo_datastore/data_store/factory/provider_rows_internal.hpp"
#include "tavlo_datastore/data_store/redis/data_store.hpp"
#include "tavlo_datastore/data_store/redis/options.hpp"

namespace tavlo_datastore::data_store::redis {

DataStoreProviderRow provider_row() {
  return DataStoreProviderRow{
      .type = DataStoreType::REDIS,
      .provider = DataStoreProvider{
          .datastore_class = [](boost::json::object kwargs) -> std::shared_ptr<BaseDataStore> {
            return RedisDataStore::create(RedisDataStoreArgs::from_kwargs(std::move(kwargs)));
          },
          .credential_normalizer = detail::normalize_redis_credentials,
          .name_field = std::string("index_name")}};
}

}  // namespace tavlo_datastore::data_store::redis
