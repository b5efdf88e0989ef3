#pragma once
// Mixins for graph data store implementations. Published name: AgenticGraphToolsMixin.

#include "tavlo_datastore/graph_data_store/mixins/agentic_graph_tools_mixin.hpp"
