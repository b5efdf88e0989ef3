#pragma once
// The errors a data store raises when asked for a capability handler it cannot give:
// NotSupportedException (the store's class does not support the capability) and
// NotRegisteredException (the class supports it, this instance has not registered it).
//
// Both are library errors of no generic kind: they are caught by their class, by
// BaseDatastoreError and by std::exception. Each keeps the capability asked for and
// the store class, and has a JSON form from which the same error is rebuilt.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/capability_type.hpp"
#include "tavlo_datastore/data_store/data_store_class.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store {

namespace detail {

// Shared body of the two capability lookup errors.
template <class Self>
class CapabilityLookupError : public tavlo_core::Error<Self, BaseDatastoreError, std::exception> {
  using Base = tavlo_core::Error<Self, BaseDatastoreError, std::exception>;

 public:
  // The capability asked for, as given (a CapabilityType gives its text).
  const std::string& capability() const noexcept { return capability_; }
  // The name of the store class ("InMemoryDataStore").
  const std::string& store_class_name() const noexcept { return class_obj_.name(); }
  // The store class itself.
  const DataStoreClass& class_obj() const noexcept { return class_obj_; }

  // The error's JSON form: its class, the constructor's three values and the
  // error's attributes (message and debug information included).
  boost::json::object to_json() const;

 protected:
  CapabilityLookupError(std::string capability, DataStoreClass class_obj, std::optional<std::string> message,
                        std::optional<boost::json::object> debug_info)
      : Base(make_init(capability, class_obj, std::move(message), std::move(debug_info))),
        capability_(std::move(capability)),
        class_obj_(std::move(class_obj)) {}

 private:
  static tavlo_core::ErrorInit make_init(const std::string& capability, const DataStoreClass& class_obj,
                                         std::optional<std::string> message,
                                         std::optional<boost::json::object> debug_info) {
    if (!message) message = Self::build_message(capability, class_obj.name());
    if (!debug_info) {
      DatastoreDebugInfo info;
      info.class_name = std::string(Self::CLASS_NAME);
      info.capability = capability;
      info.datastore_class = class_obj.name();
      debug_info = info.to_object();
    }
    return tavlo_core::ErrorInit{.message = std::move(message), .debug_info = std::move(debug_info)};
  }

  std::string capability_;
  DataStoreClass class_obj_;
};

boost::json::object capability_error_json(std::string_view error_class, const std::string& capability,
                                          const DataStoreClass& class_obj, const BaseDatastoreError& error);

template <class Self>
boost::json::object CapabilityLookupError<Self>::to_json() const {
  return capability_error_json(Self::CLASS_NAME, capability_, class_obj_, *this);
}

}  // namespace detail

class NotSupportedException : public detail::CapabilityLookupError<NotSupportedException> {
 public:
  static constexpr std::string_view CLASS_NAME = "NotSupportedException";
  static constexpr std::string_view CODE = "TAVLO-DS-CAPABILITY-NOT-SUPPORTED";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "Capability is not supported by this datastore. Use a datastore that supports it.";

  NotSupportedException(std::string capability, DataStoreClass class_obj,
                        std::optional<std::string> message = std::nullopt,
                        std::optional<boost::json::object> debug_info = std::nullopt)
      : CapabilityLookupError(std::move(capability), std::move(class_obj), std::move(message),
                              std::move(debug_info)) {}
  NotSupportedException(CapabilityType capability, DataStoreClass class_obj,
                        std::optional<std::string> message = std::nullopt,
                        std::optional<boost::json::object> debug_info = std::nullopt)
      : NotSupportedException(std::string(to_string(capability)), std::move(class_obj), std::move(message),
                              std::move(debug_info)) {}

  // Rebuilds an error from its JSON form (see rebuild_capability_error); the form must
  // be one of this class.
  static NotSupportedException from_json(const boost::json::object& form);

  static std::string build_message(const std::string& capability, const std::string& class_name);
};

class NotRegisteredException : public detail::CapabilityLookupError<NotRegisteredException> {
 public:
  static constexpr std::string_view CLASS_NAME = "NotRegisteredException";
  static constexpr std::string_view CODE = "TAVLO-DS-CAPABILITY-NOT-REGISTERED";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "Capability is not registered in this datastore instance. Register it before use.";

  NotRegisteredException(std::string capability, DataStoreClass class_obj,
                         std::optional<std::string> message = std::nullopt,
                         std::optional<boost::json::object> debug_info = std::nullopt)
      : CapabilityLookupError(std::move(capability), std::move(class_obj), std::move(message),
                              std::move(debug_info)) {}
  NotRegisteredException(CapabilityType capability, DataStoreClass class_obj,
                         std::optional<std::string> message = std::nullopt,
                         std::optional<boost::json::object> debug_info = std::nullopt)
      : NotRegisteredException(std::string(to_string(capability)), std::move(class_obj), std::move(message),
                               std::move(debug_info)) {}

  static NotRegisteredException from_json(const boost::json::object& form);

  static std::string build_message(const std::string& capability, const std::string& class_name);
};

// Rebuilds a capability lookup error from the JSON form of `to_json`: the recorded
// class is constructed again with the recorded capability, store class and message,
// and the recorded attributes (debug information included) are applied to it.
// Raises DatastoreValueError when the form names an unknown error class or a store
// class this process has not described.
std::exception_ptr rebuild_capability_error(const boost::json::object& form);

}  // namespace tavlo_datastore::data_store
