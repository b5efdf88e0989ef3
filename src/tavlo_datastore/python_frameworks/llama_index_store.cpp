// The LlamaIndex framework in the embedded interpreter behind the C++ interfaces of
// graph_data_store/llama_index_framework.hpp, and the Python proxies of the LlamaIndex
// adapters. The framework store's blocking calls run on the bridge's worker thread; its
// asynchronous query, which blocks inside the coroutine, runs on a thread of the loop's
// executor, so that it never holds the loop the other framework stores share.

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/llama_index_neo4j_graph_rag_data_store.hpp"
#include "tavlo_datastore/python_frameworks/bridge.hpp"
#include "tavlo_datastore/python_frameworks/graph_rag_binding_internal.hpp"
#include "tavlo_datastore/python_frameworks/glue_sources.hpp"

#include <pybind11/stl.h>

namespace tavlo_datastore::python_frameworks {

namespace json = boost::json;
namespace py = pybind11;
namespace gds = tavlo_datastore::graph_data_store;
namespace gu = tavlo_datastore::graph_data_store::utils;
using internal::Gil;
using internal::NativeAsync;
using internal::PyRef;
using internal::ToPython;
using tavlo_core::Task;

namespace {

// The module is loaded only on the first call. Its released reference is never dropped, so the
// static pointer stays valid, and each call returns a new borrowed reference to it.
py::object llama_index_glue() {
  static PyObject* module = internal::load_module("_tavlo_llama_index", glue::llama_index,
                                                  "<tavlo_datastore>/python_frameworks/glue/llama_index.py")
                                .release()
                                .ptr();
  return py::reinterpret_borrow<py::object>(module);
}


// Holds one Python property graph store. Each override calls the glue function of the same
// purpose, passing the store first and converting the JSON arguments to Python inside the job.
class PyPropertyGraphStore final : public gds::LlamaIndexPropertyGraphStore {
 public:
  explicit PyPropertyGraphStore(PyRef store) : store_(std::move(store)) {}
  const PyRef& object() const noexcept { return store_; }

  Task<json::value> astructured_query(std::string query, json::object kwargs) override {
    // Captures copies of the store, query and kwargs, so the callable owns everything it needs
    // when it later runs away from this frame. Its Python result is turned into JSON by
    // json_result.
    std::function<py::object()> start = [store = store_, query, kwargs] {
      return llama_index_glue().attr("astructured_query")(store.get(), query, internal::to_python(kwargs));
    };
    co_return co_await internal::await_python<json::value>(std::move(start), internal::json_result());
  }
  Task<json::value> structured_query(std::string query, json::object kwargs) override {
    auto store = store_;
    // The Python call and both conversions happen inside the job, on the thread that run_blocking
    // uses, not in the coroutine.
    auto job = [store, query, kwargs]() -> json::value {
      return internal::from_python(
          llama_index_glue().attr("structured_query")(store.get(), query, internal::to_python(kwargs)));
    };
    co_return co_await internal::run_blocking(std::move(job));
  }
  Task<void> delete_(std::optional<std::vector<std::string>> ids, std::optional<json::object> properties) override {
    auto store = store_;
    auto job = [store, ids, properties] {
      // An absent argument becomes Python None, while a present but empty one stays empty: nullopt
      // ids give None, and an empty vector gives [].
      py::object py_ids = ids ? py::object(py::cast(*ids)) : py::object(py::none());
      py::object py_properties = properties ? internal::to_python(*properties) : py::object(py::none());
      llama_index_glue().attr("delete")(store.get(), py_ids, py_properties);
    };
    co_await internal::run_blocking(std::move(job));
  }

 private:
  PyRef store_;
};

class PythonLlamaIndex final : public gds::LlamaIndexFramework {
 public:
  void load() override {
    // The message names the packages and the install extra for when the glue cannot be loaded.
    internal::load_framework(llama_index_glue,
                             "llama-index-core and llama-index-graph-stores-neo4j are required for "
                             "LlamaIndexNeo4jGraphRAGDataStore. Install the extra dependency: tavlo-datastore[kg]");
  }

  std::shared_ptr<gds::LlamaIndexPropertyGraphStore> make_neo4j_property_graph_store(json::object kwargs) override {
    // Connecting blocks: it runs on the bridge's worker thread, not the loop.
    auto job = [kwargs] { return PyRef(llama_index_glue().attr("make_store")(internal::to_python(kwargs))); };
    // Capturing job by reference holds only because run_synchronously returns before job leaves
    // scope.
    std::function<Task<PyRef>()> make = [&job] { return internal::run_blocking(job); };
    PyRef store = gu::run_synchronously(std::move(make));
    return std::make_shared<PyPropertyGraphStore>(std::move(store));
  }
};

// A Python callable over a blocking C++ function of JSON arguments: it runs without the
// GIL, and its C++ errors reach Python as themselves.
template <class F>
py::object blocking_function(F fn) {
  // The arguments are converted while the GIL is held; then fn runs with the GIL released. fn
  // returns a callable instead of a Python object, so Python objects are built only after the GIL
  // is taken back.
  return py::cpp_function([fn = std::move(fn)](py::args args) -> py::object {
    json::value arguments = internal::from_python(args, true);
    std::function<py::object()> result;
    {
      py::gil_scoped_release unlocked;
      try {
        result = fn(arguments.as_array());
      } catch (...) {
        // The GIL is taken again before raise_in_python, because setting a Python error needs it.
        py::gil_scoped_acquire locked;
        internal::raise_in_python();
      }
    }
    // Runs after the unlocked scope has closed, so the GIL is held again here.
    return result();
  });
}

// A non-list throws "Expected a list of texts"; ["a", 1] throws "Texts to embed must be str" at
// the second item.
std::vector<std::string> texts_of(const json::value& value) {
  std::vector<std::string> texts;
  const json::array* list = value.if_array();
  if (!list) throw tavlo_core::TypeError("Expected a list of texts");
  for (const auto& item : *list) {
    if (!item.is_string()) throw tavlo_core::TypeError("Texts to embed must be str");
    texts.emplace_back(item.get_string());
  }
  return texts;
}

std::string text_of(const json::value& value) {
  if (!value.is_string()) throw tavlo_core::TypeError("Expected a text");
  return std::string(value.get_string());
}

// A missing positional argument reads as JSON null instead of going out of range: at([], 0) gives
// null, which text_of then rejects with TypeError.
const json::value& at(const json::array& a, std::size_t i) {
  static const json::value none;
  return i < a.size() ? a[i] : none;
}

// Lenient on purpose: a non-list gives no messages, and each item gives exactly one message.
// [{"role":"user"}, 5] gives two, the first with only a role and the second empty.
std::vector<gu::LlamaIndexChatMessage> chat_messages(const json::value& value) {
  std::vector<gu::LlamaIndexChatMessage> messages;
  if (const auto* list = value.if_array()) {
    for (const auto& item : *list) {
      const json::object* m = item.if_object();
      gu::LlamaIndexChatMessage message;
      if (const json::value* role = m ? m->if_contains("role") : nullptr; role && role->is_string()) {
        message.role = std::string(role->get_string());
      }
      if (const json::value* content = m ? m->if_contains("content") : nullptr; content && content->is_string()) {
        message.content = std::string(content->get_string());
      }
      messages.push_back(std::move(message));
    }
  }
  return messages;
}

// Anything but an object, including a missing argument, gives empty options.
json::object options_of(const json::value& value) { return value.is_object() ? value.get_object() : json::object(); }

json::object response_json(const gu::LlamaIndexChatResponse& response) {
  json::object out;
  // An absent content or delta becomes JSON null, so Python always sees the keys content, delta
  // and raw.
  out["content"] = response.message.content ? json::value(*response.message.content) : json::value(nullptr);
  out["delta"] = response.delta ? json::value(*response.delta) : json::value(nullptr);
  out["raw"] = response.raw;
  return out;
}

// The cast to a Python list happens only when the callable is run, which blocking_function does
// with the GIL held.
std::function<py::object()> vector_result(std::vector<double> v) {
  return [v = std::move(v)] { return py::object(py::cast(v)); };
}

}  // namespace

namespace internal {

PyRef llama_index_store_object(const gds::LlamaIndexPropertyGraphStore& store) {
  // Only stores built by make_neo4j_property_graph_store give their Python object; any other
  // implementation gives an empty PyRef.
  if (const auto* py_store = dynamic_cast<const PyPropertyGraphStore*>(&store)) return py_store->object();
  return PyRef();
}

PyRef llama_index_embedding_proxy(std::shared_ptr<gu::LlamaIndexEMInvokerAdapter> adapter) {
  ensure_started();
  // Each function captures the adapter's shared_ptr, so the adapter lives as long as the Python
  // functions do. A missing or non-string first argument throws TypeError.
  NativeAsync aget = [adapter](json::array a, json::object) -> Task<ToPython> {
    co_return vector_result(co_await adapter->_aget_text_embedding(text_of(at(a, 0))));
  };
  NativeAsync aget_query = [adapter](json::array a, json::object) -> Task<ToPython> {
    co_return vector_result(co_await adapter->_aget_query_embedding(text_of(at(a, 0))));
  };
  NativeAsync aget_texts = [adapter](json::array a, json::object) -> Task<ToPython> {
    auto vectors = co_await adapter->_aget_text_embeddings(texts_of(at(a, 0)));
    co_return [vectors = std::move(vectors)] { return py::object(py::cast(vectors)); };
  };
  // The GIL is held from here until return, while building the dict and calling the glue.
  Gil gil;
  py::dict functions;
  functions["aget_text"] = make_coroutine_function(aget);
  functions["aget_query"] = make_coroutine_function(aget_query);
  functions["aget_texts"] = make_coroutine_function(aget_texts);
  functions["get_text"] = blocking_function([adapter](const json::array& a) {
    return vector_result(adapter->_get_text_embedding(text_of(at(a, 0))));
  });
  functions["get_query"] = blocking_function([adapter](const json::array& a) {
    return vector_result(adapter->_get_query_embedding(text_of(at(a, 0))));
  });
  functions["get_texts"] = blocking_function([adapter](const json::array& a) -> std::function<py::object()> {
    auto vectors = adapter->_get_text_embeddings(texts_of(at(a, 0)));
    return [vectors = std::move(vectors)] { return py::object(py::cast(vectors)); };
  });
  // The embedding model name, batch size and kwargs are read from the adapter once, when the proxy
  // is built.
  try {
    return PyRef(llama_index_glue().attr("embedding_proxy")(functions, adapter->model_name(),
                                                           adapter->embed_batch_size(), to_python(adapter->kwargs())));
  } catch (py::error_already_set&) {
    // A Python error raised by the glue is rethrown as the C++ exception that current_error gives.
    std::rethrow_exception(current_error());
  }
}

PyRef llama_index_llm_proxy(std::shared_ptr<gu::LlamaIndexLMInvokerAdapter> adapter) {
  ensure_started();
  NativeAsync achat = [adapter](json::array a, json::object) -> Task<ToPython> {
    auto response = co_await adapter->achat(chat_messages(at(a, 0)), options_of(at(a, 1)));
    co_return [out = response_json(response)] { return to_python(out); };
  };
  // The arguments are ignored, and the adapter's result is discarded.
  NativeAsync acomplete = [adapter](json::array, json::object) -> Task<ToPython> {
    co_await adapter->acomplete("");
    co_return ToPython();
  };
  Gil gil;
  py::dict functions;
  functions["achat"] = make_coroutine_function(achat);
  functions["chat"] = blocking_function([adapter](const json::array& a) -> std::function<py::object()> {
    auto response = adapter->chat(chat_messages(at(a, 0)), options_of(at(a, 1)));
    return [out = response_json(response)] { return to_python(out); };
  });
  functions["metadata"] = blocking_function([adapter](const json::array&) -> std::function<py::object()> {
    auto m = adapter->metadata();
    json::object out;
    out["model_name"] = m.model_name;
    out["is_chat_model"] = m.is_chat_model;
    out["is_function_calling_model"] = m.is_function_calling_model;
    return [out = std::move(out)] { return to_python(out); };
  });
  // The name selects which adapter method runs with empty input. Every name that gets past those
  // calls then reaches the blocking acomplete call.
  functions["unsupported"] = blocking_function([adapter](const json::array& a) -> std::function<py::object()> {
    std::string which = text_of(at(a, 0));
    if (which == "complete") adapter->complete("");
    if (which == "stream_chat") adapter->stream_chat({});
    if (which == "stream_complete") adapter->stream_complete("");
    if (which == "astream_chat") adapter->astream_chat({});
    if (which == "astream_complete") adapter->astream_complete("");
    tavlo_core::syncify(adapter->acomplete(""));
    return {};
  });
  try {
    return PyRef(llama_index_glue().attr("llm_proxy")(functions, to_python(adapter->kwargs())));
  } catch (py::error_already_set&) {
    std::rethrow_exception(current_error());
  }
}

}  // namespace internal

}  // namespace tavlo_datastore::python_frameworks

namespace tavlo_datastore::graph_data_store {

std::shared_ptr<LlamaIndexFramework> llama_index_framework() {
  // One framework instance is shared by every caller in the process.
  static auto framework = std::make_shared<python_frameworks::PythonLlamaIndex>();
  return framework;
}

std::shared_ptr<LlamaIndexNeo4jGraphRAGDataStore> LlamaIndexNeo4jGraphRAGDataStore::create(std::string url,
                                                                                           std::string username,
                                                                                           std::string password,
                                                                                           Args args) {
  // This overload always uses the shared LlamaIndex framework above.
  return create(llama_index_framework(), std::move(url), std::move(username), std::move(password), std::move(args));
}

}  // namespace tavlo_datastore::graph_data_store
