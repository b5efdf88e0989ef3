#pragma once
// Table models, their rows, sessions bound to an engine, and queries over a model:
// what the relational SQL data store and its adapter need on top of the SQL layer.
//
//   auto users = TableModel::create("users", {"id", "email", "role"});
//   ModelRow row(users, {{"id", 1}, {"email", "a@example.org"}});
//   auto db = ScopedSession::create(SessionFactory(engine));
//   ModelQuery query = db->query(users).filter_by({{"role", "admin"}});
//   co_await query.update({{"role", "user"}});
//   co_await (*db)()->commit();
//
// A model's columns are its attributes: a name the model lacks fails with
// tavlo_core::KeyError "type object '<table>' has no attribute '<name>'". Every
// identifier written into a statement comes from the model and is quoted; every
// value is bound.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/sql/query.hpp"
#include "tavlo_datastore/net/sql/sql.hpp"

namespace tavlo_datastore::sql_data_store::adapter {

using data_store::sql::RowTable;
using net::sql::SqlEngine;
using net::sql::SqlSession;
using tavlo_core::Task;

class TableModel;
// A model class: rows of one model share this very object (two models describing the
// same table are still two classes).
using ModelClass = std::shared_ptr<const TableModel>;

// A table model: the declared table name and the table's columns in declaration
// order; each column is an attribute of the model under its own name.
class TableModel {
 public:
  // Raises tavlo_core::ValueError for an empty table name, an empty column name or
  // a column named twice.
  static ModelClass create(std::string tablename, std::vector<std::string> columns);

  const std::string& tablename() const noexcept { return tablename_; }
  const std::vector<std::string>& columns() const noexcept { return columns_; }
  bool has_attribute(std::string_view name) const;
  // The column of attribute `name` (its own name); KeyError when the model has none.
  const std::string& attribute(std::string_view name) const;

 private:
  struct Key {};

 public:
  TableModel(Key, std::string tablename, std::vector<std::string> columns);

 private:
  std::string tablename_;
  std::vector<std::string> columns_;
};

// One row: an instance of a model, holding the values of the columns that were set
// (a column never set is left out of an INSERT, so the database's default applies).
class ModelRow {
 public:
  // Raises tavlo_core::TypeError "'<key>' is an invalid keyword argument for
  // <table>" for a key that is not a column of the model, and ValueError for a null
  // model.
  explicit ModelRow(ModelClass model, boost::json::object values = {});

  const ModelClass& model_class() const noexcept { return model_; }
  // The values set, in the order they were first set.
  const boost::json::object& values() const noexcept { return values_; }
  // The value of a column (null when it was never set); KeyError for a name the model
  // lacks.
  boost::json::value get(std::string_view name) const;
  void set(std::string_view name, boost::json::value value);
  // The values, moved out: the row is left with none set.
  boost::json::object take_values() && { return std::move(values_); }

  friend bool operator==(const ModelRow& a, const ModelRow& b) {
    return a.model_ == b.model_ && a.values_ == b.values_;
  }

 private:
  ModelClass model_;
  boost::json::object values_;
};

// Makes sessions bound to one engine. `autocommit` and `autoflush` are kept as
// given: the layer's sessions send each statement at once (nothing waits for a
// flush) and keep one transaction until commit, rollback or close.
class SessionFactory {
 public:
  explicit SessionFactory(std::shared_ptr<SqlEngine> engine, bool autocommit = false, bool autoflush = true)
      : engine_(std::move(engine)), autocommit_(autocommit), autoflush_(autoflush) {}

  // A new session; net::sql::SqlError "This session factory is not bound to an
  // engine" when it has none.
  std::shared_ptr<SqlSession> operator()() const;

  const std::shared_ptr<SqlEngine>& engine() const noexcept { return engine_; }
  bool autocommit() const noexcept { return autocommit_; }
  bool autoflush() const noexcept { return autoflush_; }

 private:
  std::shared_ptr<SqlEngine> engine_;
  bool autocommit_;
  bool autoflush_;
};

class ModelQuery;

// Gives each thread its own session from one factory (made on the thread's first
// call, kept until the thread ends or this object dies). A session serves one call
// at a time: a thread's session is for that thread's synchronous work.
class ScopedSession {
 public:
  static std::shared_ptr<ScopedSession> create(SessionFactory factory);
  ~ScopedSession();
  ScopedSession(const ScopedSession&) = delete;
  ScopedSession& operator=(const ScopedSession&) = delete;

  // The calling thread's session.
  std::shared_ptr<SqlSession> operator()() const;
  const SessionFactory& session_factory() const noexcept { return factory_; }
  // A query over `model` in the calling thread's session.
  ModelQuery query(ModelClass model) const;

  struct Registry;

 private:
  explicit ScopedSession(SessionFactory factory);
  SessionFactory factory_;
  std::shared_ptr<Registry> registry_;
};

// A query over one model in one session, narrowed by equality conditions (ANDed; a
// null value matches NULL). Its statements run in the session's transaction (all():
// in the open one, else on its own); nothing is committed here.
class ModelQuery {
 public:
  ModelQuery(ModelClass model, std::shared_ptr<SqlSession> session);

  const ModelClass& model_class() const noexcept { return model_; }
  const std::shared_ptr<SqlSession>& session() const noexcept { return session_; }
  // This query narrowed by one equality per entry, in map order; KeyError for a name
  // the model lacks.
  ModelQuery filter_by(const boost::json::object& conditions) const;
  // The conditions so far (column, value), in order.
  const std::vector<std::pair<std::string, boost::json::value>>& conditions() const noexcept { return conditions_; }

  // The rows: every column of the model, in declaration order.
  Task<RowTable> all() const;
  // UPDATE of the matching rows (SET each key's column; objects and arrays as their
  // JSON text); gives the number of rows changed. A key the model lacks fails with
  // net::sql::SqlError; no values change nothing. `kwargs` may hold
  // "synchronize_session" (false, "auto", "evaluate" or "fetch": sessions here keep
  // no loaded rows to synchronise); another key raises tavlo_core::TypeError.
  Task<std::int64_t> update(boost::json::object values, boost::json::object kwargs = {}) const;
  // DELETE of the matching rows; gives the number of rows deleted. `kwargs` as for
  // update.
  Task<std::int64_t> delete_(boost::json::object kwargs = {}) const;

 private:
  ModelClass model_;
  std::shared_ptr<SqlSession> session_;
  std::vector<std::pair<std::string, boost::json::value>> conditions_;
};

// The WHERE condition of equalities on `table` ("t"."c" = <value>, or IS NULL for a
// null value), ANDed; nullopt for none.
std::optional<net::sql::SqlExpr> equalities(const std::string& table,
                                            const std::vector<std::pair<std::string, boost::json::value>>& conditions,
                                            net::sql::Dialect dialect);

}  // namespace tavlo_datastore::sql_data_store::adapter
