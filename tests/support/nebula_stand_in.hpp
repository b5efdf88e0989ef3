#pragma once
// A recording stand-in for the Nebula session client (net/nebula/session.hpp): a
// connection pool whose sessions check every statement against a script and replay
// the scripted reply (success flag, server error, columns and cell values), and which
// records what was asked of it (initialisation, sign-ins, sessions and their
// statements, releases, close).
//
//   auto pool = std::make_shared<tavlo_test::NebulaStandIn>();
//   pool->expect("USE docs");
//   pool->expect("MATCH (n) RETURN count(n) AS c", tavlo_test::nebula_rows({"c"}, {{3}}));
//   ... run the code ...
//   pool->verify();                                  // every scripted statement was sent
//   EXPECT_EQ(pool->sessions(), (Sessions{{"USE docs", "MATCH ..."}}));
//
// A statement that differs from the next scripted one (or comes after the script's
// end) fails the test and is refused with "unexpected statement".

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "tavlo_datastore/net/nebula/session.hpp"

namespace tavlo_test {

namespace nebula_net = tavlo_datastore::net::nebula;

// The statements of each session, in the order the sessions were taken.
using Sessions = std::vector<std::vector<std::string>>;

// A reply without columns that reports success.
inline nebula_net::ResultSet nebula_ok() { return {}; }

// A successful reply with columns and records.
inline nebula_net::ResultSet nebula_rows(std::vector<std::string> columns,
                                         std::vector<std::vector<boost::json::value>> records) {
  nebula_net::ResultSet result;
  result.column_names = std::move(columns);
  result.rows = std::move(records);
  return result;
}

// A refusal with the server's message.
inline nebula_net::ResultSet nebula_refused(std::string message, std::int32_t code = -1004) {
  nebula_net::ResultSet result;
  result.error_code = code;
  result.error_msg = std::move(message);
  return result;
}

class NebulaStandIn : public nebula_net::ConnectionPool, public std::enable_shared_from_this<NebulaStandIn> {
 public:
  struct InitCall {
    std::vector<nebula_net::HostAddress> addresses;
    nebula_net::PoolConfig config;
  };

  // ---- the script -------------------------------------------------------------------

  void expect(std::string statement, nebula_net::ResultSet reply = nebula_ok()) {
    std::lock_guard lock(mutex_);
    script_.push_back({std::move(statement), std::move(reply)});
  }
  // The client raises `error` when this statement is executed.
  void expect_error(std::string statement, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    script_.push_back({std::move(statement), std::move(error)});
  }
  // The next get_session raises `error`.
  void fail_next_session(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    session_error_ = std::move(error);
  }
  // What init answers (true unless set), or an error it raises.
  void answer_init(bool ok) { init_answer_ = ok; }
  void fail_init(std::exception_ptr error) { init_error_ = std::move(error); }

  // Fails the test unless every scripted statement was sent.
  void verify() const {
    std::lock_guard lock(mutex_);
    for (const auto& step : script_) ADD_FAILURE() << "scripted statement not sent: " << step.statement;
  }

  // ---- the records ------------------------------------------------------------------

  std::vector<InitCall> inits() const {
    std::lock_guard lock(mutex_);
    return inits_;
  }
  Sessions sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  // Every statement sent, in order.
  std::vector<std::string> statements() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& session : sessions_) out.insert(out.end(), session.begin(), session.end());
    return out;
  }
  // (user, password) of every sign-in.
  std::vector<std::pair<std::string, std::string>> sign_ins() const {
    std::lock_guard lock(mutex_);
    return sign_ins_;
  }
  int sessions_taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  // Sessions taken and not yet given back.
  int open_sessions() const {
    std::lock_guard lock(mutex_);
    return taken_ - released_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // ---- the client -------------------------------------------------------------------

  bool init(const std::vector<nebula_net::HostAddress>& addresses, const nebula_net::PoolConfig& config) override {
    {
      std::lock_guard lock(mutex_);
      inits_.push_back({addresses, config});
    }
    if (init_error_) std::rethrow_exception(init_error_);
    return init_answer_;
  }

  std::unique_ptr<nebula_net::Session> get_session(const std::string& user, const std::string& password) override {
    std::lock_guard lock(mutex_);
    sign_ins_.emplace_back(user, password);
    if (session_error_) {
      std::exception_ptr error = std::move(session_error_);
      session_error_ = nullptr;
      std::rethrow_exception(error);
    }
    ++taken_;
    sessions_.emplace_back();
    return std::make_unique<StandInSession>(shared_from_this(), sessions_.size() - 1);
  }

  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  std::int64_t capacity() const override {
    std::lock_guard lock(mutex_);
    return inits_.empty() ? 10 : inits_.back().config.max_connection_pool_size;
  }

 private:
  struct Step {
    std::string statement;
    std::variant<nebula_net::ResultSet, std::exception_ptr> reply;
  };

  class StandInSession : public nebula_net::Session {
   public:
    StandInSession(std::shared_ptr<NebulaStandIn> pool, std::size_t index) : pool_(std::move(pool)), index_(index) {}
    ~StandInSession() override { release(); }

    nebula_net::ResultSet execute(const std::string& statement) override {
      if (released_) ADD_FAILURE() << "statement on a released session: " << statement;
      return pool_->run(index_, statement);
    }
    void release() override {
      if (released_) return;
      released_ = true;
      std::lock_guard lock(pool_->mutex_);
      ++pool_->released_;
    }

   private:
    std::shared_ptr<NebulaStandIn> pool_;
    std::size_t index_;
    bool released_ = false;
  };

  nebula_net::ResultSet run(std::size_t session, const std::string& statement) {
    std::unique_lock lock(mutex_);
    sessions_[session].push_back(statement);
    if (script_.empty()) {
      ADD_FAILURE() << "unscripted statement: " << statement;
      return nebula_refused("unexpected statement");
    }
    Step step = std::move(script_.front());
    script_.pop_front();
    if (step.statement != statement) {
      ADD_FAILURE() << "statement differs from the script\n  expected: " << step.statement
                    << "\n  sent:     " << statement;
      return nebula_refused("unexpected statement");
    }
    lock.unlock();
    if (auto* error = std::get_if<std::exception_ptr>(&step.reply)) std::rethrow_exception(*error);
    return std::get<nebula_net::ResultSet>(std::move(step.reply));
  }

  mutable std::mutex mutex_;
  std::deque<Step> script_;
  std::vector<InitCall> inits_;
  Sessions sessions_;
  std::vector<std::pair<std::string, std::string>> sign_ins_;
  std::exception_ptr session_error_;
  std::exception_ptr init_error_;
  bool init_answer_ = true;
  int taken_ = 0;
  int released_ = 0;
  bool closed_ = false;
};

}  // namespace tavlo_test
