/*
 * Binds the named options of OpenSearchDataStore.with_vector into an OpenSearchVectorOptions. Each
 * known key is read into the field whose default it overrides, the batch size goes through the
 * capability's own converter, and the engine is checked as text before it is parsed.
 */
#include "tavlo_datastore/data_store/opensearch/options.hpp"

#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::opensearch {

namespace json = boost::json;

OpenSearchVectorOptions OpenSearchVectorOptions::from_kwargs(json::object kwargs) {
  OpenSearchVectorOptions options;
  KeywordArguments in("OpenSearchDataStore.with_vector", std::move(kwargs));
  in.read("index_name", options.index_name);
  in.read("query_field", options.query_field);
  in.read("vector_query_field", options.vector_query_field);
  in.read("retrieval_strategy", options.retrieval_strategy);
  in.read("distance_strategy", options.distance_strategy);
  // A non-string engine, such as 3, is rejected here with a ValueError naming its repr, because
  // parse_enum takes only text.
  in.read("engine", options.engine, [](const json::value& v) {
    if (!v.is_string()) {
      throw tavlo_core::ValueError(internal::py_repr(v) + " is not a valid OpenSearchVectorEngine");
    }
    return internal::parse_enum<OpenSearchVectorEngine>(v.get_string());
  });
  in.read("default_batch_size", options.default_batch_size, core::capabilities::default_batch_size_option);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::opensearch
