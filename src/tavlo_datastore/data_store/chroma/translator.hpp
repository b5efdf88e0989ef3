#pragma once
// ChromaQueryTranslator: a filter tree as Chroma's three selection arguments of one
// `get`, `query` or `delete` call, which Chroma applies together (a record must meet
// each one given):
//
//   "ids"             the identifiers the filter allows ("id" clauses: EQ, IN)
//   "where"           a condition on the metadata (every key but "id" and "content",
//                     with or without the "metadata." prefix)
//   "where_document"  a condition on the document text ("content": TEXT_CONTAINS)
//
// The tree is read by the filter walker (core/filters/walker.hpp), so a filter means
// what it means to every other store: an empty tree admits every record, members
// combine as truth values, NOT negates its one member. On top of that, Chroma's forms
// decide what can be expressed:
//
//   - AND joins the three parts side by side: identifier lists intersect, where and
//     where-document conditions become "$and" lists. An intersection that leaves no
//     identifier matches no record (no request at all), as does IN over an empty list
//     (or one of empty ids only: Chroma stores none).
//   - OR can only join members of one part: identifier lists unite, conditions become
//     "$or" lists. An OR across identifiers, content and metadata has no form in three
//     arguments that are applied together, and is refused (DatastoreNotImplementedError).
//   - NOT over one metadata clause is that clause with the inverse operator (EQ and NE,
//     GT and LTE, LT and GTE, IN and NIN); over one content clause "$not_contains". NOT
//     over an identifier clause would need an exclusion list, which Chroma lacks: it is
//     refused naming NE (for EQ) or NIN (for IN). NOT over a group is refused.
//   - Metadata IN over an empty list matches no record and NIN over one every record
//     (Chroma refuses the empty lists themselves).
//
// Refusals carry the library's errors with the messages every caller relies on; the
// first clause in tree order that cannot be translated decides. The translator holds
// no state and any thread may use it.

#include <optional>

#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"
#include "tavlo_datastore/data_store/chroma/query.hpp"

namespace tavlo_datastore::data_store::chroma {

class ChromaQueryTranslator {
 public:
  // The components of `filters`: constrains_nothing() for none, an empty tree and any
  // tree admitting every record; matches_nothing() when no record can match;
  // otherwise the translation, whose parts are set as far as the filter has them.
  core::filters::FilterWalk<ChromaQueryComponents> translate(
      const std::optional<core::filters::QueryFilter>& filters) const;
  core::filters::FilterWalk<ChromaQueryComponents> translate(const core::filters::FilterInput& filters) const;
};

// translate() of a new translator.
core::filters::FilterWalk<ChromaQueryComponents> extract_chroma_query_components(
    const std::optional<core::filters::QueryFilter>& filters);

}  // namespace tavlo_datastore::data_store::chroma
