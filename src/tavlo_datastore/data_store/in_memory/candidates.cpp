#include "tavlo_datastore/data_store/in_memory/candidates.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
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

// The members of the tree that the index may answer: the equality clauses directly
// under an AND, or the lone equality clause under an OR.
std::vector<std::size_t> eq_members(const QueryFilter& filters) {
  std::vector<std::size_t> out;
  const auto& members = filters.filters();
  auto is_eq = [](const FilterInput& member) {
    const auto* clause = std::get_if<FilterClause>(&member);
    return clause != nullptr && clause->op() == FilterOperator::EQ;
  };
  if (filters.condition() == FilterCondition::AND) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (is_eq(members[i])) out.push_back(i);
    }
  } else if (filters.condition() == FilterCondition::OR && members.size() == 1 && is_eq(members.front())) {
    out.push_back(0);
  }
  return out;
}

const FilterClause& clause_at(const QueryFilter& filters, std::size_t member) {
  return std::get<FilterClause>(filters.filters()[member]);
}

// Puts slots of live chunks in store order: a sort when they are few against the
// map, else one pass over a bitmap of their positions.
void to_store_order(const ChunkMap& store, std::vector<std::size_t>& slots) {
  const std::size_t limit = store.position_limit();
  if (slots.size() * 64 < limit) {
    std::sort(slots.begin(), slots.end(),
              [&store](std::size_t a, std::size_t b) { return store.position(a) < store.position(b); });
    return;
  }
  std::vector<std::uint64_t> bits(limit / 64 + 1, 0);
  for (std::size_t slot : slots) {
    const std::size_t p = store.position(slot);
    bits[p / 64] |= std::uint64_t{1} << (p % 64);
  }
  slots.clear();
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      slots.push_back(store.slot_at(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }
  }
}

struct Narrowed {
  std::vector<std::size_t> slots;  // in store order
  // The members the index answered exactly (in step with the map): the evaluator
  // need not decide them again.
  std::vector<std::size_t> settled;
};

// Candidates from an index the map keeps in step: the slots of the smallest answer
// that every other answer holds, O(candidates) (plus one bitmap per further answer).
std::optional<Narrowed> narrow_in_step(const ChunkMap& store, const InMemoryIndex& index, const QueryFilter& filters) {
  std::vector<std::pair<std::size_t, const std::vector<std::uint32_t>*>> answers;
  for (std::size_t member : eq_members(filters)) {
    const FilterClause& clause = clause_at(filters, member);
    if (const auto* slots = index.get_candidate_slots_for_eq(clause.key(), clause.value())) {
      answers.emplace_back(member, slots);
    }
  }
  if (answers.empty()) return std::nullopt;
  std::sort(answers.begin(), answers.end(),
            [](const auto& a, const auto& b) { return a.second->size() < b.second->size(); });
  Narrowed out;
  for (const auto& answer : answers) out.settled.push_back(answer.first);
  std::vector<std::vector<std::uint64_t>> others;
  for (std::size_t i = 1; i < answers.size(); ++i) {
    std::vector<std::uint64_t>& bits = others.emplace_back(store.slot_limit() / 64 + 1, 0);
    for (std::uint32_t slot : *answers[i].second) bits[slot / 64] |= std::uint64_t{1} << (slot % 64);
  }
  out.slots.reserve(answers.front().second->size());
  for (std::uint32_t slot : *answers.front().second) {
    const bool everywhere = std::all_of(others.begin(), others.end(), [slot](const std::vector<std::uint64_t>& bits) {
      return (bits[slot / 64] >> (slot % 64)) & 1;
    });
    if (everywhere) out.slots.push_back(slot);
  }
  to_store_order(store, out.slots);
  return out;
}

// Candidates from any other index: the ids every answer holds, found in the map. The
// evaluator decides each (an index left behind by direct changes to the map
// proposes chunks that no longer match).
std::optional<std::vector<std::size_t>> narrow_by_ids(const ChunkMap& store, const InMemoryIndex& index,
                                                      const QueryFilter& filters) {
  std::vector<const IdSet*> answers;
  for (std::size_t member : eq_members(filters)) {
    const FilterClause& clause = clause_at(filters, member);
    // Every clause is asked, even once an answer is empty.
    if (const IdSet* ids = index.get_candidate_ids_for_eq(clause.key(), clause.value())) answers.push_back(ids);
  }
  if (answers.empty()) return std::nullopt;
  std::sort(answers.begin(), answers.end(), [](const IdSet* a, const IdSet* b) { return a->size() < b->size(); });
  std::vector<std::size_t> slots;
  slots.reserve(answers.front()->size());
  for (const std::string& id : *answers.front()) {
    bool everywhere = true;
    for (std::size_t i = 1; i < answers.size() && everywhere; ++i) everywhere = answers[i]->contains(id);
    if (!everywhere) continue;
    if (std::optional<std::size_t> slot = store.slot_of(id)) slots.push_back(*slot);
  }
  to_store_order(store, slots);
  return slots;
}

// The tree less the settled members (an AND of the others; none for an OR).
QueryFilter unsettled(const QueryFilter& filters, const std::vector<std::size_t>& settled) {
  if (filters.condition() != FilterCondition::AND) return QueryFilter();
  std::vector<FilterInput> rest;
  const auto& members = filters.filters();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (std::find(settled.begin(), settled.end(), i) == settled.end()) rest.push_back(members[i]);
  }
  return QueryFilter(std::move(rest), FilterCondition::AND);
}

void keep_matches(const ChunkMap& store, CompiledFilter& compiled, std::vector<std::size_t>& slots) {
  if (compiled.constrains_nothing()) return;
  if (compiled.matches_nothing()) {
    slots.clear();
    return;
  }
  compiled.bind(store);
  std::erase_if(slots, [&](std::size_t slot) { return !compiled.matches(store.ref(slot)); });
}

}  // namespace

std::vector<std::size_t> select_slots(const ChunkMap& store, const std::optional<QueryFilter>& filters,
                                      const InMemoryIndex* index) {
  if (!filters) return store.slots();
  if (index != nullptr && index->in_step_with(store)) {
    if (std::optional<Narrowed> narrowed = narrow_in_step(store, *index, *filters)) {
      // The settled members are equality clauses, which never fail: the rest
      // decides alone, and is compiled (and checked) even without candidates.
      const QueryFilter rest = unsettled(*filters, narrowed->settled);
      CompiledFilter compiled(rest);
      keep_matches(store, compiled, narrowed->slots);
      return std::move(narrowed->slots);
    }
  }
  CompiledFilter compiled(*filters);
  if (index != nullptr) {
    if (std::optional<std::vector<std::size_t>> narrowed = narrow_by_ids(store, *index, *filters)) {
      keep_matches(store, compiled, *narrowed);
      return std::move(*narrowed);
    }
  }
  // The scan: one pass over the map in store order.
  if (compiled.constrains_nothing()) return store.slots();
  if (compiled.matches_nothing()) return {};
  compiled.bind(store);
  std::vector<std::size_t> slots;
  store.for_each([&](std::size_t slot) {
    if (compiled.matches(store.ref(slot))) slots.push_back(slot);
  });
  return slots;
}

std::vector<std::size_t> select_ordered_slots(const ChunkMap& store, const std::optional<QueryFilter>& filters,
                                              const std::optional<QueryOptions>& options,
                                              const InMemoryIndex* index) {
  std::vector<std::size_t> slots = select_slots(store, filters, index);
  if (options) return apply_query_options(store, std::move(slots), *options);
  return slots;
}

std::vector<ChunkPtr> get_chunks_from_store(const ChunkMap& store, const std::optional<QueryFilter>& filters,
                                            const std::optional<QueryOptions>& options, const InMemoryIndex* index) {
  std::vector<ChunkPtr> chunks;
  for (std::size_t slot : select_ordered_slots(store, filters, options, index)) {
    chunks.push_back(std::make_shared<const Chunk>(store.chunk(slot)));
  }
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
  std::vector<std::string> ids;
  for (std::size_t slot : select_slots(store, tree, index)) ids.push_back(store.record(slot).id);
  std::size_t deleted = 0;
  for (const std::string& id : ids) {
    if (store.erase(id)) {
      // The map keeps its own index in step; another is told here.
      if (index != nullptr && index != store.index().get()) index->remove_chunk(id);
      ++deleted;
    }
  }
  return deleted;
}

std::vector<std::string> find_matching_chunk_ids(const ChunkMap& store, const FilterInput& filters) {
  CompiledFilter compiled(as_tree(filters));
  compiled.bind(store);
  std::vector<std::string> ids;
  store.for_each([&](std::size_t slot) {
    if (compiled.matches(store.ref(slot))) ids.push_back(store.record(slot).id);
  });
  return ids;
}

}  // namespace tavlo_datastore::data_store::in_memory
