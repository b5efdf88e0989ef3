/*
 * Makes the OpenSearch fulltext capability the Elasticsearch one, configured with an OpenSearch
 * translator, its own logger name and "text" as the completion suggestion key. It adds one
 * adjustment to retrieve's named arguments before delegating to the base.
 */
#include "tavlo_datastore/data_store/opensearch/fulltext.hpp"

#include <utility>

#include "tavlo_datastore/data_store/opensearch/translator.hpp"

namespace tavlo_datastore::data_store::opensearch {

namespace json = boost::json;
using tavlo_core::Chunk;

std::shared_ptr<OpenSearchFulltextCapability> OpenSearchFulltextCapability::create(OpenSearchFulltextArgs args) {
  return make<OpenSearchFulltextCapability>(std::move(args));
}

OpenSearchFulltextCapability::OpenSearchFulltextCapability(ConstructionKey key, OpenSearchFulltextArgs args)
    : ElasticsearchFulltextCapability(
          std::move(key),
          std::move(args),
          Flavour{.translator = std::make_shared<OpenSearchQueryTranslator>(),
                  .logger_name = "OpenSearchFulltextCapability",
                  .suggestion_text_key = "text"}) {}

Task<std::vector<Chunk>> OpenSearchFulltextCapability::do_retrieve(caps::Filters filters, caps::Options options,
                                                                  caps::Kwargs kwargs) {
  // A string "strategy" that parses to any method other than BM25 is erased, so the base retrieves
  // by fields. A "bm25" string, an unparsable string and a non-string value all pass through
  // unchanged.
  if (const json::value* strategy = kwargs.if_contains("strategy"); strategy && strategy->is_string()) {
    const std::optional<SupportedQueryMethods> parsed =
        internal::try_parse_enum<SupportedQueryMethods>(strategy->get_string());
    if (parsed && *parsed != SupportedQueryMethods::BM25) kwargs.erase("strategy");
  }
  co_return co_await ElasticsearchFulltextCapability::do_retrieve(std::move(filters), std::move(options),
                                                                  std::move(kwargs));
}

}  // namespace tavlo_datastore::data_store::opensearch
