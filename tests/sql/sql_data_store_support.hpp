#pragma once
// What the tests of the relational SQL data store share: an encryptor that records
// its calls and can be told to fail, and the error an operation raises with its cause.

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/encryptor/encryptor.hpp"

namespace tavlo_sql_data_store_test {

// encrypt(p) = "enc(" + p + ")#" + a serial number, so that two encryptions of one
// text differ (as with a random nonce); decrypt gives p back and refuses other text.
// Thread-safe; records what it was asked, and how many calls ran at once at most.
class RecordingEncryptor : public tavlo_datastore::encryptor::BaseEncryptor {
 public:
  // Fails (RuntimeError "encryption refused") when asked to encrypt `fail_on`.
  explicit RecordingEncryptor(std::optional<std::string> fail_on = std::nullopt) : fail_on_(std::move(fail_on)) {}

  std::string encrypt(std::string_view plaintext) override {
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(mu_);
      encrypted_.insert(std::string(plaintext));
      ++encrypt_calls_;
    }
    --in_flight_;
    if (fail_on_ && plaintext == *fail_on_) throw tavlo_core::RuntimeError("encryption refused");
    std::string out = "enc(" + std::string(plaintext) + ")#" + std::to_string(++serial_);
    std::lock_guard lock(mu_);
    outputs_.insert(out);
    return out;
  }

  std::string decrypt(std::string_view ciphertext) override {
    const std::size_t end = ciphertext.rfind(")#");
    if (ciphertext.rfind("enc(", 0) != 0 || end == std::string_view::npos) {
      throw tavlo_core::ValueError("not a ciphertext of this encryptor");
    }
    return std::string(ciphertext.substr(4, end - 4));
  }

  std::set<std::string> encrypted() const {
    std::lock_guard lock(mu_);
    return encrypted_;
  }
  // Every text encrypt returned.
  std::set<std::string> outputs() const {
    std::lock_guard lock(mu_);
    return outputs_;
  }
  int encrypt_calls() const {
    std::lock_guard lock(mu_);
    return encrypt_calls_;
  }
  int max_in_flight() const { return max_in_flight_.load(); }

 private:
  std::optional<std::string> fail_on_;
  mutable std::mutex mu_;
  std::set<std::string> encrypted_;
  std::set<std::string> outputs_;
  int encrypt_calls_ = 0;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> serial_{0};
};

// True when `text` is a ciphertext of RecordingEncryptor for `plaintext`.
inline bool is_encryption_of(std::string_view text, std::string_view plaintext) {
  const std::string head = "enc(" + std::string(plaintext) + ")#";
  return text.rfind(head, 0) == 0 && text.size() > head.size();
}

// What an error `f` raised says: its text, and the text and kind of its cause.
struct Raised {
  std::string message;
  std::string cause;
  std::exception_ptr cause_ptr;
};

template <class E, class F>
Raised raised(F&& f) {
  try {
    f();
  } catch (const E& e) {
    Raised out{e.what(), {}, {}};
    if (const auto* base = tavlo_core::as_base_error(e); base && base->cause()) {
      out.cause_ptr = base->cause();
      out.cause = tavlo_core::exception_message(base->cause());
    }
    return out;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another error: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

// True when the exception is of kind E.
template <class E>
bool holds(const std::exception_ptr& e) {
  return e && tavlo_core::error_kind<E>()(e);
}

}  // namespace tavlo_sql_data_store_test
