/*
 * Checks tavlo_core's record validation. RecordValidator collects failures through check, add and
 * check_extra, and raise_if_failed then throws one ValidationError that lists them all. The
 * record_input readers convert JSON values by kind, strictly. Inner and Outer follow the record
 * pattern: read the object, check extra keys, convert each field inside check, then raise. A
 * nested ValidationError raised inside a parent's check becomes entries whose locations are
 * prefixed with the parent field's name. Value-kind errors become entries; other errors pass
 * through unchanged.
 */
#include "tavlo_core/record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_core {
namespace {

// A small record with a nested record, the way library records use the facility.
struct Inner {
  std::string name;
  // name is required, and keys other than "name" are forbidden. An empty name throws
  // DatastoreValueError inside check, which records it as a value-error entry instead of letting
  // it escape.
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
      // A missing field is recorded directly, with type "missing", without throwing.
      v.add("name", "Field required", "missing");
    }
    // Throws only if an issue was recorded, so every field is tried before the caller sees any
    // failure.
    v.raise_if_failed();
    return out;
  }
};

struct Outer {
  std::int64_t limit = 0;
  Inner inner;
  // Extra keys are ignored, so "other" adds no entry. limit and inner are optional and keep 0 and
  // an empty Inner when absent.
  static Outer from_json(const boost::json::value& input) {
    RecordValidator v("Outer");
    Outer out;
    const auto& obj = record_input::as_object(input);
    v.check_extra(obj, {"limit", "inner"}, ExtraPolicy::ignore);
    if (const auto* limit = obj.if_contains("limit")) {
      v.check("limit", [&] { out.limit = record_input::as_int(*limit); });
    }
    if (const auto* inner = obj.if_contains("inner")) {
      // A ValidationError from Inner::from_json becomes entries located under "inner." (for
      // example "inner.name").
      v.check("inner", [&] { out.inner = Inner::from_json(*inner); });
    }
    v.raise_if_failed();
    return out;
  }
};

TEST(RecordsTest, CollectsEveryFailureIncludingNestedAndLibraryErrors) {
  // Three faults: "ten" is not an integer, and inner has both a forbidden key and an empty name.
  // The top-level "other" is ignored.
  boost::json::value input = {{"limit", "ten"}, {"inner", {{"name", ""}, {"extra", 1}}}, {"other", 2}};
  try {
    Outer::from_json(input);
    FAIL() << "expected a validation error";
  } catch (const ValidationError& e) {
    // The order is limit, then inner.extra (the extra-key check runs before the name check), then
    // inner.name. Messages of value errors gain the prefix "Value error, ".
    ASSERT_EQ(e.errors().size(), 3u);
    EXPECT_EQ(e.errors()[0].loc, "limit");
    EXPECT_EQ(e.errors()[0].msg, "Value error, Input should be a valid integer");
    EXPECT_EQ(e.errors()[1].loc, "inner.extra");
    EXPECT_EQ(e.errors()[1].type, "extra_forbidden");
    EXPECT_EQ(e.errors()[2].loc, "inner.name");
    EXPECT_EQ(e.errors()[2].msg, "Value error, name must not be empty.");
    // A validation error counts as a value error.
    const ValueError& as_value = e;
    // what() names the entry count and the record title.
    EXPECT_NE(std::string(as_value.what()).find("3 validation errors for Outer"), std::string::npos);
  }
}

TEST(RecordsTest, ValidInputBuildsNestedRecords) {
  // 3.0 is read as 3 because it has no fractional part. 2.5 is rejected in InputReaders.
  auto out = Outer::from_json(boost::json::value{{"limit", 3.0}, {"inner", {{"name", "x"}}}});
  EXPECT_EQ(out.limit, 3);
  EXPECT_EQ(out.inner.name, "x");
}

// Which errors raised inside a check become entries, and which pass unchanged.
TEST(RecordsTest, ValueKindErrorsBecomeEntriesOthersPass) {
  // An empty entry means the raised error must escape check unchanged.
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string entry;  // empty: the error passes unchanged
  };
  const std::vector<Case> cases{
      {"ValueError", [] { throw ValueError("plain"); }, "Value error, plain"},
      {"DatastoreValueError", [] { throw tavlo_datastore::DatastoreValueError("bad option."); },
       "Value error, bad option."},
      {"OpenBaoAuthenticationError", [] { throw tavlo_datastore::OpenBaoAuthenticationError(); },
       "Value error, Failed to authenticate with OpenBao. Check the OpenBao URL and token, then retry."},
      {"TypeError", [] { throw TypeError("wrong type"); }, ""},
      {"DatastoreTypeError", [] { throw tavlo_datastore::DatastoreTypeError(); }, ""},
      {"KeyError", [] { throw KeyError("k"); }, ""},
      {"DatastoreRuntimeError", [] { throw tavlo_datastore::DatastoreRuntimeError(); }, ""},
  };
  // Each case uses a fresh validator. passed holds whatever escaped check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordValidator v("Record");
    std::exception_ptr passed;
    try {
      v.check("field", c.raise);
    } catch (...) {
      passed = std::current_exception();
    }
    if (c.entry.empty()) {
      EXPECT_TRUE(passed);
      EXPECT_TRUE(v.ok());
      // An escaping error keeps its own type, and check records nothing for it.
      EXPECT_EQ(tavlo_core::exception_type_name(passed), c.name);
    } else {
      // A value-kind error is swallowed and becomes exactly one entry at "field".
      EXPECT_FALSE(passed);
      ASSERT_EQ(v.issues().size(), 1u);
      EXPECT_EQ(v.issues()[0].loc, "field");
      EXPECT_EQ(v.issues()[0].msg, c.entry);
    }
  }
}

TEST(RecordsTest, CallerReceivesTheValidationErrorNotTheLibraryError) {
  auto build = [] {
    RecordValidator v("QueryOptions");
    // Both DatastoreValueErrors are recorded, and raise_if_failed throws a ValidationError. The
    // DatastoreValueError clause below must not match it.
    v.check("limit", [] { throw tavlo_datastore::DatastoreValueError("limit must be at least 0."); });
    // A record-level rule after the fields: located at the record itself.
    v.check("", [] { throw tavlo_datastore::DatastoreValueError("offset needs a limit."); });
    v.raise_if_failed();
  };
  try {
    build();
    FAIL() << "expected a validation error";
  } catch (const tavlo_datastore::DatastoreValueError&) {
    FAIL() << "the library error must be reported inside the validation error";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[1].loc, "");
    EXPECT_EQ(e.title(), "QueryOptions");
    // The format is the count and title, then for each entry a location line and an indented
    // message ending in [type=value_error].
    EXPECT_STREQ(e.what(),
                 "2 validation errors for QueryOptions\n"
                 "limit\n  Value error, limit must be at least 0. [type=value_error]\n"
                 "QueryOptions\n  Value error, offset needs a limit. [type=value_error]");
  }
  RecordValidator clean("Clean");
  // check returns true when the function throws nothing. With no issues, raise_if_failed does not
  // throw.
  EXPECT_TRUE(clean.check("x", [] {}));
  EXPECT_NO_THROW(clean.raise_if_failed());
}

TEST(RecordsTest, ExtraKeyPolicies) {
  const boost::json::object input{{"name", "x"}, {"unknown", 1}, {"other", 2}};
  // ignore and allow both record nothing for unknown keys.
  for (auto policy : {ExtraPolicy::ignore, ExtraPolicy::allow}) {
    RecordValidator v("R");
    v.check_extra(input, {"name"}, policy);
    EXPECT_TRUE(v.ok());
  }
  RecordValidator v("R");
  // forbid adds one entry per unknown key, in the input's key order: "unknown" then "other".
  v.check_extra(input, {"name"}, ExtraPolicy::forbid);
  ASSERT_EQ(v.issues().size(), 2u);
  EXPECT_EQ(v.issues()[0].loc, "unknown");
  EXPECT_EQ(v.issues()[0].msg, "Extra inputs are not permitted");
  EXPECT_EQ(v.issues()[1].loc, "other");
}

// The kind readers that records use on dictionary input.
TEST(RecordsTest, InputReaders) {
  using namespace record_input;
  // as_int accepts a float with no fraction and an unsigned value. It rejects 2.5, the string "3",
  // and 2^63, which is above the int64 maximum.
  EXPECT_EQ(as_int(boost::json::value(3.0)), 3);
  EXPECT_EQ(as_int(boost::json::value(std::uint64_t{7})), 7);
  EXPECT_THROW(as_int(boost::json::value(2.5)), ValueError);
  EXPECT_THROW(as_int(boost::json::value("3")), ValueError);
  EXPECT_THROW(as_int(boost::json::value(std::uint64_t{1} << 63)), ValueError);
  // as_double accepts an integer but not a bool. as_string and as_bool go by the JSON kind, so 1
  // is neither a string nor a bool.
  EXPECT_EQ(as_double(boost::json::value(2)), 2.0);
  EXPECT_THROW(as_double(boost::json::value(true)), ValueError);
  EXPECT_THROW(as_string(boost::json::value(1)), ValueError);
  EXPECT_THROW(as_bool(boost::json::value(1)), ValueError);
  // as_string_list fails on the whole list if any element is not a string. as_object rejects an
  // array.
  EXPECT_EQ(as_string_list(boost::json::value({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  EXPECT_THROW(as_string_list(boost::json::value({"a", 1})), ValueError);
  EXPECT_THROW(as_object(boost::json::value(boost::json::array{})), ValueError);
}

}  // namespace
}  // namespace tavlo_core
