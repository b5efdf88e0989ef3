#include "tavlo_datastore/data_store/constructor_options.hpp"

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::data_store {

const boost::json::value& KeywordArguments::required(std::string_view name) {
  const auto* value = optional(name);
  if (value == nullptr) {
    throw tavlo_core::TypeError(function_ + "() missing 1 required positional argument: '" + std::string(name) + "'");
  }
  return *value;
}

const boost::json::value* KeywordArguments::optional(std::string_view name) {
  read_.emplace(name);
  return arguments_.if_contains(name);
}

void KeywordArguments::finish() const {
  for (const auto& entry : arguments_) {
    if (!read_.contains(std::string_view(entry.key()))) {
      throw tavlo_core::TypeError(function_ + "() got an unexpected keyword argument '" + std::string(entry.key()) +
                                  "'");
    }
  }
}

}  // namespace tavlo_datastore::data_store
