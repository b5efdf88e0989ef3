/*
 * Supplies fallback bodies for the eight exploration tools of AgenticGraphToolsMixin, so an
 * implementation can defer to them. Each body fails with DatastoreNotImplementedError and holds no
 * state. The error shows up through the returned Task, not as a result.
 */
#include "tavlo_datastore/graph_data_store/mixins/agentic_graph_tools_mixin.hpp"

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::graph_data_store::mixins {

// The declared bodies: reached only when an implementation defers to them.
Task<std::vector<boost::json::object>> AgenticGraphToolsMixin::read_only_query(std::string, ReadOnlyQueryOptions) {
  // The co_return after the throw makes each body a coroutine, so it can return a Task without
  // building one by hand. It is never reached.
  throw DatastoreNotImplementedError();
  co_return std::vector<boost::json::object>{};
}
Task<std::vector<Triplet>> AgenticGraphToolsMixin::get_neighborhood(GetNeighborhoodArgs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Triplet>{};
}
Task<std::vector<Node>> AgenticGraphToolsMixin::search_node(std::string, SearchNodeOptions) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Node>{};
}
Task<std::vector<Triplet>> AgenticGraphToolsMixin::search_relationship(std::string, SearchRelationshipOptions) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Triplet>{};
}
Task<std::vector<Triplet>> AgenticGraphToolsMixin::search_rel_of_node(std::string, std::string,
                                                                      SearchRelOfNodeOptions) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Triplet>{};
}
Task<std::vector<Node>> AgenticGraphToolsMixin::search_target_of_rel(std::string, std::string,
                                                                     SearchTargetOfRelOptions) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Node>{};
}
Task<std::vector<Node>> AgenticGraphToolsMixin::search_autocomplete(std::string, std::string, std::string,
                                                                    SearchAutocompleteOptions) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Node>{};
}
Task<ConstrainedSearchResult> AgenticGraphToolsMixin::search_constrained(std::string, SearchPosition,
                                                                         SearchConstrainedOptions) {
  throw DatastoreNotImplementedError();
  co_return ConstrainedSearchResult{};
}

}  // namespace tavlo_datastore::graph_data_store::mixins
