#pragma once
// The fulltext capability of the Elasticsearch store: chunks as documents of one index
// ({<query field>: content, "metadata": {...}}, the chunk id as the document id),
// retrieved by one of five strategies: by field filters, BM25, and three suggestion
// strategies that give texts (autocomplete, autosuggest, shingles); fuzzy retrieval,
// update, delete and clear through the shared core.
//
//   FulltextRetrieveArgs args{.strategy = SupportedQueryMethods::BM25, .query = "solar"};
//   FulltextResult result = co_await capability->retrieve(std::move(args));
//   auto& chunks = std::get<std::vector<Chunk>>(result);
//
// The contract's retrieve(RetrieveArgs) is the traced by-field retrieval; its named
// arguments may also carry "strategy" ("by_field", "bm25"), "query", "k1", "b" and
// "extra_body".
//
// A chunk is also reached by its id alone (ChunkIdAccess), through the document
// endpoints: read in real time (GET /<index>/_doc/<id>, which sees every acknowledged
// write before any refresh), its metadata keys merged into the stored document by a
// partial update (the content, the vector and the other metadata keys stay as
// stored), the conditional write naming the sequence number and primary term of the
// document it compared (a document changed since is a 409, answered false), deletes by
// bulk requests. Every such write asks for a refresh, so that searches see it at once.
// A missing index is no error: there is nothing to read, change or delete.
//
// The first write makes the index when it does not exist yet, with the mapping the
// store's other indexes have: the query field as text, metadata texts as text with a
// keyword sub-field (the engine's dynamic mapping would take a first text that reads as
// a date for a date and then refuse every later one that does not). Whether the index
// exists is asked once per capability; an index that exists already (the
// application's, or one a vector capability made) is left as it is.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

namespace caps = core::capabilities;
using elastic_core::ElasticLikeCore;
using tavlo_core::Task;

enum class SupportedQueryMethods { AUTOCOMPLETE, AUTOSUGGEST, BM25, BY_FIELD, SHINGLES };
TAVLO_ENUM_TEXT(SupportedQueryMethods)

// The strategies that need a non-empty query text.
bool query_required(SupportedQueryMethods strategy);

// Chunks (BY_FIELD, BM25) or texts (the suggestion strategies).
using FulltextResult = std::variant<std::vector<caps::Chunk>, std::vector<std::string>>;

struct FulltextRetrieveArgs {
  SupportedQueryMethods strategy = SupportedQueryMethods::BY_FIELD;
  std::optional<std::string> query{};
  // BY_FIELD, BM25, and (as a filter of the matches) AUTOSUGGEST and SHINGLES.
  caps::Filters filters{};
  caps::Options options{};
  // BM25.
  std::optional<boost::json::value> k1{};
  std::optional<boost::json::value> b{};
  std::optional<boost::json::value> extra_body{};
  // AUTOCOMPLETE and SHINGLES: the field; AUTOSUGGEST: the matched fields and the
  // aggregated field.
  std::optional<std::string> field{};
  std::optional<std::vector<std::string>> search_fields{};
  std::optional<std::string> autocomplete_field{};
  std::int64_t size = 20;
  std::int64_t fuzzy_tolerance = 1;
  std::int64_t min_prefix_length = 3;
  std::int64_t min_length = 3;
  std::int64_t max_length = 30;
  // AUTOCOMPLETE: completion contexts, sent unchanged.
  std::optional<boost::json::object> filter_query{};
  caps::Kwargs kwargs{};
};

struct ElasticsearchFulltextArgs {
  std::string index_name{};
  std::shared_ptr<net::ElasticClient> client{};
  std::string query_field{"text"};
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
};

class ElasticsearchFulltextCapability : public caps::BaseFulltextCapability,
                                        public ElasticLikeCore,
                                        public caps::ChunkIdAccess {
 public:
  static std::shared_ptr<ElasticsearchFulltextCapability> create(ElasticsearchFulltextArgs args);
  using caps::BaseFulltextCapability::create;
  ElasticsearchFulltextCapability(ConstructionKey key, ElasticsearchFulltextArgs args);

  // Every filter operator; limit, offset, order_by, order, order_desc, include_fields.
  const caps::QueryFeatureSupport& query_features() const override;
  // The same plus search_fields: what BM25 retrieval accepts.
  static const caps::QueryFeatureSupport& bm25_query_features();

  const std::string& query_field() const noexcept { return query_field_; }

  // The number of documents of the index (0 while it does not exist).
  Task<std::int64_t> get_size();

  // The strategy dispatch (see the header comment).
  Task<FulltextResult> retrieve(FulltextRetrieveArgs args);
  using caps::BaseFulltextCapability::retrieve;

  // Deletes the documents with these ids (one delete by query, no refresh unless the
  // named arguments ask for one).
  Task<void> delete_by_id(std::vector<std::string> ids, caps::Kwargs kwargs = {});
  Task<void> delete_by_id(std::string id, caps::Kwargs kwargs = {});

  // ChunkIdAccess (see the header comment). set_metadata_fields writes the changed keys
  // by a partial update of the version it read, read again while another writer's
  // change comes between; where a changed key is removed or holds a map (which a
  // partial update would merge into the stored map), the document's whole source is
  // written again under the same condition.
  Task<std::optional<caps::Chunk>> get_by_id(std::string id) override;
  Task<bool> set_metadata_fields(std::string id, boost::json::object metadata,
                                 std::vector<std::string> changed) override;
  Task<bool> set_metadata_fields_if_unchanged(std::string id, boost::json::object read, boost::json::object metadata,
                                              std::vector<std::string> changed) override;
  bool writes_if_unchanged() const noexcept override { return true; }
  // A range filter on a metadata text meets the words of an analysed text field (or,
  // where dynamic mapping took the text for a date, the date it names), not the text.
  bool filters_order_texts() const noexcept override { return false; }
  Task<void> delete_by_ids(std::vector<std::string> ids) override;
  // One multi-get, compared here, then one bulk delete of each matching document only
  // while it is still the version read.
  Task<std::int64_t> delete_by_ids_if_metadata(std::vector<std::pair<std::string, std::string>> expected,
                                               std::string metadata_key) override;
  // Refuses the empty id, an id longer than 512 bytes (the engines' limit) and one that
  // is not UTF-8.
  std::optional<std::string> id_refusal(const std::string& id) const override;

 protected:
  Task<void> do_create(std::vector<caps::Chunk> chunks, caps::Kwargs kwargs) override;
  Task<std::vector<caps::Chunk>> do_retrieve(caps::Filters filters, caps::Options options,
                                             caps::Kwargs kwargs) override;
  Task<std::vector<caps::Chunk>> do_retrieve_fuzzy(std::string query, std::int64_t max_distance,
                                                   caps::Filters filters, caps::Options options,
                                                   caps::Kwargs kwargs) override;
  Task<void> do_update(boost::json::object update_values, caps::Filters filters, caps::BatchSize batch_size,
                       caps::Kwargs kwargs) override;
  Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options, caps::Kwargs kwargs) override;
  Task<void> do_clear(caps::Kwargs kwargs) override;

  // What an engine's subclass changes: its translator, its logger's name and the key of
  // the text a completion suggestion completes ("prefix" here).
  struct Flavour {
    std::shared_ptr<const elastic_core::ElasticLikeQueryTranslator> translator;
    std::string logger_name;
    std::string suggestion_text_key;
  };
  ElasticsearchFulltextCapability(ConstructionKey key, ElasticsearchFulltextArgs args, Flavour flavour);

 private:
  Task<std::vector<caps::Chunk>> retrieve_by_field(caps::Filters filters, caps::Options options);
  Task<std::vector<caps::Chunk>> retrieve_bm25(std::optional<std::string> query, caps::Filters filters,
                                               caps::Options options, std::optional<boost::json::value> k1,
                                               std::optional<boost::json::value> b,
                                               std::optional<boost::json::value> extra_body);
  Task<std::vector<std::string>> retrieve_autocomplete(FulltextRetrieveArgs args);
  Task<std::vector<std::string>> retrieve_autosuggest(FulltextRetrieveArgs args);
  Task<std::vector<std::string>> retrieve_shingles(FulltextRetrieveArgs args);
  // The decrypted chunk of a stored document.
  caps::Chunk chunk_of(const elastic_core::StoredDocument& document) const;
  // Writes the `changed` keys of `metadata` (encrypted here) over the document as
  // `read` gave it, only while it is still that version.
  Task<bool> write_metadata_if(const elastic_core::StoredDocument& read, boost::json::object metadata,
                               const std::vector<std::string>& changed);
  // Makes the index before the first write when it does not exist (see the header
  // comment); later calls send nothing.
  Task<void> make_index_once();

  std::string query_field_;
  std::string suggestion_text_key_;
  std::shared_ptr<tavlo_core::Logger> logger_;
  // Set once the index is known to exist (found, or made here).
  std::atomic<bool> index_known_{false};
};

}  // namespace tavlo_datastore::data_store::elasticsearch

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::data_store::elasticsearch::SupportedQueryMethods> {
  using E = tavlo_datastore::data_store::elasticsearch::SupportedQueryMethods;
  static constexpr std::string_view name = "SupportedQueryMethods";
  static constexpr std::array<std::pair<E, std::string_view>, 5> items{{{E::AUTOCOMPLETE, "autocomplete"},
                                                                        {E::AUTOSUGGEST, "autosuggest"},
                                                                        {E::BM25, "bm25"},
                                                                        {E::BY_FIELD, "by_field"},
                                                                        {E::SHINGLES, "shingles"}}};
  static constexpr std::array<std::string_view, 5> member_names{"AUTOCOMPLETE", "AUTOSUGGEST", "BM25", "BY_FIELD",
                                                                "SHINGLES"};
};
