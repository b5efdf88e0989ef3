#pragma once
// The contract of the relational SQL data stores: raw SQL into a table of rows
// (`query`, awaited), and create, read, update and delete over the application's
// table models (synchronous). `query` is the way for raw and complex SQL, also SQL a
// language model wrote; `read` for simple selections by QueryFilter and QueryOptions.
//
// Each operation of this base raises DatastoreNotImplementedError with its default
// message ("This datastore operation is not implemented. Use a datastore that
// supports it."); a store reaches them only by calling up explicitly. The base
// `query` raises when awaited, not when called.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/sql_data_store/adapter/model.hpp"
#include "tavlo_datastore/sql_data_store/types.hpp"

namespace tavlo_datastore::sql_data_store {

using adapter::ModelClass;
using adapter::ModelRow;
using adapter::TableModel;
using tavlo_core::Task;
// A table of rows: the result's column labels in the statement's order and the rows
// in the order fetched; a result without rows keeps its labels.
using adapter::RowTable;

// True for a missing cell of a table of rows: null, or a floating-point NaN.
bool is_missing_cell(const boost::json::value& cell) noexcept;

struct ReadArgs {
  std::optional<QueryFilter> filters{};
  std::optional<QueryOptions> options{};
};
struct UpdateArgs {
  std::optional<QueryFilter> filters{};
  // Handed to the bulk update (adapter::ModelQuery::update).
  boost::json::object kwargs{};
};
struct DeleteArgs {
  std::optional<QueryFilter> filters{};
  // Permission to delete every row: a delete without conditions is refused without it.
  bool allow_delete_all = false;
  // Handed to the bulk delete (adapter::ModelQuery::delete_).
  boost::json::object kwargs{};
};

class BaseSQLDataStore {
 public:
  virtual ~BaseSQLDataStore() = default;

  // Runs `query` with `params` bound to its ":name" placeholders.
  virtual Task<RowTable> query(std::string query, std::optional<boost::json::object> params = std::nullopt) = 0;
  // Inserts the rows.
  virtual void create(std::vector<ModelRow> rows) = 0;
  // One row: the same as a list of one.
  void create(ModelRow row);
  // The rows of the model's table that match `filters`, shaped by `options`.
  virtual RowTable read(ModelClass model_class, ReadArgs args = {}) = 0;
  // Writes `update_values` into the rows that match `filters`.
  virtual void update(ModelClass model_class, boost::json::object update_values, UpdateArgs args = {}) = 0;
  // Deletes the rows that match `filters`; all rows only with `allow_delete_all`.
  virtual void delete_(ModelClass model_class, DeleteArgs args = {}) = 0;

 protected:
  BaseSQLDataStore() = default;
  BaseSQLDataStore(const BaseSQLDataStore&) = default;
  BaseSQLDataStore& operator=(const BaseSQLDataStore&) = default;
};

}  // namespace tavlo_datastore::sql_data_store
