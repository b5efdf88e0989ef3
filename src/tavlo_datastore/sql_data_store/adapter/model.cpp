/*
 * Gives a small ORM-like layer over SQL sessions. TableModel holds a table name and its distinct
 * column names, and ModelRow holds values for those columns only. ScopedSession gives each thread
 * one session from its factory and keeps it in a shared registry until the thread ends or the
 * registry dies. ModelQuery collects column = value conditions through filter_by; all, update and
 * delete_ turn them into a WHERE clause in the session's dialect and run the statement on the
 * query's session.
 */
#include "tavlo_datastore/sql_data_store/adapter/model.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::sql_data_store::adapter {

namespace json = boost::json;
using net::sql::SqlError;
using net::sql::SqlExpr;

// ---- models and rows ----------------------------------------------------------------------

namespace {
// The message quotes both names in Python repr style, like the AttributeError Python raises for an
// unknown class attribute, though a KeyError is thrown here.
[[noreturn]] void no_attribute(const std::string& table, std::string_view name) {
  throw tavlo_core::KeyError("type object " + internal::py_repr(table) + " has no attribute " +
                             internal::py_repr(name));
}
}  // namespace

TableModel::TableModel(Key, std::string tablename, std::vector<std::string> columns)
    : tablename_(std::move(tablename)), columns_(std::move(columns)) {}

// Each column is compared only with the columns before it, so ["id","name","id"] fails at the
// third entry with "names column 'id' twice", and an empty name fails before any duplicate test.
ModelClass TableModel::create(std::string tablename, std::vector<std::string> columns) {
  if (tablename.empty()) throw tavlo_core::ValueError("A table model needs a table name");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].empty()) throw tavlo_core::ValueError("A column of table model '" + tablename + "' has no name");
    if (std::find(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(i), columns[i]) !=
        columns.begin() + static_cast<std::ptrdiff_t>(i)) {
      throw tavlo_core::ValueError("Table model '" + tablename + "' names column '" + columns[i] + "' twice");
    }
  }
  // The model is shared and const, so rows and queries built from it all see the same columns.
  return std::make_shared<const TableModel>(Key{}, std::move(tablename), std::move(columns));
}

bool TableModel::has_attribute(std::string_view name) const {
  return std::find(columns_.begin(), columns_.end(), name) != columns_.end();
}

// Returns the model's own stored string, so the reference lives as long as the model does; an
// unknown name throws KeyError.
const std::string& TableModel::attribute(std::string_view name) const {
  const auto it = std::find(columns_.begin(), columns_.end(), name);
  if (it == columns_.end()) no_attribute(tablename_, name);
  return *it;
}

// All keys are checked before values_ is assigned, so a row is never built holding an unknown
// column.
ModelRow::ModelRow(ModelClass model, json::object values) : model_(std::move(model)) {
  if (!model_) throw tavlo_core::ValueError("A row needs a table model");
  for (const auto& entry : values) {
    if (!model_->has_attribute(entry.key())) {
      throw tavlo_core::TypeError(internal::py_repr(std::string_view(entry.key())) +
                                  " is an invalid keyword argument for " + model_->tablename());
    }
  }
  values_ = std::move(values);
}

// The column is checked first, so with columns [id, name] and values {id: 1}, get("name") returns
// null but get("x") throws.
json::value ModelRow::get(std::string_view name) const {
  model_->attribute(name);
  const json::value* value = values_.if_contains(name);
  return value ? *value : json::value();
}

// Setting also checks the column and then replaces any value already stored under that name.
void ModelRow::set(std::string_view name, json::value value) {
  model_->attribute(name);
  values_.insert_or_assign(name, std::move(value));
}

// ---- sessions -------------------------------------------------------------------------------

std::shared_ptr<SqlSession> SessionFactory::operator()() const {
  // A factory without an engine throws SqlError on each call instead of returning a session.
  if (!engine_) throw SqlError("This session factory is not bound to an engine");
  return engine_->session();
}

// The sessions of one ScopedSession by thread. A thread that ends takes its sessions
// out of every registry still alive (ThreadExit below); a registry that dies frees the
// sessions of every thread.
struct ScopedSession::Registry {
  // Guards sessions. It is taken both by the owning ScopedSession and by the thread-exit cleanup
  // of other threads.
  std::mutex mu;
  std::map<std::thread::id, std::shared_ptr<SqlSession>> sessions;
};

namespace {
// The thread_local instance is destroyed when its thread ends. It keeps weak pointers, so a
// finished ScopedSession is never kept alive by the threads that used it.
struct ThreadExit {
  std::vector<std::weak_ptr<ScopedSession::Registry>> registries;
  ~ThreadExit() {
    const auto me = std::this_thread::get_id();
    for (const auto& weak : registries) {
      if (auto registry = weak.lock()) {
        // The session is moved out under the lock and released only after the lock scope closes,
        // so a SqlSession destructor never runs while mu is held.
        std::shared_ptr<SqlSession> session;
        {
          std::lock_guard lock(registry->mu);
          auto it = registry->sessions.find(me);
          if (it != registry->sessions.end()) {
            session = std::move(it->second);
            registry->sessions.erase(it);
          }
        }
      }
    }
  }
  // Expired registries are pruned on each call, so a long-lived thread does not build up dead
  // entries.
  void remember(const std::shared_ptr<ScopedSession::Registry>& registry) {
    std::erase_if(registries, [](const auto& weak) { return weak.expired(); });
    registries.push_back(registry);
  }
};
thread_local ThreadExit thread_exit;
}  // namespace

ScopedSession::ScopedSession(SessionFactory factory)
    : factory_(std::move(factory)), registry_(std::make_shared<Registry>()) {}

ScopedSession::~ScopedSession() = default;

std::shared_ptr<ScopedSession> ScopedSession::create(SessionFactory factory) {
  return std::shared_ptr<ScopedSession>(new ScopedSession(std::move(factory)));
}

// The lookup and the insertion each take the lock, but the factory runs outside it, so a slow
// session creation does not block other threads. Only this thread inserts under its own id, so the
// emplace never finds an entry already present.
std::shared_ptr<SqlSession> ScopedSession::operator()() const {
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lock(registry_->mu);
    auto it = registry_->sessions.find(me);
    if (it != registry_->sessions.end()) return it->second;
  }
  std::shared_ptr<SqlSession> session = factory_();
  {
    std::lock_guard lock(registry_->mu);
    registry_->sessions.emplace(me, session);
  }
  // Registers the registry with this thread's cleanup, so the thread's session leaves the registry
  // when the thread ends.
  thread_exit.remember(registry_);
  return session;
}

// The query is bound to the calling thread's session, which is created on first use.
ModelQuery ScopedSession::query(ModelClass model) const { return ModelQuery(std::move(model), (*this)()); }

// ---- queries ---------------------------------------------------------------------------------

std::optional<SqlExpr> equalities(const std::string& table,
                                  const std::vector<std::pair<std::string, json::value>>& conditions,
                                  net::sql::Dialect dialect) {
  // With no conditions no WHERE is produced. A null value becomes IS NULL because "= NULL" never
  // matches in SQL: [(id, 1), (name, null)] gives id = 1 AND name IS NULL.
  if (conditions.empty()) return std::nullopt;
  std::vector<SqlExpr> parts;
  parts.reserve(conditions.size());
  for (const auto& [column, value] : conditions) {
    SqlExpr part = net::sql::column_ref(table, column, dialect);
    if (value.is_null()) {
      part.append(" IS NULL");
    } else {
      part.append(" = ").append_value(value);
    }
    parts.push_back(std::move(part));
  }
  return net::sql::sql_and(std::move(parts));
}

ModelQuery::ModelQuery(ModelClass model, std::shared_ptr<SqlSession> session)
    : model_(std::move(model)), session_(std::move(session)) {
  if (!model_) throw tavlo_core::ValueError("A query needs a table model");
}

// Works on a copy, so the original query is unchanged and repeated calls add more AND-ed
// conditions. An unknown key throws KeyError, and the column name is taken from the model.
ModelQuery ModelQuery::filter_by(const json::object& conditions) const {
  ModelQuery narrowed = *this;
  for (const auto& entry : conditions) {
    narrowed.conditions_.emplace_back(model_->attribute(entry.key()), entry.value());
  }
  return narrowed;
}

namespace {

using Conditions = std::vector<std::pair<std::string, json::value>>;

// Checks the options of a bulk update or delete (see ModelQuery::update).
void check_bulk_options(const json::object& kwargs, std::string_view operation) {
  // Only synchronize_session is accepted, with false or "auto", "evaluate" or "fetch". Anything
  // else throws before any statement is built.
  for (const auto& entry : kwargs) {
    if (entry.key() != "synchronize_session") {
      throw tavlo_core::TypeError(std::string(operation) + "() got an unexpected keyword argument " +
                                  internal::py_repr(std::string_view(entry.key())));
    }
    const json::value& v = entry.value();
    const bool valid = (v.is_bool() && !v.get_bool()) ||
                       (v.is_string() && (v.get_string() == "auto" || v.get_string() == "evaluate" ||
                                          v.get_string() == "fetch"));
    if (!valid) {
      throw SqlError("Valid strategies for session synchronization are 'auto', 'evaluate', 'fetch', False");
    }
  }
}

Task<RowTable> select_all(ModelClass model, std::shared_ptr<SqlSession> session, Conditions conditions) {
  net::sql::Select select{model->tablename(), model->columns()};
  select.where = equalities(model->tablename(), conditions, session->dialect());
  SqlExpr statement = net::sql::to_expr(select, session->dialect());
  net::sql::SqlResult result = co_await session->read(net::sql::render(statement, session->dialect()));
  // Labelled by the model's names, not the server's: PostgreSQL answers a name longer
  // than its 63 bytes under the shortened name.
  if (result.columns.size() == model->columns().size()) result.columns = model->columns();
  co_return RowTable{std::move(result.columns), std::move(result.rows)};
}

// The options are checked even when values is empty. An empty values object then returns 0 without
// sending a statement, and a column the model lacks throws SqlError.
Task<std::int64_t> bulk_update(ModelClass model, std::shared_ptr<SqlSession> session, Conditions conditions,
                               json::object values, json::object kwargs) {
  check_bulk_options(kwargs, "update");
  if (values.empty()) co_return 0;
  net::sql::Update update{model->tablename()};
  for (const auto& entry : values) {
    if (!model->has_attribute(entry.key())) {
      throw SqlError("Unconsumed column names: " + std::string(entry.key()));
    }
    update.values.emplace_back(std::string(entry.key()), entry.value());
  }
  update.where = equalities(model->tablename(), conditions, session->dialect());
  SqlExpr statement = net::sql::to_expr(update, session->dialect());
  net::sql::SqlResult result = co_await session->execute(statement);
  co_return result.affected;
}

Task<std::int64_t> bulk_delete(ModelClass model, std::shared_ptr<SqlSession> session, Conditions conditions,
                               json::object kwargs) {
  check_bulk_options(kwargs, "delete");
  net::sql::Delete del{model->tablename()};
  // With no filter_by conditions the where part stays empty, so the delete covers every row of the
  // table.
  del.where = equalities(model->tablename(), conditions, session->dialect());
  SqlExpr statement = net::sql::to_expr(del, session->dialect());
  net::sql::SqlResult result = co_await session->execute(statement);
  co_return result.affected;
}

}  // namespace

// The model, session and conditions are passed by value into the coroutine, so the query object
// may be destroyed before the task finishes.
Task<RowTable> ModelQuery::all() const { return select_all(model_, session_, conditions_); }

Task<std::int64_t> ModelQuery::update(json::object values, json::object kwargs) const {
  return bulk_update(model_, session_, conditions_, std::move(values), std::move(kwargs));
}

Task<std::int64_t> ModelQuery::delete_(json::object kwargs) const {
  return bulk_delete(model_, session_, conditions_, std::move(kwargs));
}

}  // namespace tavlo_datastore::sql_data_store::adapter
