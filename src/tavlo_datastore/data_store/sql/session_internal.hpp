#pragma once
// The session frame every SQL capability operation runs in: a new session, closed
// whatever happens, and the SQL layer's errors turned into the operation's
// DatastoreRuntimeError.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/sql/sql.hpp"

namespace tavlo_datastore::data_store::sql {

// True when `error` holds a net::sql::SqlError.
inline bool is_sql_layer_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::sql::SqlError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// True when `error`, or the error it was raised for (the cause that in_session keeps),
// is a net::sql::SqlError of a broken unique key: the create of a row whose id the
// table holds already.
inline bool is_duplicate_key_refusal(std::exception_ptr error) {
  for (int depth = 0; error && depth < 8; ++depth) {
    try {
      std::rethrow_exception(error);
    } catch (const net::sql::SqlError& e) {
      return e.is_duplicate_key();
    } catch (const std::exception& e) {
      const tavlo_core::BaseError* base = tavlo_core::as_base_error(e);
      error = base != nullptr ? base->cause() : nullptr;
    } catch (...) {
      return false;
    }
  }
  return false;
}

// How many times an operation runs when the database rolls its transaction back as a
// deadlock victim or a serialization failure.
inline constexpr int SQL_ROLLBACK_ATTEMPTS = 5;

// True when `error` is the database rolling the whole transaction back so that it can
// be run again: SQLSTATE 40001 (serialization failure; MariaDB's deadlock 1213) or
// 40P01 (PostgreSQL's deadlock). Nothing of the transaction is kept then.
inline bool is_transaction_rollback(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::sql::SqlError& e) {
    return e.sqlstate() == "40001" || e.sqlstate() == "40P01";
  } catch (...) {
    return false;
  }
}

// Closes `session` after an operation on it that ended with `error` (null: it
// succeeded) and gives the error the operation ends with: its own, else the close's.
// After a cancellation the caller resets its cancellation state first: a cancelled
// coroutine cannot await this one.
inline tavlo_core::Task<std::exception_ptr> close_session(std::shared_ptr<net::sql::SqlSession> session,
                                                          std::exception_ptr error) {
  std::exception_ptr close_error;
  try {
    co_await session->close();
  } catch (...) {
    close_error = std::current_exception();
  }
  co_return error ? error : close_error;
}

// The table a reflection of `table_name` gave, or its refusal: a cancellation passes
// unchanged; another failure (`error`) is logged ("Failed to reflect table '<name>':
// <error>") and raised as DatastoreRuntimeError "Failed to reflect table '<name>'. ..."
// with it as the cause; no table raises DatastoreRuntimeError "Table '<name>' not
// found in database. ...".
inline net::sql::TableDesc reflected_table(std::optional<net::sql::TableDesc> table, const std::exception_ptr& error,
                                           const std::string& table_name, tavlo_core::Logger& logger) {
  if (error) {
    tavlo_core::rethrow_if_cancelled(error);
    logger.error("Failed to reflect table '{}': {}", table_name, tavlo_core::exception_message(error));
    throw DatastoreRuntimeError(tavlo_core::ErrorInit{
        .message = "Failed to reflect table '" + table_name +
                   "'. Check the datastore connection and configuration, then retry.",
        .cause = error});
  }
  if (!table) {
    throw DatastoreRuntimeError("Table '" + table_name + "' not found in database. Check the name or id and retry.");
  }
  return std::move(*table);
}

// Awaits `body(session)`, closes the session whatever happens, and turns an error of
// the SQL layer into DatastoreRuntimeError `message` (after an error log
// "<log_prefix><error>" when `log_prefix` is given) with the error as its cause. Other
// errors, and cancellation, pass unchanged. With `quiet_duplicate_key`, a broken unique
// key (is_duplicate_key_refusal), which the caller expects and handles, is logged at
// debug level instead.
//
// A transaction the database rolled back as a deadlock victim (is_transaction_rollback)
// left nothing behind: the body runs again on a new session, after a short pause, up
// to SQL_ROLLBACK_ATTEMPTS times in all. So `body` must be safe to run again: it
// starts from its captured inputs each time (copies, not moves, of what it consumes).
template <class Body>
tavlo_core::Task<void> in_session(std::shared_ptr<net::sql::SqlSession> session, tavlo_core::Logger& logger,
                                  std::optional<std::string> log_prefix, std::string message, Body body,
                                  bool quiet_duplicate_key = false) {
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr error;
    try {
      co_await body(session);
    } catch (...) {
      error = std::current_exception();
    }
    if (tavlo_core::is_cancellation(error)) co_await boost::asio::this_coro::reset_cancellation_state();
    error = co_await close_session(session, std::move(error));
    if (!error) co_return;
    tavlo_core::rethrow_if_cancelled(error);
    if (!is_sql_layer_error(error)) std::rethrow_exception(error);
    if (attempt < SQL_ROLLBACK_ATTEMPTS && is_transaction_rollback(error)) {
      logger.warn("The database rolled the transaction back ({}); running it again.",
                  tavlo_core::exception_message(error));
      co_await tavlo_core::sleep_for(std::chrono::duration<double>(0.01 * (1 << (attempt - 1))));
      session = session->engine()->session();
      continue;
    }
    if (log_prefix && quiet_duplicate_key && is_duplicate_key_refusal(error)) {
      logger.debug("{}{}", *log_prefix, tavlo_core::exception_message(error));
    } else if (log_prefix) {
      logger.error("{}{}", *log_prefix, tavlo_core::exception_message(error));
    }
    throw DatastoreRuntimeError(tavlo_core::ErrorInit{.message = std::move(message), .cause = error});
  }
}

}  // namespace tavlo_datastore::data_store::sql
