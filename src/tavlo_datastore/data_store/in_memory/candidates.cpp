#include "tavlo_datastore/data_store/in_memory/candidates.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "tavlo_datastore/data_store/in_memory/evaluator.hpp"
#include "tavlo_datastore/data_store/in_memory/ordering.hpp"

namespace tavlo_datastore::data_store::in_memory {

using core::filters::FilterCondition;
using core::filters::FilterOperator;
using tavlo_core::Chunk;

// ---- candidate selection ----------------------------------------------------------------

namespace {

std::vector<const FilterClause*> collect_eq_clauses(const QueryFilter& filters) {
  std::vector<const FilterClause*> out;
  const auto& members = filters.filters();
  if (filters.condition() == FilterCondition::AND) {
    for (const FilterInput& member : members) {
      const auto* clause = std::get_if<FilterClause>(&member);
      if (clause != nullptr && clause->op() == FilterOperator::EQ) out.push_back(clause);
    }
  } else if (filters.condition() == FilterCondition::OR && members.size() == 1) {
    const auto* clause = std::get_if<FilterClause>(&members.front());
    if (clause != nullptr && clause->op() == FilterOperator::EQ) out.push_back(clause);
  }
  return out;
}

// The candidate slots in store order when the index can narrow the tree, else
// nullopt.
std::optional<std::vector<std::size_t>> indexed_slots(const ChunkMap& store, const InMemoryIndex& index,
                                                      const QueryFilter& filters) {
  const std::vector<const FilterClause*> clauses = collect_eq_clauses(filters);
  std::vector<const IdSet*> answers;
  for (const FilterClause* clause : clauses) {
    // Every clause is asked, even once an answer is empty.
    if (const IdSet* ids = index.get_candidate_ids_for_eq(clause->key(), clause->value())) answers.push_back(ids);
  }
  if (answers.empty()) return std::nullopt;
  // Walk the smallest answer and keep the ids every other answer holds.
  std::sort(answers.begin(), answers.end(), [](const IdSet* a, const IdSet* b) { return a->size() < b->size(); });
  std::vector<std::size_t> slots;
  slots.reserve(answers.front()->size());
  for (const std::string& id : *answers.front()) {
    bool everywhere = true;
    for (std::size_t i = 1; i < answers.size() && everywhere; ++i) everywhere = answers[i]->contains(id);
    if (!everywhere) continue;
    if (std::optional<std::size_t> slot = store.slot_of(id)) slots.push_back(*slot);
  }
  std::sort(slots.begin(), slots.end());
  return slots;
}

}  // namespace

std::vector<std::size_t> select_slots(const ChunkMap& store, const std::optional<QueryFilter>& filters,
                                      const InMemoryIndex* index) {
  std::optional<CompiledFilter> compiled;
  if (filters) compiled.emplace(*filters);
  std::optional<std::vector<std::size_t>> narrowed;
  if (index != nullptr && filters) narrowed = indexed_slots(store, *index, *filters);
  std::vector<std::size_t> slots;
  if (narrowed) {
    slots = std::move(*narrowed);
  } else {
    slots.reserve(store.size());
    store.for_each([&slots](std::size_t slot, const Chunk&) { slots.push_back(slot); });
  }
  // The index only narrows: the evaluator decides every candidate, also those the
  // index chose (an index left behind by direct changes to the map proposes chunks
  // that no longer match).
  if (compiled) {
    std::erase_if(slots, [&](std::size_t slot) { return !compiled->matches(*store.at_slot(slot)); });
  }
  return slots;
}

std::vector<ChunkPtr> get_chunks_from_store(const ChunkMap& store, const std::optional<QueryFilter>& filters,
                                            const std::optional<QueryOptions>& options, const InMemoryIndex* index) {
  std::vector<std::size_t> slots = select_slots(store, filters, index);
  std::vector<ChunkPtr> chunks;
  chunks.reserve(slots.size());
  for (std::size_t slot : slots) chunks.push_back(store.at_slot(slot));
  if (options) return apply_query_options(std::move(chunks), *options);
  return chunks;
}

std::vector<ChunkPtr> apply_filters(std::vector<ChunkPtr> chunks, const QueryFilter& filters) {
  const CompiledFilter compiled(filters);
  std::vector<ChunkPtr> out;
  for (ChunkPtr& chunk : chunks) {
    if (compiled.matches(*chunk)) out.push_back(std::move(chunk));
  }
  return out;
}

std::vector<ChunkPtr> apply_filters_and_options(std::vector<ChunkPtr> chunks, const std::optional<QueryFilter>& filters,
                                                const std::optional<QueryOptions>& options) {
  if (filters) chunks = apply_filters(std::move(chunks), *filters);
  if (options) chunks = apply_query_options(std::move(chunks), *options);
  return chunks;
}

// ---- deletion ---------------------------------------------------------------------------

namespace {

QueryFilter as_tree(const FilterInput& filters) {
  if (const auto* clause = std::get_if<FilterClause>(&filters)) return clause->to_query_filter();
  return std::get<QueryFilter>(filters);
}

}  // namespace

std::size_t delete_chunks_by_filters(ChunkMap& store, const std::optional<FilterInput>& filters,
                                     InMemoryIndex* index) {
  if (!filters) return 0;
  const QueryFilter tree = as_tree(*filters);
  std::vector<ChunkPtr> matches = get_chunks_from_store(store, tree, std::nullopt, index);
  std::size_t deleted = 0;
  for (const ChunkPtr& chunk : matches) {
    if (store.erase(chunk->id)) {
      if (index != nullptr) index->remove_chunk(chunk->id);
      ++deleted;
    }
  }
  return deleted;
}

std::vector<std::string> find_matching_chunk_ids(const ChunkMap& store, const FilterInput& filters) {
  const CompiledFilter compiled(as_tree(filters));
  std::vector<std::string> ids;
  store.for_each([&](std::size_t, const Chunk& chunk) {
    if (compiled.matches(chunk)) ids.push_back(chunk.id);
  });
  return ids;
}
}  // namespace tavlo_datastore::data_store::in_memory
