// The Graphiti framework in the embedded interpreter behind the C++ interfaces of
// graph_data_store/graphiti_framework.hpp, with Python proxies on the framework's
// bases forwarding to the C++ adapters.

#include <map>
#include <mutex>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/graphiti_neo4j_graph_rag_data_store.hpp"
#include "tavlo_datastore/graph_data_store/utils/graphiti_em_invoker_adapter.hpp"
#include "tavlo_datastore/graph_data_store/utils/graphiti_lm_invoker_adapter.hpp"
#include "tavlo_datastore/graph_data_store/utils/graphiti_rerankers/no_op_graphiti_reranker.hpp"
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

// Callers hold the GIL. The first call loads the module; its reference is released into a
// function-local static so it is never dropped. Each later call returns a new borrowed reference
// to that same module object.
py::object graphiti_glue() {
  static PyObject* module =
      internal::load_module("_tavlo_graphiti", glue::graphiti, "<tavlo_datastore>/python_frameworks/glue/graphiti.py")
          .release()
          .ptr();
  return py::reinterpret_borrow<py::object>(module);
}


// Positional argument `i`, or a JSON null when the call passed fewer arguments, so callers test
// the value's kind instead of the count. For example, with two arguments, `i` = 3 yields the
// static null. The static lets a reference be returned in that case too.
const json::value& arg(const json::array& args, std::size_t i) {
  static const json::value none;
  return i < args.size() ? args[i] : none;
}

// A missing argument reads as null and so fails the string test like any other non-string,
// throwing TypeError.
std::string text_arg(const json::array& args, std::size_t i) {
  const json::value& v = arg(args, i);
  if (!v.is_string()) throw tavlo_core::TypeError("Expected a text argument");
  return std::string(v.get_string());
}

// One non-string item fails the whole call rather than being skipped. An empty list gives an empty
// vector; a missing or non-list argument throws.
std::vector<std::string> texts_arg(const json::array& args, std::size_t i) {
  std::vector<std::string> out;
  const json::array* list = arg(args, i).if_array();
  if (!list) throw tavlo_core::TypeError("Expected a list of texts");
  for (const auto& item : *list) {
    if (!item.is_string()) throw tavlo_core::TypeError("Texts to embed must be str");
    out.emplace_back(item.get_string());
  }
  return out;
}

// The vectors are moved into the closure; `py::cast` runs only later, when the loop thread builds
// the result under the GIL.
ToPython vectors_to_python(std::vector<tavlo_inference::Vector> vectors) {
  return [vectors = std::move(vectors)] { return py::object(py::cast(vectors)); };
}

// The object is moved into the closure and converted to a dict only when the loop thread calls it.
ToPython object_to_python(json::object value) {
  return [value = std::move(value)] { return internal::to_python(value); };
}

// The response models of one adapter, one per Python type (by the glue's key).
class ResponseModels {
 public:
  // The spec must be a three-element array whose first item is an integer key; anything else
  // yields nullptr, meaning no response model. The first spec seen for a key wins: later specs
  // with that key return the cached model without rereading its name or schema. A non-string name
  // becomes empty, and a non-object schema leaves `json_schema` at its default.
  gu::GraphitiResponseModelPtr get(const json::value& spec) {
    const json::array* parts = spec.if_array();
    if (!parts || parts->size() != 3 || !(*parts)[0].is_int64()) return nullptr;
    std::int64_t key = (*parts)[0].get_int64();
    std::lock_guard lock(mutex_);
    auto found = models_.find(key);
    if (found != models_.end()) return found->second;
    auto model = std::make_shared<gu::GraphitiResponseModel>();
    model->name = (*parts)[1].is_string() ? std::string((*parts)[1].get_string()) : std::string();
    if (const auto* schema = (*parts)[2].if_object()) model->json_schema = *schema;
    // Captures only the key, not this cache. Takes the GIL itself, which works whether or not the
    // caller already holds it because the Gil is re-entrant. Python errors are rethrown as their
    // C++ kinds.
    model->construct_empty = [key] {
      Gil gil;
      try {
        return internal::from_python(graphiti_glue().attr("construct_empty")(key)).as_object();
      } catch (py::error_already_set&) {
        std::rethrow_exception(internal::current_error());
      }
    };
    model->validate = [key](const json::object& fields) {
      Gil gil;
      try {
        return internal::from_python(graphiti_glue().attr("validate")(key, internal::to_python(fields))).as_object();
      } catch (py::error_already_set&) {
        std::rethrow_exception(internal::current_error());
      }
    };
    models_.emplace(key, model);
    return model;
  }

 private:
  // Guards `models_`, since calls for several generations may look up models at the same time.
  std::mutex mutex_;
  std::map<std::int64_t, gu::GraphitiResponseModelPtr> models_;
};

// Forwards Cypher queries to the Python client. Each run awaits the glue's `run_query` on the loop
// thread and keeps only the rows that are JSON objects.
class PyNeo4jClient final : public gds::GraphitiNeo4jClient {
 public:
  explicit PyNeo4jClient(PyRef client) : client_(std::move(client)) {}

  Task<std::vector<json::object>> run(std::string query, json::object parameters,
                                      std::optional<std::string> database) override {
    // The closure copies the client and the arguments because it runs later on the loop thread. A
    // `database` of nullopt becomes None.
    std::function<py::object()> start = [client = client_, query, parameters, database] {
      py::object db = database ? py::object(py::str(*database)) : py::object(py::none());
      return graphiti_glue().attr("run_query")(client.get(), query, internal::to_python(parameters), db);
    };
    json::value rows = co_await internal::await_python<json::value>(std::move(start), internal::json_result());
    std::vector<json::object> records;
    // A result that is not a list gives no records. Rows that are not objects are dropped rather
    // than failing the call.
    if (auto* list = rows.if_array()) {
      for (auto& row : *list) {
        if (auto* object = row.if_object()) records.push_back(std::move(*object));
      }
    }
    co_return records;
  }

 private:
  PyRef client_;
};

// Holds the Python driver only so that `make_graphiti` can find it again through `dynamic_cast`.
class PyGraphDriver final : public gds::GraphitiGraphDriver {
 public:
  explicit PyGraphDriver(PyRef driver) : driver_(std::move(driver)) {}
  const PyRef& object() const noexcept { return driver_; }

 private:
  PyRef driver_;
};

class PyGraphiti final : public gds::GraphitiInstance {
 public:
  explicit PyGraphiti(PyRef graphiti) : graphiti_(std::move(graphiti)) {}
  const PyRef& object() const noexcept { return graphiti_; }

  Task<json::value> add_episode(gds::GraphitiEpisodeArgs args) override {
    // The reference time crosses as an integer count of microseconds since the clock's epoch; for
    // example, 1.5 s after the epoch becomes 1500000.
    std::int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(args.reference_time.time_since_epoch()).count();
    // The arguments are moved into the closure, which runs on the loop thread. An absent
    // `group_id` becomes None.
    std::function<py::object()> start = [g = graphiti_, args = std::move(args), micros] {
      py::object group = args.group_id ? py::object(py::str(*args.group_id)) : py::object(py::none());
      return graphiti_glue().attr("add_episode")(g.get(), args.name, args.episode_body, args.source_description, micros,
                                                group, internal::to_python(args.kwargs));
    };
    co_return co_await internal::await_python<json::value>(std::move(start), internal::json_result());
  }
  Task<json::value> search(std::string query, json::object kwargs) override {
    std::function<py::object()> start = [g = graphiti_, query, kwargs] {
      return graphiti_glue().attr("search")(g.get(), query, internal::to_python(kwargs));
    };
    co_return co_await internal::await_python<json::value>(std::move(start), internal::json_result());
  }
  Task<void> remove_episode(std::string episode_uuid) override {
    // Calls the Graphiti object's own method rather than the glue; its result is discarded.
    std::function<py::object()> start = [g = graphiti_, episode_uuid] {
      return g.get().attr("remove_episode")(episode_uuid);
    };
    std::function<void(py::handle)> finish = [](py::handle) {};
    co_await internal::await_on_loop(std::move(start), std::move(finish));
  }
  std::shared_ptr<gds::GraphitiNeo4jClient> neo4j_client() const override {
    // Runs synchronously under the GIL on the calling thread. A None client from the glue gives
    // nullptr.
    Gil gil;
    py::object client = graphiti_glue().attr("neo4j_client")(graphiti_.get());
    if (client.is_none()) return nullptr;
    return std::make_shared<PyNeo4jClient>(PyRef(client));
  }

 private:
  PyRef graphiti_;
};

// An absent adapter puts None in its slot of `make_proxies` instead of a coroutine function.
py::object coroutine_or_none(bool present, NativeAsync fn) {
  return present ? internal::make_coroutine_function(std::move(fn)) : py::object(py::none());
}

class PythonGraphiti final : public gds::GraphitiFramework {
 public:
  void load() override {
    internal::load_framework(graphiti_glue,
                             "graphiti-core is required for the Graphiti stores. Install the extra dependency: "
                             "tavlo-datastore[kg]");
  }

  // Runs synchronously; Python errors are rethrown as their C++ kinds.
  std::shared_ptr<gds::GraphitiGraphDriver> make_neo4j_driver(json::object options) override {
    Gil gil;
    try {
      return std::make_shared<PyGraphDriver>(PyRef(graphiti_glue().attr("make_driver")(internal::to_python(options))));
    } catch (py::error_already_set&) {
      std::rethrow_exception(internal::current_error());
    }
  }

  std::shared_ptr<gds::GraphitiInstance> make_graphiti(gds::GraphitiConstruction c) override {
    // One response-model cache per instance, shared by both language-model functions. The adapters
    // are captured by shared_ptr, so they live as long as the Python coroutine functions built
    // from them.
    auto models = std::make_shared<ResponseModels>();
    auto llm = c.llm_client;
    auto embedder = c.embedder;
    auto reranker = c.cross_encoder;
    NativeAsync generate_response = [llm, models](json::array a, json::object) -> Task<ToPython> {
      // An item that is not an object, or lacks a string role or content, still adds a message
      // with those fields left default. Missing trailing arguments fall back to defaults: a call
      // passing only messages and spec gets max_tokens 16384 and size "medium".
      std::vector<gu::GraphitiMessage> messages;
      if (const auto* items = arg(a, 0).if_array()) {
        for (const auto& item : *items) {
          const json::object* m = item.if_object();
          const json::value* role = m ? m->if_contains("role") : nullptr;
          const json::value* content = m ? m->if_contains("content") : nullptr;
          gu::GraphitiMessage message;
          if (role && role->is_string()) message.role = std::string(role->get_string());
          if (content && content->is_string()) message.content = std::string(content->get_string());
          messages.push_back(std::move(message));
        }
      }
      auto model = models->get(arg(a, 1));
      std::int64_t max_tokens = arg(a, 2).is_int64() ? arg(a, 2).get_int64() : 16384;
      std::string size = arg(a, 3).is_string() ? std::string(arg(a, 3).get_string()) : std::string("medium");
      json::object out = co_await llm->_generate_response(std::move(messages), std::move(model), max_tokens, size);
      co_return object_to_python(std::move(out));
    };
    NativeAsync generate = [llm, models](json::array a, json::object) -> Task<ToPython> {
      auto model = models->get(arg(a, 1));
      json::object out = co_await llm->generate(text_arg(a, 0), std::move(model));
      co_return object_to_python(std::move(out));
    };
    // The input goes to the embedder as the raw JSON value. A type name that is not text becomes
    // empty.
    NativeAsync create = [embedder](json::array a, json::object) -> Task<ToPython> {
      std::string type_name = arg(a, 1).is_string() ? std::string(arg(a, 1).get_string()) : std::string();
      tavlo_inference::Vector v = co_await embedder->create(arg(a, 0), type_name);
      co_return [v = std::move(v)] { return py::object(py::cast(v)); };
    };
    NativeAsync create_batch = [embedder](json::array a, json::object) -> Task<ToPython> {
      // A non-list input becomes an empty array. Non-string names become empty strings, so names
      // stay aligned with inputs by position.
      json::array inputs = arg(a, 0).is_array() ? arg(a, 0).get_array() : json::array();
      std::vector<std::string> names;
      if (const auto* list = arg(a, 1).if_array()) {
        for (const auto& n : *list) names.push_back(n.is_string() ? std::string(n.get_string()) : std::string());
      }
      co_return vectors_to_python(co_await embedder->create_batch(std::move(inputs), std::move(names)));
    };
    NativeAsync create_embeddings = [embedder](json::array a, json::object) -> Task<ToPython> {
      co_return vectors_to_python(co_await embedder->create_embeddings(texts_arg(a, 0)));
    };
    NativeAsync rank = [reranker](json::array a, json::object) -> Task<ToPython> {
      auto ranked = co_await reranker->rank(text_arg(a, 0), texts_arg(a, 1));
      co_return [ranked = std::move(ranked)] { return py::object(py::cast(ranked)); };
    };

    // The GIL is taken only after the closures are built, since building them touches no Python
    // object; `make_coroutine_function` needs it held.
    Gil gil;
    try {
      // Only the first three entries of the returned tuple are handed to `make_graphiti`.
      py::tuple proxies = graphiti_glue().attr("make_proxies")(
          coroutine_or_none(llm != nullptr, generate_response), coroutine_or_none(llm != nullptr, generate),
          coroutine_or_none(embedder != nullptr, create), coroutine_or_none(embedder != nullptr, create_batch),
          coroutine_or_none(embedder != nullptr, create_embeddings), coroutine_or_none(reranker != nullptr, rank));
      // A null driver, or one not made by this binding, is passed as None.
      auto* driver = dynamic_cast<PyGraphDriver*>(c.graph_driver.get());
      py::object graph_driver = driver ? driver->object().get() : py::object(py::none());
      py::object graphiti = graphiti_glue().attr("make_graphiti")(graph_driver, proxies[0], proxies[1], proxies[2],
                                                                  internal::to_python(c.kwargs));
      return std::make_shared<PyGraphiti>(PyRef(graphiti));
    } catch (py::error_already_set&) {
      std::rethrow_exception(internal::current_error());
    }
  }
};

}  // namespace

namespace internal {

// Recognises only instances of this binding's own class; any other implementation gets an empty
// PyRef.
PyRef graphiti_object(const gds::GraphitiInstance& instance) {
  if (const auto* py_instance = dynamic_cast<const PyGraphiti*>(&instance)) return py_instance->object();
  return PyRef();
}

// Starts the bridge before taking the GIL. The failure is formatted as "<type name>: <message>"
// while the GIL is held, and the error is thrown only after it is released. For example, with
// environment "/venv" and failure "ImportError: x", the message ends "into the Python environment
// '/venv' (ImportError: x)". An empty environment is shown as "(the embedded Python's own)".
void load_framework(py::object (*glue)(), const std::string& required) {
  ensure_started();
  std::string failure;
  {
    Gil gil;
    try {
      glue().attr("load")();
    } catch (py::error_already_set& e) {
      failure = std::string(py::str(e.type().attr("__name__"))) + ": " + std::string(py::str(e.value()));
    }
  }
  if (failure.empty()) return;
  std::string env = environment();
  throw tavlo_core::ImportError(required + " into the Python environment '" +
                                (env.empty() ? std::string("(the embedded Python's own)") : env) + "' (" + failure + ")");
}

void raise_in_python() {
  std::exception_ptr error = current_error();
  py::object exception = error_to_python(error);
  // Sets the exception instance with its own type as the pending Python error; `error_already_set`
  // then carries it back through pybind11 to the Python caller.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

}  // namespace internal

}  // namespace tavlo_datastore::python_frameworks

namespace tavlo_datastore::graph_data_store {

std::shared_ptr<GraphitiFramework> graphiti_framework() {
  // A single framework per process, created on first call; the function-local static initialises
  // only once.
  static auto framework = std::make_shared<python_frameworks::PythonGraphiti>();
  return framework;
}

std::shared_ptr<GraphitiNeo4jGraphRAGDataStore> GraphitiNeo4jGraphRAGDataStore::create(std::string url,
                                                                                       std::string username,
                                                                                       std::string password, Args args) {
  // This overload always uses that process-wide Python-backed framework.
  return create(graphiti_framework(), std::move(url), std::move(username), std::move(password), std::move(args));
}

}  // namespace tavlo_datastore::graph_data_store
