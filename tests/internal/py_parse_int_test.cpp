// py_parse_int against Python's own int() on a table of texts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "tavlo_datastore/internal/python_text.hpp"
#include "support/python_runner.hpp"

namespace tavlo_datastore::internal {
namespace {

namespace json = boost::json;

// Each text as Python's int() sees it: its value, "overflow" when it lies outside
// int64, or "invalid" when int() refuses it.
constexpr std::string_view kScript = R"PY(
import json, sys
out = []
for t in json.load(open(sys.argv[1], encoding='utf-8')):
    try:
        v = int(t)
    except ValueError:
        out.append('invalid')
        continue
    out.append(str(v) if -2**63 <= v < 2**63 else 'overflow')
json.dump(out, open(sys.argv[2], 'w', encoding='utf-8'))
)PY";

TEST(PyParseInt, AgreesWithPythonInt) {
  if (!tavlo_test::python3_available()) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> texts = {
      "0", "-0", "+0", "42", "  42  ", "\t\n\v\f\r42\r\n", "\xc2\xa0" "7\xe3\x80\x80",  // NBSP, ideographic space
      "\x1c" "5", "5\x1f", "\xc2\x85" "9",                                               // U+001C/U+001F refused, NEL taken
      "", " ", "+", "-", "+-1", "--1", "- 1", "1 2", "1.0", "1e3", "0x10", "abc",
      "1_000", "1__000", "_1", "1_", "+_1", "007", "0_0",
      "\xd9\xa3\xd9\xa4", "\xef\xbc\x91\xef\xbc\x92", "\xe0\xa5\xa7_\xe0\xa5\xa8",  // Arabic-Indic, full-width, Devanagari
      "\xc2\xb2", "\xe2\x85\xa0",                                                  // superscript two, Roman numeral one
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "99999999999999999999999", "-000000000000000000000000001", "9_223_372_036_854_775_807",
  };
  json::array input;
  for (const auto& t : texts) input.emplace_back(t);
  const json::value expected =
      json::parse(tavlo_test::run_python_on_input(std::string(kScript), json::serialize(input)));
  ASSERT_EQ(expected.as_array().size(), texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::string_view want = expected.as_array()[k].as_string();
    const std::optional<PyInt> got = py_parse_int(texts[k]);
    std::string ours = "invalid";
    if (got) ours = got->overflow ? "overflow" : std::to_string(got->value);
    EXPECT_EQ(ours, want) << "int(" << py_repr(texts[k]) << ")";
  }
}

}  // namespace
}  // namespace tavlo_datastore::internal
