// The named-argument binder every store's options read through.
#include "tavlo_datastore/data_store/constructor_options.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::data_store {
namespace {

namespace json = boost::json;

// The options of an imaginary store, read the way a store's binder reads them.
struct Options {
  // Non-zero defaults let the tests tell a kept default apart from a value that was read.
  bool flag = false;
  std::int64_t count = 7;
  double ratio = 0.5;
  std::string name = "n";
  std::optional<std::string> url{};
  std::optional<std::vector<std::string>> fields{};
  json::object params{};
  std::int64_t custom = 0;
};

// Each read() copies the named key into its field only when the key is present, so absent keys
// keep the defaults. finish() then refuses any key that no read() took, so it has to run after
// every read.
Options bind(json::object kwargs) {
  Options options;
  ConstructorOptions in("ImaginaryDataStore", std::move(kwargs));
  in.read("flag", options.flag);
  in.read("count", options.count);
  in.read("ratio", options.ratio);
  in.read("name", options.name);
  in.read("url", options.url);
  in.read("fields", options.fields);
  in.read("params", options.params);
  // The converter gets the raw JSON value and its result is stored: 4 becomes 8.
  in.read("custom", options.custom, [](const json::value& v) { return v.as_int64() * 2; });
  in.finish();
  return options;
}

// Returns the TypeError text, or "no error" when binding succeeds. Other exception types
// propagate.
std::string type_error(const std::string& kwargs_json) {
  try {
    bind(json::parse(kwargs_json).as_object());
  } catch (const tavlo_core::TypeError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ConstructorOptionsTest, TypedReadsKeepDefaultsAndTakeGivenValues) {
  Options defaults = bind({});
  EXPECT_FALSE(defaults.flag);
  EXPECT_EQ(defaults.count, 7);
  EXPECT_EQ(defaults.name, "n");
  EXPECT_EQ(defaults.url, std::nullopt);

  Options given = bind(json::parse(R"({"flag": "yes", "count": 3, "ratio": 2, "name": "x", "url": "u",
                                       "fields": ["a", "b"], "params": {"k": 1}, "custom": 4})")
                           .as_object());
  EXPECT_TRUE(given.flag);  // any value, read for its truth
  EXPECT_EQ(given.count, 3);
  // An integer JSON value is accepted for a double field: 2 reads as 2.0.
  EXPECT_EQ(given.ratio, 2.0);
  EXPECT_EQ(given.name, "x");
  EXPECT_EQ(given.url, "u");
  EXPECT_EQ(given.fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(given.params, (json::object{{"k", 1}}));
  EXPECT_EQ(given.custom, 8);

  // 0 reads as false, the counterpart of "yes" reading as true.
  EXPECT_FALSE(bind(json::parse(R"({"flag": 0})").as_object()).flag);
  // null for an optional field gives nullopt, the same as leaving it out.
  EXPECT_EQ(bind(json::parse(R"({"url": null, "fields": null})").as_object()).fields, std::nullopt);
}

TEST(ConstructorOptionsTest, RefusalsNameTheCallTheParameterAndTheKind) {
  const std::string call = "ImaginaryDataStore.__init__() ";
  struct Case {
    const char* kwargs;
    std::string message;
  };
  // Messages follow a Python call form: the store name plus ".__init__()", the parameter, then the
  // JSON kind named by its Python type (str, bool, float, NoneType, list). true is refused for an
  // int field as bool, and 18446744073709551615, past the int64 maximum, gets a range message
  // instead of a kind message.
  const Case cases[] = {
      {R"({"unknown": 1})", call + "got an unexpected keyword argument 'unknown'"},
      {R"({"count": "3"})", call + "argument 'count' must be int, not str"},
      {R"({"count": true})", call + "argument 'count' must be int, not bool"},
      {R"({"count": 1.5})", call + "argument 'count' must be int, not float"},
      {R"({"count": 18446744073709551615})", call + "argument 'count' is out of the 64-bit int range: 18446744073709551615"},
      {R"({"ratio": "x"})", call + "argument 'ratio' must be float, not str"},
      {R"({"name": null})", call + "argument 'name' must be str, not NoneType"},
      {R"({"url": 1})", call + "argument 'url' must be str or None, not int"},
      {R"({"fields": "a"})", call + "argument 'fields' must be a list of str or None, not str"},
      {R"({"fields": ["a", 2]})", call + "argument 'fields' must be a list of str, not a list holding int"},
      {R"({"params": []})", call + "argument 'params' must be dict, not list"},
  };
  for (const auto& c : cases) EXPECT_EQ(type_error(c.kwargs), c.message) << c.kwargs;
}

TEST(ConstructorOptionsTest, RequiredParametersAndOtherCalls) {
  // With no arguments given, required() throws at once with a missing-argument message naming the
  // key.
  ConstructorOptions in("ImaginaryDataStore", {});
  try {
    in.required("index_name");
    ADD_FAILURE() << "no error";
  } catch (const tavlo_core::TypeError& e) {
    EXPECT_STREQ(e.what(), "ImaginaryDataStore.__init__() missing 1 required positional argument: 'index_name'");
  }

  // KeywordArguments takes the full call name, so its message has no ".__init__" part; finish()
  // refuses the unread key "x".
  KeywordArguments registration("ImaginaryDataStore.with_fulltext", {{"x", 1}});
  try {
    registration.finish();
    ADD_FAILURE() << "no error";
  } catch (const tavlo_core::TypeError& e) {
    EXPECT_STREQ(e.what(), "ImaginaryDataStore.with_fulltext() got an unexpected keyword argument 'x'");
  }
}

}  // namespace
}  // namespace tavlo_datastore::data_store
