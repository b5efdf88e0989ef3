#include "tavlo_datastore/data_store/constructor_options.hpp"

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::data_store {

const boost::json::value& ConstructorOptions::required(std::string_view name) {
  const auto* value = optional(name);
  if (value == nullptr) {
    throw tavlo_core::TypeError(class_name_ + ".__init__() missing 1 required positional argument: '" +
                                std::string(name) + "'");
  }
  return *value;
}

const boost::json::value* ConstructorOptions::optional(std::string_view name) {
  read_.emplace(name);
  return options_.if_contains(name);
}

void ConstructorOptions::finish() const {
  for (const auto& entry : options_) {
    if (!read_.contains(std::string_view(entry.key()))) {
      throw tavlo_core::TypeError(class_name_ + ".__init__() got an unexpected keyword argument '" +
                                  std::string(entry.key()) + "'");
    }
  }
}

}  // namespace tavlo_datastore::data_store
