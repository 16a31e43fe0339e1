/*
 * Tests that pin the text the JSON writer produces: number notation, escapes, replacement of bad
 * bytes, key order and layout. Expected texts are compared byte for byte, and output made from
 * malformed input is also read back with parse().
 */
#include "core/json/write.h"

#include "core/json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corv::json {
namespace {

TEST(FormatFloat, ShortestFormAndNotation) {
  struct Case {
    double value;
    const char* text;
  };
  // Two pairs of rows stand on either side of a change of notation: 1e15 is written out and 1e16
  // is not, 1e-5 is written out and 1e-6 is not.
  const Case cases[] = {
      {1.0, "1.0"},         {0.1, "0.1"},
      {150.0, "150.0"},     {12.34, "12.34"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},      {1e-5, "0.00001"},
      {1e-6, "1e-6"},       {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},       {0.0, "0.0"},
      {-2.5, "-2.5"},       {123456789012345.6, "123456789012345.6"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(WriteValue, ScalarsAndEscaping) {
  EXPECT_EQ(compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // JSON has no notation for NaN or infinity.
  EXPECT_EQ(compact(Value(std::nan(""))), "null");
  EXPECT_EQ(compact(Value(-std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(compact(Value("\t\"\\\x1f\x7f\xc3\xa9/")), "\"\\t\\\"\\\\\\u001f\x7f\xc3\xa9/\"");
  EXPECT_EQ(compact(Value("\x01\b\f\r\n")), "\"\\u0001\\b\\f\\r\\n\"");
}

// Bytes that are not UTF-8 never reach a document: each maximal ill-formed subpart becomes one
// U+FFFD, so the text reads back.
TEST(WriteValue, MalformedUtf8BecomesReplacementCharacters) {
  std::string out;
  // `\xff` and the `\xc3` cut short by `(` give one replacement each. `\xed\xa0\x80` would be a
  // surrogate, so its bytes do not join and give three.
  append_string(out, "a\xff\xc3(\xe2\x82\xac\xed\xa0\x80z");
  EXPECT_EQ(out, "\"a\xef\xbf\xbd\xef\xbf\xbd(\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\"");
  EXPECT_TRUE(parse(out).has_value());
  EXPECT_TRUE(parse(compact(Value::object({{"k\x80", "v"}}))).has_value());
  // A truncated three-byte sequence is one subpart.
  EXPECT_EQ(compact(Value("n\xe2\x82")), "\"n\xef\xbf\xbd\"");
  EXPECT_EQ(to_utf8_lossy("n\xe2\x82!\xf0\x9f\x98"), "n\xef\xbf\xbd!\xef\xbf\xbd");
}

TEST(WriteValue, KeysInByteOrderAndLayouts) {
  Value v = Value::object();
  // Inserted out of order on purpose, so sorted output cannot come from insertion order.
  v["b"] = 1;
  v["B"] = 2;
  v["a"] = Value::array();
  v["ab"] = Value::object();
  EXPECT_EQ(compact(v), R"({"B":2,"a":[],"ab":{},"b":1})");

  Value nested = {{"list", {1, {{"x", true}}}}, {"name", "n"}};
  EXPECT_EQ(pretty(nested),
            "{\n  \"list\": [\n    1,\n    {\n      \"x\": true\n    }\n  ],\n  \"name\": \"n\"\n}");
  EXPECT_EQ(pretty(Value::object()), "{}");
}

}  // namespace
}  // namespace corv::json
