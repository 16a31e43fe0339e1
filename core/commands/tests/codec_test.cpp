/*
 * Checks how command arguments are decoded into C++ records and how results are encoded back to
 * JSON. Small sample records are described to the JSON layer through `Enum` and `Record`
 * specializations, and those descriptions drive both the decoding and the wording of the error
 * messages. The tests first pin exact messages for arguments given as parsed values, then encode a
 * result. After that they use the value route as the reference for the text route, which must give
 * the same record or the same message for the same document.
 */
#include "core/commands/codec.h"
#include "core/json/parse.h"
#include "core/json/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corv::commands::testing {

enum class Mode { normal, repair };
// `path` is required and `mode` may be absent or null, so the cases can tell a missing field from
// one left at its default.
struct OpenArgs {
  std::filesystem::path path;
  std::optional<Mode> mode;
};
// One field for each kind of scalar: the 32-bit unsigned and 64-bit signed widths set the range
// limits that the number cases probe.
struct Counts {
  std::uint32_t small = 0;
  std::int64_t wide = 0;
  double ratio = 0.0;
  bool flag = false;
};
struct StrictArgs {
  std::string request;
};
// The fields are declared out of alphabetical order, so sorted keys in the encoded result can't
// come from the declaration order.
struct Answer {
  std::string status;
  std::string kind;
  double rate = 0.0;
  std::filesystem::path path;
};

}  // namespace corv::commands::testing

namespace cmdt = corv::commands::testing;

template <>
struct corv::json::Enum<cmdt::Mode> {
  // The strings are matched exactly, so `Repair` is refused, and the message for an unknown
  // variant names them in this order.
  static constexpr std::array variants = {variant("normal", cmdt::Mode::normal), variant("repair", cmdt::Mode::repair)};
};
template <>
struct corv::json::Record<cmdt::OpenArgs> {
  // This is the name the messages print, as in "expected struct Args"; the C++ type name doesn't
  // appear in them.
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  // The order here is also the order of the array form: `["/p"]` fills `path` and leaves `mode` at
  // its default, while `[]` fails with "expected struct Args with 2 elements".
  static constexpr auto fields = std::tuple{field("path", &cmdt::OpenArgs::path), field("mode", &cmdt::OpenArgs::mode, defaulted)};
};
template <>
struct corv::json::Record<cmdt::Counts> {
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("small", &cmdt::Counts::small), field("wide", &cmdt::Counts::wide),
                                            field("ratio", &cmdt::Counts::ratio), field("flag", &cmdt::Counts::flag)};
};
template <>
struct corv::json::Record<cmdt::StrictArgs> {
  static constexpr std::string_view name = "ProjectSyncApplyArgs";
  // Unlike the other argument records here, a key outside `fields` is an error, and the message
  // names the fields that are accepted.
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("request", &cmdt::StrictArgs::request)};
};
template <>
struct corv::json::Record<cmdt::Answer> {
  static constexpr std::string_view name = "Answer";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("status", &cmdt::Answer::status), field("kind", &cmdt::Answer::kind),
                                            field("rate", &cmdt::Answer::rate), field("path", &cmdt::Answer::path)};
};

namespace corv::commands {
namespace {

using json::Value;

// Reduces a decode to one string, so that a table can hold successes and failures alike: the
// marker `<decoded>` on success, otherwise the displayed message. It also checks that each failure
// is of kind `invalid_args`. The decoded record is dropped, so a test that needs its contents must
// decode again.
template <class T>
std::string failure(std::string_view command, std::optional<Value> args) {
  auto parsed = parse_args<T>(command, args);
  if (parsed) return "<decoded>";
  EXPECT_EQ(parsed.error().kind, CommandError::Kind::invalid_args);
  return parsed.error().display();
}

TEST(ParseArgs, RecordFormsAndMessages) {
  struct Case {
    std::optional<Value> args;
    const char* display;  // nullptr: decodes
  };
  // Absent arguments read as null. An enum may be written as a string or as a map with one key
  // whose value is null, so `{"repair":null}` decodes, while a map with no keys or with two is
  // refused. An array may stop before a defaulted field but may not run past the last one.
  const std::vector<Case> cases = {
      {std::nullopt, "invalid args: project_open: invalid type: null, expected struct Args"},
      {Value(), "invalid args: project_open: invalid type: null, expected struct Args"},
      {Value::object(), "invalid args: project_open: missing field `path`"},
      {Value{{"path", "/p"}, {"foo", 1}}, nullptr},
      {Value{{"path", "/p"}, {"mode", nullptr}}, nullptr},
      {Value{{"path", "/p"}, {"mode", "repair"}}, nullptr},
      {Value{{"path", "/p"}, {"mode", {{"repair", nullptr}}}}, nullptr},
      {Value{{"path", "/p"}, {"mode", {{"repair", 1}}}},
       "invalid args: project_open: invalid type: integer `1`, expected unit"},
      {Value{{"path", "/p"}, {"mode", Value::object()}},
       "invalid args: project_open: invalid value: map, expected map with a single key"},
      {Value{{"path", "/p"}, {"mode", {{"normal", nullptr}, {"repair", nullptr}}}},
       "invalid args: project_open: invalid value: map, expected map with a single key"},
      {Value{{"path", "/p"}, {"mode", 7}},
       "invalid args: project_open: invalid type: integer `7`, expected string or map"},
      {Value{{"path", "/p"}, {"mode", "Repair"}},
       "invalid args: project_open: unknown variant `Repair`, expected `normal` or `repair`"},
      {Value{{"path", 5}}, "invalid args: project_open: invalid type: integer `5`, expected path string"},
      {Value::array({"/p"}), nullptr},
      {Value::array(), "invalid args: project_open: invalid length 0, expected struct Args with 2 elements"},
      {Value::array({"/p", "normal", 3}), "invalid args: project_open: invalid length 3, expected fewer elements in array"},
      {Value("x"), "invalid args: project_open: invalid type: string \"x\", expected struct Args"},
  };
  for (const auto& c : cases) {
    const std::string got = failure<testing::OpenArgs>("project_open", c.args);
    EXPECT_EQ(got, c.display ? c.display : "<decoded>") << (c.args ? c.args->dump() : "<absent>");
  }
  // The table shows only that the array form decodes; this looks at where the elements went.
  auto array_form = parse_args<testing::OpenArgs>("project_open", Value::array({"/p"}));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->path, "/p");
  EXPECT_FALSE(array_form->mode);
}

TEST(ParseArgs, NumberWidthsAndKinds) {
  // Every field is valid here, so a failure can come only from the one key that a case replaces.
  const Value base = {{"small", 1}, {"wide", 1}, {"ratio", 1}, {"flag", true}};
  struct Case {
    const char* key;
    Value value;
    const char* display;
  };
  // The limits are tested on both sides: 4294967295 is the largest u32 and 4294967296 is one too
  // many, and 9223372036854775808 is one above the largest i64. An integer out of range is an
  // invalid value, but `5.0` is an invalid type even though it is whole. The reverse is allowed:
  // the integer 3 decodes into the floating-point `ratio`.
  const std::vector<Case> cases = {
      {"small", 4294967295u, nullptr},
      {"small", 4294967296u, "invalid args: c: invalid value: integer `4294967296`, expected u32"},
      {"small", -1, "invalid args: c: invalid value: integer `-1`, expected u32"},
      {"small", 5.0, "invalid args: c: invalid type: floating point `5.0`, expected u32"},
      {"small", "5", "invalid args: c: invalid type: string \"5\", expected u32"},
      {"wide", std::numeric_limits<std::int64_t>::min(), nullptr},
      {"wide", 9223372036854775808u, "invalid args: c: invalid value: integer `9223372036854775808`, expected i64"},
      {"ratio", 3, nullptr},
      {"ratio", 3.5, nullptr},
      {"flag", nullptr, "invalid args: c: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one replaced value doesn't carry over into the next.
    Value args = base;
    args[c.key] = c.value;
    EXPECT_EQ(failure<testing::Counts>("c", args), c.display ? c.display : "<decoded>") << args.dump();
  }
}

TEST(ParseArgs, StrictRecordsRefuseUnknownKeys) {
  EXPECT_EQ(failure<testing::StrictArgs>("project_sync_apply", Value{{"request", "r"}, {"foo", 1}}),
            "invalid args: project_sync_apply: unknown field `foo`, expected `request`");
  EXPECT_EQ(failure<testing::StrictArgs>("project_sync_apply", std::nullopt),
            "invalid args: project_sync_apply: invalid type: null, expected struct ProjectSyncApplyArgs");
}

TEST(SerializeResult, SortedKeysNullForNanAndPathFailure) {
  // JSON has no NaN, so the rate is written as null and encoding still succeeds.
  auto value = serialize_result("c", testing::Answer{"s", "opened", std::nan(""), "/p"});
  ASSERT_TRUE(value);
  EXPECT_EQ(json::compact(*value), R"({"kind":"opened","path":"/p","rate":null,"status":"s"})");

  // The byte 0xff can't occur in UTF-8, so the path has no JSON string form and the whole result
  // fails, with the command named in the message.
  auto failed = serialize_result("project_status", testing::Answer{"s", "k", 1.0, std::string("/p/\xff")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "internal error: project_status: serialize: path contains invalid UTF-8 characters");
}

// The same record, or the same message, whether a route decodes its arguments from their text or
// from the value parsed out of it.
template <class T>
void expect_text_path_agrees(std::string_view command, const char* text) {
  // A failed `ASSERT` returns from this helper only, so the caller's loop goes on to the next text
  // and the trace tells which one failed.
  SCOPED_TRACE(text);
  auto from_text = parse_args_text<T>(command, std::string_view(text));
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << "the table holds well-formed documents only";
  auto from_value = parse_args<T>(command, std::optional<Value>(*parsed));
  // Must stop on a mismatch: the lines below read the error or the record from both sides on the
  // strength of `from_text` alone.
  ASSERT_EQ(from_text.has_value(), from_value.has_value());
  if (!from_text) {
    EXPECT_EQ(from_text.error().display(), from_value.error().display());
    EXPECT_EQ(from_text.error().kind, from_value.error().kind);
    return;
  }
  // The records define no equality, so they are compared through their encoded form.
  EXPECT_EQ(json::compact(*json::to_value(*from_text)), json::compact(*json::to_value(*from_value)));
}

TEST(ParseArgsText, SameRecordOrMessageAsTheParsedValue) {
  const char* open_args[] = {
      "null", "{}", R"({"path":"/p","foo":1})", R"({"foo":[1,{"x":2}],"path":"/p"})", R"({"path":"/p","mode":null})",
      R"({"path":"/p","mode":"repair"})", R"({"path":"/p","mode":{"repair":null}})", R"({"path":"/p","mode":{"repair":1}})",
      R"({"path":"/p","mode":{}})", R"({"path":"/p","mode":{"normal":null,"repair":null}})", R"({"path":"/p","mode":7})",
      R"({"path":"/p","mode":"Repair"})", R"({"path":5})", R"(["/p"])", "[]", R"(["/p","normal",3])", R"("x")",
      // The first problem in document order differs from the first in key order: the message is the
      // value path's all the same.
      R"({"mode":"Repair","path":5})", R"({"path":5,"mode":"Repair"})", R"({"zz":1,"mode":7})",
      R"({"path":"/p\u00e9\ud83d\ude00"})",
      // A repeated key: the text decoder refuses it, the parsed value keeps one of the two; the value
      // path's answer stands.
      R"({"path":"/p","path":"/q"})", R"({"mode":"normal","path":"/p","mode":"Repair"})",
  };
  for (const char* text : open_args) expect_text_path_agrees<testing::OpenArgs>("project_open", text);
  // The keys also come in different orders, and the last text has an unknown key holding an
  // escaped NUL, which the text route has to read past to reach the end.
  const char* counts[] = {
      R"({"small":4294967295,"wide":1,"ratio":1,"flag":true})",
      R"({"small":4294967296,"wide":1,"ratio":1,"flag":true})",
      R"({"small":-1,"wide":-9223372036854775808,"ratio":1e300,"flag":true})",
      R"({"small":5.0,"wide":1,"ratio":1,"flag":true})",
      R"({"wide":9223372036854775808,"small":1,"ratio":1,"flag":true})",
      R"({"small":1,"wide":1,"ratio":3,"flag":null})",
      R"({"small":1,"wide":1,"ratio":0.1,"flag":false,"extra":"\u0000"})",
  };
  for (const char* text : counts) expect_text_path_agrees<testing::Counts>("c", text);
  // The unknown key comes once after and once before the known one, since a decoder working
  // through the text meets them in that order.
  for (const char* text : {R"({"request":"r","foo":1})", R"({"foo":1,"request":"r"})", R"({"request":"r"})", "null"}) {
    expect_text_path_agrees<testing::StrictArgs>("project_sync_apply", text);
  }
}

TEST(ParseArgsText, DocumentsThatDoNotParseAndAbsentArguments) {
  // In turn: an object cut short, text after a complete document, an empty text, a lone surrogate
  // escape, 200 arrays opened and not closed, and a comma before the closing brace.
  const std::string not_documents[] = {R"({"path":"/p")", R"({"path":"/p"} x)", "",
                                       R"({"path":"\ud800"})", std::string(200, '['), R"({"path":"/p",})"};
  for (const std::string& text : not_documents) {
    auto parsed = json::parse(text);
    ASSERT_FALSE(parsed) << text;
    // The message is the parser's, after the command, as any transport that parses first words it.
    EXPECT_EQ(parse_args_text<testing::OpenArgs>("project_open", std::string_view(text)).error().display(),
              "invalid args: project_open: " + parsed.error().display());
  }
  // Absent text is not the same as empty text: it gives the message for null arguments, where an
  // empty text gives the parser's error.
  EXPECT_EQ(parse_args_text<testing::OpenArgs>("project_open", std::nullopt).error().display(),
            failure<testing::OpenArgs>("project_open", std::nullopt));
}

}  // namespace
}  // namespace corv::commands
