// Decoding records straight from text: document order, positions, duplicates, syntax and limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/json/parse.h"
#include "core/json/tests/test_records.h"

namespace corv::json::testing {
namespace {

// Gives "ok" or the message with its position, so one string comparison checks wording, line and
// column together.
template <class T>
std::string text_message(std::string_view text) {
  auto r = from_slice<T>(text);
  return r ? "ok" : r.error().display();
}

struct MessageCase {
  std::string text;
  std::string message;
};

// T cannot be deduced from the cases, so callers name it; a failed case prints its input and the
// loop goes on to the next.
template <class T>
void expect_messages(const std::vector<MessageCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(text_message<T>(c.text), c.message) << c.text;
}

// A scalar is consumed before its type is refused, so the column is that of its last byte: 4 for
// null. An array is refused before its bracket is consumed, so {"path":["a"]} reports 8, the
// colon, although the bracket is at 9. A repeated field is refused at the closing quote of its
// second key, column 18; a repeated unknown key such as x is accepted.
TEST(DecodeText, FailuresArePositionedWhereTheReaderStands) {
  expect_messages<Args>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct Args at line 1 column 4"},
      {R"({"path": 5})", "invalid type: integer `5`, expected path string at line 1 column 10"},
      {R"({"path":["a"]})", "invalid type: sequence, expected path string at line 1 column 8"},
      {"[5]", "invalid type: integer `5`, expected path string at line 1 column 2"},
      {"{}", "missing field `path` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Args with 2 elements at line 1 column 2"},
      {R"(["p"])", "invalid length 1, expected struct Args with 2 elements at line 1 column 5"},
      {R"({"path":"p"})", "ok"},
      {R"({"path":"p","path":"q"})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"p","x":1,"x":2})", "ok"},
      {R"({"path":"p",})", "trailing comma at line 1 column 13"},
      {R"({"path":"p")", "EOF while parsing an object at line 1 column 11"},
      {R"({"path":"p"} x)", "trailing characters at line 1 column 14"},
      {"{\"path\":\"p\"} \n\t\r ", "ok"},
      // The first problem in the document decides, even before a later syntax error.
      {R"({"path": 5, )", "invalid type: integer `5`, expected path string at line 1 column 10"},
  });
}

// The record is complete after two elements, so a third is reported as stray text where it starts,
// column 11. The same array decoded from a parsed value fails with "invalid length 3" instead.
TEST(DecodeText, ArrayFormEndsWithTrailingCharacters) {
  expect_messages<Args>({
      {R"(["p",null])", "ok"},
      {R"(["p",null,1])", "trailing characters at line 1 column 11"},
      {R"(["p",null,])", "trailing comma at line 1 column 11"},
      {R"(["p",null)", "EOF while parsing a list at line 1 column 9"},
  });
  // The length counts the places filled before the first one that needs an element, whether by an
  // element or by a default. In ["t"] the second place may be left out and the third may not,
  // hence 2 for a single element.
  expect_messages<Observation>(
      {{R"(["t"])", "invalid length 2, expected struct ProjectFileObservation with 6 elements at line 1 column 5"},
       {R"(["t",null,null,null,null])", "ok"}});
}

// Keys are judged as they are read, so the earlier of two problems wins; a parsed value would
// report them in byte order of the keys. The column is normally the key's closing quote, 6 for
// "foo", but whitespace before the colon is already consumed, which makes it 7 in the second case.
TEST(DecodeText, KeysAreMetInDocumentOrder) {
  expect_messages<Strict>({
      {R"({"foo":1})", "unknown field `foo`, expected one of `name`, `flag`, `count` at line 1 column 6"},
      {R"({"foo" : 1})", "unknown field `foo`, expected one of `name`, `flag`, `count` at line 1 column 7"},
      {R"({"zzz":1,"count":"x"})", "unknown field `zzz`, expected one of `name`, `flag`, `count` at line 1 column 6"},
      {R"({"count":"x","zzz":1})", R"(invalid type: string "x", expected u32 at line 1 column 12)"},
      {"{\n  \"name\": \"n\",\n  \"flag\": 1\n}", "invalid type: integer `1`, expected a boolean at line 3 column 11"},
  });
}

// An unknown member is ignored only as far as its meaning goes: its text must still be valid JSON,
// and an error inside it is placed at its own byte.
TEST(DecodeText, SkippedValuesAreStillRead) {
  expect_messages<Args>({
      {R"({"x":{"deep":[1,{"a":null}]},"path":"p"})", "ok"},
      {R"({"path":"p","x":[1,}})", "expected value at line 1 column 20"},
      {R"({"path":"p","x":tru})", "expected ident at line 1 column 20"},
      {R"({"path":"p","x":"\q"})", "invalid escape at line 1 column 19"},
  });
}

TEST(DecodeText, NestingLimitCountsEveryLevel) {
  // The object itself is level 1, so 126 arrays reach level 127, the deepest allowed. With 127
  // arrays the last bracket opens level 128, at column 5 + 127 = 132.
  const auto nested = [](int arrays) {
    return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + R"(,"path":"p"})";
  };
  EXPECT_EQ(text_message<Args>(nested(126)), "ok");
  EXPECT_EQ(text_message<Args>(nested(127)), "recursion limit exceeded at line 1 column 132");
  // Free values continue the count of the document around them.
  EXPECT_EQ(text_message<std::vector<Value>>("[" + std::string(126, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(text_message<std::vector<Value>>("[" + std::string(127, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
}

// An object naming a variant may hold one key only. The second key is refused at the comma, before
// that is consumed, so column 33 is the last byte of the first null.
TEST(DecodeText, EnumerationsFromText) {
  expect_messages<Args>({
      {R"({"path":"p","mode":"repair"})", "ok"},
      {R"({"path":"p","mode":{"repair":null}})", "ok"},
      {R"({"path":"p","mode":"x"})", "unknown variant `x`, expected `normal` or `repair` at line 1 column 22"},
      {R"({"path":"p","mode":7})", "invalid type: integer `7`, expected string or map at line 1 column 20"},
      {R"({"path":"p","mode":{}})", "invalid value: map, expected map with a single key at line 1 column 21"},
      {R"({"path":"p","mode":{"repair":null,"normal":null}})",
       "invalid value: map, expected map with a single key at line 1 column 33"},
      {R"({"path":"p","mode":{"repair":1}})", "invalid type: integer `1`, expected unit at line 1 column 30"},
  });
  expect_messages<Scope>({
      {R"({"criteria":{"specific_ids":["a"]}})", "ok"},
      {R"("criteria")", "invalid type: unit variant, expected struct variant at line 1 column 10"},
  });
  EXPECT_EQ(from_slice<Scope>(R"({"criteria":{"specific_ids":["a"]}})")->criteria->specific_ids,
            std::vector<std::string>{"a"});
}

// The input repeats keys in a map and in a free value and gives one observation as an object, the
// other as an array, so that both routes must settle these the same way.
TEST(DecodeText, SameRecordAsFromAParsedValue) {
  const std::string text = R"({"u8":1,"u16":2,"u32":3,"u64":18446744073709551615,"usize":5,"i32":-6,
      "i64":-9223372036854775808,"f64":8,"maybe_f64":2.5,"tags":["b","a","b"],"counts":{"z":1,"a":2,"z":3},
      "free":{"x":[1,"y",null],"x":0},"observations":[{"observed_at":"t1","problem":"p"},["t2","c",null,9,"i"]]})";
  auto from_text = from_slice<Kinds>(text);
  ASSERT_TRUE(from_text) << from_text.error().display();
  auto from_tree = from_value<Kinds>(parse(text).value());
  ASSERT_TRUE(from_tree) << from_tree.error().display();
  EXPECT_EQ(*from_text, *from_tree);
  EXPECT_EQ(from_text->counts.at("z"), 3u);  // a map keeps the later of two equal keys
  // The later x replaces the earlier array whole; the two are not merged.
  EXPECT_EQ(from_text->free, Value({{"x", 0u}}));
}

}  // namespace
}  // namespace corv::json::testing
