#pragma once
// Helpers shared by the filter model tests.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace filters_test {

// Runs `fn`, expects a ValidationError and returns its issues.
inline std::vector<tavlo_core::ValidationIssue> validation_issues(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const tavlo_core::ValidationError& e) {
    return e.errors();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected a ValidationError, got: " << e.what();
    return {};
  }
  ADD_FAILURE() << "expected a ValidationError, nothing was raised";
  return {};
}

// Expects a ValidationError with exactly one issue at `loc` whose message is `msg`.
inline void expect_single_issue(const std::function<void()>& fn, const std::string& loc,
                                const std::string& msg) {
  auto issues = validation_issues(fn);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].loc, loc);
  EXPECT_EQ(issues[0].msg, msg);
}

// Runs `fn` and returns the message of the DatastoreValueError it raises.
inline std::string datastore_value_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected a DatastoreValueError, got: " << e.what();
    return {};
  }
  ADD_FAILURE() << "expected a DatastoreValueError, nothing was raised";
  return {};
}

using tavlo_test::LogCapture;

}  // namespace filters_test
