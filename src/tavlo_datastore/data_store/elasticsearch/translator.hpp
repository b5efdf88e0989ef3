#pragma once
// The Elasticsearch binding of the family's filter translator: the shared query DSL
// builders (see _elastic_core/query_translator.hpp for the translation rules) under
// this engine's logger.

#include "tavlo_datastore/data_store/_elastic_core/query_translator.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

class ElasticsearchQueryTranslator : public elastic_core::DslQueryTranslator {
 public:
  ElasticsearchQueryTranslator() : DslQueryTranslator("ElasticsearchQueryTranslator") {}
};

}  // namespace tavlo_datastore::data_store::elasticsearch
