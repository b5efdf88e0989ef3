/*
 * Defines the error types' behaviour: a BaseError keeps its names, message, optional debug info
 * and cause in one shared Data block, and a ValidationError builds its what() text from a list of
 * issues. Two helpers turn any std::exception_ptr into a Python-style type name and a message
 * without letting the rethrown exception escape. DebugInfo::to_object writes only the fields that
 * are set.
 */
#include "tavlo_core/exceptions.hpp"

#include <new>
#include <typeinfo>

namespace tavlo_core {

// Unset optionals are left out of the object rather than written as null, so an empty DebugInfo
// gives {}.
boost::json::object DebugInfo::to_object() const {
  boost::json::object out;
  if (class_name) out["class_name"] = *class_name;
  if (error_type) out["error_type"] = *error_type;
  if (original_message) out["original_message"] = *original_message;
  if (traceback) out["traceback"] = *traceback;
  return out;
}

BaseError::BaseError(std::string_view class_name, std::string_view code,
                     std::string_view default_message, ErrorInit init) {
  auto data = std::make_shared<Data>();
  data->class_name = std::string(class_name);
  data->code = std::string(code);
  data->default_message = std::string(default_message);
  // An explicit message replaces the default; default_message is still kept separately either way.
  data->message = init.message ? std::move(*init.message) : std::string(default_message);
  if (init.debug_info) data->debug_info = std::move(*init.debug_info);
  data->cause = std::move(init.cause);
  data_ = std::move(data);
}

namespace {
// Builds the pydantic-style summary, e.g. two issues for "Chunk" give "2 validation errors for
// Chunk", then per issue a line with its loc (or the title when loc is empty), an indented msg and
// " [type=...]".
std::string join_issues(const std::string& title, const std::vector<ValidationIssue>& issues) {
  std::string out = std::to_string(issues.size()) + " validation error" +
                    (issues.size() == 1 ? "" : "s") + " for " + title;
  for (const auto& issue : issues) {
    out += "\n";
    out += issue.loc.empty() ? title : issue.loc;
    out += "\n  ";
    out += issue.msg;
    out += " [type=" + issue.type + "]";
  }
  return out;
}
}  // namespace

// join_issues runs on the arguments before title and issues are moved into the members, since base
// classes are built first.
ValidationError::ValidationError(std::string title, std::vector<ValidationIssue> issues)
    : ValueError(join_issues(title, issues)), title_(std::move(title)), issues_(std::move(issues)) {}

std::string exception_type_name(const std::exception_ptr& e) {
  if (!e) return "NoneType";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // Later checks test derived types before their bases, e.g. ValidationError before ValueError,
    // because the first match wins.
    if (const auto* base = as_base_error(ex)) return std::string(base->class_name());
    if (dynamic_cast<const ValidationError*>(&ex)) return "ValidationError";
    if (dynamic_cast<const TimeoutError*>(&ex)) return "TimeoutError";
    if (dynamic_cast<const ConnectionError*>(&ex)) return "ConnectionError";
    if (dynamic_cast<const OSError*>(&ex)) return "OSError";
    if (dynamic_cast<const ImportError*>(&ex)) return "ImportError";
    if (dynamic_cast<const NotImplementedError*>(&ex)) return "NotImplementedError";
    if (dynamic_cast<const RuntimeError*>(&ex)) return "RuntimeError";
    if (dynamic_cast<const ValueError*>(&ex)) return "ValueError";
    if (dynamic_cast<const TypeError*>(&ex)) return "TypeError";
    if (dynamic_cast<const KeyError*>(&ex)) return "KeyError";
    if (dynamic_cast<const std::bad_alloc*>(&ex)) return "MemoryError";
    return "Exception";
  } catch (...) {
    // Anything not derived from std::exception, such as a thrown int, is reported as plain
    // "Exception".
    return "Exception";
  }
}

std::string exception_message(const std::exception_ptr& e) {
  // A null pointer gives an empty message, while a non-std exception gives "unknown error".
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tavlo_core
