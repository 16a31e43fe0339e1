/*
 * Tests that pin what the JSON reader accepts, the value it gives and, for refused text, the exact
 * message with its line and column. The table tests run rows of texts through the reader and label
 * a failed check with the text of its row. The tests for kept members and member texts use parse()
 * as the reference: the same text goes through both readers, and their failures must agree. Lines
 * count from 1 and columns count bytes, so a failure at the end of input can carry column 0.
 */
#include "core/json/parse.h"
#include "core/json/parse_depth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corv::json {
namespace {

// A column is the number of bytes since the last line break, up to and including the offending
// byte. At the end of input there is no such byte, so `[` fails at column 1 and an empty text at
// column 0.
struct SyntaxCase {
  std::string text;
  std::string message;
  std::uint64_t line;
  std::uint64_t column;
};

// Consumed failures point at the byte that was read, peeked failures at the byte looked at.
TEST(Parse, SyntaxFailuresCarryTextAndPosition) {
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {R"({"a")", "EOF while parsing an object", 1, 4},
      {R"({"a":)", "EOF while parsing a value", 1, 5},
      {R"({"a":1,)", "EOF while parsing a value", 1, 7},
      {R"("abc)", "EOF while parsing a string", 1, 4},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"tru e", "expected ident", 1, 4},
      {"x", "expected value", 1, 1},
      {"[1,]", "trailing comma", 1, 4},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {R"("\x")", "invalid escape", 1, 3},
      {R"("\u12x4")", "invalid escape", 1, 6},
      {R"("\u12")", "EOF while parsing a string", 1, 6},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+x", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"[-1.5e999]", "number out of range", 1, 9},
      {R"("\udc00")", "lone leading surrogate in hex escape", 1, 7},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\ud800")", "unexpected end of hex escape", 1, 8},
      {R"("\ud800\n")", "unexpected end of hex escape", 1, 9},
      {"{1:2}", "key must be a string", 1, 2},
      {R"({"a":1,2})", "key must be a string", 1, 8},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"[1] x", "trailing characters", 1, 5},
      {"{}{}", "trailing characters", 1, 3},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"[\"\xc3\xa9\xed\xa0\x80\", x]", "invalid unicode code point", 1, 8},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
      {"[\n1,\n\n", "EOF while parsing a value", 4, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    // Fatal, unlike the checks below, because error() may only be called on a result that holds a
    // failure.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    const ParseError& e = parsed.error();
    EXPECT_EQ(e.kind, ParseErrorKind::syntax) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_EQ(e.column, c.column) << c.text;
  }
}

// The position is no part of `message`; display() joins the two, which is why the table above can
// compare them apart.
TEST(Parse, DisplayAppendsThePosition) {
  auto parsed = parse("[1 2]");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().display(), "expected `,` or `]` at line 1 column 4");
}

// The accepted text opens 126 containers around an innermost empty pair, 127 levels in all. Lists
// and objects are tried in turn because both must count against the same limit.
TEST(Parse, NestingLimitIs127Levels) {
  for (const char* pair : {"[]", "{}"}) {
    std::string ok;
    // An object can only nest through a member, so its opener carries a key; the closer is a
    // single byte for both kinds.
    for (int i = 0; i < 126; ++i) ok += pair[0] == '[' ? "[" : R"({"k":)";
    ok += pair;
    for (int i = 0; i < 126; ++i) ok += pair[1];
    EXPECT_TRUE(parse(ok).has_value()) << pair;
  }
  // The 128th opening bracket is the one refused, and as it is also the 128th byte the column is
  // 128.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto parsed = parse(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "recursion limit exceeded");
  EXPECT_EQ(parsed.error().column, 128u);
  // A reader given a deeper limit takes exactly that many levels.
  EXPECT_TRUE(parse_with_depth_limit(deep, 128).has_value());
  // The extra bracket makes 129 levels against a limit of 128, so this call fails. That matters
  // for the next line: the default must come back after a failure too, not only after a success.
  auto deeper = parse_with_depth_limit("[" + deep + "]", 128);
  EXPECT_FALSE(parse(deep));  // the default comes back afterwards
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().column, 129u);
}

// A number without fraction or exponent is unsigned if it fits 64 bits, signed if it is negative
// and not below -2^63, and a double otherwise. `-0` is a double because an integer cannot hold its
// sign.
TEST(Parse, NumbersKeepTheirKind) {
  // value() throws when the text was refused, so a failure cannot pass for a kind.
  const auto kind = [](std::string_view text) { return parse(text).value().type(); };
  using T = Value::value_t;
  EXPECT_EQ(kind("0"), T::number_unsigned);
  // This is 2^64 - 1, and the next line is 2^64: the last value that fits and the first that does
  // not.
  EXPECT_EQ(kind("18446744073709551615"), T::number_unsigned);
  EXPECT_EQ(kind("18446744073709551616"), T::number_float);
  EXPECT_EQ(kind("-1"), T::number_integer);
  EXPECT_EQ(kind("-9223372036854775808"), T::number_integer);
  EXPECT_EQ(kind("-9223372036854775809"), T::number_float);
  EXPECT_EQ(kind("-0"), T::number_float);
  EXPECT_EQ(kind("5.0"), T::number_float);
  EXPECT_EQ(kind("1e3"), T::number_float);

  // The kind alone would not show a wrapped or rounded integer, so both ends of the range are
  // compared by value.
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
  EXPECT_EQ(parse("0.1")->get<double>(), 0.1);
  // Just below the smallest normal double. Its 17 digits form an integer above 2^53, so the reader
  // cannot use its short exact path and has to run the full conversion.
  EXPECT_EQ(parse("2.2250738585072011e-308")->get<double>(), 2.2250738585072011e-308);
  EXPECT_EQ(parse("1e-400")->get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(parse("-1e-400")->get<double>()));
  EXPECT_EQ(parse("1.7976931348623157e308")->get<double>(), std::numeric_limits<double>::max());
  // Huge exponents: zero stays zero, tiny values underflow to zero, large ones are out of range.
  EXPECT_EQ(parse("0e99999999999999999999")->get<double>(), 0.0);
  EXPECT_EQ(parse("1e-99999999999999999999")->get<double>(), 0.0);
  // The first significant digit stands at 10^-3, but the written exponent outweighs that by far,
  // so the number is too large rather than too small.
  EXPECT_EQ(parse("0.001e99999999999999999999").error().message, "number out of range");
  EXPECT_EQ(parse("123456789012345678901234567890").value(), 1.2345678901234568e29);
}

TEST(Parse, StringsResolveEscapes) {
  EXPECT_EQ(parse(R"("\"\\\/\b\f\n\r\t")")->get<std::string>(), "\"\\/\b\f\n\r\t");
  // The length is passed because the second escape yields a NUL byte, at which a string built from
  // the bare literal would end.
  EXPECT_EQ(parse(R"("\u00e9\u0000")")->get<std::string>(), std::string("\xc3\xa9\0", 3));
  // The surrogates d83d and de00 join to code point 1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(parse(R"("\ud83d\ude00")")->get<std::string>(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(parse("\"\xf0\x9f\x98\x80 \xc3\xa9\"")->get<std::string>(), "\xf0\x9f\x98\x80 \xc3\xa9");
}

// `b` occurs twice, first with 1 and then with 5. Without the option to reject duplicates this is
// no failure, and 5 must win.
TEST(Parse, ObjectsKeepKeysInByteOrderAndTheLaterDuplicate) {
  auto v = parse(R"({"b":1,"B":2,"a":3,"ab":4,"b":5})").value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.items()) keys.push_back(key);
  // Byte order puts upper case first, since `B` is 0x42 and `a` is 0x61, and a prefix such as `a`
  // comes before `ab`.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(v["b"], 5u);
}

// The failure is placed after the repeated key and any whitespace behind it. In the first row that
// is the closing quote at column 10; one space before the colon moves it to 11.
TEST(Parse, RejectedDuplicateKeyNamesTheKeyAndItsPosition) {
  struct Case {
    std::string text;
    std::string key;
    std::string message;
    std::uint64_t line, column;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "a", R"(duplicate object key "a")", 1, 10},
      {R"({"a":1,"a" :2})", "a", R"(duplicate object key "a")", 1, 11},
      {"{\"x\": {\"k\": [],\n \"k\": 1}}", "k", R"(duplicate object key "k")", 2, 4},
      {R"({"q\"":1,"q\u0022":2})", "q\"", R"(duplicate object key "q\"")", 1, 18},
      {"{\"t\\t\":1,\"t\\t\":{", "t\t", R"(duplicate object key "t\t")", 1, 14},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text, {.reject_duplicate_keys = true});
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind, ParseErrorKind::duplicate_key) << c.text;
    EXPECT_EQ(parsed.error().key, c.key) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
    EXPECT_EQ(parsed.error().line, c.line) << c.text;
    EXPECT_EQ(parsed.error().column, c.column) << c.text;
  }
  // Keys that repeat only across different objects are not duplicates.
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", {.reject_duplicate_keys = true}));
}

// A kept root member is skipped only where its text is the same at the root member's place; the
// result, once the kept value is put back, and every failure are parse()'s.
TEST(Parse, KeptRootMemberGivesWhatParseGives) {
  // The string in here holds an escaped quote and a closing brace, so counting braces without
  // regard to strings would find the wrong end.
  const std::string kept = R"({"x":[1,2],"y":{"z":null,"q":"\"}"}})";
  // `kept` is the earlier text handed to the reader, and `taken` says whether the reader must skip
  // over it. In rows that parse() refuses, `found`, `taken` and `member` are not looked at.
  struct Case {
    std::string text;
    bool reject_duplicates;
    std::string kept;
    bool found;
    bool taken;
    std::string member;  // the member's value text, when found
  };
  // The third row starts like the kept text but goes on with `,"w":0` where that text closes, so
  // it must be read afresh. The rows with `d` inside `n` or inside a list show that only a member
  // of the root object counts. The last row nests past the limit before `d` is reached, so having
  // a kept text must not hide that failure.
  const std::vector<Case> cases = {
      {R"({"a":1,"d":)" + kept + R"(,"b":[2]})", true, kept, true, true, kept},
      {"{\n  \"d\" :  " + kept + "\n}", true, kept, true, true, kept},
      {R"({"d":{"x":[1,2],"y":{"z":null,"q":"\"}"},"w":0}})", true, kept, true, false,
       R"({"x":[1,2],"y":{"z":null,"q":"\"}"},"w":0})"},
      {R"({"d":{"x":[1,3]}})", true, kept, true, false, R"({"x":[1,3]})"},
      {R"({"d":1})", true, kept, true, false, "1"},
      {R"({"n":{"d":)" + kept + "}}", true, kept, false, false, ""},
      {"[{\"d\":" + kept + "}]", true, kept, false, false, ""},
      {R"({"d":123})", true, "12", true, false, "123"},  // only an object or array is taken
      {R"({"d":[1]})", true, "", true, false, "[1]"},
      {R"({"d":)" + kept + R"(,"d":5})", false, kept, true, false, "5"},  // the later one counts
      // Failures around a taken member are parse()'s, positions included.
      {R"({"d":)" + kept + R"(,"d":5})", true, kept, false, false, ""},
      {R"({"d":)" + kept + R"(,"b":})", true, kept, false, false, ""},
      {R"({"d":)" + kept + R"( "b":1})", true, kept, false, false, ""},
      {R"({"d":)" + kept + "]}", true, kept, false, false, ""},
      {R"({"d":)" + kept + "}\n x", true, kept, false, false, ""},
      {R"({"b":[)" + std::string(127, '[') + std::string(127, ']') + R"(],"d":)" + kept + "}", true, kept, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseOptions options{.reject_duplicate_keys = c.reject_duplicates};
    const auto expected = parse(c.text, options);
    MemberPlace place;
    const auto got = parse_keeping_member(c.text, options, {"d", c.kept}, place);
    // Fatal, because the lines below read either the error or the value of both results.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(got.error().message, expected.error().message);
      EXPECT_EQ(got.error().line, expected.error().line);
      EXPECT_EQ(got.error().column, expected.error().column);
      EXPECT_EQ(got.error().kind, expected.error().kind);
      continue;
    }
    EXPECT_EQ(place.found, c.found);
    EXPECT_EQ(place.kept, c.taken);
    if (place.found) {
      // `begin` and `end` are byte offsets into the text, with `end` just past the value, so
      // whitespace around the value is in neither.
      EXPECT_EQ(c.text.substr(place.begin, place.end - place.begin), c.member);
    }
    Value value = *got;
    if (place.kept) {
      // A skipped member is left as an empty object. Putting the parsed kept text in its place
      // must give the same tree as reading everything.
      EXPECT_EQ(value["d"], Value::object());
      value["d"] = parse(c.kept).value();
    }
    EXPECT_EQ(value, *expected);
  }
}

// The members of a root object as texts: each value's text is what parse() reads for it, and a text
// parse() refuses fails the same way, position included; a root that is not an object is refused.
TEST(Parse, RootMemberTextsGiveEachValueAsWrittenAndFailAsParseFails) {
  // Members are pairs in a vector, not a map, so that text order and repeated keys can be checked.
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;  // when the text is an object
  };
  const std::vector<Case> cases = {
      {R"( { "cmd" : "metadata_set", "args" : {"metadata": {"a": [1, {"b": "}"}]}, "x": null} } )",
       {{"cmd", R"("metadata_set")"}, {"args", R"({"metadata": {"a": [1, {"b": "}"}]}, "x": null})"}}},
      {"{}", {}},
      {R"({"d":1,"d":[2],"\u0063md":"x"})", {{"d", "1"}, {"d", "[2]"}, {"cmd", R"("x")"}}},
      {R"({"a":1,})", {}},
      {R"({"a":[1,2})", {}},
      {R"({"a":1} x)", {}},
      {R"({"a":"\q"})", {}},
      {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", {}},
      {"{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}",
       {{"a", std::string(126, '[') + std::string(126, ']')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto expected = parse(c.text);
    const auto got = root_member_texts(c.text);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(got.error().message, expected.error().message);
      EXPECT_EQ(got.error().line, expected.error().line);
      EXPECT_EQ(got.error().column, expected.error().column);
      continue;
    }
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& member : *got) members.emplace_back(member.key, std::string(member.text));
    EXPECT_EQ(members, c.members);
  }
  // These differ from parse() on purpose: the first two are valid JSON, and the empty text gets
  // this message instead of the one about a missing value.
  for (const std::string_view text : {"[1]", " \"a\"", ""}) {
    const auto got = root_member_texts(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message, "expected an object") << text;
  }
}

// Indentation is skipped in steps of eight bytes: every run length around a step, followed by each
// kind of byte, must end where the run ends.
TEST(Parse, RunsOfSpacesEndAtTheirLastSpace) {
  // Up to 24 spaces covers three whole steps and the lengths just before and after each step.
  for (std::size_t run = 1; run <= 24; ++run) {
    const std::string spaces(run, ' ');
    // The runs end at a digit, a line break, a tab, a closing bracket and the end of the text.
    const std::string good = "[1," + spaces + "2," + spaces + "\n" + spaces + "\t3" + spaces + "]" + spaces;
    ASSERT_TRUE(parse(good)) << run;
    EXPECT_EQ(parse(good).value(), Value::parse("[1,2,3]")) << run;
    auto bad = parse("[1," + spaces + "x]");
    ASSERT_FALSE(bad) << run;
    EXPECT_EQ(bad.error().line, 1u) << run;
    // `[1,` fills bytes 0 to 2, so `x` has index 3 + run.
    EXPECT_EQ(bad.error().column, 4 + run) << run;  // columns count from 1
    auto trailing = parse("{}" + spaces + "x" + spaces);
    ASSERT_FALSE(trailing) << run;
    EXPECT_EQ(trailing.error().message, "trailing characters") << run;
    EXPECT_EQ(trailing.error().column, 3 + run) << run;
  }
}

// Space, tab, carriage return and line feed are the whole of JSON whitespace; a form feed is not
// part of it and counts as a trailing character.
TEST(Parse, WhitespaceAroundTheDocument) {
  EXPECT_EQ(parse(" \t\r\n{}\n \r\t").value(), Value::object());
  auto bad = parse("{}\f");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "trailing characters");
}

}  // namespace
}  // namespace corv::json
