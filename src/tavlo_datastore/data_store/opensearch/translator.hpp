#pragma once
// The OpenSearch binding of the family's filter translator. OpenSearch reads the same
// query DSL JSON as Elasticsearch, so it has the shared builders (see
// _elastic_core/query_translator.hpp for the translation rules): for every filter both
// engines' translators give identical JSON.

#include "tavlo_datastore/data_store/_elastic_core/query_translator.hpp"

namespace tavlo_datastore::data_store::opensearch {

class OpenSearchQueryTranslator : public elastic_core::DslQueryTranslator {
 public:
  OpenSearchQueryTranslator() : DslQueryTranslator("OpenSearchQueryTranslator") {}
};

}  // namespace tavlo_datastore::data_store::opensearch
