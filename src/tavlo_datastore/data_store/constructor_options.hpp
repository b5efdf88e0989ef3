#pragma once
// Named arguments of a call, as a map from parameter names to values: the constructor
// options build_data_store hands to a store's construction function, or the options of
// a with_... registration. A reader takes the parameters it declares and then calls
// `finish`, which refuses every argument it did not read: an unknown argument or a
// missing required parameter is the call's argument error (tavlo_core::TypeError, in
// the host language's wording).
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

class KeywordArguments {
 public:
  // `function` names the call in argument errors as the host language does:
  // "InMemoryDataStore.with_fulltext" gives "InMemoryDataStore.with_fulltext() got an
  // unexpected keyword argument 'x'".
  KeywordArguments(std::string function, boost::json::object arguments)
      : function_(std::move(function)), arguments_(std::move(arguments)) {}

  // The value of a parameter that must be given; TypeError when it is not.
  const boost::json::value& required(std::string_view name);
  // The value of a parameter, or nullptr when not given.
  const boost::json::value* optional(std::string_view name);
  // Refuses the first argument that no read asked for (in the arguments' order).
  void finish() const;

  const std::string& function() const noexcept { return function_; }

 private:
  std::string function_;
  boost::json::object arguments_;
  std::set<std::string, std::less<>> read_;
};

// The named options of a store's constructor: argument errors name "<class>.__init__".
class ConstructorOptions : public KeywordArguments {
 public:
  ConstructorOptions(std::string class_name, boost::json::object options)
      : KeywordArguments(class_name + ".__init__", std::move(options)), class_name_(std::move(class_name)) {}

  const std::string& class_name() const noexcept { return class_name_; }

 private:
  std::string class_name_;
};

}  // namespace tavlo_datastore::data_store
