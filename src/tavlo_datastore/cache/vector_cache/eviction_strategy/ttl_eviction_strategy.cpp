#include "tavlo_datastore/cache/vector_cache/eviction_strategy/ttl_eviction_strategy.hpp"

#include <utility>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/utils/ttl.hpp"
#include "tavlo_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_strategy {

namespace json = boost::json;
using constants::METADATA_KEYS;

namespace {

// The local time `seconds` after `now`, as text. Beyond what the time text can hold
// (the year 9999), as the date arithmetic refuses it.
std::string expiry_text(std::chrono::system_clock::time_point now, std::int64_t seconds) {
  constexpr std::int64_t MAX_SECONDS = (std::int64_t{1} << 59) / 1'000'000;
  if (seconds > MAX_SECONDS) throw tavlo_core::ValueError("date value out of range");
  return internal::py_local_isoformat(now, std::chrono::seconds(seconds));
}

// Records read per page and ids deleted per request when the expired entries are
// picked out here.
constexpr std::int64_t SCAN_PAGE = 1000;
constexpr std::size_t DELETE_BATCH = 500;

// The expired entries picked out here, for a store that cannot compare the expiry
// texts itself (a search index that keeps them as words): every record is read, page
// by page, and the entries whose "expire_at" text is before `now_text` are deleted by
// their ids once all are known. Where the store reaches records by id, an entry is
// deleted only while its "expire_at" is still the text read (compared in the same
// step on its server): an entry stored again while the pass ran stays. Entries
// without an expiry never expire.
Task<void> evict_by_reading(std::shared_ptr<data_store::BaseDataStore> store, std::string now_text) {
  auto fulltext = store->fulltext();
  std::vector<std::pair<std::string, std::string>> expired;  // id, "expire_at" read
  for (std::int64_t offset = 0;; offset += SCAN_PAGE) {
    core::capabilities::RetrieveArgs page_args{.options = core::filters::QueryOptions({.limit = SCAN_PAGE, .offset = offset})};
    std::vector<tavlo_core::Chunk> page = co_await fulltext->retrieve(std::move(page_args));
    for (const tavlo_core::Chunk& c : page) {
      if (!c.metadata.contains(METADATA_KEYS::ORIGINAL_KEY)) continue;
      const json::value* expire_at = c.metadata.if_contains(METADATA_KEYS::EXPIRE_AT);
      if (expire_at == nullptr || !expire_at->is_string()) continue;
      if (std::string_view(expire_at->get_string()) < now_text) expired.emplace_back(c.id, expire_at->get_string());
    }
    if (static_cast<std::int64_t>(page.size()) < SCAN_PAGE) break;
  }
  if (expired.empty()) co_return;
  if (auto access = std::dynamic_pointer_cast<core::capabilities::ChunkIdAccess>(fulltext)) {
    co_await access->delete_by_ids_if_metadata(std::move(expired), std::string(METADATA_KEYS::EXPIRE_AT));
    co_return;
  }
  for (std::size_t begin = 0; begin < expired.size(); begin += DELETE_BATCH) {
    json::array ids;
    for (std::size_t i = begin; i < std::min(expired.size(), begin + DELETE_BATCH); ++i) {
      ids.emplace_back(json::string(expired[i].first));
    }
    core::capabilities::DeleteArgs remove{.filters = core::filters::in_("id", json::value(std::move(ids)))};
    co_await fulltext->delete_(std::move(remove));
  }
}

}  // namespace

TTLEvictionStrategy::TTLEvictionStrategy(const json::value& ttl) : ttl_(utils::convert_ttl_to_seconds(ttl)) {}

TTLEvictionStrategy::TTLEvictionStrategy(std::int64_t ttl) : ttl_(utils::convert_ttl_to_seconds(ttl)) {}

TTLEvictionStrategy::TTLEvictionStrategy(std::string_view ttl) : ttl_(utils::convert_ttl_to_seconds(ttl)) {}

std::shared_ptr<TTLEvictionStrategy> TTLEvictionStrategy::create(json::value ttl) {
  return std::make_shared<TTLEvictionStrategy>(ttl);
}

std::chrono::system_clock::time_point TTLEvictionStrategy::now() const { return std::chrono::system_clock::now(); }

Task<json::object> TTLEvictionStrategy::do_prepare_metadata(Kwargs kwargs) {
  data_store::KeywordArguments arguments("TTLEvictionStrategy.prepare_metadata", std::move(kwargs));
  const json::value* given = arguments.optional("ttl");
  arguments.finish();
  const bool absent = given == nullptr || given->is_null();
  if (!absent && internal::py_equal(*given, json::value(-1))) co_return json::object{};
  const std::int64_t seconds = absent ? ttl_ : utils::convert_ttl_to_seconds(*given);
  json::object out;
  out[METADATA_KEYS::TTL] = seconds;
  out[METADATA_KEYS::EXPIRE_AT] = expiry_text(now(), seconds);
  co_return out;
}

Task<void> TTLEvictionStrategy::do_evict(EvictionStore vector_store) {
  if (auto* store = std::get_if<std::shared_ptr<data_store::BaseDataStore>>(&vector_store); store && *store) {
    const std::string now_text = internal::py_local_isoformat(now());
    // Cache entries alone ("original_key" exists): a record of the application's that
    // carries an "expire_at" of its own is not the pass's to remove.
    core::capabilities::DeleteArgs args{.filters = core::filters::and_(std::vector<core::filters::FilterInput>{
        core::filters::exists("metadata." + std::string(METADATA_KEYS::ORIGINAL_KEY)),
        core::filters::lt("metadata." + std::string(METADATA_KEYS::EXPIRE_AT), json::string(now_text))})};
    auto fulltext = (*store)->fulltext();
    // A store that searches through an index of typed fields (Redis) keeps the expiry
    // texts as words and cannot compare them, as does a store whose ranges compare
    // numbers only (Chroma), one that cannot select entries (no EXISTS) and one that
    // refuses the range: their expired entries are picked out by reading them.
    auto access = std::dynamic_pointer_cast<core::capabilities::ChunkIdAccess>(fulltext);
    bool refused = read_expired_.load() ||
                   std::dynamic_pointer_cast<core::capabilities::SearchIndexFields>(fulltext) != nullptr ||
                   (access && !access->filters_order_texts()) ||
                   !fulltext->query_features().filter_operators().contains(core::filters::FilterOperator::EXISTS);
    if (!refused) {
      try {
        co_await fulltext->delete_(std::move(args));
      } catch (const DatastoreValueError&) {
        refused = true;
      } catch (const DatastoreTypeError&) {
        refused = true;
      }
    }
    if (refused) {
      read_expired_.store(true);
      co_await evict_by_reading(*store, now_text);
    }
    co_return;
  }
  std::shared_ptr<vector_data_store::mixin::CacheCompatibleMixin> cache_store;
  std::string kind = "NoneType";
  if (auto* older = std::get_if<std::shared_ptr<vector_data_store::BaseVectorDataStore>>(&vector_store); older && *older) {
    cache_store = std::dynamic_pointer_cast<vector_data_store::mixin::CacheCompatibleMixin>(*older);
    kind = (*older)->class_name();
  }
  if (!cache_store) {
    throw tavlo_core::TypeError("'" + kind + "' object has no attribute 'delete_expired_entries'");
  }
  co_await cache_store->delete_expired_entries(now());
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_strategy
