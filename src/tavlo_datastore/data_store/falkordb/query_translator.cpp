/*
 * Adapts the shared Cypher filter translator, bound to the alias and named "FalkorDB", to this
 * store's query components.
 */
#include "tavlo_datastore/data_store/falkordb/query_translator.hpp"

#include <utility>

namespace tavlo_datastore::data_store::falkordb {

FalkorDBQueryTranslator::FalkorDBQueryTranslator(std::string alias) : core_(std::move(alias), "FalkorDB", false) {}

FalkorDBQueryComponents FalkorDBQueryTranslator::translate(
    const std::optional<core::filters::FilterInput>& filters) const {
  core::filters::cypher::Translation t = core_.translate(filters);
  using Outcome = core::filters::cypher::Translation::Outcome;
  FalkorDBQueryComponents out;
  // Only a translated or empty filter fills the components; any other outcome returns them
  // default-constructed.
  if (t.outcome == Outcome::TRANSLATED || t.outcome == Outcome::NOTHING) {
    out.where_clause = std::move(t.where_clause);
    out.params = std::move(t.params);
  }
  return out;
}

}  // namespace tavlo_datastore::data_store::falkordb
