#pragma once
// Filters and query options in the query DSL of the Elasticsearch family.
//
// ElasticLikeQueryTranslator holds the whole translation (operators, keyword
// sub-fields, value checks, errors) and walks filters with the library's walker
// (core/filters/walker.hpp), so a tree reads as everywhere else: an empty tree is TRUE,
// AND drops it, it makes an OR true, NOT over it is FALSE. What an engine supplies are
// the seven query builders; both engines read the same JSON, which the dsl:: functions
// below write, so both engines' translators derive from DslQueryTranslator, whose
// builders are those functions, and differ only in their logger's name.
//
// A clause on the key "id" addresses the document id ("_id"): EQ, NE, IN, NIN and ANY
// are accepted there, other operators refused.
//
//   ElasticsearchQueryTranslator translator;
//   FilterWalk<boost::json::object> walk = translator.walk(filters);
//   if (walk.matches_nothing()) ...   // no request needed
//
// Every failure of a translation is a DatastoreValueError whose message begins
// "Invalid filter structure. ", logged once as "Failed to translate filter: ...".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"
#include "tavlo_datastore/data_store/_elastic_core/search_request.hpp"

namespace tavlo_datastore::data_store::elastic_core {

using core::capabilities::Filters;
using core::capabilities::NormalizedFilters;
using core::capabilities::Options;
using core::filters::FilterClause;
using core::filters::FilterCondition;
using core::filters::FilterInput;
using core::filters::FilterWalk;
using core::filters::QueryFilter;

// A query that matches no document (the translation of a filter that admits nothing).
boost::json::object match_none_query();
boost::json::object match_all_query();

// The JSON of each builder, shared by the engines' translators.
namespace dsl {
boost::json::object term(std::string_view field, const boost::json::value& value);
boost::json::object terms(std::string_view field, const boost::json::value& values);
// "gt", "gte", "lt", "lte" in that order, each when given.
boost::json::object range(std::string_view field, const std::optional<boost::json::value>& gt,
                          const std::optional<boost::json::value>& gte, const std::optional<boost::json::value>& lt,
                          const std::optional<boost::json::value>& lte);
boost::json::object match(std::string_view field, const boost::json::value& value, std::string_view op = "and");
boost::json::object fuzzy_match(std::string_view field, const boost::json::value& value);
boost::json::object exists(std::string_view field);
// "must", "should", "must_not", "filter" when non-empty, then "minimum_should_match"
// when given.
boost::json::object bool_query(boost::json::array must = {}, boost::json::array should = {},
                               boost::json::array must_not = {}, boost::json::array filter = {},
                               std::optional<std::int64_t> minimum_should_match = std::nullopt);
}  // namespace dsl

struct BoolClauses {
  boost::json::array must{};
  boost::json::array should{};
  boost::json::array must_not{};
  boost::json::array filter{};
  std::optional<std::int64_t> minimum_should_match{};
};

struct RangeBounds {
  std::optional<boost::json::value> gt{};
  std::optional<boost::json::value> gte{};
  std::optional<boost::json::value> lt{};
  std::optional<boost::json::value> lte{};
};

class ElasticLikeQueryTranslator {
 public:
  // `logger_name` names the concrete translator's logger.
  explicit ElasticLikeQueryTranslator(std::string logger_name);
  virtual ~ElasticLikeQueryTranslator() = default;

  // The walk of a filter: constrains_nothing() (no query), matches_nothing() (no
  // document), or the query. A clause counts as its one-clause AND tree.
  FilterWalk<boost::json::object> walk(const Filters& filters) const;
  FilterWalk<boost::json::object> walk(const NormalizedFilters& filters) const;
  // The query of a filter, or nullopt when it constrains nothing; a filter that
  // admits nothing gives match_none_query().
  std::optional<boost::json::object> translate(const Filters& filters) const;
  std::optional<boost::json::object> translate(const NormalizedFilters& filters) const;

  // The result window, the source includes and the sort of `options` on `search`.
  SearchRequest& apply_options(SearchRequest& search, const Options& options) const;
  // The translated filter joined to the search's query, then the options.
  SearchRequest& apply_filters_and_options(SearchRequest& search, const NormalizedFilters& filters,
                                           const Options& options) const;

  // The exact-match field: the key followed by ".keyword" for a text value.
  static std::string get_field_name(std::string_view key, const boost::json::value& value);
  // One sort entry per key of the options' order ({field: {"order", "missing"?,
  // "unmapped_type"}}; no "unmapped_type" for the engine's own fields, "_id", "_score").
  static std::vector<boost::json::object> sort_entries(const core::filters::QueryOptions& options);

  // Used by the walker.
  boost::json::object leaf(const FilterClause& clause) const;
  boost::json::object combine(FilterCondition condition, std::vector<boost::json::object> parts) const;

 protected:
  virtual boost::json::object create_term_query(std::string_view field, const boost::json::value& value) const = 0;
  virtual boost::json::object create_terms_query(std::string_view field, const boost::json::value& values) const = 0;
  virtual boost::json::object create_range_query(std::string_view field, RangeBounds bounds) const = 0;
  virtual boost::json::object create_match_query(std::string_view field, const boost::json::value& value,
                                                 std::string_view op) const = 0;
  virtual boost::json::object create_fuzzy_query(std::string_view field, const boost::json::value& value) const = 0;
  virtual boost::json::object create_exists_query(std::string_view field) const = 0;
  virtual boost::json::object create_bool_query(BoolClauses clauses) const = 0;

 private:
  boost::json::object comparison(const std::string& key, const boost::json::value& value,
                                 core::filters::FilterOperator op) const;
  boost::json::object array_query(const std::string& key, const boost::json::value& value,
                                  core::filters::FilterOperator op) const;
  boost::json::object id_query(const boost::json::value& value, core::filters::FilterOperator op) const;
  [[noreturn]] void rethrow_translation_error(std::exception_ptr error) const;

  std::shared_ptr<tavlo_core::Logger> logger_;
};

// The builders of both engines: each writes its dsl:: form.
class DslQueryTranslator : public ElasticLikeQueryTranslator {
 public:
  using ElasticLikeQueryTranslator::ElasticLikeQueryTranslator;

 protected:
  boost::json::object create_term_query(std::string_view field, const boost::json::value& value) const override;
  boost::json::object create_terms_query(std::string_view field, const boost::json::value& values) const override;
  boost::json::object create_range_query(std::string_view field, RangeBounds bounds) const override;
  boost::json::object create_match_query(std::string_view field, const boost::json::value& value,
                                         std::string_view op) const override;
  boost::json::object create_fuzzy_query(std::string_view field, const boost::json::value& value) const override;
  boost::json::object create_exists_query(std::string_view field) const override;
  boost::json::object create_bool_query(BoolClauses clauses) const override;
};

}  // namespace tavlo_datastore::data_store::elastic_core
