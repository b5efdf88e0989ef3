#pragma once
// The session frame every SQL capability operation runs in: a new session, closed
// whatever happens, and the SQL layer's errors turned into the operation's
// DatastoreRuntimeError.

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

// Awaits `body(session)`, closes the session whatever happens, and turns an error of
// the SQL layer into DatastoreRuntimeError `message` (after an error log
// "<log_prefix><error>" when `log_prefix` is given) with the error as its cause. Other
// errors, and cancellation, pass unchanged.
template <class Body>
tavlo_core::Task<void> in_session(std::shared_ptr<net::sql::SqlSession> session, tavlo_core::Logger& logger,
                                  std::optional<std::string> log_prefix, std::string message, Body body) {
  std::exception_ptr error;
  try {
    co_await body(session);
  } catch (...) {
    error = std::current_exception();
  }
  if (tavlo_core::is_cancellation(error)) co_await boost::asio::this_coro::reset_cancellation_state();
  std::exception_ptr close_error;
  try {
    co_await session->close();
  } catch (...) {
    close_error = std::current_exception();
  }
  if (!error) error = close_error;
  if (!error) co_return;
  tavlo_core::rethrow_if_cancelled(error);
  if (!is_sql_layer_error(error)) std::rethrow_exception(error);
  if (log_prefix) logger.error("{}{}", *log_prefix, tavlo_core::exception_message(error));
  throw DatastoreRuntimeError(tavlo_core::ErrorInit{.message = std::move(message), .cause = error});
}

}  // namespace tavlo_datastore::data_store::sql
