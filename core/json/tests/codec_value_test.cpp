// Decoding records from parsed values: shapes, presence rules, messages and their order.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/json/parse.h"
#include "core/json/tests/test_records.h"

namespace corv::json::testing {
namespace {

// A bad input is recorded as a test failure and then decoded as null, since ASSERT_TRUE cannot be
// used in a function that returns a value.
Value json(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// The decoder's message for `text` parsed into a value, or "ok".
template <class T>
std::string value_message(std::string_view text) {
  auto r = from_value<T>(json(text));
  if (r) return "ok";
  EXPECT_EQ(r.error().line, 0u) << "a failure from a value has no position";
  return r.error().display();
}

struct MessageCase {
  std::string json;
  std::string message;
};

template <class T>
void expect_messages(const std::vector<MessageCase>& cases) {
  // Prints the JSON of a failing case, as the line number is the same for each of them.
  for (const auto& c : cases) EXPECT_EQ(value_message<T>(c.json), c.message) << c.json;
}

TEST(DecodeValue, DescriptionsOfFoundValues) {
  expect_messages<bool>({
      {"null", "invalid type: null, expected a boolean"},
      {"7", "invalid type: integer `7`, expected a boolean"},
      {"-1", "invalid type: integer `-1`, expected a boolean"},
      {"5.0", "invalid type: floating point `5.0`, expected a boolean"},
      {"0.25", "invalid type: floating point `0.25`, expected a boolean"},
      {"1e21", "invalid type: floating point `1e21`, expected a boolean"},
      {"1e15", "invalid type: floating point `1000000000000000.0`, expected a boolean"},
      {"1e-7", "invalid type: floating point `1e-7`, expected a boolean"},
      {"0.00001", "invalid type: floating point `0.00001`, expected a boolean"},
      {"-1.5e300", "invalid type: floating point `-1.5e300`, expected a boolean"},
      {"-0", "invalid type: floating point `-0.0`, expected a boolean"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected a boolean"},
      {R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {R"("q\"b\\s\n\t\r\u0000\u0001\u007f\u00e9/")",
       R"(invalid type: string "q\"b\\s\n\t\r\0\u{1}\u{7f})" "\xc3\xa9" R"(/", expected a boolean)"},
      {"[]", "invalid type: sequence, expected a boolean"},
      {"{}", "invalid type: map, expected a boolean"},
  });
  // Booleans need another target type, since a bool would accept them.
  expect_messages<std::string>({{"true", "invalid type: boolean `true`, expected a string"},
                                {"false", "invalid type: boolean `false`, expected a string"}});
}

// An integer outside the target's range is an "invalid value", while any other kind of number or
// value is an "invalid type". A float is refused even when it is whole, as 42.0 is, and a string
// of digits is not converted.
TEST(DecodeValue, IntegersByWidth) {
  expect_messages<std::uint64_t>({
      {"0", "ok"},
      {"18446744073709551615", "ok"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"42.0", "invalid type: floating point `42.0`, expected u64"},
      {R"("42")", R"(invalid type: string "42", expected u64)"},
  });
  expect_messages<std::uint32_t>({
      {"4294967295", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"5.0", "invalid type: floating point `5.0`, expected u32"},
      {R"("5")", R"(invalid type: string "5", expected u32)"},
  });
  expect_messages<std::uint16_t>({{"65535", "ok"}, {"65536", "invalid value: integer `65536`, expected u16"}});
  expect_messages<std::uint8_t>({{"255", "ok"}, {"256", "invalid value: integer `256`, expected u8"}});
  // The two limits fail differently. 9223372036854775808 still fits an unsigned 64-bit integer, so
  // it is an integer out of range; -9223372036854775809 fits neither integer kind, so it arrives
  // as a float and has the wrong type.
  expect_messages<std::int64_t>({
      {"-9223372036854775808", "ok"},
      {"9223372036854775807", "ok"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
  });
  // Both numbers just outside this range still fit in 64 bits, so unlike the i64 case below its
  // minimum they stay integers and fail by value.
  expect_messages<std::int32_t>({
      {"-2147483648", "ok"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
  });
  EXPECT_EQ(from_value<std::int64_t>(json("-9223372036854775808")).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(from_value<std::uint64_t>(json("18446744073709551615")).value(),
            std::numeric_limits<std::uint64_t>::max());
  // A hand-built non-negative signed number reads as the unsigned integer it is.
  EXPECT_EQ(from_value<std::uint32_t>(Value(std::int64_t{7})).value(), 7u);
}

// Signed and unsigned integers widen to a float, but a string or null is not taken as a number.
TEST(DecodeValue, FloatsAcceptEveryNumber) {
  EXPECT_EQ(from_value<double>(json("3")).value(), 3.0);
  EXPECT_EQ(from_value<double>(json("3.5")).value(), 3.5);
  EXPECT_EQ(from_value<double>(json("-3")).value(), -3.0);
  EXPECT_EQ(value_message<double>(R"("3")"), R"(invalid type: string "3", expected f64)");
  EXPECT_EQ(value_message<double>("null"), "invalid type: null, expected f64");
}

TEST(DecodeValue, UsizeFieldsNameTheirWidth) {
  // Holds each required field except usize, which may be absent, as the first check shows. The two
  // failures that follow can therefore come only from the usize appended to it.
  const std::string base =
      R"("u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,"f64":0,"maybe_f64":null,"tags":[],"counts":{},"free":null,"observations":[])";
  EXPECT_EQ(value_message<Kinds>("{" + base + "}"), "ok");
  EXPECT_EQ(value_message<Kinds>("{" + base + R"(,"usize":-1})"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(value_message<Kinds>("{" + base + R"(,"usize":1.5})"), "invalid type: floating point `1.5`, expected usize");
}

// A record may appear as an object or as an array of its fields, even side by side in one list. A
// set drops the repeated "b" and sorts by byte, so "B" comes before "a".
TEST(DecodeValue, ContainersAndFreeValues) {
  auto kinds = from_value<Kinds>(json(R"({"u8":1,"u16":2,"u32":3,"u64":4,"usize":5,"i32":-6,"i64":-7,"f64":8,
      "maybe_f64":null,"tags":["b","a","b","B"],"counts":{"z":1,"a":2},"free":{"x":[1,"y",null]},
      "observations":[{"observed_at":"t1"},["t2","c",null,9,"i"]]})"));
  ASSERT_TRUE(kinds) << kinds.error().display();
  EXPECT_EQ(kinds->usize, 5u);
  EXPECT_EQ(kinds->i32, -6);
  EXPECT_EQ(kinds->tags, (std::set<std::string>{"B", "a", "b"}));
  EXPECT_EQ(kinds->counts, (std::map<std::string, std::uint64_t>{{"a", 2}, {"z", 1}}));
  EXPECT_EQ(kinds->free, json(R"({"x":[1,"y",null]})"));
  // ASSERT, because the next line indexes element 1 and must not run on a shorter list.
  ASSERT_EQ(kinds->observations.size(), 2u);
  // Five elements were given; the sixth field is empty by default.
  EXPECT_EQ(kinds->observations[1], (Observation{"t2", "c", std::nullopt, 9, "i", std::nullopt}));

  // A bad element is reported with the message it would have on its own; neither its index nor its
  // map key is added.
  expect_messages<std::vector<std::string>>({
      {"null", "invalid type: null, expected a sequence"},
      {R"(["a",1])", "invalid type: integer `1`, expected a string"},
  });
  expect_messages<std::set<std::string>>({
      {R"({"a":1})", "invalid type: map, expected a sequence"},
      {R"(["a",null])", "invalid type: null, expected a string"},
  });
  expect_messages<std::map<std::string, std::uint32_t>>({
      {"[]", "invalid type: sequence, expected a map"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u32"},
  });
  expect_messages<std::filesystem::path>({{"1", "invalid type: integer `1`, expected path string"}});
}

// Field names are case-sensitive: "Path" is an unknown key, which this record ignores, so path
// counts as missing. A null path is present and fails by type instead. In array form the optional
// mode must have its element, so ["p"] is too short although {"path":"p"} decodes.
TEST(DecodeValue, RecordShapes) {
  expect_messages<Args>({
      {"null", "invalid type: null, expected struct Args"},
      {R"("p")", R"(invalid type: string "p", expected struct Args)"},
      {"true", "invalid type: boolean `true`, expected struct Args"},
      {"{}", "missing field `path`"},
      {R"({"Path":"p"})", "missing field `path`"},
      {"[]", "invalid length 0, expected struct Args with 2 elements"},
      {R"(["p"])", "invalid length 1, expected struct Args with 2 elements"},
      {R"(["p",null,3])", "invalid length 3, expected fewer elements in array"},
      {R"(["p","repair"])", "ok"},
      {R"({"path":null})", "invalid type: null, expected path string"},
  });
  EXPECT_EQ(from_value<Args>(json(R"({"path":"a/b","foo":[1,{"x":2}]})")).value(), (Args{"a/b", std::nullopt}));
  EXPECT_EQ(from_value<Args>(json(R"(["p",null])")).value(), (Args{"p", std::nullopt}));
  // For an optional field, null and absence mean the same.
  EXPECT_EQ(from_value<Args>(json(R"({"path":"p","mode":null})")).value(),
            from_value<Args>(json(R"({"path":"p"})")).value());
  // The noun agrees with the number of fields: "1 element" here, "2 elements" for Args.
  expect_messages<Single>({{"[1,2]", "invalid length 2, expected fewer elements in array"},
                           {"[]", "invalid length 0, expected struct Single with 1 element"}});
}

// A short array is measured up to the first place that needs an element: ["t"] gives 2, because
// the second place has a default, and three elements give 3. Five are enough, as the sixth place
// has a default too. A long array is reported by its real length, 7.
TEST(DecodeValue, ArrayFormHonoursDefaults) {
  expect_messages<Observation>({
      {R"(["t"])", "invalid length 2, expected struct ProjectFileObservation with 6 elements"},
      {R"(["t",null,null])", "invalid length 3, expected struct ProjectFileObservation with 6 elements"},
      {R"(["t",null,null,null,null])", "ok"},
      {R"(["t",null,null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
      {"{}", "missing field `observed_at`"},
  });
  // All-defaulted records decode from an empty object or array; a present null still meets the decoder.
  EXPECT_EQ(from_value<Facts>(json("{}")).value(), Facts{});
  EXPECT_EQ(from_value<Facts>(json("[]")).value(), Facts{});
  // The explicit null is accepted here only because receiver_serial is optional; compare
  // fathom_csv below, where a default stands in for an absent key but not for null.
  EXPECT_EQ(from_value<Facts>(json(R"({"receiver_serial":null,"offset":-5})")).value(),
            (Facts{std::nullopt, -5, {}}));
  EXPECT_EQ(value_message<Facts>(R"({"fathom_csv":null})"), "invalid type: null, expected struct FathomCsvResult");
}

// The wording depends on how many fields there are: none, one, two joined by "or", or a list after
// "one of". Names are given in declaration order, so `name` comes before `flag` and `count`.
TEST(DecodeValue, UnknownKeysNameTheFields) {
  expect_messages<Single>({{R"({"x":1})", "unknown field `x`, expected `only`"}});
  expect_messages<Pair>({{R"({"records":[],"x":1})", "unknown field `x`, expected `producer` or `records`"}});
  expect_messages<Strict>({{R"({"Name":"a"})", "unknown field `Name`, expected one of `name`, `flag`, `count`"}});
  expect_messages<Empty>({{R"({"k":null})", "unknown field `k`, there are no fields"}, {"{}", "ok"}, {"[]", "ok"}});
}

// A parsed object holds its keys sorted, so the order in the text is lost before decoding starts.
// In the first case count is met before zzz and its bad value wins, whereas decoding the same text
// directly reports zzz. Missing fields are looked for only after all keys are read: {"count":1}
// lacks both name and flag, and reports name because it is declared first.
TEST(DecodeValue, FirstKeyInByteOrderDecidesTheMessage) {
  expect_messages<Strict>({
      // A value failure under a key that sorts first beats an unknown key, and vice versa.
      {R"({"zzz":1,"count":"x"})", R"(invalid type: string "x", expected u32)"},
      {R"({"count":"x","aaa":1})", "unknown field `aaa`, expected one of `name`, `flag`, `count`"},
      // Key-level problems come before missing fields; the first missing field in declaration order.
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `flag`"},
      {R"({"name":"n","flag":false,"count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
  });
}

// A variant is written as its bare name or as an object with that name as its single key and null
// as the value. The number of keys matters even when each key is a known variant, and names are
// case-sensitive.
TEST(DecodeValue, UnitEnumerations) {
  expect_messages<Mode>({
      {R"("repair")", "ok"},
      {R"({"repair":null})", "ok"},
      {R"({"repair":1})", "invalid type: integer `1`, expected unit"},
      {R"({"repair":{}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"normal":null,"repair":null})", "invalid value: map, expected map with a single key"},
      {"7", "invalid type: integer `7`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {R"("Repair")", "unknown variant `Repair`, expected `normal` or `repair`"},
      {R"({"Repair":null})", "unknown variant `Repair`, expected `normal` or `repair`"},
  });
  // Both spellings must give the same enumerator, not merely decode.
  EXPECT_EQ(from_value<Mode>(json(R"({"repair":null})")).value(), Mode::repair);
  EXPECT_EQ(from_value<Args>(json(R"({"path":"p","mode":"normal"})"))->mode, Mode::normal);
}

// The variant without a payload takes either spelling, but criteria needs an object, so its bare
// name and null both fail. Unlike a plain record such as Args, this payload has no array form.
TEST(DecodeValue, HandWrittenVariantWithRecordPayload) {
  expect_messages<Scope>({
      {R"("all_detected")", "ok"},
      {R"({"all_detected":null})", "ok"},
      {R"({"criteria":{}})", "ok"},
      {R"("criteria")", "invalid type: unit variant, expected struct variant"},
      {R"({"criteria":null})", "invalid type: null, expected struct variant"},
      {R"({"criteria":["a"]})", "invalid type: sequence, expected struct variant"},
      {R"({"criteria":{"specific_ids":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"all_detected":1})", "invalid type: integer `1`, expected unit"},
      {R"("some")", "unknown variant `some`, expected `all_detected` or `criteria`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
  });
  // The payload ignores unknown keys, and its list keeps order and duplicates, unlike the set in
  // Kinds.
  auto scope = from_value<Scope>(json(R"({"criteria":{"specific_ids":["b","a","b"],"extra":1}})"));
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->criteria->specific_ids, (std::vector<std::string>{"b", "a", "b"}));
}

}  // namespace
}  // namespace corv::json::testing
