#include "tavlo_core/record.hpp"

#include <gtest/gtest.h>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_core {
namespace {

// A small record with a nested record, the way library records use the facility.
struct Inner {
  std::string name;
  static Inner from_json(const boost::json::value& input) {
    RecordValidator v("Inner");
    Inner out;
    const auto& obj = record_input::as_object(input);
    v.check_extra(obj, {"name"}, ExtraPolicy::forbid);
    if (const auto* name = obj.if_contains("name")) {
      v.check("name", [&] {
        out.name = record_input::as_string(*name);
        if (out.name.empty()) throw tavlo_datastore::DatastoreValueError("name must not be empty.");
      });
    } else {
      v.add("name", "Field required", "missing");
    }
    v.raise_if_failed();
    return out;
  }
};

struct Outer {
  std::int64_t limit = 0;
  Inner inner;
  static Outer from_json(const boost::json::value& input) {
    RecordValidator v("Outer");
    Outer out;
    const auto& obj = record_input::as_object(input);
    v.check_extra(obj, {"limit", "inner"}, ExtraPolicy::ignore);
    if (const auto* limit = obj.if_contains("limit")) {
      v.check("limit", [&] { out.limit = record_input::as_int(*limit); });
    }
    if (const auto* inner = obj.if_contains("inner")) {
      v.check("inner", [&] { out.inner = Inner::from_json(*inner); });
    }
    v.raise_if_failed();
    return out;
  }
};

TEST(RecordsTest, CollectsEveryFailureIncludingNestedAndLibraryErrors) {
  boost::json::value input = {{"limit", "ten"}, {"inner", {{"name", ""}, {"extra", 1}}}, {"other", 2}};
  try {
    Outer::from_json(input);
    FAIL() << "expected a validation error";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 3u);
    EXPECT_EQ(e.errors()[0].loc, "limit");
    EXPECT_EQ(e.errors()[0].msg, "Value error, Input should be a valid integer");
    EXPECT_EQ(e.errors()[1].loc, "inner.extra");
    EXPECT_EQ(e.errors()[1].type, "extra_forbidden");
    EXPECT_EQ(e.errors()[2].loc, "inner.name");
    EXPECT_EQ(e.errors()[2].msg, "Value error, name must not be empty.");
    // A validation error counts as a value error.
    const ValueError& as_value = e;
    EXPECT_NE(std::string(as_value.what()).find("3 validation errors for Outer"), std::string::npos);
  }
}

TEST(RecordsTest, ValidInputBuildsNestedRecords) {
  auto out = Outer::from_json(boost::json::value{{"limit", 3.0}, {"inner", {{"name", "x"}}}});
  EXPECT_EQ(out.limit, 3);
  EXPECT_EQ(out.inner.name, "x");
}

}  // namespace
}  // namespace tavlo_core
