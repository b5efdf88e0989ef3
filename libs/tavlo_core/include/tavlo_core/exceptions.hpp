#pragma once
// Error model shared by tavlo libraries.
//
// Generic kinds mirror the usual families (value, type, key, runtime, OS) on the
// standard exception classes. Library errors are concrete classes made with the
// Error<> template: each derives from an abstract mixin rooted at BaseError (code,
// message, debug information, cause) and from exactly one standard-rooted kind, so
// `catch (const std::exception&)` sees every error once.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace tavlo_core {

// ---- generic kinds -------------------------------------------------------------

class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class TypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class NotImplementedError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};
// OSError is a virtual base of its sub-kinds, so that one error can be two of them
// without holding two OSErrors: a client's time-out is a TimeoutError and also an
// error of that client's own family (itself an OSError), and `catch (const OSError&)`
// still sees it once. A class deriving from TimeoutError or ConnectionError initialises
// OSError itself (it is the most-derived class's job); one that does not gets the
// protected default and must override what(), as every Error<> does. Copies only, no
// moves: a defaulted move would assign the virtual base once per path to it.
class OSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  OSError(const OSError&) = default;
  OSError& operator=(const OSError&) = default;

 protected:
  OSError() : std::runtime_error("") {}
};
class TimeoutError : public virtual OSError {
 public:
  using OSError::OSError;
};
class ConnectionError : public virtual OSError {
 public:
  using OSError::OSError;
};
// A missing optional component. Like Python's ImportError it is not a runtime error:
// it derives from std::runtime_error directly, so RuntimeError handlers do not take it.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- debug information ------------------------------------------------------------

// The debug-information map of an error. Unset keys are left out of the map form.
struct DebugInfo {
  std::optional<std::string> class_name{};
  std::optional<std::string> error_type{};
  std::optional<std::string> original_message{};
  std::optional<std::string> traceback{};

  boost::json::object to_object() const;
};

// The arguments of a library error: every member optional.
struct ErrorInit {
  std::optional<std::string> message{};
  std::optional<boost::json::object> debug_info{};
  std::exception_ptr cause{};
};

// ---- the error mixin -------------------------------------------------------------

// Abstract mixin of every library error. It does not derive from std::exception; the
// concrete class gets its standard root from its generic kind (see Error<>).
class BaseError {
 public:
  virtual ~BaseError() = default;

  std::string_view code() const noexcept { return data_->code; }
  std::string_view default_message() const noexcept { return data_->default_message; }
  // The given message, else the class's default message.
  const std::string& message() const noexcept { return data_->message; }
  // The map given at construction (empty when none was given).
  const boost::json::object& debug_info() const noexcept { return data_->debug_info; }
  // The error this one was raised from, if any.
  std::exception_ptr cause() const noexcept { return data_->cause; }
  // Name of the concrete class ("DatastoreValueError").
  std::string_view class_name() const noexcept { return data_->class_name; }

  // Throws the concrete error (never a slice of it).
  [[noreturn]] virtual void raise() const = 0;

 protected:
  BaseError(std::string_view class_name, std::string_view code, std::string_view default_message,
            ErrorInit init);
  BaseError(const BaseError&) = default;
  BaseError& operator=(const BaseError&) = default;

 private:
  struct Data {
    std::string class_name;
    std::string code;
    std::string default_message;
    std::string message;
    boost::json::object debug_info;
    std::exception_ptr cause;
  };
  std::shared_ptr<const Data> data_;
};

// Cross-cast a caught standard exception to the mixin; nullptr for foreign errors.
inline const BaseError* as_base_error(const std::exception& e) noexcept {
  return dynamic_cast<const BaseError*>(&e);
}

namespace detail {
// Standard root holding the message for kinds without a string constructor.
class PlainException : public std::exception {
 public:
  PlainException() = default;
  explicit PlainException(const std::string&) {}
};
template <class Kind>
using KindBase = std::conditional_t<std::is_same_v<Kind, std::exception>, PlainException, Kind>;
}  // namespace detail

// Concrete error template. `Self` declares
//   static constexpr std::string_view CLASS_NAME, CODE, DEFAULT_MESSAGE;
// `Mixin` is an abstract class derived from BaseError; `Kind` is the generic kind
// (ValueError, ..., or std::exception for errors of no generic kind).
template <class Self, class Mixin, class Kind>
class Error : public Mixin, public detail::KindBase<Kind> {
  static_assert(std::is_base_of_v<BaseError, Mixin>);
  static_assert(std::is_base_of_v<std::exception, Kind>);
  static_assert(!std::is_base_of_v<std::exception, Mixin>,
                "the mixin must not derive from std::exception");

 public:
  Error() : Error(ErrorInit{}) {}
  explicit Error(std::string message) : Error(ErrorInit{.message = std::move(message)}) {}
  Error(std::string message, const DebugInfo& info)
      : Error(ErrorInit{.message = std::move(message), .debug_info = info.to_object()}) {}
  Error(std::string message, boost::json::object debug_info)
      : Error(ErrorInit{.message = std::move(message), .debug_info = std::move(debug_info)}) {}
  explicit Error(ErrorInit init)
      : Mixin(Self::CLASS_NAME, Self::CODE, Self::DEFAULT_MESSAGE, std::move(init)),
        detail::KindBase<Kind>(std::string(this->message())) {}

  static constexpr std::string_view code() noexcept { return Self::CODE; }
  static constexpr std::string_view default_message() noexcept { return Self::DEFAULT_MESSAGE; }

  const char* what() const noexcept override { return this->message().c_str(); }
  [[noreturn]] void raise() const override { throw static_cast<const Self&>(*this); }
};

// ---- record validation -------------------------------------------------------------

// One failure of a record validation: where (field path, "" for the whole record),
// what, and the kind of failure ("value_error", "missing", "type_error", "extra_forbidden").
struct ValidationIssue {
  std::string loc;
  std::string msg;
  std::string type{"value_error"};
};

// Raised when a record fails validation; holds every failure found.
class ValidationError : public ValueError {
 public:
  ValidationError(std::string title, std::vector<ValidationIssue> issues);
  const std::string& title() const noexcept { return title_; }
  const std::vector<ValidationIssue>& errors() const noexcept { return issues_; }

 private:
  std::string title_;
  std::vector<ValidationIssue> issues_;
};

// Type name of the exception inside `e` (the library class name for library errors,
// the generic kind name for the generic kinds, "Exception" otherwise).
std::string exception_type_name(const std::exception_ptr& e);
// Text of the exception inside `e` (what()).
std::string exception_message(const std::exception_ptr& e);

}  // namespace tavlo_core
