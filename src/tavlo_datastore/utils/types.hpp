#pragma once
// Simple query records: flat column conditions, a column projection, one sort column
// and paging. Distinct from the filter model's QueryFilter / QueryOptions
// (tavlo_datastore::core::filters), which the capabilities take.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavlo_datastore::utils {

// Filtering conditions: each entry names a column and the value given for it.
class QueryFilter {
 public:
  struct Fields {
    std::optional<boost::json::object> conditions{};  // required
  };

  // Validating constructors; failures raise tavlo_core::ValidationError.
  explicit QueryFilter(Fields fields);
  static QueryFilter from_json(const boost::json::value& input);

  const boost::json::object& conditions() const noexcept { return conditions_; }
  void set_conditions(boost::json::object conditions) { conditions_ = std::move(conditions); }

 private:
  boost::json::object conditions_;
};

// Projection, one sort column and paging. An offset needs a limit.
class QueryOptions {
 public:
  struct Fields {
    std::optional<std::vector<std::string>> columns{};
    std::optional<std::vector<std::string>> fields{};
    std::optional<std::string> order_by{};
    bool order_desc = false;
    std::optional<std::int64_t> limit{};   // at least 0
    std::optional<std::int64_t> offset{};  // at least 0
  };

  // Validating constructors; failures raise tavlo_core::ValidationError (the offset
  // rule's DatastoreValueError becomes one of its entries).
  explicit QueryOptions(Fields fields);
  // Every field at its default.
  QueryOptions() = default;
  static QueryOptions from_json(const boost::json::value& input);

  const std::optional<std::vector<std::string>>& columns() const noexcept { return columns_; }
  const std::optional<std::vector<std::string>>& fields() const noexcept { return fields_; }
  const std::optional<std::string>& order_by() const noexcept { return order_by_; }
  bool order_desc() const noexcept { return order_desc_; }
  std::optional<std::int64_t> limit() const noexcept { return limit_; }
  std::optional<std::int64_t> offset() const noexcept { return offset_; }

  void set_columns(std::optional<std::vector<std::string>> v) { columns_ = std::move(v); }
  void set_fields(std::optional<std::vector<std::string>> v) { fields_ = std::move(v); }
  void set_order_by(std::optional<std::string> v) { order_by_ = std::move(v); }
  void set_order_desc(bool v) { order_desc_ = v; }
  // Checked as construction checks them (set the limit before the offset): a
  // negative value, or an offset left without a limit, raises
  // tavlo_core::ValidationError and leaves the record unchanged.
  void set_limit(std::optional<std::int64_t> v);
  void set_offset(std::optional<std::int64_t> v);

  // The record rule run at construction: an offset without a limit raises
  // DatastoreValueError.
  const QueryOptions& validate_offset_limit() const;

 private:
  // Replaces limit and offset after the checks of construction; unchanged on failure.
  void assign_paging(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);

  std::optional<std::vector<std::string>> columns_;
  std::optional<std::vector<std::string>> fields_;
  std::optional<std::string> order_by_;
  bool order_desc_ = false;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
};

}  // namespace tavlo_datastore::utils
