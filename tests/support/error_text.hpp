#pragma once
// The text of the error a call raises, for tests that compare messages in tables.

#include <exception>
#include <functional>
#include <string>

namespace tavlo_test {

// what() of the exception `f` throws, or "(no error)" when it returns.
inline std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace tavlo_test
