/*
 * Test doubles for the eviction tests. FakeEntryStore and its FakeEntryFulltext capability share
 * one Records object: both answer from Records::chunks and log each filter, limit and delete they
 * receive, so a test can check what a strategy asked for. Only an EXISTS clause on
 * metadata.original_key is understood when selecting, and only an IN clause on "id" actually
 * removes chunks. entry() builds chunks that count as cache entries. PlainVectorStore and
 * CacheVectorStore stand in for older vector stores without and with the cache operations.
 */
#pragma once
// Fixtures of the eviction tests: a small capability-based store that records what a
// pass asks of it, chunk builders, and a strategy that counts its passes.

#include <algorithm>
#include <chrono>
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

namespace tavlo_eviction_test {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace filters = tavlo_datastore::core::filters;
namespace ds = tavlo_datastore::data_store;
using tavlo_core::Chunk;

// A cache entry (it carries "original_key") with the given extra metadata.
inline Chunk entry(std::string id, json::object metadata = {}) {
  // Any "original_key" passed in is overwritten; this key is what selects() and the EXISTS clause
  // test for, so every chunk from entry() counts as a cache entry.
  metadata["original_key"] = "key-" + id;
  return Chunk{.id = std::move(id), .content = "k", .metadata = std::move(metadata)};
}

// What the store holds and what a pass asked of it.
struct Records {
  // The fake store and capability lock this for the whole of each call, and ids() locks it too, so
  // passes on other threads can use one Records at once.
  std::mutex mutex;
  std::vector<Chunk> chunks;
  // One element per get_size call, nullopt when the call had no filter.
  std::vector<std::optional<filters::FilterInput>> size_filters;
  // One element per retrieve, -1 when the options carried no limit.
  std::vector<std::int64_t> limits;
  std::vector<std::optional<filters::FilterInput>> retrieve_filters;
  // The ids of each delete by an IN filter on "id"; the filters of every delete.
  std::vector<std::vector<std::string>> deletes;
  std::vector<std::optional<filters::FilterInput>> delete_filters;
  // Answered by the retrieve instead of the stored chunks, when set.
  std::optional<std::vector<Chunk>> retrieve_answer;

  // Copies the ids under the lock so the caller gets a snapshot it can hold.
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Chunk& c : chunks) out.push_back(c.id);
    return out;
  }
};

// True when the filter is the one "metadata.original_key exists" clause; none is true.
inline bool selects(const std::optional<filters::FilterInput>& f, const Chunk& c) {
  if (!f) return true;
  const auto* clause = std::get_if<filters::FilterClause>(&*f);
  // Any other filter throws, so a pass that sends a filter this store cannot read makes the test
  // fail instead of being answered wrongly.
  if (clause == nullptr || clause->op() != filters::FilterOperator::EXISTS || clause->key() != "metadata.original_key") {
    throw tavlo_core::RuntimeError("the test store reads only an EXISTS clause on metadata.original_key");
  }
  return c.metadata.contains("original_key");
}

// Kind rank for values Python cannot order against each other (a fixed, arbitrary order).
inline int kind_rank(const json::value& v) { return v.is_null() ? 0 : v.is_number() || v.is_bool() ? 1 : 2; }

// Ascending on one metadata field as a back end might sort: records without the field
// first, then by Python's order (values of different kinds by kind).
inline bool field_less(const Chunk& a, const Chunk& b, const std::string& field) {
  const json::value* x = a.metadata.if_contains(field);
  const json::value* y = b.metadata.if_contains(field);
  // A record without the field sorts before one with it. Two records without it are equal, so
  // stable_sort keeps them in stored order.
  if (x == nullptr || y == nullptr) return x == nullptr && y != nullptr;
  // py_compare gives no order for mismatched kinds such as a number and a string; only then does
  // the kind rank decide.
  if (auto order = tavlo_datastore::internal::py_compare(*x, *y)) return *order == std::partial_ordering::less;
  return kind_rank(*x) < kind_rank(*y);
}

class FakeEntryFulltext : public caps::BaseFulltextCapability {
 public:
  static std::shared_ptr<FakeEntryFulltext> create(std::shared_ptr<Records> records, bool with_exists) {
    return make<FakeEntryFulltext>(std::move(records), with_exists);
  }
  FakeEntryFulltext(ConstructionKey key, std::shared_ptr<Records> records, bool with_exists)
      : caps::BaseFulltextCapability(std::move(key)),
        records_(std::move(records)),
        features_(with_exists ? caps::ALL_QUERY_FEATURES
                              : caps::QueryFeatureSupport(
                                    {.filter_operators = {filters::FilterOperator::IN, filters::FilterOperator::LT},
                                     .query_options = filters::EnumSet<filters::QueryOptionFeature>::all()})) {}
  const caps::QueryFeatureSupport& query_features() const override { return features_; }

 protected:
  // Ignores its input; the store's contents are set only through Records::chunks.
  tavlo_core::Task<void> do_create(std::vector<Chunk>, caps::Kwargs) override { co_return; }
  tavlo_core::Task<std::vector<Chunk>> do_retrieve(caps::Filters f, caps::Options options, caps::Kwargs) override {
    std::lock_guard lock(records_->mutex);
    records_->retrieve_filters.push_back(f);
    // Filter and limit are logged before retrieve_answer is checked, so even a scripted answer
    // leaves a record of the request.
    records_->limits.push_back(options && options->limit() ? *options->limit() : -1);
    if (records_->retrieve_answer) co_return *records_->retrieve_answer;
    std::vector<Chunk> out;
    for (const Chunk& c : records_->chunks) {
      if (selects(f, c)) out.push_back(c);
    }
    if (options && options->order_by()) {
      // Assumes the field carries a "metadata." prefix and removes it, e.g.
      // "metadata.access_count" becomes "access_count".
      const std::string field = options->order_by()->substr(std::string("metadata.").size());
      std::stable_sort(out.begin(), out.end(), [&](const Chunk& a, const Chunk& b) { return field_less(a, b, field); });
    }
    // The limit is applied after sorting, so a limit of 2 keeps the first two in field order, not
    // the first two stored.
    if (options && options->limit() && out.size() > static_cast<std::size_t>(*options->limit())) {
      out.resize(static_cast<std::size_t>(*options->limit()));
    }
    co_return out;
  }
  tavlo_core::Task<std::vector<Chunk>> do_retrieve_fuzzy(std::string, std::int64_t, caps::Filters, caps::Options,
                                                         caps::Kwargs) override {
    co_return std::vector<Chunk>{};
  }
  tavlo_core::Task<void> do_update(json::object, caps::Filters, caps::BatchSize, caps::Kwargs) override { co_return; }
  tavlo_core::Task<json::value> do_delete(caps::Filters f, caps::Options, caps::Kwargs) override {
    std::lock_guard lock(records_->mutex);
    records_->delete_filters.push_back(f);
    const auto* in = std::get_if<filters::FilterClause>(&*f);
    // Every delete filter is logged, but only an IN clause on "id" removes anything; a compound
    // filter such as the TTL pass's AND tree is recorded and deletes nothing.
    if (in == nullptr || in->op() != filters::FilterOperator::IN || in->key() != "id") co_return json::value();
    const auto& clause = *in;
    std::vector<std::string> ids;
    // Each value in the IN list must be a string; as_string() throws on any other kind.
    for (const json::value& v : clause.value().as_array()) ids.emplace_back(v.as_string());
    records_->deletes.push_back(ids);
    std::erase_if(records_->chunks,
                  [&](const Chunk& c) { return std::find(ids.begin(), ids.end(), c.id) != ids.end(); });
    co_return json::value();
  }
  tavlo_core::Task<void> do_clear(caps::Kwargs) override { co_return; }

 private:
  std::shared_ptr<Records> records_;
  caps::QueryFeatureSupport features_;
};

// A capability-based store over Records; its fulltext capability declares EXISTS
// unless `with_exists` is false (then only IN and LT).
class FakeEntryStore : public ds::BaseDataStore {
 public:
  // records and with_exists_ are filled in before with_fulltext() because
  // initialize_fulltext_capabilities reads both.
  static std::shared_ptr<FakeEntryStore> create(std::vector<Chunk> chunks, bool with_exists = true) {
    auto store = make<FakeEntryStore>();
    store->records->chunks = std::move(chunks);
    store->with_exists_ = with_exists;
    store->with_fulltext();
    return store;
  }
  explicit FakeEntryStore(ConstructionKey key) : ds::BaseDataStore(std::move(key)) {}

  std::vector<ds::CapabilityType> supported_capabilities() const override { return {ds::CapabilityType::FULLTEXT}; }
  // Counts with the same selects() rule as retrieve and logs the filter, so a size query with any
  // other filter throws.
  tavlo_core::Task<std::int64_t> get_size(std::optional<filters::FilterInput> f) override {
    std::lock_guard lock(records->mutex);
    records->size_filters.push_back(f);
    std::int64_t n = 0;
    for (const Chunk& c : records->chunks) n += selects(f, c) ? 1 : 0;
    co_return n;
  }

  // Public so tests can read what was logged; the capability shares this same pointer.
  std::shared_ptr<Records> records = std::make_shared<Records>();

 protected:
  std::shared_ptr<caps::BaseFulltextCapability> initialize_fulltext_capabilities(ds::Kwargs) override {
    return FakeEntryFulltext::create(records, with_exists_);
  }

 private:
  bool with_exists_ = true;
};

namespace vds = tavlo_datastore::vector_data_store;

// An older vector store without the cache operations; every operation answers nothing.
class PlainVectorStore : public vds::BaseVectorDataStore {
 public:
  static std::shared_ptr<PlainVectorStore> create() { return make<PlainVectorStore>(); }
  using vds::BaseVectorDataStore::BaseVectorDataStore;

 protected:
  tavlo_core::Task<std::vector<Chunk>> do_query(std::string, vds::QueryArgs) override { co_return std::vector<Chunk>{}; }
  tavlo_core::Task<std::vector<Chunk>> do_query_by_id(std::vector<std::string>) override {
    co_return std::vector<Chunk>{};
  }
  tavlo_core::Task<std::vector<std::string>> do_add_chunks(std::vector<Chunk>, vds::Kwargs) override {
    co_return std::vector<std::string>{};
  }
  tavlo_core::Task<void> do_delete_chunks(vds::Kwargs) override { co_return; }
  tavlo_core::Task<void> do_delete_chunks_by_ids(std::vector<std::string>, vds::Kwargs) override { co_return; }
};

// An older vector store with the cache operations; records delete_expired_entries.
class CacheVectorStore : public PlainVectorStore, public vds::mixin::CacheCompatibleMixin {
 public:
  static std::shared_ptr<CacheVectorStore> create() { return make<CacheVectorStore>(); }
  using PlainVectorStore::PlainVectorStore;

  // One (now, max_size) pair per delete_expired_entries call, in call order.
  std::vector<std::pair<std::chrono::system_clock::time_point, std::int64_t>> expired_calls;

 protected:
  tavlo_core::Task<void> _store_cache(std::string, json::value, json::object) override { co_return; }
  tavlo_core::Task<json::value> do_exact_match(std::string, vds::mixin::ExactMatchOptions) override {
    co_return json::value();
  }
  tavlo_core::Task<json::value> do_fuzzy_match(std::string, vds::mixin::FuzzyMatchOptions) override {
    co_return json::value();
  }
  tavlo_core::Task<json::value> do_semantic_match(std::string, vds::mixin::SemanticMatchOptions) override {
    co_return json::value();
  }
  tavlo_core::Task<void> do_delete_expired_entries(std::chrono::system_clock::time_point now,
                                                   std::int64_t max_size) override {
    expired_calls.emplace_back(now, max_size);
    co_return;
  }
  tavlo_core::Task<void> do_delete_least_frequently_used_entries(std::int64_t) override { co_return; }
  tavlo_core::Task<void> do_delete_least_recently_used_entries(std::int64_t) override { co_return; }
  tavlo_core::Task<void> do_delete_entries_by_key(std::vector<std::string>, std::optional<json::object>) override {
    co_return;
  }
};

}  // namespace tavlo_eviction_test
