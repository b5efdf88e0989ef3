#pragma once
// The records that describe a read, update or delete of the relational SQL data
// store: equality conditions and the options of a read. Distinct from the filter
// model's QueryFilter / QueryOptions (tavlo_datastore::core::filters) and from the
// simple pair of tavlo_datastore::utils.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavlo_datastore::sql_data_store {

// The conditions that select rows: each entry names a column and the value the
// column must hold; a row is selected when every entry holds. An empty map is valid.
class QueryFilter {
 public:
  struct Fields {
    std::optional<boost::json::object> conditions{};  // required
  };

  // Raises tavlo_core::ValidationError ("conditions": "Field required") without
  // conditions.
  explicit QueryFilter(Fields fields);
  // From a dictionary: "conditions" must be a map; other keys are ignored.
  static QueryFilter from_json(const boost::json::value& input);

  const boost::json::object& conditions() const noexcept { return conditions_; }

 private:
  boost::json::object conditions_;
};

// The columns of a read (none: every column of the model), one sort column, the
// direction and a row limit. Nothing is checked beyond the kinds of the values: a
// limit of zero or below, or a column the table lacks, is the store's to handle.
class QueryOptions {
 public:
  struct Fields {
    std::optional<std::vector<std::string>> columns{};
    std::optional<std::string> order_by{};
    bool order_desc = false;
    std::optional<std::int64_t> limit{};
  };

  QueryOptions() = default;
  explicit QueryOptions(Fields fields);
  // From a dictionary; a value of the wrong kind raises tavlo_core::ValidationError
  // naming the field, and keys that are not fields ("fields", "offset", ...) are
  // ignored.
  static QueryOptions from_json(const boost::json::value& input);

  const std::optional<std::vector<std::string>>& columns() const noexcept { return columns_; }
  const std::optional<std::string>& order_by() const noexcept { return order_by_; }
  bool order_desc() const noexcept { return order_desc_; }
  std::optional<std::int64_t> limit() const noexcept { return limit_; }

 private:
  std::optional<std::vector<std::string>> columns_;
  std::optional<std::string> order_by_;
  bool order_desc_ = false;
  std::optional<std::int64_t> limit_;
};

}  // namespace tavlo_datastore::sql_data_store
