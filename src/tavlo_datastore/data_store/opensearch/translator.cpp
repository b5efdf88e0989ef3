/*
 * Supplies the OpenSearch translator's leaf and bool query builders, each a one-line forward to
 * the shared elastic_core::dsl functions. OpenSearch reads the same query DSL as Elasticsearch, so
 * nothing here differs per engine, and a change to a dsl builder changes both engines' JSON at
 * once.
 */
#include "tavlo_datastore/data_store/opensearch/translator.hpp"

#include <utility>

namespace tavlo_datastore::data_store::opensearch {

namespace json = boost::json;
namespace dsl = elastic_core::dsl;

json::object OpenSearchQueryTranslator::create_term_query(std::string_view field, const json::value& value) const {
  return dsl::term(field, value);
}

json::object OpenSearchQueryTranslator::create_terms_query(std::string_view field, const json::value& values) const {
  return dsl::terms(field, values);
}

json::object OpenSearchQueryTranslator::create_range_query(std::string_view field,
                                                           elastic_core::RangeBounds bounds) const {
  // dsl::range takes the four bounds by position, so they must stay in the order gt, gte, lt, lte;
  // unset bounds pass through as they are.
  return dsl::range(field, bounds.gt, bounds.gte, bounds.lt, bounds.lte);
}

json::object OpenSearchQueryTranslator::create_match_query(std::string_view field, const json::value& value,
                                                           std::string_view op) const {
  return dsl::match(field, value, op);
}

json::object OpenSearchQueryTranslator::create_fuzzy_query(std::string_view field, const json::value& value) const {
  return dsl::fuzzy_match(field, value);
}

json::object OpenSearchQueryTranslator::create_exists_query(std::string_view field) const {
  return dsl::exists(field);
}

json::object OpenSearchQueryTranslator::create_bool_query(elastic_core::BoolClauses clauses) const {
  // clauses is taken by value, so its four lists are moved into the bool query rather than copied;
  // minimum_should_match passes unchanged.
  return dsl::bool_query(std::move(clauses.must), std::move(clauses.should), std::move(clauses.must_not),
                         std::move(clauses.filter), clauses.minimum_should_match);
}

}  // namespace tavlo_datastore::data_store::opensearch
