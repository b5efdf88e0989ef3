#pragma once
// The Python objects behind the Graphiti and LlamaIndex bindings, for code of this
// component and its tests (not installed): the framework objects a store holds and the
// Python proxies of the LlamaIndex adapters, which the framework's index is given.

#include <memory>
#include <string>

#include "tavlo_datastore/graph_data_store/graphiti_framework.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_framework.hpp"
#include "tavlo_datastore/graph_data_store/utils/llama_index_em_invoker_adapter.hpp"
#include "tavlo_datastore/graph_data_store/utils/llama_index_lm_invoker_adapter.hpp"
#include "tavlo_datastore/python_frameworks/bridge_internal.hpp"

namespace tavlo_datastore::python_frameworks::internal {

// The Graphiti instance (null for an instance not made by this binding).
PyRef graphiti_object(const graph_data_store::GraphitiInstance& instance);
// The Neo4jPropertyGraphStore (null for a store not made by this binding).
PyRef llama_index_store_object(const graph_data_store::LlamaIndexPropertyGraphStore& store);
// New proxies (LLM, BaseEmbedding) forwarding to the adapters. Python's error when the
// framework cannot be loaded.
PyRef llama_index_llm_proxy(std::shared_ptr<graph_data_store::utils::LlamaIndexLMInvokerAdapter> adapter);
PyRef llama_index_embedding_proxy(std::shared_ptr<graph_data_store::utils::LlamaIndexEMInvokerAdapter> adapter);

// Runs the glue module's load() (GIL not held; starts the bridge). ImportError
// "<required> into the Python environment '<env>' (<Python's error>)" when it fails.
void load_framework(pybind11::object (*glue)(), const std::string& required);

// Inside a catch handler of a function Python calls: sets the current C++ error as the
// Python exception (of its kind, carrying the C++ error) and throws
// pybind11::error_already_set.
[[noreturn]] void raise_in_python();

}  // namespace tavlo_datastore::python_frameworks::internal
