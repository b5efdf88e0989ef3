#pragma once
// The OpenSearch binding of the family's filter translator. OpenSearch reads the same
// query DSL JSON as Elasticsearch, so the seven query builders write the family's
// shared dsl:: forms (see _elastic_core/query_translator.hpp for the translation
// rules): for every filter both engines' translators give identical JSON.

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/data_store/_elastic_core/query_translator.hpp"

namespace tavlo_datastore::data_store::opensearch {

class OpenSearchQueryTranslator : public elastic_core::ElasticLikeQueryTranslator {
 public:
  OpenSearchQueryTranslator() : ElasticLikeQueryTranslator("OpenSearchQueryTranslator") {}

 protected:
  boost::json::object create_term_query(std::string_view field, const boost::json::value& value) const override;
  boost::json::object create_terms_query(std::string_view field, const boost::json::value& values) const override;
  boost::json::object create_range_query(std::string_view field, elastic_core::RangeBounds bounds) const override;
  boost::json::object create_match_query(std::string_view field, const boost::json::value& value,
                                         std::string_view op) const override;
  boost::json::object create_fuzzy_query(std::string_view field, const boost::json::value& value) const override;
  boost::json::object create_exists_query(std::string_view field) const override;
  boost::json::object create_bool_query(elastic_core::BoolClauses clauses) const override;
};

}  // namespace tavlo_datastore::data_store::opensearch
