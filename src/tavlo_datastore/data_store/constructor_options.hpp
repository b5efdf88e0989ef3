#pragma once
// Named constructor options of a data store, as build_data_store hands them over (a
// map from parameter names to values). A store's construction function reads the
// parameters it declares and then calls `finish`, which refuses every option it did
// not read: an unknown option or a missing required parameter is the construction's
// argument error (tavlo_core::TypeError, in the host language's wording).
//
//   ConstructorOptions opts("RedisDataStore", std::move(kwargs));
//   std::string index_name(opts.required("index_name").as_string());
//   const boost::json::value* url = opts.optional("url");
//   opts.finish();

#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavlo_datastore::data_store {

class ConstructorOptions {
 public:
  ConstructorOptions(std::string class_name, boost::json::object options)
      : class_name_(std::move(class_name)), options_(std::move(options)) {}

  // The value of a parameter that must be given; TypeError when it is not.
  const boost::json::value& required(std::string_view name);
  // The value of a parameter, or nullptr when not given.
  const boost::json::value* optional(std::string_view name);
  // Refuses the first option that no read asked for (in the options' order).
  void finish() const;

  const std::string& class_name() const noexcept { return class_name_; }

 private:
  std::string class_name_;
  boost::json::object options_;
  std::set<std::string, std::less<>> read_;
};

}  // namespace tavlo_datastore::data_store
