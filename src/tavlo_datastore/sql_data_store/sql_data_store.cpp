/*
 * Default bodies of the SQL data store base. Every operation raises DatastoreNotImplementedError
 * except the single-row create, which wraps its row in a one-element list and forwards to the
 * virtual list create, so a subclass's override handles it.
 */
#include "tavlo_datastore/sql_data_store/sql_data_store.hpp"

#include <cmath>
#include <utility>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::sql_data_store {

bool is_missing_cell(const boost::json::value& cell) noexcept {
  return cell.is_null() || (cell.is_double() && std::isnan(cell.get_double()));
}

Task<RowTable> BaseSQLDataStore::query(std::string, std::optional<boost::json::object>) {
  throw DatastoreNotImplementedError();
  // The co_return makes this a coroutine, so the throw is stored in the task and surfaces on
  // await.
  co_return RowTable{};
}

void BaseSQLDataStore::create(std::vector<ModelRow>) { throw DatastoreNotImplementedError(); }

void BaseSQLDataStore::create(ModelRow row) {
  std::vector<ModelRow> rows;
  rows.push_back(std::move(row));
  create(std::move(rows));
}

RowTable BaseSQLDataStore::read(ModelClass, ReadArgs) { throw DatastoreNotImplementedError(); }

void BaseSQLDataStore::update(ModelClass, boost::json::object, UpdateArgs) { throw DatastoreNotImplementedError(); }

void BaseSQLDataStore::delete_(ModelClass, DeleteArgs) { throw DatastoreNotImplementedError(); }

}  // namespace tavlo_datastore::sql_data_store
