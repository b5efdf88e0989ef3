/*
 * Reads the named options of ElasticsearchDataStore.with_vector into an ElasticsearchVectorOptions
 * whose fields start at their defaults, so an absent key keeps its default. Most keys are read as
 * given, the retrieval strategy through its own reader and the batch size through the shared
 * batch-size reader, and finish runs once after every read.
 */
#include "tavlo_datastore/data_store/elasticsearch/options.hpp"

#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

namespace json = boost::json;

ElasticsearchVectorOptions ElasticsearchVectorOptions::from_kwargs(json::object kwargs) {
  ElasticsearchVectorOptions options;
  // The label is the call name the reader's errors carry.
  KeywordArguments in("ElasticsearchDataStore.with_vector", std::move(kwargs));
  in.read("index_name", options.index_name);
  in.read("query_field", options.query_field);
  in.read("vector_query_field", options.vector_query_field);
  in.read("retrieval_strategy", options.retrieval_strategy,
          [](const json::value& s) -> std::optional<DenseVectorStrategy> {
            // Null gives no strategy, {} gives hybrid false and {"hybrid": true} gives hybrid
            // true; {"hybrid": 1}, {"hybrid": true, "x": 1} or a string is a DatastoreTypeError
            // naming the value's type.
            if (s.is_null()) return std::nullopt;
            const json::object* o = s.if_object();
            const json::value* hybrid = o ? o->if_contains("hybrid") : nullptr;
            if (!o || o->size() != (hybrid ? 1u : 0u) || (hybrid && !hybrid->is_bool())) {
              throw DatastoreTypeError("`retrieval_strategy` must be an instance of DenseVectorStrategy, got " +
                                       std::string(internal::py_type_name(s)) +
                                       ". Pass a value of the supported type and retry.");
            }
            return DenseVectorStrategy{.hybrid = hybrid && hybrid->get_bool()};
          });
  in.read("distance_strategy", options.distance_strategy);
  in.read("default_batch_size", options.default_batch_size, core::capabilities::default_batch_size_option);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::elasticsearch
