#pragma once
// Named arguments of a call, as a map from parameter names to values: the constructor
// options build_data_store hands to a store's construction function, or the options of
// a with_... registration. A reader takes the parameters it declares and then calls
// `finish`, which refuses every argument it did not read: an unknown argument or a
// missing required parameter is the call's argument error (tavlo_core::TypeError, in
// the host language's wording).
//
// A store's typed options are a struct read by one binder function:
//
//   RedisOptions options;
//   ConstructorOptions in("RedisDataStore", std::move(kwargs));
//   options.index_name = in.required("index_name").as_string();   // or in.read(...)
//   in.read("url", options.url);                                  // std::optional<std::string>
//   in.finish();

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // Typed reads: `out` takes the argument's value when it is given and stays as it
  // is otherwise. A value of another kind raises TypeError "<function>() argument
  // '<name>' must be <kind>, not <type>", the type as Python names it. A bool takes
  // the truth of any value, as Python's `if` does; an int64 refuses a bool.
  void read(std::string_view name, bool& out);
  void read(std::string_view name, std::int64_t& out);
  void read(std::string_view name, double& out);
  void read(std::string_view name, std::string& out);
  void read(std::string_view name, std::vector<std::string>& out);
  void read(std::string_view name, boost::json::object& out);
  void read(std::string_view name, boost::json::value& out);
  // None (JSON null) gives nullopt; another value is read as a T.
  template <class T>
  void read(std::string_view name, std::optional<T>& out) {
    const boost::json::value* value = optional(name);
    if (value == nullptr) return;
    if (value->is_null()) {
      out.reset();
      return;
    }
    T read_value{};
    assign(name, *value, read_value, true);
    out = std::move(read_value);
  }
  // `out = convert(value)` when the argument is given: for a parameter whose refusals
  // have messages of their own.
  template <class T, class Convert>
  void read(std::string_view name, T& out, Convert convert) {
    if (const boost::json::value* value = optional(name)) out = convert(*value);
  }

  const std::string& function() const noexcept { return function_; }

 private:
  template <class T>
  void read_plain(std::string_view name, T& out) {
    if (const boost::json::value* value = optional(name)) assign(name, *value, out, false);
  }
  void assign(std::string_view name, const boost::json::value& value, bool& out, bool or_none) const;
  void assign(std::string_view name, const boost::json::value& value, std::int64_t& out, bool or_none) const;
  void assign(std::string_view name, const boost::json::value& value, double& out, bool or_none) const;
  void assign(std::string_view name, const boost::json::value& value, std::string& out, bool or_none) const;
  void assign(std::string_view name, const boost::json::value& value, std::vector<std::string>& out,
              bool or_none) const;
  void assign(std::string_view name, const boost::json::value& value, boost::json::object& out, bool or_none) const;
  void assign(std::string_view name, const boost::json::value& value, boost::json::value& out, bool or_none) const;
  [[noreturn]] void refuse_kind(std::string_view name, std::string_view kind, bool or_none,
                                const boost::json::value& value) const;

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
