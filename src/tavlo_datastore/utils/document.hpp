#pragma once
// The retrieval framework's document: what vector-store adapters take and return.

#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace tavlo_datastore::utils {

struct Document {
  std::optional<std::string> id{};
  std::string page_content{};
  boost::json::object metadata{};

  bool operator==(const Document&) const = default;
};

}  // namespace tavlo_datastore::utils
