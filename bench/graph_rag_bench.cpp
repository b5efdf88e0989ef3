// The graph-RAG adapters' hops and the LlamaIndex cascade, in one run:
//
//   graphiti_embedder_hop  the Graphiti framework's embedder hook (create) awaited from
//                          Python 2,000 times, through the Python proxy and the C++
//                          adapter to a C++ invoker that answers at once; peer: the
//                          same invoker awaited directly from C++
//   llama_index_embedding_hop  the LlamaIndex embedding hook (_aget_text_embedding)
//                          likewise
//   llama_index_cascade    (needs TAVLO_TEST_NEO4J_URL) delete_by_chunk_id on a graph of
//                          1,000 chunks (each mentioning two entities joined by one
//                          relation); peer: one DETACH DELETE of the chunk node through
//                          the same store's query
//
// Counters: each side's median time per hop or per chunk (raw_us: the peer, library_us:
// the library) and the median ratio. TAVLO_TEST_PYTHON_FRAMEWORKS_VENV names the
// environment with the frameworks.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include <pybind11/eval.h>

#include "paired_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store/graphiti_neo4j_graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_neo4j_graph_rag_data_store.hpp"
#include "tavlo_datastore/python_frameworks/bridge.hpp"
#include "tavlo_datastore/python_frameworks/graph_rag_binding_internal.hpp"

namespace {

namespace json = boost::json;
namespace gds = tavlo_datastore::graph_data_store;
namespace pf = tavlo_datastore::python_frameworks;
namespace internal = tavlo_datastore::python_frameworks::internal;
namespace py = pybind11;
using tavlo_core::Task;

constexpr int HOPS = 2000;

class InstantInvoker : public tavlo_inference::BaseEMInvoker {
 public:
  Task<tavlo_inference::Vector> invoke(std::string) override { co_return tavlo_inference::Vector{0.5, 0.25}; }
  Task<std::vector<tavlo_inference::Vector>> invoke(std::vector<std::string> texts) override {
    co_return std::vector<tavlo_inference::Vector>(texts.size(), tavlo_inference::Vector{0.5, 0.25});
  }
};

class SilentModel : public tavlo_inference::BaseLMInvoker {
 protected:
  Task<tavlo_inference::LMResult> do_invoke(std::vector<tavlo_inference::Message>,
                                            std::optional<boost::json::object>) override {
    co_return tavlo_inference::LMResult(std::string());
  }
};

void start() {
  static bool started = [] {
    if (const char* venv = std::getenv("TAVLO_TEST_PYTHON_FRAMEWORKS_VENV"); venv && *venv) pf::configure(venv);
    internal::ensure_started();
    return true;
  }();
  (void)started;
}

// A module with the loop that awaits a hook HOPS times.
internal::PyRef hop_module(py::object target) {
  internal::Gil gil;
  py::object mod = py::module_::import("types").attr("ModuleType")("bench_graph_rag");
  py::exec(R"(
async def graphiti(n):
    for i in range(n):
        await TARGET.create("text")
async def llama_index(n):
    for i in range(n):
        await TARGET._aget_text_embedding("text")
)",
           mod.attr("__dict__"));
  mod.attr("TARGET") = target;
  return internal::PyRef(mod);
}

double nanoseconds_per(int count, const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
}

Task<void> direct(std::shared_ptr<tavlo_inference::BaseEMInvoker> invoker, int n) {
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> texts{"text"};
    co_await invoker->invoke(std::move(texts));
  }
}

void run_hops(benchmark::State& state, internal::PyRef module, const char* loop,
              const std::shared_ptr<tavlo_inference::BaseEMInvoker>& invoker) {
  std::vector<double> raw, library;
  for (auto _ : state) {
    raw.push_back(nanoseconds_per(HOPS, [&] { tavlo_core::syncify(direct(invoker, HOPS)); }));
    library.push_back(nanoseconds_per(HOPS, [&] {
      std::function<py::object()> begin = [module, loop] { return module.get().attr(loop)(HOPS); };
      std::function<void(py::handle)> finish = [](py::handle) {};
      tavlo_core::syncify(internal::await_on_loop(std::move(begin), std::move(finish)));
    }));
  }
  tavlo_bench::report_paired(state, raw, library);
}

void BM_GraphitiEmbedderHop(benchmark::State& state) {
  start();
  auto invoker = std::make_shared<InstantInvoker>();
  // The driver connects lazily: nothing is sent to this address. A model client is
  // given so that the framework makes no default one of its own.
  auto model = std::make_shared<SilentModel>();
  auto store = gds::GraphitiNeo4jGraphRAGDataStore::create("bolt://127.0.0.1:9", "neo4j", "x",
                                                           {.lm_invoker = model, .em_invoker = invoker});
  internal::PyRef embedder;
  {
    internal::Gil gil;
    embedder = internal::PyRef(internal::graphiti_object(*store->_graphiti()).get().attr("embedder"));
  }
  internal::PyRef m;
  {
    internal::Gil gil;
    m = hop_module(embedder.get());
  }
  run_hops(state, m, "graphiti", invoker);
}

void BM_LlamaIndexEmbeddingHop(benchmark::State& state) {
  start();
  auto invoker = std::make_shared<InstantInvoker>();
  auto adapter = std::make_shared<gds::utils::LlamaIndexEMInvokerAdapter>(invoker);
  internal::PyRef m;
  {
    internal::PyRef proxy = internal::llama_index_embedding_proxy(adapter);
    internal::Gil gil;
    m = hop_module(proxy.get());
  }
  run_hops(state, m, "llama_index", invoker);
}

void BM_LlamaIndexCascade(benchmark::State& state) {
  const char* url = std::getenv("TAVLO_TEST_NEO4J_URL");
  if (!url || !*url) {
    state.SkipWithError("TAVLO_TEST_NEO4J_URL is not set");
    return;
  }
  start();
  auto store = gds::LlamaIndexNeo4jGraphRAGDataStore::create(url, "neo4j", "x");
  const std::string prefix = "bench_cascade_";
  json::object setup{{"param_map", {{"prefix", prefix}, {"n", 1000}}}};
  auto cleanup = [&] {
    json::object p{{"param_map", {{"prefix", prefix}}}};
    tavlo_core::syncify(store->query("MATCH (n) WHERE n.id STARTS WITH $prefix DETACH DELETE n", p));
  };
  cleanup();
  tavlo_core::syncify(store->query(R"(
UNWIND range(0, $n - 1) AS i
CREATE (c:Chunk:__Node__ {id: $prefix + 'c' + i, document_id: $prefix + 'd' + (i % 100)})
CREATE (a:__Entity__:__Node__ {id: $prefix + 'a' + i, triplet_source_id: $prefix + 'c' + i})
CREATE (b:__Entity__:__Node__ {id: $prefix + 'b' + i, triplet_source_id: $prefix + 'c' + i})
CREATE (c)-[:MENTIONS]->(a), (c)-[:MENTIONS]->(b)
CREATE (a)-[:RELATED {triplet_source_id: $prefix + 'c' + i}]->(b)
)",
                                   setup));
  constexpr int CHUNKS = 20;
  int next = 0;
  std::vector<double> raw, library;
  for (auto _ : state) {
    library.push_back(nanoseconds_per(CHUNKS, [&] {
      for (int i = 0; i < CHUNKS; ++i) tavlo_core::syncify(store->delete_by_chunk_id(prefix + "c" + std::to_string(next++)));
    }));
    raw.push_back(nanoseconds_per(CHUNKS, [&] {
      for (int i = 0; i < CHUNKS; ++i) {
        json::object p{{"param_map", {{"id", prefix + "c" + std::to_string(next++)}}}};
        tavlo_core::syncify(store->query("MATCH (n {id: $id}) DETACH DELETE n", p));
      }
    }));
  }
  tavlo_bench::report_paired(state, raw, library);
  cleanup();
}

BENCHMARK(BM_GraphitiEmbedderHop)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlamaIndexEmbeddingHop)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlamaIndexCascade)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
