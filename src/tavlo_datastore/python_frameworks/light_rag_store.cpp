// The LightRAG framework in the embedded interpreter behind the C++ interfaces of
// graph_data_store/light_rag_framework.hpp, and LightRAGPostgresDataStore::create,
// which builds it around the store's invoker adapters.

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/light_rag_postgres_data_store.hpp"
#include "tavlo_datastore/python_frameworks/bridge.hpp"
#include "tavlo_datastore/python_frameworks/bridge_internal.hpp"
#include "tavlo_datastore/python_frameworks/glue_sources.hpp"

#include <pybind11/stl.h>

namespace tavlo_datastore::python_frameworks {

namespace json = boost::json;
namespace py = pybind11;
namespace gds = tavlo_datastore::graph_data_store;
using internal::Gil;
using internal::PyRef;
using tavlo_core::Task;

namespace {

// The glue module of the binding (GIL held), loaded once.
py::object light_rag_glue() {
  // The reference is released into the static so the module is never dropped; each call borrows a
  // new reference to it.
  static PyObject* module =
      internal::load_module("_tavlo_light_rag", glue::light_rag, "<tavlo_datastore>/python_frameworks/glue/light_rag.py")
          .release()
          .ptr();
  return py::reinterpret_borrow<py::object>(module);
}


// Awaits glue.<function>(*args) or a method of an object, ignoring the result.
Task<void> await_ignoring(std::function<py::object()> start) {
  // The result is discarded; only completion matters.
  std::function<void(py::handle)> finish = [](py::handle) {};
  co_await internal::await_on_loop(std::move(start), std::move(finish));
}

// Wraps the LightRAG object's `chunk_entity_relation_graph`. Each method awaits the storage's
// method of the same name on the loop thread.
class PyGraphStorage final : public gds::LightRAGGraphStorage {
 public:
  explicit PyGraphStorage(PyRef graph) : graph_(std::move(graph)) {}

  Task<void> upsert_node(std::string node_id, json::object node_data) override {
    std::function<py::object()> start = [graph = graph_, node_id, node_data] {
      // The arguments are passed by keyword, so they bind by name rather than by position.
      return graph.get().attr("upsert_node")(py::arg("node_id") = node_id,
                                             py::arg("node_data") = internal::to_python(node_data));
    };
    co_await await_ignoring(std::move(start));
  }
  Task<void> upsert_edge(std::string source_node_id, std::string target_node_id, json::object edge_data) override {
    std::function<py::object()> start = [graph = graph_, source_node_id, target_node_id, edge_data] {
      return graph.get().attr("upsert_edge")(py::arg("source_node_id") = source_node_id,
                                             py::arg("target_node_id") = target_node_id,
                                             py::arg("edge_data") = internal::to_python(edge_data));
    };
    co_await await_ignoring(std::move(start));
  }
  Task<json::value> get_node_edges(std::string node_id) override {
    std::function<py::object()> start = [graph = graph_, node_id] {
      return graph.get().attr("get_node_edges")(node_id);
    };
    co_return co_await internal::await_python<json::value>(std::move(start), internal::json_result());
  }
  Task<void> remove_edges(json::value edges) override {
    std::function<py::object()> start = [graph = graph_, edges] {
      // The storage takes (source, target) tuples.
      py::list pairs;
      // Each item becomes a tuple; for example, `[["a","b"]]` becomes `[("a","b")]`. A non-array
      // value sends an empty list.
      if (const auto* items = edges.if_array()) {
        for (const auto& item : *items) pairs.append(py::tuple(internal::to_python(item)));
      }
      return graph.get().attr("remove_edges")(pairs);
    };
    co_await await_ignoring(std::move(start));
  }
  Task<void> remove_nodes(std::vector<std::string> node_ids) override {
    std::function<py::object()> start = [graph = graph_, node_ids] {
      // pybind11/stl.h turns the vector into a Python list.
      return graph.get().attr("remove_nodes")(py::cast(node_ids));
    };
    co_await await_ignoring(std::move(start));
  }
  Task<void> delete_node(std::string node_id) override {
    std::function<py::object()> start = [graph = graph_, node_id] { return graph.get().attr("delete_node")(node_id); };
    co_await await_ignoring(std::move(start));
  }

 private:
  PyRef graph_;
};

class PyLightRAG final : public gds::LightRAGInstance {
 public:
  PyLightRAG(PyRef rag, std::shared_ptr<gds::utils::LightRAGEMInvokerAdapter> embedding)
      : rag_(std::move(rag)), embedding_(std::move(embedding)) {
    // Reads the attribute once under the GIL at construction. `chunk_entity_relation_graph` then
    // always returns this same wrapper.
    Gil gil;
    graph_ = std::make_shared<PyGraphStorage>(PyRef(rag_.get().attr("chunk_entity_relation_graph")));
  }

  std::shared_ptr<gds::utils::LightRAGEMInvokerAdapter> embedding_func() const override { return embedding_; }

  Task<void> initialize_storages() override {
    // Without an embedding adapter the dimension is 0, and `set_embedding_dim` is skipped.
    std::int64_t dim = embedding_ ? embedding_->embedding_dim() : 0;
    std::function<py::object()> start = [rag = rag_, dim] {
      // Both calls run in one closure on the loop thread, so the dimension is set synchronously
      // before the `initialize_storages` awaitable is created.
      if (dim != 0) light_rag_glue().attr("set_embedding_dim")(rag.get(), dim);
      return light_rag_glue().attr("initialize_storages")(rag.get());
    };
    co_await await_ignoring(std::move(start));
  }
  Task<void> initialize_pipeline_status() override {
    // Goes through the glue with no LightRAG object at all.
    std::function<py::object()> start = [] { return light_rag_glue().attr("initialize_pipeline_status")(); };
    co_await await_ignoring(std::move(start));
  }
  Task<void> ainsert(std::vector<std::string> input, std::vector<std::string> ids) override {
    std::function<py::object()> start = [rag = rag_, input, ids] {
      // Both vectors become Python lists.
      return light_rag_glue().attr("ainsert")(rag.get(), py::cast(input), py::cast(ids));
    };
    co_await await_ignoring(std::move(start));
  }
  Task<json::value> aquery(std::string query, json::object kwargs) override {
    std::function<py::object()> start = [rag = rag_, query, kwargs] {
      return light_rag_glue().attr("aquery")(rag.get(), query, internal::to_python(kwargs));
    };
    co_return co_await internal::await_python<json::value>(std::move(start), internal::json_result());
  }
  Task<void> adelete_by_doc_id(std::string doc_id, json::object kwargs) override {
    std::function<py::object()> start = [rag = rag_, doc_id, kwargs] {
      return light_rag_glue().attr("adelete_by_doc_id")(rag.get(), doc_id, internal::to_python(kwargs));
    };
    co_await await_ignoring(std::move(start));
  }
  std::shared_ptr<gds::LightRAGGraphStorage> chunk_entity_relation_graph() const override { return graph_; }

 private:
  PyRef rag_;
  std::shared_ptr<gds::utils::LightRAGEMInvokerAdapter> embedding_;
  std::shared_ptr<PyGraphStorage> graph_;
};

// The process environment through os.environ: Python keeps its own copy of the
// environment (it never sees a variable set with setenv), and the framework's storages
// read that copy.
class PythonEnvironment final : public gds::EnvironmentVariables {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    Gil gil;
    // Reads Python's `os.environ`, so a variable set through `set` is seen here even though the C
    // environment never received it.
    py::object value = environ().attr("get")(name);
    if (value.is_none()) return std::nullopt;
    return value.cast<std::string>();
  }
  void set(const std::string& name, const std::string& value) override {
    Gil gil;
    environ()[py::str(name)] = py::str(value);
  }
  void unset(const std::string& name) override {
    Gil gil;
    // Popping with a None default makes unsetting an absent name a no-op rather than a KeyError.
    environ().attr("pop")(name, py::none());
  }

 private:
  // Imported on each use; the caller holds the GIL.
  static py::object environ() { return py::module_::import("os").attr("environ"); }
};

// ImportError naming the package, the environment and Python's error when the
// framework or a PostgreSQL driver cannot be imported.
void check_light_rag_packages() {
  // The bridge is started before the GIL is taken. `missing_package` gives None, or a (package,
  // Python error) pair that is cast to C++ under the GIL.
  internal::ensure_started();
  std::optional<std::pair<std::string, std::string>> missing;
  {
    Gil gil;
    py::object found = light_rag_glue().attr("missing_package")();
    if (!found.is_none()) {
      auto pair = found.cast<std::pair<std::string, std::string>>();
      missing = std::move(pair);
    }
  }
  if (!missing) {
    // The Python-backed environment is installed once per process, and only after a check that
    // found every package.
    static std::once_flag once;
    std::call_once(once, [] { gds::set_process_environment(std::make_shared<PythonEnvironment>()); });
    return;
  }
  std::string env = environment();
  throw tavlo_core::ImportError(missing->first +
                                " is required for LightRAGPostgresDataStore. Install the extra dependency: "
                                "tavlo-datastore[kg] into the Python environment '" +
                                (env.empty() ? "(the embedded Python's own)" : env) + "' (" + missing->second + ")");
}

std::string new_working_directory() {
  // `mkdtemp` replaces the trailing XXXXXX in place and creates the directory, so each build gets
  // a new, uniquely named folder under the temp directory.
  std::string pattern = (std::filesystem::temp_directory_path() / "lightrag_cache_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw tavlo_core::OSError("Cannot create a LightRAG working directory");
  return pattern;
}

// Rows of numbers from the framework's embedding input: one text or a list of texts.
std::vector<std::string> texts_of(const json::value& input) {
  // Returns texts, not numbers: "hi" gives {"hi"}, and ["a","b"] gives both items. A list
  // containing a non-string, or any other kind of value, throws TypeError.
  if (const auto* text = input.if_string()) return {std::string(*text)};
  std::vector<std::string> texts;
  if (const auto* list = input.if_array()) {
    for (const auto& item : *list) {
      if (!item.is_string()) throw tavlo_core::TypeError("Texts to embed must be str");
      texts.emplace_back(item.get_string());
    }
    return texts;
  }
  throw tavlo_core::TypeError("Texts to embed must be str or a list of str");
}

const json::value* argument(const json::array& args, const json::object& kwargs, std::size_t position,
                            std::string_view name) {
  // A positional argument wins over a keyword one. For example, empty args with kwargs {"texts":
  // ...} gives the kwargs entry; nullptr means neither was passed.
  if (position < args.size()) return &args[position];
  return kwargs.if_contains(name);
}

}  // namespace

}  // namespace tavlo_datastore::python_frameworks

namespace tavlo_datastore::graph_data_store {

std::shared_ptr<LightRAGPostgresDataStore> LightRAGPostgresDataStore::create(
    std::shared_ptr<tavlo_inference::BaseLMInvoker> lm_invoker, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
    Args args) {
  namespace pf = tavlo_datastore::python_frameworks;
  namespace internal = pf::internal;
  // A ready instance is wrapped as it is, skipping the package check and the adapters.
  if (args.instance) return from_instance(std::move(args.instance));

  // Throws ImportError before any adapter or Python object is made.
  pf::check_light_rag_packages();
  auto lm_adapter = std::make_shared<utils::LightRAGLMInvokerAdapter>(std::move(lm_invoker));
  auto em_adapter = utils::LightRAGEMInvokerAdapter::create(std::move(em_invoker));
  PostgresDBConfig config;
  // The host is overridden only when given; the other fields are copied as they are.
  if (args.postgres_db_host) config.host = *args.postgres_db_host;
  config.port = args.postgres_db_port;
  config.user = args.postgres_db_user;
  config.password = args.postgres_db_password;
  config.database = args.postgres_db_name;
  config.workspace = args.postgres_db_workspace;

  internal::NativeAsync embed = [em_adapter](boost::json::array a, boost::json::object k) -> tavlo_core::Task<internal::ToPython> {
    const boost::json::value* input = pf::argument(a, k, 0, "texts");
    if (!input) throw tavlo_core::TypeError("The embedding function needs the texts");
    // The rows become a float64 numpy array only later, on the loop thread.
    utils::EmbeddingRows rows = co_await em_adapter->call_func(pf::texts_of(*input));
    co_return [rows = std::move(rows)] { return internal::to_ndarray(rows); };
  };
  internal::NativeAsync llm = [lm_adapter](boost::json::array a, boost::json::object k) -> tavlo_core::Task<internal::ToPython> {
    const boost::json::value* prompt = pf::argument(a, k, 0, "prompt");
    if (!prompt || !prompt->is_string()) throw tavlo_core::TypeError("The language-model function needs a text prompt");
    std::optional<std::string> system_prompt;
    // Absent or non-string system prompts and non-array histories are left out rather than
    // rejected.
    if (const auto* s = pf::argument(a, k, 1, "system_prompt"); s && s->is_string()) system_prompt = std::string(s->get_string());
    std::optional<boost::json::array> history;
    if (const auto* h = pf::argument(a, k, 2, "history_messages"); h && h->is_array()) history = h->get_array();
    // The call goes through a copy of the adapter held in the coroutine frame.
    auto adapter = *lm_adapter;
    std::string text = co_await adapter(std::string(prompt->get_string()), std::move(system_prompt), std::move(history));
    co_return [text = std::move(text)] { return pybind11::object(pybind11::str(text)); };
  };

  // Set only when `build` completes; `build` captures it and the arguments by reference.
  std::shared_ptr<LightRAGInstance> instance;
  std::function<void()> build = [&] {
    // The working directory is created before the GIL is taken.
    std::string working_dir = pf::new_working_directory();
    internal::Gil gil;
    // An absent or empty `lm_invoke_kwargs` is sent as an empty dict.
    boost::json::object model_kwargs =
        args.lm_invoke_kwargs && !args.lm_invoke_kwargs->empty() ? *args.lm_invoke_kwargs : boost::json::object{};
    // Absent optional values are sent as None.
    pybind11::object max_tokens = em_adapter->max_token_size() ? pybind11::object(pybind11::int_(*em_adapter->max_token_size()))
                                                               : pybind11::object(pybind11::none());
    pybind11::object model_name = em_adapter->model_name() ? pybind11::object(pybind11::str(*em_adapter->model_name()))
                                                           : pybind11::object(pybind11::none());
    try {
      // Python errors from the glue's `build` are rethrown as their C++ kinds.
      pybind11::object rag = pf::light_rag_glue().attr("build")(
          internal::make_coroutine_function(embed), internal::make_coroutine_function(llm), em_adapter->embedding_dim(),
          max_tokens, em_adapter->send_dimensions(), model_name, internal::to_python(model_kwargs), working_dir,
          args.use_cache, internal::to_python(args.kwargs));
      instance = std::make_shared<pf::PyLightRAG>(internal::PyRef(rag), em_adapter);
    } catch (pybind11::error_already_set&) {
      std::rethrow_exception(internal::current_error());
    }
  };
  // `build` runs through `postgres_config_context_blocking` with the config.
  postgres_config_context_blocking(config, build);

  Parts parts;
  parts.instance = std::move(instance);
  parts.lm_adapter = std::move(lm_adapter);
  parts.em_adapter = std::move(em_adapter);
  parts.config = std::move(config);
  // The store keeps the package check as a callable.
  parts.check_packages = pf::check_light_rag_packages;
  return std::make_shared<LightRAGPostgresDataStore>(ConstructionKey{}, std::move(parts));
}

}  // namespace tavlo_datastore::graph_data_store
