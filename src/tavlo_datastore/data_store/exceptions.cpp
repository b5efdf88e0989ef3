/*
 * Builds and reads the JSON form of the two capability lookup errors, so an error turned into JSON
 * can be raised again as the same class. capability_error_json writes the form;
 * rebuild_capability_error reads "error_class", picks the class and calls its from_json, which
 * checks the class again, reads the fields through read_form and constructs the error. Every
 * missing text field, a mismatched class or an unknown store class ends in DatastoreValueError.
 */
#include "tavlo_datastore/data_store/exceptions.hpp"

namespace tavlo_datastore::data_store {
namespace detail {

// The top level holds error_class, capability, class_obj and message; attributes repeats message
// and capability and adds debug_info and class_name. class_obj is the qualified name in both
// places and class_name the short one, and find is later given the qualified one.
boost::json::object capability_error_json(std::string_view error_class, const std::string& capability,
                                          const DataStoreClass& class_obj, const BaseDatastoreError& error) {
  boost::json::object attributes;
  attributes["message"] = error.message();
  attributes["debug_info"] = error.debug_info();
  attributes["capability"] = capability;
  attributes["class_name"] = class_obj.name();
  attributes["class_obj"] = class_obj.qualified_name();

  boost::json::object form;
  form["error_class"] = error_class;
  form["capability"] = capability;
  form["class_obj"] = class_obj.qualified_name();
  form["message"] = error.message();
  form["attributes"] = std::move(attributes);
  return form;
}

}  // namespace detail

namespace {

// A missing key and a non-string value both fail, with the key named in the message.
std::string read_text(const boost::json::object& form, std::string_view key) {
  const auto* value = form.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    throw DatastoreValueError("Invalid capability error form: missing text field '" + std::string(key) +
                              "'. Correct the value and retry.");
  }
  return std::string(value->get_string());
}

struct Recorded {
  std::string capability;
  DataStoreClass class_obj;
  std::string message;
  std::optional<boost::json::object> debug_info;
};

// The top-level message is replaced by attributes.message when that is a string; debug_info is
// kept only when it is an object, so the constructor builds its own otherwise.
Recorded read_form(const boost::json::object& form) {
  std::string capability = read_text(form, "capability");
  std::string class_name = read_text(form, "class_obj");
  std::string message = read_text(form, "message");
  // The class must be known to this process, or the form cannot be rebuilt.
  auto class_obj = DataStoreClass::find(class_name);
  if (!class_obj) {
    throw DatastoreValueError("Unknown data store class: '" + class_name + "'. Check the name or id and retry.");
  }
  // The recorded attributes are applied after construction; the constructor would
  // otherwise build the default debug information again.
  std::optional<boost::json::object> debug_info;
  if (const auto* attributes = form.if_contains("attributes"); attributes && attributes->is_object()) {
    const auto& attrs = attributes->get_object();
    if (const auto* recorded = attrs.if_contains("message"); recorded && recorded->is_string()) {
      message = std::string(recorded->get_string());
    }
    if (const auto* recorded = attrs.if_contains("debug_info"); recorded && recorded->is_object()) {
      debug_info = recorded->get_object();
    }
  }
  return {std::move(capability), std::move(*class_obj), std::move(message), std::move(debug_info)};
}

template <class E>
E rebuild(const boost::json::object& form) {
  // The form of the other capability error is not this class's form.
  if (std::string error_class = read_text(form, "error_class"); error_class != E::CLASS_NAME) {
    throw DatastoreValueError("Capability error form of class '" + error_class + "' cannot rebuild " +
                              std::string(E::CLASS_NAME) + ". Correct the value and retry.");
  }
  Recorded r = read_form(form);
  return E(std::move(r.capability), std::move(r.class_obj), std::move(r.message), std::move(r.debug_info));
}

}  // namespace

std::string NotSupportedException::build_message(const std::string& capability, const std::string& class_name) {
  return "Capability '" + capability + "' is not supported by this datastore (" + class_name + ").";
}

std::string NotRegisteredException::build_message(const std::string& capability, const std::string& class_name) {
  return "Capability '" + capability + "' is supported in " + class_name + " data store " +
         "but not registered in this instance yet.";
}

NotSupportedException NotSupportedException::from_json(const boost::json::object& form) {
  return rebuild<NotSupportedException>(form);
}

NotRegisteredException NotRegisteredException::from_json(const boost::json::object& form) {
  return rebuild<NotRegisteredException>(form);
}

// The class is returned as an exception_ptr so the caller chooses when to throw; {"error_class":
// "NotRegisteredException", ...} is rebuilt by NotRegisteredException::from_json, while an unknown
// class is thrown at once.
std::exception_ptr rebuild_capability_error(const boost::json::object& form) {
  std::string error_class = read_text(form, "error_class");
  if (error_class == NotSupportedException::CLASS_NAME) {
    return std::make_exception_ptr(NotSupportedException::from_json(form));
  }
  if (error_class == NotRegisteredException::CLASS_NAME) {
    return std::make_exception_ptr(NotRegisteredException::from_json(form));
  }
  throw DatastoreValueError("Unknown capability error class: '" + error_class +
                            "'. Check the name or id and retry.");
}

}  // namespace tavlo_datastore::data_store
